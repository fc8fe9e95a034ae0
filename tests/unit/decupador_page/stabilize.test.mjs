// Stabilized export and the stabilization test: the batch jobs and their
// movie names, the parameter text, the test stretches, the texts the two
// dialogs show, and both dialogs driven in a DOM against stand-ins for the
// stabilizer's commands and events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load, plain, clip, sample, setClips, xmllint, xmlDoc } from './harness.mjs';
import { loadView, settle } from './view.mjs';

// A page whose clips carry segments given as [inF, outF].
function withSegs(clips, segRows) {
  const p = load({ scenes: null });
  const list = setClips(p, clips);
  p.S.segs = p.w.Array.from([]);
  list.forEach((c, ci) => {
    c.segs = p.w.Array.from((segRows[ci] || []).map(([inF, outF]) => ({ ci, inF, outF, score: 0.9, first: 0, last: 0, move: 'static' })));
    p.S.segs.push(...c.segs);
  });
  return p;
}
const at = (name, frames, o = {}) => {
  const c = clip(name, { n: 2, a: { frames, ...o.a }, path: o.path });
  c.root = o.root ?? null;
  return c;
};

// ------------------------------------------------------------------ jobs

test('jobs: handles cut at the clip ends, names numbered over the whole list with safe timecodes', () => {
  const p = withSegs([
    at('A001.MP4', 2000, { root: '/shoot', path: '/shoot/A001.MP4' }),
    at('C0001.MXF', 40000, { root: '/ntsc', path: '/ntsc/C0001.MXF', a: { fpsNum: 30000, fpsDen: 1001, fps: 29.97, timecode: '00:10:00;00' } }),
    at('B.MP4', 300, { root: '/shoot/b', path: '/shoot/b/B.MP4' }),
    at('a;b:c.final.mov', 500, { root: '/x/', path: '/x/a;b:c.final.mov', a: { timecode: '10:00:00:00' } }),
    at('A001.MP4', 200000, { root: 'C:\\Shoot', path: 'C:\\Shoot\\A001.MP4', a: { timecode: '01:00:00:00' } }),
  ], [
    [[125, 200], [1762, 1900]],
    [[0, 100], [1800, 1900]],
    [[10, 100], [200, 295]],
    [[50, 60]],
    [[(2 * 60 + 3) * 25 + 4, 4000]],
  ]);
  const rows = [
    // from, to, out
    [100, 225, '/shoot/Stabilizeds/A001_01_00-00-05-00_stab.mov'],
    [1737, 1925, '/shoot/Stabilizeds/A001_02_00-01-10-12_stab.mov'],
    // 29.97 fps: a handle of 30 frames; the drop-frame ";" becomes a hyphen too.
    [0, 130, '/ntsc/Stabilizeds/C0001_03_00-10-00-00_stab.mov'],
    [1770, 1930, '/ntsc/Stabilizeds/C0001_04_00-11-00-02_stab.mov'],
    // A segment at frame 10 starts the movie at 0; one ending 5 frames before the end ends it at the end.
    [0, 125, '/shoot/b/Stabilizeds/B_05_00-00-00-10_stab.mov'],
    [175, 300, '/shoot/b/Stabilizeds/B_06_00-00-08-00_stab.mov'],
    // The name's unsafe characters go too (only its last extension is dropped).
    [25, 85, '/x//Stabilizeds/a-b-c.final_07_10-00-02-00_stab.mov'],
    // A Windows folder: backslashes.
    [3054, 4025, 'C:\\Shoot\\Stabilizeds\\A001_08_01-02-03-04_stab.mov'],
  ];
  const jobs = p.DC.stabJobs();
  assert.deepEqual(plain(jobs.map((j) => [j.from, j.to, j.out])), rows);
  assert.deepEqual(plain(jobs.map((j) => j.path)), ['/shoot/A001.MP4', '/shoot/A001.MP4', '/ntsc/C0001.MXF', '/ntsc/C0001.MXF', '/shoot/b/B.MP4',
    '/shoot/b/B.MP4', '/x/a;b:c.final.mov', 'C:\\Shoot\\A001.MP4']);
  assert.ok(jobs.every((j, k) => j.seg === p.S.segs[k]));
  // Each segment's output: the movie and the source frames it covers.
  const outs = p.DC.stabOutputs(jobs);
  assert.deepEqual(plain(outs.get(p.S.segs[1])), { path: '/shoot/Stabilizeds/A001_02_00-01-10-12_stab.mov', from: 1737, to: 1925 });
});

test('the parameter text: fixed keys in their order around the settings', () => {
  const p = load({ scenes: null });
  assert.equal(p.DC.stabParams(p.S.stabSettings),
    '{"format":"ovl-stabilizer-params","version":1,"mode":0,"smooth":1.5,"strength":1,"rotation":1,"zoom":1,"autoCrop":1,"maxCrop":0.15}');
  assert.equal(p.DC.stabParams({ mode: 1, smooth: 6, crop: 0.3 }),
    '{"format":"ovl-stabilizer-params","version":1,"mode":1,"smooth":6,"strength":1,"rotation":1,"zoom":1,"autoCrop":1,"maxCrop":0.3}');
});

