// Starts the real Varnotto window and drives it over WebDriver
// (WebKitWebDriver from Debian's webkit2gtk-driver).
//
//   import { startApp } from '../harness.mjs';   // or './harness.mjs'
//   const app = await startApp();                // fresh VRN_DATA_DIR
//   await app.waitFor(() => document.body.classList.contains('hub-mode'));
//   const v = await app.invoke('open_link', { which: 'x' });   // {ok, value}
//   await app.click('.rail .product[data-view="live"]');
//   await app.close();
//
// The program must be built with the test hooks (any non-Release build):
// the window accepts WebDriver only when VRN_TEST_HOOKS=1 is in its
// environment, which this module sets. A display is needed; ctest runs
// under xvfb-run when DISPLAY is unset.
//
// A case that fails leaves, for every window open at that moment, the page's
// toast, its recent toasts and error lines, a screenshot and the program's
// log in <build>/e2e-failures/<test>/<case>/ (see failureDir).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterEach, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The program under test: VRN_BINARY (ctest sets it), else the usual builds.
export function binaryPath() {
  if (process.env.VRN_BINARY) return process.env.VRN_BINARY;
  const root = path.resolve(here, '../..');
  for (const dir of ['build', 'build-shell']) {
    const p = path.join(root, dir, 'varnotto');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('varnotto not found: set VRN_BINARY');
}

// The build folder the test belongs to (ctest names it).
const buildDir = process.env.VRN_BUILD_DIR || path.resolve(here, '../../build');

// Where a failing test leaves its findings: one folder per test under the
// build folder, emptied when the test starts.
const testName = process.env.VRN_E2E_NAME || path.basename(process.argv[1] || 'e2e').replace(/\.test\.mjs$|\.m?js$/, '');
export const failureDir = path.join(buildDir, 'e2e-failures', testName);

// The windows open now, and those closed during the current case (their
// log is still worth keeping when the case fails).
const openApps = new Set();
let closedApps = [];
let appCount = 0;

// A log kept in memory, its oldest part dropped beyond `limit` bytes.
function logBuffer(limit = 4 << 20) {
  let chunks = [], size = 0, dropped = false;
  return {
    add(chunk) {
      chunks.push(chunk);
      size += chunk.length;
      while (size > limit && chunks.length > 1) { size -= chunks.shift().length; dropped = true; }
    },
    text() { return (dropped ? '[… the start of the log was dropped]\n' : '') + Buffer.concat(chunks).toString('utf8'); },
  };
}

function caseFolder(name) {
  const slug = String(name || 'case').normalize('NFKD').replace(/[\u0300-\u036f]/g, '')
    .replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 80) || 'case';
  return path.join(failureDir, slug);
}

// Writes what each window shows and logged into `dir`: first what needs no
// answer from the window (its log), so that a window too busy to answer, or
// the end of the test's time, still leaves that much.
async function leaveFindings(dir, why, apps) {
  fs.mkdirSync(dir, { recursive: true });
  const report = path.join(dir, 'page.txt');
  const note = (...lines) => fs.appendFileSync(report, lines.join('\n') + '\n');
  fs.writeFileSync(report, `${testName}: ${why}\n\n`);
  for (const app of apps) {
    const tag = apps.length > 1 ? `window-${app.number}-` : '';
    const log = app.log.text();
    fs.writeFileSync(path.join(dir, `${tag}program.log`), log);
    note(`== window ${app.number} (${app.running() ? 'running' : 'ended'}) ==`, 'console errors in the program log:',
      ...log.split('\n').filter((l) => /CONSOLE (JS )?ERROR/.test(l)).slice(-40), '');
  }
  for (const app of apps.filter((a) => a.running())) {
    const tag = apps.length > 1 ? `window-${app.number}-` : '';
    note(`== window ${app.number}: the page ==`);
    try {
      // A page whose thread is held does not answer: 20 s at most.
      const seen = await Promise.race([app.exec(PAGE_FINDINGS),
        new Promise((_, fail) => setTimeout(() => fail(new Error('no answer in 20 s')), 20000).unref())]);
      note(`address: ${seen.url}`, `toast now: ${seen.toast}`, '', 'recent toasts:', ...seen.toasts,
        '', 'error lines of the page:', ...seen.errors, '', 'open overlays:', ...seen.overlays, '');
    } catch (e) {
      note(`the page did not answer: ${e.message}`, '');
    }
    try {
      await app.screenshot(path.join(dir, `${tag}screenshot.png`), { limit: 20000 });
    } catch (e) {
      note(`no screenshot: ${e.message}`, '');
    }
  }
  process.stderr.write(`page findings of the failure: ${dir}\n`);
}

