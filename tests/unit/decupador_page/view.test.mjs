// The decupador view's behaviour in a DOM: start-up from local storage, the
// list and its runs, results arriving, stepping and keys, settings and what
// the clip timeline draws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clip, plain, sample } from './harness.mjs';
import { loadView, settle } from './view.mjs';

// A dc-clip result for a hand-made analysis.
function result(path, a, o = {}) {
  return { path, analysis: JSON.stringify(a), poster: 'UE5H', thumbs: '/cache/' + path.split('/').pop(), proxy: null, error: null, ...o };
}
// n samples at 25 fps, every 6 frames; `low` lists the samples scored low.
function analysis(low = [], o = {}, n = 20) {
  const samples = Array.from({ length: n }, (_, i) => sample(i * 6, low.includes(i) ? { m: [5, 5, 5, 5, 5, 45, 20, 20, 5] } : {}));
  return { ...clip('x', { samples, frames: n * 6 }).a, thumbStep: 2, ...o };
}

test('start: stored settings and list, every restored clip queued, then both package states and a run', async () => {
  const v = loadView({
    storage: {
      'dc.settings': { preset: 'custom', thr: 55, minlen: 3, max: 20, w: [1, 0, 0], cam: 'still', ex: ['clipping'], splitMove: false,
        layout: 'cuts' },
      'dc.tab': 'settings',
      'dc.clips': [{ path: '/f/a.mp4', root: '/f' }, { root: '/f' }, { path: '/g/b.mov', root: null }, { path: '/f/a.mp4', root: null }],
      'dc.paths': ['/old/z.mp4'],
    },
  });
  await settle(v);
  assert.deepEqual(v.calls.map((c) => c.cmd), ['dc_state', 'sz_state', 'dc_analyze']);
  assert.deepEqual(v.calls[2].args, { paths: ['/f/a.mp4', '/g/b.mov'], every: 6, jobs: 2 });
  assert.deepEqual(plain(v.S.clips.map((c) => [c.path, c.root, c.status, c.name])),
    [['/f/a.mp4', '/f', 'fila', 'a.mp4'], ['/g/b.mov', null, 'fila', 'b.mov']]);
  assert.equal(v.S.preset, 'custom');
  assert.deepEqual([v.S.thr, v.S.minlen, v.S.max, [...v.S.ex], v.S.splitMove, v.S.layout], [55, 3, 20, ['clipping'], false, 'cuts']);
  assert.deepEqual(v.texts('#dc-preset-hint, #dc-thr-v, #dc-minlen-v, #dc-max-v'),
    ['Personalizado: algum ajuste não bate com um preset.', '55%', '3,0 s', 'todos']);
  assert.equal(v.$('dc-split').getAttribute('aria-checked'), 'false');
  assert.ok(v.$('dc-pane-settings').classList.contains('on') && !v.$('dc-pane-clips').classList.contains('on'));
  assert.equal(v.$('dc-status').textContent, 'analisando 0% · 0/2');
  assert.equal(v.$('dc-btn-run').textContent, 'Parar');
  assert.equal(v.$('dc-version').textContent, 'pacote 1.0.0');
  assert.ok(v.$('dc-btn-download').hidden && !v.$('dc-btn-files').hidden && !v.$('dc-btn-folder').hidden);
  assert.equal(v.$('dc-nav-dot').className, 'dot ok');

  // The older list form is read only when dc.clips is not a list; a failed
  // dc_state counts as no package: nothing runs, the clips wait.
  const old = loadView({ storage: { 'dc.clips': { path: '/x' }, 'dc.paths': ['/old/z.mp4', 3, '/old/y.mp4'] }, state: new Error('falhou') });
  await settle(old);
  assert.deepEqual(old.calls.map((c) => c.cmd), ['dc_state', 'sz_state']);
  assert.deepEqual(plain(old.S.clips.map((c) => [c.path, c.root, c.status])), [['/old/z.mp4', null, 'fila'], ['/old/y.mp4', null, 'fila']]);
  assert.deepEqual(old.texts('.dc-item-details'), ['na fila', 'na fila']);
  assert.equal(old.$('dc-version').textContent, 'não baixado');
  assert.ok(!old.$('dc-btn-download').hidden && old.$('dc-btn-files').hidden);
  assert.equal(old.$('dc-btn-download').textContent, 'Baixar o Rivivuzev');
  assert.equal(old.$('dc-nav-dot').className, 'dot');
  // "Analisar" without a package says so and calls nothing.
  old.$('dc-btn-run').click();
  await settle(old);
  assert.deepEqual(old.toasts.pop(), { msg: 'Baixe o Rivivuzev primeiro.', err: true });
  assert.deepEqual(old.calls.map((c) => c.cmd), ['dc_state', 'sz_state']);

  // Damaged storage: defaults, an empty list, and no run.
  const bad = loadView({ storage: { 'dc.settings': { raw: '{nope' }, 'dc.clips': { raw: 'x[' } } });
  await settle(bad);
  assert.equal(bad.S.preset, 'equilibrado');
  assert.deepEqual(bad.calls.map((c) => c.cmd), ['dc_state', 'sz_state']);
  assert.equal(bad.$('dc-list-empty').hidden, false);
  assert.equal(bad.$('dc-list-empty').textContent, 'Nenhum clipe. Use + Clipes ou + Pasta.');
});

