// Segment choice over hand-made analyses whose scores are known exactly: the
// weights are set to focus only, so a sample's score is its focus measures / 100.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, plain, clip, sample, setClips } from './harness.mjs';

function page(settings = {}) {
  const p = load({ scenes: null });
  Object.assign(p.S, {
    w: p.w.Array.from([1, 0, 0]), thr: 50, minlen: 1, max: 20, ex: new p.w.Set(['solid', 'shaky']), splitMove: true,
  }, settings);
  if (settings.ex) p.S.ex = new p.w.Set(settings.ex);
  return p;
}

// A clip at 25 fps, one sample every 5 frames; each sample given as a score
// in percent, or [score, {fl, sc, mv}].
const PAN = [0.004, 0, 0, 0];
function scored(name, plan, a = {}) {
  const samples = plan.map((x, i) => {
    const [s, o] = Array.isArray(x) ? x : [x, {}];
    return sample(i * 5, { m: [s, s, s, 80, 80, 45, 20, 20, 80], ...o });
  });
  return clip(name, { every: 5, samples, a: { every: 5, ...a } });
}
const segs = (c) => plain(c.segs).map((s) => [s.inF, s.outF, Math.round(s.score * 1000) / 1000, s.first, s.last, s.move]);

test('runs end at a low or excluded sample, a new shot or a new motion; the scan goes on at j', () => {
  const p = page();
  const plan = [
    90, 90, 90, 90, 90, 90, // 0-5: one run of 6 samples
    40, // 6: low
    80, 80, 80, 80, 80, [80, { fl: 2 }], // 7-11, then an excluded sample
    70, 70, 70, 70, [70, { sc: 1 }], [70, { sc: 1 }], [70, { sc: 1 }], [70, { sc: 1 }], [70, { sc: 1 }], // 13-16 shot 0, 17-21 shot 1
  ];
  const [c] = setClips(p, [scored('a.mov', plan)]);
  p.DC.computeSegments();
  assert.deepEqual(segs(c), [
    [0, 30, 0.9, 0, 5, 'static'],
    [35, 60, 0.8, 7, 11, 'static'],
    // 13-16 is 20 frames: under the 25-frame minimum. Shot 1 runs to the end.
    [85, 110, 0.7, 17, 21, 'static'],
  ]);
  assert.equal(c.a.frames, 110);
  // The page's list holds the same segments, with the clip's index.
  assert.deepEqual(plain(p.S.segs).map((s) => [s.ci, s.inF]), [[0, 0], [0, 35], [0, 85]]);
  // Mean of the ok samples (the excluded one left out).
  const ok = plan.filter((x) => !Array.isArray(x) || !x[1].fl).map((x) => (Array.isArray(x) ? x[0] : x) / 100);
  assert.ok(Math.abs(c.mean - ok.reduce((a, b) => a + b) / ok.length) < 1e-12);
  assert.equal(c.a.samples[12].ok, false);
  assert.equal(c.a.samples[6].ok, true);

  // The motion split. Six still samples, then six panning at 0.1 frame
  // widths per second: averaged over ±2 the pan shows from sample 5 on. The
  // still run ends there and the pan begins at the sample that ended it;
  // without the split one run keeps its first label.
  const moving = Array.from({ length: 12 }, (_, i) => [90, { mv: i >= 6 ? PAN : [0, 0, 0, 0] }]);
  const [m] = setClips(p, [scored('m.mov', moving)]);
  p.DC.computeSegments();
  const labels = plain(m.a.samples.map((s) => s.move));
  assert.deepEqual(labels, [...Array(5).fill('static'), ...Array(7).fill('panL')]);
  assert.deepEqual(segs(m), [[0, 25, 0.9, 0, 4, 'static'], [25, 60, 0.9, 5, 11, 'panL']]);
  p.S.splitMove = false;
  p.DC.computeSegments();
  assert.deepEqual(segs(m), [[0, 60, 0.9, 0, 11, 'static']]);
});

test('the minimum length: exactly enough passes, a frame short does not', () => {
  // minlen 1 s at 25 fps is 25 frames. A run of 5 samples every 5 frames
  // followed by a low sample spans 25 frames; ending at the clip's end the
  // run reaches `frames`.
  const rows = [
    [[90, 90, 90, 90, 90, 10], undefined, [[0, 25]]],
    [[90, 90, 90, 90, 90], 25, [[0, 25]]],
    [[90, 90, 90, 90, 90], 24, []],
    [[90, 90, 90, 90, 10], undefined, []],
  ];
  for (const [plan, frames, want] of rows) {
    const p = page();
    const [c] = setClips(p, [scored('x.mov', plan, frames ? { frames } : {})]);
    p.DC.computeSegments();
    assert.deepEqual(segs(c).map((s) => s.slice(0, 2)), want, JSON.stringify([plan, frames]));
  }
  // round(minlen · fps): 0.5 s at 30000/1001 is 15 frames; 2 s at 25/1 is 50.
  const at = (minlen, a, frames) => {
    const p = page({ minlen });
    const c = clip('r.mov', { every: 1, n: frames, frames, a: { ...a, every: 1 } });
    setClips(p, [c]);
    p.DC.computeSegments();
    return p.S.segs.length;
  };
  assert.equal(at(0.5, { fpsNum: 30000, fpsDen: 1001 }, 15), 1);
  assert.equal(at(0.5, { fpsNum: 30000, fpsDen: 1001 }, 14), 0);
  assert.equal(at(2, { fpsNum: 25, fpsDen: 1 }, 50), 1);
  assert.equal(at(2, { fpsNum: 25, fpsDen: 1 }, 49), 0);
});

