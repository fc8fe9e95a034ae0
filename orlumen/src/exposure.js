// The photographic model of the studio: camera settings and catalogues, the
// lamps' physical data, the light each lamp and reflector puts on the face,
// the incident meter, the exposure error, the camera's warnings, and the
// numbers that drive the path-traced viewfinder. No three.js, no page: the
// tests run it under node.
//
// Units: metres, degrees, Ws (flash), W (continuous), lux, lux-seconds,
// seconds, kelvin. The model stands at the origin facing +z.

import { fixed } from './util/format.js';

export const F_NUMBERS = [1.2, 1.4, 1.6, 1.8, 2, 2.2, 2.5, 2.8, 3.2, 3.5, 4, 4.5, 5, 5.6, 6.3, 7.1, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22];
export const ISOS = [50, 64, 80, 100, 125, 160, 200, 250, 320, 400, 500, 640, 800, 1000, 1250, 1600, 2000, 2500, 3200, 4000, 5000, 6400, 12800, 25600];
export const SHUTTERS = [2, 1, 1 / 2, 1 / 4, 1 / 8, 1 / 15, 1 / 30, 1 / 40, 1 / 50, 1 / 60, 1 / 80, 1 / 100, 1 / 125, 1 / 160, 1 / 200,
  1 / 250, 1 / 320, 1 / 400, 1 / 500, 1 / 640, 1 / 800, 1 / 1000, 1 / 1250, 1 / 1600, 1 / 2000, 1 / 4000, 1 / 8000];
export const SYNC = 1 / 250;
export const FULL_STOPS = [1, 1.4, 2, 2.8, 4, 5.6, 8, 11, 16, 22, 32, 45, 64];
export const CALIBRATION = 250;

export const WB_PRESETS = [
  { key: 'tungsten', label: 'Tungstênio', kelvin: 3200 },
  { key: 'fluor', label: 'Fluorescente', kelvin: 4000 },
  { key: 'flash', label: 'Flash / luz do dia', kelvin: 5500 },
  { key: 'cloudy', label: 'Nublado', kelvin: 6500 },
  { key: 'shade', label: 'Sombra', kelvin: 7500 },
];
export const wbPresetLabel = (p) => `${p.label} (${p.kelvin} K)`;
export const WB_CUSTOM = 'Personalizado (K)';
export const KELVIN_RANGE = [2500, 10000, 50];

export const SENSORS = [
  { key: 'mf66', label: 'Filme 6×6 (56 mm, 0,64×)', width: 56 },
  { key: 'mf', label: 'Médio formato digital (43,8 mm, 0,79×)', width: 43.8 },
  { key: 'ff', label: 'Full frame (36 mm)', width: 36 },
  { key: 'apsh', label: 'APS-H (27,9 mm, 1,3×)', width: 27.9 },
  { key: 'apsc', label: 'APS-C (23,5 mm, 1,5×)', width: 23.5 },
  { key: 'apsc16', label: 'APS-C Canon (22,3 mm, 1,6×)', width: 22.3 },
  { key: 'm43', label: 'Micro 4/3 (17,3 mm, 2×)', width: 17.3 },
];

export const LENSES = [
  { key: '16-35', label: '16-35 mm f/2,8', min: 16, max: 35, widest: 2.8 },
  { key: '24-70', label: '24-70 mm f/2,8', min: 24, max: 70, widest: 2.8 },
  { key: '24-105', label: '24-105 mm f/4', min: 24, max: 105, widest: 4 },
  { key: '18-55', label: '18-55 mm f/3,5 (kit)', min: 18, max: 55, widest: 3.5 },
  { key: '70-200', label: '70-200 mm f/2,8', min: 70, max: 200, widest: 2.8 },
  { key: '100-400', label: '100-400 mm f/4,5', min: 100, max: 400, widest: 4.5 },
  { key: '24', label: 'Fixa 24 mm f/1,4', min: 24, max: 24, widest: 1.4 },
  { key: '35', label: 'Fixa 35 mm f/1,4', min: 35, max: 35, widest: 1.4 },
  { key: '50', label: 'Fixa 50 mm f/1,2', min: 50, max: 50, widest: 1.2 },
  { key: '85', label: 'Fixa 85 mm f/1,4', min: 85, max: 85, widest: 1.4 },
  { key: '105', label: 'Fixa 105 mm f/2,8 macro', min: 105, max: 105, widest: 2.8 },
  { key: '135', label: 'Fixa 135 mm f/1,8', min: 135, max: 135, widest: 1.8 },
];

