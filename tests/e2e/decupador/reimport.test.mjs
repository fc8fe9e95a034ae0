// Importing what the list already holds says so: a folder whose clips are
// all listed, or files all listed, add nothing and tell the user; a folder
// with one new clip adds only that one.
// ctest-own-display
// ctest-timeout: 420
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { PACKAGE, answerChooser, makeClip, xdotool } from './decupador.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, root, media;

before(async () => {
  if (skip) return;
  root = makeRoot();
  media = path.join(root, 'material');
  fs.mkdirSync(media);
  makeClip(path.join(media, 'pan.mp4'), 'pan', 1);
  makeClip(path.join(media, 'still.mp4'), 'still', 1);
  app = await startApp({ root, env: { VRN_DECUPADOR_PAYLOAD: PACKAGE } });
  await app.waitFor(() => document.body.classList.contains('hub-mode') && typeof DC === 'object' && DC.view);
  await app.putSignInAway();
  await app.click('.hub-card.on');
  await app.waitFor(() => !document.body.classList.contains('hub-mode'));
  await app.click('.rail .product[data-view="decupador"]');
  await app.waitFor(() => document.getElementById('dc-version').textContent === 'pacote 1.0.0' &&
    !document.getElementById('dc-btn-folder').hidden);
});
after(async () => { await app?.close(); });

const names = () => app.exec(() => DC.S.clips.map((c) => c.name));
const toast = (text) => app.waitForToast((t, e, want) => t === want, { args: [text] });
// Every import starts an analysis, and while it runs "Parar" and the progress
// bar stand in the toolbar: its end moves "+ Clipes" and "+ Pasta" aside, and
// a click aimed while they were elsewhere lands beside them. Each import is
// clicked once the list is analysed.
const analysed = () => app.waitFor(() => !DC.S.running &&
  !DC.S.clips.some((c) => c.status === 'fila' || c.status === 'analisando'));

test('a folder or files already listed add nothing and say so', { skip }, async () => {
  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', media);
  assert.deepEqual(await toast('2 clipe(s) na lista.'), ['2 clipe(s) na lista.', false]);

  await analysed();
  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', media);
  assert.deepEqual(await toast('Nada novo: os vídeos dessa pasta já estão na lista.'),
    ['Nada novo: os vídeos dessa pasta já estão na lista.', false]);
  assert.deepEqual((await names()).sort(), ['pan.mp4', 'still.mp4']);

  await analysed();
  await app.click('#dc-btn-files');
  await answerChooser('Escolha os clipes', path.join(media, 'pan.mp4'));
  assert.deepEqual(await toast('Nada novo: esses vídeos já estão na lista.'),
    ['Nada novo: esses vídeos já estão na lista.', false]);

  // One new clip beside the listed ones: only it comes in.
  makeClip(path.join(media, 'novo.mp4'), 'pan', 1);
  await analysed();
  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', media);
  assert.deepEqual(await toast('1 clipe(s) na lista.'), ['1 clipe(s) na lista.', false]);
  assert.deepEqual((await names()).sort(), ['novo.mp4', 'pan.mp4', 'still.mp4']);
});
