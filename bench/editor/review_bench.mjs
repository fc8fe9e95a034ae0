// From a "Recuperar" click to the new preview's metadata in the real window,
// against the engine's own time for that edit's re-timing and preview (from the
// peer's log) plus the page's 500 ms wait: the ratio is the launcher's and the
// page's overhead. Needs a display (xvfb-run) and a build with test hooks.
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../../tests/e2e/harness.mjs';
import { PACKAGE, makeMedia } from '../../tests/e2e/editor/editor.mjs';

const root = makeRoot();
const media = path.join(root, 'media');
makeMedia(media);
const log = path.join(root, 'peer.log');
const models = path.join(root, 'data', 'editor', 'modelos');
fs.mkdirSync(models, { recursive: true });
fs.writeFileSync(path.join(models, 'ggml-large-v3-turbo-q5_0.bin'), 'lmgg');
const app = await startApp({ root, env: { VRN_EDITOR_PAYLOAD: PACKAGE, VRN_PEER_LOG: log } });
await app.waitFor(() => document.body.classList.contains('hub-mode'));
const done = () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.done);
const r = await app.invoke('ed_edit', { name: 'Banco', files: [path.join(media, 'fala.mp4'), path.join(media, 'narracao.wav')],
  profile: 'reels', target: 0, goal: '', whisper: 'turbo', llm: false, cpu: false });
if (!r.ok) throw new Error(JSON.stringify(r));
const project = r.value;
await app.exec(() => document.querySelector('.rail .product[data-view="cortilo"]').click());
// Open through the page's own path: the dialog answer is replaced by the known project.
await app.exec((p) => {
  const orig = window.invoke;
  window.invoke = (c, a) => (c === 'ed_pick_project' ? Promise.resolve(p) : orig(c, a));
}, project);
await app.exec(() => document.getElementById('ed-open').click());
await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
const rows = [];
for (let i = 0; i < 6; i++) {
  const before = done().length;
  const t = await app.execAsync(() => new Promise((resolve) => {
    const v = document.getElementById('ed-video');
    const src = v.getAttribute('src');
    const t0 = performance.now();
    document.querySelector('#ed-cuts .ed-cut button.btn').click();
    const poll = () => (v.getAttribute('src') !== src && v.readyState >= 1 ? resolve(performance.now() - t0) : requestAnimationFrame(poll));
    poll();
  }));
  await app.waitFor(() => document.getElementById('ed-progress').hidden);
  const runs = done().slice(before);
  const engine = runs.reduce((n, x) => n + x.ms, 0);
  rows.push([t, engine, runs.map((x) => x.done).join('+')]);
}
await app.close();
console.log('click → metadata (ms)   engine (ms, runs)          ratio to engine + 500 ms');
for (const [t, e, runs] of rows) console.log(`${t.toFixed(0).padStart(8)} ${String(e).padStart(14)}  ${runs.padEnd(20)} ${(t / (e + 500)).toFixed(2)}`);
const med = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`median ratio ${med(rows.map(([t, e]) => t / (e + 500))).toFixed(2)}`);
