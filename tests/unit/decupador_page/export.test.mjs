// The sequence plan, the FCP7 XML and FCPXML writers, naming and saving.
// Every document goes through xmllint, its references are resolved and the
// FCPXML times are read back to the exact frame counts of the plan.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, plain, clip, sample, setClips, xmllint, xmlDoc } from './harness.mjs';

// A page whose clips carry the given segments ([inF, outF, score, move]);
// samples every 5 frames, so a segment's samples are inF/5 to outF/5 - 1.
function withSegs(clips, segSpecs, settings = {}) {
  const p = load({ scenes: null });
  Object.assign(p.S, settings);
  const list = setClips(p, clips);
  p.S.segs = p.w.Array.from([]);
  list.forEach((c, ci) => {
    c.segs = p.w.Array.from((segSpecs[ci] || []).map(([inF, outF, score, move = 'static']) => ({
      ci, inF, outF, score, first: Math.floor(inF / 5), last: Math.max(Math.floor(inF / 5), Math.ceil(outF / 5) - 1), move,
    })));
    p.S.segs.push(...c.segs);
  });
  return p;
}
const at = (fpsNum, fpsDen, frames, o = {}) => ({ fpsNum, fpsDen, fps: fpsNum / fpsDen, frames, ...o });
function mk(name, a, o = {}) {
  const n = Math.ceil(a.frames / 5);
  return clip(name, { every: 5, n, frames: a.frames, a: { every: 5, ...a }, sample: o.sample, path: o.path });
}

// ------------------------------------------------------------ reading back

function frac(text) {
  const m = /^(-?\d+)(?:\/(\d+))?s$/.exec(text);
  assert.ok(m, 'time ' + text);
  return [BigInt(m[1]), BigInt(m[2] || 1)];
}
// A time at a rate as a whole frame count; fails when it is not whole.
function frames(text, r) {
  const [n, d] = frac(text);
  const num = n * BigInt(r.num), den = d * BigInt(r.den);
  assert.equal(num % den, 0n, `${text} is not whole at ${r.num}/${r.den}`);
  return Number(num / den);
}
const sub = (a, b) => {
  const [an, ad] = frac(a), [bn, bd] = frac(b);
  const n = an * bd - bn * ad, d = ad * bd;
  return `${n}/${d}s`;
};

function checkFcp7(p, text) {
  assert.equal(xmllint(text), null);
  const doc = xmlDoc(p, text);
  const ids = new Set([...doc.querySelectorAll('clipitem')].map((e) => e.getAttribute('id')));
  const full = new Set();
  for (const f of doc.querySelectorAll('file')) {
    const id = f.getAttribute('id');
    if (f.children.length) {
      assert.ok(!full.has(id), 'second full ' + id);
      full.add(id);
    } else {
      assert.ok(full.has(id), 'short file before its full element: ' + id);
    }
  }
  for (const l of doc.querySelectorAll('linkclipref')) assert.ok(ids.has(l.textContent), 'link ' + l.textContent);
  return doc;
}

function checkFcpxml(p, text, L) {
  assert.equal(xmllint(text), null);
  const doc = xmlDoc(p, text);
  const res = new Map([...doc.querySelector('resources').children].map((e) => [e.getAttribute('id'), e]));
  for (const e of doc.querySelectorAll('[ref]')) {
    if (e.tagName === 'text-style') {
      const def = e.closest('title').querySelector(`text-style-def[id="${e.getAttribute('ref')}"]`);
      assert.ok(def, 'text style ' + e.getAttribute('ref'));
    } else {
      assert.ok(res.has(e.getAttribute('ref')), 'ref ' + e.getAttribute('ref'));
    }
  }
  for (const e of doc.querySelectorAll('[format]')) assert.equal(res.get(e.getAttribute('format')).tagName, 'format');
  const sr = L.sr;
  const seq = doc.querySelector('sequence');
  assert.equal(frames(seq.getAttribute('duration'), sr), L.total);
  // Spine elements back to positions; attached items back through their parent.
  const spine = [...doc.querySelector('spine').children];
  const track1 = L.items.filter((i) => i.trk === 1);
  const clips = spine.filter((e) => e.tagName === 'asset-clip');
  assert.equal(clips.length, track1.length);
  clips.forEach((e, k) => {
    assert.equal(frames(e.getAttribute('offset'), sr), track1[k].pos);
    assert.equal(frames(e.getAttribute('duration'), sr), track1[k].len);
  });
  const attached = [];
  for (const parent of spine) {
    const ppos = frames(parent.getAttribute('offset'), sr);
    for (const kid of parent.children) {
      if (kid.tagName === 'marker') continue;
      const pos = ppos + frames(sub(kid.getAttribute('offset'), parent.getAttribute('start')), sr);
      attached.push([kid.tagName, +kid.getAttribute('lane'), pos, frames(kid.getAttribute('duration'), sr)]);
    }
  }
  const want = [
    ...L.items.filter((i) => i.trk !== 1).map((i) => ['asset-clip', i.trk - 1, i.pos, i.len]),
    ...L.titles.map((t) => ['title', t.trk - 1, t.pos, t.len]),
  ];
  const key = (x) => x.join(' ');
  assert.deepEqual(attached.map(key).sort(), want.map(key).sort());
  return doc;
}

// ----------------------------------------------------------------- tests

