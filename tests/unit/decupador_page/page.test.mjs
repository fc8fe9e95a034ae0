// What the page shows, worked out without a window: the toolbar, the stored
// settings, the weight triangle, the thumbnail cache, playback intervals and
// the clip timeline's geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, plain, clip, sample, setClips } from './harness.mjs';

const p = load({ scenes: null });
const { DC } = p;

test('toolbar status: p counts finished clips whole and running ones by their progress', () => {
  const c = (status, progress = 0) => ({ status, progress });
  // [clips, running, text, p]
  const rows = [
    [[], false, '', 0],
    [[c('ok'), c('ok'), c('analisando', 0.5), c('fila')], true, 'analisando 63% · 2/4', 63],
    [[c('ok'), c('erro'), c('fila')], false, '1/3 analisados · 1 com erro', 67],
    [[c('ok'), c('erro'), c('erro'), c('analisando', 0.25)], true, 'analisando 81% · 1/4 · 2 com erro', 81],
    [[c('fila'), c('fila')], false, '0/2 analisados', 0],
    [[c('ok')], false, '1/1 analisados', 100],
  ];
  for (const [clips, running, text, pc] of rows) {
    assert.deepEqual(plain(DC.runStatus(clips, running)), { text, p: pc }, text);
  }
});

test('stored settings: only a known preset or "custom" counts, and each key only with its type and range', () => {
  const defaults = () => {
    const s = DC.restoreSettings(undefined);
    return { ...plain(s), ex: [...s.ex].sort() };
  };
  const got = (raw) => {
    const s = DC.restoreSettings(raw);
    return { ...plain(s), ex: [...s.ex].sort() };
  };
  const base = defaults();
  assert.equal(base.preset, 'equilibrado');
  assert.deepEqual(base.ex, ['motionblur', 'shaky', 'solid']);

  // Ignored whole: no preset, an unknown one, not an object.
  for (const raw of [{ thr: 10 }, { preset: 'cinema', thr: 10, splitMove: false }, { preset: 'toString', thr: 10 }, 'texto', [1], null, 7]) {
    assert.deepEqual(got(raw), base, JSON.stringify(raw));
  }
  // Taken whole.
  const all = { preset: 'custom', thr: 55, minlen: 3.5, max: 20, w: [1, 0, 0], cam: 'still', ex: ['clipping', 'duplicate'],
    splitMove: false, layout: 'cuts' };
  assert.deepEqual(got(all), { ...all, ex: ['clipping', 'duplicate'] });
  // A known preset with damaged keys: the preset stays, every damaged key keeps its default.
  const damaged = { preset: 'social', thr: 'abc', minlen: 99, max: null, w: [1, 2], cam: 'shaky', ex: 'solid', splitMove: 'yes',
    layout: 7 };
  assert.deepEqual(got(damaged), { ...base, preset: 'social' });
  // Out of range at either end, or not finite.
  const rows = [
    ['thr', -1], ['thr', 101], ['minlen', 0.4], ['minlen', 15.5], ['max', 0], ['max', 21], ['w', [-1, 1, 1]], ['w', [1, 1, 1, 1]],
    ['w', [1, '1', 1]], ['thr', 1e400],
  ];
  for (const [k, v] of rows) assert.deepEqual(got({ preset: 'custom', [k]: v }), { ...base, preset: 'custom' }, `${k} ${v}`);
  // Unknown flag ids in the list are dropped, the known ones kept.
  assert.deepEqual(got({ preset: 'custom', ex: ['clipping', 'nope', 3] }).ex, ['clipping']);
  // The edges of each range are valid.
  assert.deepEqual(got({ preset: 'custom', thr: 0, minlen: 0.5, max: 1, w: [0, 0, 0] }),
    { ...base, preset: 'custom', thr: 0, minlen: 0.5, max: 1, w: [0, 0, 0] });
});

