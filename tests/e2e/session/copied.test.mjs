// A backend folder copied with cp -a while it serves, as a user backs up a
// session's folder. Its path is too long for the database's socket to lie in
// it, so the socket lies in a folder of the backend's own under /tmp, which
// the folder records: the copy carries that record along, yet the socket
// folder stays the original's. The copy's stop with nothing of it running
// removes nothing of the original's; started beside it on another port, it
// listens in a socket folder of its own, and through the original a new
// database connection finds what was made on it after the copy, while the
// copy runs and after it has ended; the original takes sign-ups and
// publishes, and the copy, not started since, publishes into no database of
// the original's. The same holds for a whole session's folder copied while
// it serves, the copy run beside it and ended. `status` says whether the
// database answers, not only whether its process lives, also when root asks
// of an ordinary user's backend. A session's folder moved while it serves (a
// folder above it renamed) keeps every object stored before and after where
// it went, the ending finds its backend there and leaves no socket folder,
// nothing is made where it was, and the session runs again there; a backend
// stopped by hand under a serving run ends the session, the run saying why.
// ctest-timeout: 900
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repo, freePort, freshState, readBackendEnv, startRun, stopRun } from './session.mjs';
import { waitUntil } from '../harness.mjs';

const gateway = process.env.VRN_GATEWAY_BIN || path.join(buildDir, 'backend', 'vrn-gateway');
const ctl = path.join(repo, 'backend', 'ctl');

// Open to all, so that the database's system user (and nobody) reach what lies below.
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-copied-'));
fs.chmodSync(top, 0o755);
const started = [];
after(async () => {
  for (const [script, backend, as] of started.reverse()) await run(script, ['stop', backend], { as });
  fs.rmSync(top, { recursive: true, force: true });
});

// <folder>/run/.s.PGSQL.5432 would be longer than a Unix socket's name may be.
const longName = 'projeto-de-cliente-com-nome-que-passa-do-que-cabe-no-endereco-de-um-socket-unix';

// A command to its end, as `as` when given (runuser starts it with an environment of its own,
// so the gateway goes through env(1)), from a folder anybody may enter: its status and what it said.
// Waited for without holding the test's own connections up: a connection kept alive to a gateway
// must see the gateway end it when it does.
function run(cmd, args, { as, env = {} } = {}) {
  const vars = Object.entries({ VRN_GATEWAY_BIN: gateway, ...env }).map(([k, v]) => `${k}=${v}`);
  const argv = [...(as ? ['runuser', '-u', as, '--'] : []), 'env', ...vars, cmd, ...args];
  const child = spawn(argv[0], argv.slice(1), { cwd: top, stdio: ['ignore', 'pipe', 'pipe'] });
  const r = { out: '', err: '' };
  child.stdout.on('data', (d) => { r.out += d; });
  child.stderr.on('data', (d) => { r.err += d; });
  return new Promise((resolve) => child.once('close', (code) => resolve({ code, ...r })));
}

// With no port, on the one the backend last served on.
async function start(backend, port, { script = ctl, as, env } = {}) {
  started.push([script, backend, as]);
  const r = await run(script, ['start', backend, ...(port ? [String(port)] : [])], { as, env });
  assert.equal(r.code, 0, r.err);
}

const envOf = (backend) => Object.fromEntries(fs.readFileSync(path.join(backend, 'env'), 'utf8').split('\n')
  .map((l) => /^([A-Z_]+)=(.*)$/.exec(l)).filter(Boolean).map(([, k, v]) => [k, v.replace(/^'(.*)'$/, '$1')]));

let accounts = 0;
// An account made through the backend's gateway, as the window makes one.
async function signUp(backend) {
  const { VRN_BACKEND_URL: url, VRN_BACKEND_ANON_KEY: key } = envOf(backend);
  const email = `copia-${process.pid}-${++accounts}@example.com`;
  const res = await fetch(`${url}/auth/v1/signup`, {
    method: 'POST',
    headers: { apikey: key, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password: 'senha-longa-1' }),
  });
  assert.equal(res.status, 200, await res.text());
  return email;
}