test('availability and its hint: the package, clips without a folder, the folders named', () => {
  const cases = [
    // present, clips [root, has segments], ready, hint
    [false, [['/a/shoot', true]], false, 'Baixe o Zarazeradu na aba dele para usar aqui.'],
    [true, [['/a/shoot', true], [null, true], [null, true], [null, false]], false,
      'Só para clipes importados de uma pasta (+ Pasta): 2 clipe(s) entraram avulsos.'],
    [true, [['/a/shoot', true], ['/a/shoot', true], ['C:\\Dia 2\\', true], ['/outra', false]], true,
      'ProRes 4444 XQ em shoot/Stabilizeds, Dia 2/Stabilizeds · 1 s de folga em cada ponta · o XML usa os estabilizados.'],
    [true, [['/a/shoot', false]], false, 'ProRes 4444 XQ em  · 1 s de folga em cada ponta · o XML usa os estabilizados.'],
  ];
  for (const [present, clipRows, ready, hint] of cases) {
    const p = withSegs(clipRows.map(([root], i) => at('c' + i + '.mp4', 100, { root })), clipRows.map(([, has]) => (has ? [[0, 60]] : [])));
    assert.deepEqual(plain(p.DC.stabAvailability(present)), { ready, hint }, JSON.stringify(clipRows));
  }
});

// ----------------------------------------------------------------- texts

test('batch texts: the progress line, the joined failures and the count of warnings', () => {
  const p = load({ scenes: null });
  const { batchProgress, batchFailures, batchDoneText } = p.DC;
  assert.deepEqual(plain(batchProgress(0, 0, 0, 3)), { f: 0, text: 'Estabilizando trecho 1/3 · 0%' });
  assert.deepEqual(plain(batchProgress(1, 50, 100, 4)), { f: 0.375, text: 'Estabilizando trecho 2/4 · 38%' });
  assert.deepEqual(plain(batchProgress(2, 7, 0, 3)), { f: 2 / 3, text: 'Estabilizando trecho 3/3 · 67%' });
  const ok = { ok: true, warn: null, error: null };
  const warned = { ok: true, warn: 'não estabilizado: só 12% dos quadros têm fundo estável para medir', error: null };
  const cases = [
    [[ok, ok, ok], ''],
    [[ok], 'trecho 2: cancelado · trecho 3: cancelado'],
    [[ok, { ok: false, warn: null, error: 'cancelado' }], 'trecho 2: cancelado · trecho 3: cancelado'],
    [[{ ok: false, warn: null, error: 'não consegui ler o vídeo: /a.mp4' }, undefined, warned],
      'trecho 1: não consegui ler o vídeo: /a.mp4 · trecho 2: cancelado'],
  ];
  for (const [results, text] of cases) assert.equal(batchFailures(3, results), text);
  // Stopped by the user: what was cancelled or never ran is no failure.
  const stopped = [
    [[ok], ''],
    [[ok, { ok: false, warn: null, error: 'cancelado' }], ''],
    [[{ ok: false, warn: null, error: 'não consegui ler o vídeo: /a.mp4' }, undefined, warned],
      'trecho 1: não consegui ler o vídeo: /a.mp4'],
  ];
  for (const [results, text] of stopped) assert.equal(batchFailures(3, results, true), text);
  assert.equal(batchDoneText(3, [ok, ok, ok]), '3 trechos estabilizados');
  assert.equal(batchDoneText(3, [warned, ok, warned]),
    '3 trechos estabilizados · 2 sem estabilizar (cena sem fundo estável, saiu o original em ProRes)');
});

test('test stretches: inside a segment at most 15 s from the cursor, else 8 s around it', () => {
  // One clip at 25 fps of `frames` with segments; cursor f; expected [segment index, from, to].
  const cases = [
    // A 20 s segment, the cursor 3 s after its start: 15 s from the cursor.
    [1500, [[250, 750], [1000, 1250]], 325, [0, 325, 700]],
    // ... 2 s before its end: the segment's last 15 s.
    [1500, [[250, 750], [1000, 1250]], 700, [0, 375, 750]],
    // A 10 s segment is tested whole.
    [1500, [[250, 750], [1000, 1250]], 1100, [1, 1000, 1250]],
    // A segment's end is outside it.
    [1500, [[250, 750], [1000, 1250]], 750, [-1, 650, 850]],
    // Outside any segment, 1 s into a 30 s clip, and a 5 s clip.
    [750, [], 25, [-1, 0, 200]],
    [125, [], 25, [-1, 0, 125]],
    // Near the end of a clip: the last 8 s.
    [750, [], 740, [-1, 550, 750]],
  ];
  for (const [frames, segs, f, want] of cases) {
    const p = withSegs([at('A001.MP4', frames)], [segs]);
    const r = p.DC.testRange(0, f);
    assert.equal(r.clip, p.S.clips[0]);
    assert.deepEqual([r.seg, r.from, r.to], want, `${frames} ${JSON.stringify(segs)} ${f}`);
  }
  const p = withSegs([at('A001.MP4', 1500)], [[[250, 750], [1000, 1250]]]);
  assert.equal(p.DC.testSubtitle(p.DC.testRange(0, 1100)), 'A001.MP4 · trecho 2 · 00:40–00:50');
  assert.equal(p.DC.testSubtitle(p.DC.testRange(0, 25)), 'A001.MP4 · em volta do cursor · 00:00–00:08');
  // The view: at most 640 wide, both sides even.
  for (const [w, h, want] of [[1920, 1080, [640, 360]], [480, 271, [480, 270]], [333, 187, [332, 186]], [3840, 1607, [640, 268]]]) {
    assert.deepEqual(plain(p.DC.testSize({ width: w, height: h })), { w: want[0], h: want[1] }, `${w}x${h}`);
  }
});

