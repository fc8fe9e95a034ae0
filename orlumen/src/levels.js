// The game: levels from XP, what each level unlocks, the missions of the
// trail with their goals and stars, and the analysis of a set that the goals
// test. No three.js, no page.
import { MODIFIER, GEL, modOf, isTool, exposureError } from './exposure.js';
import { BACKDROP, PLACES, CHARACTERS, PROPS, KITS } from './catalog.js';
import { toModel } from './lamps.js';
import { fixed } from './util/format.js';

export const THRESHOLDS = [0, 150, 450, 900, 1500, 2250, 3150, 4200, 5400, 6750];
export const TITLES = ['Estagiário de luz', 'Assistente', 'Assistente sênior', 'Iluminador', 'Gaffer', 'Gaffer sênior', 'Diretor de luz',
  'Diretor de fotografia', 'Mestre da luz', 'Lenda do set'];

// Level of an XP value; a negative XP (awards may be negative) counts as 0.
export function levelOf(xp) {
  const x = Math.max(0, Number.isFinite(xp) ? xp : 0);
  let level = 0;
  for (const t of THRESHOLDS) if (x >= t) level++;
  const i = level - 1;
  const into = x - THRESHOLDS[i];
  const need = level >= 10 ? 0 : THRESHOLDS[i + 1] - THRESHOLDS[i];
  return { level, title: TITLES[i], into, need, share: level >= 10 ? 1 : into / need };
}

export const DIFFICULTIES = {
  iniciante: { label: 'Iniciante', xp: 50 }, intermediario: { label: 'Intermediário', xp: 100 },
  avancado: { label: 'Avançado', xp: 150 }, mestre: { label: 'Mestre', xp: 250 },
};
export const xpFor = (difficulty, stars) => Math.round((DIFFICULTIES[difficulty].xp * stars) / 3);

export const CHAPTERS = [
  { id: 'c1', name: 'Fundamentos', text: 'Exposição, fotômetro e o caráter da luz.', color: '#22C55E' },
  { id: 'c2', name: 'Padrões clássicos', text: 'Os desenhos de luz que todo retratista sabe de cor.', color: '#8B5CF6' },
  { id: 'c3', name: 'Razão e preenchimento', text: 'Controlar o contraste entre luz e sombra.', color: '#3B82F6' },
  { id: 'c4', name: 'Cor', text: 'Temperatura, gelatinas e fundo colorido.', color: '#EC4899' },
  { id: 'c5', name: 'Contínua e ambiente', text: 'LED, tungstênio e equilibrar flash com a luz do lugar.', color: '#F59E0B' },
  { id: 'c6', name: 'Mestre', text: 'Precisão, controle total e câmera em movimento.', color: '#EAB308' },
];

export const FEATURES = { animation: 'Câmera animada', import: 'Importar modelos', video: 'Gravar vídeo' };

const table = (s) => Object.fromEntries(s.trim().split(/\s*,\s*/).map((x) => { const [k, v] = x.split(/\s+/); return [k, Number(v)]; }));
export const UNLOCKS = () => ({
  modifier: table('beauty55 2, strip30140 2, umbrellaSilver 2, bounceSilver 2, snoot 3, fresnel 3, octa120 3, vflatWhite 3, vflatBlack 3, led 4, ring 4, tube 4, para180 5, softbox120180 5, lantern 5, tungsten 5, window 5, bounceGold 5'),
  gel: table('cto 3, ctb 3, amber 4, red 4, magenta 4, blue 4, teal 4, green 4'),
  backdrop: table('blue 2, terracotta 2, purple 4, none 4'),
  env: table('photo_studio_loft_hall 3, hotel_room 3, studio_country_hall 3, empty_warehouse_01 3, comfy_cafe 4, urban_street_01 4, neon_photostudio 4, je_gray_02 4, spiaggia_di_mondello 4, venice_sunset 5, cobblestone_street_night 5, fireplace 5, metro_noord 5, shanghai_bund 5, rooftop_night 5'),
  kit: table('cozinha 3, quarto 3, sala 3, escritorio 3'),
  character: table('doctor 4'),
  prop: table('mid_century_lounge_chair 2, modern_arm_chair_01 2, camera_tripod 2, metal_toolbox 2, plastic_crate_02 2, side_table_01 3, potted_plant_04 3, ceramic_vase_01 3, cinema_camera 3, cinema_camera_tripod 3, portable_generator 3, power_box_01 3, tool_cart 3, ladder_sectioned_01 3, Sofa_01 4, wine_bottles_01 4, Camera_01 4, croissant 4, boom_mic 4, mic_stand_boom 4, projector_screen 4'),
  feature: { animation: 6, import: 6, video: 7 },
});

