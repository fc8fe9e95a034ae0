// A state folder belongs to one run of scripts/run. A second run on a folder
// in use says so and leaves the first's servers alone; a run ends on a signal
// sent to it alone or to its terminal's programs, window and all, and stops
// everything the session started, found by the mark it gave them; a window that cannot open is
// said to be so; a run that died without cleaning up leaves the folder to the
// next, which takes it over. The port is read as written, leading zero and all.
// ctest-timeout: 1200
// ctest-resource-lock: local_session
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitUntil } from '../harness.mjs';
import {
  alive, buildDir, repo, freshState, freePort, listen, startRun, stopRun, running, childrenOf, readSessionEnv, readBackendEnv,
  backendStatus, modelPath, hubOf,
} from './session.mjs';

const state = freshState('session-one-run');
let port, run;
const strays = [];

before(async () => { port = await freePort(); });

after(async () => {
  for (const pid of strays) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  await stopRun(run);
});

const pidIn = (file) => Number.parseInt(fs.readFileSync(file, 'utf8'), 10);

// The session's servers: the backend's gateway and PostgreSQL, the model hub and the site stand-in.
const servers = () => ({
  gateway: pidIn(path.join(state, 'backend', 'gateway.pid')),
  postgres: pidIn(path.join(state, 'backend', 'pg', 'postmaster.pid')),
  hub: pidIn(path.join(state, 'model-hub.pid')),
  site: pidIn(path.join(state, 'orlumen-site.pid')),
});

// Every server of the session answers on its own port.
async function assertServes() {
  const env = readSessionEnv(state);
  const key = readBackendEnv(state).VRN_BACKEND_ANON_KEY;
  const health = await fetch(`http://127.0.0.1:${port}/auth/v1/health`, { headers: { apikey: key } });
  assert.equal(health.status, 200, 'the backend answers');
  const part = await fetch(`${hubOf(state)}/${modelPath(state, 'ggml-small-q5_1.bin')}`,
    { headers: { Range: 'bytes=0-3' } });
  assert.equal(part.status, 206, 'the model hub answers');
  assert.equal(await part.text(), 'lmgg');
  const catalog = await fetch(`${env.VRN_TEST_ORLUMEN_SITE}/orlumen/catalog.json`);
  assert.equal(catalog.status, 200, 'the site stand-in answers');
}

// A run with its window, on a display of its own (no DISPLAY: it starts Xvfb).
const ownDisplay = { DISPLAY: undefined, WAYLAND_DISPLAY: undefined };

test('a second run on a folder in use says a session runs there and touches nothing of it', { timeout: 900000 }, async () => {
  // Written with a leading zero, which is no octal number.
  run = await startRun(state, `0${port}`);
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  const before = servers();
  await assertServes();

  // On the same port, as the same command typed again; and on a port of its own.
  for (const p of [port, await freePort()]) {
    const second = await startRun(state, p);
    if (second.child) {
      await stopRun(second);
      assert.fail(`a second run served on the folder in use:\n${second.out}`);
    }
    assert.notEqual(second.code, 0);
    assert.equal(second.out, '', 'the second run began its steps');
    // The folder and port suggested are ones nothing holds.
    const suggested = /VRN_BACKEND_PORT=(\d+) scripts\/run\n$/.exec(second.err())?.[1];
    assert.equal(second.err(),
      `run: a session already runs in ${state} (scripts/run, pid ${run.child.pid}, backend on 127.0.0.1:${port}); ` +
      'nothing of it was touched\n' +
      `run: end it with kill ${run.child.pid} (or Ctrl-C in its terminal, or by closing its window), or run a ` +
      `session of its own beside it with another state folder and port, e.g. VRN_STATE_DIR=${state}-2 ` +
      `VRN_BACKEND_PORT=${suggested} scripts/run\n`);
    assert.equal((Number(suggested) - p) % 100, 0, second.err());
    (await listen(Number(suggested))).close();
    assert.deepEqual(servers(), before, 'the servers of the first run were replaced');
    for (const [name, pid] of Object.entries(before)) assert.ok(alive(pid), `the first run's ${name} ended`);
    assert.ok(running(run.child), 'the first run ended');
    await assertServes();
  }
});

// A server the session started that no pid file the run reads names, in a
// session of its own as the site stand-in is: a run ended while its starter
// waits for it leaves it so.
function strayServer() {
  const dir = path.join(state, 'orlumen-site-stray');
  execFileSync(path.join(repo, 'peers', 'orlumen-site', 'fixture.sh'),
    ['start', path.join(buildDir, 'peers', 'orlumen-site', 'tree'), dir],
    { stdio: 'ignore', env: { ...process.env, VRN_SESSION_OF: state } });
  return pidIn(path.join(dir, 'pid'));
}