test('weight triangle: corners, the middle, points outside, and the point of given weights', () => {
  const { TRI } = DC;
  // [x, y, weights focus/exposure/motion]
  const rows = [
    [...TRI.focus, [1, 0, 0]],
    [...TRI.exposure, [0, 1, 0]],
    [...TRI.motion, [0, 0, 1]],
    [110, 127.33333, [0.33, 0.33, 0.33]],
    // Middle of the bottom edge: focus 0.
    [110, 184, [0, 0.5, 0.5]],
    // Far outside past the exposure corner: the negatives become 0.
    [400, 300, [0, 1, 0]],
    // Above the top corner: only focus.
    [110, -50, [1, 0, 0]],
    // Left of the box, level with the bottom: motion alone.
    [-40, 184, [0, 0, 1]],
  ];
  for (const [x, y, w] of rows) assert.deepEqual(plain(DC.triWeights(x, y)), w, `${x},${y}`);
  // The point stands at the weighted mean of the corners; going back gives the weights.
  for (const w of [[0.5, 0.25, 0.25], [0.2, 0.3, 0.5], [1, 0, 0], [2, 2, 2]]) {
    const pt = DC.triPoint(w);
    const sum = w[0] + w[1] + w[2];
    assert.deepEqual(plain(DC.triWeights(pt.x, pt.y)), w.map((v) => Math.round((v / sum) * 100) / 100));
  }
  assert.deepEqual(plain(DC.triPoint([0.34, 0.33, 0.33])), {
    x: 0.34 * 110 + 0.33 * 208 + 0.33 * 12, y: 0.34 * 14 + 0.33 * 184 + 0.33 * 184,
  });
  assert.deepEqual(plain(DC.weightPercents([0.34, 0.33, 0.33])), [34, 33, 33]);
  assert.deepEqual(plain(DC.weightPercents([2, 1, 1])), [50, 25, 25]);
  assert.deepEqual(plain(DC.weightPercents([0, 0, 0])), [0, 0, 0]);
});

test('thumbnail cache: 400 entries, the least recently used out first', () => {
  const dropped = [];
  const c = new DC.Lru(400, (k) => dropped.push(k));
  for (let i = 0; i < 400; i++) c.set('/cache/k|' + i, 'url' + i);
  assert.deepEqual(dropped, []);
  // Reading the oldest makes it the newest: the second oldest goes next.
  assert.equal(c.get('/cache/k|0'), 'url0');
  c.set('/cache/k|400', 'url400');
  assert.deepEqual(dropped, ['/cache/k|1']);
  assert.equal(c.get('/cache/k|1'), undefined);
  // Setting a key again refreshes it without growing the cache.
  c.set('/cache/k|2', 'again');
  c.set('/cache/k|401', 'url401');
  assert.deepEqual(dropped, ['/cache/k|1', '/cache/k|3']);
  assert.equal(c.map.size, 400);
  assert.equal(c.get('/cache/k|2'), 'again');
  // Thumbnail index of a sample: floor(i / thumbStep) · thumbStep; none without a folder or a step.
  const a = { thumbStep: 2 };
  assert.deepEqual([0, 1, 2, 3, 7].map((i) => DC.thumbIndex({ thumbs: '/t', a }, i)), [0, 0, 2, 2, 6]);
  assert.equal(DC.thumbIndex({ thumbs: null, a }, 3), -1);
  assert.equal(DC.thumbIndex({ thumbs: '/t', a: {} }, 3), -1);
  assert.equal(DC.thumbIndex({ thumbs: '/t', a: { thumbStep: 0 } }, 3), -1);
});

test('playback without proxy: one sample every clamp(1000 · every / fps, 80, 500) ms', () => {
  const rows = [
    [{ fpsNum: 30000, fpsDen: 1001, every: 6 }, 200.2],
    [{ fpsNum: 24, fpsDen: 1, every: 1 }, 80],
    [{ fpsNum: 25, fpsDen: 1, every: 6 }, 240],
    [{ fpsNum: 24, fpsDen: 1, every: 30 }, 500],
    // No step in the analysis: the page's own 6.
    [{ fpsNum: 25, fpsDen: 1 }, 240],
  ];
  for (const [a, ms] of rows) assert.ok(Math.abs(DC.playInterval(a) - ms) < 1e-9, `${JSON.stringify(a)}: ${DC.playInterval(a)}`);
});