// The remote catalogue's `unlock` member, kind by kind.
export function mergeUnlocks(unlocks, remote) {
  if (!remote || typeof remote !== 'object' || Array.isArray(remote)) return unlocks;
  for (const [kind, items] of Object.entries(remote)) {
    if (!Object.hasOwn(unlocks, kind) || !items || typeof items !== 'object' || Array.isArray(items)) continue;
    for (const [id, lv] of Object.entries(items)) {
      if (Number.isInteger(lv) && lv >= 1 && lv <= 10) unlocks[kind][id] = lv;
    }
  }
  return unlocks;
}

export const SCHEME_MISSIONS = { rembrandt: 'rembrandt', split: 'split', contraluz: 'contraluz', 'tres-pontos': 'tres-pontos',
  'fundo-colorido': 'gel-fundo', neon: 'neon', janela: 'so-continua', 'low-key': 'low-key', 'high-key': 'high-key', clamshell: 'clamshell' };

// ---- Set analysis --------------------------------------------------------------

const deg = (r) => (r * 180) / Math.PI;

// studio: {lamps: light states, H: {id: share}, subject: {pos, rot, eye},
// backdrop, env, cam, anim, total, ambient}.
export function analyseSet(studio) {
  const e = studio.subject.eye[1];
  const lights = [];
  const tools = [];
  for (const s of studio.lamps) {
    if (isTool(s.modifier)) { tools.push(s.modifier); continue; }
    if (!s.on) continue;
    const [x, y, z] = toModel(studio.subject, s.pos);
    const t = toModel(studio.subject, s.target);
    lights.push({
      id: s.id, mod: s.modifier, m: modOf(s.modifier), gel: s.gel, kelvin: s.kelvin, target: s.target,
      az: deg(Math.atan2(Math.abs(x), z)), el: deg(Math.atan2(y - e, Math.hypot(x, z))), dist: Math.hypot(x, y - e, z),
      H: studio.H[s.id] || 0, atBack: t[2] < -1.5,
    });
  }
  const front = lights.filter((l) => !l.atBack && l.az < 120).sort((a, b) => b.H - a.H);
  const key = front[0] || null, fill = front[1] || null;
  const ratio = key && fill && fill.H > 0 ? Math.log2(key.H / fill.H) : null;
  const ambientStops = key && studio.ambient > 0 ? Math.log2(key.H / studio.ambient) : null;
  const ev = exposureError(studio.total, studio.cam.iso, studio.cam.fNumber);
  return { ev, lights, tools, key, fill, ratio, ambientStops, backdrop: studio.backdrop, env: studio.env, cam: studio.cam, anim: studio.anim };
}

// ---- Goals ---------------------------------------------------------------------------

const one = (n) => fixed(n, 1);
const evNow = (a) => (a.ev === null ? 'sem luz' : `${a.ev < 0 && Math.abs(a.ev) >= 0.05 ? '-' : '+'}${one(Math.abs(a.ev))} EV`);
const stopsNow = (v) => (v === null || !Number.isFinite(v) ? '—' : `${one(v)} stop`);

const G = {
  exposure: (t) => ({ text: `Exposição certa (±${one(t)} EV)`, test: (a) => ({ ok: a.ev !== null && Math.abs(a.ev) <= t, now: evNow(a) }) }),
  lights: (lo, hi = lo) => ({
    text: lo === hi ? (lo === 1 ? `${lo} luz ligada` : `${lo} luzes ligadas`) : `De ${lo} a ${hi} luzes`,
    test: (a) => ({ ok: a.lights.length >= lo && a.lights.length <= hi, now: String(a.lights.length) }),
  }),
  keyAngle: (a1, a2, e1, e2) => ({
    text: `Principal a ${a1}–${a2}° do rosto e ${e1}–${e2}° de altura`,
    test: (a) => ({ ok: Boolean(a.key) && a.key.az >= a1 && a.key.az <= a2 && a.key.el >= e1 && a.key.el <= e2,
      now: a.key ? `${Math.round(a.key.az)}° · ${Math.round(a.key.el)}°` : 'sem principal' }),
  }),
  backdrop: (key, name) => ({ text: `Fundo ${name}`, test: (a) => ({ ok: a.backdrop === key }) }),
  fill: (r1, r2) => ({
    text: `Preenchimento ${one(r1)} a ${one(r2)} stop abaixo da principal`,
    test: (a) => ({ ok: a.ratio !== null && Number.isFinite(a.ratio) && a.ratio >= r1 && a.ratio <= r2,
      now: a.ratio === null ? 'sem preenchimento' : `${one(a.ratio)} stop` }),
  }),
  special: (text, test) => ({ text, test }),
};

