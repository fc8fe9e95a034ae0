// The community's rules in plain terms: kind labels, roles, achievements,
// the rules check of a submission, the current challenge, ids of new
// challenges and the texts that go with them. No page, no data layer.
import { MODIFIER, isTool } from './exposure.js';
import { onTheMark } from './data/points.js';
import { count } from './util/format.js';

export const KIND_LABELS = { semanal: 'Desafio da semana', extra: 'Extra', relampago: 'Relâmpago' };
export const kindLabel = (kind) => (Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind] : String(kind ?? ''));

export const ROLES = ['Fotógrafo(a)', 'Diretor(a) de fotografia', 'Gaffer', 'Assistente de luz', 'Maquinista', 'Videomaker',
  'Editor(a)', 'Direção de arte', 'Produção', 'Estudante'];

// entries: the player's entries; row: the player's leaderboard row (or none).
export const ACHIEVEMENTS = [
  { id: 'first', name: 'Primeira foto', hint: 'Envie a primeira foto', reached: (e) => e.length >= 1 },
  { id: 'three', name: 'Três luzes', hint: 'Um set com 3 luzes ou mais', reached: (e) => e.some((x) => (x.lights || 0) >= 3) },
  { id: 'exact', name: 'Exposição na mosca', hint: 'Até 0,3 stop do fotômetro', reached: (e) => e.some((x) => onTheMark(x.ev)) },
  { id: 'voted', name: 'Primeiro voto', hint: 'Receba um voto', reached: (e, r) => (r?.votes || 0) >= 1 },
  { id: 'extra', name: 'Topa o extra', hint: 'Participe de um desafio extra', reached: (e, r) => (r?.extras || 0) >= 1 },
  { id: 'five', name: 'Cinco desafios', hint: 'Participe de 5 desafios', reached: (e) => e.length >= 5 },
  { id: 'crowd', name: 'Queridinho do público', hint: 'Receba 10 votos', reached: (e, r) => (r?.votes || 0) >= 10 },
  { id: 'podium', name: 'Pódio', hint: 'Fique entre os 3 de um desafio', reached: (e, r) => (r?.podiums || 0) >= 1 },
];
export function achievements(entries, row) {
  return ACHIEVEMENTS.map((a) => ({ id: a.id, name: a.name, hint: a.hint, on: Boolean(a.reached(entries || [], row)) }));
}

export const isVideoChallenge = (c) => Boolean(c && c.rules && c.rules.video === true);

// The lamps of a set that count for a challenge: on, and not tools.
export const lightsOn = (fixtures) => fixtures.filter((s) => s.on !== false && !isTool(s.modifier));

const modLabel = (key) => MODIFIER[key]?.label ?? String(key);
const backdropWord = (key) => (key === 'black' ? 'preto' : key === 'white' ? 'branco' : String(key));

// What a challenge's rules find wrong with a set ({fixtures, backdrop}): the
// list of failures, empty when it may be sent.
export function ruleFailures(rules, set) {
  const r = rules && typeof rules === 'object' ? rules : {};
  const lights = lightsOn(set.fixtures || []);
  const out = [];
  if (Number.isFinite(r.max_lights) && lights.length > r.max_lights) {
    out.push(r.max_lights === 1 ? `no máximo ${r.max_lights} luz ligada` : `no máximo ${r.max_lights} luzes ligadas`);
  }
  if (Number.isFinite(r.min_lights) && lights.length < r.min_lights) out.push(`pelo menos ${r.min_lights} luzes ligadas`);
  if (typeof r.backdrop === 'string' && r.backdrop && set.backdrop !== r.backdrop) out.push('fundo ' + backdropWord(r.backdrop));
  if (typeof r.modifier === 'string' && r.modifier && !lights.some((l) => l.modifier === r.modifier)) out.push('usar ' + modLabel(r.modifier));
  if (typeof r.only_modifier === 'string' && r.only_modifier && lights.some((l) => l.modifier !== r.only_modifier)) {
    out.push('só ' + modLabel(r.only_modifier));
  }
  return out;
}
export const rulesMessage = (failures) => `Este desafio pede: ${failures.join(', ')}.`;

// The challenge that stays current: the same one while open, else the first
// weekly one, else the first.
export function pickCurrent(open, currentId) {
  if (!open || !open.length) return null;
  return open.find((c) => c.id === currentId) || open.find((c) => c.kind === 'semanal') || open[0];
}

// The shoot bar's line for the current challenge.
export function challengeLine(c) {
  if (!c) return { text: 'Sem desafio aberto', tip: '' };
  return { text: `${kindLabel(c.kind)} ${c.title}${c.bonus ? ` +${c.bonus}` : ''}`, tip: c.brief || '' };
}

export const optionLabel = (c) => `${kindLabel(c.kind)}: ${c.title}${c.bonus ? ` (+${c.bonus})` : ''}`;

// The exposure error sent with a photo: two decimals, null without light.
export const roundEv = (ev) => (ev === null || ev === undefined || !Number.isFinite(ev) ? null : Math.round(ev * 100) / 100);
export const sentText = (ev) => (onTheMark(roundEv(ev)) ? 'Enviada! Exposição na mosca: +15.' : 'Enviada! Agora é com a votação.');

export const cut = (text, n) => Array.from(String(text ?? '')).slice(0, n).join('');
// A title as sent: trimmed, 60 at most, the challenge's own when empty.
export function entryTitle(title, challenge) {
  const t = cut(String(title ?? '').trim(), 60);
  return t || cut(challenge.title, 60);
}
export const quoteless = (title) => String(title ?? '').replace(/"/g, '');

// A new challenge's slug: base letters and accent marks apart, every run of
// other characters (the marks too) one "-", trimmed, 30 at most.
export function slug(title) {
  return String(title ?? '').toLowerCase().normalize('NFD').replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 30);
}
export const challengeId = (kind, title, now = Date.now()) => `${kind}-${Number(now).toString(36)}-${slug(title)}`;

// Roles from the ticked boxes and the comma-separated others.
export function rolesFrom(ticked, other) {
  const out = [];
  for (const r of [...(ticked || []), ...String(other ?? '').split(',')]) {
    const t = String(r).trim();
    if (t && !out.includes(t) && out.length < 6) out.push(t);
  }
  return out;
}

// Rows with a value above 0 in `key`, highest first.
export function boardRows(rows, key) {
  return rows.filter((r) => (r[key] || 0) > 0).sort((a, b) => b[key] - a[key]);
}
// The leaderboard by points, most first, and a player's place in it.
export function rankOf(rows, id) {
  const sorted = [...rows].sort((a, b) => (b.points || 0) - (a.points || 0));
  const i = sorted.findIndex((r) => r.id === id);
  return { row: i >= 0 ? sorted[i] : null, rank: i >= 0 ? i + 1 : null };
}

export const signedPoints = (p) => `${p < 0 ? '-' : '+'}${Math.abs(p)}`;
export const votesText = (n) => count(n, 'voto');

// An image another player made may be shown only as a data URL of an image.
export const safeImage = (v) => (typeof v === 'string' && /^data:image\/(jpeg|png|webp);base64,[A-Za-z0-9+/=]*$/.test(v) ? v : null);
