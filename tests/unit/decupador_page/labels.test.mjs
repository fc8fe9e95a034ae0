// Duplicate, motion and scene labels, scene runs, segment texts and camera names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, plain, clip, sample, setClips } from './harness.mjs';

const CONTENT = ['PESSOAS', 'ANIMAIS', 'NATUREZA', 'CARRO', 'CASA', 'CIDADE', 'COMIDA', 'OBJETO', 'LOJA', 'EVENTO', 'ARTE'];
const FRAMING = ['CÂMERA FECHADA', 'PLANO MÉDIO', 'CÂMERA ABERTA'];

// A model whose label k points along axis k (content) or 20 + k (framing),
// so a scene vector's bytes choose its labels.
function axisModel() {
  const unit = (k) => Array.from({ length: 512 }, (_, i) => (i === k ? 1 : 0));
  return {
    content: Object.fromEntries(CONTENT.map((l, k) => [l, unit(k)])),
    framing: Object.fromEntries(FRAMING.map((l, k) => [l, unit(20 + k)])),
  };
}
// Base64 of 512 signed bytes with the given values at the given axes.
function vec(axes) {
  const b = new Int8Array(512);
  for (const [k, v] of Object.entries(axes)) b[k] = v;
  return Buffer.from(b.buffer).toString('base64');
}

// ------------------------------------------------------------ duplicates

const hex = (hi, lo) => (hi >>> 0).toString(16).padStart(8, '0') + (lo >>> 0).toString(16).padStart(8, '0');

test('duplicates: earlier clips only, solid never marked, 4 bits yes and 5 no', () => {
  const p = load({ scenes: null });
  const base = '00ff00ff00ff00ff';
  const flip = (bits) => {
    let hi = 0x00ff00ff, lo = 0x00ff00ff;
    for (const b of bits) b < 32 ? (lo ^= 1 << b) : (hi ^= 1 << (b - 32));
    return hex(hi, lo);
  };
  const A = clip('A.mov', { samples: [sample(0, { h: base }), sample(6, { h: 'ffffffffffffffff', fl: 2 }), sample(12, { h: base })] });
  const B = clip('B.mov', {
    samples: [
      sample(0, { h: flip([0, 33, 40, 63]) }), // 4 bits from A's first
      sample(6, { h: flip([0, 1, 33, 40, 63]) }), // 5 bits
      sample(12, { h: base, fl: 2 }), // solid: never a duplicate
      sample(18, { h: 'fffffffffffffffe' }), // near A's solid frame
      sample(24, { h: 'FFFFFFFF0000FFFF' }), // far from all; capitals read
      sample(30, { h: 'xyz' }), // unreadable: nothing to compare
    ],
  });
  const C = clip('C.mov', { samples: [sample(0, { h: flip([1, 33, 40, 63]) }), sample(6, { h: 'FFFFFFFF0000FFFF'.toLowerCase() })] });
  const [a, b, c] = setClips(p, [A, B, C]);
  p.DC.markDuplicates();
  const dups = (x) => x.a.samples.map((s) => s.dup);
  // Equal frames inside clip A never count.
  assert.deepEqual(plain(dups(a)), [false, false, false]);
  assert.deepEqual(plain(dups(b)), [true, false, false, true, false, false]);
  // C is compared with B too: B's 5-bit frame is 1 bit from C's first, and
  // B's far frame equals C's second.
  assert.deepEqual(plain(dups(c)), [true, true]);

  // Moving B above A swaps who is the duplicate.
  p.S.clips = [b, a, c];
  p.DC.markDuplicates();
  assert.deepEqual(plain(dups(b)), [false, false, false, false, false, false]);
  assert.deepEqual(plain(dups(a)), [true, false, true]);

  // Two identical clips: every non-solid sample of the second.
  const twin = JSON.parse(JSON.stringify(A));
  twin.path = '/footage/A2.mov';
  p.S.clips = [a, p.w.JSON.parse(JSON.stringify(twin))];
  p.DC.markDuplicates();
  assert.deepEqual(plain(dups(p.S.clips[1])), [true, false, true]);
  // A clip without analysis is passed over.
  p.S.clips = [{ path: '/x', a: null }, a];
  p.DC.markDuplicates();
  assert.deepEqual(plain(dups(a)), [false, false, false]);
});