// Only under node's test runner (benchmarks drive the window too).
if (process.env.NODE_TEST_CONTEXT) {
  fs.rmSync(failureDir, { recursive: true, force: true });
  let running = '';
  beforeEach((t) => { running = t.name; });
  afterEach(async (t) => {
    const apps = [...openApps, ...closedApps];
    closedApps = [];
    if (t.passed || !apps.length) return;
    try {
      await leaveFindings(caseFolder(t.name), `the case "${t.name}" failed`, apps);
    } catch (e) {
      process.stderr.write(`could not keep the page findings: ${e.message}\n`);
    }
  });
  // Before ctest ends the run for its time limit (VRN_E2E_TIMEOUT, in
  // seconds), the state of that moment; a run that passes after all drops it.
  const limit = Number(process.env.VRN_E2E_TIMEOUT);
  if (limit > 0) {
    const at = limit - Math.max(30, limit * 0.15);
    const dir = path.join(failureDir, 'time-limit');
    setTimeout(() => {
      const apps = [...openApps, ...closedApps];
      if (apps.length) leaveFindings(dir, `still running ${Math.round(at)} s after its start, in the case "${running}"`, apps).catch(() => {});
    }, at * 1000).unref();
    process.on('exit', (code) => {
      if (code || process.exitCode) return;
      fs.rmSync(dir, { recursive: true, force: true });
      try { fs.rmdirSync(failureDir); } catch { /* other findings stay */ }
    });
  }
}

// Runs in the page: the toast of the moment, what the recorder kept, and the
// fixed layers shown over the page (what a refused click hits).
const PAGE_FINDINGS = `const t = document.getElementById('toast');
  const seen = window.__vrnSeen || { toasts: ['(nothing recorded: the page was loaded again since)'], errors: [] };
  const overlays = Array.from(document.querySelectorAll('body *')).filter((el) => {
    const cs = getComputedStyle(el);
    if (cs.position !== 'fixed' || cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && el.closest('[hidden]') === null;
  }).map((el) => describeElement(el) + ' ' + JSON.stringify(el.textContent.trim().replace(/\\s+/g, ' ').slice(0, 120)));
  return { url: location.href, toast: t ? (t.classList.contains('show') ? 'shown' : 'hidden') + (t.classList.contains('err') ? ', error' : '') + ': ' + t.textContent : '(none)',
    toasts: seen.toasts.slice(), errors: seen.errors.slice(), overlays };
  function describeElement(el) {
    return el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\\s+/).join('.') : '');
  }`;

