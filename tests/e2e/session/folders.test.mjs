// A session's folder is the session's. scripts/run takes a state folder that
// is new, empty or one a session made, and backend/ctl start a backend folder
// that is new, empty or a backend's; any other holds files of the user's,
// which they would write over (a clip replaced by a test clip, a backend.json
// by the session's), and is refused naming it and what it holds, its files,
// rights and entries as they were. A folder is judged as what it is: a link
// is the folder it names, and a file of the user's named like one a session
// or a backend writes (their own session.env, run.lock or gateway.conf) makes
// no folder theirs, and neither does a backend started by hand in a folder of
// its own below theirs. A refusal makes nothing: a run refused for its port
// leaves no folder behind. scripts/host opens a host only for a session that
// serves: with none, the next run would stop it as a leftover. Two starts at
// once on one new folder both go on, neither taking the record the other is
// writing for a file of the user's.
// ctest-timeout: 600
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  buildDir, repo, freePort, listen, recordUnderWay, sessionEnv, slowRecordPath, snapshot,
} from './session.mjs';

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

  // A session's state folder given for its backend (the /backend forgotten),
  // one an older run made and one with the record: said so, the record not
  // listed as a file of the user's.
  for (const [name, files] of [
    ['sessão antiga', { 'run.lock': '4242 54321\n', 'session.env': "VRN_DATA_DIR='/x/data'\n" }],
    ['sessão', { '.varnotto-folder': 'varnotto session folder\n', 'session.env': "VRN_DATA_DIR='/x/data'\n" }],
  ]) {
    const session = path.join(top, name);
    fs.mkdirSync(path.join(session, 'data'), { recursive: true });
    for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(session, file), text);
    const s = run(script('backend', 'ctl'), ['start', session, port]);
    assert.deepEqual(s, { code: 1, out: '', err: `backend/ctl: the backend folder ${session} is a session's state folder, ` +
      'not a backend\'s: a backend writes only into a folder of its own (new, empty, or one a backend made), so that ' +
      `nothing of the session's is written over; the session's backend lives in ${session}/backend\n` });
    assert.deepEqual(fs.readdirSync(session).sort(), ['data', ...Object.keys(files)].sort());
  }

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

// The refusal of a folder of the user's, as the run and a backend start word it.
const refusal = (who, what, whom, named, held) => `${who}: the ${what} folder ${named} holds files that are not ` +
  `${whom}'s (${held}): ${whom} writes only into a folder of its own (new, empty, or one ${whom} made), ` +
  'so that nothing of yours is written over; choose another\n';

test('a link to a folder of the user\'s is that folder: the run and a backend start refuse it, naming both, and nothing of theirs changes', async (t) => {
  const taken = await listen();
  t.after(() => taken.close());
  const port = String(taken.address().port);
  // Many keep ~/Vídeos as a link to another disk.
  const real = usersFolder('disco externo');
  const link = path.join(top, 'Vídeos');
  fs.symlinkSync(real, link);
  const before = snapshot(real);
  for (const named of [link, `${link}/`]) {
    await t.test(named.endsWith('/') ? 'the link with a trailing /' : 'the link', () => {
      const shown = `${named} (a link to ${real})`;
      const r = run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: named, VRN_BACKEND_PORT: port });
      assert.deepEqual(r, { code: 2, out: '', err: refusal('run', 'state', 'a session', shown, 'data/, footage/, notas.txt') });
      const c = run(script('backend', 'ctl'), ['start', named, port]);
      assert.deepEqual(c, { code: 1, out: '', err: refusal('backend/ctl', 'backend', 'a backend', shown, 'data/, footage/, notas.txt') });
    });
  }
  assert.deepEqual(snapshot(real), before, 'the folder the link names changed');
  assert.equal(fs.readlinkSync(link), real, 'the link changed');
});