test('timeline geometry: lanes, the sample under the pointer, tiles, curves and the ruler', () => {
  assert.deepEqual(plain(DC.LANES.map((l) => [l.id, l.label, l.top, l.h])), [
    ['score', 'NOTA', 38, 44], ['focus', 'FOCO', 84, 24], ['exposure', 'EXPOS.', 110, 24], ['motion', 'MOVIM.', 136, 24],
    ['flags', 'MARC.', 162, 14],
  ]);
  const lanes = DC.LANES;
  assert.equal(lanes[4].top + lanes[4].h, 176);

  // 10 samples every 6 frames, 60 frames, on a 652 px timeline: 10 px a frame.
  const a = { frames: 60, samples: Array.from({ length: 10 }, (_, i) => ({ f: i * 6 })) };
  // [x, sample]
  const rows = [[0, 0], [52, 0], [111.9, 0], [112, 1], [171.9, 1], [172, 2], [591, 8], [592, 9], [651, 9], [900, 9]];
  for (const [x, i] of rows) assert.equal(DC.tlSampleAt(a, x, 652), i, `x ${x}`);
  // A first sample after frame 0: the first sample all the same.
  assert.equal(DC.tlSampleAt({ frames: 60, samples: [{ f: 10 }, { f: 20 }] }, 53, 652), 0);
  assert.equal(DC.tlX(30, 652, 60), 352);

  // Tiles: n = floor((W − 52) / (34 · 16/9)); tile k shows sample min(last, floor((k + 0.5)/n · samples)).
  const t = DC.tlTiles(652, 10);
  assert.equal(t.length, 9);
  assert.deepEqual(plain(t.map((x) => x.sample)), [0, 1, 2, 3, 5, 6, 7, 8, 9]);
  assert.ok(Math.abs(t[1].x - (52 + 600 / 9)) < 1e-9 && Math.abs(t[0].w - (600 / 9 - 1)) < 1e-9);
  // A narrow strip still has one tile, showing the middle sample.
  assert.deepEqual(plain(DC.tlTiles(100, 7).map((x) => x.sample)), [3]);
  assert.deepEqual(plain(DC.tlTiles(2000, 3000).slice(0, 3).map((x) => x.sample)), [46, 140, 234]);

  // Curves: lo at the bottom, 1 at the top, 2 px inside the lane.
  const score = lanes[0];
  assert.equal(DC.tlY(0.3, 0.3, score), 38 + 44 - 2);
  assert.equal(DC.tlY(0.1, 0.3, score), 38 + 44 - 2);
  assert.equal(DC.tlY(1, 0.3, score), 38 + 2);
  assert.equal(DC.tlY(0.5, 0, lanes[1]), 84 + 24 - 2 - 0.5 * 20);

  // Ruler: max(2, floor((W − 52)/150)) steps, first left, last right.
  const r = (W, N) => plain(DC.tlTicks(W, N)).map((x) => `${x.frame}${x.align[0]}`).join(' ');
  assert.equal(r(201, 100), '0l 50c 99r');
  assert.equal(r(120, 100), '0l 50c 99r');
  assert.equal(r(652, 61), '0l 15c 30c 45c 60r');
  assert.equal(r(202, 1), '0l 0c 0r');
  // The tip's left edge keeps 90 px from either end.
  assert.deepEqual([10, 90, 300, 600, 651].map((x) => DC.tipLeft(x, 652)), [90, 90, 300, 562, 562]);
});

