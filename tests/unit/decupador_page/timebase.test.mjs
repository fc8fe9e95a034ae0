// Time base, scores, presets and the reader of arriving analyses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, plain } from './harness.mjs';

const p = load({ scenes: null });
const { DC } = p;
const R = (num, den) => DC.rate({ fpsNum: num, fpsDen: den });

test('rate: exact fractions, fps alone, snapping, vfr, and how the editors count a time-lapse', () => {
  // [analysis, num, den, tb, ntsc, vfr, per]
  const rows = [
    [{ fpsNum: 177000, fpsDen: 2953 }, 60000, 1001, 60, true, true],
    [{ fps: 29.97 }, 30000, 1001, 30, true, false],
    [{ fpsNum: 59, fpsDen: 2 }, 30, 1, 30, false, true],
    [{ fps: 24.5 }, 25, 1, 25, false, false],
    [{ fpsNum: 25, fpsDen: 1 }, 25, 1, 25, false, false],
    [{ fpsNum: 24000, fpsDen: 1001 }, 24000, 1001, 24, true, false],
    [{ fps: 23.976 }, 24000, 1001, 24, true, false],
    [{ fps: 59.94 }, 60000, 1001, 60, true, false],
    [{ fps: 30 }, 30, 1, 30, false, false],
    // A fraction above 240 falls back to fps; so does a zero denominator.
    [{ fpsNum: 1000, fpsDen: 1, fps: 50 }, 50, 1, 50, false, false],
    [{ fpsNum: 25, fpsDen: 0, fps: 25 }, 25, 1, 25, false, false],
    // A phone's 2997/100 is snapped to NTSC and marked variable.
    [{ fpsNum: 2997, fpsDen: 100 }, 30000, 1001, 30, true, true],
    // A time-lapse keeps its rate, in lowest terms: counted at `num` frames
    // a second, `den` of them to each of its own.
    [{ fpsNum: 1, fpsDen: 2, fps: 25 }, 1, 2, 1, false, false, 2],
    [{ fpsNum: 2, fpsDen: 4 }, 1, 2, 1, false, false, 2],
    [{ fpsNum: 2, fpsDen: 5 }, 2, 5, 2, false, false, 5],
    [{ fpsNum: 1, fpsDen: 3600 }, 1, 3600, 1, false, false, 3600],
    // Without a fraction, or with one no timebase carries, its frames last whole seconds.
    [{ fps: 0.5 }, 1, 2, 1, false, false, 2],
    [{ fps: 0.2 }, 1, 5, 1, false, false, 5],
    [{ fpsNum: 1000, fpsDen: 2001, fps: 1000 / 2001 }, 1, 2, 1, false, false, 2],
  ];
  for (const [a, num, den, tb, ntsc, vfr, per = 1] of rows) {
    const r = DC.rate(a);
    assert.deepEqual(plain(r), { num, den, tb, ntsc, fps: num / den, vfr, per }, JSON.stringify(a));
  }
  // The rate its frames are counted at: a time-lapse's timebase.
  const host = (a) => { const h = DC.hostRate(a); return [h.num, h.den, h.per]; };
  assert.deepEqual(host({ fpsNum: 1, fpsDen: 2 }), [1, 1, 1]);
  assert.deepEqual(host({ fpsNum: 2, fpsDen: 5 }), [2, 1, 1]);
  assert.deepEqual(host({ fpsNum: 30000, fpsDen: 1001 }), [30000, 1001, 1]);
  assert.equal(DC.hostFrame({ fpsNum: 2, fpsDen: 5, frames: 10 }, 3), 15);
  // A time-lapse's frames with their own times: at its timebase by time.
  assert.equal(DC.hostFrame({ fpsNum: 1, fpsDen: 2, frames: 3, times: [0, 2, 5, 7] }, 2), 5);
  assert.equal(DC.clipTc({ fpsNum: 1, fpsDen: 2, frames: 40 }, 20), '00:00:40:00');
  assert.equal(DC.clipTc({ fpsNum: 2, fpsDen: 5, frames: 40, timecode: '01:00:00:01' }, 3), '01:00:08:00');
});

test('timecode to frames and back, with drop-frame only at NTSC 30 and 60', () => {
  const ntsc30 = R(30000, 1001), ntsc60 = R(60000, 1001), pal = R(25, 1), ntsc24 = R(24000, 1001);
  // [frames, rate, drop, text]: each row holds both ways.
  const rows = [
    [1799, ntsc30, true, '00:00:59;29'],
    [1800, ntsc30, true, '00:01:00;02'],
    [17982, ntsc30, true, '00:10:00;00'],
    [107892, ntsc30, true, '01:00:00;00'],
    [3600, ntsc60, true, '00:01:00;04'],
    [90000, pal, true, '01:00:00;00'],
    [90000, pal, false, '01:00:00:00'],
    [1800, ntsc30, false, '00:01:00:00'],
    [86400, ntsc24, true, '01:00:00;00'],
    [0, ntsc30, true, '00:00:00;00'],
  ];
  for (const [n, r, drop, text] of rows) {
    assert.equal(DC.framesToTc(n, r, drop), text, `${n} at ${r.num}/${r.den}`);
    assert.equal(DC.tcToFrames(text, r), n, text);
  }
  // Hours wrap at 24.
  assert.equal(DC.framesToTc(25 * 3600 * 25, pal, false), '01:00:00:00');
});