test('test results: crop, note and the hint for a clip with and without its folder', () => {
  const p = load({ scenes: null });
  const { testCropText, testNote, testHint } = p.DC;
  const rows = [
    // result, crop, note
    [{ crop: 1.25, attenuation: 1, reliability: 0.914, reliable: true }, 'corte 20,0%', '91% dos quadros bem medidos.'],
    [{ crop: 1.0004, attenuation: 0.9949, reliability: 1, reliable: true }, 'sem corte',
      '100% dos quadros bem medidos. A correção foi reduzida para 99% para caber no corte máximo.'],
    [{ crop: 1.0005, attenuation: 0.995, reliability: 0.6, reliable: true }, 'sem corte', '60% dos quadros bem medidos.'],
    [{ crop: 1.0006, attenuation: 0.42, reliability: 0.75, reliable: true }, 'corte 0,1%',
      '75% dos quadros bem medidos. A correção foi reduzida para 42% para caber no corte máximo.'],
    [{ crop: 1, attenuation: 1, reliability: 0.3, reliable: false }, 'sem estabilizar',
      'Só 30% dos quadros têm fundo estável para medir (sujeito grande se mexendo, borrão): na exportação este trecho sai como está.'],
    [{ crop: null, attenuation: null, reliability: 0.8, reliable: true }, 'sem corte', '80% dos quadros bem medidos.'],
  ];
  for (const [r, crop, note] of rows) {
    assert.equal(testCropText(r), crop, JSON.stringify(r));
    assert.equal(testNote(r), note, JSON.stringify(r));
  }
  assert.equal(testHint(null), '');
  assert.equal(testHint({ clip: { root: null } }),
    'Para estabilizar na exportação, importe o clipe pela + Pasta (os estabilizados vão para <pasta>/Stabilizeds).');
  assert.equal(testHint({ clip: { root: 'D:\\Cartão 1' } }),
    'Os ajustes valem para todos os trechos na exportação (ProRes 4444 XQ em Cartão 1/Stabilizeds).');
});

// ---------------------------------------------------------- the dialogs

// n samples every 6 frames at 25 fps; the samples in `low` score low, which
// splits the clip's segments.
function analysis(n = 20, low = [], o = {}) {
  const samples = Array.from({ length: n }, (_, i) => sample(i * 6, low.includes(i) ? { m: [5, 5, 5, 5, 5, 45, 20, 20, 5] } : {}));
  return { ...clip('x', { samples, frames: n * 6 }).a, thumbStep: 2, timecode: '01:00:00:00', ...o };
}
function arrive(v, path, a) {
  v.DC.view.onClip({ path, analysis: JSON.stringify(a), poster: null, thumbs: null, proxy: null, error: null });
  v.DC.view.flush();
}
// A view with clips analysed: [path, root, analysis].
async function viewWith(clips, o = {}) {
  const v = loadView({ sz: { downloaded: '1.2.0', hosts: [] }, ...o });
  await settle(v);
  for (const [path, root] of clips) v.DC.view.addPaths([path], root);
  await settle(v);
  for (const [path, , a] of clips) arrive(v, path, a);
  if (v.running()) v.finish(null);
  await settle(v);
  v.toasts.length = 0;
  return v;
}
// Waits for a state, letting the page's timers run.
async function until(v, fn, what) {
  for (let i = 0; i < 400; i++) {
    if (fn()) return;
    await new Promise((r) => v.w.setTimeout(r, 10));
  }
  assert.fail('never: ' + what);
}
const shown = (v, id) => !v.$(id).hidden && v.$(id).classList.contains('show');
const cmds = (v, cmd) => v.calls.filter((c) => c.cmd === cmd);