test('best first, the earlier on equal scores, at most max, then time order', () => {
  // Runs of 5 samples separated by a low sample: scores 70, 90, 80, 90, 70.
  const plan = [];
  for (const s of [70, 90, 80, 90, 70]) plan.push(s, s, s, s, s, 10);
  const pick = (max) => {
    const p = page({ max });
    const [c] = setClips(p, [scored('b.mov', plan)]);
    p.DC.computeSegments();
    return segs(c).map((s) => [s[0], s[2]]);
  };
  assert.deepEqual(pick(1), [[30, 0.9]]);
  // 90 and 90, then the two 70s tie for the last place: the earlier wins.
  assert.deepEqual(pick(4), [[0, 0.7], [30, 0.9], [60, 0.8], [90, 0.9]]);
  assert.deepEqual(pick(20).length, 5);
  // A clip of 30 qualifying runs still keeps 20.
  const many = [];
  for (let k = 0; k < 30; k++) many.push(90, 90, 90, 90, 90, 10);
  const p = page({ max: 20 });
  const [c] = setClips(p, [scored('m.mov', many)]);
  p.DC.computeSegments();
  assert.equal(c.segs.length, 20);
  assert.deepEqual(plain(c.segs.map((s) => s.inF)), Array.from({ length: 20 }, (_, k) => k * 30));
});

test('threshold 0 with nothing excluded takes every long enough shot; all excluded gives nothing', () => {
  const plan = [0, 0, 0, 0, 0, 0, [0, { sc: 1, fl: 2 }], [0, { sc: 1 }], [0, { sc: 1 }], [0, { sc: 1 }], [0, { sc: 1 }], [0, { sc: 1 }], [0, { sc: 2 }]];
  let p = page({ thr: 0, ex: [] });
  const [c] = setClips(p, [scored('t.mov', plan)]);
  p.DC.computeSegments();
  assert.deepEqual(segs(c).map((s) => s.slice(0, 2)), [[0, 30], [30, 60]]);
  // Everything flagged and excluded: mean 0, no segment.
  p = page({ thr: 0, ex: ['clipping'] });
  const [d] = setClips(p, [scored('d.mov', [[90, { fl: 1 }], [90, { fl: 1 }], [90, { fl: 1 }], [90, { fl: 1 }], [90, { fl: 1 }], [90, { fl: 1 }]])]);
  p.DC.computeSegments();
  assert.equal(d.mean, 0);
  assert.deepEqual(plain(d.segs), []);
  // A hard cut flag alone never excludes.
  p = page({ ex: ['clipping', 'duplicate', 'solid', 'motionblur', 'shaky', 'lowlight', 'hardcut'] });
  const [h] = setClips(p, [scored('h.mov', [[90, { fl: 32 }], 90, 90, 90, 90, 90])]);
  p.DC.computeSegments();
  assert.equal(h.a.samples[0].ok, true);
  assert.equal(h.segs.length, 1);
});

test('clips without analysis keep no segments; adding clips below leaves the ones above', () => {
  const p = page({ ex: ['duplicate'] });
  const A = scored('a.mov', [90, 90, 90, 90, 90, 90, 90]);
  A.a.samples.forEach((s, i) => (s.h = (0x1000 + i).toString(16).padStart(16, '0')));
  const pending = { path: '/footage/p.mov', name: 'p.mov', status: 'fila', a: null, segs: [{ stale: true }], mean: 3 };
  setClips(p, [A, pending]);
  p.DC.markDuplicates();
  p.DC.computeSegments();
  const before = segs(p.S.clips[0]);
  assert.equal(before.length, 1);
  assert.deepEqual(plain([p.S.clips[1].segs, p.S.clips[1].mean]), [[], 0]);

  // A copy of A joins the end: its samples are duplicates and excluded; A
  // keeps its segment.
  const B = JSON.parse(JSON.stringify(A));
  B.path = '/footage/b.mov';
  p.S.clips.push(p.w.JSON.parse(JSON.stringify(B)));
  p.DC.markDuplicates();
  p.DC.computeSegments();
  assert.deepEqual(segs(p.S.clips[0]), before);
  assert.deepEqual(plain(p.S.clips[2].segs), []);
  assert.deepEqual(plain(p.S.segs.map((s) => s.ci)), [0]);
});

test('presets recompute through the settings hook, and nothing is random', () => {
  const p = page();
  const plan = [];
  for (let i = 0; i < 60; i++) plan.push([(i * 37) % 100, { mv: i % 9 < 4 ? PAN : [0, 0, 0, 0], sc: Math.floor(i / 25) }]);
  setClips(p, [scored('r.mov', plan), scored('s.mov', plan.slice().reverse())]);
  p.DC.applyPreset('limpeza');
  const first = JSON.stringify(plain(p.S.segs));
  assert.ok(p.S.segs.length > 0);
  p.DC.applyPreset('entrevista');
  assert.notEqual(JSON.stringify(plain(p.S.segs)), first);
  p.DC.applyPreset('limpeza');
  assert.equal(JSON.stringify(plain(p.S.segs)), first);
});
