// The native file dialogs: asked for from a worker thread, shown on the
// main thread, answered back to the page. Needs xdotool to answer them.
// ctest-own-display
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from './harness.mjs';

const xdotool = spawnSync('xdotool', ['version']).status === 0;
const skip = !xdotool && 'xdotool is not installed';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let app, root;
before(async () => {
  if (skip) return;
  // The desktop's videos folder, named the XDG way.
  root = makeRoot();
  fs.mkdirSync(path.join(root, 'config'), { recursive: true });
  fs.mkdirSync(path.join(root, 'videos'));
  fs.mkdirSync(path.join(root, 'renders'));
  fs.writeFileSync(path.join(root, 'config/user-dirs.dirs'), `XDG_VIDEOS_DIR="${path.join(root, 'videos')}"\n`);
  app = await startApp({ root });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
});
after(async () => { await app?.close(); });

// Waits for the dialog's window, then types into it.
async function answer(title, ...keys) {
  let id = '';
  for (let i = 0; i < 200 && !id; i++) {
    const r = spawnSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' });
    id = r.stdout.trim().split('\n').filter(Boolean).pop() || '';
    if (!id) await sleep(50);
  }
  assert.ok(id, `no window titled ${title}`);
  await sleep(300);  // let the chooser finish building itself
  spawnSync('xdotool', ['windowfocus', '--sync', id]);
  for (const k of keys) {
    // Through XTEST to the focused dialog, as a keyboard would.
    const r = k.type ? spawnSync('xdotool', ['type', '--delay', '5', k.type])
                     : spawnSync('xdotool', ['key', k]);
    assert.equal(r.status, 0, String(r.stderr));
    await sleep(300);
  }
}

const pending = (kind) => app.exec((k) => {
  window.__dlg = null;
  window.__VRN__.invoke('test_dialog', { kind: k }).then((v) => { window.__dlg = { v }; }, (e) => { window.__dlg = { e }; });
}, kind);

test('a cancelled dialog answers null and the window keeps working', { skip }, async () => {
  await pending('open');
  await answer('Abrir teste', 'Escape');
  assert.deepEqual(await app.waitFor(() => window.__dlg), { v: null });
  assert.deepEqual(await app.invoke('test_echo', { value: 1 }), { ok: true, value: 1 });
});

test('the save dialog proposes the name in the videos folder, then where the user last saved', { skip }, async () => {
  const save = async (...keys) => {
    await pending('save');
    await answer('Salvar teste', ...keys);
    return (await app.waitFor(() => window.__dlg)).v;
  };
  assert.equal(await save('Return'), path.join(root, 'videos/saida.mp4'));
  assert.equal(await save('ctrl+a', { type: path.join(root, 'renders/outro.mp4') }, 'Return'),
    path.join(root, 'renders/outro.mp4'));
  assert.equal(await save('Return'), path.join(root, 'renders/saida.mp4'));
});

test('a cancelled folder dialog answers null', { skip }, async () => {
  await pending('folder');
  await answer('Pasta teste', 'Escape');
  assert.deepEqual(await app.waitFor(() => window.__dlg), { v: null });
});