test('mixed rates: the longest total wins, lengths are converted, the check lists the rates', () => {
  const p = withSegs(
    [mk('a.mov', at(25, 1, 250)), mk('b.mov', at(25, 1, 250)), mk('c.mov', at(30000, 1001, 900))],
    [[[50, 100, 0.9]], [], [[0, 1, 0.5]]],
  );
  const sr = p.DC.seqRate();
  assert.deepEqual([sr.num, sr.den], [30000, 1001]);
  const L = plain(p.DC.layout(1));
  const t1 = L.items.filter((i) => i.trk === 1);
  // 250 frames at 25 fill 299 whole frames at 29.97 (299.7 of them): never
  // rounded up past the clip's last frame.
  assert.deepEqual(t1.map((i) => [i.pos, i.len]), [[0, 299], [329, 299], [658, 900]]);
  assert.equal(L.total, 1558);
  // A segment of 50 frames at 25 becomes 60; one frame at the sequence's own
  // rate stays 1; the first at p + 60 on track 3, the other on track 2.
  assert.deepEqual(L.items.filter((i) => i.trk !== 1).map((i) => [i.trk, i.pos, i.len, i.audio]), [[3, 60, 60, false], [2, 658, 1, false]]);
  assert.deepEqual(L.marks.map((m) => m.pos), [60, 658]);
  assert.deepEqual(plain(p.DC.exportChecks()), ['Taxas de quadro misturadas (25; 29,97): a sequência usa a mais comum.']);
  checkFcpxml(p, p.DC.buildFcpxml('Mix', true, 1), L);
  checkFcp7(p, p.DC.buildFcp7('Mix', true, 1));

  // Equal totals: the rate met first. No clip: 24/1 and 1920×1080.
  const q = withSegs([mk('a.mov', at(30, 1, 300)), mk('b.mov', at(25, 1, 250))], []);
  assert.equal(q.DC.seqRate().num, 30);
  q.S.clips = [];
  assert.deepEqual([q.DC.seqRate().num, q.DC.seqRate().den], [24, 1]);
  assert.deepEqual(plain(q.DC.seqSize()), { W: 1920, H: 1080 });
});

// A time-lapse at 1/2 fps: FCP7 counts it at a timebase of 1, two of those
// frames to each of its own; FCPXML gives its format its own 2 s frames.
test('a time-lapse keeps its frames\' times: counted exactly, the sequence at a rate of a frame a second or more', () => {
  const lapse = at(1, 2, 40, { timecode: '00:00:10:00' });
  const p = withSegs([mk('lapso.mov', lapse), mk('b.mov', at(30, 1, 90))], [[[10, 20, 0.9]], []]);
  // The time-lapse's 80 s outweigh the other's 3: still the sequence runs at 30.
  const sr = p.DC.seqRate();
  assert.deepEqual([sr.num, sr.den, sr.tb], [30, 1, 30]);
  assert.equal(p.DC.clipTc(p.S.clips[0].a, 5), '00:00:20:00');
  const L = plain(p.DC.layout(1));
  assert.deepEqual(L.items.filter((i) => i.trk === 1).map((i) => [i.pos, i.len, i.inF, i.outF]), [[0, 2400, 0, 80], [2430, 90, 0, 90]]);
  assert.deepEqual(L.items.filter((i) => i.trk !== 1).map((i) => [i.trk, i.pos, i.len, i.inF, i.outF]), [[3, 600, 600, 20, 40]]);
  assert.equal(L.total, 2520);

  const x7 = checkFcp7(p, p.DC.buildFcp7('Lapso', true, 1));
  const file = x7.querySelector('file[id="file-1"]');
  assert.deepEqual([file.querySelector('name').textContent, file.querySelector(':scope > rate > timebase').textContent,
    file.querySelector(':scope > duration').textContent, file.querySelector('timecode > frame').textContent], ['lapso.mov', '1', '80', '10']);
  const cut = [...x7.querySelectorAll('clipitem')].find((c) => c.parentElement === x7.querySelectorAll('video > track')[2]);
  assert.deepEqual(['start', 'end', 'in', 'out'].map((k) => +cut.querySelector(':scope > ' + k).textContent), [600, 1200, 20, 40]);

  const xx = checkFcpxml(p, p.DC.buildFcpxml('Lapso', true, 1), L);
  const asset = xx.querySelector('asset[name="lapso"]');
  assert.equal(xx.querySelector(`format[id="${asset.getAttribute('format')}"]`).getAttribute('frameDuration'), '2/1s');
  assert.deepEqual(['start', 'duration'].map((k) => asset.getAttribute(k)), ['10s', '80s']);
  const seg = xx.querySelector('asset-clip[lane="2"]');
  assert.deepEqual(['offset', 'start', 'duration'].map((k) => seg.getAttribute(k)), ['30s', '30s', '20s']);

  // Time-lapses alone: the sequence at the timebase they are counted in.
  const q = withSegs([mk('lapso.mov', lapse), mk('lento.mov', at(2, 5, 10))], [[], [[2, 6, 0.9]]]);
  const qr = q.DC.seqRate();
  assert.deepEqual([qr.num, qr.den, qr.tb], [1, 1, 1]);
  const QL = plain(q.DC.layout(0));
  // 2/5 fps: frames of 2.5 s, counted at 2 a second, five to each.
  assert.deepEqual(QL.items.map((i) => [i.trk, i.pos, i.len, i.inF, i.outF]), [[1, 0, 80, 0, 80], [1, 80, 25, 0, 50], [3, 85, 10, 10, 30]]);
  const q7 = checkFcp7(q, q.DC.buildFcp7('Lapsos', true, 0));
  assert.equal(q7.querySelector('sequence > rate > timebase').textContent, '1');
  assert.deepEqual([...q7.querySelectorAll('file > rate > timebase')].map((t) => t.textContent), ['1', '2']);
  checkFcpxml(q, q.DC.buildFcpxml('Lapsos', true, 0), QL);
});

test('sequence size: the most frequent, the first on a tie', () => {
  const size = (dims) => {
    const p = withSegs(dims.map(([W, H], i) => mk(`c${i}.mov`, at(25, 1, 50, { width: W, height: H }))), []);
    return plain(p.DC.seqSize());
  };
  assert.deepEqual(size([[1280, 720], [3840, 2160], [3840, 2160]]), { W: 3840, H: 2160 });
  assert.deepEqual(size([[1280, 720], [3840, 2160]]), { W: 1280, H: 720 });
});