test('export dialog: targets and formats, layout, kept fields, the stabilization block and closing', async () => {
  const v = await viewWith([['/shoot/A.mp4', '/shoot', analysis()], ['/shoot/B.mp4', '/shoot', analysis()]]);
  assert.equal(v.S.segs.length, 2);
  v.$('dc-btn-export').click();
  await settle(v);
  assert.ok(shown(v, 'dc-export-modal'));
  assert.deepEqual(v.texts('#dc-export-modal .kicker, #dc-xp-title'), ['Rivivuzev', 'Exportar']);
  assert.deepEqual(v.texts('#dc-xp-apps button'), ['Premiere Pro', 'DaVinci Resolve', 'Final Cut Pro']);
  const state = () => [v.S.app, v.S.fmt, v.texts('#dc-xp-fmts button').join('|'), v.texts('#dc-xp-fmts button.on').join('|'),
    v.$('dc-xp-fmt-hint').textContent];
  assert.deepEqual(state(), ['premiere', 'fcp7', 'FCP7 XML', 'FCP7 XML', 'Arquivo > Importar no Premiere Pro (vira uma sequência com os trechos)']);
  // [click, target, format, format buttons, chosen, hint]: a target without the current format takes its first.
  const steps = [
    ['[data-app="resolve"]', 'resolve', 'fcp7', 'FCP7 XML (recomendado)|FCPXML 1.10', 'FCP7 XML (recomendado)',
      'File > Import > Timeline, com "importar clipes para o Media Pool" ligado. Traz os marcadores com a nota.'],
    ['[data-fmt="fcpxml"]', 'resolve', 'fcpxml', 'FCP7 XML (recomendado)|FCPXML 1.10', 'FCPXML 1.10',
      'File > Import > Timeline. O Resolve não lê os marcadores do FCPXML.'],
    ['[data-app="fcp"]', 'fcp', 'fcpxml', 'FCPXML 1.10', 'FCPXML 1.10', 'Arquivo > Importar > XML no Final Cut Pro 10.6 ou mais novo'],
    ['[data-app="premiere"]', 'premiere', 'fcp7', 'FCP7 XML', 'FCP7 XML', 'Arquivo > Importar no Premiere Pro (vira uma sequência com os trechos)'],
  ];
  for (const [sel, ...want] of steps) {
    v.w.document.querySelector('#dc-export-modal ' + sel).click();
    assert.deepEqual(state(), want, sel);
  }
  // Layout: stored with the settings, and the summary follows it.
  assert.match(v.$('dc-xp-summary').textContent, /^2 clipes inteiros na trilha 1 · /);
  v.w.document.querySelector('#dc-xp-layout [data-layout="cuts"]').click();
  assert.equal(v.stored('dc.settings').layout, 'cuts');
  assert.match(v.$('dc-xp-summary').textContent, /^2 trechos de 2 clipes · 00:10 no total\./);
  assert.deepEqual(v.texts('#dc-xp-layout button.on'), ['Só os trechos']);

  // The stabilization block: off, controls hidden, the folder named.
  assert.deepEqual([v.$('dc-xp-stab-on').disabled, v.$('dc-xp-stab-on').getAttribute('aria-checked'), v.$('dc-xp-stab-controls').hidden,
    v.$('dc-xp-stab-hint').textContent],
  [false, 'false', true, 'ProRes 4444 XQ em shoot/Stabilizeds · 1 s de folga em cada ponta · o XML usa os estabilizados.']);
  v.$('dc-xp-stab-on').click();
  assert.deepEqual([v.S.stabSettings.on, v.$('dc-xp-stab-controls').hidden, v.$('dc-xp-smooth-v').textContent, v.$('dc-xp-crop-v').textContent],
    [true, false, '1,5 s', '15%']);
  v.w.document.querySelector('#dc-xp-stab-mode [data-mode="1"]').click();
  for (const [id, value] of [['dc-xp-smooth', '2.3'], ['dc-xp-crop', '0.07']]) {
    v.$(id).value = value;
    v.$(id).dispatchEvent(new v.w.Event('input'));
  }
  assert.deepEqual(plain(v.S.stabSettings), { on: true, mode: 1, smooth: 2.3, crop: 0.07, ready: true, busy: false });
  assert.deepEqual([v.texts('#dc-xp-stab-mode .on'), v.$('dc-xp-smooth-v').textContent, v.$('dc-xp-crop-v').textContent],
    [['Tripé'], '2,3 s', '7%']);
  assert.equal(v.stored('dc.stabSettings'), undefined);

  // The fields keep their values from one opening to the next.
  v.$('dc-xp-name').value = 'Dia 2';
  v.$('dc-xp-markers').click();
  v.$('dc-xp-gap').value = '2';
  v.$('dc-xp-close').click();
  assert.ok(!v.$('dc-export-modal').classList.contains('show') && !v.$('dc-export-modal').hidden);
  await until(v, () => v.$('dc-export-modal').hidden, 'the dialog hides');
  v.$('dc-btn-export').click();
  await settle(v);
  assert.deepEqual([v.$('dc-xp-name').value, v.$('dc-xp-markers').getAttribute('aria-checked'), v.$('dc-xp-gap').value], ['Dia 2', 'false', '2']);
  assert.ok(shown(v, 'dc-export-modal'));
  v.$('dc-xp-close').click();
  await until(v, () => v.$('dc-export-modal').hidden, 'the dialog hides');

  // A clip added on its own makes the export unready and clears the switch,
  // until its folder is imported.
  v.DC.view.addPaths(['/avulsos/C.mp4'], null);
  await settle(v);
  arrive(v, '/avulsos/C.mp4', analysis());
  v.finish(null);
  await settle(v);
  v.$('dc-btn-export').click();
  await settle(v);
  assert.deepEqual([v.S.stabSettings.on, v.S.stabSettings.ready, v.$('dc-xp-stab-on').disabled, v.$('dc-xp-stab-controls').hidden,
    v.$('dc-xp-stab-hint').textContent],
  [false, false, true, true, 'Só para clipes importados de uma pasta (+ Pasta): 1 clipe(s) entraram avulsos.']);
  v.$('dc-xp-stab-on').click();
  assert.equal(v.S.stabSettings.on, false);
  v.$('dc-xp-close').click();
  v.handle('dc_pick_folder', () => ({ root: '/avulsos', files: ['/avulsos/C.mp4'] }));
  v.$('dc-btn-folder').click();
  await settle(v);
  v.$('dc-btn-export').click();
  await settle(v);
  assert.deepEqual([v.S.stabSettings.ready, v.$('dc-xp-stab-on').disabled, v.$('dc-xp-stab-hint').textContent],
    [true, false, 'ProRes 4444 XQ em shoot/Stabilizeds, avulsos/Stabilizeds · 1 s de folga em cada ponta · o XML usa os estabilizados.']);

  // Without the stabilizer (its state fails): unavailable, with the hint to download it.
  v.handle('sz_state', () => { throw 'falhou'; });
  v.$('dc-xp-close').click();
  v.$('dc-btn-export').click();
  await settle(v);
  assert.deepEqual([v.S.stabSettings.ready, v.$('dc-xp-stab-on').disabled, v.$('dc-xp-stab-hint').textContent],
    [false, true, 'Baixe o Zarazeradu na aba dele para usar aqui.']);
});

// A view with stabilization switched on and a batch the test drives.
async function stabilizedView(clips) {
  const v = await viewWith(clips);
  const batches = [];
  v.handle('sz_render_batch', (args) => new Promise((resolve, reject) => batches.push({ args, resolve, reject })));
  v.handle('sz_cancel', () => null);
  const saved = [];
  v.handle('dc_save', (args) => {
    saved.push(args);
    return '/saida/' + args.name;
  });
  v.$('dc-btn-export').click();
  await settle(v);
  v.$('dc-xp-stab-on').click();
  assert.equal(v.S.stabSettings.on, true);
  return { v, batches, saved };
}
const line = (v) => [v.$('dc-xp-progress').hidden, v.$('dc-xp-progress-text').textContent,
  Math.round(parseFloat(v.$('dc-xp-progress-fill').style.width))];