test('duplicates: the block index gives the plain double loop on near-equal random hashes', () => {
  const p = load({ scenes: null });
  // A small deterministic generator: the same hashes every run.
  let seed = 12345;
  const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
  const bases = Array.from({ length: 12 }, () => [(rnd() * 2 ** 32) >>> 0, (rnd() * 2 ** 32) >>> 0]);
  const clips = [];
  for (let c = 0; c < 40; c++) {
    const samples = [];
    for (let i = 0; i < 30; i++) {
      let [hi, lo] = bases[Math.floor(rnd() * bases.length)];
      const flips = Math.floor(rnd() * 8); // 0-7 bits: many within 4, many just past
      for (let k = 0; k < flips; k++) {
        const b = Math.floor(rnd() * 64);
        if (b < 32) lo ^= 1 << b;
        else hi ^= 1 << (b - 32);
      }
      samples.push(sample(i * 6, { h: hex(hi, lo), fl: rnd() < 0.1 ? 2 : 0 }));
    }
    clips.push(clip(`c${c}.mov`, { samples }));
  }
  const list = setClips(p, clips);
  p.DC.markDuplicates();

  const bits = (x) => { let n = 0; for (; x; x &= x - 1n) n++; return n; };
  const earlier = [];
  let marked = 0, total = 0;
  for (const c of list) {
    const own = [];
    for (const s of c.a.samples) {
      const h = BigInt('0x' + s.h);
      const want = !(s.fl & 2) && earlier.some((e) => bits(e ^ h) <= 4);
      assert.equal(s.dup, want, `${c.name} frame ${s.f}`);
      own.push(h);
      marked += want;
      total++;
    }
    earlier.push(...own);
  }
  // The case is only telling when both answers occur often.
  assert.ok(marked > total / 4 && marked < total - total / 4, `${marked} of ${total}`);
});

// ---------------------------------------------------------------- motion

test('motion labels: limits, signs, the hand rule and ties', () => {
  const p = load({ scenes: null });
  // Uniform clips at 25 fps: per-second value = per-frame value · 25.
  const label = (mv, o = {}) => {
    const c = clip('m.mov', { n: 6, sample: () => ({ mv, mc: o.mc, m: o.m }) });
    return [...p.DC.moveLabels(setClips(p, [c])[0])][0];
  };
  const per = (v) => v / 25;
  const stab = (s) => [80, 80, 80, 80, 80, 45, 20, 20, s];
  const rows = [
    [[0, 0, 0, 0], {}, 'static'],
    [[per(0.029), per(-0.029), per(0.024), per(0.019)], {}, 'static'],
    [[per(0.031), 0, 0, 0], {}, 'panL'],
    [[per(-0.031), 0, 0, 0], {}, 'panR'],
    [[0, per(0.031), 0, 0], {}, 'tiltU'],
    [[0, per(-0.031), 0, 0], {}, 'tiltD'],
    [[0, 0, per(0.026), 0], {}, 'zoomIn'],
    [[0, 0, per(-0.026), 0], {}, 'zoomOut'],
    [[0, 0, 0, per(0.021)], {}, 'rotR'],
    [[0, 0, 0, per(-0.021)], {}, 'rotL'],
    // The largest ratio wins: 0.05 of zoom (2×) over 0.045 of pan (1.5×).
    [[per(0.045), 0, per(0.05), 0], {}, 'zoomIn'],
    // Equal x and y: x first.
    [[per(0.06), per(-0.06), 0, 0], {}, 'panL'],
    [[per(0.06), 0, 0, 0], { mc: 'handheld', m: stab(39) }, 'hand'],
    [[per(0.06), 0, 0, 0], { mc: 'handheld', m: stab(40) }, 'panL'],
    [[per(0.06), 0, 0, 0], { mc: 'pan', m: stab(10) }, 'panL'],
    [[0, 0, 0, 0], { mc: 'handheld', m: stab(10) }, 'static'],
  ];
  for (const [mv, o, want] of rows) assert.equal(label(mv, o), want, JSON.stringify([mv, o]));
});