test('tracks layout: titles sorted, one set per clip, segment tracks by score', () => {
  const p = withSegs(
    [mk('FX3_0001.MP4', at(25, 1, 50)), mk('FX3_0002.MP4', at(25, 1, 50)), mk('GH5_1.MOV', at(25, 1, 50))],
    [[[0, 20, 0.8], [25, 45, 0.79]], [[10, 12, 0.95]], []],
  );
  const L = plain(p.DC.layout(1));
  assert.deepEqual(L.items.map((i) => [i.trk, i.pos, i.len]), [[1, 0, 50], [3, 0, 20], [2, 25, 20], [1, 75, 50], [3, 85, 2], [1, 150, 50]]);
  // Scene runs without labels or motion read TAKE; by track, then position.
  assert.deepEqual(L.titles.map((t) => [t.trk, t.text, t.pos, t.len]), [
    [4, 'TAKE', 0, 50], [4, 'TAKE', 75, 50], [4, 'TAKE', 150, 50],
    [5, 'FX3', 0, 50], [5, 'FX3', 75, 50], [5, 'GH5', 150, 50],
  ]);
  assert.equal(L.tracks, 5);
  // Without the gap nothing is added between clips.
  const L0 = plain(p.DC.layout(0));
  assert.deepEqual(L0.items.filter((i) => i.trk === 1).map((i) => i.pos), [0, 50, 100]);
  assert.deepEqual(L0.titles.filter((t) => t.trk === 5).map((t) => [t.text, t.pos, t.len]), [['FX3', 0, 50], ['FX3', 50, 50], ['GH5', 100, 50]]);

  const doc = checkFcpxml(p, p.DC.buildFcpxml('T', false, 1), L);
  const spine = [...doc.querySelector('spine').children];
  assert.deepEqual(spine.map((e) => e.tagName), ['asset-clip', 'gap', 'asset-clip', 'gap', 'asset-clip']);
  assert.equal(spine[1].getAttribute('name'), 'Respiro');
  assert.equal(spine[1].getAttribute('start'), '3600s');
  checkFcp7(p, p.DC.buildFcp7('T', true, 1));
});

// Neighbouring clips of one camera whose scenes read alike: each clip keeps
// its own titles, none runs into the next clip, in both documents.
test('tracks layout: every title lies within its own clip, in both writers', () => {
  // Clips of one camera whose neighbouring ends read alike ([rate, the sample
  // from which the camera pans]), at the sequence's rate and at rates whose
  // lengths round (a 30 fps clip in a 25 fps sequence: its pan run, rounded
  // at both ends, would reach a frame past the clip), with every gap.
  const cases = [
    [[[at(25, 1, 150)], [at(25, 1, 79)]], [0, 1, 2]],
    [[[at(30000, 1001, 181)], [at(25, 1, 153)], [at(30000, 1001, 95)]], [0, 1]],
    [[[at(30, 1, 100), 9], [at(25, 1, 300), 0], [at(25, 1, 60), 0]], [0, 1]],
  ];
  for (const [specs, gaps] of cases) {
    const p = withSegs(specs.map(([a], i) => mk(`FX3_000${i}.MP4`, a)), []);
    specs.forEach(([, pan], i) => {
      if (pan !== undefined) p.S.clips[i].a.samples.forEach((s, k) => { if (k >= pan) s.move = 'panL'; });
    });
    for (const gap of gaps) {
      const what = `${specs.map(([a]) => `${a.fpsNum}/${a.fpsDen}:${a.frames}`).join(' ')} gap ${gap}`;
      const L = plain(p.DC.layout(gap));
      const clips = L.items.filter((i) => i.trk === 1).map((i) => [i.pos, i.pos + i.len]);
      const within = ([s, e]) => clips.findIndex(([cs, ce]) => s >= cs && e <= ce && e > s);
      // Each clip starts with its own scene label and camera title.
      for (const trk of [4, 5]) {
        const ts = L.titles.filter((t) => t.trk === trk);
        assert.ok(ts.every((t) => within([t.pos, t.pos + t.len]) >= 0), `${what} track ${trk}: ${JSON.stringify(ts)}`);
        assert.deepEqual(clips.map(([cs]) => ts.some((t) => t.pos === cs)), clips.map(() => true), `${what} track ${trk}`);
      }
      assert.deepEqual(L.titles.filter((t) => t.trk === 5).map((t) => [t.pos, t.pos + t.len]), clips, what);

      // FCP7: each generator item between the start and end of a track-1 clip item.
      const d7 = checkFcp7(p, p.DC.buildFcp7('S', false, gap));
      const track1 = [...d7.querySelectorAll('video > track')][0];
      const spans7 = [...track1.querySelectorAll(':scope > clipitem')].map((c) => ['start', 'end'].map((k) => +c.querySelector(':scope > ' + k).textContent));
      assert.deepEqual(spans7, clips, what);
      const gens = [...d7.querySelectorAll('generatoritem')].map((g) => ['start', 'end'].map((k) => +g.querySelector(':scope > ' + k).textContent));
      assert.equal(gens.length, L.titles.length, what);
      assert.ok(gens.every((g) => within(g) >= 0), `${what}: ${JSON.stringify(gens)}`);

      // FCPXML: every title on a clip, no longer than it and not before its
      // start, and each clip with a scene label at its own start.
      const dx = checkFcpxml(p, p.DC.buildFcpxml('S', false, gap), L);
      const sr = L.sr;
      const parents = [...dx.querySelectorAll('spine > asset-clip')];
      assert.equal(parents.length, clips.length, what);
      parents.forEach((clip) => {
        const len = frames(clip.getAttribute('duration'), sr);
        const titles = [...clip.querySelectorAll(':scope > title')].map((t) => ({
          lane: +t.getAttribute('lane'), name: t.getAttribute('name'),
          from: frames(sub(t.getAttribute('offset'), clip.getAttribute('start')), sr), dur: frames(t.getAttribute('duration'), sr),
        }));
        for (const t of titles) assert.ok(t.from >= 0 && t.from + t.dur <= len, `${what}: ${JSON.stringify(t)} in ${len}`);
        assert.ok(titles.some((t) => t.lane === 3 && t.from === 0), `${what}: ${JSON.stringify(titles)}`);
        assert.ok(titles.some((t) => t.lane === 4 && t.from === 0 && t.dur === len && t.name === 'FX3'), what);
      });
      assert.equal(dx.querySelectorAll('gap > title').length, 0, what);
    }
  }
});

