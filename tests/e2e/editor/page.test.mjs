// The Editor page in the real window against the engine and model-hub peers: models,
// a whole edit with and without scoring, the review of cuts and views, the preview,
// cancel, the exports, and the page's formats on small hand-made projects.
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { PACKAGE, answerDialog, engineCalls, fakeOpener, makeMedia, startHub, xdotool } from './editor.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, hub, root, media, opener;
const log = () => path.join(root, 'peer.log');
const scenario = (text) => fs.writeFileSync(path.join(root, 'scenario.txt'), text);
const projects = () => path.join(root, 'data', 'editor', 'projetos');
// A click on an element that is there and enabled, as the user's would be.
async function click(selector) {
  const r = await app.exec((sel) => {
    const e = document.querySelector(sel);
    if (!e) return 'missing';
    if (e.disabled) return 'disabled';
    e.click();
    return 'ok';
  }, selector);
  assert.equal(r, 'ok', selector);
}

before(async () => {
  if (skip) return;
  root = makeRoot();
  media = path.join(root, 'media');
  makeMedia(media);
  hub = await startHub(root, 1_500_000);
  opener = fakeOpener(root);
  scenario('');
  app = await startApp({
    root,
    env: {
      VRN_EDITOR_PAYLOAD: PACKAGE, VRN_TEST_MODEL_HUB: hub.url, PATH: opener.path,
      VRN_PEER_SCENARIO: path.join(root, 'scenario.txt'), VRN_PEER_LOG: path.join(root, 'peer.log'),
    },
  });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.exec(() => document.querySelector('.rail .product[data-view="cortilo"]').click());
  await app.waitFor(() => document.getElementById('ed-version').textContent === 'pacote 1.0.0');
});
after(async () => {
  await app?.close();
  hub?.stop();
});

