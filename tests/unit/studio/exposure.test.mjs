// The exposure model against the worked examples and, over random lamps on
// their axis, against the textbook relations of incident metering.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as X from '../../../orlumen/src/exposure.js';

const close = (a, b, rel = 1e-9, msg) => assert.ok(Math.abs(a - b) <= rel * Math.max(1, Math.abs(b)), `${msg ?? ''} ${a} vs ${b}`);
const lamp = (modifier, power, dist, extra = {}) =>
  X.newLightState({ modifier, power, pos: [0, 1.62, dist], target: [0, 1.62, 0], ...extra });
const H = (s, shutter) => {
  const r = X.meter({ lamps: [s], eye: [0, 1.62, 0], camPos: [0, 1.62, 50], shutter });
  return r.total;
};
// The meter stands 0.11 m in front of the eyes: put the lamp that far farther.
const onAxis = (modifier, power, d, extra) => lamp(modifier, power, d + 0.11, extra);

test('the worked examples', () => {
  const soft = onAxis('softbox6090', 200, 2);
  close(H(soft, 1 / 125), 320, 1e-12, 'softbox');
  assert.equal(X.readingLabel(X.meteredF(320, 100)), 'f/11 +0,1');
  const led = onAxis('led', 60, 2);
  close(H(led, 1 / 125), 7.2, 1e-12, 'led');
  assert.equal(X.readingLabel(X.meteredF(7.2, 100)), 'f/1,4 +0,6');
  close(H(soft, 1 / 500), 160, 1e-12, 'HSS halves');
  const warn = X.cameraWarnings({ ...X.CAMERA_DEFAULTS(), shutter: 1 / 500 }, [soft]);
  assert.ok(warn[0].endsWith('perde 1,0 stop.'), warn[0]);
  assert.equal(X.grainStrength(400), 0);
  close(X.grainStrength(1600), 0.24);
  // "Praia ao sol" at EV 0 and 1/125: 400 lux-seconds of ambient.
  const beach = X.meter({ lamps: [], eye: [0, 1.62, 0], camPos: [0, 1.62, 3], shutter: 1 / 125, ambientLux: 50000 });
  close(beach.ambient, 400);
  // No light: no error, "escura".
  assert.equal(X.exposureError(0, 100, 8), null);
  assert.equal(X.exposureBox(null).text, 'escura');
});

test('labels at the stops, below f/1 and above f/64; lists', () => {
  const cases = [[0, '—'], [-1, '—'], [0.7, 'abaixo de f/1'], [1, 'f/1'], [8, 'f/8'], [8 * 2 ** (0.46 / 2), 'f/8 +0,5'],
    [8 * 2 ** (0.96 / 2), 'f/11'], [11, 'f/11'], [5.6, 'f/5,6'], [64, 'f/64'], [64 * 2 ** (0.5 / 2), 'f/64 +0,5'],
    [64 * 2 ** (0.97 / 2), 'acima de f/64'], [500, 'acima de f/64']];
  for (const [n, want] of cases) assert.equal(X.readingLabel(n), want, String(n));
  assert.equal(X.F_NUMBERS.length, 26);
  assert.equal(X.ISOS.length, 24);
  assert.equal(X.SHUTTERS.length, 27);
  assert.deepEqual(X.SHUTTERS.map(X.shutterListLabel).slice(0, 3), ['2"', '1"', '0,5"']);
  assert.equal(X.shutterListLabel(1 / 250), '1/250 (sincronismo)');
  assert.equal(X.shutterListLabel(1 / 320), '1/320 (HSS)');
  assert.equal(X.shutterListLabel(1 / 125), '1/125');
  assert.equal(X.fLabel(5.6), 'f/5,6');
  assert.equal(X.fLabel(8), 'f/8');
  // The lenses are named with their widest stop as the labels write it.
  for (const l of X.LENSES) assert.ok(l.label.includes(' ' + X.fLabel(l.widest)), l.label);
  assert.equal(X.isoLabel(100), 'ISO 100');
  assert.deepEqual(X.MODIFIERS.map((m) => m.key).slice(0, 4), ['reflector', 'snoot', 'fresnel', 'beauty55']);
  assert.equal(X.MODIFIERS.length, 23);
  const boxes = [[0.4, 'ev-ok', '+0,4 EV'], [-0.41, 'ev-warn', '-0,4 EV'], [1.2, 'ev-warn', '+1,2 EV'], [-1.25, 'ev-bad', '-1,3 EV'],
    [-9.5, 'ev-bad', 'escura']];
  for (const [e, cls, text] of boxes) assert.deepEqual(X.exposureBox(e), { text, cls }, String(e));
});

