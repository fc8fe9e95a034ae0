// The set JSON ("orlumen-set") and the scene file ("orlumen-scene"): the
// member order the studio writes, and the checks every set from outside
// (other players' photos, opened files, the catalogue) passes before the
// studio applies it, so a hostile set can neither freeze nor blank it.
import { F_NUMBERS, ISOS, SHUTTERS, SENSORS, LENSES, FORMATS, MODIFIER, GEL, GRID, CAMERA_DEFAULTS, newLightState, powerRange,
  nearest } from './exposure.js';
import { BACKDROP } from './catalog.js';
import { stamp } from './util/format.js';

export const LIMITS = { lamps: 24, props: 60, keys: 60, bones: 120 };
export const ANIM_DEFAULTS = () => ({ duration: 6, ease: 'suave', keys: [] });

const num = (v, lo, hi, fallback) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback);
const str = (v, max, fallback) => (typeof v === 'string' && v.length > 0 && v.length <= max ? v : fallback);
const plain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// A point inside the room (14 × 14 m, 4.5 m high).
export const roomPoint = (v, fallback, yLo = 0, yHi = 4.5) => (Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === 'number' && Number.isFinite(x))
  ? [num(v[0], -6.9, 6.9, 0), num(v[1], yLo, yHi, 0), num(v[2], -6.9, 6.9, 0)] : fallback);

// The set of the studio now, members in the file's order.
export function buildSet(s) {
  return {
    format: 'orlumen-set',
    version: 1,
    backdrop: s.backdrop,
    camera: structuredClone(s.cam),
    fixtures: s.fixtures.map((f) => structuredClone(f.state || f)),
    env: s.env,
    envRot: s.envRot,
    envTilt: s.envTilt,
    envEv: s.envEv,
    subject: s.showSubject,
    subjectPos: [...s.subjectPos],
    subjectRot: s.subjectRot,
    pose: s.pose ?? null,
    character: s.character,
    props: s.props.map((p) => structuredClone(p.state || p)),
    anim: structuredClone(s.anim),
  };
}

export function cleanCamera(given, current = CAMERA_DEFAULTS()) {
  const base = { ...CAMERA_DEFAULTS(), ...current };
  if (!plain(given)) return base;
  const out = { ...base };
  if ('fNumber' in given) out.fNumber = nearest(F_NUMBERS, num(given.fNumber, 1.2, 22, base.fNumber));
  if ('iso' in given) out.iso = nearest(ISOS, num(given.iso, 50, 25600, base.iso));
  if ('shutter' in given) out.shutter = nearest(SHUTTERS, num(given.shutter, 1 / 8000, 2, base.shutter));
  if ('sensor' in given) out.sensor = SENSORS.some((x) => x.key === given.sensor) ? given.sensor : base.sensor;
  if ('lens' in given) out.lens = LENSES.some((x) => x.key === given.lens) ? given.lens : base.lens;
  if ('format' in given) out.format = given.format in FORMATS ? given.format : base.format;
  if ('portrait' in given) out.portrait = typeof given.portrait === 'boolean' ? given.portrait : base.portrait;
  if ('wb' in given) out.wb = Math.round(num(given.wb, 2500, 10000, base.wb));
  if ('tint' in given) out.tint = Math.round(num(given.tint, -50, 50, base.tint));
  if ('focal' in given) out.focal = Math.round(num(given.focal, 8, 800, base.focal));
  if ('focus' in given) {
    const f = given.focus;
    out.focus = f === 'auto' || f === 'point' ? f : typeof f === 'number' && Number.isFinite(f) && f > 0 ? Math.min(12, Math.max(0.3, f)) : base.focus;
  }
  if ('focusPoint' in given) out.focusPoint = given.focusPoint === null ? null : roomPoint(given.focusPoint, null);
  if ('pos' in given) out.pos = roomPoint(given.pos, base.pos, 0.2, 4.2);
  if ('target' in given) out.target = roomPoint(given.target, base.target, 0, 4.5);
  if (out.focus === 'point' && !out.focusPoint) out.focus = 'auto';
  return out;
}