test('a folder with clips kept out: the others come in, and one notice names those kept out', async () => {
  const v = loadView();
  await settle(v);
  const refused = 'não consigo importar latin1_\ufffdt\ufffd.mp4: o nome não está em UTF-8. Renomeie e importe de novo.';
  v.handle('dc_pick_folder', () => ({ root: '/g', files: ['/g/ok ç.mp4'], refused }));
  v.$('dc-btn-folder').click();
  await settle(v);
  assert.deepEqual(v.toasts.splice(0), [{ msg: '1 clipe(s) na lista; ' + refused, err: true }]);
  assert.deepEqual(v.stored('dc.clips').at(-1), { path: '/g/ok ç.mp4', root: '/g' });
  v.$('dc-btn-folder').click();
  await settle(v);
  assert.deepEqual(v.toasts.splice(0), [{ msg: refused, err: true }]);
  v.handle('dc_pick_folder', () => ({ root: '/h', files: [], refused }));
  v.$('dc-btn-folder').click();
  await settle(v);
  assert.deepEqual(v.toasts.splice(0), [{ msg: refused, err: true }]);
  assert.deepEqual(v.stored('dc.clips'), [{ path: '/g/ok ç.mp4', root: '/g' }]);
});

test('adding clips and folders, runs, progress and results', async () => {
  const v = loadView();
  await settle(v);
  v.handle('dc_pick_files', () => ['/f/a.mp4', '/f/b.mp4', '/f/a.mp4']);
  v.$('dc-btn-files').click();
  await settle(v);
  assert.deepEqual(v.toasts.pop(), { msg: '2 clipe(s) na lista.', err: false });
  assert.deepEqual(v.stored('dc.clips'), [{ path: '/f/a.mp4', root: null }, { path: '/f/b.mp4', root: null }]);
  assert.deepEqual(v.calls.at(-1), { cmd: 'dc_analyze', args: { paths: ['/f/a.mp4', '/f/b.mp4'], every: 6, jobs: 2 } });

  // A folder whose files are listed already: only the folder is taken, no run, and the user is told.
  v.handle('dc_pick_folder', () => ({ root: '/f', files: ['/f/a.mp4', '/f/b.mp4'] }));
  const before = v.calls.length;
  v.$('dc-btn-folder').click();
  await settle(v);
  assert.deepEqual(v.toasts.splice(0), [{ msg: 'Nada novo: os vídeos dessa pasta já estão na lista.', err: false }]);
  assert.deepEqual(v.stored('dc.clips'), [{ path: '/f/a.mp4', root: '/f' }, { path: '/f/b.mp4', root: '/f' }]);
  assert.deepEqual(v.calls.slice(before).map((c) => c.cmd), ['dc_pick_folder']);
  // An empty folder, a cancelled dialog.
  v.handle('dc_pick_folder', () => ({ root: '/vazia', files: [] }));
  v.$('dc-btn-folder').click();
  await settle(v);
  assert.deepEqual(v.toasts.pop(), { msg: 'Nenhum vídeo nessa pasta.', err: false });
  v.handle('dc_pick_folder', () => null);
  v.$('dc-btn-folder').click();
  await settle(v);
  assert.equal(v.toasts.length, 0);

  // A third clip while the run goes on: listed and queued, no second run.
  v.handle('dc_pick_files', () => ['/f/c.mp4']);
  v.$('dc-btn-files').click();
  await settle(v);
  assert.equal(v.calls.filter((c) => c.cmd === 'dc_analyze').length, 1);
  v.$('dc-btn-run').click();
  await settle(v);
  assert.equal(v.calls.filter((c) => c.cmd === 'dc_analyze').length, 1);
  assert.equal(v.calls.at(-1).cmd, 'dc_cancel');

  v.emit('dc-progress', ['/f/a.mp4', 1, 2]);
  v.emit('dc-progress', ['/f/b.mp4', 3, 12]);
  assert.equal(v.$('dc-status').textContent, 'analisando 25% · 0/3');
  assert.deepEqual(v.texts('.dc-item-details'), ['analisando 50%', 'analisando 25%', 'na fila']);
  assert.equal(v.$('dc-progress').hidden, false);
  // Cancelled: back to the queue. Failed: its text. Unreadable: "resultado ilegível".
  v.emit('dc-clip', { path: '/f/a.mp4', analysis: null, poster: null, thumbs: null, proxy: null, error: 'cancelado' });
  v.emit('dc-clip', { path: '/f/b.mp4', analysis: null, poster: null, thumbs: null, proxy: null, error: 'o analisador <b>parou</b>' });
  v.emit('dc-clip', result('/f/c.mp4', 'x', { analysis: '{"frames":' }));
  await settle(v);
  assert.deepEqual(v.texts('.dc-item-details'), ['na fila', 'erro: o analisador <b>parou</b>', 'erro: resultado ilegível']);
  assert.equal(v.w.document.querySelectorAll('.dc-item-details b').length, 0);
  assert.equal(v.w.document.querySelectorAll('.dc-item')[1].title, '/f/b.mp4\no analisador <b>parou</b>');
  assert.equal(v.$('dc-status').textContent, 'analisando 67% · 0/3 · 2 com erro');
  v.w.document.querySelectorAll('.dc-item')[1].click();
  assert.deepEqual(v.toasts.pop(), { msg: 'Erro: o analisador <b>parou</b>', err: true });
  v.w.document.querySelectorAll('.dc-item')[0].click();
  assert.deepEqual(v.toasts.pop(), { msg: 'Ainda não analisado.', err: false });
  // "Limpar lista" is refused while the run goes on.
  v.$('dc-clear').click();
  assert.deepEqual(v.toasts.pop(), { msg: 'Pare a análise antes de limpar a lista.', err: true });
  assert.equal(v.S.clips.length, 3);

  v.finish(null);
  await settle(v);
  assert.equal(v.$('dc-status').textContent, '0/3 analisados · 2 com erro');
  assert.equal(v.$('dc-btn-run').textContent, 'Analisar');
  assert.equal(v.$('dc-progress').hidden, true);
  // The next run takes the queued and the failed clips again.
  v.$('dc-btn-run').click();
  await settle(v);
  assert.deepEqual(v.calls.at(-1).args.paths, ['/f/a.mp4', '/f/b.mp4', '/f/c.mp4']);
  assert.deepEqual(v.texts('.dc-item-details'), ['na fila', 'na fila', 'na fila']);
  // A clip still running when the run answers goes back to the queue; a
  // failed run as a whole is an error notice.
  v.emit('dc-progress', ['/f/a.mp4', 1, 4]);
  v.emit('dc-clip', result('/f/b.mp4', analysis([0, 1, 2, 3])));
  v.emit('dc-clip', result('/f/c.mp4', analysis()));
  await settle(v);
  // The first clip to come in with an analysis is selected at its first segment's first sample.
  assert.equal(v.S.cur.c, 1);
  assert.equal(v.S.cur.s, 4);
  assert.equal(v.$('dc-title').textContent, 'b.mp4');
  assert.equal(v.$('dc-btn-export').textContent, 'Exportar 2 trechos');
  assert.equal(v.$('dc-btn-export').disabled, false);
  v.finish(Promise.reject('o pacote sumiu'));
  await settle(v);
  assert.deepEqual(v.toasts.pop(), { msg: 'o pacote sumiu', err: true });
  assert.equal(v.S.clips[0].status, 'fila');
  assert.equal(v.$('dc-status').textContent, '2/3 analisados');
  assert.equal(v.$('dc-totals').textContent, '2 trechos · 00:09 de 00:10');
  assert.equal(v.$('dc-count').textContent, '3');

  v.$('dc-clear').click();
  assert.deepEqual([v.stored('dc.clips'), v.stored('dc.paths'), v.S.clips.length, v.S.cur.c], [[], [], 0, -1]);
  assert.equal(v.$('dc-title').textContent, 'Nenhum clipe');
  assert.equal(v.$('dc-empty').hidden, false);
});