export const FORMATS = Object.freeze(Object.assign(Object.create(null), { '3:2': 3 / 2, '4:3': 4 / 3, '5:4': 5 / 4, '16:9': 16 / 9, '1:1': 1 }));

export const CAMERA_DEFAULTS = () => ({
  focal: 85, fNumber: 8, iso: 100, shutter: 1 / 125, sensor: 'ff', focus: 'auto', focusPoint: null, wb: 5500, tint: 0,
  lens: '24-105', format: '3:2', portrait: true, pos: [0, 1.62, 3.2], target: [0, 1.6, 0],
});

// ---- Labels -----------------------------------------------------------------

export const fLabel = (n) => 'f/' + (Number.isInteger(n) ? String(n) : fixed(n, 1));
export const isoLabel = (iso) => `ISO ${iso}`;

export function shutterLabel(t) {
  if (t >= 1) return `${Math.round(t * 10) / 10}"`.replace('.', ',');
  if (t >= 0.3 - 1e-9) return `${fixed(t, 1)}"`;
  return `1/${Math.round(1 / t)}`;
}

export function shutterListLabel(t) {
  const base = shutterLabel(t);
  if (Math.abs(t - SYNC) < 1e-9) return base + ' (sincronismo)';
  if (t < SYNC - 1e-9) return base + ' (HSS)';
  return base;
}

// The picture's width over height.
export function aspectOf(cam) {
  const a = FORMATS[cam.format] ?? FORMATS['3:2'];
  return cam.portrait ? 1 / a : a;
}

// ---- Modifiers, gels, grids -------------------------------------------------