// A new database connection of the folder's finds the account (ctl orlumen-admin looks it up).
async function assertFound(backend, email, when) {
  const r = await run(ctl, ['orlumen-admin', backend, email]);
  assert.equal(r.code, 0, `${when}: ${r.err}`);
}

const literally = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function assertRunning(backend, when) {
  const r = await run(ctl, ['status', backend]);
  assert.equal(r.code, 0, `${when}: ${r.out}${r.err}`);
  assert.match(r.out, new RegExp(`^postgres: running \\(${literally(path.join(backend, 'pg'))}\\)$`, 'm'));
}

const socketFolder = (backend) => fs.readFileSync(path.join(backend, 'sockdir'), 'utf8').trim();

test('a backend folder copied while it serves: the copy neither stops, nor takes the place of, the original\'s database', { timeout: 500000 }, async () => {
  const original = path.join(top, longName, 'backend');
  fs.mkdirSync(original, { recursive: true });
  await start(original, await freePort());
  const before = await signUp(original);
  const sockets = socketFolder(original);
  assert.match(sockets, /^\/tmp\/vrn-pg-/);

  const copy = path.join(top, `${longName}-copia`, 'backend');
  fs.mkdirSync(path.dirname(copy));
  execFileSync('cp', ['-a', original, copy]);

  // Nothing of the copy runs: its stop stops nothing and removes nothing of the original's.
  const stop = await run(ctl, ['stop', copy]);
  assert.equal(stop.code, 0, stop.err);
  assert.ok(fs.lstatSync(path.join(sockets, '.s.PGSQL.5432')).isSocket(), 'the copy\'s stop removed the original\'s socket');
  await assertRunning(original, 'after the copy\'s stop');
  await assertFound(original, before, 'after the copy\'s stop');

  // Not started since it was copied, the copy publishes into nothing of the original's.
  const file = path.join(top, 'VERSION');
  fs.writeFileSync(file, '9.0.0\n');
  const refused = await run(ctl, ['publish', copy, 'zeze-rera', '9.0.0', 'linux', file]);
  assert.deepEqual(refused, { code: 1, out: '', err: `backend/ctl: the backend in ${copy} has not been started since it ` +
    `was copied or moved (its gateway.conf is another folder's): run backend/ctl start ${copy}\n` });

  // Beside it, on another port: a socket folder of its own.
  await start(copy, await freePort());
  assert.notEqual(socketFolder(copy), sockets);
  assert.equal(envOf(copy).PGHOST, socketFolder(copy));
  await assertRunning(copy, 'the copy');
  const made = await signUp(original);
  await assertFound(original, made, 'while the copy runs');
  await assertFound(copy, before, 'the copy holds what the original held');
  const other = await run(ctl, ['orlumen-admin', copy, made]);
  assert.equal(other.err, `backend/ctl: no account with the e-mail ${made}\n`, 'the copy reached the original\'s database');

  // The copy ended.
  const own = socketFolder(copy);
  const end = await run(ctl, ['stop', copy]);
  assert.equal(end.code, 0, end.err);
  assert.ok(!fs.existsSync(own), 'the copy\'s stop left its own socket folder');
  await assertRunning(original, 'after the copy ended');
  await assertFound(original, made, 'after the copy ended');
  await signUp(original);
  const published = await run(ctl, ['publish', original, 'zeze-rera', '9.0.0', 'linux', file]);
  assert.equal(published.code, 0, published.err);
  assert.match(published.out, /"version":"9\.0\.0"/);

  // Its socket gone (a cleaner of /tmp, say): the process lives, but the database answers no one.
  fs.rmSync(path.join(sockets, '.s.PGSQL.5432'));
  const gone = await run(ctl, ['status', original]);
  assert.equal(gone.code, 3, gone.out);
  assert.match(gone.out, new RegExp(`^postgres: running \\(.*\\) but not answering in its socket folder \\(${literally(sockets)}\\): ` +
    `backend/ctl start ${literally(original)} starts it again$`, 'm'));
  await start(original);
  await assertRunning(original, 'started again');
  await assertFound(original, made, 'started again');
});

