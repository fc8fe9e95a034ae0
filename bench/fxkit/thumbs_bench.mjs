// The look thumbnails of one clip on the camera page (all eight looks, 240
// px wide, one after another) against the same previews run on the renderer
// peer by hand: the page's and the launcher's overhead.
//   cmake --build <dir> --target fx_thumbs_bench   (configure with -DVRN_BENCH=ON)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../../tests/e2e/harness.mjs';

const build = process.env.VRN_BUILD_DIR;
const payload = path.join(build, 'peers/fx/kinetto');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-thumbs-bench-'));
const clip = path.join(work, 'clip.mp4');
spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=25', '-t', '10',
  '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'veryfast', clip]);
console.log(`cores: ${os.cpus().length}`);

const rounds = [];
for (let round = 1; round <= 3; round++) {
  const app = await startApp({ env: { VRN_KINETTO_PAYLOAD: payload } });
  try {
    await app.waitFor(() => document.body.classList.contains('hub-mode'));
    await app.exec(() => showView('kinetto'));
    await app.waitFor(() => knPage.S.specs && knPage.S.params, { timeout: 60000 });
    await app.exec((p) => {
      const real = window.invoke;
      window.__t = [];
      window.invoke = (cmd, args) => {
        if (cmd === 'dm_pick_video') return Promise.resolve(p);
        if (cmd === 'kn_preview' && args.maxw === 240) {
          const t0 = performance.now();
          return real(cmd, args).then((v) => { window.__t.push([t0, performance.now()]); return v; });
        }
        return real(cmd, args);
      };
      document.getElementById('kn-clip-pick').click();
    }, clip);
    const n = await app.exec(() => knPage.S.specs.looks.length);
    await app.waitFor((n) => window.__t.length === n, { args: [n], timeout: 300000 });
    const t = await app.exec(() => window.__t);
    const secs = (t[t.length - 1][1] - t[0][0]) / 1000;
    const looks = await app.exec(() => knPage.S.specs.looks.map((l) => l.defaults));
    rounds.push({ n, secs, looks });
    console.log(`  round ${round}: page ${secs.toFixed(3)} s for ${n} thumbnails`);
  } finally {
    await app.close();
  }
}
// Medians: the machine may be shared.
const median = (v) => {
  const s = [...v].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const page = median(rounds.map((r) => r.secs));
const { n, looks } = rounds[0];

const hand = [];
for (let round = 1; round <= 3; round++) {
  const t0 = process.hrtime.bigint();
  looks.forEach((d, i) => {
    const params = path.join(work, `p${i}.json`);
    fs.writeFileSync(params, JSON.stringify(d));
    const r = spawnSync(path.join(payload, 'knrender'), ['preview', clip, '--params', params, '--frame', '25',
      '--out', path.join(work, `t${i}.png`), '--maxw', '240']);
    if (r.status !== 0) throw new Error(String(r.stdout));
  });
  hand.push(Number(process.hrtime.bigint() - t0) / 1e9);
  console.log(`  round ${round}: by hand ${hand[hand.length - 1].toFixed(3)} s`);
}
const byHand = median(hand);
console.log(`page, ${n} thumbnails: median ${page.toFixed(3)} s`);
console.log(`peer by hand:        median ${byHand.toFixed(3)} s`);
console.log(`ratio: ${(page / byHand).toFixed(2)}`);
fs.rmSync(work, { recursive: true, force: true });
