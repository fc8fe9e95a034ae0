// The review of an edit in the Editor page against the engine peer: bringing
// cuts back, the views, and the previews that follow, on an edit with scoring
// made here.
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { answerDialog, openEditor, until, xdotool } from './editor.mjs';

const skip = !xdotool && 'xdotool is not installed';
let ed, app, root;
const click = (selector) => ed.click(selector);
const waitToast = (m) => ed.waitToast(m);
const idle = () => ed.idle();
const previewCount = () => ed.previewCount();
const scenario = (text) => ed.scenario(text);
const projects = () => ed.projects;

before(async () => {
  if (skip) return;
  ed = await openEditor({ models: ['turbo', 'llm'] });
  ({ app, root } = ed);
  await ed.makeEdit('Com notas', ['fala.mp4', 'narracao.wav'], { llm: true });
});
after(async () => { await ed?.close(); });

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

  // The engine holds this preview until both requests are in.
  scenario('render hold @--max-size');
  n = previewCount();
  await click('#ed-refresh-preview');
  await app.waitFor(() => document.getElementById('ed-status').textContent.startsWith('Gerando a prévia'));
  await until(() => previewCount() === n + 1);
  await app.exec(() => { document.getElementById('ed-refresh-preview').click(); });
  await app.exec(() => { document.getElementById('ed-refresh-preview').click(); });
  scenario('');
  await sentinel(n + 2);
  await app.waitFor(() => document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
});

test('a render started while a preview runs keeps the page busy until both end', { skip }, async () => {
  await idle();
  scenario('render hang @--max-size');
  const out = path.join(root, 'saida', 'durante.mp4');
  fs.mkdirSync(path.dirname(out), { recursive: true });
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
  // The render is over, the preview is not: still busy, the exports free.
  const state = () => app.exec(() => ({
    cancel: !document.getElementById('ed-cancel').hidden, bar: !document.getElementById('ed-progress').hidden,
    render: document.getElementById('ed-render').disabled, pack: document.getElementById('ed-pack').disabled,
    msg: document.getElementById('ed-video-msg').textContent,
  }));
  assert.deepEqual(await state(), { cancel: true, bar: true, render: false, pack: false, msg: 'Gerando a prévia…' });
  await click('#ed-cancel');
  await app.waitFor(() => document.getElementById('ed-video-msg').textContent === 'Não deu para gerar a prévia: cancelado', { timeout: 60000 });
  await idle();
  assert.deepEqual(await state(), { cancel: false, bar: false, render: false, pack: false, msg: 'Não deu para gerar a prévia: cancelado' });
  assert.equal(await app.exec(() => document.getElementById('ed-status').textContent), '');
  scenario('');
});