const asRoot = process.getuid() === 0;
test('root asked of an ordinary user\'s running backend says it runs and answers', {
  skip: !asRoot && 'acting as another user (runuser -u nobody) takes root\'s rights', timeout: 300000,
}, async () => {
  // What the backend runs, copied where the user nobody may read it (the checkout may lie where they may not go).
  const tree = path.join(top, 'checkout');
  for (const p of ['backend/ctl', 'backend/migrations', 'scripts/lib']) fs.cpSync(path.join(repo, p), path.join(tree, p), { recursive: true });
  fs.copyFileSync(gateway, path.join(tree, 'vrn-gateway'));
  execFileSync('chmod', ['-R', 'a+rX', tree]);
  const home = path.join(top, 'casa');
  fs.mkdirSync(home, { mode: 0o700 });
  execFileSync('chown', ['nobody:', home]);
  const theirs = path.join(tree, 'backend', 'ctl');
  // In their folder, and in one whose socket lies under /tmp.
  for (const backend of [path.join(home, 'backend'), path.join(home, longName, 'backend')]) {
    await start(backend, await freePort(), { script: theirs, as: 'nobody', env: { VRN_GATEWAY_BIN: path.join(tree, 'vrn-gateway') } });
    assert.equal((await run(theirs, ['status', backend], { as: 'nobody' })).code, 0);
    const r = await run(ctl, ['status', backend]);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, new RegExp(`^postgres: running \\(${literally(backend)}/pg\\)\ngateway: running \\(pid \\d+\\)\n$`));
    const stop = await run(theirs, ['stop', backend], { as: 'nobody' });
    assert.equal(stop.code, 0, stop.err);
    assert.equal((await run(ctl, ['status', backend])).code, 3);
  }
});

test('a session copied while it serves, run beside it and ended, leaves the original its own database', { timeout: 500000 }, async (t) => {
  const state = freshState(`${longName}-sessao`);
  const copy = freshState(`${longName}-sessao-copia`);
  const runs = [];
  t.after(async () => {
    for (const r of runs) await stopRun(r);
    for (const f of [state, copy]) fs.rmSync(f, { recursive: true, force: true });
  });
  const backend = path.join(state, 'backend');
  const port = await freePort();
  let other;
  do other = await freePort(); while (other === port);

  const original = await startRun(state, port);
  runs.push(original);
  assert.ok(original.child, `scripts/run ended (${original.code}):\n${original.out}\n${original.err()}`);
  assert.match(socketFolder(backend), /^\/tmp\/vrn-pg-/, 'the database\'s socket lies in the state folder: its name is too short for what is tested here');
  execFileSync('cp', ['-a', state, copy]);
  const copied = await startRun(copy, other);
  runs.push(copied);
  assert.ok(copied.child, `the copy's scripts/run ended (${copied.code}):\n${copied.out}\n${copied.err()}`);

  const made = await signUp(backend);
  await assertFound(backend, made, 'while the copy runs');
  await stopRun(copied);
  await copied.closed;
  assert.ok(copied.out.includes(`run: nothing the session started in ${copy} runs any more\n`), copied.out + copied.err());
  await assertRunning(backend, 'after the copy ended');
  await assertFound(backend, made, 'after the copy ended');
  await signUp(backend);
  const file = path.join(top, 'VERSION-sessao');
  fs.writeFileSync(file, '9.1.0\n');
  const published = await run(ctl, ['publish', backend, 'zeze-rera', '9.1.0', 'linux', file]);
  assert.equal(published.code, 0, published.err);
});