const M = (key, label, group, o) => ({ key, label, group, ...o });
export const MODIFIERS = [
  M('reflector', 'Refletor padrão', 'Duros', { shape: 'spot', angle: 28, radius: 0.09, eff: 1,
    hint: 'Luz dura, sombra marcada. O ponto de partida.' }),
  M('snoot', 'Snoot', 'Duros', { shape: 'spot', angle: 10, radius: 0.03, eff: 0.6,
    hint: 'Um círculo pequeno de luz: destaque no cabelo ou no fundo.' }),
  M('fresnel', 'Fresnel', 'Duros', { shape: 'spot', angle: 20, radius: 0.1, eff: 0.9, zoom: [8, 40],
    hint: 'Facho ajustável e borda limpa, luz de cinema.' }),
  M('beauty55', 'Beauty dish 55', 'Médios', { shape: 'disk', size: [0.55, 0.55], eff: 0.5, grid: true,
    hint: 'Entre o duro e o suave: contraste bonito para retrato e beleza.' }),
  M('umbrellaSilver', 'Sombrinha prata 105', 'Médios', { shape: 'disk', size: [1.05, 1.05], eff: 0.45,
    hint: 'Rebatida e mais brilhante que a difusora, com mais contraste.' }),
  M('para180', 'Parabólico 180', 'Médios', { shape: 'disk', size: [1.8, 1.8], eff: 0.55,
    hint: 'Enorme e profundo: luz envolvente mas com brilho e definição, típica de moda.' }),
  M('softbox6090', 'Softbox 60×90', 'Suaves', { shape: 'rect', size: [0.6, 0.9], eff: 0.25, grid: true,
    hint: 'Luz suave e controlada, sombra com transição longa.' }),
  M('softbox120180', 'Softbox 120×180', 'Suaves', { shape: 'rect', size: [1.2, 1.8], eff: 0.2, grid: true,
    hint: 'Uma parede de luz: sombra quase sumindo, ótima para corpo inteiro e grupos.' }),
  M('octa120', 'Octabox 120', 'Suaves', { shape: 'disk', size: [1.2, 1.2], eff: 0.3, grid: true,
    hint: 'Grande e redonda: pele macia, reflexo redondo no olho.' }),
  M('strip30140', 'Stripbox 30×140', 'Suaves', { shape: 'rect', size: [0.3, 1.4], eff: 0.2, grid: true,
    hint: 'Faixa estreita: contorno e recorte de silhueta.' }),
  M('umbrellaWhite', 'Sombrinha difusora 105', 'Suaves', { shape: 'disk', size: [1.05, 1.05], eff: 0.35,
    hint: 'Espalha luz por todo lado: suave e pouco controlável.' }),
  M('led', 'Painel LED 30×30', 'Contínuas', { shape: 'rect', size: [0.3, 0.3], eff: 1, continuous: true, grid: true,
    hint: 'Luz contínua: depende do obturador e do ISO, não do sincronismo.' }),
  M('ring', 'Ring light 45', 'Contínuas', { shape: 'disk', size: [0.45, 0.45], eff: 0.7, continuous: true,
    hint: 'Em volta da lente: sombra quase nenhuma e o anel refletido no olho.' }),
  M('tube', 'Tubo LED 120', 'Contínuas', { shape: 'rect', size: [0.05, 1.2], eff: 1, continuous: true, power: 40,
    hint: 'Bastão de luz: fio de contorno, efeito neon com gelatina, cabe em qualquer canto.' }),
  M('lantern', 'Lanterna chinesa 60', 'Contínuas', { shape: 'spot', angle: 85, radius: 0.3, eff: 0.35, continuous: true, power: 100,
    hint: 'Bola de papel: luz suave para todo lado, como uma luminária grande.' }),
  M('tungsten', 'Fresnel 650 W tungstênio', 'Contínuas', { shape: 'spot', angle: 22, radius: 0.08, eff: 0.15, continuous: true,
    zoom: [10, 45], kelvin: 3200, power: 650, range: [150, 2000],
    hint: 'O clássico do cinema: luz quente (3200 K), facho ajustável. Precisa de bem mais watts que o LED.' }),
  M('window', 'Janela (luz do dia)', 'Contínuas', { shape: 'rect', size: [1.2, 1.8], eff: 1, continuous: true, kelvin: 5600,
    power: 600, range: [50, 3000], hint: 'Luz natural entrando por uma janela grande: suave, fria, fica bonita de lado.' }),
  M('bounceWhite', 'Rebatedor branco 100', 'Ferramentas', { tool: 'disk', size: [1, 1], color: 0xf2f2f0, roughness: 1, refl: 0.85,
    hint: 'Devolve parte da luz para a sombra: preenchimento suave e neutro.' }),
  M('bounceSilver', 'Rebatedor prata 100', 'Ferramentas', { tool: 'disk', size: [1, 1], color: 0xe6e6ea, roughness: 0.25, metal: true,
    refl: 1.6, hint: 'Rebate mais forte e com mais brilho que o branco.' }),
  M('bounceGold', 'Rebatedor dourado 100', 'Ferramentas', { tool: 'disk', size: [1, 1], color: 0xe2b25a, roughness: 0.3, metal: true,
    refl: 1.1, hint: 'Rebate quente: pele dourada, efeito de fim de tarde.' }),
  M('flag', 'Bandeira preta 60×90', 'Ferramentas', { tool: 'rect', size: [0.6, 0.9], color: 0x0b0b0d, roughness: 1, refl: 0.03,
    hint: 'Corta luz onde não quer: tira o vazamento no fundo ou na lente e aprofunda a sombra.' }),
  M('vflatWhite', 'V-flat branco', 'Ferramentas', { tool: 'vflat', size: [1, 2], color: 0xf2f2f0, roughness: 1, refl: 0.85,
    hint: 'Dois painéis grandes em V: rebate muita luz, preenchimento de corpo inteiro.' }),
  M('vflatBlack', 'V-flat preto', 'Ferramentas', { tool: 'vflat', size: [1, 2], color: 0x0b0b0d, roughness: 1, refl: 0.03,
    hint: 'Preenchimento negativo: absorve a luz rebatida da sala e deixa a sombra mais escura.' }),
];
export const MODIFIER = Object.freeze(Object.assign(Object.create(null), Object.fromEntries(MODIFIERS.map((m) => [m.key, m]))));
export const GROUPS = ['Duros', 'Médios', 'Suaves', 'Contínuas', 'Ferramentas'];
export const modOf = (key) => MODIFIER[key] || MODIFIER.softbox6090;
export const isTool = (key) => Boolean(modOf(key).tool);