test('random lamps on their axis keep the textbook relations', () => {
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
  const flashes = X.MODIFIERS.filter((m) => !m.tool && !m.continuous);
  const conts = X.MODIFIERS.filter((m) => !m.tool && m.continuous);
  for (let i = 0; i < 3000; i++) {
    const mod = (rnd() < 0.5 ? flashes : conts)[Math.floor(rnd() * 6) % (rnd() < 0.5 ? flashes.length : conts.length)];
    const [lo, hi] = X.powerRange(mod);
    const power = lo + rnd() * (hi - lo);
    const d = 0.5 + rnd() * 5;
    const iso = X.ISOS[Math.floor(rnd() * X.ISOS.length)];
    const shutter = X.SHUTTERS.filter((t) => t >= 1 / 250)[Math.floor(rnd() * 16)];
    const gel = X.GELS[Math.floor(rnd() * X.GELS.length)].key;
    const s = onAxis(mod.key, power, d, { gel });
    const h = H(s, shutter);
    const N = X.meteredF(h, iso);
    const out = X.lightOutput(s);
    if (mod.continuous) {
      // Incident meter: N² = E·t·S / 250 with E the illuminance in lux.
      const E = out / (d * d);
      close(N * N, (E * shutter * iso) / 250, 1e-9, mod.key);
      // A doubled shutter time is one stop more.
      close(X.meteredF(H(s, shutter * 2), iso) ** 2 / (N * N), 2, 1e-9);
    } else {
      // Guide number: GN = d·N, GN² = H(1 m)·S / 250, shutter-independent up to the sync.
      const gn = Math.sqrt((out * iso) / 250);
      close(d * N, gn, 1e-9, mod.key);
      close(H(s, 1 / 60), h, 1e-12);
    }
    // Inverse square: twice the distance is a quarter.
    close(H(onAxis(mod.key, power, d * 2, { gel }), shutter) * 4, h, 1e-9);
    // One stop per doubling of ISO or of power.
    close(X.meteredF(h, iso * 2) ** 2 / (N * N), 2, 1e-9);
    const [plo, phi] = X.powerRange(mod);
    if (power * 2 <= phi) close(H(onAxis(mod.key, power * 2, d, { gel }), shutter) / h, 2, 1e-9);
    assert.ok(plo > 0);
  }
});

test('beams, grids and colour', () => {
  const spot = X.newLightState({ modifier: 'reflector', pos: [0, 0, 0], target: [0, 0, 1] });
  const at = (deg) => X.illuminance(spot, [Math.sin((deg * Math.PI) / 180), 0, Math.cos((deg * Math.PI) / 180)], null);
  const full = at(0);
  close(at(0.75 * 28 - 0.01), full, 1e-12, 'up to 0.75 θ');
  assert.equal(at(28.01), 0);
  assert.ok(at(24) > 0 && at(24) < full);
  assert.ok(at(22) > at(26));
  const soft = X.newLightState({ modifier: 'softbox6090', pos: [0, 0, 0], target: [0, 0, 1], grid: 'g20' });
  const g = (deg, axis) => X.illuminance(soft, axis === 'x'
    ? [Math.sin((deg * Math.PI) / 180), 0, Math.cos((deg * Math.PI) / 180)]
    : [0, Math.sin((deg * Math.PI) / 180), Math.cos((deg * Math.PI) / 180)], null);
  assert.ok(g(0, 'x') > 0);
  assert.ok(g(9, 'x') > 0 && g(9, 'y') > 0);
  assert.equal(g(10.5, 'x'), 0);
  assert.equal(g(10.5, 'y'), 0);
  const white = X.kelvinColor(5500);
  white.forEach((c) => close(c, 1, 1e-12));
  const warm = X.lampColor(X.newLightState({ kelvin: 3200 }));
  const wb3200 = X.whiteBalance(3200, 0);
  const seen = warm.map((c, i) => c * wb3200[i]);
  close(seen[0], seen[1], 1e-9, 'neutral R');
  close(seen[2], seen[1], 1e-9, 'neutral B');
  const wb5500 = X.whiteBalance(5500, 0);
  const atDay = warm.map((c, i) => c * wb5500[i]);
  assert.ok(atDay[0] > atDay[2], 'warm at 5500 K');
  assert.ok(X.whiteBalance(5500, 50)[1] < 1, 'magenta lowers green');
  // Grain hash: fixed per pixel, in [-0.5, 0.5].
  assert.equal(X.grainHash(3, 7), X.grainHash(3, 7));
  for (let i = 0; i < 100; i++) { const h = X.grainHash(i * 37, i * 11); assert.ok(h >= -0.5 && h <= 0.5); }
  assert.equal(X.applyGrain(0.5, 2, 0, 0.3), 0.5);
});

