// What the window opens for the user is the user's. A stand-in browser,
// registered as the desktop's https handler the way a user's browser is
// (mimeapps.list under XDG_CONFIG_HOME, its .desktop file under
// XDG_DATA_HOME), is opened from the window's rail ("Tutoriais"), pressed
// through WebDriver attached to the run's own window. On the user's display
// it starts with the environment the user started the run with (no key of
// the backend's, nothing naming the state folder) in their home folder, runs
// on after each way a session ends (the window closed, Ctrl-C to the run's
// terminal's programs, kill <run pid>), in a session of its own, and no
// ending names it among what it stops. On a display of the run's own, which
// only the run's user reaches and nobody sees, nothing is opened: the run's
// terminal names the address instead.
// ctest-timeout: 1500
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitUntil, wd } from '../harness.mjs';
import { alive, freshState, freePort, readBackendEnv, repo, startRun, stopRun } from './session.mjs';

const state = freshState('session-window');
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-window-'));
// The user's home folder, where what they open from their desktop starts.
const home = path.join(top, 'casa');
fs.mkdirSync(home);
let run, driver;
const browsers = [];
// Every run a test started: a check that fails ends them with its test, so
// that the next test does not meet a session still serving the folder.
const runs = [];
async function endRuns() {
  driver?.kill('SIGKILL');
  for (const r of runs.splice(0)) await stopRun(r);
}

after(async () => {
  await endRuns();
  for (const pid of browsers) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  fs.rmSync(top, { recursive: true, force: true });
});

async function startSession(port, options) {
  const started = startRun(state, port, options);
  runs.push(started.run);
  return started;
}

// The stand-in browser: notes its pid and the address, then stays open.
const opened = path.join(top, 'opened');
const browser = path.join(top, 'bin', 'navegador');
fs.mkdirSync(path.dirname(browser));
fs.writeFileSync(browser, `#!/bin/sh\necho "$$ $1" >> '${opened}'\nexec sleep 100000\n`, { mode: 0o755 });
fs.mkdirSync(path.join(top, 'data', 'applications'), { recursive: true });
fs.writeFileSync(path.join(top, 'data', 'applications', 'navegador-teste.desktop'),
  `[Desktop Entry]\nType=Application\nName=Navegador\nExec=${browser} %u\nMimeType=x-scheme-handler/https;\n`);
fs.mkdirSync(path.join(top, 'config'));
fs.writeFileSync(path.join(top, 'config', 'mimeapps.list'),
  '[Default Applications]\nx-scheme-handler/https=navegador-teste.desktop\n');

// WebDriver attached to the run's own window, which serves its inspector
// where WEBKIT_INSPECTOR_SERVER says.
async function attach(inspector) {
  const p = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${p}`], { stdio: 'ignore' });
  const base = `http://127.0.0.1:${p}`;
  const session = await waitUntil(async () => {
    try {
      return (await wd(base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { targetAddress: `127.0.0.1:${inspector}` } } },
      })).sessionId;
    } catch { return null; }
  }, 'WebDriver to attach to the run\'s window');
  const s = `${base}/session/${session}`;
  return {
    exec: (script) => wd(s, 'POST', '/execute/sync', { script, args: [] }),
    closeWindow: () => wd(s, 'DELETE', '/window').catch(() => {}),
  };
}

const lines = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').trim().split('\n') : []);

// What the window opened: its pid, from the stand-in's own note.
async function pressTutoriais(window) {
  const before = lines().length;
  await waitUntil(() => window.exec('return !!document.querySelector("[data-link=tutoriais]")'), 'the rail');
  await window.exec('document.querySelector("[data-link=tutoriais]").click()');
  await waitUntil(() => lines().length > before, 'the stand-in browser to open');
  const [pid, address] = lines().at(-1).split(' ');
  assert.match(address, /^https:\/\/.*#\/tutoriais$/);
  browsers.push(Number(pid));
  return Number(pid);
}

// A process's session id, from /proc.
const sessionOf = (pid) => {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[3]);
};

// A process's environment, NAME=value entries.
const environOf = (pid) => fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').filter(Boolean);

// What the user sets for their desktop: where their browser is registered.
// The desktop is one xdg-open knows no program of its own for, so that it
// runs the registered browser itself, as on a desktop of the user's: on the
// machine's own desktop (GNOME, KDE, or one a variable of the test's
// environment names) the browser may be started by the desktop's own
// launcher, with the environment and home of the desktop's session.
const usersDesktop = {
  BROWSER: undefined, XDG_CURRENT_DESKTOP: 'X-Generic', HOME: home,
  XDG_CONFIG_HOME: path.join(top, 'config'), XDG_DATA_HOME: path.join(top, 'data'),
};

// The processes whose parent is `pid`, by name, ended ones not yet reaped among them.
const childNames = (pid) => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).flatMap((n) => {
  try {
    const stat = fs.readFileSync(`/proc/${n}/stat`, 'utf8');
    const [state, ppid] = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    return Number(ppid) === pid ? [`${stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))}${state === 'Z' ? ' <defunct>' : ''}`] : [];
  } catch { return []; }
});

