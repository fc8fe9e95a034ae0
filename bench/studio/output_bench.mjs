// What the player takes away, in the real window:
//   - encoding: frames per second of the studio's WebCodecs and mp4-muxer
//     writer on frames drawn beforehand, against ffmpeg -c:v libx264 on the
//     same frames as raw RGBA (the same bitrate, a key frame every 30);
//   - a "Boa" photo at 1200 px through the studio against a bare
//     three-gpu-pathtracer renderer at the same size, bounces and samples.
// Starts the site stand-in itself (node) and the window (VRN_BINARY).
// VRN_BENCH_FRAMES (default 90) and VRN_BENCH_PHOTO_SAMPLES (default the
// quality's 300) make it shorter on a slow machine.
import { spawn, spawnSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp } from '../../tests/e2e/harness.mjs';
import { openStudio, inFrameAsync, inFrame, waitInFrame, bareTracer } from '../../tests/e2e/studio/studio.mjs';
import { bitrate, photoSize, PHOTO_QUALITIES } from '../../orlumen/src/output.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const tree = path.join(process.env.VRN_BUILD_DIR || path.resolve(here, '../../build'), 'peers', 'orlumen-site', 'tree');
const site = spawn('node', [path.resolve(here, '../../peers/orlumen-site/server.mjs'), tree, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((r) => site.stdout.once('data', (d) => r(String(d).trim().split(' ')[1])));
const FRAMES = Number(process.env.VRN_BENCH_FRAMES || 90);
const W = 810, H = 1440;
const boa = PHOTO_QUALITIES.find((q) => q.key === 'boa');
const PHOTO_SAMPLES = Number(process.env.VRN_BENCH_PHOTO_SAMPLES || boa.samples);

// The frames, the same in the page and here: a gradient that moves and a
// square that crosses the picture.
const drawFrame = `function drawFrame(px, w, h, n) {
  const sx = Math.round((n * 7) % (w - 120)), sy = Math.round((n * 11) % (h - 120));
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const i = 4 * (y * w + x);
    const inside = x >= sx && x < sx + 120 && y >= sy && y < sy + 120;
    px[i] = inside ? 250 : (x + n * 3) & 255;
    px[i + 1] = inside ? 40 : (y + n) & 255;
    px[i + 2] = inside ? 90 : ((x ^ y) + n * 5) & 255;
    px[i + 3] = 255;
  }
}`;
const draw = new Function(`${drawFrame}; return drawFrame;`)(); // eslint-disable-line no-new-func

function ffmpegFps() {
  const frame = Buffer.alloc(W * H * 4);
  const raw = Buffer.alloc(W * H * 4 * FRAMES);
  for (let n = 0; n < FRAMES; n++) { draw(frame, W, H, n); frame.copy(raw, n * frame.length); }
  const out = path.join(os.tmpdir(), `vrn-bench-${process.pid}.mp4`);
  const t0 = process.hrtime.bigint();
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${W}x${H}`, '-r', '30', '-i', '-',
    '-c:v', 'libx264', '-b:v', String(bitrate(W, H)), '-g', '30', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', out], { input: raw, maxBuffer: 1 << 20 });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if (r.status !== 0) throw new Error(String(r.stderr));
  spawnSync('rm', ['-f', out]);
  return FRAMES / seconds;
}

const app = await startApp({ env: { VRN_TEST_ORLUMEN_SITE: url } });
try {
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.exec(() => { document.getElementById('auth').hidden = true; });
  await openStudio(app);
  await inFrame(app, (w) => { w.__orlumen.studio.busy = true; });

  // Encoding: the frames are drawn first; only the writer is timed.
  const page = await inFrameAsync(app, `async (w, n, dims) => {
    ${drawFrame}
    const frames = [];
    for (let i = 0; i < n; i++) {
      const c = w.document.createElement('canvas');
      c.width = dims[0]; c.height = dims[1];
      const g = c.getContext('2d');
      const img = g.createImageData(dims[0], dims[1]);
      drawFrame(img.data, dims[0], dims[1], i);
      g.putImageData(img, 0, 0);
      frames.push(c);
    }
    const t0 = performance.now();
    const video = await w.__orlumen.video.openVideo(dims[0], dims[1]);
    try {
      for (let i = 0; i < n; i++) await video.add(frames[i], i);
      const blob = await video.finish();
      return { seconds: (performance.now() - t0) / 1000, bytes: blob.size, codec: video.config.codec };
    } finally {
      video.close();
    }
  }`, FRAMES, [W, H]);
  const ours = FRAMES / page.seconds;
  const theirs = ffmpegFps();
  console.log(`encoding ${FRAMES} frames of ${W}×${H} (${page.codec}, ${os.cpus().length} cores): studio ${ours.toFixed(1)} fps; `
    + `ffmpeg libx264 ${theirs.toFixed(1)} fps; ratio ${(ours / theirs).toFixed(2)}`);

  // The photo: "Boa" at 1200 px through the studio's own button and dialog.
  await inFrame(app, (w) => {
    const st = w.__orlumen.studio;
    st.busy = false;
    for (const [id, v] of [['st-size', '1200'], ['st-quality', 'boa']]) {
      w.document.getElementById(id).value = v;
      w.document.getElementById(id).dispatchEvent(new w.Event('change'));
    }
  });
  const size = photoSize(await inFrame(app, (w) => w.__orlumen.studio.studio.cam), 1200);
  const t0 = Date.now();
  await inFrame(app, (w, samples) => { w.__orlumen.studio.lastPhoto = null; w.__orlumen.studio.outputs.takePhoto({ samples }); }, PHOTO_SAMPLES);
  await waitInFrame(app, (w) => w.__orlumen.studio.lastPhoto, { timeout: 24 * 3600000, interval: 200 });
  const studio = (Date.now() - t0) / 1000;
  // Started in the page and polled: at the quality's samples one call would
  // outlast the WebDriver client's wait for an answer.
  await inFrame(app, `(w, n, dims) => {
    w.__benchBare = null;
    (async () => {
    ${bareTracer}
    const st = w.__orlumen.studio;
    st.busy = true;
    const { canvas, r, pt } = bareTracer(w, dims.w, dims.h);
    pt.dynamicLowRes = false;
    const tiles = Math.max(1, Math.ceil(Math.max(dims.w, dims.h) / 1000));
    pt.tiles.set(tiles, tiles);
    const cam = st.studio.camera.clone();
    cam.aspect = dims.w / dims.h;
    cam.updateProjectionMatrix();
    const t0 = performance.now();
    pt.setScene(st.studio.scene, cam);
    while (pt.samples < n) {
      pt.renderSample();
      if (pt.isCompiling) await new Promise((res) => setTimeout(res, 5));
    }
    await new Promise((res) => canvas.toBlob(res, 'image/jpeg', 0.95));
    const seconds = (performance.now() - t0) / 1000;
    pt.dispose(); r.dispose();
    st.busy = false;
    return seconds;
    })().then((seconds) => { w.__benchBare = { seconds }; }, (e) => { w.__benchBare = { error: String(e) }; });
  }`, PHOTO_SAMPLES, size);
  const done = await waitInFrame(app, (w) => w.__benchBare, { timeout: 24 * 3600000, interval: 200 });
  if (done.error) throw new Error(done.error);
  const bare = done.seconds;
  console.log(`photo "Boa" ${size.w}×${size.h} px, ${PHOTO_SAMPLES} samples: studio ${studio.toFixed(1)} s; bare three-gpu-pathtracer `
    + `${bare.toFixed(1)} s; ratio ${(studio / bare).toFixed(2)}`);
} finally {
  await app.close();
  site.kill();
}
