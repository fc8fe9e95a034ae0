// The local session as a new user meets it: scripts/run on a taken port
// says what to do, then serves the session (backend, fake machine, the
// published zeze-rera package), and the window goes the whole road on it:
// sign up, install, open After Effects and see it live, close it, uninstall.
// ctest-timeout: 900
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp } from '../harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = process.env.VRN_BUILD_DIR || path.join(repo, 'build');
// One folder per build: kept between runs only as far as the database's own
// place goes (the session sets everything else up again).
const state = path.join(buildDir, 'session-road');
// The session's hosts carry the test's scope, so the window sees them and no
// host that runs elsewhere on the machine.
const sessionEnv = {
  ...process.env, VRN_STATE_DIR: state, VRN_BUILD_DIR: buildDir, VRN_PROCESS_SCOPE: String(process.pid),
};
let run, app;

// A click as the page receives it.
const press = (sel) => app.exec((s) => document.querySelector(s).click(), sel);

function listen(port = 0) {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(port, '127.0.0.1', () => resolve(srv));
  });
}

// Starts scripts/run --no-window; resolves with the process once the session
// is served, or with its exit code and output when it ends first.
function startRun(port) {
  const child = spawn(path.join(repo, 'scripts', 'run'), ['--no-window'], {
    env: { ...sessionEnv, VRN_BACKEND_PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('run: no window')) resolve({ child, out, err: () => err });
    });
    child.once('exit', (code) => resolve({ code, out, err: () => err }));
  });
}

function host(...args) {
  return execFileSync(path.join(repo, 'scripts', 'host'), args, { env: sessionEnv, encoding: 'utf8' });
}

// KEY='value' lines, as scripts/run writes them.
function readSessionEnv() {
  const env = {};
  for (const line of fs.readFileSync(path.join(state, 'session.env'), 'utf8').split('\n')) {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)='(.*)'$/.exec(line);
    if (m) env[m[1]] = m[2].replaceAll("'\\''", "'");
  }
  return env;
}

after(async () => {
  await app?.close();
  try { host('close', 'after-effects'); } catch { /* no session */ }
  if (run?.child && run.child.exitCode === null) {
    const ended = new Promise((r) => run.child.once('exit', r));
    run.child.kill('SIGTERM');
    await ended;
  }
});

test('scripts/run: a taken port gets a one-line hint, then the whole road in the window', { timeout: 900000 }, async () => {
  // A session left by an earlier run of this test goes first.
  try { execFileSync(path.join(repo, 'backend', 'ctl'), ['stop', state], { stdio: 'ignore' }); } catch { /* none */ }
  fs.rmSync(state, { recursive: true, force: true });

  const taken = await listen();
  const port = taken.address().port;
  const refused = await startRun(port);
  taken.close();
  assert.notEqual(refused.code, 0);
  const last = refused.err().trim().split('\n').at(-1);
  assert.equal(last, `backend/ctl: port ${port} is taken by another program: choose a free one with ` +
    `VRN_BACKEND_PORT=<port> (e.g. VRN_BACKEND_PORT=${port + 100} scripts/run)`);

  const free = await listen();
  const freePort = free.address().port;
  await new Promise((r) => free.close(r));
  run = await startRun(freePort);
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  assert.match(run.out, /start-zeze-rera: published zeze-rera \d+\.\d+\.\d+/);
  const env = readSessionEnv();
  // The light studio's site stand-in adds its address (through the test hooks).
  assert.deepEqual(Object.keys(env).sort(),
    ['APPDATA', 'LOCALAPPDATA', 'ProgramW6432', 'TEMP', 'VRN_DATA_DIR', 'VRN_REGISTRY_HIVE', 'VRN_TEST_HOOKS',
      'VRN_TEST_ORLUMEN_SITE']);
  assert.equal(host('status'), 'after-effects: closed\nresolve: closed\n');

  app = await startApp({ env });
  // Sign up from the card that covers the window at first start.
  await app.waitFor(() => typeof acct !== 'undefined' && !document.getElementById('auth').hidden);
  await press('#auth-toggle');
  const email = `estrada-${process.pid}-${Date.now()}@teste.example.com`;
  await app.exec((e) => {
    document.getElementById('auth-email').value = e;
    document.getElementById('auth-pass').value = 'senha-boa-1';
  }, email);
  await press('#auth-submit');
  await app.waitFor(() => document.getElementById('auth').hidden);

  await app.exec(() => showView('live'));
  const text = (sel) => app.exec((s) => document.querySelector(s).textContent, sel);
  const hosts = () => app.exec(() => [...document.querySelectorAll('#hosts .lv-host')].map((h) => h.textContent));
  await app.waitFor(() => document.querySelector('#badge-state').textContent === 'Não instalado');
  assert.deepEqual(await hosts(), [
    'Adobe After Effects 2025Plug-in e painel de statusplug-in não instaladopainel não instalado',
    'DaVinci Resolve Studioversão 19.1.3efeito não instalado',
  ]);
  assert.equal(await text('#badge-version'), 'pacote —');
  assert.equal(await text('#rt-ae'), 'fechado');

  // Install: the package comes from the session's backend.
  await press('#btn-install');
  await app.waitFor(() => !busy && document.querySelector('#toast').textContent.startsWith('Zeze Rera instalado'));
  assert.match(await text('#toast'), /^Zeze Rera instalado em 1 After Effects e no DaVinci Resolve\. \(versão \d+\.\d+\.\d+\)$/);
  await app.waitFor(() => document.querySelector('#badge-state').textContent === 'Instalado');
  assert.match(await text('#badge-version'), /^pacote v\d+\.\d+\.\d+$/);
  assert.deepEqual(await hosts(), [
    'Adobe After Effects 2025Plug-in e painel de statusplug-in instaladopainel instalado',
    'DaVinci Resolve Studioversão 19.1.3efeito instalado',
  ]);

  // After Effects opens with the plug-in loaded: the page sees it live.
  assert.match(host('open', 'after-effects'), /^host: after-effects open \(pid \d+\)\n$/);
  await app.waitFor(() => document.querySelector('#rt-ae').textContent === 'aberto · Zeze Rera ativo');
  await app.waitFor(() => document.querySelector('#rt-frames').textContent !== '—');

  // Open, it keeps its plug-ins: removal is refused.
  await app.exec(() => { window.confirm = () => true; });
  await press('#btn-uninstall');
  await app.waitFor(() => !busy && document.querySelector('#toast').textContent.startsWith('Feche'));
  assert.equal(await text('#toast'), 'Feche After Effects antes de continuar (os plugins ficam em uso).');

  host('close', 'after-effects');
  await app.waitFor(() => document.querySelector('#rt-ae').textContent === 'fechado');
  await press('#btn-uninstall');
  await app.waitFor(() => !busy && document.querySelector('#toast').textContent === 'Zeze Rera removido.');
  await app.waitFor(() => document.querySelector('#badge-state').textContent === 'Não instalado');

  // Opened without the plug-in, After Effects runs but nothing of the Zeze Rera.
  host('open', 'after-effects');
  await app.waitFor(() => document.querySelector('#rt-ae').textContent === 'aberto · plug-in não carregado');
  host('close', 'after-effects');

  // Stopping the session stops its backend.
  const ended = new Promise((r) => run.child.once('exit', r));
  run.child.kill('SIGTERM');
  await ended;
  const status = spawn(path.join(repo, 'backend', 'ctl'), ['status', state]);
  assert.equal(await new Promise((r) => status.once('exit', r)), 3);
});
