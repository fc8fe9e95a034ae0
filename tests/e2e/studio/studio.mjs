// The light studio in the real window: the site stand-in of the ctest
// fixture, opening the frame and reaching into it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot } from '../harness.mjs';
import { asStaff, backendEnv, signInApp, uniqueEmail, useBackend } from '../account/backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = () => process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
export const siteState = () => path.join(build(), 'orlumen-site-test');
export const siteUrl = () => fs.readFileSync(path.join(siteState(), 'url'), 'utf8').trim();
export const siteTree = () => path.join(build(), 'peers', 'orlumen-site', 'tree');

// A site stand-in of the test's own, with a scenario file under `dir`: the
// fixture's site serves other tests at the same time, which a slow, missing
// or broken answer meant for one test would break. Answers { url,
// scenario(text), stop() }.
export async function ownSite(dir) {
  const file = path.join(dir, 'site-scenario.txt');
  fs.writeFileSync(file, '');
  const child = spawn(process.execPath, [path.join(here, '../../../peers/orlumen-site/server.mjs'), siteTree(), '0'],
    { env: { ...process.env, VRN_PEER_SCENARIO: file }, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^ready (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`the site stand-in ended (${code}) before serving`)));
  });
  return {
    url,
    scenario: (text) => fs.writeFileSync(file, text),
    stop: () => new Promise((r) => { if (child.exitCode !== null) r(); else { child.once('exit', r); child.kill('SIGTERM'); } }),
  };
}

// Clicks the rail entry and waits for the studio to stand.
export async function openStudio(app) {
  await app.exec(() => document.querySelector('.rail .product[data-view="orlumen"]').click());
  await app.waitFor(() => {
    const w = document.getElementById('orlumen-frame').contentWindow;
    return w && w.__orlumen && w.__orlumen.studio && w.document.body.dataset.ready === '1';
  }, { timeout: 400000 });
}

// Reloads the frame and waits for the new page to stand.
export async function reloadStudio(app) {
  await app.exec(() => {
    const f = document.getElementById('orlumen-frame');
    f.contentDocument.body.dataset.ready = '';
    f.contentWindow.location.reload();
  });
  await app.waitFor(() => {
    const w = document.getElementById('orlumen-frame').contentWindow;
    return w && w.__orlumen && w.__orlumen.studio && w.document.body.dataset.ready === '1';
  }, { timeout: 400000 });
}

// Runs fn(window of the frame, ...args) in the frame.
export const inFrame = (app, fn, ...args) => app.exec(`const w = document.getElementById('orlumen-frame').contentWindow;
  return (${fn}).apply(null, [w].concat(Array.prototype.slice.call(arguments)));`, ...args);
export const inFrameAsync = (app, fn, ...args) => app.execAsync(`function (...a) { const w = document.getElementById('orlumen-frame').contentWindow;
  return (${fn})(w, ...a); }`, ...args);
export const waitInFrame = (app, fn, opts = {}) => app.waitFor(`const w = document.getElementById('orlumen-frame').contentWindow;
  try { return (${fn}).apply(null, [w].concat(Array.prototype.slice.call(arguments))); } catch (e) { return false; }`, opts);

// A point of an element of the frame in the window's coordinates.
export const framePoint = (app, id) => inFrame(app, (w, i) => {
  const f = w.frameElement.getBoundingClientRect();
  const r = w.document.getElementById(i).getBoundingClientRect();
  return { x: Math.round(f.left + r.left + r.width / 2), y: Math.round(f.top + r.top + r.height / 2) };
}, id);

// Waits until the frame's toast reads `text` (or matches it).
export async function frameToast(app, text, timeout = 120000) {
  const got = await waitInFrame(app, (w, t) => {
    const v = w.document.getElementById('ol-toast').textContent;
    return (t.re ? new RegExp(t.re).test(v) : v === t.s) && v;
  }, { timeout, args: [text instanceof RegExp ? { re: text.source } : { s: text }] });
  return got;
}

// Clicks an element of the frame through the page (overlays of the main
// page may cover it for a real pointer).
export const clickInFrame = (app, selector) => inFrame(app, (w, s) => {
  const el = w.document.querySelector(s);
  if (!el) throw new Error('no ' + s);
  el.click();
  return true;
}, selector);

// Sets a field of the frame and fires its event, as the user's choice does.
export const setInFrame = (app, selector, value, ev = 'change') => inFrame(app, (w, s, v, e) => {
  const el = w.document.querySelector(s);
  el.value = v;
  el.dispatchEvent(new w.Event(e, { bubbles: true }));
  return true;
}, selector, value, ev);

// A "Nome do jogador"-like modal form of the frame: fills its named fields
// and confirms it.
export const answerForm = (app, values) => inFrame(app, (w, v) => {
  const d = w.document;
  if (d.getElementById('ol-modal').hidden) throw new Error('no form open');
  for (const [name, value] of Object.entries(v)) {
    const el = d.querySelector(`#ol-modal-body [name="${name}"]`);
    if (el.type === 'checkbox') el.checked = Boolean(value); else el.value = value;
  }
  d.getElementById('ol-modal-ok').click();
  return true;
}, values);

