// The live viewfinder in the real window against a bare three-gpu-pathtracer
// renderer on the same scene, camera and canvas size:
//   - samples per second (the studio's live loop with its setup view, post
//     step and panels against a bare loop of renderSample): our overhead;
//   - setScene time of the start-up studio in both.
// Starts the site stand-in itself (node) and the window (VRN_BINARY).
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp } from '../../tests/e2e/harness.mjs';
import { openStudio, inFrameAsync, waitInFrame, inFrame, bareTracer } from '../../tests/e2e/studio/studio.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const tree = path.join(process.env.VRN_BUILD_DIR || path.resolve(here, '../../build'), 'peers', 'orlumen-site', 'tree');
const site = spawn('node', [path.resolve(here, '../../peers/orlumen-site/server.mjs'), tree, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((r) => site.stdout.once('data', (d) => r(String(d).trim().split(' ')[1])));
const SAMPLES = Number(process.env.VRN_BENCH_SAMPLES || 40);
const app = await startApp({ env: { VRN_TEST_ORLUMEN_SITE: url } });
try {
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.exec(() => { document.getElementById('auth').hidden = true; });
  await openStudio(app);
  await waitInFrame(app, (w) => w.__orlumen.studio.tracer.samples >= 2, { timeout: 120000 });
  const size = await inFrame(app, (w) => [w.__orlumen.studio.vf.domElement.width, w.__orlumen.studio.vf.domElement.height]);
  // The studio's own loop: from a fresh start of the image to SAMPLES.
  const live = await inFrameAsync(app, async (w, n) => {
    const st = w.__orlumen.studio;
    const t0 = performance.now();
    st.tracer.setScene(st.studio.scene, st.studio.camera);
    const setScene = performance.now() - t0;
    const start = performance.now();
    while (st.tracer.samples < n) await new Promise((r) => setTimeout(r, 20));
    return { setScene, seconds: (performance.now() - start) / 1000 };
  }, SAMPLES);
  // A bare renderer on the same scene and size, nothing else drawn.
  const bare = await inFrameAsync(app, `async (w, n, dims) => {
    ${bareTracer}
    const st = w.__orlumen.studio;
    st.busy = true;
    const { r, pt } = bareTracer(w, dims[0], dims[1]);
    pt.tiles.set(3, 3);
    const t0 = performance.now();
    pt.setScene(st.studio.scene, st.studio.camera);
    const setScene = performance.now() - t0;
    const start = performance.now();
    while (pt.samples < n) {
      pt.renderSample();
      if (pt.isCompiling) await new Promise((res) => setTimeout(res, 5));
      else if (Math.floor(pt.samples * 9) % 9 === 0) await new Promise((res) => w.requestAnimationFrame(res));
    }
    const seconds = (performance.now() - start) / 1000;
    pt.dispose(); r.dispose();
    st.busy = false;
    return { setScene, seconds };
  }`, SAMPLES, size);
  const rate = (x) => SAMPLES / x.seconds;
  console.log(`viewfinder ${size[0]}×${size[1]} px, ${SAMPLES} samples, ${os.cpus().length} cores`);
  console.log(`studio live loop: ${rate(live).toFixed(2)} samples/s; bare three-gpu-pathtracer: ${rate(bare).toFixed(2)} samples/s; ratio ${(rate(live) / rate(bare)).toFixed(2)}`);
  console.log(`setScene of the start-up studio: studio ${live.setScene.toFixed(0)} ms; bare page ${bare.setScene.toFixed(0)} ms; ratio ${(live.setScene / bare.setScene).toFixed(2)}`);
} finally {
  await app.close();
  site.kill();
}
