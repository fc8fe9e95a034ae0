// Two local sessions on one machine, as two users (or a user and the tests)
// have them, started at once from one checkout: each scripts/run serves its
// own backend and peers on its own ports and tells its window where they are;
// the servers whose port nobody types take a free one from the system, so a
// port held by another program or by closing connections is no obstacle. The
// runs start from a folder the database's user may not enter, which must
// leave no complaint in their log.
// ctest-timeout: 900
// ctest-resource-lock: local_session
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from '../harness.mjs';
import {
  buildDir, freshState, listen, freePort, leaveClosedConnectionOn, startRun, stopRun, readSessionEnv, readBackendEnv,
  hubOf, modelPath,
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
  for (const s of sessions) s.port = await freePort();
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

test('two sessions side by side: each serves on its own ports, and its window finds its own peers', { timeout: 600000 }, async () => {
  // Where the model hub once took the port after the backend's: one held by
  // another program, one by a closed connection lingering on it.
  const [a, b] = sessions;
  // (Either may be another program's already, which serves as well.)
  const holder = await listen(b.port + 1).catch(() => null);
  await leaveClosedConnectionOn(a.port + 1).catch(() => {});
  try {
    // At once, as the README has them; the builds into the shared build folder
    // take turns.
    await Promise.all(sessions.map(async (s) => { s.run = await startRun(s.state, s.port, { cwd: privateCwd }); }));
  } finally {
    await new Promise((r) => (holder ? holder.close(r) : r()));
  }
  for (const s of sessions) {
    assert.ok(s.run.child, `scripts/run ended (${s.run.code}):\n${s.run.out}\n${s.run.err()}`);
    assertCleanLog(s.run);
    s.env = readSessionEnv(s.state);
    s.hub = hubOf(s.state);
    const hubPort = Number(new URL(s.hub).port);
    assert.ok(![a.port + 1, b.port + 1].includes(hubPort), `the hub took ${hubPort}`);
    assert.match(s.run.out, new RegExp(`^start-editor: model hub on 127\\.0\\.0\\.1:${hubPort} \\(pid \\d+\\)$`, 'm'));
  }
  assert.notEqual(a.hub, b.hub);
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
