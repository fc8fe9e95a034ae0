// The data layer: one object through which every view reads and writes
// players, challenges, photos, votes, awards, mission progress, shared models
// and stored files — the hosted backend (StudioApi) or this computer's local
// storage (LocalStudioApi).
import { studioError } from './translate.js';
import { weekChallenges, isOpen } from './weekly.js';
import { localLeaderboard } from './points.js';

export const LOCAL_KEY = 'orlumen.v1';
export const PROGRESS_KEY = 'orlumen.progress';

const enc = encodeURIComponent;
const fail = (text) => { throw studioError(text); };

export function normaliseProfile(p) {
  const roles = [];
  for (const r of Array.isArray(p.roles) ? p.roles : []) {
    const t = String(r ?? '').trim();
    if (t && roles.length < 6) roles.push(t);
  }
  return {
    name: Array.from(String(p.name ?? '').trim()).slice(0, 40).join(''),
    bio: Array.from(String(p.bio ?? '')).slice(0, 600).join(''),
    roles,
    tips: Array.from(String(p.tips ?? '')).slice(0, 1500).join(''),
    highlight: p.highlight ?? null,
  };
}

// A file name the store takes: base letters without accents, runs of other
// characters as one "-", no leading "-" or ".", 80 at most, else "arquivo".
export function cleanFileName(name) {
  let s = String(name ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '');
  s = s.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^[-.]+/, '').slice(0, 80);
  return s || 'arquivo';
}

export const randomId = () => {
  let s = '';
  const a = new Uint32Array(8);
  globalThis.crypto.getRandomValues(a);
  for (const v of a) s += (v % 36).toString(36);
  return s;
};

export function mapChallenge(r) {
  return {
    id: r.id, kind: r.kind, title: r.title, brief: r.brief ?? '', tips: r.tips || [], tags: r.tags || [],
    starts: r.starts_at ? new Date(r.starts_at) : null, ends: r.ends_at ? new Date(r.ends_at) : null,
    bonus: r.bonus_points || 0, prize: r.prize ?? null, rules: r.rules || {},
  };
}

export function mapEntry(r) {
  return {
    id: r.id, challenge: r.challenge_id, player: r.user_id, author: r.author, title: r.title,
    image: r.image, set: r.set_json, lights: r.lights, ev: r.ev ?? null,
    created: r.created_at ? Date.parse(r.created_at) : 0, votes: r.votes ?? 0, video: r.video ?? null,
  };
}

export function mapProfile(r) {
  return {
    id: r.user_id, name: r.display_name, bio: r.bio ?? '', roles: r.roles || [], tips: r.tips ?? '',
    highlight: r.highlight ?? null, avatar: r.avatar ?? null,
  };
}

const mapAward = (r) => ({
  id: r.id, user: r.user_id, challenge: r.challenge_id ?? null, points: r.points, reason: r.reason,
  prize: r.prize ?? null, created: r.created_at ? Date.parse(r.created_at) : 0,
});