test('stepping and keys: across clips, skipping the unanalysed ones, only in the active view', async () => {
  const v = loadView({
    storage: { 'dc.clips': ['/a', '/b', '/c', '/d'].map((path) => ({ path, root: null })) },
  });
  await settle(v);
  for (const p of ['/a', '/c', '/d']) v.emit('dc-clip', result(p, analysis([], {}, 10)));
  await settle(v);
  const at = () => [v.S.cur.c, v.S.cur.s];
  v.DC.view.select(0, 9);
  // [key, options, cursor after]
  const rows = [
    ['ArrowRight', {}, [2, 0]],
    ['ArrowLeft', {}, [0, 9]],
    ['ArrowLeft', { shiftKey: true }, [0, 4]],
    ['ArrowRight', { shiftKey: true }, [0, 9]],
    ['ArrowRight', { shiftKey: true }, [2, 0]],
    ['ArrowDown', {}, [3, 0]],
    ['ArrowDown', {}, [3, 0]],
    ['ArrowUp', {}, [2, 0]],
    ['ArrowUp', {}, [0, 0]],
    ['ArrowLeft', {}, [0, 0]],
  ];
  for (const [k, o, want] of rows) {
    assert.equal(v.key(k, o), true, k);
    assert.deepEqual(at(), want, `${k} ${JSON.stringify(o)}`);
  }
  v.DC.view.select(3, 9);
  v.key('ArrowRight');
  assert.deepEqual(at(), [3, 9]);
  // A clip without analysis cannot be selected.
  v.DC.view.select(1, 0);
  assert.deepEqual(at(), [3, 9]);
  // Transport buttons do the same.
  v.$('dc-prev-clip').click();
  assert.deepEqual(at(), [2, 0]);
  v.$('dc-back').click();
  assert.deepEqual(at(), [0, 9]);
  v.$('dc-fwd').click();
  assert.deepEqual(at(), [2, 0]);

  // Not in a field, not with a dialog open, not in another view: the key is left alone.
  const input = v.$('dc-thr');
  input.focus();
  assert.equal(v.key('ArrowRight', { target: input }), false);
  input.blur();
  v.$('dc-export-modal').hidden = false;
  assert.equal(v.key('ArrowRight'), false);
  v.$('dc-export-modal').hidden = true;
  v.$('view-decupador').classList.remove('active');
  assert.equal(v.key('ArrowRight'), false);
  assert.equal(v.key(' '), false);
  assert.deepEqual(at(), [2, 0]);
  v.$('view-decupador').classList.add('active');
  assert.equal(v.key('a'), false);
});