test('stabilized export: the batch, its line, results by index, and a list that points at the movies', async () => {
  const { v, batches, saved } = await stabilizedView([
    ['/shoot/A.mp4', '/shoot', analysis(20, [9, 10])], ['/shoot/B.mp4', '/shoot', analysis()],
  ]);
  // A third clip still waits for its analysis.
  v.DC.view.addPaths(['/shoot/C.mp4'], '/shoot');
  await settle(v);
  assert.deepEqual(plain(v.S.segs.map((s) => [s.ci, s.inF, s.outF])), [[0, 0, 54], [0, 66, 120], [1, 0, 120]]);
  // What the list must be: built from the segments as they stand now.
  const want = v.DC.saveRequest('fcp7', 'Rivivuzev - Selecionados', true, 1, v.DC.stabOutputs(v.DC.stabJobs()));
  assert.equal(v.S.stab, null);

  v.$('dc-xp-export').click();
  await settle(v);
  assert.equal(batches.length, 1);
  assert.deepEqual(plain(batches[0].args), {
    jobs: [
      { path: '/shoot/A.mp4', from: 0, to: 79, out: '/shoot/Stabilizeds/A_01_01-00-00-00_stab.mov' },
      { path: '/shoot/A.mp4', from: 41, to: 120, out: '/shoot/Stabilizeds/A_02_01-00-02-16_stab.mov' },
      { path: '/shoot/B.mp4', from: 0, to: 120, out: '/shoot/Stabilizeds/B_03_01-00-00-00_stab.mov' },
    ],
    params: '{"format":"ovl-stabilizer-params","version":1,"mode":0,"smooth":1.5,"strength":1,"rotation":1,"zoom":1,"autoCrop":1,"maxCrop":0.15}',
  });
  assert.deepEqual(line(v), [false, 'Estabilizando trecho 1/3 · 0%', 0]);
  assert.deepEqual([v.S.stabSettings.busy, v.$('dc-xp-export').disabled], [true, true]);
  assert.deepEqual([v.listening('sz-batch-progress'), v.listening('sz-batch-job')], [1, 1]);
  // One export at a time.
  await v.DC.view.doExport();
  assert.equal(batches.length, 1);

  v.emit('sz-batch-progress', [1, 30, 40]);
  assert.deepEqual(line(v), [false, 'Estabilizando trecho 2/3 · 58%', 58]);
  // Results placed by index, whatever their order; one written as shot.
  const out = batches[0].args.jobs.map((j) => j.out);
  v.emit('sz-batch-job', { index: 1, out: out[1], ok: true, warn: 'não estabilizado: só 20% dos quadros têm fundo estável para medir', error: null });
  v.emit('sz-batch-job', { index: 0, out: out[0], ok: true, warn: null, error: null });
  // The third clip's analysis arrives during the batch: the page's segments
  // are recomputed (new objects, one more clip), the list is not.
  arrive(v, '/shoot/C.mp4', analysis());
  assert.equal(v.S.segs.length, 4);
  v.emit('sz-batch-job', { index: 2, out: out[2], ok: true, warn: null, error: null });
  v.emit('sz-batch-job', { index: 7, out: 'x', ok: false, warn: null, error: 'de outro lote' });
  batches[0].resolve(null);
  await settle(v);

  assert.equal(saved.length, 1);
  assert.deepEqual(plain(saved[0]), plain(want));
  assert.deepEqual(line(v), [false, '3 trechos estabilizados · 1 sem estabilizar (cena sem fundo estável, saiu o original em ProRes)', 100]);
  assert.deepEqual(v.toasts.pop(), { msg: 'Exportado: Rivivuzev - Selecionados.xml', err: false });
  assert.deepEqual([v.S.stabSettings.busy, v.$('dc-xp-export').disabled, v.S.stab], [false, false, null]);
  assert.deepEqual([v.listening('sz-batch-progress'), v.listening('sz-batch-job')], [0, 0]);
  assert.ok(!v.$('dc-export-modal').classList.contains('show'));
  // Segments point at the movies (in and out counted from their start),
  // whole clips at the camera files; the clip that arrived late is not there.
  assert.equal(xmllint(saved[0].content), null);
  const doc = xmlDoc(v, saved[0].content);
  const items = [...doc.querySelectorAll('video > track')].map((t) => [...t.querySelectorAll('clipitem')].map((c) => [
    c.querySelector('name').textContent, c.querySelector('in').textContent, c.querySelector('out').textContent,
    doc.querySelector(`file[id="${c.querySelector('file').getAttribute('id')}"] > pathurl`).textContent]));
  assert.deepEqual(items[0], [
    ['A.mp4', '0', '120', 'file://localhost/shoot/A.mp4'], ['B.mp4', '0', '120', 'file://localhost/shoot/B.mp4'],
  ]);
  assert.deepEqual([...items[1], ...items[2]].sort(), [
    ['A_01_01-00-00-00_stab.mov', '0', '54', 'file://localhost/shoot/Stabilizeds/A_01_01-00-00-00_stab.mov'],
    ['A_02_01-00-02-16_stab.mov', '25', '79', 'file://localhost/shoot/Stabilizeds/A_02_01-00-02-16_stab.mov'],
    ['B_03_01-00-00-00_stab.mov', '0', '120', 'file://localhost/shoot/Stabilizeds/B_03_01-00-00-00_stab.mov'],
  ]);
  const tcOf = (name) => [...doc.querySelectorAll('file')].find((f) => f.querySelector(':scope > name')?.textContent === name)
    .querySelector('timecode > string').textContent;
  assert.deepEqual(['A_02_01-00-02-16_stab.mov', 'B_03_01-00-00-00_stab.mov'].map(tcOf), ['01:00:01:16', '01:00:00:00']);
  assert.ok(!saved[0].content.includes('C.mp4'));
});