test('timecode texts: separators and malformed forms', () => {
  const ntsc30 = R(30000, 1001), pal = R(25, 1);
  const rows = [
    ['00:01:00;02', ntsc30, 1800],
    ['00:01:00.02', ntsc30, 1802],
    ['00:01:00:02', ntsc30, 1802],
    ['01:00:00;00', pal, 90000],
    ['1:2:3:4', pal, (62 * 60 + 3) * 25 + 4],
    ['', pal, 0],
    ['00:00:10', pal, 0],
    ['00:00:10:xx', pal, 0],
    ['00-00-10-00', pal, 0],
    [' 00:00:10:00', pal, 0],
    [null, pal, 0],
    [undefined, pal, 0],
  ];
  for (const [tc, r, n] of rows) assert.equal(DC.tcToFrames(tc, r), n, String(tc));
  assert.equal(DC.isDrop({ timecode: '00:10:00;00' }), true);
  assert.equal(DC.isDrop({ timecode: '00:10:00:00' }), false);
  assert.equal(DC.isDrop({}), false);
  // Frame f of a drop-frame clip: its start plus f, in its own form.
  assert.equal(DC.clipTc({ fpsNum: 30000, fpsDen: 1001, timecode: '00:09:59;29' }, 1), '00:10:00;00');
  assert.equal(DC.clipTc({ fps: 25 }, 30), '00:00:01:05');
});

test('camera preference, luma fit and the three partial scores', () => {
  const m = (cam, luma = 45) => [100, 100, 100, 100, 100, luma, cam, 0, 100];
  const prefs = [
    ['steady', 100, 0], ['still', 100, 0], ['moving', 100, 100],
    ['steady', 50, 100], ['still', 50, 50], ['moving', 50, 80],
    ['steady', 60, 100], ['steady', 80, 50], ['other', 80, 50],
  ];
  for (const [pref, cam, want] of prefs) assert.equal(DC.camPref(pref, m(cam)), want, `${pref} ${cam}`);
  const fits = [[0, 37.5], [25, 100], [45, 100], [65, 100], [70, 87.5], [100, 12.5]];
  for (const [luma, want] of fits) assert.equal(DC.lumaFit(luma), want, `luma ${luma}`);

  p.S.cam = 'steady';
  const parts = DC.parts([50, 40, 20, 60, 30, 70, 80, 99, 10]);
  assert.ok(Math.abs(parts.focus - (0.6 * 50 + 0.15 * 40 + 0.25 * 20) / 100) < 1e-12);
  assert.ok(Math.abs(parts.exposure - (0.5 * 60 + 0.3 * 30 + 0.2 * 87.5) / 100) < 1e-12);
  assert.ok(Math.abs(parts.motion - (0.7 * 10 + 0.3 * 50) / 100) < 1e-12);
});

test('weighted score: only the ratio counts, a zero sum scores 0', () => {
  const ms = [[90, 10, 50, 70, 20, 30, 65, 0, 40], [10, 90, 50, 0, 100, 100, 100, 100, 0], [100, 100, 100, 100, 100, 45, 0, 0, 100]];
  const with_ = (w) => {
    p.S.w = p.w.Array.from(w);
    return ms.map((m) => DC.score(m));
  };
  assert.deepEqual(with_([0, 0, 0]), [0, 0, 0]);
  assert.deepEqual(with_([2, 2, 2]), with_([1, 1, 1]));
  const only = with_([0, 1, 0]);
  ms.forEach((m, i) => assert.equal(only[i], DC.parts(m).exposure));
  assert.equal(with_([1, 1, 1])[2], 1);
  p.S.w = p.w.Array.from([0.34, 0.33, 0.33]);
});

test('exclusion mask and flags: hardcut never excluded, duplicates add 64', () => {
  const bits = { clipping: 1, duplicate: 64, solid: 2, motionblur: 8, shaky: 16, lowlight: 4, hardcut: 32 };
  assert.deepEqual(plain(DC.FLAGS.map((f) => [f.id, f.bit])), Object.entries(bits));
  p.S.ex = new p.w.Set(Object.keys(bits));
  assert.equal(DC.exMask(), 127 - 32);
  p.S.ex = new p.w.Set(['hardcut']);
  assert.equal(DC.exMask(), 0);
  p.S.ex = new p.w.Set(['solid', 'duplicate']);
  assert.equal(DC.exMask(), 66);
  assert.equal(DC.flagsOf({ fl: 32 }), 32);
  assert.equal(DC.flagsOf({ fl: 32, dup: true }), 96);
  assert.equal(DC.flagsOf({ dup: true }), 64);
  assert.equal(DC.flagsOf({ fl: 5, dup: false }), 5);
});

