// The native file dialogs: asked for from a worker thread, shown on the
// main thread, answered back to the page. Needs xdotool to answer them.
// ctest-own-display
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot, waitUntil, windowsTitled } from './harness.mjs';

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
  const id = await waitUntil(() => windowsTitled(title).pop(), `a window titled ${title}`);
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
// The effect pages' save dialog, for a render in `format`.
const pendingRender = (format, suggested) => app.exec((f, s) => {
  window.__dlg = null;
  window.__VRN__.invoke('dm_pick_output', { format: f, suggested: s })
    .then((v) => { window.__dlg = { v }; }, (e) => { window.__dlg = { e }; });
}, format, suggested);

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

// The windows shown now, by id, with their names (the question a save
// dialog asks has none).
function shown() {
  const ids = windowsTitled('', { visible: true });
  return new Map(ids.map((w) => [w, spawnSync('xdotool', ['getwindowname', w], { encoding: 'utf8' }).stdout.trim()]));
}
const windowOf = (title) => windowsTitled(title).pop() || '';

// Types `keys` into the dialog titled `title` and waits for what follows: a
// window without a name that was not there (the question), the dialog
// shown anew, or the page's answer.
async function typeThenSee(title, ...keys) {
  const id = windowOf(title);
  assert.ok(id, `no window titled ${title}`);
  spawnSync('xdotool', ['windowfocus', '--sync', id]);
  const before = new Set(shown().keys());
  for (const k of keys) {
    const r = k.type ? spawnSync('xdotool', ['type', '--delay', '5', k.type]) : spawnSync('xdotool', ['key', k]);
    assert.equal(r.status, 0, String(r.stderr));
    // The name entry's completion pops up while a path is typed.
    if (k.type) await sleep(300);
    for (const w of shown().keys()) if (k !== keys[keys.length - 1]) before.add(w);
  }
  return waitUntil(async () => {
    const answer = await app.exec(() => window.__dlg);
    if (answer) return { answer };
    for (const [w, name] of shown()) {
      if (before.has(w)) continue;
      if (name === '') return { question: w };
      if (name === title) return { reopened: w };
    }
    return null;
  }, 'the dialog to answer or ask');
}

// Types `typed` into the save dialog titled `title` that `open` shows, and
// sees it ask first. Refused: back in the dialog, which has not answered,
// and cancelled it answers null with `unchanged()` holding. Told to
// replace: the dialog answers `target`.
async function askedBeforeReplacing(title, open, typed, target, unchanged) {
  await open();
  await answer(title);
  let seen = await typeThenSee(title, 'ctrl+a', { type: typed }, 'Return');
  assert.ok(seen.question, `${typed}: ${JSON.stringify(seen)} without asking`);
  spawnSync('xdotool', ['key', 'Escape']);
  await waitUntil(() => !shown().has(seen.question), 'the question to close');
  await waitUntil(() => windowOf(title), `${typed}: the dialog back after the question`);
  assert.equal(await app.exec(() => window.__dlg), null);
  await answer(title, 'Escape');
  assert.deepEqual(await app.waitFor(() => window.__dlg), { v: null });
  assert.ok(unchanged(), `${typed}: changed`);
  await open();
  await answer(title);
  seen = await typeThenSee(title, 'ctrl+a', { type: typed }, 'Return');
  assert.ok(seen.question, `${typed}: ${JSON.stringify(seen)} without asking`);
  spawnSync('xdotool', ['key', 'Return']);
  assert.deepEqual(await app.waitFor(() => window.__dlg), { v: target });
}

test('the save dialog asks before it replaces a file, also one named without its extension', { skip }, async () => {
  const target = path.join(root, 'renders/existe.mp4');
  fs.writeFileSync(target, 'antigo');
  for (const typed of [target, target.replace(/\.mp4$/, '')])
    await askedBeforeReplacing('Salvar teste', () => pending('save'), typed, target,
      () => fs.readFileSync(target, 'utf8') === 'antigo');
});