test('tracks layout: each cut names as much media as it lasts, lies over its segment, stays inside its file and meets the next', () => {
  // A clip of 175 frames at each rate under a sequence set by a long clip at
  // another; segments from many points of it, short or running to its end,
  // each right after another where there is room, as the clip's own frames
  // and as stabilized movies that end with them.
  const RATES = [[24000, 1001], [25, 1], [30000, 1001], [50, 1], [60000, 1001], [30, 1]];
  const SEQS = [[10, 1], [24000, 1001], [25, 1], [60000, 1001]];
  const FRAMES = 175;
  const p = load({ scenes: null });
  // n sequence frames less f source frames, as a fraction of a sequence frame.
  const diff = (n, f, cr, sr) => [BigInt(n) * BigInt(sr.den * cr.num) - BigInt(f) * BigInt(sr.num * cr.den), BigInt(sr.den * cr.num)];
  const atMost = ([x, d], tol) => x <= BigInt(tol) * d && -x <= BigInt(tol) * d;
  let cases = 0;
  for (const [sn, sd] of SEQS) {
    for (const [cn, cd] of RATES) {
      if (sn === cn && sd === cd) continue;
      for (const inF of [0, 1, 2, 3, 50, 78, 101, 150, 163]) {
        for (const outF of [Math.min(inF + 17, FRAMES), FRAMES]) {
          for (const stab of [false, true]) {
            const list = setClips(p, [mk('seq.mov', at(sn, sd, 5000)), mk('c.mov', at(cn, cd, FRAMES))]);
            const spans = inF >= 13 ? [[inF - 13, inF], [inF, outF]] : [[inF, outF]];
            list[0].segs = p.w.Array.from([]);
            list[1].segs = p.w.Array.from(spans.map(([i, o]) => ({ ci: 1, inF: i, outF: o, score: 0.9, first: 0, last: 0, move: 'static' })));
            p.S.segs = p.w.Array.from(list[1].segs);
            p.S.stab = stab ? new p.w.Map(list[1].segs.map((g) => [g, { path: `/s/c_${g.inF}_stab.mov`, from: Math.max(0, g.inF - 2), to: g.outF }])) : null;
            const L = p.DC.layout(0);
            p.S.stab = null;
            const whole = L.items.find((i) => i.trk === 1 && i.src.name === 'c.mov'), cuts = L.items.filter((i) => i.trk !== 1);
            const cr = p.DC.rate(list[1].a), sr = L.sr;
            assert.equal(cuts.length, spans.length);
            cuts.forEach((cut, k) => {
              const pos = cut.pos - whole.pos, end = pos + cut.len, [i, o] = spans[k];
              const what = `${cn}/${cd} in ${sn}/${sd}, ${i}–${o}${stab ? ' stabilized' : ''}: ${pos}+${cut.len} of ${whole.len}`;
              assert.ok(atMost(diff(cut.len, cut.outF - cut.inF, cr, sr), 1), `${what}: not as long as its media`);
              assert.ok(atMost(diff(end, o, cr, sr), 1), `${what}: does not end with its segment`);
              const [x, d] = diff(pos, i, cr, sr);
              assert.ok(x < d && -x < d, `${what}: does not start at its segment`);
              assert.ok(diff(cut.len, cut.src.a.frames - cut.inF, cr, sr)[0] <= 0n, `${what}: runs past its file`);
              assert.ok(end <= whole.len + 1, `${what}: runs past its clip`);
              if (k > 0) assert.ok(cuts[k - 1].pos + cuts[k - 1].len <= cut.pos, `${what}: overlaps the cut before`);
            });
            cases++;
          }
        }
      }
    }
  }
  assert.equal(cases, (4 * 6 - 3) * 9 * 2 * 2);
});

test('cuts layout: only the segments, with their audio and a mark each', () => {
  const p = withSegs(
    [mk('a.mov', at(25, 1, 100)), mk('b.mov', at(25, 1, 100, { audio: 0 }))],
    [[[0, 25, 0.9], [50, 60, 0.7]], [[5, 30, 0.85]]],
    { layout: 'cuts' },
  );
  assert.deepEqual(plain(p.DC.usedClips().map((c) => c.name)), ['a.mov', 'b.mov']);
  const L = plain(p.DC.layout(2));
  assert.equal(L.tracks, 1);
  assert.deepEqual(L.items.map((i) => [i.trk, i.inF, i.outF, i.pos, i.len, i.audio]), [
    [1, 0, 25, 0, 25, true], [1, 50, 60, 75, 10, true], [1, 5, 30, 135, 25, false],
  ]);
  assert.deepEqual(L.titles, []);
  assert.deepEqual(L.marks.map((m) => m.pos), [0, 75, 135]);
  assert.equal(L.total, 160);

  // FCPXML: one marker at each clip's own start, one source frame long.
  const doc = checkFcpxml(p, p.DC.buildFcpxml('Cortes', true, 2), L);
  const clips = [...doc.querySelectorAll('spine > asset-clip')];
  assert.deepEqual(clips.map((c) => [...c.children].map((k) => [k.tagName, k.getAttribute('start'), k.getAttribute('duration')])), [
    [['marker', '0s', '1/25s']], [['marker', '2s', '1/25s']], [['marker', '1/5s', '1/25s']],
  ]);
  assert.equal(clips[0].querySelector('marker').getAttribute('value'), 'Nota 90% · TAKE');
  // FCP7: one sequence marker per segment.
  const d7 = checkFcp7(p, p.DC.buildFcp7('Cortes', true, 2));
  assert.deepEqual([...d7.querySelectorAll('sequence > marker')].map((m) => [m.querySelector('in').textContent, m.querySelector('out').textContent]), [
    ['0', '-1'], ['75', '-1'], ['135', '-1'],
  ]);
  // Without markers, none at all.
  assert.equal(xmlDoc(p, p.DC.buildFcpxml('x', false, 2)).querySelectorAll('marker').length, 0);
  assert.equal(xmlDoc(p, p.DC.buildFcp7('x', false, 2)).querySelectorAll('marker').length, 0);
  assert.match(p.DC.exportSummary(), /^3 trechos de 2 clipes · 00:02 no total\. Os arquivos originais continuam onde estão \(o XML só aponta para eles\)\.$/);
});