export const GELS = [
  { key: 'none', label: 'Sem gelatina', color: [1, 1, 1], t: 1 },
  { key: 'cto', label: 'CTO (laranja, esquenta)', color: [1, 0.72, 0.42], t: 0.55 },
  { key: 'ctb', label: 'CTB (azul, esfria)', color: [0.58, 0.76, 1], t: 0.36 },
  { key: 'amber', label: 'Âmbar', color: [1, 0.6, 0.12], t: 0.45 },
  { key: 'red', label: 'Vermelho', color: [1, 0.12, 0.1], t: 0.15 },
  { key: 'magenta', label: 'Magenta', color: [1, 0.2, 0.75], t: 0.25 },
  { key: 'blue', label: 'Azul', color: [0.15, 0.3, 1], t: 0.12 },
  { key: 'teal', label: 'Verde-água', color: [0.15, 0.95, 0.85], t: 0.3 },
  { key: 'green', label: 'Verde', color: [0.25, 1, 0.25], t: 0.3 },
];
export const GEL = Object.freeze(Object.assign(Object.create(null), Object.fromEntries(GELS.map((g) => [g.key, g]))));
export const gelOf = (key) => GEL[key] || GEL.none;

export const GRIDS = [
  { key: 'none', label: 'Sem grid', angle: 0 },
  { key: 'g60', label: 'Grid 60°', angle: 60 },
  { key: 'g40', label: 'Grid 40°', angle: 40 },
  { key: 'g30', label: 'Grid 30°', angle: 30 },
  { key: 'g20', label: 'Grid 20°', angle: 20 },
];
export const GRID = Object.freeze(Object.assign(Object.create(null), Object.fromEntries(GRIDS.map((g) => [g.key, g]))));
// Cells 0.05 m wide; a grid of angle A is 0.05 / tan(A/2) deep.
export function gridDepth(key) {
  const g = GRID[key];
  if (!g || !g.angle) return 0;
  return 0.05 / Math.tan((g.angle * Math.PI) / 360);
}

// ---- Light states -------------------------------------------------------------

export function powerRange(mod) {
  if (mod.range) return mod.range;
  return mod.continuous ? [5, 200] : [12.5, 1200];
}

// A light state with every member, from what is given. `counter` numbers the
// page's new lamps and tools.
export function newLightState(given = {}, counter = 1) {
  const key = MODIFIER[given.modifier] ? given.modifier : 'softbox6090';
  const mod = MODIFIER[key];
  const s = {
    id: given.id ?? (mod.tool ? `peça${counter}` : `luz${counter}`),
    modifier: key,
    power: given.power ?? mod.power ?? (mod.continuous ? 60 : 200),
    kelvin: given.kelvin ?? mod.kelvin ?? (mod.continuous ? 5000 : 5500),
    gel: given.gel ?? 'none',
    on: given.on ?? true,
    grid: mod.grid ? given.grid ?? 'none' : 'none',
    roll: given.roll ?? 0,
    aim: given.aim ?? null,
    aimAt: given.aimAt ?? null,
    pos: given.pos ? [...given.pos] : [1.2, 1.9, 1.2],
    target: given.target ? [...given.target] : [0, 1.62, 0],
  };
  if (mod.zoom) s.zoom = given.zoom ?? mod.angle;
  return s;
}

// ---- Vectors ------------------------------------------------------------------

const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
const add = (a, b) => [a[0] + b[0], a[1] + b[1], a[2] + b[2]];
const scale = (a, k) => [a[0] * k, a[1] * k, a[2] * k];
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
const len = (a) => Math.hypot(a[0], a[1], a[2]);
const norm = (a) => { const l = len(a); return l > 0 ? scale(a, 1 / l) : [0, 0, 1]; };
export const vec = { sub, add, scale, dot, cross, len, norm };