test('settings: sliders, presets, the motion switch, the triangle and exclusions store and recompute', async () => {
  const v = loadView({ storage: { 'dc.clips': [{ path: '/a', root: null }] } });
  await settle(v);
  v.emit('dc-clip', result('/a', analysis([10])));
  await settle(v);
  const slide = (id, value) => {
    v.$(id).value = String(value);
    v.$(id).dispatchEvent(new v.w.Event('input', { bubbles: true }));
  };
  // Runs of 60 and 54 frames.
  assert.equal(v.$('dc-btn-export').textContent, 'Exportar 2 trechos');
  // The same value as the preset's still makes it "custom".
  slide('dc-thr', 70);
  assert.equal(v.stored('dc.settings').preset, 'custom');
  assert.ok(!v.w.document.querySelector('.dc-preset.on'));
  slide('dc-max', 20);
  assert.equal(v.$('dc-max-v').textContent, 'todos');
  assert.equal(v.stored('dc.settings').max, 20);
  slide('dc-minlen', 2.5);
  assert.equal(v.$('dc-minlen-v').textContent, '2,5 s');
  assert.equal(v.$('dc-btn-export').textContent, 'Exportar');
  slide('dc-minlen', 2.0);
  assert.equal(v.$('dc-btn-export').textContent, 'Exportar 2 trechos');
  slide('dc-thr', 100);
  assert.equal(v.$('dc-btn-export').textContent, 'Exportar');
  assert.equal(v.$('dc-btn-export').disabled, true);
  assert.equal(v.$('dc-segs').textContent, 'nenhum trecho passou da nota mínima neste clipe');

  v.w.document.querySelector('.dc-preset[data-preset="entrevista"]').click();
  const st = v.stored('dc.settings');
  assert.deepEqual([st.preset, st.thr, st.minlen, st.max, st.cam, st.ex.sort()], ['entrevista', 70, 4, 2, 'still',
    ['clipping', 'motionblur', 'shaky', 'solid']]);
  assert.equal(v.$('dc-preset-hint').textContent, v.DC.PRESETS.entrevista.hint);
  assert.deepEqual(v.texts('#dc-thr-v, #dc-minlen-v, #dc-max-v'), ['70%', '4,0 s', '2']);

  // The motion switch keeps the preset.
  v.$('dc-split').click();
  assert.deepEqual([v.stored('dc.settings').splitMove, v.stored('dc.settings').preset], [false, 'entrevista']);

  // The triangle: a press at the motion corner, scaled from the box's drawn size.
  const tri = v.$('dc-tri');
  tri.getBoundingClientRect = () => ({ left: 100, top: 50, width: 440, height: 408 });
  tri.setPointerCapture = () => {};
  tri.dispatchEvent(new v.w.MouseEvent('pointerdown', { clientX: 100 + 24, clientY: 50 + 368, bubbles: true }));
  assert.deepEqual(v.stored('dc.settings').w, [0, 0, 1]);
  assert.equal(v.stored('dc.settings').preset, 'custom');
  assert.deepEqual(v.texts('#dc-w-focus, #dc-w-exposure, #dc-w-motion'), ['0%', '0%', '100%']);

  // Exclusions: counts, the switch words, hardcut always.
  const rows = Array.from(v.w.document.querySelectorAll('.dc-ex-row'));
  assert.deepEqual(rows.map((r) => r.dataset.flag), plain(v.DC.FLAGS.map((f) => f.id)));
  assert.equal(rows.at(-1).querySelector('.dc-always').textContent, 'sempre');
  const clipping = rows[0].querySelector('.switch');
  assert.equal(clipping.title, 'excluindo');
  clipping.click();
  assert.equal(clipping.title, 'mantendo');
  assert.ok(!v.stored('dc.settings').ex.includes('clipping'));

  v.$('dc-tab-clips').click();
  assert.equal(v.stored('dc.tab'), 'clips');
  v.$('dc-tab-settings').click();
  assert.equal(v.stored('dc.tab'), 'settings');
});