// Put in front of every script run in the page: once per page load, keeps the
// page's toasts and uncaught errors for the findings of a failure. A script
// run while the page is still loading may come before its toast exists: the
// toast is watched from the first script that finds it (`watching`), and
// until then a toast is looked for on screen.
const RECORDER = `if (!window.__vrnSeen) try {
  const seen = window.__vrnSeen = { toasts: [], errors: [], shown: [], count: 0, load: Math.random(), watching: false };
  seen.keep = (list, text) => { if (list[list.length - 1] !== text) list.push(text); if (list.length > 60) list.shift(); };
  seen.at = () => new Date().toISOString().slice(11, 23) + ' ';
  addEventListener('error', (e) => seen.keep(seen.errors, seen.at() + (e.message ? e.message + ' (' + e.filename + ':' + e.lineno + ')'
    : 'not loaded: ' + (e.target && (e.target.src || e.target.href || e.target.tagName)))), true);
  addEventListener('unhandledrejection', (e) => seen.keep(seen.errors, seen.at() + 'unhandled rejection: ' + (e.reason && e.reason.message || String(e.reason))));
} catch (e) { /* a page without a document yet */ }
if (window.__vrnSeen && !window.__vrnSeen.watching) try {
  const seen = window.__vrnSeen, t = document.getElementById('toast');
  let was = false;
  const note = () => {
    const on = t.classList.contains('show'), err = t.classList.contains('err'), last = seen.shown[seen.shown.length - 1];
    if (on) seen.keep(seen.toasts, seen.at() + (err ? '[erro] ' : '') + t.textContent);
    if (on && (!was || !last || last[1] !== t.textContent || last[2] !== err)) {
      seen.shown.push([++seen.count, t.textContent, err]);
      if (seen.shown.length > 60) seen.shown.shift();
    }
    was = on;
  };
  if (t) {
    new MutationObserver(note).observe(t, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['class'] });
    seen.watching = true;
  }
} catch (e) { /* a page without a document yet */ }
`;

// The least time waitFor gives a state to come: a step that takes a few
// seconds on a quiet machine took minutes beside a CPU hog of the whole
// machine and other sessions' builds.
const WAIT_LEAST = 180000;

// Runs in the page for waitFor: calls the check every `interval` ms for
// `span` ms at most, and answers its first truthy value (else null). A check
// that throws counts as not yet.
const WAIT_SPAN = 5000;
const WAIT_IN_PAGE = `const done = arguments[arguments.length - 1];
  const span = arguments[0], interval = arguments[1], rest = Array.prototype.slice.call(arguments, 2, -1);
  const check = function () { /*check*/ };
  const end = Date.now() + span;
  (function look() {
    let v;
    try { v = check.apply(null, rest); } catch (e) { v = undefined; }
    if (v || Date.now() >= end) done(v || null);
    else setTimeout(look, interval);
  })();`;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The program is the driver's child; its pid lets close() end it.
function childrenOf(pid) {
  const out = [];
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      const c = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim();
      if (c) out.push(...c.split(/\s+/).map(Number));
    }
  } catch { /* gone */ }
  return out;
}

// The program among the driver's descendants (a test may put a wrapper
// between them).
function findApp(pid, depth = 0) {
  for (const c of childrenOf(pid)) {
    try {
      if (fs.readFileSync(`/proc/${c}/comm`, 'utf8').trim() === path.basename(binaryPath()).slice(0, 15)) return c;
    } catch { /* gone */ }
    if (depth < 3) {
      const deeper = findApp(c, depth + 1);
      if (deeper) return deeper;
    }
  }
  return undefined;
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) Z /.test(stat);
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits on this side (a file, a log, a window of the display) until `fn`
// answers something truthy, and answers that. As app.waitFor, the limit only
// ends a wait for a state that never comes: never less than WAIT_LEAST.
export async function waitUntil(fn, what = String(fn), { timeout = WAIT_LEAST, interval = 50 } = {}) {
  const until = Date.now() + Math.max(timeout, WAIT_LEAST);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await sleep(interval);
  }
}

// The ids of the display's windows named `title` (shown ones only with
// `visible`). xdotool walks every window of the display and dies of an X
// error when one of them goes away under it, which a busy window (the web
// view's popups, a dialog building itself) does often enough on a loaded
// machine: that walk says nothing about the window sought, so it is walked
// again rather than read as "no such window". The walks are counted, and
// each has a time limit: this runs with the test's timers stopped, so a
// display that errs on every walk, or an xdotool that never ends, would
// otherwise hold the test to ctest's limit with no findings left.
const WALKS = 100;
export function windowsTitled(title, { visible = false } = {}) {
  const args = ['search', ...(visible ? ['--onlyvisible'] : []), '--name', title === '' ? '' : `^${title}$`];
  let r;
  for (let n = 0; n < WALKS; n++) {
    r = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 30000 });
    if (!r.error && !/X Error/.test(r.stderr || '')) return (r.stdout || '').split('\n').filter(Boolean);
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
  }
  throw new Error(`xdotool search ${title}: ${r.error ? r.error.message : r.stderr}`);
}