test('motion labels: the ±2 window stays inside the shot', () => {
  const p = load({ scenes: null });
  // One fast sample among still ones: averaged over five it falls under the
  // limit; alone in its shot it keeps its speed.
  const fast = [0.1 / 25, 0, 0, 0];
  const mk = (shots) =>
    clip('w.mov', { n: 5, sample: (i) => ({ mv: i === 2 ? fast : [0, 0, 0, 0], sc: shots[i] }) });
  const [one] = setClips(p, [mk([0, 0, 0, 0, 0])]);
  // 0.1/5 = 0.02 per second: under the 0.03 limit.
  assert.deepEqual(plain([...p.DC.moveLabels(one)]), ['static', 'static', 'static', 'static', 'static']);
  const [cut] = setClips(p, [mk([0, 0, 1, 2, 2])]);
  assert.deepEqual(plain([...p.DC.moveLabels(cut)]), ['static', 'static', 'panL', 'static', 'static']);
});

test('motion labels: short runs held by the longer neighbour of their shot', () => {
  const p = load({ scenes: null });
  const hold = (labels, shots, minRun = 3) =>
    plain([...p.DC.holdRuns(p.w.Array.from(labels), p.w.Array.from(shots || labels.map(() => 0)), minRun)]);
  const L = (s) => s.split('');
  // A one-sample wobble inside a pan.
  assert.deepEqual(hold(L('PPPPPTPPPPP')), L('PPPPPPPPPPP'));
  // One sample between runs of 4 and 8: the 8.
  assert.deepEqual(hold(L('AAAABCCCCCCCC')), L('AAAACCCCCCCCC'));
  // Equal neighbours: the one before.
  assert.deepEqual(hold(L('AAAABCCCC')), L('AAAAACCCC'));
  // A short run at the start of a shot takes the run after it.
  assert.deepEqual(hold(L('BAAAAA')), L('AAAAAA'));
  assert.deepEqual(hold(L('AAAABCCCC'), [0, 0, 0, 0, 1, 1, 1, 1, 1]), L('AAAACCCCC'));
  // A shot of one sample keeps its label.
  assert.deepEqual(hold(L('AAAABAAAA'), [0, 0, 0, 0, 1, 2, 2, 2, 2]), L('AAAABAAAA'));
  // Runs as they stand: the start's short run first joins B, then the
  // later passes give the whole shot to C.
  assert.deepEqual(hold(L('AABCCCCC')), L('CCCCCCCC'));
  // Nothing long enough around: all stays.
  assert.deepEqual(hold(L('AB'), [0, 0], 3), L('BB'));
  assert.deepEqual(hold(L('A'), [0], 3), L('A'));
  // minRun from the rate and step: 3 at 30 fps and 5 at 60 with step 6.
  const runOf = (fpsNum, every) => {
    const labels = [];
    // A 4-sample run: held at minRun 5, kept at minRun 3.
    const c = clip('h.mov', {
      every, a: { fpsNum, fpsDen: 1 }, n: 14,
      sample: (i) => ({ mv: i >= 5 && i < 9 ? [0.06 / fpsNum, 0, 0, 0] : [0, 0, 0, 0] }),
    });
    labels.push(...p.DC.moveLabels(setClips(p, [c])[0]));
    return labels.filter((l) => l !== 'static').length;
  };
  // Averaged over ±2, four moving samples at 0.06 per second label exactly
  // the four (three of five in the window reach 0.036, two only 0.024).
  assert.equal(runOf(30, 6), 4);
  assert.equal(runOf(60, 6), 0);
});

// ---------------------------------------------------------------- scenes