test('stabilized export failures: the call, failed and cancelled jobs, nothing saved', async () => {
  const { v, batches, saved } = await stabilizedView([
    ['/shoot/A.mp4', '/shoot', analysis()], ['/shoot/B.mp4', '/shoot', analysis()], ['/shoot/C.mp4', '/shoot', analysis()],
  ]);
  // [how the batch ends, the error notice]
  const cases = [
    [(b) => b.reject('jobs: campo `to` ausente'), 'Estabilização: jobs: campo `to` ausente'],
    [(b) => {
      v.emit('sz-batch-job', { index: 0, out: b.args.jobs[0].out, ok: false, warn: null, error: 'não consegui ler o vídeo: /shoot/A.mp4' });
      v.emit('sz-batch-job', { index: 1, out: b.args.jobs[1].out, ok: true, warn: null, error: null });
      v.emit('sz-batch-job', { index: 2, out: b.args.jobs[2].out, ok: false, warn: null, error: 'o Zarazeradu parou com erro' });
      b.resolve(null);
    }, 'Estabilização: trecho 1: não consegui ler o vídeo: /shoot/A.mp4 · trecho 3: o Zarazeradu parou com erro'],
    // A batch that stopped without the user: its jobs never ran.
    [(b) => {
      v.emit('sz-batch-job', { index: 0, out: b.args.jobs[0].out, ok: true, warn: null, error: null });
      v.emit('sz-batch-job', { index: 1, out: b.args.jobs[1].out, ok: false, warn: null, error: 'cancelado' });
      b.resolve(null);
    }, 'Estabilização: trecho 2: cancelado · trecho 3: cancelado'],
  ];
  for (const [end, notice] of cases) {
    v.$('dc-xp-export').click();
    await settle(v);
    end(batches.at(-1));
    await settle(v);
    assert.deepEqual(v.toasts.pop(), { msg: notice, err: true });
    assert.equal(saved.length, 0, notice);
    assert.deepEqual([v.S.stabSettings.busy, v.$('dc-xp-export').disabled, v.listening('sz-batch-job')], [false, false, 0]);
    assert.ok(shown(v, 'dc-export-modal'));
  }
  assert.equal(batches.length, cases.length);
  // Once nothing runs, "Fechar" closes and cancels nothing.
  const before = cmds(v, 'sz_cancel').length;
  v.$('dc-xp-close').click();
  assert.equal(cmds(v, 'sz_cancel').length, before);
  await until(v, () => v.$('dc-export-modal').hidden, 'the dialog hides');
});

test('one "Fechar" during a stabilized export stops the batch, closes the dialog and saves nothing', async () => {
  const { v, batches, saved } = await stabilizedView([
    ['/shoot/A.mp4', '/shoot', analysis()], ['/shoot/B.mp4', '/shoot', analysis()], ['/shoot/C.mp4', '/shoot', analysis()],
  ]);
  const cancels = () => cmds(v, 'sz_cancel').length;
  // [what happens in the batch around the press, the notice]
  const cancelled = { msg: 'Estabilização: cancelado', err: false };
  const cases = [
    // During the second job.
    [(b, close) => {
      v.emit('sz-batch-progress', [0, 10, 10]);
      v.emit('sz-batch-job', { index: 0, out: b.args.jobs[0].out, ok: true, warn: null, error: null });
      v.emit('sz-batch-progress', [1, 2, 10]);
      const before = cancels();
      close();
      assert.equal(cancels(), before + 1);
      // Progress of the job that was running then asks nothing more.
      v.emit('sz-batch-progress', [1, 3, 10]);
      assert.equal(cancels(), before + 1);
      v.emit('sz-batch-job', { index: 1, out: b.args.jobs[1].out, ok: false, warn: null, error: 'cancelado' });
      b.resolve(null);
    }, cancelled],
    // Before the batch was heard at all: a cancel that reached the
    // stabilizer before the batch began is forgotten there, so the first job
    // heard working afterwards is stopped again, once.
    [(b, close) => {
      const before = cancels();
      close();
      v.emit('sz-batch-progress', [0, 0, 10]);
      v.emit('sz-batch-progress', [0, 1, 10]);
      assert.equal(cancels(), before + 2);
      v.emit('sz-batch-job', { index: 0, out: b.args.jobs[0].out, ok: false, warn: null, error: 'cancelado' });
      b.resolve(null);
    }, cancelled],
    // As the last job ended well: no export all the same.
    [(b, close) => {
      for (let i = 0; i < 2; i++) v.emit('sz-batch-job', { index: i, out: b.args.jobs[i].out, ok: true, warn: null, error: null });
      v.emit('sz-batch-progress', [2, 9, 10]);
      close();
      v.emit('sz-batch-job', { index: 2, out: b.args.jobs[2].out, ok: true, warn: null, error: null });
      b.resolve(null);
    }, cancelled],
    // A job that had failed before the press is still told, as an error.
    [(b, close) => {
      v.emit('sz-batch-job', { index: 0, out: b.args.jobs[0].out, ok: false, warn: null, error: 'não consegui ler o vídeo: /shoot/A.mp4' });
      v.emit('sz-batch-progress', [1, 1, 10]);
      close();
      v.emit('sz-batch-job', { index: 1, out: b.args.jobs[1].out, ok: false, warn: null, error: 'cancelado' });
      b.resolve(null);
    }, { msg: 'Estabilização: trecho 1: não consegui ler o vídeo: /shoot/A.mp4', err: true }],
  ];
  for (const [during, notice] of cases) {
    if (!shown(v, 'dc-export-modal')) {
      v.$('dc-btn-export').click();
      await settle(v);
    }
    v.$('dc-xp-export').click();
    await settle(v);
    during(batches.at(-1), () => {
      v.$('dc-xp-close').click();
      // Closing at once, while the batch still ends.
      assert.equal(v.$('dc-export-modal').classList.contains('show'), false);
    });
    await settle(v);
    assert.deepEqual(v.toasts.pop(), notice);
    assert.equal(saved.length, 0);
    assert.deepEqual([v.S.stabSettings.busy, v.$('dc-xp-export').disabled, v.listening('sz-batch-job')], [false, false, 0]);
    await until(v, () => v.$('dc-export-modal').hidden, 'the dialog hides');
  }
  assert.equal(batches.length, cases.length);
  // The next export runs and saves as before.
  v.$('dc-btn-export').click();
  await settle(v);
  v.$('dc-xp-export').click();
  await settle(v);
  const b = batches.at(-1);
  for (let i = 0; i < 3; i++) v.emit('sz-batch-job', { index: i, out: b.args.jobs[i].out, ok: true, warn: null, error: null });
  b.resolve(null);
  await settle(v);
  assert.equal(saved.length, 1);
});