// Every status text shown from now on, in order.
async function recordStatus() {
  await app.exec(() => {
    window.__edStatus = [];
    if (window.__edObs) window.__edObs.disconnect();
    // Every text the label held, from the mutation records themselves: an
    // event and the answer right behind it can land in one task, and the
    // label's text read in the callback would only show the last of them.
    const push = (t) => {
      if (window.__edStatus[window.__edStatus.length - 1] !== t) window.__edStatus.push(t);
    };
    window.__edObs = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'characterData') push(r.target.data);
        else for (const n of r.addedNodes) push(n.textContent);
      }
    });
    window.__edObs.observe(document.getElementById('ed-status'), { childList: true, characterData: true, subtree: true });
  });
}
// The toast once its text matches: { is }, { starts } or { has }.
async function waitToast(m) {
  return app.waitForToast((x, err, m) => (m.is !== undefined ? x === m.is : m.starts !== undefined ? x.startsWith(m.starts) : x.includes(m.has)),
    { args: [m], timeout: 120000 });
}
// The stage labels shown, without their percentages, each once in a row.
const labels = (list) => list.map((s) => s.replace(/ \d+%$/, '')).filter((s, i, a) => s && s !== a[i - 1] && s !== 'Gerando a prévia');
const idle = () => app.waitFor(() => document.getElementById('ed-cancel').hidden && document.getElementById('ed-progress').hidden, { timeout: 120000 });
const previewCount = () => engineCalls(log()).filter((a) => a[0] === 'render' && a.includes('--max-size')).length;
// Polls a state on this side (files, logs) for up to two minutes.
async function until(fn) {
  for (let i = 0; i < 2400; i++) {
    if (fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('timed out waiting for ' + fn);
}

test('models: rows, a download with its progress kept across a redraw, and a hub failure', { skip }, async () => {
  const rows = await app.exec(() => Array.from(document.querySelectorAll('.ed-model')).map((r) => [
    r.dataset.model, r.querySelector('.what').textContent, r.querySelector('.size').textContent, r.querySelector('.act').textContent]));
  assert.deepEqual(rows, [
    ['turbo', 'Transcrição (recomendada)', '574 MB', 'Baixar'],
    ['small', 'Transcrição leve (PC sem placa de vídeo)', '190 MB', 'Baixar'],
    ['llm', 'Notas das falas (escolhe os melhores trechos)', '2,5 GB', 'Baixar'],
  ]);
  assert.equal(await app.exec(() => document.getElementById('ed-nav-meta').textContent), 'edição automática · IA local');
  assert.equal(await app.exec(() => document.getElementById('ed-mp4-note').hidden), true);
  await click('.ed-model[data-model="turbo"] button');
  // The bar moves and the button counts up.
  await app.waitFor(() => /^\d+%$/.test(document.querySelector('.ed-model[data-model="turbo"] button').textContent));
  // A redraw while it runs keeps the row as a running download.
  await app.exec(() => document.querySelector('.rail .product[data-view="cortilo"]').click());
  await app.waitFor(() => {
    const b = document.querySelector('.ed-model[data-model="turbo"] button');
    return b && b.disabled && b.textContent !== 'Baixar' && !document.querySelector('.ed-model[data-model="turbo"] .ed-mini').hidden;
  });
  const [msg] = await waitToast({ has: 'pronto (' });
  assert.equal(msg, 'Transcrição (recomendada) pronto (2 MB).');
  await app.waitFor(() => document.querySelector('.ed-model[data-model="turbo"] .pill.ok')?.textContent === 'pronto');

  hub.scenario('ggml-small-q5_1.bin status 500');
  await click('.ed-model[data-model="small"] button');
  const [err, isErr] = await waitToast({ starts: 'não consegui baixar' });
  assert.equal(err, 'não consegui baixar Transcrição leve (PC sem placa de vídeo) (The requested URL returned error: 500)');
  assert.equal(isErr, true);
  await app.waitFor(() => document.querySelector('.ed-model[data-model="small"] button')?.textContent === 'Baixar');
  hub.scenario('');
});

test('a new edit: the file list, refusals without models, then an edit without scoring', { skip }, async () => {
  assert.equal(await app.exec(() => document.getElementById('ed-files').textContent), 'Nenhum arquivo. Vídeos e áudios entram na ordem da lista.');
  assert.equal(await app.exec(() => document.getElementById('ed-run').disabled), true);
  for (const f of ['fala.mp4', 'narracao.wav', 'fala.mp4']) {
    await click('#ed-add');
    await answerDialog('Escolha os vídeos e áudios', path.join(media, f));
  }
  await app.waitFor(() => document.querySelectorAll('#ed-files li').length === 2);
  const list = await app.exec(() => Array.from(document.querySelectorAll('#ed-files li')).map((li) => [
    li.querySelector('.n').textContent, li.querySelector('.name').textContent, li.querySelector('.name').title]));
  assert.deepEqual(list, [['1', 'fala.mp4', path.join(media, 'fala.mp4')], ['2', 'narracao.wav', path.join(media, 'narracao.wav')]]);
  assert.equal(await app.exec(() => document.getElementById('ed-name').value), 'fala');

  await app.exec(() => { document.getElementById('ed-whisper').value = 'small'; });
  await click('#ed-run');
  assert.deepEqual(await waitToast({ starts: 'Baixe' }), ['Baixe o modelo de transcrição (ao lado) antes.', true]);
  await app.exec(() => { document.getElementById('ed-whisper').value = 'turbo'; });
  await click('#ed-run');
  assert.deepEqual(await waitToast({ has: 'notas' }),
    ['Baixe o modelo de notas (ao lado) ou desmarque "Escolher os melhores trechos".', true]);

  await app.exec(() => {
    document.getElementById('ed-llm').checked = false;
    document.getElementById('ed-target').value = '0';
  });
  await recordStatus();
  await click('#ed-run');
  await waitToast({ is: 'Edição pronta: revise os cortes e exporte.' });
  const status = await app.exec(() => window.__edStatus);
  assert.deepEqual(labels(status), ['Começando', 'Transcrevendo', 'Pronto']);
  assert.ok(status.some((s) => /^Transcrevendo \d+%$/.test(s)), status.join(' | '));
  assert.equal(await app.exec(() => document.getElementById('ed-review').hidden), false);
  assert.equal(await app.exec(() => document.getElementById('ed-title').textContent), 'fala');

  // The summary for the fixture: fala.mp4 has a lead-in, three pauses and a repeated take, narracao.wav two pauses.
  const project = JSON.parse(fs.readFileSync(path.join(projects(), 'fala', 'fala.ovd'), 'utf8'));
  let total = 0, cut = 0;
  for (const s of project.sources) {
    total += s.duration;
    for (const c of s.cuts) cut += c.t1 - c.t0;
  }
  const long = (t) => (t >= 60 ? `${Math.floor(Math.round(t) / 60)} min ${Math.round(t) % 60} s` : `${Math.round(t)} s`);
  assert.equal(await app.exec(() => document.getElementById('ed-summary').textContent),
    `${long(total)} → ${long(total - cut)} · 7 cortes (5 pausas, 1 repetição, 1 de bastidor, 0 pela duração)`);
  assert.deepEqual(await app.exec(() => Array.from(document.querySelectorAll('#ed-cuts .ed-group')).map((g) => g.textContent)),
    ['fala.mp4', 'narracao.wav']);
  // The preview comes and plays as long as the timeline.
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden,
    { timeout: 120000 });
  const frames = project.timeline.reduce((n, t) => n + (t[2] - t[1]), 0);
  const duration = await app.exec(() => document.getElementById('ed-video').duration);
  assert.ok(Math.abs(duration - frames / 30) < 0.15, `${duration} vs ${frames / 30}`);
  assert.match(await app.exec(() => document.getElementById('ed-time').textContent), /^00:00\.0 \/ 00:0\d\.\d$/);
});

test('a second edit under the same name gets its own name and leaves the first whole', { skip }, async () => {
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1, { timeout: 120000 });
  await idle();
  const first = path.join(projects(), 'fala');
  const before = Object.fromEntries(fs.readdirSync(first, { recursive: true })
    .filter((f) => fs.statSync(path.join(first, f)).isFile()).map((f) => [f, fs.readFileSync(path.join(first, f))]));
  assert.ok(before['fala.ovd'] && before['previa.mp4']);
  await click('#ed-new');
  await click('#ed-clear');
  await click('#ed-add');
  await answerDialog('Escolha os vídeos e áudios', path.join(media, 'narracao.wav'));
  await app.waitFor(() => document.querySelectorAll('#ed-files li').length === 1);
  assert.equal(await app.exec(() => document.getElementById('ed-name').value), 'fala');
  await click('#ed-run');
  await waitToast({ is: 'Edição pronta como "fala 2": revise os cortes e exporte.' });
  assert.equal(await app.exec(() => document.getElementById('ed-title').textContent), 'fala 2');
  const second = JSON.parse(fs.readFileSync(path.join(projects(), 'fala 2', 'fala 2.ovd'), 'utf8'));
  assert.deepEqual(second.sources.map((x) => path.basename(x.path)), ['narracao.wav']);
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden,
    { timeout: 120000 });
  await idle();
  for (const [f, bytes] of Object.entries(before)) assert.ok(bytes.equals(fs.readFileSync(path.join(first, f))), f);
});