// The program asks its own question once the chooser has closed; GTK's own
// comes over the chooser, which is still shown.
const chooserShown = (title) => windowsTitled(title, { visible: true }).length > 0;

test('a name refused once is asked about again with the same one question', { skip }, async () => {
  const target = path.join(root, 'renders/de novo.mp4');
  fs.writeFileSync(target, 'antigo');
  await pending('save');
  await answer('Salvar teste');
  // Typed without its extension: asked about the completed name, then
  // "Cancelar" goes back to the dialog on that name.
  let seen = await typeThenSee('Salvar teste', 'ctrl+a', { type: target.replace(/\.mp4$/, '') }, 'Return');
  assert.ok(seen.question, `${JSON.stringify(seen)} without asking`);
  spawnSync('xdotool', ['key', 'Escape']);
  await waitUntil(() => !shown().has(seen.question), 'the question to close');
  await answer('Salvar teste');  // the dialog back after the question
  // "Salvar" on that name: the program's question again, and only it.
  seen = await typeThenSee('Salvar teste', 'Return');
  assert.ok(seen.question, `${JSON.stringify(seen)} without asking`);
  assert.equal(chooserShown('Salvar teste'), false, 'a question over the chooser, not the program\'s');
  spawnSync('xdotool', ['key', 'Return']);
  assert.deepEqual(await app.waitFor(() => window.__dlg), { v: target });
  assert.equal(fs.readFileSync(target, 'utf8'), 'antigo');  // the dialog itself writes nothing
});

test('a PNG sequence is one name: the render dialog asks when its frames are there', { skip }, async () => {
  const folder = path.join(root, 'quadros');
  fs.mkdirSync(folder);
  for (let n = 0; n < 30; n++) fs.writeFileSync(path.join(folder, `seq_${String(n).padStart(5, '0')}.png`), 'antigo');
  // The chooser completes a typed name in place to what the folder's names
  // share: "seq" alone among the frames became "seq_000" whenever the
  // completion came before the test's Return. A neighbour that shares only
  // "seq" leaves the name as typed, as a user sees it.
  fs.writeFileSync(path.join(folder, 'seq-capa.png'), 'uma capa');
  const before = fs.readdirSync(folder).sort();
  const target = path.join(folder, 'seq.png');
  for (const typed of [target, path.join(folder, 'seq')])
    await askedBeforeReplacing('Salvar o render', () => pendingRender('png', 'seq.png'), typed, target,
      () => JSON.stringify(fs.readdirSync(folder).sort()) === JSON.stringify(before));
  // A name no frames bear is not asked about, nor is a file of the name
  // itself, which a sequence never writes.
  fs.writeFileSync(path.join(folder, 'outra.png'), 'uma imagem');
  for (const name of ['nova.png', 'outra.png']) {
    await pendingRender('png', 'seq.png');
    await answer('Salvar o render');
    const seen = await typeThenSee('Salvar o render', 'ctrl+a', { type: path.join(folder, name) }, 'Return');
    assert.deepEqual(seen, { answer: { v: path.join(folder, name) } });
  }
});

// Run last, after every dialog above has kept its settings (the chooser's
// size, its last folder). A display with no session bus beside it (this
// one's, as a local session's virtual display) has no dconf service either:
// the program keeps those settings for its run alone, where dconf tried to
// start a bus through dbus-launch at every change and warned in the terminal
// each time it could not.
const bus = process.env.DBUS_SESSION_BUS_ADDRESS ||
  (process.env.XDG_RUNTIME_DIR && fs.existsSync(path.join(process.env.XDG_RUNTIME_DIR, 'bus')));
test('with no session bus, the dialogs\' settings fill the program\'s output with no dconf warning',
  { skip: skip || (bus && 'this display has a session bus') }, async () => {
  await pending('open');
  await answer('Abrir teste', 'Escape');
  assert.deepEqual(await app.waitFor(() => window.__dlg), { v: null });
  assert.doesNotMatch(app.log.text(), /dconf|dbus-launch/);
});