test('a file of the user\'s named like a session\'s or a backend\'s makes no folder theirs: every script refuses it or finds nothing there', async (t) => {
  const taken = await listen();
  t.after(() => taken.close());
  const port = String(taken.address().port);
  const mine = usersFolder('Vídeos com nomes parecidos');
  fs.writeFileSync(path.join(mine, 'session.env'), 'CLIENTE=Acme\nPRAZO=sexta\n');
  fs.writeFileSync(path.join(mine, 'run.lock'), 'ilha 2 reservada\n');
  fs.writeFileSync(path.join(mine, 'gateway.conf'), 'porta=8080\n');
  fs.mkdirSync(path.join(mine, 'backend'));
  fs.writeFileSync(path.join(mine, 'backend', 'gateway.conf'), 'porta=8081\n');
  const before = snapshot(mine);
  const held = 'backend/, data/, footage/, gateway.conf and 3 more';

  const r = run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: mine, VRN_BACKEND_PORT: port });
  assert.deepEqual(r, { code: 2, out: '', err: refusal('run', 'state', 'a session', mine, held) });
  const c = run(script('backend', 'ctl'), ['start', mine, port]);
  assert.deepEqual(c, { code: 1, out: '', err: refusal('backend/ctl', 'backend', 'a backend', mine, held) });
  // The user's session.env is never read as the session's environment.
  const h = run(script('scripts', 'host'), ['open', 'after-effects'], sessionEnv(mine));
  assert.deepEqual(h, { code: 1, out: '', err: `host: no local session in ${mine} (start one with scripts/run)\n` });
  // Nor is their gateway.conf a backend's to stop, look at or publish to.
  assert.deepEqual(run(script('backend', 'ctl'), ['status', mine]), { code: 3, out: `no backend in ${mine}\n`, err: '' });
  assert.deepEqual(run(script('backend', 'ctl'), ['stop', mine]),
    { code: 1, out: '', err: `backend/ctl: no backend in ${mine}; nothing was stopped\n` });
  const note = path.join(mine, 'notas.txt');
  assert.deepEqual(run(script('backend', 'ctl'), ['publish', mine, 'zeze-rera', '9.9.9', 'linux', note]),
    { code: 1, out: '', err: `backend/ctl: no backend in ${mine} (run: backend/ctl start ${mine})\n` });
  assert.deepEqual(snapshot(mine), before, 'the user\'s folder changed');
});

test('a backend started through a link to an empty folder lives in that folder, and every command reaches it through either name', { timeout: 300000 }, async (t) => {
  const real = path.join(top, 'vazia para o backend');
  fs.mkdirSync(real);
  const link = path.join(top, 'backend-atalho');
  fs.symlinkSync(real, link);
  const port = String(await freePort());
  t.after(() => run(script('backend', 'ctl'), ['stop', real]));
  const s = run(script('backend', 'ctl'), ['start', link, port]);
  assert.equal(s.code, 0, s.err);
  assert.ok(s.err.endsWith(`backend/ctl: backend ready at http://127.0.0.1:${port} (env: ${real}/env)\n`), s.err);
  assert.ok(fs.lstatSync(link).isSymbolicLink(), 'the link was replaced');
  assert.match(fs.readFileSync(path.join(real, 'env'), 'utf8'), new RegExp(`^VRN_BACKEND_STATE_DIR='${real}'$`, 'm'));
  assert.equal(fs.readFileSync(path.join(real, '.varnotto-folder'), 'utf8').split('\n')[0], 'varnotto backend folder');
  for (const named of [link, real]) {
    assert.equal(run(script('backend', 'ctl'), ['status', named]).code, 0, `status through ${named}`);
  }
  const stop = run(script('backend', 'ctl'), ['stop', link]);
  assert.equal(stop.code, 0, stop.err);
  assert.equal(run(script('backend', 'ctl'), ['status', real]).code, 3);
});

// What a folder holds of the user's: every entry but the backend folder a start made in it.
const usersPart = (dir) => Object.fromEntries(Object.entries(snapshot(dir)).filter(([p]) => !/^backend(\/|$)/.test(p)));