export function cleanLight(given, counter) {
  if (!plain(given)) return null;
  const g = {};
  if (typeof given.modifier === 'string' && MODIFIER[given.modifier]) g.modifier = given.modifier;
  const mod = MODIFIER[g.modifier || 'softbox6090'];
  if (typeof given.id === 'string' && given.id.length > 0) g.id = Array.from(given.id).slice(0, 40).join('');
  if (typeof given.power === 'number' && Number.isFinite(given.power)) {
    const [lo, hi] = mod.tool ? [0, 1200] : powerRange(mod);
    g.power = Math.min(hi, Math.max(lo, given.power));
  }
  if (typeof given.kelvin === 'number' && Number.isFinite(given.kelvin)) g.kelvin = Math.round(num(given.kelvin, 1000, 12000, 5500));
  if (typeof given.gel === 'string' && GEL[given.gel]) g.gel = given.gel;
  if (typeof given.on === 'boolean') g.on = given.on;
  if (mod.zoom && typeof given.zoom === 'number' && Number.isFinite(given.zoom)) g.zoom = Math.min(mod.zoom[1], Math.max(mod.zoom[0], given.zoom));
  if (typeof given.grid === 'string' && GRID[given.grid]) g.grid = given.grid;
  if (typeof given.roll === 'number' && Number.isFinite(given.roll)) g.roll = Math.round(num(given.roll, -180, 180, 0));
  if (['face', 'hair', 'shoulder', 'back', 'free'].includes(given.aim)) g.aim = given.aim;
  if (typeof given.aimAt === 'string' && given.aimAt.length <= 40) g.aimAt = given.aimAt;
  g.pos = roomPoint(given.pos, undefined, 0, 4.5);
  g.target = roomPoint(given.target, undefined, -1, 6);
  if (!g.pos) delete g.pos;
  if (!g.target) delete g.target;
  return newLightState(g, counter);
}

export function cleanProp(given, props) {
  if (!plain(given) || typeof given.prop !== 'string' || !Object.hasOwn(props, given.prop)) return null;
  const out = { id: typeof given.id === 'string' && given.id.length <= 40 ? given.id : null, prop: given.prop,
    pos: roomPoint(given.pos, [0.9, 0, 0.6]), rot: Math.round(num(given.rot, -360, 360, 0)) };
  return out;
}

export function cleanAnim(given, current = ANIM_DEFAULTS()) {
  const out = { ...ANIM_DEFAULTS(), ...structuredClone(current) };
  if (!plain(given) || !Array.isArray(given.keys)) return out;
  out.duration = Math.round(num(given.duration, 1, 60, out.duration) * 2) / 2;
  out.ease = given.ease === 'continuo' || given.ease === 'suave' ? given.ease : out.ease;
  out.keys = given.keys.slice(0, LIMITS.keys).filter(plain).map((k) => ({
    t: Math.round(num(k.t, 0, out.duration, 0) * 10) / 10,
    pos: roomPoint(k.pos, [0, 1.62, 3.2], 0.2, 4.2),
    target: roomPoint(k.target, [0, 1.6, 0]),
    focal: Math.round(num(k.focal, 8, 800, 85)),
  })).sort((a, b) => a.t - b.t);
  return out;
}

export function cleanPose(given) {
  if (!plain(given)) return null;
  const preset = str(given.preset, 40, 'natural');
  let bones = null;
  if (preset === 'custom' && plain(given.bones)) {
    bones = {};
    let n = 0;
    for (const [name, q] of Object.entries(given.bones)) {
      if (n >= LIMITS.bones) break;
      if (name.length > 64 || !Array.isArray(q) || q.length !== 4 || !q.every((x) => typeof x === 'number' && Number.isFinite(x))) continue;
      const l = Math.hypot(...q);
      if (!(l > 1e-9)) continue;
      bones[name] = q.map((x) => x / l);
      n++;
    }
  }
  return { preset, bones };
}

