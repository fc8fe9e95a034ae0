// The Editor page shows only what belongs to the edit open now: an earlier
// edit opened while another's preview is made gets its own preview, never
// the other's, and the other's run is stopped; an edit that has its preview
// shows it at once, and makes it anew only when changed since, also when the
// change came just before the program ended; and right after an edit ends,
// "Nova edição" then "Editar" starts the new edit at once instead of
// waiting, silent, for the last edit's preview. The player's pictures are
// read from the display (hence a display of its own).
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot, peerLog, waitUntil, windowPicture } from '../harness.mjs';
import { PACKAGE, addFile, answerDialog, makeMedia, xdotool } from './editor.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, root, media;
const projects = () => path.join(root, 'data', 'editor', 'projetos');
const project = (name) => path.join(projects(), name, name + '.ovd');
const scenario = (text) => fs.writeFileSync(path.join(root, 'scenario.txt'), text);
const log = () => peerLog(path.join(root, 'peer.log'));
// Preview runs begun, and finished, per the engine's log.
const previewsBegun = (name) => log().filter((r) => r.tool === 'edrender' && Array.isArray(r.argv) &&
  r.argv[0] === 'render' && r.argv[1] === project(name) && r.argv.includes('--max-size')).length;
const rendersFinished = () => log().filter((r) => r.tool === 'edrender' && r.done === 'render').length;
// The engine's preview runs of an edit still going now.
function previewRunning(name) {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'))) continue;
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'edrender' && argv[1] === 'render' && argv[2] === project(name)) return true;
    } catch { /* ended meanwhile */ }
  }
  return false;
}
const until = (fn, what) => waitUntil(fn, what);
const title = () => app.exec(() => document.getElementById('ed-title').textContent);
const enabled = (sel) => app.exec((s) => !document.querySelector(s).disabled, sel);
// The preview the player holds, as a file path, once it has loaded.
const playing = () => app.waitFor(() => {
  const v = document.getElementById('ed-video');
  return v.readyState >= 1 && document.getElementById('ed-video-msg').hidden && v.getAttribute('src') &&
    [decodeURIComponent(v.getAttribute('src')), v.duration];
}, { timeout: 180000 });

async function openEdit(name) {
  if (await app.exec(() => document.getElementById('ed-form').hidden)) await app.click('#ed-new');
  await app.click('#ed-open');
  await answerDialog('Abrir edição', project(name));
  await app.waitFor((n) => document.getElementById('ed-title').textContent === n, { args: [name] });
}

// The program on this test's folders, on the Editor page.
async function start() {
  app = await startApp({
    root,
    env: {
      VRN_EDITOR_PAYLOAD: PACKAGE, VRN_PEER_SCENARIO: path.join(root, 'scenario.txt'), VRN_PEER_LOG: path.join(root, 'peer.log'),
    },
  });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  await app.putSignInAway();
  await app.exec(() => document.querySelector('.rail .product[data-view="cortilo"]').click());
  await app.waitFor(() => document.getElementById('ed-version').textContent === 'pacote 1.0.0' &&
    document.querySelector('.ed-model[data-model="turbo"] .pill.ok'));
}

before(async () => {
  if (skip) return;
  root = makeRoot();
  media = path.join(root, 'media');
  makeMedia(media);
  const models = path.join(root, 'data', 'editor', 'modelos');
  fs.mkdirSync(models, { recursive: true });
  const model = path.join(models, 'ggml-large-v3-turbo-q5_0.bin');
  fs.writeFileSync(model, Buffer.concat([Buffer.from('lmgg'), Buffer.alloc(4096)]));
  // Two earlier edits, as the engine made them.
  for (const [name, file] of [['Entrevista', 'fala.mp4'], ['Arquivo 2', 'narracao.wav']]) {
    fs.mkdirSync(path.dirname(project(name)), { recursive: true });
    const r = spawnSync(path.join(PACKAGE, 'edrender'), ['project', project(name), '--model', model, '--profile', 'reels',
      path.join(media, file)], { encoding: 'utf8', env: { ...process.env, VRN_PEER_SCENARIO: '', VRN_PEER_LOG: '' } });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  }
  scenario('');
  await start();
  // Every picture source the player is given, with the edit shown at that moment.
  await app.exec(() => {
    window.__edShown = [];
    const v = document.getElementById('ed-video');
    new MutationObserver(() => {
      if (v.getAttribute('src')) {
        window.__edShown.push([document.getElementById('ed-title').textContent, decodeURIComponent(v.getAttribute('src'))]);
      }
    }).observe(v, { attributes: true, attributeFilter: ['src'] });
  });
});
after(async () => { await app?.close(); });

