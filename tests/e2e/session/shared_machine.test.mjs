// A session on a machine other users share. A backend whose socket cannot
// lie in its state folder (the path is too long for a Unix socket) keeps it
// in a folder under /tmp it made itself: a name there another user could
// work out and take first, as a symlink to a folder of root's or as a folder
// of their own, gets nothing of theirs handed to the backend and stops no
// start. An ordinary user without sudo whose machine lacks packages is told
// which, and what to run as root. Another user's folder is refused in words
// naming it and whose it is, by the run, by backend/ctl and by scripts/host,
// and nothing is made in it; another user's checkout is named first, before
// the state folder it holds, with a clone command that works as printed. The
// ordinary user is the system's "nobody", acted as through runuser on a copy
// of the scripts it may read: the checkout may lie where it may not (under
// /root).
// ctest-timeout: 600
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repo, freePort, readBackendEnv, snapshot } from './session.mjs';

const asRoot = process.getuid() === 0;
const needsRoot = !asRoot && 'acting as another user (runuser -u nobody) and as the backend\'s system user takes root\'s rights';
const gateway = process.env.VRN_GATEWAY_BIN || path.join(buildDir, 'backend', 'vrn-gateway');
const nobody = asRoot && {
  uid: Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' })),
  gid: Number(execFileSync('id', ['-g', 'nobody'], { encoding: 'utf8' })),
};

// Open to all, so that nobody and the backend's system user reach what lies below.
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-shared-'));
fs.chmodSync(top, 0o755);
after(() => fs.rmSync(top, { recursive: true, force: true }));

// A session's state folder whose backend's socket, <state>/backend/run/.s.PGSQL.5432,
// would be longer than a Unix socket's name may be.
const longName = 'projeto-cujo-caminho-passa-do-que-cabe-no-endereco-de-um-socket-unix-da-sessao';