test('export without stabilization: saved at once; a cancelled save does nothing, a failed one keeps the dialog', async () => {
  const v = await viewWith([['/shoot/A.mp4', null, analysis()]]);
  const answers = [() => null, () => { throw 'sem espaço no disco'; }, () => '/saida/Rivivuzev.fcpxml'];
  v.handle('dc_save', () => answers.shift()());
  v.$('dc-btn-export').click();
  await settle(v);
  v.w.document.querySelector('#dc-xp-apps [data-app="fcp"]').click();
  v.$('dc-xp-name').value = '   ';
  for (const [notice, open] of [[undefined, true], [{ msg: 'sem espaço no disco', err: true }, true],
    [{ msg: 'Exportado: Rivivuzev.fcpxml', err: false }, false]]) {
    v.$('dc-xp-export').click();
    await settle(v);
    assert.deepEqual(v.toasts.pop(), notice);
    assert.equal(v.$('dc-export-modal').classList.contains('show'), open);
  }
  const saves = cmds(v, 'dc_save');
  assert.equal(saves.length, 3);
  assert.deepEqual([saves[0].args.name, saves[0].args.ext, saves[0].args.label], ['Rivivuzev.fcpxml', 'fcpxml', 'FCPXML']);
  assert.equal(cmds(v, 'sz_render_batch').length, 0);
});

test('the test button: enabled with the stabilizer and an analysed clip, with its two tooltips', async () => {
  const v = await viewWith([['/shoot/A.mp4', '/shoot', analysis()]]);
  const btn = v.$('dc-stab-test');
  assert.deepEqual([btn.disabled, btn.title],
    [false, 'Mede o movimento do trecho atual e mostra o original e o estabilizado lado a lado (Zarazeradu)']);
  v.handle('sz_state', () => ({ downloaded: '', hosts: [] }));
  await v.DC.view.refreshState();
  assert.deepEqual([btn.disabled, btn.title], [true, 'Baixe o Zarazeradu na aba dele para testar aqui.']);
  const none = await viewWith([], { sz: { downloaded: '1.0.0' } });
  assert.equal(none.$('dc-stab-test').disabled, true);
});