test('an earlier edit opened while another edit\'s preview is made plays only its own preview', { skip }, async () => {
  // The other edit's previews take long enough to be under way when the earlier one opens.
  scenario('render slow 30000 @Arquivo 2\n');
  await openEdit('Arquivo 2');
  await until(() => previewRunning('Arquivo 2'), 'the preview of "Arquivo 2" to run');
  const finished = rendersFinished();

  await openEdit('Entrevista');
  const [src, duration] = await playing();
  assert.equal(await title(), 'Entrevista');
  assert.ok(src.includes(path.join(projects(), 'Entrevista', 'previa.mp4')), src);
  // Its own length: the timeline of "Entrevista", not of the other edit.
  const own = JSON.parse(fs.readFileSync(project('Entrevista'), 'utf8')).timeline.reduce((n, t) => n + (t[2] - t[1]), 0) / 30;
  assert.ok(Math.abs(duration - own) < 0.15, `${duration} vs ${own}`);
  // The other edit's preview was stopped, not finished: only this one's came out.
  await until(() => !previewRunning('Arquivo 2'), 'the preview of "Arquivo 2" to stop');
  assert.equal(rendersFinished(), finished + 1);
  assert.equal(previewsBegun('Arquivo 2'), 1);
  const shown = await app.exec(() => window.__edShown);
  assert.ok(shown.length > 0);
  for (const [t, s] of shown) assert.ok(s.includes(path.join(projects(), t, 'previa.mp4')), `${t}: ${s}`);
  // Nothing is left running, and the status line is free again.
  await app.waitFor(() => document.getElementById('ed-progress').hidden && document.getElementById('ed-status').textContent === '');
  scenario('');
});

// Every source the player takes from now on, and the picture it holds, with
// the edit shown at that moment: [title, what it plays or "" for nothing].
function watchPlayer() {
  return app.exec(() => {
    window.__edPlayer = [];
    const v = document.getElementById('ed-video');
    let last = '';
    const look = () => {
      // A player emptied of its source may still paint its last picture.
      const shown = getComputedStyle(v).visibility !== 'hidden' && (v.getAttribute('src') || v.currentSrc) ?
        decodeURIComponent(v.currentSrc || v.getAttribute('src')) : '';
      const now = [document.getElementById('ed-title').textContent, shown];
      if (JSON.stringify(now) !== last) window.__edPlayer.push(now);
      last = JSON.stringify(now);
      if (window.__edPlayer) requestAnimationFrame(look);
    };
    look();
  });
}
const playerSeen = () => app.exec(() => window.__edPlayer);
function onlyOwn(seen) {
  for (const [t, s] of seen) assert.ok(!s || s.includes(path.join(projects(), t, 'previa.mp4')), `${t}: ${s}`);
}

test('an edit opened while another edit\'s preview is made shows its own preview at once, made anew only when its edit changed', { skip }, async () => {
  // "Entrevista" has its preview from the case before; "Arquivo 2" gets its own now.
  scenario('');
  await openEdit('Arquivo 2');
  const [own] = await playing();
  assert.ok(own.includes(path.join(projects(), 'Arquivo 2', 'previa.mp4')), own);
  await app.waitFor(() => document.getElementById('ed-progress').hidden);

  // "Arquivo 2" makes its preview again, held in the engine until the rule
  // goes; "Entrevista" opens meanwhile.
  scenario('render hold @Arquivo 2\n');
  await app.click('#ed-refresh-preview');
  await until(() => previewRunning('Arquivo 2'), 'the preview of "Arquivo 2" to run');
  const begun = previewsBegun('Entrevista');
  await watchPlayer();
  await openEdit('Entrevista');
  const [src] = await playing();
  assert.ok(src.includes(path.join(projects(), 'Entrevista', 'previa.mp4')), src);
  // Never the other edit's picture, and its own preview as it was: shown,
  // not made again.
  onlyOwn(await playerSeen());
  assert.equal(previewsBegun('Entrevista'), begun);
  await until(() => !previewRunning('Arquivo 2'), 'the preview of "Arquivo 2" to stop');

  // A cut of "Entrevista" brought back: its preview is made again, held,
  // and "Arquivo 2" opens before it is out. Opened again, "Entrevista" shows
  // nothing of its old preview and makes its new one.
  scenario('render hold @Entrevista\n');
  await app.click('#ed-cuts .ed-cut button.btn');
  await until(() => previewRunning('Entrevista'), 'the preview of "Entrevista" to run');
  const again = previewsBegun('Arquivo 2');
  await openEdit('Arquivo 2');
  const [other] = await playing();
  assert.ok(other.includes(path.join(projects(), 'Arquivo 2', 'previa.mp4')), other);
  assert.equal(previewsBegun('Arquivo 2'), again);
  await until(() => !previewRunning('Entrevista'), 'the preview of "Entrevista" to stop');
  const made = previewsBegun('Entrevista');
  await openEdit('Entrevista');
  // The engine's log has the run once it has begun.
  await until(() => previewsBegun('Entrevista') === made + 1 && previewRunning('Entrevista'), 'the new preview of "Entrevista" to run');
  assert.deepEqual(await app.exec(() => [document.getElementById('ed-video').getAttribute('src'),
    document.getElementById('ed-video-msg').textContent]), [null, 'Gerando a prévia…']);
  // Cancelled while still held (let go first, it could be out before the click lands).
  await app.click('#ed-cancel');
  await app.waitFor(() => document.getElementById('ed-progress').hidden);
  scenario('');
  onlyOwn(await playerSeen());
  await app.exec(() => { window.__edPlayer = null; });
});