// The program's window as the display shows it, through ImageMagick's import
// to `target` (a file, or 'rgb:-' for the bytes) with `options` before it
// (the driver's own screenshot hangs on this display). Answers the window's
// width and what import wrote to its output.
export function windowPicture(target, ...options) {
  const id = windowsTitled('Varnotto', { visible: true }).pop();
  const geo = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8', timeout: 30000 }).stdout;
  const v = (k) => Number((new RegExp(`^${k}=(\\d+)`, 'm').exec(geo) || [])[1]);
  const r = spawnSync('import', ['-window', 'root', '-crop', `${v('WIDTH')}x${v('HEIGHT')}+${v('X')}+${v('Y')}`, ...options, target],
    { maxBuffer: 1 << 26, timeout: 60000 });
  if (r.status !== 0) throw new Error(`import: ${r.error ? r.error.message : r.stderr}`);
  return { width: v('WIDTH'), data: r.stdout };
}

// The web view's helper processes may still be writing for a moment after
// the program ends; removal is retried, then left to the system's cleaner.
export async function removeTree(dir) {
  for (let i = 0; i < 40; i++) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      return;
    } catch {
      await sleep(50);
    }
  }
}

// A peer's call log (VRN_PEER_LOG): one record a line, read only as far as
// its lines are whole, since a peer may be appending one while it is read;
// the rest is read next time.
export function peerLog(file) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch { return []; }
  return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// A fresh folder tree for one test: the data folder and the folders the
// web view keeps its storage in. Pass it to startApp({ root }) again to
// start the program a second time on the same data (a restart).
export function makeRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-e2e-'));
}

// GStreamer's list of plug-ins, shared by the build's page tests. Each test
// has a cache folder of its own, where the web view would otherwise make the
// list again at its first video: a scan that stops the page for 20 s and more
// on a loaded machine, at whatever moment the page first plays something,
// while the test waits for something else. ctest makes it before the page
// tests (the fixture "e2e_media"); run by hand, the first test does.
let mediaRegistry = process.env.GST_REGISTRY_1_0;
function sharedMediaRegistry() {
  if (!mediaRegistry) {
    mediaRegistry = path.join(buildDir, 'e2e-gst-registry.bin');
    if (!fs.existsSync(mediaRegistry)) {
      spawnSync('gst-inspect-1.0', ['coreelements'], { stdio: 'ignore', env: { ...process.env, GST_REGISTRY_1_0: mediaRegistry } });
    }
  }
  return mediaRegistry;
}

export function appEnv(root, extra = {}) {
  return {
    ...process.env,
    VRN_TEST_HOOKS: '1',
    VRN_DATA_DIR: path.join(root, 'data'),
    LOCALAPPDATA: path.join(root, 'local'),
    APPDATA: path.join(root, 'roaming'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'share'),
    // Where the sound library keeps its runtime files. With a configuration
    // folder of the test's own and no XDG_RUNTIME_DIR (as root), it would
    // make a new folder under /tmp for each program that plays a sound, and
    // leave it there.
    PULSE_RUNTIME_PATH: path.join(root, 'pulse'),
    NO_AT_BRIDGE: '1',
    MESA_SHADER_CACHE_DISABLE: 'true',
    // Host detection sees only the test's own processes (the program and the
    // host stand-ins the test starts), never hosts open elsewhere.
    VRN_PROCESS_SCOPE: String(process.pid),
    GST_REGISTRY_1_0: sharedMediaRegistry(),
    ...extra,
  };
}

class WebDriverError extends Error {}

// One WebDriver call: its value, or a WebDriverError naming what the driver said.
export async function wd(base, method, route, body, { limit } = {}) {
  const res = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: limit ? AbortSignal.timeout(limit) : undefined,
  });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = { value: text }; }
  if (!res.ok) {
    const v = json.value || {};
    throw new WebDriverError(`${method} ${route}: ${v.error || res.status} ${v.message || text}`);
  }
  return json.value;
}