function readJsonKey(storage, key) {
  try {
    const v = JSON.parse(storage.getItem(key) || 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// Progress records kept on this computer for a user: the local mode's store,
// and the server mode's fallback while the backend refuses them.
function keepBetter(progress, mission, rec) {
  const old = progress[mission];
  if (old && old.stars >= rec.stars) return false;
  progress[mission] = rec;
  return true;
}

export class StudioApi {
  constructor(transport, session, storage = globalThis.localStorage) {
    this.kind = 'server';
    this.t = transport;
    this.uid = session.user_id;
    this.email = session.email || '';
    this.storage = storage;
    this.hasModels = false;
    this.hasV3 = false;
    this._admin = null;
    this._avatars = null;
    this._links = new Map();
  }

  async detect() {
    const probe = (path) => this.t.call('GET', path).then(() => true, () => false);
    [this.hasModels, this.hasV3] = await Promise.all([probe('ol_models?select=id&limit=1'), probe('ol_hidden?select=user_id&limit=1')]);
    return this;
  }

  async isAdmin() {
    if (this._admin === null) {
      try {
        this._admin = (await this.t.call('POST', 'rpc/ol_am_admin', {})) === true;
      } catch {
        this._admin = false;
      }
    }
    return this._admin;
  }

  async profile(id) {
    const rows = await this.t.call('GET', `ol_profiles?select=*&user_id=eq.${enc(id)}`);
    return Array.isArray(rows) && rows.length ? mapProfile(rows[0]) : null;
  }

  async me() {
    const p = await this.profile(this.uid);
    if (p) return p;
    return { id: this.uid, name: null, suggested: this.email.split('@')[0], bio: '', roles: [], tips: '', highlight: null };
  }

  async saveProfile(p) {
    const n = normaliseProfile(p);
    const rows = await this.t.call('POST', 'ol_profiles?on_conflict=user_id',
      { display_name: n.name, bio: n.bio, roles: n.roles, tips: n.tips, highlight: n.highlight },
      'return=representation,resolution=merge-duplicates');
    return Array.isArray(rows) && rows.length ? mapProfile(rows[0]) : null;
  }

  async saveAvatar(dataUrl) {
    if (!this.hasV3) fail('o servidor ainda não aceita foto de perfil (falta a migração orlumen_v3)');
    await this.t.call('PATCH', `ol_profiles?user_id=eq.${enc(this.uid)}`, { avatar: dataUrl ?? null }, 'return=minimal');
    this._avatars = null;
  }

  async avatars() {
    if (!this.hasV3) return {};
    if (this._avatars && Date.now() - this._avatars.at < 60000) return this._avatars.map;
    const rows = await this.t.call('GET', 'ol_profiles?select=user_id,avatar&avatar=not.is.null');
    const map = {};
    for (const r of rows || []) map[r.user_id] = r.avatar;
    this._avatars = { at: Date.now(), map };
    return map;
  }

  async openChallenges() {
    const rows = await this.t.call('POST', 'rpc/ol_ensure_week', {});
    return (rows || []).map(mapChallenge);
  }

  async challenges() {
    const rows = await this.t.call('GET', 'ol_challenges?select=*&order=ends_at.desc&limit=300');
    return (rows || []).map(mapChallenge);
  }

  async entries({ challenge, player, images = true } = {}) {
    let cols = 'id,challenge_id,user_id,author,title,lights,ev,created_at,votes';
    if (this.hasModels) cols += ',video';
    if (images) cols += ',image,set_json';
    let path = `ol_entries_public?select=${cols}&order=created_at.desc&limit=500`;
    if (challenge) path += `&challenge_id=eq.${enc(challenge)}`;
    if (player) path += `&user_id=eq.${enc(player)}`;
    return ((await this.t.call('GET', path)) || []).map(mapEntry);
  }

  async submit(e) {
    const body = { challenge_id: e.challenge, title: e.title, image: e.image, set_json: e.set, lights: e.lights, ev: e.ev ?? null };
    if (this.hasModels) body.video = e.video ?? null;
    const rows = await this.t.call('POST', 'ol_entries?on_conflict=challenge_id,user_id', body,
      'return=representation,resolution=merge-duplicates');
    return { id: Array.isArray(rows) && rows.length ? rows[0].id : null };
  }

  async myVotes(challengeId) {
    const [votes, ids] = await Promise.all([
      this.t.call('GET', 'ol_votes?select=entry_id'),
      this.t.call('GET', `ol_entries?select=id&challenge_id=eq.${enc(challengeId)}`),
    ]);
    const inChallenge = new Set((ids || []).map((r) => r.id));
    return (votes || []).map((v) => v.entry_id).filter((id) => inChallenge.has(id));
  }

  async vote(id) { await this.t.call('POST', 'ol_votes', { entry_id: id }, 'return=minimal'); }
  async unvote(id) { await this.t.call('DELETE', `ol_votes?entry_id=eq.${enc(id)}`); }

  async awards(user) {
    let path = 'ol_awards?select=*&order=created_at.desc&limit=100';
    if (user) path += `&user_id=eq.${enc(user)}`;
    return ((await this.t.call('GET', path)) || []).map(mapAward);
  }

  async leaderboard() {
    const rows = await this.t.call('GET', 'ol_leaderboard?select=*&order=points.desc&limit=500');
    return (rows || []).map((r) => ({
      id: r.user_id, name: r.name, roles: r.roles || [], points: r.points || 0, week: r.week || 0,
      entries: r.entries || 0, votes: r.votes || 0, podiums: r.podiums || 0, extras: r.extras || 0,
      mission_xp: r.mission_xp || 0, avatar: r.avatar ?? null,
    }));
  }

  async players() {
    const rows = await this.t.call('GET', 'ol_profiles?select=user_id,display_name&order=display_name');
    return (rows || []).map((r) => ({ id: r.user_id, name: r.display_name }))
      .sort((a, b) => String(a.name).localeCompare(String(b.name), 'pt-BR'));
  }

  _localProgress() { return readJsonKey(this.storage, PROGRESS_KEY); }
  _writeLocalProgress(all) {
    try { this.storage.setItem(PROGRESS_KEY, JSON.stringify(all)); } catch { /* kept in memory by the caller */ }
  }

  // Records the backend refused earlier go up again once it takes writes.
  async _resend(server) {
    const all = this._localProgress();
    const mine = all[this.uid];
    if (!mine || typeof mine !== 'object') return;
    let changed = false;
    for (const [mission, rec] of Object.entries(mine)) {
      const have = server[mission];
      if (!have || have.stars < rec.stars) {
        try {
          await this._upsertProgress(mission, rec.stars, rec.xp, rec.ev ?? null);
          server[mission] = rec;
        } catch {
          continue;
        }
      }
      delete mine[mission];
      changed = true;
    }
    if (changed) {
      if (!Object.keys(mine).length) delete all[this.uid];
      this._writeLocalProgress(all);
    }
  }

  _upsertProgress(mission, stars, xp, ev) {
    return this.t.call('POST', 'ol_progress?on_conflict=user_id,mission_id', { mission_id: mission, stars, xp, best_ev: ev },
      'return=minimal,resolution=merge-duplicates');
  }

  async progress(user = this.uid) {
    try {
      const rows = await this.t.call('GET', `ol_progress?select=mission_id,stars,xp,best_ev&user_id=eq.${enc(user)}`);
      const out = {};
      for (const r of rows || []) out[r.mission_id] = { stars: r.stars, xp: r.xp, ev: r.best_ev ?? null };
      if (user === this.uid) await this._resend(out);
      return out;
    } catch (e) {
      if (user !== this.uid) return {};
      const mine = this._localProgress()[this.uid];
      return mine && typeof mine === 'object' ? { ...mine } : {};
    }
  }

  async saveProgress(mission, stars, xp, ev) {
    try {
      await this._upsertProgress(mission, stars, xp, ev ?? null);
    } catch {
      const all = this._localProgress();
      const mine = all[this.uid] && typeof all[this.uid] === 'object' ? all[this.uid] : (all[this.uid] = {});
      if (keepBetter(mine, mission, { stars, xp, ev: ev ?? null })) this._writeLocalProgress(all);
      return;
    }
    const pending = this._localProgress()[this.uid];
    if (pending && Object.keys(pending).length) await this._resend({ [mission]: { stars } });
  }

  async uploadFile(folder, name, blob, type) {
    const path = `${this.uid}/${folder}/${cleanFileName(name)}`;
    await this.t.storage('upload', path, blob, type);
    return path;
  }

  async fileUrl(path) {
    const hit = this._links.get(path);
    if (hit && Date.now() - hit.at < 3000000) return hit.url;
    const r = await this.t.storage('sign', path);
    this._links.set(path, { at: Date.now(), url: r.url });
    return r.url;
  }

  async teamModels() {
    if (!this.hasModels) return [];
    const rows = await this.t.call('GET', 'ol_models?select=id,user_id,name,path,ext,size&order=created_at.desc&limit=200');
    return (rows || []).map((r) => ({ ...r, mine: r.user_id === this.uid }));
  }

  async shareModel(name, ext, file) {
    const type = ext === 'glb' ? 'model/gltf-binary' : 'application/octet-stream';
    const path = await this.uploadFile('models', `${Date.now().toString(36)}-${name}.${ext}`, file, type);
    const rows = await this.t.call('POST', 'ol_models',
      { name: Array.from(String(name)).slice(0, 40).join(''), path, ext, size: file.size }, 'return=representation');
    const r = Array.isArray(rows) ? rows[0] : rows;
    return { ...r, mine: true };
  }

  async deleteTeamModel(m) {
    await this.t.call('DELETE', `ol_models?id=eq.${enc(m.id)}`);
    try { await this.t.storage('remove', m.path); } catch { /* the backend removes it with the row */ }
  }

  async createChallenge(c) {
    await this.t.call('POST', 'ol_challenges', {
      id: c.id, kind: c.kind, title: c.title, brief: c.brief, tips: c.tips, tags: c.tags,
      starts_at: new Date(c.starts).toISOString(), ends_at: new Date(c.ends).toISOString(),
      bonus_points: c.bonus, prize: c.prize || null, rules: c.rules || {},
    }, 'return=minimal');
  }

  async giveAward(a) {
    await this.t.call('POST', 'ol_awards', {
      user_id: a.user, challenge_id: a.challenge || null, points: a.points, reason: a.reason, prize: a.prize || null,
    }, 'return=minimal');
  }

  async deleteAward(id) { await this.t.call('DELETE', `ol_awards?id=eq.${enc(id)}`); }

  async deleteEntry(e) {
    await this.t.call('DELETE', `ol_entries?id=eq.${enc(e.id)}`);
    if (e.video) {
      try { await this.t.storage('remove', e.video); } catch { /* the backend removes it with the row */ }
    }
  }

  async updateEntry(id, title) {
    if (!this.hasV3) fail('falta a migração orlumen_v3 no servidor');
    await this.t.call('PATCH', `ol_entries?id=eq.${enc(id)}`, { title }, 'return=minimal');
  }

  async hidden() {
    if (!this.hasV3) return [];
    const rows = await this.t.call('GET', 'ol_hidden?select=user_id,reason,created_at&order=created_at.desc');
    return (rows || []).map((r) => ({ user: r.user_id, reason: r.reason ?? null }));
  }

  async setHidden(user, hide, reason) {
    if (!this.hasV3) fail('falta a migração orlumen_v3 no servidor');
    if (hide) {
      await this.t.call('POST', 'ol_hidden?on_conflict=user_id', { user_id: user, reason: reason || null },
        'return=minimal,resolution=merge-duplicates');
    } else {
      await this.t.call('DELETE', `ol_hidden?user_id=eq.${enc(user)}`);
    }
  }

  async clearAvatar(user) {
    await this.t.call('PATCH', `ol_profiles?user_id=eq.${enc(user)}`, { avatar: null }, 'return=minimal');
    this._avatars = null;
  }
}

const DEFAULTS = () => ({ players: {}, entries: [], votes: [], awards: [], me: null, progress: {} });

export class LocalStudioApi {
  constructor(storage = globalThis.localStorage, clock = () => Date.now()) {
    this.kind = 'local';
    this.storage = storage;
    this.now = clock;
    let stored = {};
    try {
      const v = JSON.parse(storage.getItem(LOCAL_KEY) || 'null');
      if (v && typeof v === 'object' && !Array.isArray(v)) stored = v;
    } catch { /* unreadable: start empty */ }
    this.state = { ...DEFAULTS(), ...stored };
    for (const k of ['entries', 'votes', 'awards']) if (!Array.isArray(this.state[k])) this.state[k] = [];
    for (const k of ['players', 'progress']) {
      if (!this.state[k] || typeof this.state[k] !== 'object' || Array.isArray(this.state[k])) this.state[k] = {};
    }
  }

  get uid() { return this.state.me; }

  // Every change is made on a copy and kept only when local storage took it:
  // a full storage (photos are large) refuses the change and keeps the rest.
  _commit(change) {
    const next = structuredClone(this.state);
    const answer = change(next);
    try {
      this.storage.setItem(LOCAL_KEY, JSON.stringify(next));
    } catch {
      fail('não deu para guardar neste computador (o espaço do navegador acabou): apague fotos antigas ou use a conta do Varnotto');
    }
    this.state = next;
    return answer;
  }

  _profile(id) {
    const p = this.state.players[id];
    if (!p) return null;
    return { id, name: p.name, bio: p.bio || '', roles: p.roles || [], tips: p.tips || '', highlight: p.highlight ?? null,
      avatar: p.avatar ?? null };
  }

  _requirePlayer() {
    if (!this.state.me || !this.state.players[this.state.me]) fail('crie seu perfil antes');
    return this.state.me;
  }

  async detect() { return this; }
  async isAdmin() { return false; }
  async me() { return this.state.me ? this._profile(this.state.me) : null; }
  async profile(id) { return this._profile(id); }

  _findPlayer(state, name) {
    const low = name.toLocaleLowerCase('pt-BR');
    return Object.keys(state.players).find((id) => String(state.players[id].name).toLocaleLowerCase('pt-BR') === low);
  }

  _switch(state, rawName) {
    const name = Array.from(String(rawName ?? '').trim()).slice(0, 40).join('');
    if (Array.from(name).length < 2) fail('o nome precisa ter pelo menos 2 letras');
    let id = this._findPlayer(state, name);
    if (!id) {
      id = randomId();
      state.players[id] = { name, bio: '', roles: [], tips: '', highlight: null, avatar: null, created: this.now() };
    }
    state.me = id;
    return id;
  }

  async switchPlayer(name) {
    return this._commit((s) => this._switch(s, name));
  }

  async saveProfile(p) {
    const n = normaliseProfile(p);
    if (Array.from(n.name).length < 2) fail('o nome precisa ter pelo menos 2 letras');
    return this._commit((s) => {
      if (!s.me || !s.players[s.me]) this._switch(s, n.name);
      const cur = s.players[s.me];
      const other = this._findPlayer(s, n.name);
      if (other && other !== s.me) fail('isso já existe');
      Object.assign(cur, n);
      return { id: s.me, ...n, avatar: cur.avatar ?? null };
    });
  }

  async saveAvatar(dataUrl) {
    this._requirePlayer();
    this._commit((s) => { s.players[s.me].avatar = dataUrl ?? null; });
  }

  async avatars() {
    const out = {};
    for (const [id, p] of Object.entries(this.state.players)) if (p.avatar) out[id] = p.avatar;
    return out;
  }

  async openChallenges() { return weekChallenges(new Date(this.now())); }

  async challenges() {
    const map = new Map();
    for (const c of weekChallenges(new Date(this.now()))) map.set(c.id, c);
    for (const e of this.state.entries) for (const c of weekChallenges(new Date(e.created))) if (!map.has(c.id)) map.set(c.id, c);
    for (const e of this.state.entries) {
      if (!map.has(e.challenge)) {
        const at = new Date(e.created);
        map.set(e.challenge, { id: e.challenge, kind: 'semanal', title: e.challenge, brief: '', tips: [], tags: [],
          starts: at, ends: at, bonus: 0, prize: null, rules: {} });
      }
    }
    return [...map.values()].sort((a, b) => b.ends - a.ends);
  }

  _votesFor(id) { return this.state.votes.filter((v) => v.entry === id).length; }

  async entries({ challenge, player, images = true } = {}) {
    return this.state.entries
      .filter((e) => (!challenge || e.challenge === challenge) && (!player || e.player === player))
      .sort((a, b) => b.created - a.created)
      .map((e) => {
        const out = { ...e, author: this.state.players[e.player]?.name || 'jogador', votes: this._votesFor(e.id) };
        if (!images) { delete out.image; delete out.set; }
        return out;
      });
  }

  async submit(e) {
    const me = this._requirePlayer();
    const open = await this.openChallenges();
    if (!open.some((c) => c.id === e.challenge)) fail('desafio fechado');
    return this._commit((s) => {
      const old = s.entries.find((x) => x.challenge === e.challenge && x.player === me);
      const entry = { id: old ? old.id : randomId(), challenge: e.challenge, player: me, title: e.title, image: e.image,
        set: e.set, lights: e.lights, ev: e.ev ?? null, created: this.now(), video: e.video ?? null };
      s.entries = s.entries.filter((x) => x !== old && x.id !== entry.id);
      s.entries.push(entry);
      return { id: entry.id };
    });
  }

  async myVotes(challengeId) {
    const ids = new Set(this.state.entries.filter((e) => e.challenge === challengeId).map((e) => e.id));
    return this.state.votes.filter((v) => v.player === this.state.me && ids.has(v.entry)).map((v) => v.entry);
  }

  async vote(id) {
    const me = this._requirePlayer();
    const entry = this.state.entries.find((e) => e.id === id);
    if (!entry) fail('envio não encontrado');
    if (entry.player === me) fail('não dá para votar na própria foto');
    const challenge = (await this.challenges()).find((c) => c.id === entry.challenge);
    if (!isOpen(challenge, this.now())) fail('votação encerrada');
    if (this.state.votes.some((v) => v.entry === id && v.player === me)) return;
    const mine = await this.myVotes(entry.challenge);
    if (mine.length >= 3) fail('você já usou os 3 votos deste desafio');
    this._commit((s) => { s.votes.push({ entry: id, player: me, at: this.now() }); });
  }

  async unvote(id) {
    const me = this.state.me;
    this._commit((s) => { s.votes = s.votes.filter((v) => !(v.entry === id && v.player === me)); });
  }

  async awards(user) {
    return this.state.awards.filter((a) => !user || a.user === user);
  }

  async progress(id = this.state.me) {
    const p = id ? this.state.progress[id] : null;
    return p && typeof p === 'object' ? { ...p } : {};
  }

  async saveProgress(mission, stars, xp, ev) {
    const me = this._requirePlayer();
    const old = this.state.progress[me]?.[mission];
    if (old && old.stars >= stars) return;
    this._commit((s) => {
      if (!s.progress[me] || typeof s.progress[me] !== 'object') s.progress[me] = {};
      s.progress[me][mission] = { stars, xp, ev: ev ?? null };
    });
  }

  async leaderboard() {
    const profiles = {};
    for (const [id, p] of Object.entries(this.state.players)) profiles[id] = p;
    const rows = localLeaderboard(await this.entries({ images: false }), await this.challenges(), profiles,
      this.state.awards, this.now());
    const byId = new Map(rows.map((r) => [r.id, r]));
    for (const [id, p] of Object.entries(this.state.players)) {
      if (!byId.has(id)) {
        const r = { id, name: p.name || 'jogador', roles: p.roles || [], points: 0, week: 0, entries: 0, votes: 0,
          podiums: 0, extras: 0, avatar: p.avatar || null };
        rows.push(r);
        byId.set(id, r);
      }
    }
    for (const r of rows) {
      const prog = this.state.progress[r.id] || {};
      r.mission_xp = Object.values(prog).reduce((s, m) => s + (m.xp || 0), 0);
    }
    return rows;
  }
}