// The lamp head's own axes: z towards the target, x and y across it (world
// up as reference, as a look-at does), turned by the roll about z.
export function headFrame(state) {
  const z = norm(sub(state.target, state.pos));
  let up = [0, 1, 0];
  if (Math.abs(dot(up, z)) > 0.999) up = [0, 0, 1];
  let x = norm(cross(up, z));
  let y = cross(z, x);
  const r = ((state.roll || 0) * Math.PI) / 180;
  if (r) {
    const c = Math.cos(r), s = Math.sin(r);
    [x, y] = [add(scale(x, c), scale(y, s)), add(scale(y, c), scale(x, -s))];
  }
  return { x, y, z };
}

export const smoothstep = (e0, e1, x) => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
};

// ---- Output and illuminance ---------------------------------------------------

// Lux-seconds at 1 m for a flash, lux at 1 m for a continuous lamp.
export function lightOutput(state) {
  const mod = modOf(state.modifier);
  if (mod.tool) return 0;
  return state.power * (mod.continuous ? 60 : 25.6) * mod.eff * gelOf(state.gel).t;
}

// 1 up to the flash sync; a faster shutter loses log2(1/250 / shutter) stops.
export function syncFactor(shutter) {
  if (shutter >= SYNC - 1e-9) return 1;
  return shutter / SYNC;
}

export function beamAngle(state) {
  const mod = modOf(state.modifier);
  return state.zoom ?? mod.angle;
}

// Illuminance of a lamp at P (normal n optional): lux for a continuous lamp,
// lux-seconds for a flash (the sync factor included).
export function illuminance(state, P, n, shutter = 1 / 125) {
  const mod = modOf(state.modifier);
  if (!state.on || mod.tool) return 0;
  const a = norm(sub(state.target, state.pos));
  let o = sub(P, state.pos);
  const s = Math.max(0.05, len(o));
  o = scale(o, 1 / s);
  const c = dot(a, o);
  let l;
  if (mod.shape === 'spot') {
    const theta = (beamAngle(state) * Math.PI) / 180;
    l = smoothstep(Math.cos(theta), Math.cos(0.75 * theta), c);
  } else {
    l = Math.max(0, c);
  }
  const D = mod.grid ? gridDepth(state.grid) : 0;
  if (D !== 0 && l > 0) {
    const f = headFrame(state);
    const t = [dot(o, f.x), dot(o, f.y), dot(o, f.z)];
    const k = D / 0.05;
    l = t[2] > 1e-6 ? l * Math.max(0, 1 - k * Math.abs(t[0] / t[2])) * Math.max(0, 1 - k * Math.abs(t[1] / t[2])) : 0;
  }
  const d = n ? Math.max(0, -dot(n, o)) : 1;
  return lightOutput(state) * (mod.continuous ? 1 : syncFactor(shutter)) * l * d / (s * s);
}

// ---- The meter ----------------------------------------------------------------

// A tool's face: its centre and the direction it faces (towards its target,
// level for V-flats).
export function toolFace(state) {
  const mod = modOf(state.modifier);
  let n = sub(state.target, state.pos);
  if (mod.tool === 'vflat') n = [n[0], 0, n[2]];
  return { center: [...state.pos], normal: norm(n) };
}

export function toolArea(mod) {
  const [w, h] = mod.size;
  if (mod.tool === 'disk') return Math.PI * (w / 2) ** 2;
  if (mod.tool === 'vflat') return 2 * w * h * 0.7;
  return w * h;
}

// lamps: light states; eye: the model's eye point; camPos: the camera;
// faces (optional): id -> {center, normal} of the tools as the scene built
// them; ambientLux: the place's illuminance now (0 in the closed studio).
export function meter({ lamps, eye, camPos, shutter, ambientLux = 0, faces = {} }) {
  const e = norm(sub(camPos, eye));
  const M = add(eye, scale(e, 0.11));
  const list = [];
  const lights = lamps.filter((s) => !isTool(s.modifier));
  const exposureOf = (s, P, n) => illuminance(s, P, n, shutter) * (modOf(s.modifier).continuous ? shutter : 1);
  for (const s of lamps) {
    const mod = modOf(s.modifier);
    if (!mod.tool) {
      list.push({ id: s.id, H: exposureOf(s, M, e), bounce: false });
      continue;
    }
    const face = faces[s.id] || toolFace(s);
    const C = face.center, N = face.normal;
    let S = 0;
    for (const l of lights) S += exposureOf(l, C, N);
    let v = sub(M, C);
    const L = Math.max(0.2, len(v));
    v = scale(v, 1 / L);
    const H = mod.refl * S * toolArea(mod) * Math.max(0, dot(N, v)) * Math.max(0, -dot(e, v)) / (Math.PI * L * L);
    list.push({ id: s.id, H, bounce: true });
  }
  const ambient = ambientLux * shutter;
  const total = list.reduce((t, x) => t + x.H, 0) + ambient;
  return { total, list, ambient, point: M };
}

