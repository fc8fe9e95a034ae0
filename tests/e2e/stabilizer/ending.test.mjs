// The stabilizer's render is written beside the chosen name and moved into
// place when whole. When the program ends mid-render (its window closed,
// SIGTERM, SIGKILL), the half-written movie does not stay in the user's
// folder: the program removes it as it ends, and the next start removes what
// a killed program could not. The renderer's own work folder in the
// temporary folder goes with the render however it ends.
// ctest-own-display
// ctest-timeout: 900
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot, removeTree } from '../harness.mjs';
import { peerFiles, openFile, saveFile, stabilizerPage, until, xdotool } from './sz.mjs';

const skip = !xdotool && 'xdotool is not installed';

// A clip whose ProRes render takes many seconds, with sound: 200 frames.
function clip(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=960x540:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '8', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return file;
}

const partials = (dir) => fs.readdirSync(dir).filter((f) => f.includes('.parcial-'));
const workFolders = (tmp) => fs.readdirSync(tmp).filter((f) => f.startsWith('szrender-'));
const gone = (pid) => {
  try {
    return /\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
};

const endings = [
  ['its window is closed', (app) => app.closeWindow(), true],
  ['it is sent SIGTERM', (app) => process.kill(app.pid, 'SIGTERM'), true],
  ['it is killed', (app) => process.kill(app.pid, 'SIGKILL'), false],
];

for (const [how, end, removedAtEnd] of endings) {
  test(`a render under way leaves no partial movie once the program ends because ${how}, nor after the next start`, { skip }, async () => {
    const root = makeRoot();
    const out = path.join(root, 'saida');
    fs.mkdirSync(out);
    const video = clip(path.join(root, 'entrevista.mp4'));
    const peer = peerFiles(root);
    // The measurement is not what is tried here: the plan of a still camera
    // comes at once, and the render does all its work.
    const still = { from: 0, to: 200, width: 960, height: 540, fps: 25, reliable: true, reliability: 1, crop: 1,
      attenuation: 1, steps: Array(199).fill([0, 0]), corr: Array(200).fill([0, 0]) };
    peer.scenario(`plan plantext ${JSON.stringify(still)}\n`);
    const exitFile = path.join(root, 'exit-status');
    // A temporary folder of the test's own: the renderer's work folder is seen there.
    const tmp = path.join(root, 'tmp');
    fs.mkdirSync(tmp);
    const env = { ...peer.env, ProgramW6432: path.join(root, 'pf'), TMPDIR: tmp };
    let app = await startApp({ root, env, exitFile, keepRoot: true });
    let again;
    try {
      await stabilizerPage(app);
      await app.click('#sz-open');
      await openFile('Escolha um vídeo', video);
      await app.waitFor(() => SZ.state.plan && !SZ.state.busy, { timeout: 120000 });
      await app.click('#sz-render');
      const movie = path.join(out, 'entrevista_stab.mov');
      await saveFile('Salvar o vídeo estabilizado', movie);
      // The renderer is writing its movie beside the chosen name.
      const partial = await until(() => {
        const p = partials(out);
        return p.length === 1 && fs.statSync(path.join(out, p[0])).size > 0 && p[0];
      }, 'the render to write');
      await app.waitFor(() => /^Gravando \d+%$/.test(document.getElementById('sz-status').textContent));
      assert.match(partial, /^entrevista_stab\.mov\.parcial-\d+-\d+\.mov$/);
      assert.equal(workFolders(tmp).length, 1, 'the renderer works in its own folder');

      const pid = app.pid;
      await end(app);
      await until(() => gone(pid), 'the program to end');
      // Ended, not finished: no movie came out under the chosen name.
      assert.deepEqual(fs.readdirSync(out).filter((f) => f === 'entrevista_stab.mov'), []);
      if (removedAtEnd) assert.deepEqual(partials(out), []);
      else assert.deepEqual(partials(out), [partial]);  // nothing can run once killed
      // The renderer's work folder goes with it, whoever ended it.
      await until(() => workFolders(tmp).length === 0, `the work folder ${workFolders(tmp)} to go`);
      if (how === 'it is sent SIGTERM') {
        // It still ends as the signal ends a program.
        await until(() => fs.existsSync(exitFile), 'the exit status');
        assert.equal(fs.readFileSync(exitFile, 'utf8').trim(), '143');
      }
      await app.close({ keepRoot: true });
      app = null;

      again = await startApp({ root, env });
      await stabilizerPage(again);
      assert.deepEqual(partials(out), []);
      assert.deepEqual(fs.readdirSync(out), []);
      // What the earlier run noted is settled: only the running program's own list is left.
      assert.deepEqual(fs.readdirSync(path.join(root, 'data', 'parciais')).filter((f) => !f.startsWith(`${again.pid}-`)), []);
    } finally {
      await app?.close({ keepRoot: true });
      await again?.close({ keepRoot: true });
      await removeTree(root);
    }
  });
}