test('a white reflector with no lamp on it adds nothing; meter lines leave it out', () => {
  const bounce = X.newLightState({ modifier: 'bounceWhite', id: 'rebatedor', pos: [1, 1.6, 0.5], target: [0, 1.62, 0] }, 1);
  const key = X.newLightState({ modifier: 'softbox6090', id: 'principal', pos: [-1, 1.8, 1.5], target: [0, 1.62, 0] }, 2);
  const alone = X.meter({ lamps: [bounce], eye: [0, 1.62, 0], camPos: [0, 1.62, 3.2], shutter: 1 / 125 });
  assert.equal(alone.total, 0);
  const both = X.meter({ lamps: [key, bounce], eye: [0, 1.62, 0], camPos: [0, 1.62, 3.2], shutter: 1 / 125 });
  const b = both.list.find((x) => x.id === 'rebatedor');
  assert.equal(b.bounce, true);
  assert.ok(b.H > 0 && b.H < both.total);
  const lines = X.meterLines(both, [key, bounce], 100, 'Estúdio fechado', 0);
  assert.equal(lines[0].text, 'principal · Softbox 60×90');
  const off = X.meter({ lamps: [{ ...key, on: false }, bounce], eye: [0, 1.62, 0], camPos: [0, 1.62, 3.2], shutter: 1 / 125 });
  assert.deepEqual(X.meterLines(off, [key, bounce], 100, 'x', 0).map((l) => [l.text, l.value]), [['principal · Softbox 60×90', '—']]);
});

test('viewfinder numbers, lens changes and new lamp states', () => {
  const cam = X.CAMERA_DEFAULTS();
  close(X.toneExposure(cam), (Math.PI * 100) / (250 * 64));
  close(X.workLight(cam) * X.setupExposure(cam), 0.35);
  const s = X.newLightState({ modifier: 'softbox6090', power: 100 });
  close(X.rendererIntensity(s, 1 / 125), (100 * 25.6 * 0.25) / (0.6 * 0.9));
  const wide = X.applyLens({ ...cam, fNumber: 2.8, focal: 200 }, '24-105');
  assert.deepEqual([wide.fNumber, wide.focal], [4, 105]);
  assert.equal(X.applyLens({ ...cam, fNumber: 1.2 }, '85').fNumber, 1.4);
  const fresh = X.newLightState({ modifier: 'nao-existe' }, 3);
  assert.deepEqual([fresh.id, fresh.modifier, fresh.power, fresh.kelvin, fresh.gel, fresh.on, fresh.grid, fresh.roll],
    ['luz3', 'softbox6090', 200, 5500, 'none', true, 'none', 0]);
  const tool = X.newLightState({ modifier: 'flag' }, 4);
  assert.equal(tool.id, 'peça4');
  const t = X.newLightState({ modifier: 'tungsten' });
  assert.deepEqual([t.power, t.kelvin, t.zoom], [650, 3200, 22]);
  assert.deepEqual(X.powerRange(X.MODIFIER.led), [5, 200]);
  assert.deepEqual(X.powerRange(X.MODIFIER.reflector), [12.5, 1200]);
  assert.equal(X.focusDistance({ ...cam, focus: 2.5 }, [0, 1.62, 0]), 2.5);
  close(X.focusDistance(cam, [0, 1.62, 0]), Math.hypot(0, 0, 3.2));
});