export const meteredF = (H, iso) => Math.sqrt((H * iso) / CALIBRATION);

// Positive is too bright; null with no light.
export function exposureError(H, iso, fNumber) {
  if (!(H > 0)) return null;
  const nm = meteredF(H, iso);
  return Math.log2((nm * nm) / (fNumber * fNumber));
}

export function stopLabel(F) {
  return fLabel(F);
}

// "f/11 +0,1", "f/8", "abaixo de f/1", "acima de f/64", "—".
export function readingLabel(N) {
  if (!(N > 0)) return '—';
  if (N < 1) return 'abaixo de f/1';
  let i = 0;
  for (let j = 0; j < FULL_STOPS.length; j++) if (FULL_STOPS[j] <= N * 1.0001) i = j;
  const F = FULL_STOPS[i];
  const k = Math.round(10 * Math.log2((N * N) / (F * F)));
  if (k >= 10) {
    if (i + 1 >= FULL_STOPS.length) return 'acima de f/64';
    return stopLabel(FULL_STOPS[i + 1]);
  }
  return stopLabel(F) + (k > 0 ? ` +0,${k}` : '');
}

// The exposure box: texts and the class of the error.
export function exposureBox(err) {
  if (err === null || err < -9) return { text: 'escura', cls: 'ev-bad' };
  const a = Math.abs(err);
  const t = (err < 0 && Math.abs(err) >= 0.05 ? '-' : '+') + fixed(a, 1) + ' EV';
  return { text: t, cls: a <= 0.4 ? 'ev-ok' : a <= 1.2 ? 'ev-warn' : 'ev-bad' };
}

// The lines under the box: the ambient first, then each lamp; tools whose
// share is not above 1 % of the total are left out.
export function meterLines(reading, lamps, iso, placeLabel, placeLux) {
  const out = [];
  if (reading.ambient > 0) {
    out.push({ id: null, text: `ambiente · ${placeLabel} (${Math.round(placeLux)} lx)`,
      value: readingLabel(meteredF(reading.ambient, iso)) });
  }
  for (const x of reading.list) {
    const s = lamps.find((l) => l.id === x.id);
    const mod = modOf(s?.modifier);
    if (x.bounce && !(x.H > 0.01 * reading.total)) continue;
    out.push({ id: x.id, text: `${x.id} · ${mod.label}${x.bounce ? ' (rebate)' : ''}`,
      value: x.H > 0 ? readingLabel(meteredF(x.H, iso)) : '—' });
  }
  return out;
}

// ---- Camera warnings ------------------------------------------------------------

export function cameraWarnings(cam, lamps) {
  const out = [];
  const flash = lamps.some((s) => s.on && !isTool(s.modifier) && !modOf(s.modifier).continuous);
  if (flash && cam.shutter < SYNC - 1e-9) {
    const lost = Math.log2(SYNC / cam.shutter);
    out.push(`Acima do sincronismo (1/250): o flash vai em alta velocidade (HSS) e perde ${fixed(lost, 1)} stop.`);
  }
  if (cam.shutter > 1 / cam.focal && cam.shutter >= 1 / 30 - 1e-9) out.push(`Obturador lento para ${cam.focal} mm na mão: use tripé.`);
  if (cam.iso >= 3200) out.push('ISO alto: a foto sai com ruído.');
  return out;
}

// ---- Colour -----------------------------------------------------------------------