const evWithin = (a, t) => a.ev !== null && Math.abs(a.ev) <= t;
const behind = (a) => a.lights.filter((l) => l.az > 110);
const gels = (a) => new Set(a.lights.filter((l) => l.gel && l.gel !== 'none').map((l) => l.gel));
const ambientIn = (lo, hi) => (a) => ({ ok: a.ambientStops !== null && Number.isFinite(a.ambientStops) && a.ambientStops >= lo && a.ambientStops <= hi,
  now: stopsNow(a.ambientStops) });

const M = (id, ch, difficulty, title, setup, goals, two, three, threeText, brief, needs) =>
  ({ id, ch, difficulty, title, setup, goals, two, three, threeText, brief, needs });
const gray = { backdrop: 'gray' }, black = { backdrop: 'black' }, white = { backdrop: 'white' };

export const MISSIONS = [
  M('primeira-luz', 'c1', 'iniciante', 'Primeira luz', gray, [G.lights(1), G.exposure(0.7)], (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.12),
    'Exposição em ±0,1 EV', 'Coloque uma luz no modelo e acerte a exposição. Use o fotômetro: ele diz se a foto vai sair clara ou escura.'),
  M('abertura', 'c1', 'iniciante', 'Fotômetro na mão', { ...gray, camera: { fNumber: 11, iso: 100, shutter: 1 / 125 } },
    [G.special('Câmera em f/11, ISO 100', (a) => ({ ok: a.cam.fNumber === 11 && a.cam.iso === 100 })), G.lights(1, 2), G.exposure(0.5)],
    (a) => evWithin(a, 0.25), (a) => evWithin(a, 0.1), 'Exposição em ±0,1 EV',
    'A câmera está em f/11. Ajuste a potência da luz (não a câmera) até a exposição ficar certa.'),
  M('suave', 'c1', 'iniciante', 'Luz suave', gray, [
    G.special('Principal suave (softbox, octa, sombrinha difusora…)', (a) => ({ ok: Boolean(a.key) && a.key.m.group === 'Suaves', now: a.key ? a.key.m.label : '—' })),
    G.special('Principal a menos de 1,5 m', (a) => ({ ok: Boolean(a.key) && a.key.dist < 1.5, now: a.key ? `${fixed(a.key.dist, 2)} m` : '—' })),
    G.exposure(0.5)], (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.15) && a.key.dist < 1.1, '±0,15 EV com a luz a menos de 1,1 m',
  'Luz grande e perto deixa a pele macia. Use um modificador suave a menos de 1,5 m do rosto.'),
  M('fundo-preto', 'c1', 'iniciante', 'Fundo preto', black, [G.backdrop('black', 'preto'), G.lights(1), G.exposure(0.5)],
    (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.12), 'Exposição em ±0,1 EV', 'Só o modelo iluminado, fundo bem escuro. Uma luz, de frente ou de lado.'),
  M('rembrandt', 'c2', 'intermediario', 'Rembrandt', gray, [G.keyAngle(30, 60, 25, 50), G.lights(1), G.exposure(0.5)],
    (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.15) && a.key.az >= 38 && a.key.az <= 52, 'Ângulo entre 38° e 52° e ±0,15 EV',
    'Principal alta, a ~45° do rosto: um triângulo de luz aparece na bochecha do lado da sombra.'),
  M('borboleta', 'c2', 'intermediario', 'Borboleta', gray, [G.keyAngle(0, 15, 30, 55), G.exposure(0.5)],
    (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.15) && a.tools.some((t) => t.startsWith('bounce')), 'Com rebatedor embaixo e ±0,15 EV',
    'Principal na frente e acima do rosto: a sombra do nariz cai reta, logo abaixo dele.'),
  M('split', 'c2', 'intermediario', 'Split', black, [G.keyAngle(75, 105, -10, 20), G.lights(1), G.backdrop('black', 'preto')],
    (a) => a.key.az >= 82 && a.key.az <= 98, (a) => a.key.az >= 86 && a.key.az <= 94 && Math.abs(a.key.el) <= 8, 'Entre 86° e 94°, na altura dos olhos',
    'Metade do rosto na luz, metade no escuro: a principal bem de lado, na altura dos olhos.'),
  M('contraluz', 'c2', 'intermediario', 'Contraluz', black, [
    G.special('Duas luzes atrás do modelo (mais de 110°)', (a) => ({ ok: behind(a).length >= 2, now: String(behind(a).length) })),
    G.backdrop('black', 'preto')], (a) => behind(a).filter((l) => l.m.group === 'Suaves').length >= 2,
  (a) => behind(a).filter((l) => l.mod === 'strip30140').length >= 2, 'As duas de contorno em stripbox',
  'Recorte o modelo do fundo preto com duas luzes de contorno atrás, uma de cada lado.'),
  M('razao-2', 'c3', 'intermediario', 'Razão 2:1', gray, [G.lights(2), G.fill(0.7, 1.3), G.exposure(0.5)],
    (a) => a.ratio >= 0.85 && a.ratio <= 1.15, (a) => a.ratio >= 0.9 && a.ratio <= 1.1 && evWithin(a, 0.15), 'Razão entre 0,9 e 1,1 stop e ±0,15 EV',
    'Principal e preenchimento: o preenchimento 1 stop mais fraco. Sombra suave, mas presente.'),
  M('razao-4', 'c3', 'intermediario', 'Razão 4:1', gray, [G.lights(2), G.fill(1.7, 2.3), G.exposure(0.5)],
    (a) => a.ratio >= 1.85 && a.ratio <= 2.15, (a) => a.ratio >= 1.9 && a.ratio <= 2.1 && evWithin(a, 0.15), 'Razão entre 1,9 e 2,1 stops e ±0,15 EV',
    'Mais contraste: preenchimento 2 stops abaixo da principal.'),
  M('rebatedor', 'c3', 'intermediario', 'Preencher sem luz', gray, [G.lights(1),
    G.special('Um rebatedor no set', (a) => ({ ok: a.tools.some((t) => t.startsWith('bounce') || t === 'vflatWhite') })), G.exposure(0.5)],
  (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.12), 'Exposição em ±0,1 EV', 'Uma luz só e um rebatedor do outro lado para clarear a sombra.'),
  M('tres-pontos', 'c3', 'intermediario', 'Três pontos', gray, [G.lights(3, 4), G.fill(1, 2),
    G.special('Uma luz atrás (contorno ou cabelo)', (a) => ({ ok: behind(a).length >= 1 })), G.exposure(0.5)],
  (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.12), 'Exposição em ±0,1 EV', 'Principal, preenchimento 1 a 2 stops abaixo e uma luz atrás, no cabelo.'),
  M('gel-fundo', 'c4', 'avancado', 'Fundo com gelatina', gray, [G.backdrop('gray', 'cinza'),
    G.special('Uma luz com gelatina mirando o fundo', (a) => ({ ok: a.lights.some((l) => l.gel !== 'none' && l.atBack) })),
    G.special('Principal sem gelatina', (a) => ({ ok: Boolean(a.key) && a.key.gel === 'none' })), G.exposure(0.5)],
  (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.12), 'Exposição em ±0,1 EV', 'Rosto com luz neutra e uma luz com gelatina só no fundo cinza.'),
  M('quente-frio', 'c4', 'avancado', 'Quente e frio', black, [
    G.special('Uma luz quente (CTO/âmbar ou até 3600 K)', (a) => ({ ok: a.lights.some((l) => l.gel === 'cto' || l.gel === 'amber' || l.kelvin <= 3600) })),
    G.special('Uma luz fria (CTB ou 6500 K ou mais)', (a) => ({ ok: a.lights.some((l) => l.gel === 'ctb' || l.kelvin >= 6500) })), G.exposure(0.6)],
  (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.15), 'Exposição em ±0,15 EV',
  'Um lado do rosto quente, o outro frio: CTO numa luz e CTB na outra (ou 3200 K e 7000 K).'),
  M('neon', 'c4', 'avancado', 'Neon', black, [G.backdrop('black', 'preto'),
    G.special('Duas cores de gelatina diferentes', (a) => ({ ok: gels(a).size >= 2 })), G.exposure(0.8)],
  (a) => a.lights.filter((l) => l.mod === 'tube').length >= 2, (a) => a.lights.filter((l) => l.mod === 'tube').length >= 2 && evWithin(a, 0.2),
  'Com dois tubos LED e ±0,2 EV', 'Duas luzes com gelatinas de cores diferentes, uma de cada lado, no fundo preto.'),
  M('so-continua', 'c5', 'avancado', 'Só luz contínua', gray, [
    G.special('Todas as luzes contínuas', (a) => ({ ok: a.lights.length > 0 && a.lights.every((l) => l.m.continuous) })), G.exposure(0.5)],
  (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.15) && a.cam.iso <= 800, '±0,15 EV com ISO até 800',
  'Sem flash: só LED, tungstênio ou janela. Acerte ISO, abertura e obturador.'),
  M('cafe-flash', 'c5', 'avancado', 'Café com flash', { place: 'comfy_cafe', backdrop: 'none', camera: { fNumber: 4, iso: 400, shutter: 1 / 60 } }, [
    G.special('Ambiente: café', (a) => ({ ok: a.env === 'comfy_cafe' })),
    G.special('Principal de flash', (a) => ({ ok: Boolean(a.key) && !a.key.m.continuous })),
    G.special('Luz do lugar 1 a 2,5 stops abaixo do flash', ambientIn(1, 2.5)), G.exposure(0.5)],
  (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.15) && a.ambientStops >= 1.3 && a.ambientStops <= 2, 'Ambiente 1,3 a 2 stops abaixo e ±0,15 EV',
  'No café, o flash é a principal, mas a luz do lugar tem que aparecer no fundo: 1 a 2,5 stops abaixo.'),
  M('por-do-sol', 'c5', 'avancado', 'Pôr do sol', { place: 'venice_sunset', backdrop: 'none', camera: { fNumber: 2.8, iso: 200, shutter: 1 / 125 } }, [
    G.special('Ambiente: pôr do sol', (a) => ({ ok: a.env === 'venice_sunset' })),
    G.special('Céu até 1,5 stop abaixo do flash', ambientIn(0, 1.5)), G.exposure(0.5)],
  (a) => evWithin(a, 0.3), (a) => evWithin(a, 0.15), 'Exposição em ±0,15 EV',
  'Retrato no pôr do sol: o flash ilumina o rosto e o céu continua bonito, até 1,5 stop abaixo.'),
  M('low-key', 'c6', 'mestre', 'Low key', black, [G.backdrop('black', 'preto'), G.lights(1),
    G.special('Snoot ou fresnel', (a) => ({ ok: Boolean(a.key) && ['snoot', 'fresnel', 'tungsten'].includes(a.key.mod) })), G.exposure(0.3)],
  (a) => evWithin(a, 0.15), (a) => evWithin(a, 0.07), 'Exposição em ±0,07 EV',
  'Quase tudo escuro: uma luz dura e fechada (snoot ou fresnel), fundo preto, exposição exata.'),
  M('high-key', 'c6', 'mestre', 'High key', white, [G.backdrop('white', 'branco'),
    G.special('Pelo menos uma luz só no fundo', (a) => ({ ok: a.lights.some((l) => l.atBack) })), G.exposure(0.3)],
  (a) => a.lights.filter((l) => l.atBack).length >= 2, (a) => a.lights.filter((l) => l.atBack).length >= 2 && evWithin(a, 0.12),
  'Duas luzes no fundo e ±0,12 EV', 'Fundo branco estourado por luzes só nele e rosto bem exposto, sem sombra pesada.'),
  M('clamshell', 'c6', 'mestre', 'Clamshell', white, [
    G.special('Uma luz acima dos olhos e outra abaixo', (a) => ({ ok: a.lights.some((l) => l.el > 15 && l.az < 30) && a.lights.some((l) => l.el < -10 && l.az < 30) })),
    G.fill(1, 2), G.exposure(0.3)], (a) => evWithin(a, 0.15), (a) => evWithin(a, 0.08), 'Exposição em ±0,08 EV',
  'Uma luz suave acima e outra abaixo do rosto, a de baixo 1 a 2 stops mais fraca.'),
  M('travelling', 'c6', 'mestre', 'Câmera em movimento', gray, [
    G.special('3 pontos ou mais na linha do tempo', (a) => ({ ok: a.anim.keys.length >= 3, now: String(a.anim.keys.length) })),
    G.special('4 segundos ou mais', (a) => ({ ok: a.anim.duration >= 4 })), G.exposure(0.5)],
  (a) => a.anim.keys.length >= 4, (a) => a.anim.keys.length >= 4 && a.anim.ease === 'continuo', '4 pontos ou mais em movimento contínuo',
  'Use a câmera animada: pelo menos 3 pontos e 4 segundos de movimento, com a luz certa no começo.', 'animation'),
];
export const MISSION = Object.fromEntries(MISSIONS.map((m) => [m.id, m]));