test('presets: their values, and applying one leaves the motion split and layout', () => {
  const want = {
    equilibrado: ['Equilibrado', [0.34, 0.33, 0.33], 'steady', 70, 2, 3, ['solid', 'motionblur', 'shaky']],
    entrevista: ['Entrevista', [0.45, 0.35, 0.2], 'still', 70, 4, 2, ['solid', 'motionblur', 'shaky', 'clipping']],
    social: ['Redes sociais', [0.35, 0.25, 0.4], 'moving', 65, 1.5, 4, ['solid', 'motionblur', 'shaky']],
    limpeza: ['Limpeza', [0.34, 0.33, 0.33], 'steady', 35, 1, 20, ['solid', 'motionblur', 'shaky', 'duplicate']],
  };
  assert.deepEqual(Object.keys(DC.PRESETS), Object.keys(want));
  for (const [key, [name, w, cam, thr, minlen, max, ex]] of Object.entries(want)) {
    const pr = DC.PRESETS[key];
    assert.deepEqual(plain([pr.name, pr.w, pr.cam, pr.thr, pr.minlen, pr.max, pr.ex]), [name, w, cam, thr, minlen, max, ex]);
    assert.ok(pr.hint.length > 20);
  }
  assert.equal(DC.PRESETS.limpeza.hint, 'Só tira o lixo (tampa da lente, borrão, tremido) e deixa quase todo o resto.');

  const S = p.S;
  let recomputed = 0;
  const saved = DC.hooks.settingsChanged;
  DC.hooks.settingsChanged = () => recomputed++;
  S.splitMove = false;
  S.layout = 'cuts';
  assert.equal(DC.applyPreset('entrevista'), true);
  assert.deepEqual(
    plain([S.preset, S.thr, S.minlen, S.max, S.w, S.cam, [...S.ex], S.splitMove, S.layout]),
    ['entrevista', 70, 4, 2, [0.45, 0.35, 0.2], 'still', ['solid', 'motionblur', 'shaky', 'clipping'], false, 'cuts'],
  );
  // The settings hold copies: changing them leaves the preset as it was.
  S.w[0] = 9;
  S.ex.add('lowlight');
  assert.equal(DC.PRESETS.entrevista.w[0], 0.45);
  assert.equal(DC.PRESETS.entrevista.ex.length, 4);
  assert.equal(DC.applyPreset('toString'), false);
  assert.equal(DC.applyPreset('nenhum'), false);
  assert.equal(S.preset, 'entrevista');
  assert.equal(recomputed, 1);
  DC.hooks.settingsChanged = saved;
  Object.assign(S, DC.defaultSettings());
});

test('an arriving analysis is read, or refused as unreadable', () => {
  const ok = { fps: 25, frames: 10, samples: [] };
  const good = [
    ok,
    { fpsNum: 30000, fpsDen: 1001, frames: 1, samples: [{ f: 0 }] },
    { fpsNum: 0, fpsDen: 0, fps: 24, frames: 5, samples: [] },
    // A time-lapse: a frame every 5 s.
    { fps: 0.2, frames: 10, samples: [] },
  ];
  for (const a of good) {
    const r = DC.parseAnalysis(JSON.stringify(a));
    assert.equal(r.error, undefined, JSON.stringify(a));
    assert.deepEqual(plain(r.a), a);
  }
  const bad = [
    'not json',
    '',
    '{"fps": 25, "frames": 10, "samples": []',
    'null',
    '[]',
    '"text"',
    JSON.stringify({ frames: 10, samples: [] }),
    JSON.stringify({ fps: 0, frames: 10, samples: [] }),
    JSON.stringify({ fps: '25', frames: 10, samples: [] }),
    JSON.stringify({ fpsNum: 25, fpsDen: 0, frames: 10, samples: [] }),
    JSON.stringify({ ...ok, frames: 0 }),
    JSON.stringify({ ...ok, frames: -3 }),
    JSON.stringify({ ...ok, frames: 2.5 }),
    JSON.stringify({ ...ok, frames: '10' }),
    JSON.stringify({ ...ok, samples: null }),
    JSON.stringify({ ...ok, samples: {} }),
    JSON.stringify({ fps: 25, frames: 10 }),
  ];
  for (const text of bad) assert.deepEqual(plain(DC.parseAnalysis(text)), { error: 'resultado ilegível' }, text);
});
