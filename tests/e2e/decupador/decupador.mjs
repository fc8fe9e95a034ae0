// What the decupador page tests share: the analyser peer's package, small
// clips made by ffmpeg, and the peer's call log.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { answerDialog, cancelDialog, xdotool } from '../effects/fx.mjs';
import { peerLog } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BUILD = process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
export const PACKAGE = path.join(BUILD, 'peers', 'decupador-package');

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

// A native chooser answered with a file or folder typed into its location
// bar. The chooser opens on its recent files, where a typed folder cannot be
// chosen: Alt+Home goes to the home folder first, and Delete drops the "/"
// that its completion adds to a folder.
export const answerChooser = (title, target) => answerDialog(title, 'alt+Home', 'ctrl+l', { type: target }, 'Delete', 'Return');
export { cancelDialog, xdotool };