// Options: root (from makeRoot; a new one when absent), env (extra
// variables for the program), keepRoot (leave the folders on close),
// exitFile (a file that receives the program's exit status).
// A start that the driver gives up on (a very loaded machine) is tried once
// more before the test fails.
export async function startApp(options = {}) {
  const opts = { ...options, root: options.root || makeRoot() };
  try {
    return await startOnce(opts);
  } catch (e) {
    if (!(e instanceof StartError)) throw e;
    return startOnce(opts);
  }
}

class StartError extends Error {}
// Starts take seconds, and under 20 s beside a CPU hog of every core and five
// other page tests; this leaves a loaded machine several times that.
const START_LIMIT = 120000;

async function startOnce(options) {
  const root = options.root || makeRoot();
  const port = await freePort();
  const env = appEnv(root, options.env);
  // exitFile: the program's exit status is written there when it ends.
  let binary = binaryPath();
  if (options.exitFile) {
    env.VRN_REAL_BINARY = binary;
    env.VRN_EXIT_FILE = options.exitFile;
    binary = path.join(here, 'record-exit.sh');
  }
  for (const d of ['data', 'local', 'roaming', 'cache', 'config', 'share']) fs.mkdirSync(path.join(root, d), { recursive: true });
  // The program is the driver's child and writes where the driver does: its
  // log (and the page's console lines) is kept for the findings of a failure.
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = logBuffer();
  let driverErr = '';
  driver.stdout.on('data', (d) => log.add(d));
  driver.stderr.on('data', (d) => { log.add(d); if (driverErr.length < 65536) driverErr += d; });
  const base = `http://127.0.0.1:${port}`;
  let session;
  const started = Date.now();
  for (;;) {
    try {
      await wd(base, 'GET', '/status');
      break;
    } catch (e) {
      if (Date.now() - started > 10000) throw new Error('WebKitWebDriver did not start: ' + driverErr);
      await sleep(50);
    }
  }
  const spawnedAt = Date.now();
  let caps;
  try {
    // A start the driver never answers (the program never reached it) is
    // given up and tried again, as one it refuses: waiting on, the test would
    // reach ctest's limit before any window of its own could leave findings.
    caps = await wd(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    }, { limit: START_LIMIT });
  } catch (e) {
    const stray = findApp(driver.pid);
    if (stray) try { process.kill(stray, 'SIGKILL'); } catch { /* gone */ }
    driver.kill('SIGKILL');
    throw new StartError(`${e.message}\n${driverErr}`);
  }
  session = caps.sessionId;
  const s = `/session/${session}`;
  const appPid = findApp(driver.pid);

  const app = {
    root,
    dataDir: path.join(root, 'data'),
    env,
    spawnedAt,
    number: ++appCount,
    log,
    // Runs `fn` (a function or its source) in the page with JSON arguments;
    // returns its JSON result.
    async exec(fn, ...args) {
      const body = typeof fn === 'function' ? `return (${fn}).apply(null, arguments);` : fn;
      return wd(base, 'POST', `${s}/execute/sync`, { script: RECORDER + body, args });
    },
    // Like exec, for an async function: its promise's value comes back.
    async execAsync(fn, ...args) {
      const src = `const done = arguments[arguments.length - 1];
        Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
          .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: e instanceof Error ? e.message : e }));`;
      const r = await wd(base, 'POST', `${s}/execute/async`, { script: src, args });
      if (!r.ok) throw new Error(typeof r.e === 'string' ? r.e : JSON.stringify(r.e));
      return r.v;
    },
    // Calls a core command from the page: {ok: true, value} or {ok: false, error}.
    async invoke(cmd, args = {}) {
      return this.execAsync(
        (c, a) => window.__VRN__.invoke(c, a).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
        cmd, args);
    },
    // Polls `fn` in the page until it returns something truthy. The limit
    // only ends a wait for a state that never comes, so it is never less than
    // WAIT_LEAST, whatever a test asks: a machine with two cores and other
    // work beside the tests may be twenty times slower than an idle one, and
    // a state that holds ends the wait at once.
    //
    // The polling runs inside the page, a few seconds per WebDriver call:
    // a look from here costs some 15 ms of processor time across the test,
    // the driver, the program and the web view, which at 40 looks a second
    // took a third of a core from each page test and, with a test per core,
    // slowed the whole machine.
    async waitFor(fn, { timeout = WAIT_LEAST, interval = 50, args = [] } = {}) {
      const until = Date.now() + Math.max(timeout, WAIT_LEAST);
      const body = typeof fn === 'function' ? `return (${fn}).apply(null, arguments);` : fn;
      const script = RECORDER + WAIT_IN_PAGE.replace('/*check*/', () => body);
      for (;;) {
        const span = Math.max(0, Math.min(until - Date.now(), WAIT_SPAN));
        let v;
        try {
          v = await wd(base, 'POST', `${s}/execute/async`, { script, args: [span, interval, ...args] });
        } catch (e) {
          // A page loading again ends the call: look again in the new one.
          v = undefined;
          await sleep(interval);
        }
        if (v) return v;
        if (Date.now() > until) throw new Error('timed out waiting for: ' + String(fn));
      }
    },
    // Puts the sign-in card aside, for a test whose page needs no account.
    // Each account state shows or hides the card, and the window's first one
    // can come seconds after the page on a loaded machine: put aside before
    // it, the card comes back over whatever the test clicks next.
    async putSignInAway() {
      await this.waitFor(() => typeof acct !== 'undefined' && acct !== null);
      await this.exec(() => { document.getElementById('auth').hidden = true; });
    },
    // Waits until the page has shown a toast that `pick(text, isError, ...args)`
    // (run in the page) accepts, and answers [text, isError]. It counts every
    // toast shown since the one the previous call took, not only the one on
    // screen: a toast stays 3.5 s, which a loaded machine can spend between
    // two looks.
    async waitForToast(pick, { timeout = WAIT_LEAST, args = [] } = {}) {
      const from = this.toastTaken;
      const got = await this.waitFor(`const pick = (${pick});
        const from = arguments[0], rest = Array.prototype.slice.call(arguments, 1);
        const seen = window.__vrnSeen, after = seen && seen.load === from.load ? from.count : 0;
        const list = seen ? seen.shown.filter((s) => s[0] > after) : [];
        const t = document.getElementById('toast');
        // The toast on screen, which the recorder of a page loaded since the
        // last toast taken may have missed, as one that watches no toast yet
        // (its first script ran before the toast existed); in the same page
        // a watching recorder saw every toast, and the one on screen may be
        // the one taken last.
        if (t && t.classList.contains('show') && !(seen && seen.watching && seen.load === from.load)) list.push([seen ? seen.count : 0, t.textContent, t.classList.contains('err')]);
        for (const s of list) if (pick.apply(null, [s[1], s[2]].concat(rest))) return { load: seen && seen.load, count: s[0], text: s[1], err: s[2] };
        return null;`, { timeout, args: [from, ...args] });
      this.toastTaken = { load: got.load, count: got.count };
      return [got.text, got.err];
    },
    toastTaken: { load: null, count: 0 },
    async find(selector) {
      return elementId(await wd(base, 'POST', `${s}/element`, { using: 'css selector', value: selector }));
    },
    // A real pointer click on the first element matching `selector`. A click
    // WebDriver refuses because something covers the element says what.
    // A press the page moved away from (see PRESS_WATCH) never reached the
    // page and is made again, on the element where it is then.
    async click(selector) {
      const astray = [];
      while (astray.length < PRESS_TRIES) {
        const found = await this.exec(PRESS_WATCH, selector);
        if (!found) throw new WebDriverError(`click ${selector}: no such element`);
        try {
          await wd(base, 'POST', `${s}/element/${elementId(found)}/click`, {});
        } catch (e) {
          try { await this.exec(PRESS_VERDICT); } catch { /* the page is gone */ }
          if (!/intercepted|not interactable/.test(e.message)) throw e;
          let cover = '';
          try { cover = await this.exec(COVERING, selector); } catch { /* the page is gone */ }
          throw new WebDriverError(`${e.message}${cover ? `; ${cover}` : ''}`);
        }
        let verdict = null;
        try { verdict = await this.exec(PRESS_VERDICT); } catch { /* the press took the page away */ }
        if (!verdict || verdict.state !== 'astray') return;
        astray.push(verdict.landed.join(', '));
      }
      throw new WebDriverError(`click ${selector}: the page moved under each of ${PRESS_TRIES} presses, which landed: ${astray.join('; ')}`);
    },
    // Every [text, disabled] a button takes from now on. A state that lasts
    // less than one look from the test (a download that is over before the
    // next look on a busy machine) is still seen; read with buttonStates(id).
    async watchButton(id) {
      await this.exec((i) => {
        window.__buttons = window.__buttons || {};
        const seen = window.__buttons[i] = [];
        const b = document.getElementById(i);
        new MutationObserver(() => seen.push([b.textContent, b.disabled]))
          .observe(b, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
      }, id);
    },
    buttonStates(id) {
      return this.exec((i) => (window.__buttons && window.__buttons[i]) || [], id);
    },
    // Types keys into the focused element (WebDriver key codes allowed,
    // e.g. '\uE012' ArrowLeft, '\uE014' ArrowRight, '\uE007' Enter).
    async keys(text) {
      const actions = [];
      for (const ch of text) actions.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
      await wd(base, 'POST', `${s}/actions`, { actions: [{ type: 'key', id: 'kbd', actions }] });
    },
    // Raw WebDriver input sources (pointer drags and the like).
    async actions(sources) {
      await wd(base, 'POST', `${s}/actions`, { actions: sources });
      await wd(base, 'DELETE', `${s}/actions`);
    },
    // The driver's picture is the next frame the window draws, and a page
    // where nothing changes draws none: the page is kept drawing (DRAW_FRAMES)
    // until the picture comes. A page whose thread is held draws nothing
    // either: `limit` ms at most.
    async screenshot(file, { limit } = {}) {
      try { await wd(base, 'POST', `${s}/execute/sync`, { script: DRAW_FRAMES, args: [] }, { limit }); } catch { /* asked for all the same */ }
      try {
        const b64 = await wd(base, 'GET', `${s}/screenshot`, undefined, { limit });
        fs.writeFileSync(file, Buffer.from(b64, 'base64'));
      } finally {
        try { await wd(base, 'POST', `${s}/execute/sync`, { script: DRAW_STOP, args: [] }, { limit }); } catch { /* it stops on its own */ }
      }
    },
    // Asks the window to close, as its close button does.
    async closeWindow() {
      try { await wd(base, 'DELETE', `${s}/window`); } catch { /* the session ends with it */ }
    },
    // True while the program runs.
    running() {
      return appPid ? alive(appPid) : false;
    },
    // Resizes the window (outer size, as WebDriver sets it).
    async setSize(width, height) {
      return wd(base, 'POST', `${s}/window/rect`, { width, height });
    },
    async url() {
      return wd(base, 'GET', `${s}/url`);
    },
    // Ends the program and the driver; removes the folders unless keepRoot.
    pid: appPid,
    async close({ keepRoot = options.keepRoot } = {}) {
      if (openApps.delete(app)) closedApps.push(app);
      try { await wd(base, 'DELETE', s); } catch { /* already gone */ }
      if (appPid) {
        try { process.kill(appPid, 'SIGTERM'); } catch { /* already gone */ }
        const until = Date.now() + 5000;
        while (alive(appPid) && Date.now() < until) await sleep(20);
        if (alive(appPid)) try { process.kill(appPid, 'SIGKILL'); } catch { /* gone */ }
      }
      driver.kill('SIGTERM');
      await new Promise((r) => (driver.exitCode !== null ? r() : driver.once('exit', r)));
      if (!keepRoot) await removeTree(root);
    },
  };
  openApps.add(app);
  return app;
}

