// What the program starts ends with it: a long effect preview and a long
// render (the renderer peer and its ffmpeg, reading the clip at its own rate)
// are running when the window closes, or when the program is sent SIGTERM or
// SIGKILL; afterwards the process table holds nothing the program started,
// and the render's guardian has still removed its half-written output.
//
// Everything the program starts inherits its environment, so a mark of this
// test's own in it finds them all, also once they have been re-parented
// away from the program (the web view's helper processes are among them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot, peerLog } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.VRN_BUILD_DIR || path.resolve(here, '../../build');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The processes whose environment holds `mark`, but for `except`; zombies
// count as ended (nothing is left of them but their exit status).
function marked(mark, except) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || except.has(Number(name))) continue;
    try {
      if (!fs.readFileSync(`/proc/${name}/environ`).includes(mark)) continue;
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const [state, ppid] = stat.slice(close + 2).split(' ');
      if (state === 'Z') continue;
      const argv = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      found.push({ pid: Number(name), ppid: Number(ppid), comm: stat.slice(stat.indexOf('(') + 1, close), argv });
    } catch { /* ended meanwhile, or not ours to read */ }
  }
  return found;
}

const describe = (list) => list.map((p) => `${p.pid} ${p.comm} (${p.argv.slice(0, 3).join(' ')})`).join('; ');

// Polls `fn` until it answers something truthy: a loaded machine with two
// cores may take many times as long as an idle one to start or end things.
async function until(fn, what, timeout = 120000) {
  for (const end = Date.now() + timeout; Date.now() < end;) {
    const v = fn();
    if (v) return v;
    await sleep(50);
  }
  assert.fail('timed out: ' + what());
}

const endings = [
  ['its window is closed', 'the close', (app) => app.closeWindow()],
  ['it is sent SIGTERM', 'SIGTERM', (app) => process.kill(app.pid, 'SIGTERM')],
  ['it is killed', 'SIGKILL', (app) => process.kill(app.pid, 'SIGKILL')],
];

for (const [how, what, end] of endings) {
  test(`nothing the program started runs on once ${how}`, async (t) => {
    const root = makeRoot();
    const mark = `VRN_CHILDREN_MARK=${crypto.randomUUID()}`;
    const clip = path.join(root, 'clipe.mp4');
    // Ten minutes at 5 frames a second, which the peer reads at that rate:
    // far longer than any wait below, so nothing can end by finishing.
    const made = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=5',
      '-frames:v', '3000', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', clip]);
    assert.equal(made.status, 0, String(made.stderr));
    const scenario = path.join(root, 'scenario.txt');
    const calls = path.join(root, 'calls.jsonl');
    fs.writeFileSync(scenario, '* realtime\n');
    const outDir = path.join(root, 'saida');
    fs.mkdirSync(outDir);
    const app = await startApp({
      root,
      env: {
        VRN_TESSARO_PAYLOAD: path.join(buildDir, 'peers/fx/tessaro'),
        VRN_PEER_SCENARIO: scenario,
        VRN_PEER_LOG: calls,
        [mark.split('=')[0]]: mark.split('=')[1],
      },
    });
    try {
      // The driver that started the program carries the mark too.
      const driver = Number(fs.readFileSync(`/proc/${app.pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      const except = new Set([driver]);
      await app.waitFor(() => window.__VRN__ && typeof window.__VRN__.invoke === 'function');
      const params = JSON.stringify({ format: 'ovl-tessaro-preset' });
      // Neither answers before the end: the page's promises are left pending.
      await app.exec((clip, params, out) => {
        window.__VRN__.invoke('ts_preview', { path: clip, params, sets: [], frame: 2990, maxw: 960 });
        window.__VRN__.invoke('ts_render', { path: clip, params, sets: [], out, format: 'mp4' });
      }, clip, params, path.join(outDir, 'final.mp4'));
      const running = () => {
        const list = marked(mark, except);
        const runs = list.filter((p) => p.ppid === app.pid && p.comm === 'tsrender');
        const verbs = runs.map((p) => p.argv[1]).sort().join(' ');
        const ffmpegs = list.filter((p) => p.comm === 'ffmpeg');
        return verbs === 'preview render' && ffmpegs.length >= 2 && fs.readdirSync(outDir).length > 0 && list;
      };
      const before = await until(running, () => `a preview and a render with their ffmpeg: ${describe(marked(mark, except))}`);
      t.diagnostic(`running before the end: ${describe(before)}`);

      const ended = Date.now();
      await end(app);
      await until(() => !fs.existsSync(`/proc/${app.pid}`) || /\) Z /.test(fs.readFileSync(`/proc/${app.pid}/stat`, 'utf8')),
        () => 'the program to end');
      await until(() => marked(mark, except).length === 0, () => `still running: ${describe(marked(mark, except))}`);
      t.diagnostic(`everything ended ${Date.now() - ended} ms after ${what}`);
      // Ended, not finished: a run logs its call when it finishes.
      const finished = peerLog(calls).filter((c) => c.tool && ['preview', 'render'].includes(c.argv[0]));
      assert.deepEqual(finished, []);
      // The render's guardian removed what it had begun to write.
      assert.deepEqual(fs.readdirSync(outDir), []);
    } finally {
      await app.close();
      // A failing case leaves nothing running behind it for the next tests.
      for (const p of marked(mark, new Set([process.pid]))) try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
    }
  });
}
