// The stabilizer page's pictures in the real window, under Xvfb: the time
// from the frame slider's last move until both pictures are shown, against
// two bare sz_preview calls at once plus the page's 90 ms wait. A shaky
// 10 s 1080p clip, opened through the native dialog (xdotool answers it).
// Run: cmake --build <dir> --target sz_page_bench (configure with
// -DVRN_BENCH=ON; a build with the test hooks).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startApp, makeRoot } from '../../tests/e2e/harness.mjs';
import { peerFiles, openFile } from '../../tests/e2e/stabilizer/sz.mjs';

const rounds = Number(process.env.VRN_BENCH_ROUNDS || 7);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const root = makeRoot();
const clip = path.join(root, 'tremido-1080p.mp4');
const gen = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=2240x1260:rate=25:duration=0.04',
  '-filter_complex', "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1," +
  "setpts=N/25/TB,crop=1920:1080:x='160+40*sin(n*0.7)':y='90+20*cos(n*0.5)'[v]", '-map', '[v]', '-frames:v', '250',
  '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'veryfast', clip]);
if (gen.status !== 0) throw new Error('ffmpeg could not make the clip');
const peer = peerFiles(root);
const app = await startApp({ root, env: { ...peer.env, ProgramW6432: path.join(root, 'pf') } });
try {
  await app.waitFor(() => typeof acct !== 'undefined' && acct !== null);
  await app.exec(() => { document.getElementById('auth').hidden = true; showView('stabilizer'); });
  await app.waitFor(() => !document.getElementById('sz-open').disabled);
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', clip);
  await app.waitFor(() => SZ.state.plan && !SZ.state.busy && document.getElementById('sz-hq').hidden,
    { timeout: 300000 });
  const page = [], bare = [];
  for (let i = 0; i < rounds; i++) {
    const frame = 20 + i * 31;
    page.push(await app.execAsync((f) => new Promise((done) => {
      const S = SZ.state;
      const before = S.previewsAnswered;
      const el = document.getElementById('sz-frame');
      const t0 = performance.now();
      el.value = String(f);
      el.dispatchEvent(new Event('input'));
      const check = () => {
        const a = document.getElementById('sz-img-a');
        const b = document.getElementById('sz-img-b');
        if (S.previewsAnswered >= before + 2 && S.shownA === f && document.getElementById('sz-hq').hidden &&
            a.complete && b.complete) done(performance.now() - t0);
        else requestAnimationFrame(check);
      };
      check();
    }), frame));
    bare.push(await app.execAsync(async (f, path) => {
      const t0 = performance.now();
      await Promise.all([true, false].map((original) =>
        window.__VRN__.invoke('sz_preview', { path, frame: f, maxw: 720, original })));
      return performance.now() - t0;
    }, frame + 7, clip));
  }
  const p = median(page), b = median(bare);
  console.log(`cores: ${os.cpus().length}`);
  console.log(`slider to both pictures: median ${p.toFixed(0)} ms  (${page.map((x) => x.toFixed(0)).join(' ')})`);
  console.log(`two bare sz_preview:     median ${b.toFixed(0)} ms  (${bare.map((x) => x.toFixed(0)).join(' ')})`);
  console.log(`ratio to bare + 90 ms:   ${(p / (b + 90)).toFixed(2)}`);
} finally {
  await app.close();
  fs.rmSync(root, { recursive: true, force: true });
}