test('a session moved while it serves keeps what it stores where it went, and a backend stopped under its run ends the session', { timeout: 600000 }, async (t) => {
  // Tidied away while it serves: the folder above the session's renamed, as a user files a finished project.
  const above = path.join(top, 'Clientes', 'Estúdio d\'Ávila & filhos');
  const state = path.join(above, `${longName} sessão`);
  const filed = path.join(top, 'Clientes', 'Arquivo d\'Ávila (2024)');
  const moved = path.join(filed, `${longName} sessão`);
  fs.mkdirSync(above, { recursive: true });
  const runs = [];
  t.after(async () => { for (const r of runs) await stopRun(r); });
  const port = await freePort();

  const first = await startRun(state, port);
  runs.push(first);
  assert.ok(first.child, `scripts/run ended (${first.code}):\n${first.out}\n${first.err()}`);
  const sockets = socketFolder(path.join(state, 'backend'));
  assert.match(sockets, /^\/tmp\/vrn-pg-/, 'the database\'s socket lies in the state folder: its name is too short for what is tested here');
  const { VRN_BACKEND_URL: url, VRN_BACKEND_ANON_KEY: key } = readBackendEnv(state);
  const signedUp = await fetch(`${url}/auth/v1/signup`, {
    method: 'POST',
    headers: { apikey: key, 'content-type': 'application/json' },
    body: JSON.stringify({ email: `movida-${process.pid}@example.com`, password: 'senha-longa-1' }),
  });
  const account = await signedUp.text();
  assert.equal(signedUp.status, 200, account);
  const { access_token: token, user } = JSON.parse(account);
  const as = { apikey: key, authorization: `Bearer ${token}` };
  const stored = {};
  const upload = async (name, bytes) => {
    const res = await fetch(`${url}/storage/v1/object/orlumen/${user.id}/${name}`, {
      method: 'POST', headers: { ...as, 'content-type': 'application/octet-stream' }, body: bytes,
    });
    assert.equal(res.status, 200, `${name}: ${await res.text()}`);
    stored[name] = bytes;
  };
  const assertAllRead = async (when) => {
    for (const [name, bytes] of Object.entries(stored)) {
      const res = await fetch(`${url}/storage/v1/object/authenticated/orlumen/${user.id}/${name}`, { headers: as });
      const body = Buffer.from(await res.arrayBuffer()).toString();
      assert.deepEqual({ status: res.status, body }, { status: 200, body: bytes }, `${name}, ${when}`);
    }
  };
  await upload('antes.txt', 'guardado antes da mudança');

  fs.renameSync(above, filed);
  await waitUntil(() => first.out.includes(`run: the state folder ${state} was moved to ${moved} while the session served: ` +
    'its local backend goes on there, but the window and the session\'s tools keep the path they started with; end the ' +
    `session and run it again there (VRN_STATE_DIR='${moved.replaceAll("'", "'\\''")}' scripts/run)\n`), 'the run to say the folder moved');
  await upload('depois.txt', 'guardado depois da mudança');
  await assertAllRead('after the move');
  const status = await run(ctl, ['status', path.join(moved, 'backend')]);
  assert.equal(status.code, 0, status.out + status.err);
  assert.match(status.out, new RegExp(`^postgres: running \\(${literally(path.join(moved, 'backend', 'pg'))}\\)\ngateway: running`));

  await stopRun(first);
  await first.closed;
  for (const said of [`run: the state folder ${state} was moved to ${moved} while the session served; the session ends there`,
    `run: stopping the local backend (its gateway and PostgreSQL, in ${moved}/backend)`,
    `run: nothing the session started in ${moved} runs any more`]) assert.ok(first.out.includes(`${said}\n`), first.out + first.err());
  assert.ok(!fs.existsSync(sockets), `the ending left the socket folder ${sockets}`);
  assert.ok(!fs.existsSync(above), 'something was made where the folder was');

  // Again where it went: every object answered as stored is there.
  const again = await startRun(moved, port);
  runs.push(again);
  assert.ok(again.child, `scripts/run ended (${again.code}):\n${again.out}\n${again.err()}`);
  await assertAllRead('in the next session');

  // Its backend stopped by hand: the run says so, and ends the session as any ending does.
  const ownSockets = socketFolder(path.join(moved, 'backend'));
  const stop = await run(ctl, ['stop', path.join(moved, 'backend')]);
  assert.equal(stop.code, 0, stop.err);
  assert.equal(await again.closed, 1, again.out + again.err());
  for (const said of [`run: the local backend (in ${moved}/backend) stopped while the session served (postgres: stopped; ` +
    'gateway: stopped): the window can do nothing without it, so the session ends; scripts/run starts it again with the next session',
  `run: the local backend (in ${moved}/backend) had stopped already`,
  `run: nothing the session started in ${moved} runs any more`]) assert.ok(again.out.includes(`${said}\n`), again.out + again.err());
  assert.ok(!fs.existsSync(ownSockets), `the socket folder ${ownSockets} was left`);
  assert.ok(!fs.existsSync(above), 'something was made where the folder was');
});