test('timeline: what is drawn for a clip, and a press selects the sample under the pointer', async () => {
  const v = loadView({
    storage: { 'dc.clips': [{ path: '/a', root: null }, { path: '/one', root: null }], 'dc.settings': { preset: 'custom', minlen: 0.5 } },
    width: 652,
  });
  await settle(v);
  const ctx = v.timeline();
  v.DC.view.drawTimeline();
  assert.deepEqual(ctx.ops.filter((o) => o.op === 'fillText').map((o) => [o.args[0], o.args[1], o.args[2]]),
    [['A linha do tempo do clipe aparece aqui.', 12, 100]]);

  // Samples: 2 lowlight (excluded? no), 4 hard cut only, 6 solid (excluded), score 0.
  const a = analysis([6], {}, 10);
  a.samples[2].fl = 4;
  a.samples[4].fl = 32;
  a.samples[6].fl = 2;
  v.emit('dc-clip', result('/a', a));
  await settle(v);
  ctx.ops.length = 0;
  v.DC.view.drawTimeline();
  const ops = ctx.ops;
  // 10 px a frame: x(f) = 52 + 10 f.
  const rects = ops.filter((o) => o.op === 'fillRect').map((o) => [o.fill, ...o.args]);
  const flagBars = rects.filter((r) => r[2] === 164);
  assert.deepEqual(flagBars.map((r) => r.slice(0, 5)), [['#4a4a56', 172, 164, 59.5, 10], ['#ff6e6e', 412, 164, 59.5, 10]]);
  // The hard cut: a 1 px line across the lanes, no flag bar.
  assert.ok(rects.some((r) => r[1] === 292 && r[2] === 38 && r[3] === 1 && r[4] === 138));
  // Segments: band from the score lane's top to the flags lane's bottom, and its accent top.
  const segs = v.S.clips[0].segs;
  assert.deepEqual(plain(segs.map((s) => [s.inF, s.outF])), [[0, 36], [42, 60]]);
  assert.ok(rects.some((r) => r[1] === 52 && r[2] === 38 && r[3] === 360 && r[4] === 138));
  // The ruler: floor(600 / 150) = 4 steps over frames 0 to 59.
  const ruler = ops.filter((o) => o.op === 'fillText' && /^\d\d:/.test(o.args[0]))
    .map((o) => [o.args[0], Math.round(o.args[1] * 1e6) / 1e6, o.args[2], o.align]);
  assert.deepEqual(ruler, [['00:00:00:00', 52, 189, 'left'], ['00:00:00:15', 202, 189, 'center'], ['00:00:01:05', 352, 189, 'center'],
    ['00:00:01:19', 492, 189, 'center'], ['00:00:02:09', 652, 189, 'right']]);
  // The cursor: 2 px, white, centred on the current frame.
  assert.deepEqual(rects.filter((r) => r[0] === '#fff').map((r) => r.slice(1)), [[51, 0, 2, 178]]);

  // A press on the canvas selects the sample under the pointer.
  const tl = v.$('dc-tl');
  tl.setPointerCapture = () => {};
  tl.releasePointerCapture = () => {};
  tl.dispatchEvent(new v.w.MouseEvent('pointerdown', { clientX: 52 + 10 * 31, clientY: 60, bubbles: true }));
  assert.deepEqual([v.S.cur.c, v.S.cur.s], [0, 5]);
  // Moving while pressed follows; the tip shows the sample's texts, its left kept 90 px in.
  tl.dispatchEvent(new v.w.MouseEvent('pointermove', { clientX: 640, clientY: 60, bubbles: true }));
  assert.equal(v.S.cur.s, 9);
  assert.equal(v.$('dc-tip').hidden, false);
  assert.equal(v.$('dc-tip').style.left, '562px');
  assert.deepEqual(v.texts('#dc-tip-text div'), plain(v.DC.tipLines(v.S.clips[0], 9)));
  // The metrics panel's group scores, with a decimal comma.
  const groups = v.texts('.dc-group-head b');
  assert.equal(groups.length, 3);
  for (const g of groups) assert.match(g, /^[01],\d\d$/);
  tl.dispatchEvent(new v.w.MouseEvent('pointerup', { clientX: 640, clientY: 60, bubbles: true }));
  tl.dispatchEvent(new v.w.MouseEvent('pointermove', { clientX: 20, clientY: 60, bubbles: true }));
  assert.equal(v.$('dc-tip').hidden, true);
  assert.equal(v.S.hover, -1);
  assert.equal(v.S.cur.s, 9);

  // One sample: each lane's step runs across the whole width.
  const one = analysis([], {}, 1);
  v.emit('dc-clip', result('/one', one));
  await settle(v);
  v.DC.view.select(1, 0);
  ctx.ops.length = 0;
  v.DC.view.drawTimeline();
  // The curves' bars in each lane, joined: one run from the gutter to the right edge.
  const runs = (top, bottom) => {
    const xs = ctx.ops.filter((o) => o.op === 'fillRect' && o.fill !== '#0f0f13' && !/^hsla|^#fff/.test(o.fill) &&
      o.args[1] >= top && o.args[1] + o.args[3] <= bottom && o.args[2] > 0)
      .map((o) => [o.args[0], o.args[0] + o.args[2]]).sort((x, y) => x[0] - y[0]);
    const out = [];
    for (const [a, b] of xs) {
      if (out.length && a <= out.at(-1)[1] + 1e-9) out.at(-1)[1] = Math.max(out.at(-1)[1], b);
      else out.push([a, b]);
    }
    return out;
  };
  for (const l of v.DC.LANES.slice(0, 4)) assert.deepEqual(runs(l.top, l.top + l.h), [[52, 652]], l.id);
  // The minimum score: a dashed line across the score lane.
  const dash = ctx.ops.filter((o) => o.op === 'setLineDash' && o.args[0].length);
  assert.equal(dash.length, 1);
});

