// What the Editor page tests share: the engine peer as the editor's package, the
// model hub on loopback, media with known speech, and answers typed into the
// native file dialogs with xdotool.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
export const PACKAGE = path.join(build, 'peers', 'editor', 'cortilo');
const HUB = path.join(build, 'peers', 'model-hub-peer');
const MAKE_MEDIA = path.resolve(here, '../../fixtures/editor/make-media');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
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
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.tool === 'edrender' && Array.isArray(r.argv)).map((r) => r.argv);
}

// Waits for the native dialog titled `title` and types `file` into it: the
// location bar of an open dialog, the name field of a save dialog.
export async function answerDialog(title, file, { save = false } = {}) {
  let id = '';
  for (let i = 0; i < 400 && !id; i++) {
    const r = spawnSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' });
    id = r.stdout.trim().split('\n').filter(Boolean).pop() || '';
    if (!id) await sleep(50);
  }
  assert.ok(id, `no window titled ${title}`);
  await sleep(400);  // let the chooser finish building itself
  spawnSync('xdotool', ['windowfocus', '--sync', id]);
  const steps = save ? [['key', 'ctrl+a'], ['type', file], ['key', 'Return']]
    : [['key', 'ctrl+l'], ['type', file], ['key', 'Return']];
  for (const [kind, arg] of steps) {
    const r = kind === 'type' ? spawnSync('xdotool', ['type', '--delay', '5', arg]) : spawnSync('xdotool', ['key', arg]);
    assert.equal(r.status, 0, String(r.stderr));
    await sleep(250);
  }
  // A dialog still open (a slow chooser ate a key) gets its Return again.
  for (let i = 0; i < 20; i++) {
    const r = spawnSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' });
    if (!r.stdout.trim()) return;
    await sleep(250);
    if (i === 8) spawnSync('xdotool', ['key', '--window', id, 'Return']);
  }
}

// A logging stand-in for the desktop's opener, first on the program's PATH.
export function fakeOpener(root) {
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(root, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  return { path: `${bin}:${process.env.PATH}`, opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}