test('an edit with scoring: the stages in order', { skip }, async () => {
  await click('.ed-model[data-model="llm"] button');
  await app.waitFor(() => document.querySelector('.ed-model[data-model="llm"] .pill.ok'), { timeout: 60000 });
  await click('#ed-new');
  await app.exec(() => {
    document.getElementById('ed-llm').checked = true;
    document.getElementById('ed-name').value = 'Com notas';
  });
  await idle();
  await recordStatus();
  // Every state of the bar: indeterminate or not, and its own width.
  await app.exec(() => {
    window.__bar = [];
    const bar = document.getElementById('ed-bar'), box = document.getElementById('ed-progress');
    const obs = new MutationObserver(() => window.__bar.push([box.classList.contains('indeterminate'), bar.style.width]));
    obs.observe(box, { attributes: true, attributeFilter: ['class'] });
    obs.observe(bar, { attributes: true, attributeFilter: ['style'] });
  });
  await click('#ed-run');
  await waitToast({ is: 'Edição pronta: revise os cortes e exporte.' });
  const status = await app.exec(() => window.__edStatus);
  assert.deepEqual(labels(status), ['Começando', 'Transcrevendo', 'Dando nota às falas (alguns minutos)', 'Montando', 'Pronto']);
  // The bar goes indeterminate after the transcription filled it, and then
  // shows its animation, not the share of the stage before.
  const bar = await app.exec(() => window.__bar);
  const filled = bar.findIndex(([ind, w]) => !ind && parseFloat(w) > 0);
  assert.ok(filled >= 0 && bar.slice(filled).some(([ind]) => ind), JSON.stringify(bar));
  assert.deepEqual(bar.filter(([ind]) => ind).map(([, w]) => w).filter((w) => w !== ''), [], JSON.stringify(bar));
  const calls = engineCalls(log()).map((a) => a[0]);
  assert.deepEqual(calls.slice(calls.lastIndexOf('project'), calls.lastIndexOf('project') + 3), ['project', 'score', 'analyze']);
  // The new edit's preview starts half a second after the page goes idle; the next test counts previews from here.
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden,
    { timeout: 120000 });
  await idle();
});