export function cleanCharacter(v, characters) {
  if (typeof v !== 'string' || v.length > 120) return 'bust';
  if (v === 'bust' || Object.hasOwn(characters, v)) return v;
  if (/^custom:.{1,40}$/u.test(v) || /^team:[0-9]{1,18}$/.test(v)) return v;
  return 'bust';
}

// A clean copy of a set from outside, or null when it is not an "orlumen-set".
// `ctx`: {camera (current), anim (current), props, places, characters}.
export function cleanSet(set, ctx) {
  if (!plain(set) || set.format !== 'orlumen-set') return null;
  let counter = 1;
  const fixtures = (Array.isArray(set.fixtures) ? set.fixtures : []).slice(0, LIMITS.lamps)
    .map((f) => cleanLight(f, counter++)).filter(Boolean);
  const ids = new Set();
  for (const f of fixtures) {
    while (ids.has(f.id)) f.id = f.id + '+';
    ids.add(f.id);
  }
  return {
    format: 'orlumen-set',
    version: 1,
    backdrop: typeof set.backdrop === 'string' && BACKDROP[set.backdrop] ? set.backdrop : 'gray',
    camera: cleanCamera(set.camera, ctx.camera),
    fixtures,
    env: typeof set.env === 'string' && Object.hasOwn(ctx.places, set.env) ? set.env : 'studio',
    envRot: Math.round(num(set.envRot, 0, 359, 0)),
    envTilt: Math.round(num(set.envTilt, -60, 60, 0)),
    envEv: Math.round(num(set.envEv, -4, 4, 0) * 10) / 10,
    subject: set.subject !== false,
    subjectPos: (() => { const p = roomPoint(set.subjectPos, [0, 0, 0]); return [num(p[0], -6, 6, 0), 0, num(p[2], -6, 6, 0)]; })(),
    subjectRot: Math.round(num(set.subjectRot, -180, 180, 0)),
    pose: set.pose === null || set.pose === undefined ? null : cleanPose(set.pose),
    character: cleanCharacter(set.character ?? 'bust', ctx.characters),
    props: (Array.isArray(set.props) ? set.props : []).slice(0, LIMITS.props).map((p) => cleanProp(p, ctx.props)).filter(Boolean),
    anim: Array.isArray(set.anim?.keys) ? cleanAnim(set.anim, ctx.anim) : structuredClone(ctx.anim ?? ANIM_DEFAULTS()),
  };
}

// The set a scheme makes from the current one: its backdrop, the camera reset
// to f/8, ISO 100, 1/125, 5500 K and tint 0 plus the scheme's own, the model
// at the origin facing front, the scheme's place (rotation 0) and its lights.
export function schemeSet(current, scheme) {
  const set = structuredClone(current);
  set.backdrop = scheme.backdrop;
  set.camera = { ...current.camera, fNumber: 8, iso: 100, shutter: 1 / 125, wb: 5500, tint: 0, ...(scheme.camera || {}) };
  set.subjectPos = [0, 0, 0];
  set.subjectRot = 0;
  if (scheme.place) { set.env = scheme.place; set.envRot = 0; }
  set.fixtures = scheme.lights.map((l) => structuredClone(l));
  return set;
}

export function sceneFile(set, thumb, now = new Date()) {
  return { format: 'orlumen-scene', version: 1, app: 'Orlumen', saved: now.toISOString(), set, thumb };
}
export const sceneFileName = (now = new Date()) => `cena-${stamp(now)}.orlumen`;

// The set of an opened file: a scene file's `set`, or the object itself.
export function setFromFileText(text) {
  let v;
  try { v = JSON.parse(text); } catch { throw new Error('não é uma cena do Orlumen'); }
  const set = plain(v) && v.format === 'orlumen-scene' ? v.set : v;
  if (!plain(set) || set.format !== 'orlumen-set') throw new Error('não é uma cena do Orlumen');
  return set;
}