test('a run with its window ends on a signal, sent to it alone or to its terminal\'s programs, and stops everything the session started', { timeout: 900000 }, async () => {
  for (const { signal, group = false } of [
    { signal: 'SIGTERM' }, { signal: 'SIGINT' }, { signal: 'SIGHUP' }, { signal: 'SIGINT', group: true },
  ]) {
    const how = `${signal}${group ? ' to the process group' : ''}`;
    await stopRun(run);
    run = await startRun(state, port, { window: true, env: ownDisplay, group });
    assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
    const windowPid = run.window;
    const xvfb = childrenOf(run.child.pid).find((c) => path.basename(c.exe) === 'Xvfb');
    assert.ok(xvfb, `no display of its own beside the window:\n${run.out}`);
    const started = { window: windowPid, xvfb: xvfb.pid, ...servers(), stray: strayServer() };

    const ended = new Promise((r) => run.child.once('exit', (code, sig) => r({ code, sig })));
    if (group) process.kill(-run.child.pid, signal);
    else run.child.kill(signal);
    // A limit on the wait, which must not keep the file's process alive once the run has ended.
    const end = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 180000).unref())]);
    if (!end) {
      strays.push(windowPid, xvfb.pid, started.stray);
      run.child.kill('SIGKILL');
      assert.fail(`scripts/run did not end on ${how} while its window was open:\n${run.out}`);
    }
    await run.closed;
    assert.equal(end.code, { SIGTERM: 143, SIGINT: 130, SIGHUP: 129 }[signal], how);
    for (const [name, pid] of Object.entries(started)) assert.ok(!alive(pid), `its ${name} runs on after ${how}`);
    assert.equal(await backendStatus(state), 3);
    const lines = [
      `run: stopping the light studio's site stand-in (pid ${started.stray})`,
      `run: stopping the local backend (its gateway and PostgreSQL, in ${state}/backend)`,
      `run: nothing the session started in ${state} runs any more`,
    ];
    let said = run.out;
    if (group) {
      // The window has the terminal's signal too: closed by the run, or ended by it (or by losing its display) first.
      assert.match(said, new RegExp(`^run: (closing the window \\(pid ${windowPid}\\)|the window had ended already: ` +
        'the SIGINT reached it too, as every program of the terminal)$', 'm'), said);
    } else {
      said = said.slice(said.indexOf(`run: ${signal} received`));
      lines.push(
        `run: ${signal} received; ending the session`,
        `run: closing the window (pid ${windowPid})`,
        `run: stopping the virtual display (Xvfb, pid ${xvfb.pid})`,
        `run: stopping the model hub (pid ${started.hub})`,
        `run: stopping the light studio's site stand-in (pid ${started.site})`,
      );
    }
    for (const line of lines) assert.ok(said.includes(`${line}\n`), `${how}: "${line}" not said:\n${said}`);
  }
});

test('a window that cannot open is said to be so, and its run ends with nothing the session started left', { timeout: 900000 }, async (t) => {
  await stopRun(run);
  // A display that serves as the run tries it, and is gone by the time the window opens.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '320x200x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  t.after(() => xvfb.kill('SIGKILL'));
  let named = '';
  xvfb.stdio[3].on('data', (d) => { named += d; });
  const display = await waitUntil(() => /^(\d+)\n/.exec(named)?.[1], 'Xvfb to name its display');
  const gone = new Promise((r) => xvfb.once('exit', r));
  const starting = startRun(state, port, { window: true, env: { DISPLAY: `:${display}`, WAYLAND_DISPLAY: undefined } });
  // Past the display's trial once the set-up has begun.
  await waitUntil(() => /^run: \[1\//m.test(starting.run.out), 'the run to begin its set-up', { timeout: 120000 });
  xvfb.kill('SIGKILL');
  await gone;
  run = await starting;
  const code = await run.closed;
  assert.equal(code, 1, run.out);
  assert.match(run.err(), /^erro ao iniciar o Varnotto: não foi possível abrir a tela \(DISPLAY\)$/m);
  const ending = run.out.slice(run.out.indexOf('run: the window opens'));
  assert.match(ending, /^run: the window could not open \(the program's message is above\); ending the session$/m);
  assert.doesNotMatch(ending, /the window closed/);
  assert.ok(ending.includes(`run: nothing the session started in ${state} runs any more\n`), ending);
  assert.equal(await backendStatus(state), 3);
});

test('a run killed outright takes its window and display with it, and the next run takes the folder over', { timeout: 900000 }, async () => {
  run = await startRun(state, port, { window: true, env: ownDisplay });
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  const own = childrenOf(run.child.pid).map((c) => c.pid);
  const left = servers();
  const ended = new Promise((r) => run.child.once('exit', r));
  run.child.kill('SIGKILL');
  await ended;
  strays.push(...own);
  await waitUntil(() => own.every((pid) => !alive(pid)), 'the window and its display to end with their run');

  run = await startRun(state, port);
  assert.ok(run.child, `the folder of a dead run was not taken over (${run.code}):\n${run.out}\n${run.err()}`);
  for (const name of ['hub', 'site']) assert.ok(!alive(left[name]), `the dead run's ${name} runs on`);
  assert.match(run.out, new RegExp(`^run: stopping the model hub \\(pid ${left.hub}\\), left running by an earlier run`, 'm'));
  // The backend that served the dead run serves on.
  assert.equal(servers().gateway, left.gateway);
  await assertServes();
});