test('FCP7: line breaks, numbering, one full file then ids, links, disabled text tracks, no audio', () => {
  const p = withSegs(
    [mk('A & B.mov', at(25, 1, 50, { timecode: '01:00:00:00' })), mk('mudo.mov', at(30000, 1001, 40, { audio: 0, timecode: '00:10:00;00' }))],
    [[[0, 20, 0.9], [25, 50, 0.5]], [[0, 30, 0.9]]],
  );
  const text = p.DC.buildFcp7('Seq "1"', true, 0);
  const doc = checkFcp7(p, text);
  const lines = text.split('\n');
  assert.equal(lines[0], '<?xml version="1.0" encoding="UTF-8"?>');
  assert.equal(lines[1], '<!DOCTYPE xmeml>');
  assert.equal(lines[2], '<xmeml version="5">');
  assert.match(lines[3], /^<sequence id="sequence-1"><name>Seq &quot;1&quot;<\/name><duration>83<\/duration><rate><timebase>25<\/timebase><ntsc>FALSE<\/ntsc><\/rate><timecode><rate><timebase>25<\/timebase><ntsc>FALSE<\/ntsc><\/rate><string>01:00:00:00<\/string><frame>90000<\/frame><displayformat>NDF<\/displayformat><\/timecode><marker>.*<media><video><format>.*<\/format><track>$/);
  // Track 1: two clip items; tracks 2 and 3 one each; 4 and 5 switched off;
  // the audio track holds the one clip with sound.
  const rest = lines.slice(4).join('\n');
  assert.match(rest, /^<clipitem id="clipitem-v1">.*<\/clipitem>\n<clipitem id="clipitem-v4">.*<\/clipitem>\n<\/track><track>\n<clipitem id="clipitem-v3">.*\n<\/track><track>\n<clipitem id="clipitem-v2">.*<\/clipitem>\n<clipitem id="clipitem-v5">.*\n<\/track><track><enabled>FALSE<\/enabled>\n<generatoritem id="title-1">.*<\/generatoritem>\n<generatoritem id="title-2">.*\n<\/track><track><enabled>FALSE<\/enabled>\n<generatoritem id="title-3">.*<\/generatoritem>\n<generatoritem id="title-4">.*\n<\/track><\/video><audio><track>\n<clipitem id="clipitem-a1">.*<\/clipitem>\n<\/track><\/audio><\/media><\/sequence>\n<\/xmeml>\n$/);

  const files = [...doc.querySelectorAll('file')];
  assert.deepEqual(files.map((f) => [f.getAttribute('id'), f.children.length > 0]), [
    ['file-1', true], ['file-2', true], ['file-1', false], ['file-1', false], ['file-2', false], ['file-1', false],
  ]);
  const f1 = files[0], f2 = files[1];
  assert.equal(f1.querySelector('name').textContent, 'A & B.mov');
  assert.equal(f1.querySelector('pathurl').textContent, 'file://localhost/footage/A%20%26%20B.mov');
  assert.equal(f1.querySelector('timecode > frame').textContent, '90000');
  assert.equal(f1.querySelector('channelcount').textContent, '2');
  assert.equal(f1.querySelector('samplerate').textContent, '48000');
  // The drop-frame clip: its start in frames, DF, NTSC, and no audio at all.
  assert.equal(f2.querySelector('timecode > string').textContent, '00:10:00;00');
  assert.equal(f2.querySelector('timecode > frame').textContent, '17982');
  assert.equal(f2.querySelector('timecode > displayformat').textContent, 'DF');
  assert.equal(f2.querySelector('rate > ntsc').textContent, 'TRUE');
  assert.equal(f2.querySelector('media > audio'), null);
  const v4 = doc.querySelector('clipitem[id="clipitem-v4"]');
  assert.equal(v4.querySelector('link'), null);
  assert.equal(doc.querySelector('clipitem[id="clipitem-a4"]'), null);
  // 40 frames at 29.97 are 33 at 25; its segment of 30 frames becomes 25.
  assert.deepEqual(['start', 'end', 'in', 'out', 'duration'].map((k) => v4.querySelector(':scope > ' + k).textContent), ['50', '83', '0', '40', '40']);
  const v5 = doc.querySelector('clipitem[id="clipitem-v5"]');
  assert.deepEqual(['start', 'end', 'in', 'out'].map((k) => v5.querySelector(':scope > ' + k).textContent), ['50', '75', '0', '30']);

  // Links of the clip with sound: video on its track with its place there,
  // then the audio clip item.
  const links = (id) => [...doc.querySelector(`clipitem[id="${id}"]`).querySelectorAll('link')].map((l) => [...l.children].map((c) => c.textContent).join(' '));
  const want = ['clipitem-v1 video 1 1', 'clipitem-a1 audio 1 1'];
  assert.deepEqual(links('clipitem-v1'), want);
  assert.deepEqual(links('clipitem-a1'), want);
  const a1 = doc.querySelector('clipitem[id="clipitem-a1"]');
  assert.equal(a1.querySelector('sourcetrack').textContent, 'audio1');
  // Titles: text, switched-off tracks, white 42-point text; each clip has
  // its own camera title, even where the two read alike.
  const t3 = doc.querySelector('generatoritem[id="title-3"]');
  assert.deepEqual(['name', 'duration', 'start', 'end', 'in', 'out'].map((k) => t3.querySelector(':scope > ' + k).textContent), ['CÂMERA', '50', '0', '50', '0', '50']);
  const t4 = doc.querySelector('generatoritem[id="title-4"]');
  assert.deepEqual(['name', 'start', 'end'].map((k) => t4.querySelector(':scope > ' + k).textContent), ['CÂMERA', '50', '83']);
  assert.equal(t3.querySelector('parameter value').textContent, 'CÂMERA');
  assert.equal(t3.querySelectorAll('parameter').length, 3);
  const own = (t) => (t.firstElementChild && t.firstElementChild.tagName === 'enabled' ? t.firstElementChild.textContent : null);
  assert.deepEqual([...doc.querySelectorAll('video > track')].map(own), [null, null, null, 'FALSE', 'FALSE']);
  // Markers: comment then name, at the segment's position.
  const mk0 = doc.querySelector('sequence > marker');
  assert.deepEqual([...mk0.children].map((c) => c.tagName), ['comment', 'name', 'in', 'out']);
  assert.equal(mk0.querySelector('name').textContent, 'Nota 90% · TAKE');
  assert.match(mk0.querySelector('comment').textContent, /^Rivivuzev · foco \d\.\d\d · exposição \d\.\d\d · movimento \d\.\d\d$/);
  assert.deepEqual(plain(p.DC.exportChecks()), [
    'Taxas de quadro misturadas (25; 29,97): a sequência usa a mais comum.',
  ]);
});