// The W3C element reference key; older drivers answer with "ELEMENT".
const elementId = (ref) => ref['element-6066-11e4-a52e-4f735466cecf'] ?? ref.ELEMENT;

// Runs in the page before a click: answers the first element matching
// arguments[0] (null when none) and watches the press the driver is about to
// make. The driver finds where the element is, then sends its pointer events
// to that point in later steps; a page that moves in between (a preview's
// picture arriving above a button pushes it down) takes the press on
// whatever is at that point then, and nobody is told: a loaded machine
// stretches those steps, and the press is lost once in many runs. A press
// whose first event lands outside the element is kept from the page whole,
// down, up and click, so that it can be made again without doing anything
// twice; one pressed down on the element whose release or click the page
// then moved elsewhere (the click goes to what holds both points) is kept
// from the page from there on, and made again as a user would.
const PRESS_WATCH = `const el = document.querySelector(arguments[0]);
  if (window.__vrnPress) window.__vrnPress.stop();
  window.__vrnPress = null;
  if (!el) return null;
  const types = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'];
  const press = window.__vrnPress = { state: 'waiting', landed: [] };
  const name = (n) => n && n.tagName ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') +
    (typeof n.className === 'string' && n.className ? '.' + n.className.trim().split(/\\s+/).join('.') : '') : String(n);
  const inside = (t) => t instanceof Node && el.contains(t);
  const watch = (e) => {
    if (!e.isTrusted) return;
    if (press.state === 'waiting' && (e.type === 'pointerdown' || e.type === 'mousedown'))
      press.state = inside(e.target) ? 'taken' : 'astray';
    else if (press.state === 'taken' && !inside(e.target) && e.type !== 'pointerdown' && e.type !== 'mousedown')
      press.state = 'astray';
    if (press.state === 'astray') {
      press.landed.push(e.type + ' on ' + name(e.target));
      e.preventDefault();
      e.stopImmediatePropagation();
    } else if (press.state === 'taken' && e.type === 'click') {
      press.stop();
    }
  };
  press.stop = () => types.forEach((t) => removeEventListener(t, watch, true));
  types.forEach((t) => addEventListener(t, watch, true));
  return el;`;

