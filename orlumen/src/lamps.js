// Where lamps and their stands go, in plain numbers: aim targets, the stand
// that steps aside when it would block the camera, and the places the library
// gives new lamps. No three.js.
import { isTool, modOf } from './exposure.js';
import { fixed } from './util/format.js';

const rad = (d) => (d * Math.PI) / 180;

// The model's frame: a point of it in the world (turned about the vertical by
// `rot` degrees, then moved to `pos`), and back.
export function toWorld(subject, p) {
  const r = rad(subject.rot || 0), c = Math.cos(r), s = Math.sin(r);
  return [subject.pos[0] + c * p[0] + s * p[2], p[1], subject.pos[2] - s * p[0] + c * p[2]];
}
export function toModel(subject, p) {
  const r = rad(subject.rot || 0), c = Math.cos(r), s = Math.sin(r);
  const x = p[0] - subject.pos[0], z = p[2] - subject.pos[2];
  return [c * x - s * z, p[1], s * x + c * z];
}

// subject: {pos, rot, eye (in its own frame)}.
export function aimTarget(key, subject) {
  const e = subject.eye || [0, 1.62, 0];
  if (key === 'hair') return toWorld(subject, [e[0], e[1] + 0.14, e[2] - 0.05]);
  if (key === 'shoulder') return toWorld(subject, [e[0], e[1] - 0.32, e[2]]);
  if (key === 'back') return [subject.pos[0], 1.45, -2.5];
  return toWorld(subject, e);
}

// The stand of a lamp in front of the model near the camera's axis moves
// 1.1 m to the lamp's side and holds the head with an arm 0.16 m above it.
export function standPlacement(state, subject) {
  const m = toModel(subject, state.pos);
  if (!isTool(state.modifier) && Math.abs(m[0]) < 0.7 && m[2] > 0.3) {
    const side = m[0] >= 0 ? 1 : -1;
    const foot = toWorld(subject, [m[0] + side * 1.1, 0, m[2]]);
    return { foot: [foot[0], 0, foot[2]], arm: true, armHeight: state.pos[1] + 0.16 };
  }
  return { foot: [state.pos[0], 0, state.pos[2]], arm: false, armHeight: 0 };
}

// A lamp from the library: the n-th light goes round the model every four;
// tools alternate sides.
export function libraryPlace(modifier, n, subject) {
  if (isTool(modifier)) {
    const side = n % 2 === 1 ? -1 : 1;
    return toWorld(subject, [side * 1.1, modOf(modifier).tool === 'vflat' ? 1 : 1.3, 0.7]);
  }
  const a = [-0.8, 0.9, 2.6, -2.4][n % 4];
  return toWorld(subject, [Math.sin(a) * 1.6, 2, Math.cos(a) * 1.6]);
}

// Power slider (0..1) and back, logarithmic over the modifier's range.
export const powerFromSlider = (v, [min, max]) => min * Math.pow(max / min, v);
export const sliderFromPower = (p, [min, max]) => Math.log(p / min) / Math.log(max / min);
export const powerText = (p, continuous) => (continuous ? `${Math.round(p)} W`
  : p < 100 ? `${fixed(Math.round(p * 10) / 10, 1)} Ws` : `${Math.round(p)} Ws`);