test('review: bring a cut back and cut it again; views; the preview follows', { skip }, async () => {
  const file = path.join(projects(), 'Com notas', 'Com notas.ovd');
  const read = () => JSON.parse(fs.readFileSync(file, 'utf8'));
  await idle();
  const before = previewCount();
  const first = await app.exec(() => document.querySelector('#ed-cuts .ed-cut .times').textContent);
  await click('#ed-cuts .ed-cut button.btn');
  await app.waitFor(() => document.querySelector('#ed-cuts .ed-cut button.btn').textContent === 'Cortar de novo');
  assert.equal(await app.exec(() => document.querySelector('#ed-cuts .ed-cut .pill').textContent), 'recuperado');
  assert.equal(read().sources[0].restored.length, 1);
  assert.match(await app.exec(() => document.getElementById('ed-summary').textContent), / · 1 recuperado$/);
  // A new preview loads.
  await until(() => previewCount() === before + 1);
  await idle();
  await app.waitFor(() => document.getElementById('ed-video-msg').hidden && document.getElementById('ed-video').readyState >= 1, { timeout: 120000 });
  assert.equal(previewCount(), before + 1);
  await click('#ed-cuts .ed-cut button.btn');
  await app.waitFor(() => document.querySelector('#ed-cuts .ed-cut button.btn').textContent === 'Recuperar');
  assert.deepEqual(read().sources[0].restored, []);
  assert.equal(await app.exec(() => document.querySelector('#ed-cuts .ed-cut .times').textContent), first);

  // A view for the first segment, then back to the automatic choice.
  await click('#ed-segs .ed-seg');
  const label = await app.exec(() => document.querySelector('#ed-view .label').textContent);
  assert.match(label, /^Trecho 1 · 00:00\.0 · \d+,\d s$/);
  assert.deepEqual(await app.exec(() => Array.from(document.querySelectorAll('#ed-view button')).map((b) => [b.textContent, b.classList.contains('on')])),
    [['Principal', true], ['Fechado (corte digital)', false]]);
  await click('#ed-view button[data-plan="zoom"]');
  await app.waitFor(() => document.querySelector('#ed-view button[data-plan="auto"]'));
  const key = Object.keys(read().viewOverrides)[0];
  assert.deepEqual(read().viewOverrides, { [key]: 'zoom' });
  assert.ok(await app.exec(() => document.querySelector('#ed-segs .ed-seg').classList.contains('zoom')));
  await click('#ed-view button[data-plan="auto"]');
  await app.waitFor(() => !document.querySelector('#ed-view button[data-plan="auto"]'));
  assert.deepEqual(read().viewOverrides, {});
  await idle();
});

