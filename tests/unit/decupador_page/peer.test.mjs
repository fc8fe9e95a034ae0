// Analyses written by the analyser peer over small ffmpeg clips (committed in
// tests/fixtures/decupador, see its regenerate script), read, labelled,
// chosen from and exported by the page's logic with the committed scene table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { load, plain, HERE, xmllint, xmlDoc } from './harness.mjs';

const FIXTURES = join(HERE, '..', '..', 'fixtures', 'decupador');
const NAMES = ['pan', 'shaky', 'zoom', 'cut', 'black', 'ntsc'];
const text = (name) => readFileSync(join(FIXTURES, name + '.json'), 'utf8');

function page(names, settings = {}) {
  const p = load();
  p.S.clips = p.w.Array.from(names.map((n, i) => {
    const r = p.DC.parseAnalysis(text(n));
    assert.equal(r.error, undefined, n);
    return { path: `/footage/${i}-${n}.mp4`, name: `${n}.mp4`, root: null, status: 'ok', a: r.a };
  }));
  Object.assign(p.S, settings);
  if (settings.ex) p.S.ex = new p.w.Set(settings.ex);
  p.DC.markDuplicates();
  p.DC.computeSegments();
  return p;
}

test('the analyses read with their time base', () => {
  const p = page(NAMES);
  const rates = p.S.clips.map((c) => { const r = p.DC.rate(c.a); return [c.name, r.num, r.den, r.vfr]; });
  assert.deepEqual(plain(rates), [
    ['pan.mp4', 25, 1, false], ['shaky.mp4', 25, 1, false], ['zoom.mp4', 25, 1, false],
    ['cut.mp4', 25, 1, false], ['black.mp4', 25, 1, false], ['ntsc.mp4', 30000, 1001, false],
  ]);
  const ntsc = p.S.clips[5].a;
  assert.equal(p.DC.isDrop(ntsc), true);
  assert.equal(p.DC.clipTc(ntsc, 30), '00:10:01;00');
});

test('motion, shots, solid frames and duplicates as the clips were made', () => {
  const p = page([...NAMES, 'pan', 'black'], { thr: 0, minlen: 0.5, ex: ['solid'] });
  const [pan, shaky, zoom, cut, black, , pan2, black2] = p.S.clips;
  const moves = (c) => plain(c.a.samples.map((s) => s.move));
  // The picture moves left through the window: the camera pans right.
  assert.ok(moves(pan).every((m) => m === 'panR'), moves(pan).join());
  assert.ok(moves(zoom).slice(0, 6).every((m) => m === 'zoomIn'), moves(zoom).join());
  assert.ok(moves(shaky).filter((m) => m === 'hand').length > shaky.a.samples.length / 2, moves(shaky).join());
  // The cut: a new shot index from the sample flagged as a hard cut, and no
  // segment across it.
  const shots = cut.a.samples.map((s) => s.sc);
  const at = cut.a.samples.findIndex((s) => s.fl & 32);
  assert.ok(at > 0);
  assert.deepEqual(plain(shots), plain(shots.map((_, i) => (i < at ? 0 : 1))));
  assert.deepEqual(plain(cut.segs.map((s) => [s.inF, s.outF])), [[0, cut.a.samples[at].f], [cut.a.samples[at].f, cut.a.frames]]);
  // Black frames are solid: excluded, and never duplicates, even of an
  // identical clip above.
  assert.ok(black.a.samples.every((s) => s.fl & 2));
  assert.deepEqual(plain([black.segs.length, black2.segs.length, black2.a.samples.some((s) => s.dup)]), [0, 0, false]);
  // The same clip again lower in the list: every sample a duplicate.
  assert.ok(pan2.a.samples.every((s) => s.dup));
  assert.ok(!pan.a.samples.some((s) => s.dup));
});

test('scene labels from the committed table, and each shot of the cut read apart', () => {
  const p = page(NAMES);
  const content = Object.keys(p.w.DC_SCENES.content), framing = Object.keys(p.w.DC_SCENES.framing);
  for (const c of p.S.clips) {
    const labels = p.DC.sceneLabels(c);
    assert.equal(labels.length, c.a.samples.length, c.name);
    for (const l of labels) assert.ok(content.includes(l.content) && framing.includes(l.framing), c.name);
  }
  const cut = p.S.clips[3];
  const runs = plain(p.DC.sceneRuns(cut));
  const at = cut.a.samples.find((s) => s.fl & 32).f;
  assert.deepEqual(runs.map((r) => [r.inF, r.outF]), [[0, at], [at, cut.a.frames]]);
  assert.notEqual(runs[0].text, runs[1].text);
});

test('the whole list exported in both layouts and both formats', () => {
  for (const layout of ['tracks', 'cuts']) {
    const p = page(NAMES, { thr: 30, minlen: 0.5, layout });
    assert.ok(p.S.segs.length >= 3);
    const L = plain(p.DC.layout(1));
    for (const doc of [p.DC.buildFcp7('Peer', true, 1), p.DC.buildFcpxml('Peer', true, 1)]) assert.equal(xmllint(doc), null);
    const d7 = xmlDoc(p, p.DC.buildFcp7('Peer', true, 1));
    assert.equal(d7.querySelectorAll('clipitem[id^="clipitem-v"]').length, L.items.length);
    // Only the pan clip has sound.
    const audio = L.items.filter((i) => i.audio).map((i) => i.src.name);
    assert.ok(audio.every((n) => n === 'pan.mp4'));
    assert.equal(d7.querySelectorAll('clipitem[id^="clipitem-a"]').length, audio.length);
    const dx = xmlDoc(p, p.DC.buildFcpxml('Peer', true, 1));
    assert.equal(dx.querySelector('sequence').getAttribute('tcStart'), '3600s');
    if (layout === 'tracks') {
      assert.deepEqual(plain(p.DC.exportChecks()), [
        '5 clipe(s) sem timecode no arquivo: entram começando em 00:00:00:00.',
        'Taxas de quadro misturadas (25; 29,97): a sequência usa a mais comum.',
      ]);
      const ntsc = [...d7.querySelectorAll('file')].find((f) => f.querySelector('name')?.textContent === 'ntsc.mp4');
      assert.equal(ntsc.querySelector('timecode > frame').textContent, '17982');
      assert.equal(ntsc.querySelector('timecode > displayformat').textContent, 'DF');
    }
  }
});