const safe = (fn, a) => { try { return Boolean(fn(a)); } catch { return false; } };

export function evaluate(mission, a) {
  const goals = mission.goals.map((g) => {
    let r;
    try { r = g.test(a); } catch { r = { ok: false }; }
    return { text: g.text, ok: Boolean(r.ok), now: r.now };
  });
  const pass = goals.every((g) => g.ok);
  let stars = 0;
  if (pass) {
    stars = 1;
    if (safe(mission.two, a)) {
      stars = 2;
      if (safe(mission.three, a)) stars = 3;
    }
  }
  return { goals, pass, stars };
}

// ---- Progress state ------------------------------------------------------------------

export class Progress {
  constructor() {
    this.missions = {};
    this.points = 0;
    this.admin = false;
    this.store = null;
    this.unlocks = UNLOCKS();
    this.subs = new Set();
    this.recompute();
  }
  recompute() {
    const missionXp = Object.values(this.missions).reduce((s, m) => s + (m.xp || 0), 0);
    this.xp = missionXp + (this.points || 0);
    Object.assign(this, { info: levelOf(this.xp) });
    this.level = this.info.level;
  }
  subscribe(fn) { this.subs.add(fn); fn(this); return () => this.subs.delete(fn); }
  set(patch) {
    for (const k of ['missions', 'points', 'admin', 'store']) if (k in patch) this[k] = patch[k];
    this.recompute();
    for (const fn of this.subs) fn(this);
  }
  levelNeeded(kind, id) {
    if (kind === 'character' && typeof id === 'string' && id.startsWith('custom:')) return 1;
    const table = this.unlocks[kind];
    return table && Object.hasOwn(table, id) ? table[id] : 1;
  }
  unlocked(kind, id) { return this.admin || this.level >= this.levelNeeded(kind, id); }
  schemeUnlocked(id) {
    const mission = SCHEME_MISSIONS[id];
    return this.admin || !mission || Boolean(this.missions[mission]?.stars);
  }
  isOpen(mission) {
    if (this.admin) return true;
    const i = MISSIONS.indexOf(mission);
    const prevOk = i <= 0 || Boolean(this.missions[MISSIONS[i - 1].id]?.stars);
    return prevOk && (!mission.needs || this.unlocked('feature', mission.needs));
  }
  // The refusal text of a locked item, or null when it may be used.
  lockText(kind, id) {
    if (kind === 'scheme') {
      if (this.schemeUnlocked(id)) return null;
      const m = MISSION[SCHEME_MISSIONS[id]];
      return `Esquema bloqueado: complete a missão "${m ? m.title : id}" na Trilha.`;
    }
    if (this.unlocked(kind, id)) return null;
    return `Bloqueado: libera no nível ${this.levelNeeded(kind, id)}. Ganhe XP na Trilha e nos desafios.`;
  }
  // Records a run; answers {gained, before, after, best}.
  record(mission, stars, ev) {
    const old = this.missions[mission.id];
    if (old && stars <= old.stars) return { gained: 0, before: this.level, after: this.level, best: old.stars };
    const before = this.level;
    const xp = xpFor(mission.difficulty, stars);
    const rec = { stars, xp, ev: ev === null || ev === undefined || !Number.isFinite(ev) ? null : Math.round(ev * 100) / 100 };
    this.set({ missions: { ...this.missions, [mission.id]: rec } });
    if (this.store) Promise.resolve().then(() => this.store(mission.id, stars, xp, rec.ev)).catch(() => {});
    return { gained: xp - (old?.xp || 0), before, after: this.level, best: stars };
  }
  // What unlocks exactly at a level.
  unlocksAt(level) {
    const out = [];
    for (const [kind, items] of Object.entries(this.unlocks)) for (const [id, lv] of Object.entries(items)) if (lv === level) out.push([kind, id]);
    return out;
  }
}