function blackBodyRaw(K) {
  const t = Math.min(40000, Math.max(1000, K)) / 100;
  let r, g, b;
  if (t <= 66) {
    r = 255;
    g = 99.4708025861 * Math.log(t) - 161.1195681661;
    b = t <= 19 ? 0 : 138.5177312231 * Math.log(t - 10) - 305.0447927307;
  } else {
    r = 329.698727446 * Math.pow(t - 60, -0.1332047592);
    g = 288.1221695283 * Math.pow(t - 60, -0.0755148492);
    b = 255;
  }
  return [r, g, b].map((c) => Math.pow(Math.min(255, Math.max(0, c)) / 255, 2.2));
}
const WHITE = blackBodyRaw(5500);

// Linear colour of a lamp at K kelvin, 5500 K being white.
export function kelvinColor(K) {
  const c = blackBodyRaw(K);
  return [c[0] / WHITE[0], c[1] / WHITE[1], c[2] / WHITE[2]];
}

export function lampColor(state) {
  const c = kelvinColor(state.kelvin);
  const g = gelOf(state.gel).color;
  return [c[0] * g[0], c[1] * g[1], c[2] * g[2]];
}

// Channel multipliers of the camera: a K lamp renders white at wb K; a
// positive tint lowers green (towards magenta).
export function whiteBalance(wb, tint = 0) {
  const c = kelvinColor(wb);
  return [c[1] / c[0], Math.pow(2, -tint / 100), c[1] / c[2]];
}

// ---- The viewfinder -------------------------------------------------------------

export const toneExposure = (cam) => (Math.PI * cam.iso) / (CALIBRATION * cam.fNumber * cam.fNumber);
export const setupExposure = (cam) => 2.5 * toneExposure(cam);
export const workLight = (cam) => 0.35 / setupExposure(cam);

export const grainStrength = (iso) => (iso <= 400 ? 0 : 0.12 * Math.log2(iso / 400));

// The per-pixel hash in [-0.5, 0.5], fixed per pixel.
export function grainHash(x, y) {
  let n = (Math.imul(x, 1664525) ^ Math.imul(y, 1013904223)) >>> 0;
  n ^= n >>> 16;
  n = Math.imul(n, 0x7feb352d) >>> 0;
  n ^= n >>> 15;
  n = Math.imul(n, 0x846ca68b) >>> 0;
  n ^= n >>> 16;
  return (n & 0xffff) / 65535 - 0.5;
}

// One channel of a pixel with grain, as the display step applies it.
export function applyGrain(colour, exposure, g, h) {
  const E = Math.max(colour * exposure, 0);
  return Math.max(E + h * g * Math.sqrt(E * 0.18 + 1e-4), 0) / exposure;
}

// The intensity the renderer gives a lamp, so the picture follows the meter.
export function rendererIntensity(state, shutter) {
  const mod = modOf(state.modifier);
  if (mod.tool) return 0;
  const base = lightOutput(state) * (mod.continuous ? shutter : syncFactor(shutter));
  if (mod.shape === 'spot') return base;
  const [w, h] = mod.size;
  return base / (mod.shape === 'disk' ? Math.PI * (w / 2) ** 2 : w * h);
}

export const placeIntensity = (scale, envEv, shutter) => scale * Math.pow(2, envEv) * shutter;

// The physical camera's focus distance.
export function focusDistance(cam, eye) {
  if (cam.focus === 'point' && cam.focusPoint) return Math.max(0.2, len(sub(cam.focusPoint, cam.pos)));
  if (typeof cam.focus === 'number' && cam.focus > 0) return cam.focus;
  return len(sub(eye, cam.pos));
}

export const sensorOf = (key) => SENSORS.find((s) => s.key === key) || SENSORS[2];
export const lensOf = (key) => LENSES.find((l) => l.key === key) || null;

// The nearest listed value.
export const nearest = (list, v) => list.reduce((a, b) => (Math.abs(b - v) < Math.abs(a - v) ? b : a), list[0]);

// Changing the lens: the focal length into its range, and an aperture wider
// than it allows raised to the first listed f-number at or above its widest.
export function applyLens(cam, key) {
  const lens = lensOf(key);
  if (!lens) return { ...cam, lens: key };
  const out = { ...cam, lens: key, focal: Math.min(lens.max, Math.max(lens.min, cam.focal)) };
  if (out.fNumber < lens.widest - 1e-9) out.fNumber = F_NUMBERS.find((f) => f >= lens.widest - 1e-9);
  return out;
}