test('on the user\'s display, what the window opens has the user\'s environment and home and runs on however the session ends', { timeout: 1400000 }, async (t) => {
  t.after(endRuns);
  assert.ok(process.env.DISPLAY, 'the test has no display to stand for the user\'s');
  const endings = [
    { how: 'the window closed', end: async (window) => { await window.closeWindow(); } },
    { how: 'Ctrl-C to the run\'s terminal\'s programs', group: true, end: async () => process.kill(-run.child.pid, 'SIGINT') },
    { how: 'kill <run pid>', end: async () => run.child.kill('SIGTERM') },
  ];
  for (const { how, group = false, end } of endings) {
    const inspector = await freePort();
    // Started from the checkout, as the README's command is typed.
    run = await startSession(await freePort(), {
      window: true,
      group,
      cwd: repo,
      env: { ...usersDesktop, WAYLAND_DISPLAY: undefined, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` },
    });
    assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);

    const window = await attach(inspector);
    const browserPid = await pressTutoriais(window);
    assert.notEqual(sessionOf(browserPid), sessionOf(run.window), 'the browser is in the window\'s session');
    assert.notEqual(sessionOf(browserPid), sessionOf(process.pid), 'the browser is in the test\'s session');
    // Only the user's own variables: no key of the backend's, no variable of the session's.
    const keys = readBackendEnv(state);
    const secrets = [keys.VRN_BACKEND_SERVICE_KEY, keys.VRN_BACKEND_JWT_SECRET, keys.PGPASSWORD];
    const browserEnv = environOf(browserPid);
    for (const kv of browserEnv) {
      assert.doesNotMatch(kv, /^VRN_/, `the browser carries the session's ${kv}`);
      assert.ok(!kv.includes(state), `the browser's ${kv} names the state folder`);
      for (const secret of secrets) assert.ok(!kv.includes(secret), `the browser holds a key of the backend's (${kv.split('=')[0]})`);
    }
    assert.ok(browserEnv.includes(`HOME=${home}`), `the browser lost the user's HOME (${browserEnv.find((kv) => kv.startsWith('HOME='))})`);
    assert.ok(browserEnv.includes(`DISPLAY=${process.env.DISPLAY}`), 'the browser is not on the user\'s display');
    assert.equal(fs.readlinkSync(`/proc/${browserPid}/cwd`), home, 'the browser does not start in the user\'s home');
    // What handed the window the user's environment is gone, not left below it unreaped.
    assert.deepEqual(childNames(run.window).filter((n) => /^(bash|sh)\b/.test(n)), [], 'a shell stays below the window');
    // The window and what it runs hold no secret they do not use.
    for (const kv of environOf(run.window)) {
      for (const secret of secrets) assert.ok(!kv.includes(secret), `the window holds a key of the backend's (${kv.split('=')[0]})`);
    }

    await end(window);
    await run.closed;
    driver.kill('SIGKILL');
    assert.ok(alive(browserPid), `the browser the window opened ended with the session (${how}):\n${run.out}`);
    assert.doesNotMatch(run.out, new RegExp(`\\(pid ${browserPid}\\)`), `the ending named the browser (${how})`);
    assert.ok(run.out.includes(`run: nothing the session started in ${state} runs any more\n`), `${how}:\n${run.out}`);
    process.kill(browserPid, 'SIGKILL');
  }
});

test('on a display of the run\'s own, only its user reaches it, and what the window would open is named in the run\'s terminal', { timeout: 600000 }, async (t) => {
  t.after(endRuns);
  const inspector = await freePort();
  run = await startSession(await freePort(), {
    window: true,
    env: { ...usersDesktop, DISPLAY: undefined, WAYLAND_DISPLAY: undefined, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` },
  });
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  // Its display: only with the run's cookie, which only its user reads.
  const display = /the window opens under Xvfb \((:\d+)\)/.exec(run.out)?.[1];
  assert.ok(display, run.out);
  const auth = path.join(state, 'xvfb.auth');
  assert.equal(fs.statSync(auth).mode & 0o777, 0o600);
  const ask = (cookie) => spawnSync('xdpyinfo', ['-display', display], { env: { ...process.env, XAUTHORITY: cookie } });
  assert.equal(ask(auth).status, 0, 'the run\'s own user is refused its display');
  assert.notEqual(ask(path.join(top, 'no-cookie')).status, 0, 'a program without the cookie reached the display');
  if (process.getuid() === 0) {
    const other = spawnSync('runuser', ['-u', 'nobody', '--', 'xdpyinfo', '-display', display],
      { env: { ...process.env, XAUTHORITY: auth, HOME: '/' }, encoding: 'utf8' });
    assert.notEqual(other.status, 0, `another user reached the display:\n${other.stdout}`);
  }

  const window = await attach(inspector);
  const before = lines().length;
  await waitUntil(() => window.exec('return !!document.querySelector("[data-link=tutoriais]")'), 'the rail');
  await window.exec('document.querySelector("[data-link=tutoriais]").click()');
  const said = await waitUntil(() => /^varnotto: Não há tela sua onde abrir isto: .*Abra você mesmo: (https:\/\/\S*#\/tutoriais)$/m
    .exec(run.err())?.[1], 'the run\'s terminal to name the address');
  assert.match(said, /^https:\/\//);
  await window.exec('return 1');  // the window answers after it
  assert.equal(lines().length, before, 'a browser was opened on the run\'s own display');
  await stopRun(run);
  driver.kill('SIGKILL');
});
