// The keyframe timeline's evaluation and strip geometry, from ui/effects/keyline.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const src = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../../ui/effects/keyline.js'), 'utf8');
const ctx = vm.createContext({});
vm.runInContext(src + '\nthis.Keyline = Keyline;', ctx);
const { Keyline } = ctx;
const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} != ${b}`);

test('valueAt: linear and eased, before, between and after the keys', () => {
  const lin = { ease: false, k: [[0, 0], [10, 1]] };
  const eased = { ease: true, k: [[0, 0], [10, 1]] };
  const rows = [
    // track, frame, value
    [lin, 5, 0.5], [eased, 5, 0.5], [lin, 2, 0.2], [eased, 2, 0.104],
    [lin, -3, 0], [lin, 0, 0], [lin, 10, 1], [lin, 99, 1], [lin, 2.5, 0.25],
    [{ k: [[4, 7]] }, 0, 7], [{ k: [[4, 7]] }, 400, 7],
    [{ ease: false, k: [[0, 10], [10, 20], [20, 0]] }, 15, 10],
    [{ ease: false, k: [[0, 10], [10, 20], [20, 0]] }, 10, 20],
  ];
  for (const [track, f, v] of rows) close(Keyline.valueAt(track, f), v, `${JSON.stringify(track)} at ${f}`);
  assert.equal(Keyline.valueAt(undefined, 3), null);
  assert.equal(Keyline.valueAt({ ease: true, k: [] }, 3), null);
});

test('paramsAt: animated controls take their value, the rest stays, the input is untouched', () => {
  const params = { intensity: 1, leak: 0.5, look: 'Obturador' };
  const keys = { intensity: { ease: false, k: [[0, 0], [10, 1]] }, streak: { ease: false, k: [] } };
  const at = Keyline.paramsAt(params, keys, 2);
  close(at.intensity, 0.2, 'intensity');
  assert.equal(at.leak, 0.5);
  assert.equal(at.look, 'Obturador');
  assert.equal('streak' in at, false);
  assert.equal(params.intensity, 1);
});

test('the strip: frames to x and back, values to y and back', () => {
  // w 320, h 74, pad 10: 300 px of frames, 58 px of values.
  const rows = [
    // frame, n, x
    [0, 100, 10], [99, 100, 310], [49.5, 100, 160], [0, 1, 10], [5, 11, 160],
  ];
  for (const [f, n, x] of rows) close(Keyline.xOf(f, n, 320), x, `x of ${f}/${n}`);
  const back = [
    // x, n, frame
    [10, 100, 0], [310, 100, 99], [0, 100, 0], [400, 100, 99], [160, 100, 50], [160, 1, 0], [311, 1, 0],
  ];
  for (const [x, n, f] of back) assert.equal(Keyline.frameOf(x, n, 320), f, `frame at ${x}/${n}`);
  close(Keyline.yOf(0, 0, 1, 74), 66, 'bottom');
  close(Keyline.yOf(1, 0, 1, 74), 8, 'top');
  close(Keyline.yOf(5, 5, 5, 74), 66, 'an empty range');
  assert.equal(Keyline.valueOf(8, 0, 1, 74, false), 1);
  assert.equal(Keyline.valueOf(66, 0, 1, 74, false), 0);
  assert.equal(Keyline.valueOf(37, 0, 1, 74, false), 0.5);
  assert.equal(Keyline.valueOf(30, 0, 1, 74, false), 0.621);  // rounded to 3 decimals
  assert.equal(Keyline.valueOf(30, 1, 60, 74, true), 38);     // 37.62, rounded for "int"
  assert.equal(Keyline.valueOf(-40, 0, 1, 74, false), 1);     // clamped
  assert.equal(Keyline.valueOf(200, 0, 1, 74, false), 0);
});

test('which controls can be animated', () => {
  const rows = [
    [{ id: 'leak', type: 'float', group: 'Shutter' }, true],
    [{ id: 'streak', type: 'int', group: 'Shutter' }, true],
    [{ id: 'seed', type: 'int', group: 'Look' }, false],
    [{ id: 'rangeStart', type: 'int', group: 'Range' }, false],
    [{ id: 'nextFrame', type: 'bool', group: 'Shutter' }, false],
    [{ id: 'mode', type: 'choice', group: 'Detection' }, false],
    [{ id: 'tint', type: 'color', group: 'Color' }, false],
  ];
  for (const [c, ok] of rows) assert.equal(Keyline.animatable(c), ok, c.id);
});