test('a backend started by hand in a folder of the user\'s, or one that failed to start there, makes it no session\'s: the run refuses it and nothing of theirs changes', { timeout: 300000 }, async (t) => {
  const taken = await listen();
  t.after(() => taken.close());
  const port = String(taken.address().port);
  const cases = [
    { name: 'Projeto', env: {}, code: 0 },
    // No gateway to start: the start fails after it has made its folder.
    { name: 'Projeto sem gateway', env: { VRN_GATEWAY_BIN: path.join(top, 'sem-gateway') }, code: 1 },
  ];
  for (const { name, env, code } of cases) {
    await t.test(name, async () => {
      const mine = usersFolder(name);
      const before = usersPart(mine);
      const backend = path.join(mine, 'backend');
      t.after(() => run(script('backend', 'ctl'), ['stop', backend]));
      const c = run(script('backend', 'ctl'), ['start', backend, String(await freePort())], env);
      assert.equal(c.code, code, c.err);
      assert.equal(fs.readFileSync(path.join(backend, '.varnotto-folder'), 'utf8').split('\n')[0], 'varnotto backend folder');
      if (code === 0) assert.equal(run(script('backend', 'ctl'), ['stop', backend]).code, 0);

      const r = run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: mine, VRN_BACKEND_PORT: port });
      assert.deepEqual(r, { code: 2, out: '', err: refusal('run', 'state', 'a session', mine, 'backend/, data/, footage/, notas.txt') });
      assert.deepEqual(usersPart(mine), before, 'the user\'s folder changed');
      // A backend's folder is a backend's, never a session's.
      assert.deepEqual(run(script('scripts', 'run'), ['--no-window'], { VRN_STATE_DIR: backend, VRN_BACKEND_PORT: port }), {
        code: 2, out: '', err: `run: the state folder ${backend} is a backend's folder, not a session's: a session writes only ` +
          'into a folder of its own (new, empty, or one a session made), so that nothing of the backend\'s is written over; ' +
          'choose another\n',
      });
    });
  }
});

test('a state folder that leads round a loop of links is refused in words by the run, backend/ctl and scripts/host', () => {
  const loop = path.join(top, 'volta');
  fs.symlinkSync(path.join(top, 'e volta'), loop);
  fs.symlinkSync(loop, path.join(top, 'e volta'));
  const said = (who, what, named) => `${who}: the ${what} folder ${named} names no folder: the link ${loop} leads round ` +
    'a loop of links; choose another\n';
  const backend = path.join(loop, 'backend');
  for (const [cmd, args, env, code, err] of [
    ['scripts/run', ['--no-window'], { VRN_STATE_DIR: loop }, 2, said('run', 'state', loop)],
    ['backend/ctl', ['start', backend], {}, 1, said('backend/ctl', 'backend', backend)],
    ['backend/ctl', ['status', backend], {}, 3, said('backend/ctl', 'backend', backend)],
    ['scripts/host', ['open'], { VRN_STATE_DIR: loop }, 1, said('host', 'state', loop)],
  ]) {
    assert.deepEqual(run(script(...cmd.split('/')), args, env), { code, out: '', err }, `${cmd} ${args[0]}`);
  }
});

// A command started beside the test, to its end: its status and what it said.
function started(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, VRN_BUILD_DIR: buildDir, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const r = { child, out: '', err: '' };
  child.stdout.on('data', (d) => { r.out += d; });
  child.stderr.on('data', (d) => { r.err += d; });
  r.ended = new Promise((resolve) => child.once('close', (c, signal) => resolve(c ?? signal)));
  return r;
}

test('two sessions and two backends started at once on one new folder both go on: neither takes the other\'s record for a file of the user\'s', { timeout: 600000 }, async (t) => {
  const PATH = slowRecordPath(path.join(top, 'mv lento'));

  await t.test('two backend starts: both serve the folder', async (st) => {
    const backend = path.join(top, 'dois backends', 'backend');
    st.after(() => run(script('backend', 'ctl'), ['stop', backend]));
    const port = String(await freePort());
    const first = started(script('backend', 'ctl'), ['start', backend, port], { PATH });
    await recordUnderWay(backend);
    const second = started(script('backend', 'ctl'), ['start', backend, port], { PATH });
    for (const s of [first, second]) assert.equal(await s.ended, 0, s.err);
    assert.equal(run(script('backend', 'ctl'), ['status', backend]).code, 0);
  });

  await t.test('two runs: one goes on to serve, the other says a session runs there', async (st) => {
    const state = path.join(top, 'duas sessões');
    const runs = [];
    st.after(async () => {
      for (const r of runs) { r.child.kill('SIGTERM'); await r.ended; }
      run(script('backend', 'ctl'), ['stop', path.join(state, 'backend')]);
    });
    const env = { PATH, VRN_STATE_DIR: state, VRN_BACKEND_PORT: String(await freePort()) };
    runs.push(started(script('scripts', 'run'), ['--no-window'], env));
    await recordUnderWay(state);
    runs.push(started(script('scripts', 'run'), ['--no-window'], env));
    const first = await Promise.race(runs.map((r) => r.ended.then(() => r)));
    assert.equal(await first.ended, 1, first.err);
    assert.match(first.err, new RegExp(`^run: a session already runs in ${state.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} `), first.err);
    const other = runs.find((r) => r !== first);
    assert.equal(other.child.exitCode, null, `the other run ended too:\n${other.err}`);
  });
});