test('scene labels: decoding, matching, ties, smoothing inside a shot and the nearest vector', () => {
  const p = load({ scenes: axisModel() });
  const mk = (e, shots, n = shots.length) =>
    setClips(p, [clip('s.mov', { n, sample: (i) => ({ sc: shots[i] }), a: { scene: { e } } })])[0];
  const lab = (c) => plain(p.DC.sceneLabels(c)).map((l) => l && `${l.content}/${l.framing}`);

  // Axis 2 NATUREZA, axis 21 PLANO MÉDIO; a tie between axes 0 and 1 gives
  // the first in the table.
  let c = mk([vec({ 2: 100, 21: 50 }), null, null, vec({ 0: 70, 1: 70, 22: 10, 20: 10 })], [0, 0, 1, 1]);
  assert.deepEqual(lab(c), ['NATUREZA/PLANO MÉDIO', 'NATUREZA/PLANO MÉDIO', 'PESSOAS/CÂMERA FECHADA', 'PESSOAS/CÂMERA FECHADA']);

  // Smoothing: a weak CARRO between two NATUREZA of its shot reads NATUREZA;
  // across a cut it stays CARRO. Vectors are scaled to unit length first, so
  // a long vector does not outweigh a short one.
  c = mk([vec({ 2: 10, 21: 10 }), vec({ 3: 100, 2: 60, 21: 1 }), vec({ 2: 100, 21: 100 })], [0, 0, 0]);
  assert.deepEqual(lab(c), ['NATUREZA/PLANO MÉDIO', 'NATUREZA/PLANO MÉDIO', 'NATUREZA/PLANO MÉDIO']);
  c = mk([vec({ 2: 10, 21: 10 }), vec({ 3: 100, 2: 60, 21: 1 }), vec({ 2: 100, 21: 100 })], [0, 1, 2]);
  assert.deepEqual(lab(c), ['NATUREZA/PLANO MÉDIO', 'CARRO/PLANO MÉDIO', 'NATUREZA/PLANO MÉDIO']);

  // Nearest vector. Two vectors of one shot are smoothed into the same sum,
  // so three of one shot tell the rules apart: P+Q ties (PESSOAS), P+Q+R and
  // Q+R read CARRO. Sample 1 lies between P and Q: the later one.
  const P = vec({ 0: 9, 20: 9 }), Q = vec({ 3: 9, 20: 9 }), R = vec({ 3: 9, 20: 9 });
  const A = vec({ 0: 9, 20: 9 }), B = vec({ 1: 9, 20: 9 }), C = vec({ 4: 9, 20: 9 });
  const contents = (c) => lab(c).map((x) => x.split('/')[0]);
  c = mk([P, null, Q, null, R], [0, 0, 0, 0, 0]);
  assert.deepEqual(contents(c), ['PESSOAS', 'CARRO', 'CARRO', 'CARRO', 'CARRO']);
  // The nearest vector lies in another shot: the nearest of the own shot.
  c = mk([A, null, null, B, null], [0, 0, 0, 1, 1]);
  assert.deepEqual(contents(c), ['PESSOAS', 'PESSOAS', 'PESSOAS', 'ANIMAIS', 'ANIMAIS']);
  // Equally near within the own shot: the earlier one (shot 1 interrupts
  // shot 0 here, so sample 3 has its own vectors 2 away on both sides).
  c = mk([null, A, null, null, C, B], [0, 0, 0, 0, 1, 0]);
  assert.deepEqual(contents(c), ['PESSOAS', 'PESSOAS', 'PESSOAS', 'PESSOAS', 'CASA', 'ANIMAIS']);
  // A shot without vectors keeps the nearest overall.
  c = mk([A, null, null, null, C, null, null], [0, 0, 0, 0, 2, 3, 3]);
  assert.deepEqual(contents(c), ['PESSOAS', 'PESSOAS', 'PESSOAS', 'PESSOAS', 'CASA', 'CASA', 'CASA']);

  // Entries past the samples, bad base64 and vectors of the wrong size are
  // not vectors; none left means no labels.
  assert.equal(p.DC.sceneLabels(mk([null, null, 'not base64!', Buffer.alloc(100).toString('base64'), A], [0, 0, 0, 0], 4)), null);
  assert.equal(p.DC.sceneLabels(mk([], [0, 0])), null);
  const none = setClips(p, [clip('n.mov', { n: 2 })])[0];
  assert.equal(p.DC.sceneLabels(none), null);

  // Decoded once per clip entry.
  c = mk([A, null], [0, 0]);
  const first = p.DC.sceneLabels(c);
  c.a.scene.e[0] = B;
  assert.equal(p.DC.sceneLabels(c), first);
});

test('scene labels need the model', () => {
  const p = load({ scenes: null });
  const [c] = setClips(p, [clip('s.mov', { n: 2, a: { scene: { e: [vec({ 0: 9 }), null] } } })]);
  assert.equal(p.DC.sceneLabels(c), null);
});

