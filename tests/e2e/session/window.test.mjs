// The session's window on a display of its own: only the run's user reaches
// that display, and what the window opens for the user is the user's. A
// stand-in browser, registered as the desktop's https handler the way a
// user's browser is (mimeapps.list under XDG_CONFIG_HOME, its .desktop file
// under XDG_DATA_HOME), is opened from the window's rail ("Tutoriais"),
// pressed through WebDriver attached to the run's own window. It runs on
// after each way a session ends (the window closed, Ctrl-C to the run's
// terminal's programs, kill <run pid>), in a session of its own without the
// session's mark, and no ending names it among what it stops.
// ctest-timeout: 1500
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitUntil, wd } from '../harness.mjs';
import { alive, freshState, freePort, startRun, stopRun } from './session.mjs';

const state = freshState('session-window');
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-window-'));
let run, driver;
const browsers = [];

after(async () => {
  driver?.kill('SIGKILL');
  await stopRun(run);
  for (const pid of browsers) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  fs.rmSync(top, { recursive: true, force: true });
});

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

test('the run\'s display admits its user alone, and what the window opens runs on however the session ends', { timeout: 1400000 }, async () => {
  const endings = [
    { how: 'the window closed', end: async (window) => { await window.closeWindow(); } },
    { how: 'Ctrl-C to the run\'s terminal\'s programs', group: true, end: async () => process.kill(-run.child.pid, 'SIGINT') },
    { how: 'kill <run pid>', end: async () => run.child.kill('SIGTERM') },
  ];
  for (const [i, { how, group = false, end }] of endings.entries()) {
    const inspector = await freePort();
    run = await startRun(state, await freePort(), {
      window: true,
      group,
      env: {
        DISPLAY: undefined, WAYLAND_DISPLAY: undefined, BROWSER: undefined, XDG_CURRENT_DESKTOP: undefined,
        XDG_CONFIG_HOME: path.join(top, 'config'), XDG_DATA_HOME: path.join(top, 'data'),
        WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      },
    });
    assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);

    if (i === 0) {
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
    }

    const window = await attach(inspector);
    const browserPid = await pressTutoriais(window);
    assert.notEqual(sessionOf(browserPid), sessionOf(run.window), 'the browser is in the window\'s session');
    assert.notEqual(sessionOf(browserPid), sessionOf(process.pid), 'the browser is in the test\'s session');
    assert.doesNotMatch(fs.readFileSync(`/proc/${browserPid}/environ`, 'latin1'), /(^|\0)VRN_SESSION_OF=/,
      'the browser carries the session\'s mark');

    await end(window);
    await run.closed;
    driver.kill('SIGKILL');
    assert.ok(alive(browserPid), `the browser the window opened ended with the session (${how}):\n${run.out}`);
    assert.doesNotMatch(run.out, new RegExp(`\\(pid ${browserPid}\\)`), `the ending named the browser (${how})`);
    assert.ok(run.out.includes(`run: nothing the session started in ${state} runs any more\n`), `${how}:\n${run.out}`);
    process.kill(browserPid, 'SIGKILL');
  }
});