test('preview requests: two within 500 ms make one; one during a preview makes exactly one more', { skip }, async () => {
  await idle();
  await app.waitFor(() => document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
  // A later request is the sentinel: an extra preview from the earlier ones would run before it ends.
  const sentinel = async (want) => {
    await until(() => previewCount() === want);
    await idle();
    await click('#ed-refresh-preview');
    await until(() => previewCount() === want + 1);
    await idle();
    assert.equal(previewCount(), want + 1);
  };
  let n = previewCount();
  await app.exec(() => { document.getElementById('ed-refresh-preview').click(); document.getElementById('ed-refresh-preview').click(); });
  await sentinel(n + 1);

  scenario('render slow 1500 @--max-size');
  n = previewCount();
  await click('#ed-refresh-preview');
  await app.waitFor(() => document.getElementById('ed-status').textContent.startsWith('Gerando a prévia'));
  await app.exec(() => { document.getElementById('ed-refresh-preview').click(); });
  await app.exec(() => { document.getElementById('ed-refresh-preview').click(); });
  await sentinel(n + 2);
  scenario('');
  await app.waitFor(() => document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
});

test('exports: a cancelled render, an MP4, and the pack', { skip }, async () => {
  await idle();
  scenario('render hang @cancelado.mp4');
  await click('#ed-render');
  await answerDialog('Salvar o render', path.join(root, 'cancelado.mp4'), { save: true });
  await app.waitFor(() => document.getElementById('ed-status').textContent.startsWith('Gravando'));
  await click('#ed-cancel');
  assert.deepEqual(await waitToast({ is: 'cancelado' }), ['cancelado', true]);
  await idle();
  assert.equal(await app.exec(() => document.getElementById('ed-status').textContent), '');
  scenario('');

  const out = path.join(root, 'saida', 'final.mp4');
  fs.mkdirSync(path.dirname(out));
  await click('#ed-render');
  await answerDialog('Salvar o render', out, { save: true });
  assert.deepEqual(await waitToast({ is: 'MP4 gravado.' }), ['MP4 gravado.', false]);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', out], { encoding: 'utf8' });
  assert.deepEqual(probe.stdout.trim().split('\n'), ['h264', 'aac']);
  await until(() => opener.opened().includes(path.dirname(out)));

  await idle();
  await click('#ed-pack');
  assert.deepEqual(await waitToast({ starts: 'Pacote pronto' }), ['Pacote pronto: veja os passos ao lado.', false]);
  const panel = await app.exec(() => document.getElementById('ed-pack-panel').textContent);
  assert.ok(panel.includes('Pacote pronto.'));
  assert.ok(panel.includes('Workspace › Scripts › Edit › Editor - Montar no DaVinci'));
  assert.ok(panel.includes('Arquivo › Scripts › Editor - Montar no After'));
  const scripts = path.join(root, 'roaming', 'Blackmagic Design', 'DaVinci Resolve', 'Support', 'Fusion', 'Scripts', 'Edit');
  assert.ok(fs.existsSync(path.join(scripts, 'Editor - Montar no DaVinci.lua')));
  const pack = path.join(projects(), 'Com notas', 'pacote');
  assert.ok(fs.existsSync(path.join(pack, 'montagem.json')));
  await click('#ed-pack-open');
  await until(() => opener.opened().includes(pack));
});

test('a render started while a preview runs keeps the page busy until both end', { skip }, async () => {
  await idle();
  scenario('render hang @--max-size');
  const out = path.join(root, 'saida', 'durante.mp4');
  const previews = previewCount();
  await click('#ed-render');
  // While "Gravar MP4" waits for its file, a preview starts.
  await app.exec(() => document.getElementById('ed-refresh-preview').click());
  await app.waitFor(() => document.getElementById('ed-status').textContent.startsWith('Gerando a prévia'), { timeout: 60000 });
  await until(() => previewCount() === previews + 1);
  await answerDialog('Salvar o render', out, { save: true });
  assert.deepEqual(await waitToast({ is: 'MP4 gravado.' }), ['MP4 gravado.', false]);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', out], { encoding: 'utf8' });
  assert.deepEqual(probe.stdout.trim().split('\n'), ['h264', 'aac']);
  // The render is over, the preview is not: still busy.
  const state = () => app.exec(() => ({
    cancel: !document.getElementById('ed-cancel').hidden, bar: !document.getElementById('ed-progress').hidden,
    render: document.getElementById('ed-render').disabled, pack: document.getElementById('ed-pack').disabled,
    msg: document.getElementById('ed-video-msg').textContent,
  }));
  assert.deepEqual(await state(), { cancel: true, bar: true, render: true, pack: true, msg: 'Gerando a prévia…' });
  await click('#ed-cancel');
  await app.waitFor(() => document.getElementById('ed-video-msg').textContent === 'Não deu para gerar a prévia: cancelado', { timeout: 60000 });
  await idle();
  assert.deepEqual(await state(), { cancel: false, bar: false, render: false, pack: false, msg: 'Não deu para gerar a prévia: cancelado' });
  assert.equal(await app.exec(() => document.getElementById('ed-status').textContent), '');
  scenario('');
});

test('an edit opened from a folder outside the projects folder shows its preview; one whose preview cannot load says so', { skip }, async () => {
  const open = async (file) => {
    await idle();
    await click('#ed-new');
    await click('#ed-open');
    await answerDialog('Abrir edição', file);
    await until(() => engineCalls(log()).some((a) => a[0] === 'render' && a[1] === file && a.includes('--max-size')));
  };
  // A copy of an edit, without its preview, somewhere else.
  const copy = (to) => {
    fs.cpSync(path.join(projects(), 'Com notas'), to, { recursive: true, filter: (f) => !/(previa\.mp4|pacote)$/.test(f) });
    return path.join(to, 'Com notas.ovd');
  };
  const away = copy(path.join(root, 'em outro lugar', 'Com notas'));
  await open(away);
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
  // What plays is the preview made beside that edit, as long as its timeline.
  const src = await app.exec(() => decodeURIComponent(document.getElementById('ed-video').currentSrc));
  assert.ok(src.includes(path.join(path.dirname(away), 'previa.mp4')), src);
  const project = JSON.parse(fs.readFileSync(away, 'utf8'));
  const frames = project.timeline.reduce((n, t) => n + (t[2] - t[1]), 0);
  const duration = await app.exec(() => document.getElementById('ed-video').duration);
  assert.ok(Math.abs(duration - frames / 30) < 0.15, `${duration} vs ${frames / 30}`);
  await idle();

  // A preview the player cannot open: the engine leaves a damaged file.
  const broken = copy(path.join(root, 'quebrada', 'Com notas'));
  fs.writeFileSync(path.join(path.dirname(broken), 'previa.mp4'), 'isto não é um vídeo\n'.repeat(100));
  scenario('render no-write @--max-size');
  await open(broken);
  const said = 'Não deu para mostrar a prévia: o vídeo gerado não abriu. Tente "Atualizar prévia".';
  await app.waitFor((t) => {
    const m = document.getElementById('ed-video-msg');
    return !m.hidden && m.textContent === t;
  }, { args: [said], timeout: 120000 });
  await idle();
  // Made again, it shows.
  scenario('');
  await click('#ed-refresh-preview');
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
  await idle();
});

test('a cut reason holding markup shows as text', { skip }, async () => {
  await idle();
  scenario('project reason <b>negrito</b><img src=x onerror="window.__pwned=1">');
  await click('#ed-new');
  await app.exec(() => {
    document.getElementById('ed-llm').checked = false;
    document.getElementById('ed-name').value = 'Marcação';
  });
  await click('#ed-run');
  await waitToast({ is: 'Edição pronta: revise os cortes e exporte.' });
  scenario('');
  const r = await app.exec(() => {
    const reason = document.querySelector('#ed-cuts .reason');
    return [reason.textContent, reason.title, document.querySelectorAll('#ed-cuts b, #ed-cuts img').length, !!window.__pwned];
  });
  assert.deepEqual(r, ['<b>negrito</b><img src=x onerror="window.__pwned=1">', '<b>negrito</b><img src=x onerror="window.__pwned=1">', 0, false]);
  await idle();
});

test('formats and rules on hand-made projects', { skip }, async () => {
  const write = (name, value) => {
    const p = path.join(root, 'feitos', name + '.ovd');
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, typeof value === 'string' ? value : JSON.stringify(value));
    return p;
  };
  const open = async (file) => {
    await idle();
    await click('#ed-new');
    await click('#ed-open');
    await answerDialog('Abrir edição', file);
    await app.waitFor((f) => document.getElementById('ed-title').textContent === f, { args: [path.basename(file, '.ovd')] });
  };
  const page = () => app.exec(() => ({
    summary: document.getElementById('ed-summary').textContent,
    cuts: Array.from(document.querySelectorAll('#ed-cuts .ed-cut')).map((c) => [
      c.querySelector('.times').textContent, c.querySelector('.pill').textContent, c.querySelector('.pill').className]),
    empty: document.querySelector('#ed-cuts .ed-empty')?.textContent || '',
    segs: Array.from(document.querySelectorAll('#ed-segs .ed-seg')).map((s) => [s.className.replace('ed-seg ', ''), s.title, s.style.width]),
  }));

  // Restored rule and time formats.
  await open(write('Regras', {
    name: 'Regras',
    sources: [{
      path: '/m/a.mp4', duration: 119.6, fpsNum: 30000, fpsDen: 0,
      cuts: [
        { t0: 0, t1: 2, kind: 'pausa', reason: 'a' },
        { t0: 10, t1: 12, kind: 'repeticao', reason: 'b' },
        { t0: 59.96, t1: 75.25, kind: 'duracao', reason: 'c' },
        { t0: 80, t1: 124.2, kind: 'bastidor', reason: 'd' },
      ],
      restored: [[0, 1], [10, 10.9], 'x'],
    }],
    timeline: [[0, 0, 300, -1, 0, 0, 1.01], [0, 300, 600, -1, 1, 0, 1.02], [0, 600, 900, 0, 2, 0, 2], [0, 900, 1200, -1, 3, 0]],
  }));
  let p = await page();
  // 119.6 s → "2 min 0 s"; cut time 0.9... restored first cut: 2 + 15.29 + 44.2 = 61.49 → 58.11 → "58 s".
  assert.equal(p.summary, '2 min 0 s → 58 s · 3 cortes (0 pausas, 1 repetição, 1 de bastidor, 1 pela duração) · 1 recuperado');
  assert.deepEqual(p.cuts, [
    ['00:00.0 – 00:02.0', 'recuperado', 'pill ok'],
    ['00:10.0 – 00:12.0', 'Repetição', 'pill off'],
    ['01:00.0 – 01:15.3', 'Duração', 'pill warn'],
    ['01:20.0 – 02:04.2', 'Bastidor', 'pill off'],
  ]);
  // fpsDen 0: 30 frames a second; zoom 1.01 main, 1.02 zoom, another camera wins over the zoom.
  assert.deepEqual(p.segs.map((s) => s[0]), ['main', 'zoom', 'angle', 'main']);
  assert.deepEqual(p.segs.map((s) => s[1]), [
    '00:00.0 · 10,0 s · Principal', '00:10.0 · 10,0 s · Fechado (corte digital)', '00:20.0 · 10,0 s · Outra câmera',
    '00:30.0 · 10,0 s · Principal']);
  assert.deepEqual(p.segs.map((s) => s[2]), ['25%', '25%', '25%', '25%']);
  await click('#ed-filters button[data-filter="recuperado"]');
  assert.deepEqual((await page()).cuts.map((c) => c[0]), ['00:00.0 – 00:02.0']);
  await click('#ed-filters button[data-filter="pausa"]');
  assert.equal((await page()).empty, 'Nenhum corte neste filtro.');
  await click('#ed-filters button[data-filter=""]');

  // Long forms under and over a minute, a multi-camera title, one cut.
  await open(write('Curto', {
    name: 'Curto', multicam: true,
    sources: [
      { path: '/m/a.mp4', duration: 61, camera: 'A', cuts: [{ t0: 1, t1: 1.4, kind: 'pausa', reason: 'x' }] },
      { path: '/m/b.mp4', duration: 61, multicam: { role: 'angle', camera: 'B' } },
    ],
    timeline: [[0, 0, 30, 1, 0, 0]],
  }));
  p = await page();
  assert.equal(p.summary, 'Multicâmera (A + B) · 1 min 1 s → 1 min 1 s · 1 corte (1 pausa, 0 repetições, 0 de bastidor, 0 pela duração)');
  assert.deepEqual(p.segs, [['angle', '00:00.0 · 1,0 s · Outra câmera (B)', '100%']]);

  // The render line: said only when the first picture has an odd side, with
  // the size the MP4 comes out at; a picture after it does not count.
  const line = () => app.exec(() => {
    const l = document.getElementById('ed-render-msg');
    return [l.hidden, l.textContent];
  });
  assert.deepEqual(await line(), [true, '']);
  const sized = (name, sizes) => write(name, {
    name,
    sources: [{ path: '/m/voz.wav', duration: 4, video: false, width: 0, height: 0 }]
      .concat(sizes.map(([w, h], i) => ({ path: `/m/v${i}.mp4`, duration: 4, video: true, width: w, height: h }))),
    timeline: [[1, 0, 120, -1, 0, 0]],
  });
  await open(sized('Impar', [[1079, 1920], [1920, 1080]]));
  assert.deepEqual(await line(), [false, 'O clipe tem 1079×1920 e o H.264 só grava medidas pares: o MP4 sai com 1080×1920.']);
  await open(sized('Impares', [[179, 319]]));
  assert.deepEqual(await line(), [false, 'O clipe tem 179×319 e o H.264 só grava medidas pares: o MP4 sai com 180×320.']);
  await open(sized('Par', [[1080, 1920], [1079, 1920]]));
  assert.deepEqual(await line(), [true, '']);

  // Nothing usable: an empty strip, no cuts, the title from the name.
  await open(write('Vazio', { name: 'Vazio', sources: 'x', timeline: 5 }));
  p = await page();
  assert.equal(p.summary, '0 s → 0 s · 0 cortes (0 pausas, 0 repetições, 0 de bastidor, 0 pela duração)');
  assert.deepEqual(p.segs, []);
  assert.equal(p.empty, 'Nenhum corte neste filtro.');
  assert.equal(await app.exec(() => document.getElementById('ed-time').textContent), '00:00.0 / 00:00.0');
  await app.waitFor(() => document.getElementById('ed-video-msg').textContent.startsWith('Não deu para gerar a prévia: '), { timeout: 120000 });
});
