// The local session as a new user meets it: scripts/run on a taken port
// says what to do, then serves the session (backend, fake machine, the
// published zeze-rera package), and the window goes the whole road on it:
// sign up, install, open After Effects and see it live, open DaVinci Resolve
// beside it and see it connect and take frames, close both, uninstall.
// ctest-timeout: 1200
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from '../harness.mjs';
import {
  freshState, listen, freePort, startRun, stopRun, host as hostIn, readSessionEnv, backendStatus,
} from './session.mjs';

const state = freshState('session-road');
let run, app;

// A click as the page receives it.
const press = (sel) => app.exec((s) => document.querySelector(s).click(), sel);
const host = (...args) => hostIn(state, ...args);

after(async () => {
  await app?.close();
  for (const h of ['after-effects', 'resolve']) try { host('close', h); } catch { /* no session */ }
  await stopRun(run);
});

test('scripts/run: a taken port gets a one-line hint, then the whole road in the window', { timeout: 900000 }, async () => {
  const taken = await listen();
  const port = taken.address().port;
  // The port 100 away is taken too (another session's backend, say): the one
  // suggested instead is one nothing holds.
  const beside = await listen(port + 100).catch(() => null);
  const refused = await startRun(state, port);
  assert.notEqual(refused.code, 0);
  // Said at once, before the set-up and the build.
  const [hint, ...rest] = refused.err().trim().split('\n');
  const suggested = Number(/^backend\/ctl: port \d+ is taken by another program: choose a free one with VRN_BACKEND_PORT=<port> \(e\.g\. VRN_BACKEND_PORT=(\d+) scripts\/run\)$/.exec(hint)?.[1]);
  assert.ok(suggested, hint);
  assert.ok(suggested !== port && (suggested - port) % 100 === 0, hint);
  if (beside) assert.notEqual(suggested, port + 100, 'the suggested port is taken');
  (await listen(suggested)).close();  // nothing listens there
  taken.close();
  beside?.close();
  assert.ok(hint.startsWith(`backend/ctl: port ${port} is taken`), hint);
  assert.deepEqual(rest, [`run: the local backend cannot take port ${port} (its message is above), so the session stops`]);
  assert.equal(refused.out, '', 'the run began its steps on a port in use');
  assert.ok(!fs.existsSync(path.join(state, 'backend')), 'the backend\'s folder was made for a port in use');

  run = await startRun(state, await freePort());
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  assert.match(run.out, /start-zeze-rera: published zeze-rera \d+\.\d+\.\d+/);
  const env = readSessionEnv(state);
  // The model hub and the light studio's site stand-in add their addresses
  // (through the test hooks).
  assert.deepEqual(Object.keys(env).sort(),
    ['APPDATA', 'LOCALAPPDATA', 'ProgramW6432', 'TEMP', 'VRN_DATA_DIR', 'VRN_REGISTRY_HIVE', 'VRN_TEST_HOOKS',
      'VRN_TEST_MODEL_HUB', 'VRN_TEST_ORLUMEN_SITE']);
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

  // After Effects opens with the plug-in loaded: the page sees it live, with
  // no Resolve to deliver frames to.
  const runtime = async () => (await app.invoke('get_runtime')).value;
  const reported = async () => /DaVinci conectado: .*? \| workers: \d+ \| frames entregues: \d+/
    .exec((await app.invoke('report')).value)[0];
  assert.match(host('open', 'after-effects'), /^host: after-effects open \(pid \d+\)\n$/);
  await app.waitFor(() => document.querySelector('#rt-ae').textContent === 'aberto · Zeze Rera ativo');
  assert.equal(await text('#rt-resolve'), 'fechado');
  assert.equal(await text('#rt-frames'), '—');
  assert.equal(await reported(), 'DaVinci conectado: false | workers: 0 | frames entregues: 0');

  // Resolve opens with its OFX plug-in: it connects and takes frames, which
  // count up; the support report says the same.
  assert.match(host('open', 'resolve'), /^host: resolve open \(pid \d+\)\n$/);
  await app.waitFor(() => document.querySelector('#rt-resolve').textContent === 'conectado ao After Effects');
  const shown = await app.waitFor(() => {
    const t = document.querySelector('#rt-frames').textContent;
    return t !== '—' && t;
  });
  await app.waitFor((t) => !['—', t].includes(document.querySelector('#rt-frames').textContent),
    { args: [shown] });
  assert.match(await reported(), /^DaVinci conectado: true \| workers: 0 \| frames entregues: [1-9]\d*$/);

  // Closed, Resolve is neither connected nor served; what it took stays counted.
  host('close', 'resolve');
  await app.waitFor(() => document.querySelector('#rt-resolve').textContent === 'fechado');
  const rt = await runtime();
  assert.equal(rt.davinci_connected, false);
  assert.ok(rt.frames_served > 0);
  assert.equal(await reported(), `DaVinci conectado: false | workers: 0 | frames entregues: ${rt.frames_served}`);
  assert.match(host('status'), /^after-effects: open \(pid \d+\)\nresolve: closed\n$/);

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
  await stopRun(run);
  assert.equal(await backendStatus(state), 3);
});
