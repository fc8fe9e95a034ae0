// The Editor page in the real window against the engine and model-hub peers:
// the models, new edits with and without scoring and the page's refusals.
// The review and the previews are in review.test.mjs, the exports and the
// edits opened from files in exports.test.mjs.
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { addFile, engineCalls, openEditor, xdotool } from './editor.mjs';

const skip = !xdotool && 'xdotool is not installed';
let ed, app, hub, media;
const click = (selector) => ed.click(selector);
const waitToast = (m) => ed.waitToast(m);
const idle = () => ed.idle();
const scenario = (text) => ed.scenario(text);
const log = () => ed.log;
const projects = () => ed.projects;
const recordStatus = () => ed.recordStatus();
// The stage labels shown, without their percentages, each once in a row.
const labels = (list) => list.map((s) => s.replace(/ \d+%$/, '')).filter((s, i, a) => s && s !== a[i - 1] && s !== 'Gerando a prévia');

before(async () => {
  if (skip) return;
  ed = await openEditor({ models: [] });
  ({ app, hub, media } = ed);
});
after(async () => { await ed?.close(); });

test('models: rows, a download with its progress kept across a redraw, and a hub failure', { skip }, async () => {
  const rows = await app.exec(() => Array.from(document.querySelectorAll('.ed-model')).map((r) => [
    r.dataset.model, r.querySelector('.what').textContent, r.querySelector('.size').textContent, r.querySelector('.act').textContent]));
  assert.deepEqual(rows, [
    ['turbo', 'Transcrição (recomendada)', '574 MB', 'Baixar'],
    ['small', 'Transcrição leve (PC sem placa de vídeo)', '190 MB', 'Baixar'],
    ['llm', 'Notas das falas (escolhe os melhores trechos)', '2,5 GB', 'Baixar'],
  ]);
  assert.equal(await app.exec(() => document.getElementById('ed-nav-meta').textContent), 'edição automática · IA local');
  // The hub sends half the model, then holds the rest until the checks below are done.
  hub.scenario('ggml-large-v3-turbo-q5_0.bin hold 1000000');
  await click('.ed-model[data-model="turbo"] button');
  // The bar moves and the button counts up.
  await app.waitFor(() => /^\d+%$/.test(document.querySelector('.ed-model[data-model="turbo"] button').textContent));
  // A redraw while it runs keeps the row as a running download. The row
  // shows the download before the redraw too: the redrawn row is a new one.
  await app.exec(() => { window.__rowBefore = document.querySelector('.ed-model[data-model="turbo"]'); });
  await app.exec(() => document.querySelector('.rail .product[data-view="cortilo"]').click());
  await app.waitFor(() => {
    const b = document.querySelector('.ed-model[data-model="turbo"] button');
    return document.querySelector('.ed-model[data-model="turbo"]') !== window.__rowBefore &&
      b && b.disabled && b.textContent !== 'Baixar' && !document.querySelector('.ed-model[data-model="turbo"] .ed-mini').hidden;
  });
  hub.scenario('');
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
  for (const f of ['fala.mp4', 'narracao.wav', 'fala.mp4']) await addFile(app, path.join(media, f), click);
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
  // A length a cut's reason tells is the length its range shows.
  const rows = await app.exec(() => Array.from(document.querySelectorAll('#ed-cuts .ed-cut')).map((r) => [
    r.querySelector('.times').textContent, r.querySelector('.reason').textContent]));
  const seconds = (s) => { const [m, x] = s.split(':'); return Number(m) * 60 + Number(x); };
  const told = rows.filter(([, reason]) => / s\)?$/.test(reason));
  assert.equal(told.length, 6, JSON.stringify(rows));
  for (const [times, reason] of told) {
    const [a, b] = times.split(' – ').map(seconds);
    assert.equal(reason.match(/(\d+(?:,\d)?) s\)?$/)[1], String(Math.round((b - a) * 10) / 10).replace('.', ','),
      `${times}: ${reason}`);
  }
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
  await addFile(app, path.join(media, 'narracao.wav'), click);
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

test('a cut reason holding markup shows as text', { skip }, async () => {
  await idle();
  scenario('project reason <b>negrito</b><img src=x onerror="window.__pwned=1">');
  await click('#ed-new');
  await app.exec(() => {
    document.getElementById('ed-llm').checked = false;
    document.getElementById('ed-name').value = 'Marcação';
  });
  // The last edit's toast reads the same.
  await ed.toastGone();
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
