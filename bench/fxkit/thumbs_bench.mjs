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

// Medians: the machine may be shared.
const median = (v) => {
  const s = [...v].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// CPU seconds the window's own processes (the program and its web view, not
// the renderers it starts) have used so far.
function windowCpu(pid) {
  let ticks = 0;
  const walk = (p) => {
    let stat;
    try { stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8'); } catch (e) { return; }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (comm !== 'knrender' && comm !== 'ffmpeg') ticks += Number(f[11]) + Number(f[12]);
    for (const t of fs.readdirSync(`/proc/${p}/task`)) {
      let kids = '';
      try { kids = fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').trim(); } catch (e) { /* gone */ }
      for (const c of kids ? kids.split(/\s+/) : []) walk(c);
    }
  };
  walk(pid);
  return ticks / 100;
}

// The page: the sequence starts with the clip; the main preview of the new
// clip runs beside it and takes its turn in the tool's work folder.
async function pageRound() {
  const app = await startApp({ env: { VRN_KINETTO_PAYLOAD: payload } });
  try {
    await app.waitFor(() => document.body.classList.contains('hub-mode'));
    await app.exec(() => showView('kinetto'));
    await app.waitFor(() => knPage.S.specs && knPage.S.params, { timeout: 60000 });
    await app.exec((p) => {
      const real = window.invoke;
      window.__t = [];
      window.__mains = 0;
      window.invoke = (cmd, args) => {
        if (cmd === 'dm_pick_video') return Promise.resolve(p);
        if (cmd === 'kn_preview' && args.maxw === 240) {
          const t0 = performance.now();
          return real(cmd, args).then((v) => { window.__t.push([t0, performance.now()]); return v; });
        }
        if (cmd === 'kn_preview') window.__mains++;
        return real(cmd, args);
      };
      document.getElementById('kn-clip-pick').click();
    }, clip);
    const cpu0 = windowCpu(app.pid);
    const n = await app.exec(() => knPage.S.specs.looks.length);
    await app.waitFor((n) => window.__t.length === n, { args: [n], timeout: 600000 });
    const cpu = windowCpu(app.pid) - cpu0;
    const t = await app.exec(() => window.__t);
    const mains = await app.exec(() => window.__mains);
    const looks = await app.exec(() => knPage.S.specs.looks.map((l) => l.defaults));
    // The time the requests themselves took, without the gaps between them.
    const inRequests = t.reduce((sum, x) => sum + x[1] - x[0], 0) / 1000;
    return { n, secs: (t[t.length - 1][1] - t[0][0]) / 1000, mains, looks, cpu, inRequests };
  } finally {
    await app.close();
  }
}

function handRound(looks) {
  const t0 = process.hrtime.bigint();
  looks.forEach((d, i) => {
    const params = path.join(work, `p${i}.json`);
    fs.writeFileSync(params, JSON.stringify(d));
    const r = spawnSync(path.join(payload, 'knrender'), ['preview', clip, '--params', params, '--frame', '25',
      '--out', path.join(work, `t${i}.png`), '--maxw', '240']);
    if (r.status !== 0) throw new Error(String(r.stdout));
  });
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

// The main preview the page asks for beside the thumbnails, by hand.
function mainByHand(defaults) {
  const params = path.join(work, 'main.json');
  fs.writeFileSync(params, JSON.stringify(defaults));
  const t0 = process.hrtime.bigint();
  spawnSync(path.join(payload, 'knrender'), ['preview', clip, '--params', params, '--frame', '25',
    '--out', path.join(work, 'main.png'), '--maxw', '960']);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const pages = [], hand = [], mains = [];
let n = 0;
for (let round = 1; round <= 3; round++) {
  const r = await pageRound();
  n = r.n;
  pages.push(r.secs);
  hand.push(handRound(r.looks));
  mains.push(mainByHand(r.looks[Math.min(3, r.looks.length - 1)]));
  console.log(`  round ${round}: page ${r.secs.toFixed(3)} s for ${n} thumbnails (${r.mains} main preview(s) ` +
    `beside them; ${r.inRequests.toFixed(3)} s inside the requests; the window's own CPU ${r.cpu.toFixed(2)} s), ` +
    `by hand ${hand[hand.length - 1].toFixed(3)} s, a main preview by hand ${mains[mains.length - 1].toFixed(3)} s`);
}
const page = median(pages), byHand = median(hand), main = median(mains);
console.log(`page, ${n} thumbnails: median ${page.toFixed(3)} s`);
console.log(`peer by hand:        median ${byHand.toFixed(3)} s`);
console.log(`ratio: ${(page / byHand).toFixed(2)}`);
console.log(`ratio counting the main preview that shares the work folder: ${(page / (byHand + main)).toFixed(2)}`);
fs.rmSync(work, { recursive: true, force: true });