test('scene text, scene runs and the merge of short runs', () => {
  const p = load({ scenes: null });
  const { sceneText } = p.DC;
  assert.equal(sceneText({ content: 'PESSOAS', framing: 'PLANO MÉDIO' }, 'panL'), 'PESSOAS · PLANO MÉDIO · PAN P/ ESQUERDA');
  assert.equal(sceneText({ content: 'CASA', framing: 'CÂMERA ABERTA' }, 'static'), 'CASA · CÂMERA ABERTA');
  assert.equal(sceneText(null, 'hand'), 'CÂMERA NA MÃO');
  assert.equal(sceneText(null, 'rotL'), 'GIRO');
  assert.equal(sceneText(null, 'static'), 'TAKE');
  assert.equal(sceneText(null, undefined), 'TAKE');
  assert.deepEqual(plain(p.DC.MOVE_TXT), {
    static: '', panL: 'PAN P/ ESQUERDA', panR: 'PAN P/ DIREITA', tiltU: 'TILT P/ CIMA', tiltD: 'TILT P/ BAIXO',
    zoomIn: 'ZOOM IN', zoomOut: 'ZOOM OUT', rotL: 'GIRO', rotR: 'GIRO', hand: 'CÂMERA NA MÃO',
  });

  // Runs from the samples' motion labels at 25 fps (minimum 37.5 frames),
  // one sample every 10 frames; lengths in samples.
  const runs = (rows, frames) => {
    const moves = [];
    for (const [move, n] of rows) for (let i = 0; i < n; i++) moves.push(move);
    const c = clip('r.mov', { every: 10, n: moves.length, frames, sample: () => ({}) });
    c.a.samples.forEach((s, i) => (s.move = moves[i]));
    return plain(p.DC.sceneRuns(setClips(p, [c])[0])).map((r) => [r.text, r.inF, r.outF]);
  };
  // B (20) between two A: into the one before, then the two A join.
  assert.deepEqual(runs([['panL', 10], ['tiltU', 2], ['panL', 10]]), [['PAN P/ ESQUERDA', 0, 220]]);
  // Into the longer neighbour.
  assert.deepEqual(runs([['panL', 10], ['tiltU', 2], ['zoomIn', 5]]), [['PAN P/ ESQUERDA', 0, 120], ['ZOOM IN', 120, 170]]);
  assert.deepEqual(runs([['panL', 4], ['tiltU', 2], ['zoomIn', 5]]), [['PAN P/ ESQUERDA', 0, 40], ['ZOOM IN', 40, 110]]);
  // Exactly the minimum survives: 4 samples are 40 frames ≥ 37.5; 3 are not.
  assert.deepEqual(runs([['panL', 10], ['tiltU', 4], ['zoomIn', 10]]).map((r) => r[0]), ['PAN P/ ESQUERDA', 'TILT P/ CIMA', 'ZOOM IN']);
  assert.deepEqual(runs([['panL', 10], ['tiltU', 3], ['zoomIn', 11]]).map((r) => r[0]), ['PAN P/ ESQUERDA', 'ZOOM IN']);
  // A short first run joins the one after; the last run ends at the clip's end.
  assert.deepEqual(runs([['static', 1], ['panR', 8]], 95), [['PAN P/ DIREITA', 0, 95]]);
  // All short: one run over the whole clip.
  assert.deepEqual(runs([['panL', 1], ['tiltU', 1], ['zoomIn', 1], ['hand', 1]]).length, 1);
  // The walk steps back after a merge: B goes to A, then C to the longer A.
  assert.deepEqual(runs([['panL', 5], ['tiltU', 1], ['zoomIn', 1], ['hand', 5]]), [['PAN P/ ESQUERDA', 0, 70], ['CÂMERA NA MÃO', 70, 120]]);
  // No samples: one TAKE over the clip.
  assert.deepEqual(runs([], 250), [['TAKE', 0, 250]]);
  // Samples without a motion label read as still.
  const c = clip('t.mov', { n: 3 });
  assert.deepEqual(plain(p.DC.sceneRuns(setClips(p, [c])[0])), [{ inF: 0, outF: 18, text: 'TAKE' }]);
});