// A command to its end, as `as` when given: its status and what it said. runuser
// starts it with an environment of its own, so `env` goes through env(1). What has
// not ended after `limit` seconds is killed with everything it started in its
// process group (timeout(1)): a start that serves on or waits must not hold the test.
// It starts in a folder anybody may enter: in one nobody may not (the test's, under
// /root), bash's first words would be that it cannot tell where it is.
function run(cmd, args, { as, env = {}, limit = 120 } = {}) {
  const vars = Object.entries(env).map(([k, v]) => `${k}=${v}`);
  const argv = [...(as ? ['runuser', '-u', as, '--'] : []), 'env', ...vars,
    'timeout', '-k', '10', String(limit), cmd, ...args];
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', cwd: top });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// The name under /tmp a backend folder's socket once went to, which anybody can work out.
const foretoldName = (backend) =>
  `/tmp/vrn-pg-${crypto.createHash('sha1').update(backend).digest('hex').slice(0, 12)}`;

// The socket folder a start recorded (null when none is).
function recorded(backend) {
  try {
    return fs.readFileSync(path.join(backend, 'sockdir'), 'utf8').trim();
  } catch {
    return null;
  }
}

// What a start may leave when its test fails half-way: its backend, then its socket folder.
function stopBackend(ctl, backend, as) {
  run(ctl, ['stop', backend], { as });
  const d = recorded(backend);
  if (d?.startsWith('/tmp/vrn-pg-')) fs.rmSync(d, { recursive: true, force: true });
}

// The backend's gateway answers the way the session's window asks it, with the anonymous key.
async function assertServes(state, port) {
  const res = await fetch(`http://127.0.0.1:${port}/auth/v1/health`, {
    headers: { apikey: readBackendEnv(state).VRN_BACKEND_ANON_KEY },
  });
  assert.equal(res.status, 200, await res.text());
}

// The socket folder the backend uses is the one it recorded, a folder of its own
// other than the foretold name, and PostgreSQL listens there.
function assertOwnSocketFolder(state, foretold, owner) {
  const used = recorded(path.join(state, 'backend'));
  assert.ok(used, 'the start recorded no socket folder out of the state folder');
  assert.notEqual(used, foretold);
  assert.equal(readBackendEnv(state).PGHOST, used, 'the backend\'s env names another socket folder');
  const st = fs.lstatSync(used);
  assert.ok(st.isDirectory(), `${used} is no folder`);
  assert.equal(st.uid, owner, `${used} is not the cluster owner's`);
  assert.ok(fs.lstatSync(path.join(used, '.s.PGSQL.5432')).isSocket(), `PostgreSQL does not listen in ${used}`);
  return used;
}

// The scripts a session runs, the migrations and the gateway, copied into a tree
// anybody may read and nobody but root may write.
function copiedTree(dir) {
  for (const p of ['scripts/run', 'scripts/host', 'scripts/setup', 'scripts/build', 'scripts/lib', 'scripts/deps', 'backend/ctl',
    'backend/migrations']) fs.cpSync(path.join(repo, p), path.join(dir, p), { recursive: true });
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.copyFileSync(gateway, path.join(dir, 'bin', 'vrn-gateway'));
  const open = (p) => {
    const st = fs.statSync(p);
    fs.chmodSync(p, st.isDirectory() || st.mode & 0o100 ? 0o755 : 0o644);
    if (st.isDirectory()) for (const name of fs.readdirSync(p)) open(path.join(p, name));
  };
  open(dir);
  return dir;
}

const tree = asRoot && copiedTree(path.join(top, 'checkout'));

// A folder of nobody's own.
function nobodysFolder(name) {
  const dir = path.join(top, name);
  fs.mkdirSync(dir);
  fs.chownSync(dir, nobody.uid, nobody.gid);
  fs.chmodSync(dir, 0o700);
  return dir;
}

test('a root start keeps its socket in a folder of its own: another user\'s symlink at the name it once took gets no folder of root\'s handed to the backend', { skip: needsRoot }, async (t) => {
  const ctl = path.join(repo, 'backend', 'ctl');
  const state = path.join(top, longName);
  const backend = path.join(state, 'backend');
  // root's own, private: what a symlink of another user's would have the backend's system user given.
  const roots = path.join(top, 'chaves-do-root');
  fs.mkdirSync(roots);
  fs.chmodSync(roots, 0o700);
  fs.writeFileSync(path.join(roots, 'chave.pem'), 'só do root\n');
  const before = snapshot(roots);
  const foretold = foretoldName(backend);
  fs.symlinkSync(roots, foretold);
  t.after(() => {
    stopBackend(ctl, backend);
    fs.rmSync(foretold, { force: true });
  });

  const port = await freePort();
  const s = run(ctl, ['start', backend, String(port)], { env: { VRN_GATEWAY_BIN: gateway }, limit: 300 });
  assert.equal(s.code, 0, s.err);
  await assertServes(state, port);
  assert.deepEqual(snapshot(roots), before, 'the folder the symlink names changed');
  assert.ok(fs.lstatSync(foretold).isSymbolicLink(), 'the symlink was replaced');
  assert.equal(fs.readlinkSync(foretold), roots);
  const used = assertOwnSocketFolder(state, foretold, Number(execFileSync('id', ['-u', 'vrnbackend'], { encoding: 'utf8' })));

  const stop = run(ctl, ['stop', backend]);
  assert.equal(stop.code, 0, stop.err);
  assert.ok(!fs.existsSync(used), `the stop left its socket folder ${used}`);
  assert.equal(recorded(backend), null, 'the stop left the record of a socket folder that is gone');
  assert.deepEqual(snapshot(roots), before, 'the stop changed the folder the symlink names');
});

test('an ordinary user\'s start takes no folder another user made first at the name it once took, and leaves it as it was', { skip: needsRoot }, async (t) => {
  const ctl = path.join(tree, 'backend', 'ctl');
  const state = path.join(nobodysFolder('casa'), longName);
  const backend = path.join(state, 'backend');
  // Open to all, as another user would make it to have the backend's socket there.
  const foretold = foretoldName(backend);
  fs.mkdirSync(foretold);
  fs.chmodSync(foretold, 0o777);
  t.after(() => {
    stopBackend(ctl, backend, 'nobody');
    fs.rmSync(foretold, { recursive: true, force: true });
  });

  const port = await freePort();
  const s = run(ctl, ['start', backend, String(port)],
    { as: 'nobody', env: { VRN_GATEWAY_BIN: path.join(tree, 'bin', 'vrn-gateway') }, limit: 300 });
  assert.equal(s.code, 0, s.err);
  await assertServes(state, port);
  const st = fs.lstatSync(foretold);
  assert.deepEqual({ folder: st.isDirectory(), uid: st.uid, mode: st.mode & 0o7777, entries: fs.readdirSync(foretold) },
    { folder: true, uid: 0, mode: 0o777, entries: [] }, 'the other user\'s folder changed');
  const used = assertOwnSocketFolder(state, foretold, nobody.uid);

  const stop = run(ctl, ['stop', backend], { as: 'nobody' });
  assert.equal(stop.code, 0, stop.err);
  assert.ok(!fs.existsSync(used), `the stop left its socket folder ${used}`);
  assert.equal(recorded(backend), null, 'the stop left the record of a socket folder that is gone');
});

test('an ordinary user without sudo is told which packages the set-up lacks and the one command to run as root', { skip: needsRoot }, () => {
  // A checkout of nobody's (the set-up takes its lock there) whose one list names an
  // installed package and two no machine has.
  const own = nobodysFolder('setup');
  fs.mkdirSync(path.join(own, 'scripts', 'deps'), { recursive: true });
  fs.cpSync(path.join(tree, 'scripts', 'setup'), path.join(own, 'scripts', 'setup'));
  fs.cpSync(path.join(tree, 'scripts', 'lib'), path.join(own, 'scripts', 'lib'), { recursive: true });
  fs.writeFileSync(path.join(own, 'scripts', 'deps', 'session.apt'), '# o shell e dois pacotes inventados\nbash\nvrn-pacote-ausente\nvrn-outro-ausente\n');
  for (const p of [own, ...fs.readdirSync(own, { recursive: true }).map((p) => path.join(own, p))]) {
    fs.chownSync(p, nobody.uid, nobody.gid);
  }
  // Every program of the system's folders but sudo.
  const bin = path.join(top, 'sem-sudo');
  fs.mkdirSync(bin);
  const linked = new Set(['sudo']);
  for (const dir of ['/usr/bin', '/bin', '/usr/sbin', '/sbin']) {
    for (const name of fs.readdirSync(dir)) {
      if (!linked.has(name)) fs.symlinkSync(path.join(dir, name), path.join(bin, name));
      linked.add(name);
    }
  }

  const r = run(path.join(own, 'scripts', 'setup'), ['--run'], { as: 'nobody', env: { PATH: bin } });
  const missing = 'vrn-outro-ausente vrn-pacote-ausente';
  assert.deepEqual(r, {
    code: 1,
    out: '',
    err: `setup: these Debian packages are missing: ${missing}\n` +
      'setup: installing them takes the administrator\'s rights, and sudo is not installed; as root, run: ' +
      `apt-get update && apt-get install -y --no-install-recommends ${missing}\n`,
  });
});

test('another user\'s folder is refused in words naming whose it is, by the run, every backend/ctl command and scripts/host, and nothing is made in it', { skip: needsRoot }, async (t) => {
  // A checkout of nobody's own: one of root's would be refused first.
  const own = copiedTree(nobodysFolder('checkout-do-nobody'));
  execFileSync('chown', ['-R', `${nobody.uid}:${nobody.gid}`, own]);
  const theirs = path.join(top, 'pasta-do-root');
  fs.mkdirSync(path.join(theirs, '.state'), { recursive: true });
  fs.chmodSync(theirs, 0o700);
  const state = path.join(theirs, '.state');
  const backend = path.join(state, 'backend');
  const before = snapshot(theirs);
  const port = String(await freePort());
  // nobody cannot look into root's folder, so the folder in the way is root's, not the one named.
  const notYours = (who, what, folder, may, at) => `${who}: ${what} ${folder} is not yours to use: ` +
    `you may not ${may} ${at} (it belongs to root); choose a folder of your own\n`;
  const runs = (folder, at) => ({ cmd: 'scripts/run', args: ['--no-window'], env: { VRN_STATE_DIR: folder, VRN_BACKEND_PORT: port },
    code: 2, err: notYours('run', 'the state folder', folder, 'enter or write', at) });
  const ctl = (args, may, code) => ({ cmd: 'backend/ctl', args, code,
    err: notYours('backend/ctl', 'the backend folder', backend, may, theirs) });
  // A run asks check-port before it makes its folder, and stops on any failure it returns.
  const cases = [
    runs(state, theirs),
    { ...runs(theirs, 'it'), err: notYours('run', 'the state folder', theirs, 'enter, read or write', 'it') },
    // Only looked into: entering is all it takes.
    ctl(['status', backend], 'enter', 3),
    ctl(['check-port', backend, port], 'enter', 'any failure'),
    ctl(['start', backend, port], 'enter or write', 1),
    ctl(['stop', backend], 'enter or write', 1),
    { cmd: 'scripts/host', args: ['open', 'after-effects'], env: { VRN_STATE_DIR: state }, code: 1,
      err: notYours('host', 'the state folder', state, 'enter or write', theirs) },
  ];
  for (const c of cases) {
    await t.test(`${c.cmd} ${c.args[0]}${c.env ? ` (VRN_STATE_DIR=${path.relative(top, c.env.VRN_STATE_DIR)})` : ''}`, () => {
      const r = run(path.join(own, c.cmd), c.args, { as: 'nobody', env: c.env });
      assert.equal(r.err, c.err);
      assert.equal(r.out, '');
      if (c.code === 'any failure') assert.notEqual(r.code, 0);
      else assert.equal(r.code, c.code, r.err);
    });
  }
  assert.deepEqual(snapshot(theirs), before, 'a refused command made or changed something in root\'s folder');
});

test('another user\'s checkout, which one may read but not write, is refused in words by the run, the set-up and the build, before its state folder, nothing is made, and the advice clones it as printed', { skip: needsRoot }, async () => {
  const mine = nobodysFolder('minha-sessao');
  const state = path.join(mine, '.state');
  // A clone of root's, as the checkout is one.
  const git = (...args) => execFileSync('git', ['-C', tree, '-c', 'user.name=root', '-c', 'user.email=root@localhost', ...args]);
  if (!fs.existsSync(path.join(tree, '.git'))) {
    git('init', '-q');
    git('add', '-A');
    git('commit', '-qm', 'checkout');
  }
  const before = snapshot(tree);
  const port = String(await freePort());
  const advice = 'git -c \'safe.directory=*\' clone -u "git -c \'safe.directory=*\' upload-pack" ' + `'${tree}' <folder>`;
  const refused = (who) => `${who}: the checkout ${tree} is not yours to use: you may not write it (it belongs ` +
    `to root); clone it into a folder of your own (${advice}) and run it from there\n`;
  const ownState = { VRN_STATE_DIR: state, VRN_BACKEND_PORT: port };
  const cases = [
    // The default state folder lies in the checkout, which is root's too: the checkout is what stands in the way.
    { cmd: 'scripts/run', args: ['--no-window'], env: { VRN_BACKEND_PORT: port }, code: 2, who: 'run' },
    { cmd: 'scripts/run', args: ['--no-window'], env: ownState, code: 2, who: 'run' },
    { cmd: 'scripts/setup', args: ['--run'], env: ownState, code: 1, who: 'setup' },
    { cmd: 'scripts/build', args: [], env: ownState, code: 2, who: 'build' },
  ];
  let printed;
  for (const c of cases) {
    const r = run(path.join(tree, c.cmd), c.args, { as: 'nobody', env: c.env });
    printed ??= /clone it into a folder of your own \((.*) <folder>\) and run it from there/.exec(r.err)?.[1];
    assert.deepEqual(r, { code: c.code, out: '', err: refused(c.who) }, `${c.cmd} ${JSON.stringify(c.env)}`);
  }
  assert.deepEqual(fs.readdirSync(mine), [], 'a refused command made the state folder');
  assert.deepEqual(snapshot(tree), before, 'a refused command made or changed something in the checkout');

  // The advice as printed, typed into nobody's shell with a folder of their own for <folder>.
  const clone = path.join(mine, 'meu varnotto');
  const typed = `${printed} '${clone}'`;
  const c = run('sh', ['-c', typed], { as: 'nobody' });
  assert.equal(c.code, 0, `${typed}\n${c.err}`);
  assert.ok(fs.statSync(path.join(clone, 'scripts', 'run')).mode & 0o100, 'the clone holds no scripts/run');
  assert.equal(fs.statSync(clone).uid, nobody.uid);
  assert.deepEqual(snapshot(tree), before, 'the clone changed something in the checkout');
});