test('right after an edit ends, "Nova edição" then "Editar" starts the next edit while the last preview is made', { skip }, async () => {
  if (!(await app.exec(() => document.getElementById('ed-form').hidden))) await app.click('#ed-clear');
  else {
    await app.click('#ed-new');
    await app.click('#ed-clear');
  }
  await addFile(app, path.join(media, 'fala.mp4'));
  await app.exec(() => {
    document.getElementById('ed-llm').checked = false;
    document.getElementById('ed-target').value = '0';
    document.getElementById('ed-name').value = 'Depois';
  });
  // The new edit's preview is slow: still under way when the next edit is asked for.
  scenario('render slow 30000 @Depois\n');
  assert.ok(await enabled('#ed-run'));
  await app.click('#ed-run');
  // While an edit runs, "Editar" says why it waits.
  await app.waitFor(() => document.getElementById('ed-run').disabled && !document.getElementById('ed-run-wait').hidden);
  await app.waitForToast((t) => t === 'Edição pronta: revise os cortes e exporte.', { timeout: 180000 });
  assert.equal(await title(), 'Depois');
  await until(() => previewRunning('Depois'), 'the preview of "Depois" to run');
  const finished = rendersFinished();

  await app.click('#ed-new');
  await app.exec(() => { document.getElementById('ed-name').value = 'Seguinte'; });
  // Free at once, with nothing said against it.
  assert.deepEqual(await app.exec(() => [document.getElementById('ed-run').disabled,
    !document.getElementById('ed-run-wait') || document.getElementById('ed-run-wait').hidden]), [false, true]);
  await app.click('#ed-run');
  await app.waitFor(() => /^(Começando|Transcrevendo)/.test(document.getElementById('ed-status').textContent));
  await until(() => !previewRunning('Depois'), 'the preview of "Depois" to stop');
  await app.waitFor(() => document.getElementById('ed-title').textContent === 'Seguinte', { timeout: 180000 });
  assert.deepEqual(await app.exec(() => window.__vrnSeen.toasts.at(-1).slice(13)), 'Edição pronta: revise os cortes e exporte.');
  const [src] = await playing();
  assert.ok(src.includes(path.join(projects(), 'Seguinte', 'previa.mp4')), src);
  assert.equal(rendersFinished(), finished + 1);
  const shown = await app.exec(() => window.__edShown);
  for (const [t, s] of shown) assert.ok(s.includes(path.join(projects(), t, 'previa.mp4')), `${t}: ${s}`);
  scenario('');
});