test('FCPXML: resources in first-needed order, two assets per path, exact times and stable ids', () => {
  const p = withSegs(
    [mk('a.mov', at(30000, 1001, 300, { timecode: '00:10:00;00' })), mk('b.MP4', at(25, 1, 50, { width: 1280, height: 720, audio: 1, audioRate: 44100 }))],
    [[[0, 150, 0.9], [150, 300, 0.7]], [[0, 1, 0.95]]],
  );
  const L = plain(p.DC.layout(0));
  const text = p.DC.buildFcpxml('Seq', true, 0);
  const doc = checkFcpxml(p, text, L);
  const lines = text.split('\n');
  assert.deepEqual(lines.slice(0, 4), ['<?xml version="1.0" encoding="UTF-8"?>', '<!DOCTYPE fcpxml>', '<fcpxml version="1.10">', '<resources>']);
  assert.deepEqual(lines.slice(-3), ['</spine></sequence></project></event></library>', '</fcpxml>', '']);
  const res = [...doc.querySelector('resources').children].map((e) => e.getAttribute('id'));
  // Sequence format; then a's asset with sound, b's format and asset; then
  // along the spine: a's video-only asset, the title effect, b's video-only.
  assert.deepEqual(res, ['r1', 'a1', 'r2', 'a2', 'a3', 'e6', 'a4']);
  assert.equal(lines.indexOf('<resources>'), 3);
  assert.equal(lines[4 + res.length], '</resources>');
  const byId = (id) => doc.querySelector(`[id="${id}"]`);
  assert.deepEqual(['frameDuration', 'width', 'height'].map((k) => byId('r1').getAttribute(k)), ['1001/30000s', '1920', '1080']);
  assert.equal(byId('r2').getAttribute('frameDuration'), '1/25s');
  assert.deepEqual(['name', 'start', 'duration', 'hasAudio', 'audioChannels', 'audioRate', 'format'].map((k) => byId('a1').getAttribute(k)), [
    'a', '2999997/5000s', '1001/100s', '1', '2', '48000', 'r1',
  ]);
  assert.deepEqual(['name', 'hasAudio', 'audioChannels', 'audioRate', 'format'].map((k) => byId('a2').getAttribute(k)), ['b', '1', '1', '44100', 'r2']);
  assert.deepEqual(['hasAudio', 'audioSources'].map((k) => byId('a3').getAttribute(k)), ['0', null]);
  assert.equal(byId('a3').querySelector('media-rep').getAttribute('src'), 'file:///footage/a.mov');
  assert.equal(byId('e6').getAttribute('uid'), '.../Titles.localized/Bumper:Opener.localized/Basic Title.localized/Basic Title.moti');

  const seq = doc.querySelector('sequence');
  assert.deepEqual(['format', 'tcStart', 'tcFormat'].map((k) => seq.getAttribute(k)), ['r1', '18018/5s', 'NDF']);
  assert.equal(doc.querySelector('event').getAttribute('name'), 'Rivivuzev');
  assert.equal(doc.querySelector('project').getAttribute('name'), 'Seq');
  const [ca, cb] = doc.querySelectorAll('spine > asset-clip');
  assert.deepEqual(['ref', 'offset', 'name', 'start', 'duration', 'format', 'tcFormat'].map((k) => ca.getAttribute(k)), [
    'a1', '0s', 'a.mov', '2999997/5000s', '1001/100s', 'r1', 'DF',
  ]);
  // 50 frames at 25 fill 59 whole frames at 29.97 (59.94 of them): rounded
  // up, the clip would end after its last frame. Its start is its timecode (0).
  assert.deepEqual(['offset', 'start', 'duration', 'tcFormat'].map((k) => cb.getAttribute(k)), ['1001/100s', '0s', '59059/30000s', 'NDF']);
  // Inside a clip: attached items first (tracks 2 and 3, then titles), then markers.
  assert.deepEqual([...ca.children].map((k) => k.tagName + (k.getAttribute('lane') || '')), [
    'asset-clip2', 'asset-clip1', 'title3', 'title4', 'marker', 'marker',
  ]);
  const seg = ca.children[0];
  assert.deepEqual(['ref', 'lane', 'offset', 'start'].map((k) => seg.getAttribute(k)), ['a3', '2', '2999997/5000s', '2999997/5000s']);
  const t = [...ca.querySelectorAll('title')];
  assert.deepEqual(t.map((x) => [x.getAttribute('ref'), x.getAttribute('enabled'), x.getAttribute('start'), x.querySelector('text-style').getAttribute('ref')]), [
    ['e6', '0', '3600s', 'ts1'], ['e6', '0', '3600s', 'ts2'],
  ]);
  assert.deepEqual([...t[1].querySelector('text-style-def text-style').attributes].map((a) => a.name + '=' + a.value), ['font=Helvetica', 'fontSize=42', 'fontColor=1 1 1 1']);
  const marks = [...ca.querySelectorAll(':scope > marker')];
  assert.deepEqual(marks.map((m) => [m.getAttribute('start'), m.getAttribute('duration')]), [
    ['2999997/5000s', '1001/30000s'], [fracAdd('2999997/5000s', 150, 30000, 1001), '1001/30000s'],
  ]);
  // A segment shorter than one sequence frame after conversion still lasts one.
  const tiny = L.items.find((i) => i.src.name === 'b.MP4' && i.trk !== 1);
  assert.deepEqual([tiny.len, tiny.trk], [1, 3]);
});

function fracAdd(text, n, num, den) {
  const [a, b] = frac(text);
  let x = a * BigInt(num) + BigInt(n) * BigInt(den) * b, y = b * BigInt(num);
  const g = (u, v) => (v ? g(v, u % v) : u);
  const d = g(x, y);
  return `${x / d}/${y / d}s`;
}

test('half-open spans: an item or mark at the boundary of two spine elements belongs to the one that begins there', () => {
  // Clip a: 4 frames at 30 in a 25 fps sequence is 3 frames long; its
  // segment from frame 3 lands at round(2.5) = 3, where clip b begins.
  const p = withSegs([mk('a.mov', at(30, 1, 4)), mk('FX6_b.mov', at(25, 1, 100))], [[[3, 4, 0.5]], []]);
  const L = plain(p.DC.layout(0));
  assert.deepEqual(L.items.map((i) => [i.trk, i.pos, i.len]), [[1, 0, 3], [2, 3, 1], [1, 3, 100]]);
  const doc = checkFcpxml(p, p.DC.buildFcpxml('H', true, 0), L);
  const [ca, cb] = doc.querySelectorAll('spine > asset-clip');
  const kids = (c) => [...c.children].map((k) => k.tagName + ':' + (k.getAttribute('name') || k.getAttribute('value')));
  assert.deepEqual(kids(ca), ['title:TAKE', 'title:CÂMERA']);
  assert.deepEqual(kids(cb), ['asset-clip:a.mov', 'title:TAKE', 'title:FX6', 'marker:Nota 50% · TAKE']);
  // b's local time starts at 0s: the segment and mark sit at its start.
  assert.equal(cb.querySelector('asset-clip').getAttribute('offset'), '0s');
  assert.equal(cb.querySelector('marker').getAttribute('start'), '0s');
  assert.equal(doc.querySelectorAll('marker').length, 1);
});

