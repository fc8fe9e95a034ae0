// What the stabilizer's page tests share: the szrender payload, clips made
// with ffmpeg, and the peer's scenario file and call log.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

import { buildDir, openFile } from '../effects/fx.mjs';
import { startApp, makeRoot, peerLog, waitUntil } from '../harness.mjs';

export { buildDir };
export const payloadDir = path.join(buildDir, 'peers', 'stabilizer');
// Native dialogs are answered as the effect pages' tests answer them.
export { xdotool, openFile, saveFile, answerDialog } from '../effects/fx.mjs';

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// A still texture seen through a window that moves by known sines: a shaky
// camera, 100 frames of 320x180 at 25 fps from `timecode`.
export function shakyClip(file, timecode = '10:00:00:00') {
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=480x270:rate=25:duration=0.01', '-filter_complex',
    "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,setpts=N/25/TB," +
    "format=yuv444p,crop=320:180:x='80+20*sin(n*0.7)':y='45+10*cos(n*0.5)':exact=1,format=yuv420p[v]",
    '-map', '[v]', '-frames:v', '100', '-c:v', 'libx264', '-preset', 'ultrafast', '-timecode', timecode, file]);
  return file;
}

// A phone's clip: the shaky camera stored on its side with a rotation tag
// (320x180 coded, shown 180x320) at a variable rate, 2 s at 30 fps then
// 15 fps (105 frames, the last one ending at 4.967 s).
export function phoneClip(file) {
  const coded = path.join(path.dirname(file), `.deitado-${path.basename(file)}`);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=480x270:rate=30:duration=0.01', '-filter_complex',
    '[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,setpts=N/30/TB,' +
    "format=yuv444p,crop=320:180:x='80+20*sin(n*0.7)':y='45+10*cos(n*0.5)':exact=1,format=yuv420p," +
    "trim=end_frame=105,settb=1/30,setpts='if(lt(N,60),N,2*N-60)'[v]",
    '-map', '[v]', '-fps_mode', 'passthrough', '-c:v', 'libx264', '-preset', 'ultrafast', '-video_track_timescale',
    '15360', coded]);
  ffmpeg(['-i', coded, '-c', 'copy', '-metadata:s:v:0', 'rotate=90', file]);
  fs.rmSync(coded);
  return file;
}

// A time-lapse: the shaky camera's first 40 frames, one every 2 s (stated
// at 1/2 fps, 80 s long), from 10:00:00:00.
export function timeLapseClip(file) {
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=480x270:rate=25:duration=0.01', '-filter_complex',
    "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,setpts=N/25/TB," +
    "format=yuv444p,crop=320:180:x='80+20*sin(n*0.7)':y='45+10*cos(n*0.5)':exact=1,format=yuv420p," +
    'trim=end_frame=40,setpts=2*N/TB[v]', '-map', '[v]', '-r', '1/2', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-timecode', '10:00:00:00', file]);
  return file;
}

// Nothing to measure: a flat grey clip.
export function flatClip(file) {
  ffmpeg(['-f', 'lavfi', '-i', 'color=gray:size=160x90:rate=25', '-frames:v', '30', '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-preset', 'ultrafast', file]);
  return file;
}

// What ffprobe says of a movie's first stream.
export function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', file], { encoding: 'utf8' });
  return JSON.parse(r.stdout || '{}').streams || [];
}

// The peer's scenario file and call log under a test folder.
export function peerFiles(root) {
  const scenario = path.join(root, 'scenario.txt');
  const log = path.join(root, 'calls.jsonl');
  fs.writeFileSync(scenario, '');
  return {
    env: { VRN_STABILIZER_PAYLOAD: payloadDir, VRN_PEER_SCENARIO: scenario, VRN_PEER_LOG: log },
    scenario: (text) => fs.writeFileSync(scenario, text),
    runs: () => peerLog(log).filter((r) => r.tool),
    verbs: (verb) => peerLog(log).filter((r) => r.tool && r.argv[0] === verb),
  };
}

// The page's notice: its text and whether it is in the error style.
export const notice = () => ({
  text: document.getElementById('toast').textContent,
  err: document.getElementById('toast').classList.contains('err'),
  shown: document.getElementById('toast').classList.contains('show'),
});

// A picture of the window as the display shows it, to a file.
export { windowPicture as windowShot } from '../harness.mjs';

// Nothing at work in the page: no measurement, re-solve or picture in
// flight or waiting (run in the page through app.waitFor).
export const idle = () => {
  const S = SZ.state;
  return !S.busy && !S.resolving && !S.again && !S.resolveTimer && !S.previewTimer &&
    document.getElementById('sz-hq').hidden;
};

// Waits for a state on this side (the peer's call log), as app.waitFor does
// in the page.
export const until = (fn, what) => waitUntil(fn, what);

// The stabilizer's view of a window that has just started. Signed out, the
// sign-in card covers the page: it is put aside.
async function showStabilizer(app) {
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.putSignInAway();
  await app.exec(() => showView('stabilizer'));
}

// A window on the stabilizer's page with the szrender peer, signed out with
// the sign-in card put aside, in a fresh folder tree with a `clips` folder.
export async function openStabilizer() {
  const root = makeRoot();
  fs.mkdirSync(path.join(root, 'clips'));
  fs.mkdirSync(path.join(root, 'pf'));
  const peer = peerFiles(root);
  const app = await startApp({ root, env: { ...peer.env, ProgramW6432: path.join(root, 'pf') } });
  await showStabilizer(app);
  return { app, peer, root, clips: path.join(root, 'clips'), work: path.join(app.dataDir, 'Zarazeradu', 'work') };
}

// Opens a clip through the page's dialog and waits until it is measured and
// the page is at rest.
export async function openMeasured(app, clip) {
  await app.waitFor(() => !document.getElementById('sz-open').disabled);
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', clip);
  await app.waitFor((name) => document.getElementById('sz-title').textContent === name && SZ.state.plan && !SZ.state.busy,
    { args: [path.basename(clip)], timeout: 120000 });
  await app.waitFor(idle);
}

// The stabilizer's view of a window that has just started, its package read.
export async function stabilizerPage(app) {
  await showStabilizer(app);
  await app.waitFor(() => !document.getElementById('sz-open').disabled);
}

// Every status text the page shows from now on, in window.__szStatus.
export function recordStatus(app) {
  return app.exec(() => {
    window.__szStatus = [];
    new MutationObserver(() => window.__szStatus.push(document.getElementById('sz-status').textContent))
      .observe(document.getElementById('sz-status'), { childList: true, characterData: true, subtree: true });
  });
}