test('segment text: the most frequent scene pair, the first to reach it on a tie', () => {
  const p = load({ scenes: axisModel() });
  const X = vec({ 0: 9, 20: 9 }), Y = vec({ 2: 9, 22: 9 });
  // Each sample its own shot: no smoothing, each sample its own vector.
  const e = [X, Y, Y, X, X, Y];
  const [c] = setClips(p, [clip('t.mov', { n: 6, sample: (i) => ({ sc: i }), a: { scene: { e } } })]);
  const seg = (first, last, move = 'static') => p.DC.segText({ ci: 0, first, last, move });
  assert.equal(seg(0, 3), 'NATUREZA · CÂMERA ABERTA');
  assert.equal(seg(0, 4, 'panR'), 'PESSOAS · CÂMERA FECHADA · PAN P/ DIREITA');
  assert.equal(seg(3, 3, 'zoomOut'), 'PESSOAS · CÂMERA FECHADA · ZOOM OUT');
  // Without scene labels only the motion speaks.
  c.a.scene = null;
  p.S.clips = [p.w.JSON.parse(JSON.stringify(c))];
  assert.equal(seg(0, 3, 'tiltD'), 'TILT P/ BAIXO');
  assert.equal(seg(0, 3), 'TAKE');
});

test('camera names: file name rows in order, then the analysis, then CÂMERA', () => {
  const p = load({ scenes: null });
  const rows = [
    ['FX30_0001.MP4', 'FX30'], ['FX3_0001.MP4', 'FX3'], ['fx3.mp4', 'FX3'], ['FX36.MP4', 'CÂMERA'],
    ['C0001_FX6.MXF', 'FX6'], ['fx9 a.mov', 'FX9'], ['a6700.mp4', 'A6700'], ['A6400-x.mp4', 'A6400'], ['A6600.mov', 'A6600'],
    ['A7S III.mp4', 'A7S III'], ['a7s3_1.mp4', 'A7S III'], ['A7SIII.mp4', 'A7S III'],
    ['A7 IV.mp4', 'A7 IV'], ['a7m4.mp4', 'A7 IV'], ['A7IV.mp4', 'A7 IV'],
    ['A7III.mp4', 'A7 III'], ['A7 III.mp4', 'A7 III'], ['a7m3.mp4', 'A7 III'],
    ['ZV-E1.mp4', 'ZV-E1'], ['zve1_1.mp4', 'ZV-E1'], ['ZV-E10.mp4', 'CÂMERA'],
    ['BMPCC.mov', 'BLACKMAGIC'], ['blackmagic.mov', 'BLACKMAGIC'], ['URSA.braw', 'BLACKMAGIC'], ['Pocket 6K.mov', 'BLACKMAGIC'], ['POCKET4K.mov', 'BLACKMAGIC'],
    ['GOPR0001.MP4', 'GOPRO'], ['GX010123.MP4', 'GOPRO'], ['gh010123.mp4', 'GOPRO'], ['xGX010123.MP4', 'CÂMERA'],
    ['DJI_0001.MP4', 'DJI'], ['my_osmo.mp4', 'DJI'], ['Mavic.mp4', 'DJI'], ['x_dji.mp4', 'CÂMERA'],
    ['IPHONE 15.MOV', 'IPHONE'], ['R5C_1.mp4', 'CANON R5'], ['EOS R5.mp4', 'CANON R5'], ['eosr5.mp4', 'CANON R5'],
    ['GH6_1.mov', 'GH6'], ['P1000GH5.mov', 'GH5'],
    // The first row that matches wins: FX30 before FX3, GOPRO before GH5.
    ['FX30_FX3.mp4', 'FX30'], ['GH123456GH5.mp4', 'GOPRO'],
  ];
  for (const [name, want] of rows) assert.equal(p.DC.cameraName({ name, a: {} }), want, name);
  assert.equal(p.DC.cameraName({ name: 'clip.mov', a: { camera: 'Ilce-7sm3' } }), 'ILCE-7SM3');
  assert.equal(p.DC.cameraName({ name: 'clip.mov', a: { camera: '' } }), 'CÂMERA');
  assert.equal(p.DC.cameraName({ path: 'C:\\Shoot\\FX3_01.mp4', a: {} }), 'FX3');
  assert.equal(p.DC.CAM_NAMES.length, 18);
});
