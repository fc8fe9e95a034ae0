// What the decupador page tests share: the analyser peer's package, small
// clips made by ffmpeg, and the peer's call log.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BUILD = process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
export const PACKAGE = path.join(BUILD, 'peers', 'decupador-package');
export const xdotool = spawnSync('xdotool', ['version']).status === 0;

// A 160x90 clip at 25 fps: "pan" (a picture moving left, with sound) or
// "still" (one picture), `seconds` long.
export function makeClip(file, kind = 'pan', seconds = 2) {
  const still = 'noise=alls=40:allf=u:all_seed=7,gblur=sigma=0.8,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/25/TB';
  const move = kind === 'pan' ? "crop=160:90:x='t*40':y=45" : 'crop=160:90:x=40:y=45';
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-nostdin', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', String(seconds),
    '-filter_complex', `[0:v]${still},${move}[v]`, '-map', '[v]', '-map', '1:a', '-c:v', 'libx264', '-preset', 'veryfast',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// The peer's call log: one record a line.
export function peerLog(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Runs of the analyser (by verb) with their pid, arguments and whether they ended.
export function peerRuns(file, verb) {
  const log = peerLog(file);
  const ended = new Set(log.filter((r) => r.end !== undefined).map((r) => r.pid));
  return log.filter((r) => Array.isArray(r.argv) && r.argv[1] === verb).map((r) => ({ pid: r.pid, argv: r.argv, ended: ended.has(r.pid) }));
}

export function alive(pid) {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function dialogWindow(title) {
  let id = '';
  for (let i = 0; i < 400 && !id; i++) {
    const r = spawnSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' });
    id = r.stdout.trim().split('\n').filter(Boolean).pop() || '';
    if (!id) await sleep(50);
  }
  assert.ok(id, `no window titled ${title}`);
  await sleep(400);  // let the chooser finish building itself
  spawnSync('xdotool', ['windowfocus', '--sync', id]);
  return id;
}

async function closed(title, again) {
  for (let i = 0; i < 40; i++) {
    await sleep(100);
    const r = spawnSync('xdotool', ['search', '--name', `^${title}$`], { encoding: 'utf8' });
    if (!r.stdout.trim()) return;
    if (i % 10 === 9) again();
  }
  assert.fail(`the dialog ${title} stayed open`);
}

// Answers the native chooser titled `title` with a file or folder, typed into
// its location bar. The chooser opens on its recent files, where a typed
// folder cannot be chosen; Alt+Home goes to the home folder first, and Delete
// drops the "/" its completion adds to a folder.
export async function answerChooser(title, target) {
  await dialogWindow(title);
  for (const [kind, arg] of [['key', 'alt+Home'], ['key', 'ctrl+l'], ['type', target], ['key', 'Delete'], ['key', 'Return']]) {
    const r = kind === 'type' ? spawnSync('xdotool', ['type', '--delay', '5', arg]) : spawnSync('xdotool', ['key', arg]);
    assert.equal(r.status, 0, String(r.stderr));
    await sleep(250);
  }
  await closed(title, () => spawnSync('xdotool', ['key', 'Return']));
}

// Closes the native dialog titled `title` with Escape, as a user cancels it.
export async function cancelDialog(title) {
  await dialogWindow(title);
  spawnSync('xdotool', ['key', 'Escape']);
  await closed(title, () => spawnSync('xdotool', ['key', 'Escape']));
}