test('timeline curves denser than a pixel: each column covers every value the step takes there', async () => {
  const v = loadView({ storage: { 'dc.clips': [{ path: '/d', root: null }] }, width: 152 });
  await settle(v);
  // 200 samples over 100 px: focus measures alternating between two levels, with runs of 1 to 5.
  const a = analysis([], {}, 200);
  a.samples.forEach((s, i) => {
    const hi = Math.floor(i / (1 + (i % 5))) % 2 === 0;
    s.m = hi ? [90, 90, 90, 80, 80, 45, 20, 20, 80] : [20, 20, 20, 80, 80, 45, 20, 20, 80];
  });
  v.emit('dc-clip', result('/d', a));
  await settle(v);
  const ctx = v.timeline();
  ctx.ops.length = 0;
  v.DC.view.drawTimeline();
  const lane = v.DC.LANES[1];
  const bars = ctx.ops.filter((o) => o.op === 'fillRect' && o.fill === '#8b8b96' && o.args[1] >= lane.top - 1 && o.args[1] < lane.top + lane.h);
  assert.ok(bars.length < 230, `${bars.length} bars`);
  const N = a.frames, ss = a.samples, X = (f) => 52 + (f / N) * 100;
  const y = (i) => v.DC.tlY(v.DC.parts(ss[i].m).focus, 0, lane);
  for (let c = 52; c < 152; c++) {
    // The values the step takes in [c, c + 1): holds overlapping it and rises inside it.
    const want = [];
    ss.forEach((s, i) => {
      const a0 = X(s.f), b0 = i + 1 < ss.length ? X(ss[i + 1].f) : 152;
      if (a0 < c + 1 && b0 > c) want.push(y(i));
      if (a0 >= c && a0 < c + 1 && i > 0) want.push(y(i - 1));
    });
    const lo = Math.min(...want), hi = Math.max(...want);
    const cover = bars.filter((o) => o.args[0] <= c && o.args[0] + o.args[2] >= c + 1);
    assert.ok(cover.some((o) => o.args[1] <= lo - 0.5 && o.args[1] + o.args[3] >= hi + 0.5), `column ${c}: ${lo}-${hi}`);
  }
});

