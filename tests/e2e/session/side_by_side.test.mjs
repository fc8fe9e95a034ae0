// Two local sessions on one machine, as two users (or a user and the tests)
// have them: each scripts/run serves its own backend and peers on its own
// ports and tells its window where they are; a starter whose server cannot
// listen stops its run with the reason. The runs start from a folder the
// database's user may not enter, which must leave no complaint in their log.
// ctest-timeout: 900
// ctest-resource-lock: local_session
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from '../harness.mjs';
import {
  buildDir, freshState, listen, freePortPair, startRun, stopRun, readSessionEnv, readBackendEnv, backendStatus, modelPath,
} from './session.mjs';

const sessions = [
  { state: freshState('session-side-a') },
  { state: freshState('session-side-b') },
];
// The checkout of a user the database's system user may not look into.
const privateCwd = fs.mkdtempSync(path.join(buildDir, 'session-side-cwd-'));
fs.chmodSync(privateCwd, 0o700);
let app;

before(async () => {
  for (const s of sessions) s.port = await freePortPair();
});

after(async () => {
  await app?.close();
  for (const s of sessions) await stopRun(s.run);
  fs.rmSync(privateCwd, { recursive: true, force: true });
});

const runLog = (run) => run.out + run.err();

// Every step of scripts/run named in order, and nothing about folders the
// database's tools could not enter.
function assertCleanLog(run) {
  const steps = [...run.out.matchAll(/^run: \[(\d)\/(\d)\] /gm)].map((m) => `${m[1]}/${m[2]}`);
  assert.deepEqual(steps, ['1/5', '2/5', '3/5', '4/5', '5/5'], run.out);
  assert.doesNotMatch(runLog(run), /could not change directory/);
}

// The request lines a session's model hub logged for this file.
function hubRequests(state, file) {
  let log = '';
  try { log = fs.readFileSync(path.join(state, 'model-hub.log'), 'utf8'); } catch { /* none yet */ }
  return log.split('\n').filter((l) => l.includes(file)).length;
}

test('a starter whose server cannot listen stops the run, and says why', { timeout: 600000 }, async () => {
  const [, b] = sessions;
  const holder = await listen(b.port + 1);
  let failed;
  try {
    failed = await startRun(b.state, b.port, { cwd: privateCwd });
  } finally {
    await new Promise((r) => holder.close(r));
  }
  assert.ok(!failed.child, `scripts/run served although its model hub could not listen:\n${failed.out}`);
  assert.notEqual(failed.code, 0);
  const lines = failed.err().trim().split('\n');
  assert.equal(lines.at(-1), 'run: start-editor failed (its message is above), so the session stops');
  assert.equal(lines.at(-2), `start-editor: the model hub cannot listen on 127.0.0.1:${b.port + 1}: another ` +
    `program holds it (the hub takes the port after the backend's): choose another pair with ` +
    `VRN_BACKEND_PORT=<port> (e.g. VRN_BACKEND_PORT=${b.port + 100} scripts/run)`);
  assert.doesNotMatch(failed.out, /model hub on/);
  // What the run had started is stopped again: its backend, its port.
  assert.equal(await backendStatus(b.state), 3);
  await new Promise((r, j) => listen(b.port).then((s) => s.close(r), j));
});

test('two sessions side by side: each serves on its own ports, and its window finds its own peers', { timeout: 600000 }, async () => {
  // One after the other: each run builds in the same build folder.
  for (const s of sessions) {
    s.run = await startRun(s.state, s.port, { cwd: privateCwd });
    assert.ok(s.run.child, `scripts/run ended (${s.run.code}):\n${s.run.out}\n${s.run.err()}`);
    assertCleanLog(s.run);
    s.env = readSessionEnv(s.state);
    s.hub = `http://127.0.0.1:${s.port + 1}`;
    assert.equal(s.env.VRN_TEST_MODEL_HUB, s.hub);
    assert.match(s.run.out, new RegExp(`^start-editor: model hub on 127\\.0\\.0\\.1:${s.port + 1} \\(pid \\d+\\)$`, 'm'));
  }
  const [a, b] = sessions;
  assert.notEqual(a.env.VRN_TEST_ORLUMEN_SITE, b.env.VRN_TEST_ORLUMEN_SITE);

  // Both answer at once, each on its own ports, from its own state.
  const model = 'ggml-small-q5_1.bin';
  for (const s of sessions) {
    const key = readBackendEnv(s.state).VRN_BACKEND_ANON_KEY;
    const health = await fetch(`http://127.0.0.1:${s.port}/auth/v1/health`, { headers: { apikey: key } });
    assert.equal(health.status, 200, `backend of ${s.state}`);
    const before = sessions.map((o) => hubRequests(o.state, model));
    const part = await fetch(`${s.hub}/${modelPath(s.state, model)}`, { headers: { Range: 'bytes=0-3' } });
    assert.equal(part.status, 206);
    assert.equal(await part.text(), 'lmgg');
    assert.deepEqual(sessions.map((o) => hubRequests(o.state, model) - before[sessions.indexOf(o)]),
      sessions.map((o) => (o === s ? 1 : 0)), `only the hub of ${s.state} was asked`);
    const catalog = await fetch(`${s.env.VRN_TEST_ORLUMEN_SITE}/orlumen/catalog.json`);
    assert.equal(catalog.status, 200);
  }

  // The second session's window downloads its model from its own hub.
  app = await startApp({ env: b.env });
  await app.waitFor(() => typeof showView === 'function');
  const before = sessions.map((s) => hubRequests(s.state, model));
  const got = await app.invoke('ed_model_download', { id: 'small' });
  assert.ok(got.ok, JSON.stringify(got));
  assert.ok(hubRequests(b.state, model) > before[1], 'the window asked its own session\'s hub');
  assert.equal(hubRequests(a.state, model), before[0], 'the window asked another session\'s hub');
});
