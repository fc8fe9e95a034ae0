// What the Editor page tests share: the engine peer as the editor's package, the
// model hub on loopback, media with known speech, and answers typed into the
// native file dialogs with xdotool.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot, peerLog, waitUntil } from '../harness.mjs';
import { openFile, saveFile } from '../effects/fx.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
export const PACKAGE = path.join(build, 'peers', 'editor', 'cortilo');
const HUB = path.join(build, 'peers', 'model-hub-peer');
const MAKE_MEDIA = path.resolve(here, '../../fixtures/editor/make-media');
export const xdotool = spawnSync('xdotool', ['version']).status === 0;

export function makeMedia(dir) {
  const r = spawnSync(MAKE_MEDIA, [dir], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

function owners() {
  const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  const get = (k) => (cache.match(new RegExp(`^${k}:STRING=(.*)$`, 'm')) || [])[1];
  return { whisper: get('VRN_MODEL_HUB_WHISPER_OWNER'), llm: get('VRN_MODEL_HUB_LLM_OWNER') };
}

// The hub with three small models (the magic the engine checks, then filler),
// slowed to `rate` bytes a second so a download shows its progress.
export async function startHub(root, rate) {
  const o = owners();
  const files = [
    [o.whisper, 'whisper.cpp', 'ggml-large-v3-turbo-q5_0.bin', 'lmgg'],
    [o.whisper, 'whisper.cpp', 'ggml-small-q5_1.bin', 'lmgg'],
    [o.llm, 'Qwen3-4B-Instruct-2507-GGUF', 'Qwen3-4B-Instruct-2507-Q4_K_M.gguf', 'GGUF'],
  ];
  for (const [owner, repo, file, magic] of files) {
    const p = path.join(root, 'hub', owner, repo, file);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, Buffer.concat([Buffer.from(magic), Buffer.alloc(2_000_000)]));
  }
  const scenario = path.join(root, 'hub-scenario.txt');
  fs.writeFileSync(scenario, '');
  const child = spawn(HUB, ['--root', path.join(root, 'hub'), '--port', '0', '--rate', String(rate), '--log', path.join(root, 'hub.log')],
    { env: { ...process.env, VRN_PEER_SCENARIO: scenario }, stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the model hub did not start')));
  });
  return {
    url: 'http://127.0.0.1:' + line.split(' ')[1],
    scenario: (text) => fs.writeFileSync(scenario, text),
    stop: () => child.kill('SIGKILL'),
  };
}

// The engine's calls (argument vectors) from the peer log.
export function engineCalls(log) {
  return peerLog(log).filter((r) => r.tool === 'edrender' && Array.isArray(r.argv)).map((r) => r.argv);
}

// Waits for the native dialog titled `title` and types `file` into it: the
// location bar of an open dialog, the name field of a save dialog.
export function answerDialog(title, file, { save = false } = {}) {
  return save ? saveFile(title, file) : openFile(title, file);
}

// Adds `file` to the new edit's list through "Adicionar" and its dialog
// (`press` clicks as the caller does), and waits until the page has taken
// the pick: the list is drawn anew at each pick, also of a file it already
// holds, while a count of its lines may be reached before (an empty list
// has a line saying so).
export async function addFile(app, file, press = (s) => app.click(s)) {
  await app.exec(() => { window.__edFilesBefore = document.querySelector('#ed-files li'); });
  await press('#ed-add');
  await answerDialog('Escolha os vídeos e áudios', file);
  await app.waitFor(() => document.querySelector('#ed-files li') !== window.__edFilesBefore);
}

// A logging stand-in for the desktop's opener, first on the program's PATH.
export function fakeOpener(root) {
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(root, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  return { path: `${bin}:${process.env.PATH}`, opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}

// The Editor page in a fresh window against the engine peer and the hub, for
// the page tests: `models` ('turbo', 'small', 'llm') are there already, as if
// downloaded before. The answer holds the window and what a case needs around
// it.
export async function openEditor({ models = [] } = {}) {
  const root = makeRoot();
  const media = path.join(root, 'media');
  makeMedia(media);
  const hub = await startHub(root, 1_500_000);
  for (const id of models) {
    const [dir, file] = MODEL_FILES[id];
    const from = path.join(root, 'hub', owners()[dir], ...file);
    fs.mkdirSync(path.join(root, 'data', 'editor', 'modelos'), { recursive: true });
    fs.copyFileSync(from, path.join(root, 'data', 'editor', 'modelos', path.basename(from)));
  }
  const opener = fakeOpener(root);
  const scenarioFile = path.join(root, 'scenario.txt');
  fs.writeFileSync(scenarioFile, '');
  const log = path.join(root, 'peer.log');
  const app = await startApp({
    root,
    env: { VRN_EDITOR_PAYLOAD: PACKAGE, VRN_TEST_MODEL_HUB: hub.url, PATH: opener.path, VRN_PEER_SCENARIO: scenarioFile, VRN_PEER_LOG: log },
  });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.exec(() => document.querySelector('.rail .product[data-view="cortilo"]').click());
  await app.waitFor(() => document.getElementById('ed-version').textContent === 'pacote 1.0.0');
  const ed = {
    app, hub, root, media, opener, log,
    projects: path.join(root, 'data', 'editor', 'projetos'),
    scenario: (text) => fs.writeFileSync(scenarioFile, text),
    // A click on an element that is there and enabled, as the user's would be.
    async click(selector) {
      const r = await app.exec((sel) => {
        const e = document.querySelector(sel);
        if (!e) return 'missing';
        if (e.disabled) return 'disabled';
        e.click();
        return 'ok';
      }, selector);
      assert.equal(r, 'ok', selector);
    },
    // The toast once its text matches: { is }, { starts } or { has }.
    waitToast: (m) => app.waitForToast((x, err, m) => (m.is !== undefined ? x === m.is : m.starts !== undefined ? x.startsWith(m.starts) : x.includes(m.has)),
      { args: [m], timeout: 120000 }),
    // The toast on screen gone. The page's recorder counts a toast shown
    // again with the text it already shows as the same one, so an action
    // whose toast may read like the one on screen waits for that one to go.
    toastGone: () => app.waitFor(() => !document.getElementById('toast').classList.contains('show')),
    // Neither the engine nor a preview at work.
    idle: () => app.waitFor(() => document.getElementById('ed-cancel').hidden && document.getElementById('ed-progress').hidden, { timeout: 120000 }),
    // The preview on the page, loaded.
    previewShown: () => app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden,
      { timeout: 120000 }),
    previewCount: () => engineCalls(log).filter((a) => a[0] === 'render' && a.includes('--max-size')).length,
    // Every status text shown from now on, in order (window.__edStatus).
    recordStatus: () => app.exec(() => {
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
    }),
    // An edit of the media files, named `name`, made through the page; its
    // preview shown.
    async makeEdit(name, files, { llm = false } = {}) {
      await ed.idle();
      await ed.click('#ed-new');
      await ed.click('#ed-clear');
      for (const f of files) await addFile(app, path.join(media, f), ed.click);
      await app.waitFor((n) => document.querySelectorAll('#ed-files li').length === n, { args: [files.length] });
      await app.exec((name, llm) => {
        document.getElementById('ed-llm').checked = llm;
        document.getElementById('ed-target').value = '0';
        document.getElementById('ed-name').value = name;
      }, name, llm);
      await ed.toastGone();
      await ed.click('#ed-run');
      await ed.waitToast({ has: 'revise os cortes e exporte.' });
      await ed.previewShown();
      await ed.idle();
    },
    async close() {
      await app?.close();
      hub.stop();
    },
  };
  return ed;
}

// Where each model lies on the hub: its owner's kind and its repository and file.
const MODEL_FILES = {
  turbo: ['whisper', ['whisper.cpp', 'ggml-large-v3-turbo-q5_0.bin']],
  small: ['whisper', ['whisper.cpp', 'ggml-small-q5_1.bin']],
  llm: ['llm', ['Qwen3-4B-Instruct-2507-GGUF', 'Qwen3-4B-Instruct-2507-Q4_K_M.gguf']],
};

// Waits for a state on this side (files, logs).
export const until = (fn) => waitUntil(fn);