test('playback without a proxy steps on into the next clip and stops at the end; thumbnails load once each', async () => {
  const v = loadView({ storage: { 'dc.clips': [{ path: '/p0', root: null }, { path: '/p1', root: null }] } });
  await settle(v);
  const thumbs = [];
  v.handle('dc_thumb', (a) => {
    thumbs.push(`${a.dir}|${a.index}`);
    return 'T' + a.index;
  });
  v.handle('dc_frame', (a) => `HQ${a.frame}:${a.maxw}`);
  // 24 fps, every frame a sample: one step every 80 ms.
  for (const p of ['/p0', '/p1']) {
    v.emit('dc-clip', result(p, { ...analysis([], {}, 3), fpsNum: 24, fps: 24, every: 1, frames: 3,
      samples: [0, 1, 2].map((f) => sample(f)) }));
  }
  await settle(v);
  v.DC.view.select(0, 0);
  // Every position the viewer shows, as it shows it.
  const seen = [];
  new v.w.MutationObserver(() => {
    const at = v.$('dc-title').textContent + ' ' + v.$('dc-tc').textContent;
    if (seen.at(-1) !== at) seen.push(at);
  }).observe(v.$('dc-title').parentNode, { subtree: true, childList: true, characterData: true });
  const until = async (fn) => {
    for (let i = 0; i < 2000 && !fn(); i++) await new Promise((r) => v.w.setTimeout(r, 5));
    assert.ok(fn());
  };
  assert.equal(v.key(' '), true);
  assert.equal(typeof v.S.playing, 'number');
  assert.equal(v.$('dc-play').textContent, '❚❚');
  await until(() => v.S.playing === 0);
  assert.deepEqual(seen, ['p0 00:00:00:01', 'p0 00:00:00:02', 'p1 00:00:00:00', 'p1 00:00:00:01', 'p1 00:00:00:02']);
  assert.equal(v.$('dc-play').textContent, '▶');
  // Thumbnail indexes floor(i / 2) · 2, each asked for once.
  assert.deepEqual(thumbs.sort(), ['/cache/p0|0', '/cache/p0|2', '/cache/p1|0', '/cache/p1|2']);
  // At rest, the frame of the clip's own file comes after the wait and covers the picture.
  await until(() => v.$('dc-img').src === 'data:image/jpeg;base64,HQ2:480' && v.$('dc-hq').hidden);
  assert.deepEqual(v.calls.filter((c) => c.cmd === 'dc_frame').map((c) => c.args), [{ path: '/p1', frame: 2, maxw: 480 }]);
});