test('stabilization test: progress, the result playing, reruns after a rest without overlap, errors and closing', async () => {
  const v = await viewWith([['/shoot/A.mp4', '/shoot', analysis(60, [20, 21])], ['/avulsos/B.mp4', null, analysis(20, [0, 1, 2, 3])]]);
  const tests = [];
  v.handle('sz_test', (args) => new Promise((resolve, reject) => tests.push({ args, resolve, reject })));
  v.handle('sz_cancel', () => null);
  v.DC.view.select(0, 25);
  v.$('dc-stab-test').click();
  await settle(v);
  assert.ok(shown(v, 'dc-st-modal'));
  assert.deepEqual(v.texts('#dc-st-modal .kicker, #dc-st-title'), ['Rivivuzev · Zarazeradu', 'Teste de estabilização']);
  assert.equal(v.$('dc-st-sub').textContent, 'A.mp4 · trecho 2 · 00:05–00:14');
  assert.equal(v.$('dc-st-view').style.aspectRatio, '1288 / 360');
  assert.deepEqual(plain(tests[0].args), { path: '/shoot/A.mp4', from: 132, to: 360, params: v.DC.stabParams(v.S.stabSettings) });
  const wait = () => [v.$('dc-st-wait').hidden, v.$('dc-st-wait-text').textContent, v.$('dc-st-wait-fill').style.width];
  assert.deepEqual(wait(), [false, 'Medindo o movimento…', '0%']);
  assert.equal(v.listening('sz-test-progress'), 1);
  for (const [p, want] of [[[0, 5, 10], 'Medindo o movimento 50%|15%'], [[1, 1, 4], 'Montando o teste 25%|47.5%'],
    [[1, 3, 0], 'Montando o teste 0%|30%']]) {
    v.emit('sz-test-progress', p);
    assert.equal(wait().slice(1).join('|'), want);
  }
  tests[0].resolve({ video: '/cache/stabtest/test_0.mp4', crop: 1.25, attenuation: 0.9, reliability: 0.84, reliable: true, from: 132, to: 360 });
  await settle(v);
  assert.equal(v.listening('sz-test-progress'), 0);
  const video = v.$('dc-st-video');
  assert.deepEqual([v.$('dc-st-wait').hidden, video.hidden, video.getAttribute('src'), video.muted, video.loop,
    v.$('dc-st-label-a').hidden, v.$('dc-st-label-b').hidden],
  [true, false, 'http://127.0.0.1:1/asset/cache/stabtest/test_0.mp4', true, true, false, false]);
  assert.deepEqual(v.texts('#dc-st-crop-text, #dc-st-note'),
    ['corte 20,0%', '84% dos quadros bem medidos. A correção foi reduzida para 90% para caber no corte máximo.']);
  assert.equal(v.$('dc-st-hint').textContent, 'Os ajustes valem para todos os trechos na exportação (ProRes 4444 XQ em shoot/Stabilizeds).');

  // Two slider moves: one new test, once they have rested.
  for (const value of ['0.2', '0.25']) {
    v.$('dc-st-crop').value = value;
    v.$('dc-st-crop').dispatchEvent(new v.w.Event('input'));
  }
  assert.equal(v.$('dc-st-crop-v').textContent, '25%');
  await until(v, () => tests.length === 2, 'a second test');
  await settle(v, 30);
  assert.equal(tests.length, 2);
  assert.equal(JSON.parse(tests[1].args.params).maxCrop, 0.25);
  // Tripé while that test runs: it is cancelled, and runs again with the
  // newest settings once it has answered; its "cancelado" is not shown.
  v.w.document.querySelector('#dc-st-mode [data-mode="1"]').click();
  assert.equal(v.$('dc-st-smooth').disabled, true);
  await until(v, () => cmds(v, 'sz_cancel').length === 1, 'the running test cancelled');
  assert.equal(tests.length, 2);
  tests[1].reject('cancelado');
  await until(v, () => tests.length === 3, 'the test again');
  assert.equal(JSON.parse(tests[2].args.params).mode, 1);
  assert.deepEqual(wait(), [false, 'Medindo o movimento…', '0%']);
  // Errors on the overlay.
  tests[2].reject('cancelado');
  await settle(v);
  assert.deepEqual(wait(), [false, 'Cancelado.', '0%']);
  v.w.document.querySelector('#dc-st-mode [data-mode="0"]').click();
  await until(v, () => tests.length === 4, 'a fourth test');
  tests[3].reject('Atualize o Zarazeradu na aba dele para testar aqui (o teste chegou na versão 1.1.0).');
  await settle(v);
  assert.deepEqual(wait(), [false, 'Atualize o Zarazeradu na aba dele para testar aqui (o teste chegou na versão 1.1.0).', '0%']);

  // Switched on from here: the notice, and the button says so.
  assert.deepEqual([v.$('dc-st-use').disabled, v.$('dc-st-use').textContent], [false, 'Estabilizar na exportação']);
  v.$('dc-st-use').click();
  assert.deepEqual(v.toasts.pop(), { msg: 'Estabilização ligada: os trechos saem estabilizados na exportação.', err: false });
  assert.deepEqual([v.S.stabSettings.on, v.$('dc-st-use').disabled, v.$('dc-st-use').textContent],
    [true, true, 'Estabilização ligada na exportação']);

  // "Fechar" during a test: cancelled, the video dropped, and its answer shows nothing.
  v.$('dc-st-crop').dispatchEvent(new v.w.Event('input'));
  await until(v, () => tests.length === 5, 'a fifth test');
  const cancels = cmds(v, 'sz_cancel').length;
  v.$('dc-st-close').click();
  assert.equal(cmds(v, 'sz_cancel').length, cancels + 1);
  assert.deepEqual([video.hidden, video.hasAttribute('src')], [true, false]);
  tests[4].resolve({ video: '/cache/stabtest/test_4.mp4', crop: 1, attenuation: 1, reliability: 1, reliable: true });
  await until(v, () => v.$('dc-st-modal').hidden, 'the dialog hides');
  assert.deepEqual([video.hasAttribute('src'), tests.length], [false, 5]);

  // Outside segments, a clip without its folder, a stretch written as shot.
  v.DC.view.select(1, 2);
  v.$('dc-stab-test').click();
  await settle(v);
  assert.equal(v.$('dc-st-sub').textContent, 'B.mp4 · em volta do cursor · 00:00–00:05');
  assert.deepEqual(v.texts('#dc-st-crop-text, #dc-st-note'), ['—', '']);
  assert.equal(v.$('dc-st-hint').textContent,
    'Para estabilizar na exportação, importe o clipe pela + Pasta (os estabilizados vão para <pasta>/Stabilizeds).');
  assert.equal(v.$('dc-st-use').disabled, true);
  tests[5].resolve({ video: '/cache/stabtest/test_5.mp4', crop: 1, attenuation: 1, reliability: 0.25, reliable: false });
  await settle(v);
  assert.deepEqual(v.texts('#dc-st-crop-text, #dc-st-note'), ['sem estabilizar',
    'Só 25% dos quadros têm fundo estável para medir (sujeito grande se mexendo, borrão): na exportação este trecho sai como está.']);
  assert.ok(v.$('dc-st-crop-text').classList.contains('warn'));
});

test('"Exportar" asks again whether it may stabilize: a clip on its own that came in meanwhile is not given a movie at the root', async () => {
  const { v, batches, saved } = await stabilizedView([['/shoot/A.mp4', '/shoot', analysis()]]);
  v.DC.view.addPaths(['/avulsos/C.mp4'], null);
  await settle(v);
  arrive(v, '/avulsos/C.mp4', analysis());
  v.finish(null);
  await settle(v);
  v.$('dc-xp-export').click();
  await settle(v);
  assert.deepEqual([batches.length, saved.length], [0, 1]);
  assert.deepEqual([v.S.stabSettings.on, v.$('dc-xp-stab-hint').textContent],
    [false, 'Só para clipes importados de uma pasta (+ Pasta): 1 clipe(s) entraram avulsos.']);
  assert.ok(saved[0].content.includes('file://localhost/avulsos/C.mp4') && !saved[0].content.includes('Stabilizeds'));
});