test('stabilized outputs: segments point at the new files, whole clips at the camera files', () => {
  const p = withSegs([mk('A001.MP4', at(30000, 1001, 600, { timecode: '00:09:59;00' }))], [[[100, 200, 0.9]]]);
  const seg = p.S.segs[0];
  p.S.stab = new p.w.Map([[seg, { path: 'C:\\Shoot\\Stabilizeds\\A001_01_x_stab.mov', from: 70, to: 230 }]]);
  const c = plain(p.DC.cutSource(seg));
  assert.equal(c.src.path, 'C:\\Shoot\\Stabilizeds\\A001_01_x_stab.mov');
  assert.equal(c.src.name, 'A001_01_x_stab.mov');
  assert.deepEqual([c.inF, c.outF, c.src.a.frames, c.src.a.timecode], [30, 130, 160, '00:10:01;10']);
  assert.equal(p.S.clips[0].a.frames, 600);
  const L = plain(p.DC.layout(1));
  assert.deepEqual(L.items.map((i) => i.src.name), ['A001.MP4', 'A001_01_x_stab.mov']);
  const d7 = checkFcp7(p, p.DC.buildFcp7('S', true, 1));
  assert.deepEqual([...d7.querySelectorAll('pathurl')].map((e) => e.textContent), [
    'file://localhost/footage/A001.MP4', 'file://localhost/C:/Shoot/Stabilizeds/A001_01_x_stab.mov',
  ]);
  const dx = checkFcpxml(p, p.DC.buildFcpxml('S', true, 1), L);
  const stab = dx.querySelector('spine > asset-clip > asset-clip');
  assert.equal(dx.querySelector(`[id="${stab.getAttribute('ref')}"] media-rep`).getAttribute('src'), 'file:///C:/Shoot/Stabilizeds/A001_01_x_stab.mov');
  p.S.stab = null;
  assert.equal(plain(p.DC.cutSource(seg)).src.name, 'A001.MP4');
});

test('marker texts', () => {
  const p = withSegs(
    [mk('a.mov', at(25, 1, 50), { sample: () => ({ m: [80, 60, 40, 70, 50, 45, 50, 0, 90] }) })],
    [[[0, 50, 0.8649, 'panL']]],
  );
  const seg = p.S.segs[0];
  assert.equal(p.DC.markerName(seg), 'Nota 86% · PAN P/ ESQUERDA');
  // focus (48 + 9 + 10)/100, exposure (35 + 15 + 20)/100, motion (63 + 30)/100
  assert.equal(p.DC.markerNote(seg), 'Rivivuzev · foco 0.67 · exposição 0.70 · movimento 0.93');
});

test('escaping, forbidden characters and file addresses', () => {
  const p = load({ scenes: null });
  const rows = [
    [`a & b <c> "d" 'e'`, `a &amp; b &lt;c&gt; &quot;d&quot; 'e'`],
    ['tab\tlf\ncr\r', 'tab\tlf\ncr\r'],
    ['\u0000\u0001\u0008\u000b\u000c\u001f!', '!'],
    ['x\uFFFEy\uFFFFz', 'xyz'],
    ['lone \uD800 high, lone \uDC00 low, pair \uD83D\uDE00', 'lone  high, lone  low, pair \uD83D\uDE00'],
    ['\uDC00\uDC00\uD800\uD800', ''],
    [42, '42'],
  ];
  for (const [v, want] of rows) assert.equal(p.DC.esc(v), want, JSON.stringify(v));
  const urls = [
    ['C:\\Vídeos\\Take 1.mov', true, 'file://localhost/C:/V%C3%ADdeos/Take%201.mov'],
    ['C:\\Vídeos\\Take 1.mov', false, 'file:///C:/V%C3%ADdeos/Take%201.mov'],
    ['/home/ana/clip#1 (b)!.mp4', false, "file:///home/ana/clip%231%20(b)!.mp4"],
    ["/x/a'b~c*d_e-f.g:h", true, "file://localhost/x/a'b~c*d_e-f.g:h"],
    ['/x/100%&?=+@;,$[].mov', false, 'file:///x/100%25%26%3F%3D%2B%40%3B%2C%24%5B%5D.mov'],
    ['/x/😀\uD800.mov', false, 'file:///x/%F0%9F%98%80%EF%BF%BD.mov'],
  ];
  for (const [path, host, want] of urls) assert.equal(p.DC.fileUrl(path, host), want, path);

  // Names, camera tags and file names with every kind of character still
  // give well-formed documents.
  const bad = 'a\u0001<&>"\'\uD800\uFFFF';
  for (const layout of ['tracks', 'cuts']) {
    const q = withSegs([mk(`clip${bad}.mov`, at(25, 1, 50, { camera: bad, timecode: bad }), { path: `/f/${bad}.mov` })], [[[0, 50, 0.9]]], { layout });
    const seven = q.DC.buildFcp7(bad, true, 1);
    const fx = q.DC.buildFcpxml(bad, true, 1);
    checkFcp7(q, seven);
    checkFcpxml(q, fx, plain(q.DC.layout(1)));
    assert.equal(xmlDoc(q, fx).querySelector('project').getAttribute('name'), `a<&>"'`);
    assert.ok(!/[\u0001\uFFFF]/.test(seven + fx));
  }
});