// Runs in the page after the click: how the press went, and the watch ends.
const PRESS_VERDICT = `const press = window.__vrnPress;
  window.__vrnPress = null;
  if (!press) return null;
  press.stop();
  return { state: press.state, landed: press.landed };`;

// Each press that went astray means the page moved during it; a page that
// never holds still under the element gets an error rather than presses
// for ever.
const PRESS_TRIES = 10;

// Runs in the page while the driver takes its picture: a dot nobody sees
// moves every frame, so the window draws one. Stopped by DRAW_STOP, and on
// its own after a few thousand frames should that never come.
const DRAW_FRAMES = `if (window.__vrnDraw) return;
  const dot = document.createElement('div');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01;background:#000;z-index:2147483647';
  document.documentElement.appendChild(dot);
  const draw = window.__vrnDraw = { frames: 0, stop() { dot.remove(); draw.stopped = true; if (window.__vrnDraw === draw) window.__vrnDraw = null; } };
  (function frame() {
    if (draw.stopped) return;
    if (++draw.frames > 3000) return draw.stop();
    dot.style.transform = 'translateX(' + (draw.frames % 2) + 'px)';
    requestAnimationFrame(frame);
  })();`;
const DRAW_STOP = `if (window.__vrnDraw) window.__vrnDraw.stop();`;

// Runs in the page: what lies on top at the centre of the element a click
// was refused on.
const COVERING = `const el = document.querySelector(arguments[0]);
  if (!el) return 'the element is gone';
  const r = el.getBoundingClientRect();
  if (!r.width || !r.height) return 'it takes no room on the page (hidden itself or inside something hidden)';
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const top = document.elementFromPoint(x, y);
  const name = (n) => n ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (typeof n.className === 'string' && n.className ? '.' + n.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
  if (top === el || (top && el.contains(top))) return 'nothing covers it now';
  return 'covered at ' + Math.round(x) + ',' + Math.round(y) + ' by ' + name(top) + (top ? ' ' + JSON.stringify(top.textContent.trim().slice(0, 80)) : '');`;