// A picture as 64x36 grey bytes: a frame of a file at `t` seconds, through ffmpeg.
function frameAt(file, t) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-ss', String(t), '-i', file, '-frames:v', '1', '-vf', 'scale=64:36,format=gray',
    '-f', 'rawvideo', '-'], { maxBuffer: 1 << 24 });
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
}
const difference = (a, b) => a.reduce((s, v, i) => s + Math.abs(v - b[i]), 0) / a.length;
// What the display shows where the player's 16:9 picture lies, as 64x36
// grey bytes (each the mean of the window's pixels it covers).
async function playerPicture() {
  const at = await app.exec(() => {
    const r = document.getElementById('ed-video').getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height, ih: innerHeight };
  });
  const { width, data } = windowPicture('rgb:-', '-depth', '8');
  // The page fills the window below anything the window draws above it.
  const top = data.length / 3 / width - at.ih;
  const w = Math.min(at.w, at.h * 16 / 9), h = w * 9 / 16, x0 = at.x + (at.w - w) / 2, y0 = top + at.y + (at.h - h) / 2;
  const out = Buffer.alloc(64 * 36);
  for (let j = 0; j < 36; j++) {
    for (let i = 0; i < 64; i++) {
      let sum = 0, n = 0;
      for (let y = Math.floor(y0 + j * h / 36); y < Math.floor(y0 + (j + 1) * h / 36); y++) {
        for (let x = Math.floor(x0 + i * w / 64); x < Math.floor(x0 + (i + 1) * w / 64); x++) {
          const k = 3 * (y * width + x);
          sum += 0.299 * data[k] + 0.587 * data[k + 1] + 0.114 * data[k + 2];
          n++;
        }
      }
      out[j * 64 + i] = n ? Math.round(sum / n) : 0;
    }
  }
  return out;
}
// Once the player's paused picture holds still on the display as one of
// two frames (nearer to it than they are to each other, where an empty or
// covered player is far from both): that picture.
async function stillPicture(a, b) {
  const near = (pic) => [a, b].some((f) => difference(pic, f) < difference(a, b));
  let last = await playerPicture();
  return waitUntil(async () => {
    const now = await playerPicture();
    const still = now.equals(last) && near(now);
    last = now;
    return still && now;
  }, 'the player\'s picture to hold still');
}

test('an edit changed just before the program ends makes its preview again when opened after a restart, never showing the old one', { skip }, async () => {
  // "Entrevista" with its preview up to date, as the player shows it: the
  // source where the edit begins.
  scenario('');
  await openEdit('Entrevista');
  await playing();
  await app.waitFor(() => document.getElementById('ed-progress').hidden && document.getElementById('ed-video').readyState >= 2);
  const fala = path.join(media, 'fala.mp4');
  const begins = () => JSON.parse(fs.readFileSync(project('Entrevista'), 'utf8')).timeline[0][1] / 30;
  const was = begins();
  // Where the edit will begin once its lead-in cut is taken back or brought back.
  const lead = JSON.parse(fs.readFileSync(project('Entrevista'), 'utf8')).sources[0].cuts[0];
  const now = Math.abs(was - lead.t0) < 0.1 ? lead.t1 : lead.t0;
  assert.ok(Math.abs(now - was) > 1, `${was} → ${now}`);
  const [before, after] = [frameAt(fala, was), frameAt(fala, now)];
  const old = await stillPicture(before, after);
  assert.ok(difference(old, before) < difference(old, after), 'the preview before the change on the display');

  // The change made; its new preview is held in the engine when the program ends.
  scenario('render hold @Entrevista\n');
  const label = await app.exec(() => document.querySelector('#ed-cuts .ed-cut button.btn').textContent);
  await app.click('#ed-cuts .ed-cut button.btn');
  await app.waitFor((l) => document.querySelector('#ed-cuts .ed-cut button.btn').textContent !== l, { args: [label] });
  assert.ok(Math.abs(begins() - now) < 0.1, `the edit begins at ${begins()} s`);
  await until(() => previewRunning('Entrevista'), 'the new preview of "Entrevista" to run');
  await app.close({ keepRoot: true });
  await until(() => !previewRunning('Entrevista'), 'the preview of "Entrevista" to end with the program');

  // Started again, the edit opened: its preview is made anew (held again),
  // and until it comes the player loads nothing and shows nothing of the old one.
  await start();
  await app.exec(() => {
    window.__edLoads = [];
    const v = document.getElementById('ed-video');
    v.addEventListener('loadeddata', () => window.__edLoads.push(document.getElementById('ed-title').textContent));
  });
  const begun = previewsBegun('Entrevista');
  await openEdit('Entrevista');
  const loads = () => app.exec(() => window.__edLoads);
  await until(async () => (await loads()).length > 0 || (previewsBegun('Entrevista') > begun && previewRunning('Entrevista')),
    'a preview of "Entrevista" to run, or the player to load one');
  assert.deepEqual(await loads(), [], 'the player loaded the preview made before the change');
  assert.equal(previewsBegun('Entrevista'), begun + 1);
  const held = await playerPicture();
  assert.ok(difference(held, old) > difference(before, after) / 2, 'the preview before the change on the display');

  // Let go, the new preview plays: the source where the edit begins now.
  scenario('');
  await playing();
  const shown = await stillPicture(before, after);
  assert.ok(difference(shown, after) < difference(shown, before), `the display shows the source at ${was} s, not at ${now} s`);
  assert.deepEqual(await loads(), ['Entrevista']);
});