test('saving: name fallback, file name rule, dc_save arguments and the outcome', async () => {
  const p = withSegs([mk('a.mov', at(25, 1, 50))], [[[0, 50, 0.9]]]);
  const names = [
    ['  ', 'xml', 'Rivivuzev', 'Rivivuzev.xml'],
    ['', 'fcpxml', 'Rivivuzev', 'Rivivuzev.fcpxml'],
    [' A/B: C ', 'xml', 'A/B: C', 'A-B- C.xml'],
    ['a\\b*?"<>|c', 'fcpxml', 'a\\b*?"<>|c', 'a-b-c.fcpxml'],
    ['Rivivuzev - Selecionados', 'xml', 'Rivivuzev - Selecionados', 'Rivivuzev - Selecionados.xml'],
  ];
  for (const [text, ext, name, file] of names) {
    const fmt = ext === 'xml' ? 'fcp7' : 'fcpxml';
    assert.equal(p.DC.exportName(text), name);
    const req = plain(p.DC.saveRequest(fmt, text, true, 1));
    assert.deepEqual([req.name, req.ext, req.label], [file, ext, ext === 'xml' ? 'FCP7 XML' : 'FCPXML']);
    assert.equal(req.content, fmt === 'fcp7' ? p.DC.buildFcp7(name, true, 1) : p.DC.buildFcpxml(name, true, 1));
  }

  p.handle('dc_save', () => '/home/ana/Saída/Rivivuzev.xml');
  assert.equal(await p.DC.saveExport('fcp7', '', true, 1), '/home/ana/Saída/Rivivuzev.xml');
  assert.deepEqual(Object.keys(p.calls.at(-1).args), ['content', 'name', 'ext', 'label']);
  assert.deepEqual(p.toasts.at(-1), { msg: 'Exportado: Rivivuzev.xml', err: false });
  p.handle('dc_save', () => null);
  assert.equal(await p.DC.saveExport('fcpxml', 'x', false, 0), null);
  assert.equal(p.toasts.length, 1);
  p.handle('dc_save', () => Promise.reject('não consegui gravar: Permission denied (os error 13)'));
  assert.equal(await p.DC.saveExport('fcpxml', 'x', false, 0), false);
  assert.deepEqual(p.toasts.at(-1), { msg: 'não consegui gravar: Permission denied (os error 13)', err: true });
});

// When each of `frames` frames starts at `rate`, and when the last ends:
// from frame `slow` on, each lasts two frames of the rate (a phone that
// halved its rate, or dropped every other frame).
function frameTimes(frames, rate, slow = frames) {
  const t = [0];
  for (let k = 1; k <= frames; k++) t.push(t[k - 1] + (k > slow ? 2 : 1) / rate);
  return t;
}

test('the dialog summary and checks', () => {
  const p = withSegs(
    [
      mk('a.mov', at(25, 1, 250, { timecode: '' })),
      mk('b.mov', at(177000, 2953, 300, { timecode: undefined, times: frameTimes(300, 177000 / 2953, 200) })),
      mk('c.mov', at(30000, 1001, 300)),
      { path: '/f/d.mov', name: 'd.mov', a: null },
    ],
    [[[0, 100, 0.9], [120, 200, 0.5]], [[0, 50, 0.8]], []],
    { thr: 65 },
  );
  assert.equal(p.DC.exportSummary(),
    '3 clipes inteiros na trilha 1 · 2 trechos 80%+ na 3 · 1 entre 65% e 80% na 2 · o que é cada cena na 4 · câmera na 5 (as de texto vêm desligadas para não cobrir a imagem). Os arquivos originais continuam onde estão.');
  assert.deepEqual(plain(p.DC.exportChecks()), [
    '2 clipe(s) sem timecode no arquivo: entram começando em 00:00:00:00.',
    'Taxas de quadro misturadas (25; 59,94; 29,97): a sequência usa a mais comum.',
    '1 clipe(s) com taxa de quadros variável (b.mov): confira o primeiro corte de cada um no editor.',
  ]);
  // "Só os trechos" looks only at the clips with segments.
  p.S.layout = 'cuts';
  assert.deepEqual(plain(p.DC.exportChecks()), [
    '2 clipe(s) sem timecode no arquivo: entram começando em 00:00:00:00.',
    'Taxas de quadro misturadas (25; 59,94): a sequência usa a mais comum.',
    '1 clipe(s) com taxa de quadros variável (b.mov): confira o primeiro corte de cada um no editor.',
  ]);
  // 100 + 80 frames at 25 and 50 at 59.94: 7.2 + 0.83 s.
  assert.equal(p.DC.exportSummary(), '3 trechos de 2 clipes · 00:08 no total. Os arquivos originais continuam onde estão (o XML só aponta para eles).');
  assert.equal(p.DC.mmss(59.6), '01:00');
  assert.equal(p.DC.mmss(3599.4), '59:59');
});

test('the variable-rate check counts and names the clips whose frames leave their rate, whatever fraction the rate is written in', () => {
  const warn = (names) => `${names.length} clipe(s) com taxa de quadros variável (${names.join(', ')}): confira o primeiro corte de cada um no editor.`;
  const cases = [
    // Constant rates written as odd fractions, beside a phone's clip at a
    // nominal 30/1 whose frames halve their rate.
    [[['odd24.mp4', at(2997, 125, 120)], ['odd15.mp4', at(1000000, 66667, 75)], ['celular.mp4', at(30, 1, 150, { times: frameTimes(150, 30, 60) })]],
      ['celular.mp4']],
    // Frames a little off their rate's grid (less than a quarter of a frame) keep it.
    [[['tremido.mp4', at(30, 1, 90, { times: frameTimes(90, 30).map((t, k) => t + (k % 2 ? 0.008 : 0)) })]], []],
    // One dropped frame is enough; both clips are named in list order.
    [[['a.mp4', at(30000, 1001, 90, { times: frameTimes(90, 30000 / 1001, 89) })], ['b.mp4', at(60, 1, 90, { times: frameTimes(90, 60, 10) })]],
      ['a.mp4', 'b.mp4']],
    // Times that are not one per frame and the end say nothing.
    [[['curto.mp4', at(30, 1, 90, { times: frameTimes(60, 30, 10) })]], []],
    // A screen recording written only when the screen changed is named as
    // any other: by its rate, not as a phone's.
    [[['tela.webm', at(30, 1, 6, { times: [0, 1, 1.5, 4, 4.1, 9, 9.2] })]], ['tela.webm']],
  ];
  for (const [clips, names] of cases) {
    const p = withSegs(clips.map(([name, a]) => mk(name, a)), []);
    const lines = plain(p.DC.exportChecks()).filter((l) => l.includes('variável'));
    assert.deepEqual(lines, names.length ? [warn(names)] : [], clips.map(([n]) => n).join(' '));
  }
});