export function itemName(kind, id, tables = {}) {
  if (kind === 'gel') return `Gelatina ${GEL[id]?.label ?? id}`;
  if (kind === 'backdrop') return `Fundo ${BACKDROP[id]?.label ?? id}`;
  if (kind === 'env') return `Ambiente ${(tables.places || PLACES)[id]?.label ?? id}`;
  if (kind === 'character') return `Modelo ${(tables.characters || CHARACTERS)[id]?.name ?? id}`;
  if (kind === 'modifier') return MODIFIER[id]?.label ?? id;
  if (kind === 'prop') return (tables.props || PROPS)[id]?.label ?? id;
  if (kind === 'kit') return (tables.kits || KITS)[id]?.label ?? id;
  if (kind === 'feature') return FEATURES[id] ?? id;
  return id;
}

// ---- Texts and places of the trail and the mission dialogs -----------------------------

export const difficultyLabel = (d) => DIFFICULTIES[d]?.label ?? d;
export const maxXp = (mission) => xpFor(mission.difficulty, 3);

// The level chip's tooltip.
export function levelTip(info) {
  return info.level >= 10 ? `${info.title} · nível máximo` : `${info.title} · faltam ${info.need - info.into} XP para o nível ${info.level + 1}`;
}
export const levelLeft = (info) => (info.level >= 10 ? 'nível máximo' : `faltam ${info.need - info.into} XP para o nível ${info.level + 1}`);

