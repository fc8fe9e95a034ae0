// The decupador view in the real window: one clip timeline drawn 2000 px wide
// over 3000 samples (with its film strip), and one "Nota mínima" slider input
// with 300 analysed clips in the list (scores, segments, list, timeline),
// each against a 16.7 ms frame. Needs a display (xvfb-run) and a build with
// the test hooks. Synthetic analyses at 30000/1001, step 6.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../../tests/e2e/harness.mjs';

const FRAME = 1000 / 60;
const root = makeRoot();
// Thumbnails for the long clip, in the cache folder the page may read.
const thumbs = path.join(root, 'data', 'Rivivuzev', 'cache', 'bench-thumbs');
fs.mkdirSync(thumbs, { recursive: true });
const one = path.join(root, 'thumb.jpg');
const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=360x202', '-frames:v', '1', one]);
if (r.status !== 0) throw new Error('ffmpeg: ' + r.stderr);
for (let i = 0; i < 3000; i += 2) fs.copyFileSync(one, path.join(thumbs, String(i).padStart(6, '0') + '.jpg'));

const app = await startApp({ root });
await app.waitFor(() => document.body.classList.contains('hub-mode') && typeof DC === 'object' && DC.view);
await app.exec(() => {
  document.getElementById('auth').hidden = true;
  showView('decupador');
});

// n samples of plausible measures, flags now and then, a cut every 400.
const made = await app.exec((thumbDir) => {
  function analysis(n, seed) {
    let x = seed;
    const rnd = () => ((x = (x * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
    const samples = [];
    for (let i = 0; i < n; i++) {
      const m = [60 + 40 * rnd(), 50 + 50 * rnd(), 70 + 30 * rnd(), 60 + 40 * rnd(), 80 + 20 * rnd(), 30 + 40 * rnd(), 100 * rnd(),
        100 * rnd(), 40 + 60 * rnd()];
      const h = Math.floor(rnd() * 0xffffffff).toString(16).padStart(8, '0') + Math.floor(rnd() * 0xffffffff).toString(16).padStart(8, '0');
      samples.push({ f: i * 6, m, fl: rnd() < 0.05 ? 1 << Math.floor(rnd() * 6) : 0, h, sc: Math.floor(i / 400),
        mv: [(rnd() - 0.5) * 0.004, (rnd() - 0.5) * 0.004, 0, 0], mc: 'static' });
    }
    return JSON.stringify({ fpsNum: 30000, fpsDen: 1001, fps: 29.97, frames: n * 6, width: 1920, height: 1080, codec: 'h264',
      timecode: '01:00:00;00', every: 6, thumbStep: 2, samples });
  }
  const paths = [];
  for (let k = 0; k < 300; k++) paths.push('/bench/clip' + String(k).padStart(3, '0') + '.mp4');
  paths.push('/bench/long.mp4');
  DC.view.addPaths(paths, null);
  paths.forEach((p, k) => {
    DC.view.onClip({ path: p, analysis: analysis(k === 300 ? 3000 : 500, k + 1), poster: null, thumbs: k === 300 ? thumbDir : null,
      proxy: null, error: null });
  });
  DC.view.flush();
  return DC.S.clips.length;
}, thumbs);
if (made !== 301) throw new Error('clips: ' + made);

const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

// The long clip on a 2000 px timeline, its film strip decoded.
await app.exec(() => {
  document.getElementById('dc-tl-box').style.width = '2000px';
  DC.view.select(300, 0);
});
await app.waitFor(() => DC.view.thumbCache.map.size >= 30, { timeout: 60000 });
await app.execAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
// Runs `work` 40 times, each after the frame of the one before: its own
// time and the time until the next frame.
await app.exec(() => {
  window.__timed = (work) => new Promise((resolve) => {
    const out = [];
    const once = () => {
      const t0 = performance.now();
      work(out.length);
      const t1 = performance.now();
      requestAnimationFrame(() => {
        out.push([t1 - t0, performance.now() - t0]);
        if (out.length < 40) once();
        else resolve(out);
      });
    };
    once();
  });
});
const draws = await app.execAsync(() => window.__timed(() => DC.view.drawTimeline()));
const width = await app.exec(() => document.getElementById('dc-tl').clientWidth);

// Slider inputs with the 300 clips, alternating values.
await app.exec(() => {
  document.getElementById('dc-tl-box').style.width = '';
  DC.view.select(0, 0);
});
const inputs = await app.execAsync(() => {
  const s = document.getElementById('dc-thr');
  return window.__timed((k) => {
    s.value = String(k % 2 ? 60 : 75);
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
});
const segs = await app.exec(() => DC.S.segs.length);
await app.close();

const row = (name, list) => {
  const work = median(list.map((x) => x[0]));
  const toFrame = median(list.map((x) => x[1]));
  console.log(`${name.padEnd(44)} ${work.toFixed(2).padStart(7)} ms  ratio ${(work / FRAME).toFixed(2)}   ` +
    `to next frame ${toFrame.toFixed(1)} ms`);
};
console.log(`decupador page, real window; medians of 40 (timeline ${width} px, ${segs} segments at the last input)`);
row('timeline draw, 3000 samples', draws);
row('slider input, 300 clips × 500 samples', inputs);