test('texts of a clip: list details, segment buttons, viewer details, dial, metrics and tip', () => {
  const q = load({ scenes: null });
  const a = { fpsNum: 30000, fpsDen: 1001, height: 1080, width: 1920, timecode: '00:10:00;00', codec: 'hevc', camera: 'ILCE-7M4' };
  const plan = Array.from({ length: 20 }, (_, i) => sample(i * 6, i < 12 ? {} : { m: [10, 10, 10, 80, 80, 45, 20, 20, 80] }));
  plan[3].fl = 32 | 4;
  plan[4].mv = [0.002, -0.001, 0.0005, 0.001];
  plan[4].mc = 'handheld';
  const [c] = setClips(q, [clip('A001_FX3.MP4', { samples: plan, frames: 1830, a })]);
  q.DC.computeSegments();
  assert.equal(c.segs.length, 1);
  const row = (status, extra = {}) => q.DC.clipDetails({ ...c, status, ...extra, a: extra.a === undefined ? c.a : extra.a });
  assert.equal(row('ok'), 'FX3 · 01:01 · 1 trecho · 1080p');
  assert.equal(q.DC.clipDetails({ ...c, segs: [] }), 'FX3 · 01:01 · 0 trechos · 1080p');
  assert.equal(row('erro', { error: 'quebrou' }), 'erro: quebrou');
  assert.equal(row('erro', { error: null }), 'erro: ?');
  assert.equal(row('analisando', { progress: 0.426 }), 'analisando 43%');
  assert.equal(row('fila', { a: null }), 'na fila');
  assert.equal(q.DC.viewerDetails(c.a), 'HEVC · 1920×1080 · 29,970 fps · 00:10:00;00');
  assert.equal(q.DC.viewerDetails({ fpsNum: 25, fpsDen: 1, width: 160, height: 90 }), '? · 160×90 · 25 fps · 00:00:00:00');
  assert.equal(q.DC.segButtonText(c.segs[0], 0), `1 · take · 00:00–00:02 · ${Math.round(c.segs[0].score * 100)}%`);
  assert.equal(q.DC.totalsText(q.S.clips), '1 trechos · 00:02 de 01:01');
  assert.equal(q.DC.totalsText([{ a: null }]), '');

  const d = plain(q.DC.dialOf(c.a, c.a.samples[4]));
  const fps = 30000 / 1001;
  assert.equal(d.word, 'na mão');
  assert.ok(Math.abs(d.dx - 0.002 * fps * (40 / 0.6)) < 1e-9 && Math.abs(d.dy + 0.001 * fps * (40 / 0.6)) < 1e-9);
  assert.deepEqual([d.pan, d.tilt, d.zoom, d.rot], ['6,0%/s', '-3,0%/s', '1,5%/s', '1,7°/s']);
  // Limited to ±44; an unknown class is shown as it is.
  const far = plain(q.DC.dialOf(c.a, { mv: [1, -1, 0, 0], mc: 'drift' }));
  assert.deepEqual([far.dx, far.dy, far.word], [44, -44, 'drift']);

  const rows = q.DC.ROWS;
  assert.deepEqual([q.DC.rowWord(rows[0], 83.4), q.DC.rowWord(rows[0], 49.6), q.DC.rowWord(rows[0], 50), q.DC.rowWord(rows[8], undefined)],
    ['nítido 83', 'suave 50', 'nítido 50', '—']);
  assert.deepEqual([0.5, 2, 14.5].map(q.DC.minlenText), ['0,5 s', '2,0 s', '14,5 s']);
  assert.deepEqual([1, 19, 20].map(q.DC.maxText), ['1', '19', 'todos']);

  const tip = plain(q.DC.tipLines(c, 3));
  assert.equal(tip.length, 3);
  assert.match(tip[0], /^00:10:00;18  nota \d+%$/);
  assert.match(tip[1], /^foco 0,\d\d · expo 0,\d\d · mov 0,\d\d$/);
  // Flags in lower case; the hard cut is not among them.
  assert.equal(tip[2], 'pouca luz');
  assert.equal(plain(q.DC.tipLines(c, 0)).length, 2);
  assert.deepEqual(plain(q.DC.flagCounts(q.S.clips)), { 1: 0, 2: 0, 4: 1, 8: 0, 16: 0, 32: 1, 64: 0 });
});
