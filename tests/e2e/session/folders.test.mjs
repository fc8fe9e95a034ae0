// A session's folder is the session's. scripts/run takes a state folder that
// is new, empty or one a session made, and backend/ctl start a backend folder
// that is new, empty or a backend's; any other holds files of the user's,
// which they would write over (a clip replaced by a test clip, a backend.json
// by the session's), and is refused naming it and what it holds, its files,
// rights and entries as they were. A refusal makes nothing: a run refused for
// its port leaves no folder behind. scripts/host opens a host only for a
// session that serves: with none, the next run would stop it as a leftover.
// ctest-timeout: 600
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repo, listen, sessionEnv, snapshot } from './session.mjs';

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-folders-'));
after(() => fs.rmSync(top, { recursive: true, force: true }));

const script = (...p) => path.join(repo, ...p);
// A command as the user types it, to its end: its status and what it said.
function run(cmd, args, env = {}) {
  const r = spawnSync(cmd, args, { env: { ...process.env, VRN_BUILD_DIR: buildDir, ...env }, encoding: 'utf8' });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// A folder of the user's, as one names it by mistake: their clip and their settings.
function usersFolder(name) {
  const dir = path.join(top, name);
  fs.mkdirSync(path.join(dir, 'footage'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'data'));
  fs.writeFileSync(path.join(dir, 'footage', 'A001_pan.mp4'), Buffer.alloc(300000, 7));
  fs.writeFileSync(path.join(dir, 'data', 'backend.json'), '{"url":"https://meu.exemplo"}\n');
  fs.writeFileSync(path.join(dir, 'notas.txt'), 'cena 4: refazer\n');
  fs.chmodSync(dir, 0o755);
  return dir;
}

test('a folder of the user\'s is refused by the run and by a backend start, naming what it holds, and nothing of it changes', async () => {
  // A port in use, so that nothing could serve there even if the folder were taken.
  const taken = await listen();
  after(() => taken.close());
  const port = String(taken.address().port);
  const mine = usersFolder('Vídeos do usuário');
  const before = snapshot(mine);
  const refusal = (who, what, whom) => `${who}: the ${what} folder ${mine} holds files that are not ${whom}'s ` +
    `(data/, footage/, notas.txt): ${whom} writes only into a folder of its own (new, empty, or one ${whom} made), ` +
    'so that nothing of yours is written over; choose another\n';

  const r = run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: mine, VRN_BACKEND_PORT: port });
  assert.equal(r.code, 2, r.err);
  assert.equal(r.out, '', 'the run began its steps');
  assert.equal(r.err, refusal('run', 'state', 'a session'));

  const c = run(script('backend', 'ctl'), ['start', mine, port]);
  assert.equal(c.code, 1, c.err);
  assert.equal(c.err, refusal('backend/ctl', 'backend', 'a backend'));
  assert.deepEqual(snapshot(mine), before, 'the user\'s folder changed');

  // A session's state folder given for its backend (the /backend forgotten): said so.
  const session = path.join(top, 'sessão');
  fs.mkdirSync(session);
  fs.writeFileSync(path.join(session, 'run.lock'), '');
  fs.writeFileSync(path.join(session, 'session.env'), '');
  const s = run(script('backend', 'ctl'), ['start', session, port]);
  assert.equal(s.code, 1);
  assert.match(s.err, /holds files that are not a backend's \(run\.lock, session\.env\)/);
  assert.ok(s.err.endsWith(`backend/ctl: ${session} is a local session's state folder: its backend lives in ${session}/backend\n`), s.err);
  assert.deepEqual(fs.readdirSync(session).sort(), ['run.lock', 'session.env']);

  // More than a few entries are counted, not listed.
  for (const f of ['a.mov', 'b.mov', 'c.mov']) fs.writeFileSync(path.join(mine, f), '');
  assert.match(run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: mine, VRN_BACKEND_PORT: port }).err,
    /holds files that are not a session's \(a\.mov, b\.mov, c\.mov, data\/ and 2 more\)/);
});

test('a refusal makes nothing: a run refused for its port leaves no folder, and an empty folder is taken as it is', async () => {
  const taken = await listen();
  try {
    const port = String(taken.address().port);
    const fresh = path.join(top, 'digitada errado', '.state');
    const r = run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: fresh, VRN_BACKEND_PORT: port });
    assert.equal(r.code, 1);
    assert.match(r.err, new RegExp(`^backend/ctl: port ${port} is taken by another program`));
    assert.ok(!fs.existsSync(path.dirname(fresh)), 'the refused run made its state folder');

    // An empty folder is no folder of the user's: the run gets as far as the port.
    const empty = path.join(top, 'vazia');
    fs.mkdirSync(empty);
    const e = run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: empty, VRN_BACKEND_PORT: port });
    assert.equal(e.code, 1);
    assert.match(e.err, new RegExp(`^backend/ctl: port ${port} is taken by another program`));
    assert.deepEqual(fs.readdirSync(empty), [], 'the refused run wrote into the folder');
  } finally {
    taken.close();
  }
});

test('scripts/host opens no host for a folder no session serves', () => {
  // A folder an earlier run served: its environment, its lock (held by
  // nobody now) and the fake machine's After Effects.
  const state = path.join(top, 'sessão encerrada');
  const pf = path.join(state, 'machine', 'Program Files');
  const exe = path.join(pf, 'Adobe', 'Adobe After Effects 2025', 'Support Files', 'AfterFX.exe');
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'peers', 'zeze-rera-peer'), exe);
  fs.chmodSync(exe, 0o755);
  fs.writeFileSync(path.join(state, 'session.env'), `ProgramW6432='${pf}'\n`);
  fs.writeFileSync(path.join(state, 'run.lock'), '4242 54321\n');
  const h = run(script('scripts', 'host'), ['open', 'after-effects'], sessionEnv(state));
  const opened = /\(pid (\d+)\)/.exec(h.out);
  if (opened) try { process.kill(Number(opened[1]), 'SIGKILL'); } catch { /* gone */ }
  assert.equal(h.code, 1, h.out);
  assert.equal(h.err, `host: no session serves ${state} now (scripts/run is not running there), so after-effects ` +
    'was not opened: start one with scripts/run\n');
  assert.ok(!fs.existsSync(path.join(state, 'hosts')), 'the refusal made the hosts\' folder');
  assert.equal(run(script('scripts', 'host'), ['status'], sessionEnv(state)).out, 'after-effects: closed\nresolve: closed\n');
});