// The buttons of the frame's newest popup dialog, and a click on one.
export const popupButtons = (app) => inFrame(app, (w) => {
  const all = w.document.querySelectorAll('.ol-popup');
  const p = all[all.length - 1];
  return p ? { title: p.querySelector('h3').textContent, text: p.querySelector('.ol-dialog-body').innerText.replace(/\s+/g, ' ').trim(),
    buttons: Array.from(p.querySelectorAll('.ol-modal-actions button')).map((b) => b.textContent) } : null;
});
export const pressPopup = (app, label) => inFrame(app, (w, l) => {
  const all = w.document.querySelectorAll('.ol-popup');
  const b = Array.from(all[all.length - 1].querySelectorAll('.ol-modal-actions button')).find((x) => x.textContent === l);
  b.click();
  return true;
}, label);

// A user signed up at the local backend: {id, email, token, rest(...)}.
export async function newUser(tag) {
  const env = backendEnv();
  const email = uniqueEmail(tag);
  // A connection per request: the gateway ends idle ones after 10 s, and a
  // test blocked longer than that (a synchronous ctl on a loaded machine)
  // would otherwise send on one that has ended.
  const call = async (method, route, token, body, prefer) => {
    const headers = { apikey: env.VRN_BACKEND_ANON_KEY, authorization: 'Bearer ' + (token || env.VRN_BACKEND_ANON_KEY), connection: 'close' };
    if (body !== undefined) headers['content-type'] = 'application/json';
    if (prefer) headers.prefer = prefer;
    const res = await fetch(env.VRN_BACKEND_URL + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    if (res.status >= 400) throw new Error(`${method} ${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const r = await call('POST', '/auth/v1/signup', null, { email, password: 'senha-boa-1' });
  const token = r.access_token;
  return { id: r.user.id, email, token, rest: (method, p, body, prefer) => call(method, '/rest/v1/' + p, token, body, prefer) };
}

// A new window, signed in as a new user at level 7 from the organisation's
// points (the camera path and the video are open), with the studio open on
// the site stand-in of the fixture; the test hook traces fewer samples and
// pixels. `ready(user)` runs before the window starts (a challenge it must
// see). Answers { app, root, user }.
export async function studioAtLevel7(tag, ready = async () => {}) {
  const user = await newUser(tag);
  await user.rest('POST', 'ol_profiles', { display_name: 'Quem Grava' }, 'return=minimal');
  await asStaff.post('ol_awards', { user_id: user.id, points: 3150, reason: 'para gravar' });
  await ready(user);
  const root = makeRoot();
  useBackend(root);
  const app = await startApp({ root, env: { VRN_TEST_ORLUMEN_SITE: siteUrl(), VRN_TEST_ORLUMEN_FAST: '1' } });
  await app.waitFor(() => typeof acct !== 'undefined' && acct !== null);
  await signInApp(app, user.email, { load: false });
  await app.putSignInAway();
  await openStudio(app);
  const mode = await inFrame(app, (w) => w.document.body.dataset.mode);
  if (mode !== 'server') throw new Error(`the studio opened in mode ${mode}, not server`);
  await waitInFrame(app, (w) => w.__orlumen.game.progress.level === 7);
  return { app, root, user };
}

// The benchmarks' bare three-gpu-pathtracer renderer, made in the frame
// beside the studio with the viewfinder's own settings: this source goes
// into the script the benchmark runs there.
export const bareTracer = `function bareTracer(w, width, height) {
  const THREE = w.__orlumen.three;
  const { WebGLPathTracer } = w.__orlumen.pathtracer;
  const canvas = w.document.createElement('canvas');
  const r = new THREE.WebGLRenderer({ canvas, antialias: false, preserveDrawingBuffer: true });
  r.setSize(width, height, false);
  r.toneMapping = THREE.NeutralToneMapping;
  const pt = new WebGLPathTracer(r);
  pt.bounces = 4; pt.minSamples = 1; pt.renderDelay = 0; pt.fadeDuration = 0;
  return { canvas, r, pt };
}`;

// What became of a press: the pointer events the window and the frame saw
// from now on (type, target, place), for a case whose press left no trace to
// say where it went. `pointerLog` answers them as lines.
export const watchPointer = (app) => app.exec(() => {
  const w = document.getElementById('orlumen-frame').contentWindow;
  const log = [];
  window.__pointerSeen = log;
  const name = (t) => (t && t.nodeType === 1 ? t.tagName.toLowerCase() + (t.id ? '#' + t.id : '') + (t.className && typeof t.className === 'string' ? '.' + t.className.trim().split(/\s+/).join('.') : '') + (t.title ? `[${t.title}]` : '') : String(t));
  const types = ['pointerdown', 'pointermove', 'pointerup', 'pointercancel', 'lostpointercapture', 'click'];
  for (const [where, win] of [['window', window], ['frame', w]])
    for (const type of types)
      win.addEventListener(type, (e) => {
        if (log.length < 400) log.push(`${Math.round(performance.now())} ${where} ${type} ${name(e.target)} ${Math.round(e.clientX)},${Math.round(e.clientY)} buttons=${e.buttons}`);
      }, true);
});
export const pointerLog = (app) => app.exec(() => (window.__pointerSeen || []).join('\n')).catch((e) => `no pointer log: ${e.message}`);

// Waits in the frame as waitInFrame does; a wait that times out says which
// pointer events came.
export async function waitAfterPress(app, fn, opts) {
  try {
    return await waitInFrame(app, fn, opts);
  } catch (e) {
    e.message += '\npointer events since the press:\n' + (await pointerLog(app));
    throw e;
  }
}