// "Ainda falta: <failing goals in lower case>."
export function missingText(goals) {
  return `Ainda falta: ${goals.filter((g) => !g.ok).map((g) => g.text.toLowerCase()).join('; ')}.`;
}

// The line under the stars of "Missão concluída".
export function resultLine(mission, stars, result) {
  let t = result.gained > 0 ? `+${result.gained} XP` : `Seu recorde nesta missão é ${result.best}★.`;
  if (stars < 3) t += ` Para 3 estrelas: ${mission.threeText || 'capriche mais'}.`;
  return t;
}

export const starsText = (n, of = 3) => '★'.repeat(n) + '☆'.repeat(Math.max(0, of - n));

export function cardNote(mission) {
  return `★ passar · ★★ capricho · ★★★ ${mission.threeText || 'perfeito'} · até ${maxXp(mission)} XP`;
}

// Sideways offsets of the trail's path, one per item (missions and trophies),
// the cycle running on from unit to unit; items are 112 px apart.
export const TRAIL_STEP = 112;
export const TRAIL_OFFSETS = [0, 64, 96, 64, 0, -64, -96, -64];
export const trailOffset = (i) => TRAIL_OFFSETS[((i % 8) + 8) % 8];

// The units of the trail in order: [{chapter, missions}].
export function units() {
  return CHAPTERS.map((c) => ({ chapter: c, missions: MISSIONS.filter((m) => m.ch === c.id) }));
}

// The player's current mission: the first open one without a record.
export function currentMission(progress) {
  return MISSIONS.find((m) => !progress.missions[m.id] && progress.isOpen(m)) || null;
}

export function nextMission(mission) {
  const i = MISSIONS.indexOf(mission);
  return i >= 0 && i + 1 < MISSIONS.length ? MISSIONS[i + 1] : null;
}

// The set a mission starts from: the current set without lamps and props, the
// mission's backdrop and place, the model at the origin facing front and the
// camera reset plus the mission's own.
export function missionSet(current, mission) {
  const set = structuredClone(current);
  const setup = mission.setup || {};
  set.fixtures = [];
  set.props = [];
  set.backdrop = setup.backdrop || 'gray';
  set.env = setup.place || 'studio';
  set.envRot = 0;
  set.envTilt = 0;
  set.envEv = 0;
  set.subjectPos = [0, 0, 0];
  set.subjectRot = 0;
  set.camera = { ...current.camera, fNumber: 8, iso: 100, shutter: 1 / 125, wb: 5500, tint: 0, pos: [0, 1.62, 3.2], target: [0, 1.6, 0],
    focal: 85, ...(setup.camera || {}) };
  return set;
}
