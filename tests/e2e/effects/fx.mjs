// What the effect pages' tests share: a window on the local backend with a
// signed-in user, the renderer peer's scenario file and call log, clips made
// with ffmpeg, packages published to the backend, and native dialogs
// answered with xdotool.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { startApp, makeRoot, peerLog, waitUntil, windowsTitled } from '../harness.mjs';
import { useBackend, signUpUser, signInApp, uniqueEmail, press } from '../account/backend.mjs';
export { press };

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
export const buildDir = process.env.VRN_BUILD_DIR || path.join(repo, 'build');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls a condition on this side (the peer's call log, a file) until it
// holds, for at most `timeout` ms; the caller then checks what it needs.
// Previews and renders run real ffmpeg work, which a loaded machine makes
// several times slower.
export async function until(fn, timeout = 120000) {
  for (const end = Date.now() + timeout; !fn() && Date.now() < end;) await sleep(50);
}

// A window on the backend with the peer's scenario file and call log under
// its root; `env` adds variables (payload folders, a PATH).
export async function startFx(env = {}) {
  const root = makeRoot();
  useBackend(root);
  const files = { scenario: path.join(root, 'scenario.txt'), log: path.join(root, 'calls.jsonl') };
  fs.writeFileSync(files.scenario, '');
  const app = await startApp({ root, env: { VRN_PEER_SCENARIO: files.scenario, VRN_PEER_LOG: files.log, ...env } });
  await app.waitFor(() => typeof acct !== 'undefined' && acct !== null);
  app.scenario = (text) => fs.writeFileSync(files.scenario, text);
  app.calls = () => peerLog(files.log).filter((c) => c.tool);
  return app;
}

// Signs a new user in, as the download needs.
export async function signIn(app) {
  const email = uniqueEmail('fx');
  await signUpUser(email);
  await signInApp(app, email);
}

// A testsrc2 clip of 160x90.
export function makeClip(dir, name, rate = '25', frames = 100) {
  const out = path.join(dir, name);
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=160x90:rate=${rate}`,
    '-frames:v', String(frames), '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', out]);
  assert.equal(r.status, 0, String(r.stderr));
  return out;
}

// ffprobe's frame count and codec of a video.
export function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_packets', '-show_entries',
    'stream=codec_name,nb_read_packets,width', '-of', 'json', file], { encoding: 'utf8' });
  const s = JSON.parse(r.stdout || '{}').streams?.[0] || {};
  return { codec: s.codec_name, frames: Number(s.nb_read_packets), width: s.width };
}

// The renderer peer's package of a tool at a version, as a zip.
export function makePackage(dir, slug, version) {
  const r = spawnSync(path.join(repo, 'peers/fx-package'),
    [path.join(buildDir, 'peers/fx-render-peer'), dir, version, slug], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return path.join(dir, `${slug}-${version}.zip`);
}

export function publish(slug, version, zip) {
  const r = spawnSync(path.join(repo, 'backend/ctl'),
    ['publish', path.join(buildDir, 'backend-test'), slug, version, 'linux', zip],
    { encoding: 'utf8', env: { ...process.env, VRN_GATEWAY_BIN: path.join(buildDir, 'backend/vrn-gateway') } });
  assert.equal(r.status, 0, r.stderr);
}

export const xdotool = spawnSync('xdotool', ['version']).status === 0;

const dialogWindow = (title) => windowsTitled(title).pop() || '';

// Waits for a native dialog titled `title` and types into it; on a busy
// machine a key can get lost while the chooser builds itself, so the keys
// are typed again while the dialog is still open after a while (a longer
// while at each try: a loaded machine may need many seconds to close it).
export async function answerDialog(title, ...keys) {
  const id = await waitUntil(() => dialogWindow(title), `a window titled ${title}`);
  for (let attempt = 0; attempt < 4; attempt++) {
    await sleep(300 + 500 * attempt);  // let the chooser finish building itself
    if (!dialogWindow(title)) return;  // the last try's keys took after all
    spawnSync('xdotool', ['windowfocus', '--sync', id]);
    for (const k of keys) {
      const r = k.type ? spawnSync('xdotool', ['type', '--delay', '5', k.type]) : spawnSync('xdotool', ['key', k]);
      assert.equal(r.status, 0, String(r.stderr));
      await sleep(250);
    }
    // The dialog is gone once it has answered.
    for (const end = Date.now() + 15000 * (attempt + 1); Date.now() < end;) {
      if (!dialogWindow(title)) return;
      await sleep(50);
    }
  }
  assert.fail(`the dialog ${title} did not take the answer`);
}

// The shown windows without a name: a question a dialog asks has none.
export const unnamedWindows = () => new Set(windowsTitled('', { visible: true })
  .filter((w) => spawnSync('xdotool', ['getwindowname', w], { encoding: 'utf8' }).stdout.trim() === ''));

// Waits for a question that was not among `before` (unnamedWindows()) and
// answers it with `key` ("Return": its default, "Escape": "Cancelar").
export async function answerQuestion(before, key) {
  const id = await waitUntil(() => [...unnamedWindows()].find((w) => !before.has(w)), 'a question');
  await sleep(300);  // let the question finish building itself
  spawnSync('xdotool', ['windowfocus', '--sync', id]);
  const r = spawnSync('xdotool', ['key', key]);
  assert.equal(r.status, 0, String(r.stderr));
  await waitUntil(() => !unnamedWindows().has(id), 'the question to close');
}

export const openFile = (title, file) => answerDialog(title, 'ctrl+l', { type: file }, 'Return');
export const saveFile = (title, file) => answerDialog(title, 'ctrl+a', { type: file }, 'Return');
export const cancelDialog = (title) => answerDialog(title, 'Escape');

// The page's toast once it reads `text`.
export async function toastIs(app, text) {
  await app.waitFor((t) => document.getElementById('toast').textContent === t, { args: [text], timeout: 60000 });
}

// Moves a control's slider through `values` at once, as a quick drag does.
export async function dragSlider(app, selector, values) {
  await app.exec((sel, vs) => {
    const slider = document.querySelector(sel);
    for (const v of vs) {
      slider.value = String(v);
      slider.dispatchEvent(new Event('input'));
    }
  }, selector, values);
}

// Keeps what the page asks the save dialog for (window.__asked), still
// showing the real dialog.
export async function recordOutputRequests(app) {
  await app.exec(() => {
    const real = window.invoke;
    window.__asked = [];
    window.invoke = function (cmd, args) {
      if (cmd === 'dm_pick_output') window.__asked.push(args);
      return real(cmd, args);
    };
  });
}
