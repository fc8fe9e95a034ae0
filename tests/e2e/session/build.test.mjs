// One build at a time in a build folder, as sessions side by side share the
// checkout's: two builds into one fresh folder at once both succeed, the
// second once the first is done; a build killed outright leaves what it
// started building there, and the next one waits for that before it builds
// and returns; a build stopped by a signal takes what it started with it.
// The folder is named as users name theirs. A build on a built tree says
// nothing of the targets it found built, and an error in make's own words.
// ctest-timeout: 900
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitUntil } from '../harness.mjs';
import { repo, alive, recordUnderWay, slowRecordPath } from './session.mjs';

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-build-'));
const build = path.join(top, 'Meus builds', 'd\'Ávila & $HOME (cópia) [1], 100%');
const lock = path.join(build, '.build.lock');
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Small, yet several compilers long.
const target = 'model-hub-peer';

after(() => fs.rmSync(top, { recursive: true, force: true }));

function startBuild({ env = {}, targets = [target] } = {}) {
  const child = spawn(path.join(repo, 'scripts', 'build'), targets, {
    env: { ...process.env, VRN_BUILD_DIR: build, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const b = { child, out: '', err: '' };
  child.stdout.on('data', (d) => { b.out += d; });
  child.stderr.on('data', (d) => { b.err += d; });
  b.ended = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return b;
}

// Every process below `pid`, with its name.
function treeOf(pid) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch { /* ended meanwhile */ }
  }
  const out = [];
  for (let queue = [pid]; queue.length;) {
    for (const c of children.get(queue.shift()) ?? []) { out.push(c); queue.push(c.pid); }
  }
  return out;
}

// The processes that hold the folder's lock open: whatever still builds there.
function lockHolders() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || !alive(Number(name))) continue;
    let fds = [];
    try { fds = fs.readdirSync(`/proc/${name}/fd`); } catch { continue; }
    for (const fd of fds) {
      try { if (fs.readlinkSync(`/proc/${name}/fd/${fd}`) === lock) { out.push(Number(name)); break; } } catch { /* closed */ }
    }
  }
  return out;
}

// The program built answers as itself.
function assertBuilt() {
  let said = '';
  try {
    execFileSync(path.join(build, 'peers', target), [], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    said = String(e.stderr);
  }
  assert.match(said, /^uso: model-hub-peer --root DIR/);
}

// A build under way in a folder cleaned first: once a compiler runs below it.
async function buildUnderWay() {
  execFileSync('cmake', ['--build', build, '--target', 'clean'], { stdio: 'ignore' });
  const b = startBuild();
  const compiling = await waitUntil(() => treeOf(b.child.pid).some((p) => p.comm === 'cc1plus'),
    'a compiler to run below the build', { timeout: 600000 });
  assert.ok(compiling);
  return b;
}

test('two builds into one fresh folder at once both succeed, one after the other', { timeout: 800000 }, async () => {
  // The second starts while the first writes the folder's record.
  const PATH = slowRecordPath(path.join(top, 'mv lento'));
  const builds = [startBuild({ env: { PATH } })];
  await recordUnderWay(build);
  builds.push(startBuild({ env: { PATH } }));
  const ends = await Promise.all(builds.map((b) => b.ended));
  for (const [i, end] of ends.entries()) {
    assert.deepEqual(end, { code: 0, signal: null }, `build ${i} failed:\n${builds[i].out}\n${builds[i].err}`);
  }
  const waited = builds.filter((b) => b.err.includes('waiting for it to end'));
  assert.equal(waited.length, 1, builds.map((b) => b.err).join('\n---\n'));
  const first = builds.find((b) => b !== waited[0]);
  assert.match(waited[0].err, new RegExp(`^build: another build into ${escaped(build)} ` +
    `is under way \\(pid ${first.child.pid}, scripts/build ${target}, since \\d\\d:\\d\\d:\\d\\d\\); waiting for it to end$`, 'm'));
  assert.match(waited[0].err, new RegExp(`^build: the other build into ${escaped(build)} has ended; going on$`, 'm'));
  assertBuilt();

  // On a built tree a build says nothing of the targets it found built; what
  // it cannot build it says in make's own words.
  const again = startBuild();
  assert.deepEqual(await again.ended, { code: 0, signal: null }, again.err);
  assert.doesNotMatch(again.out, /Built target|Consolidate compiler generated dependencies/, again.out);
  const unknown = startBuild({ targets: ['vrn-no-such-target'] });
  assert.notEqual((await unknown.ended).code, 0);
  assert.match(unknown.err, /No rule to make target 'vrn-no-such-target'/);

  // Where CMake itself cannot build, the build says so in words.
  const quoted = path.join(top, 'com "aspas"');
  const refused = spawn(path.join(repo, 'scripts', 'build'), [target], {
    env: { ...process.env, VRN_BUILD_DIR: quoted }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let said = '';
  refused.stderr.on('data', (d) => { said += d; });
  assert.equal(await new Promise((r) => refused.once('exit', r)), 2);
  assert.equal(said, `build: CMake cannot build with a folder whose path holds a double quote, a semicolon, a # or a backslash: ${quoted}; ` +
    'choose another (VRN_BUILD_DIR=<folder> for the build folder)\n');
});

test('a build killed outright: the next one waits for what it left building, then builds', { timeout: 800000 }, async () => {
  const killed = await buildUnderWay();
  const left = treeOf(killed.child.pid);
  killed.child.kill('SIGKILL');
  await killed.ended;
  const next = startBuild();
  const end = await next.ended;
  assert.deepEqual(end, { code: 0, signal: null }, `${next.out}\n${next.err}`);
  assert.match(next.err, new RegExp(`^build: what an earlier build into ${escaped(build)} started \\(pid ${killed.child.pid}, ` +
    `scripts/build ${target}, since [0-9:]+\\) is still at work, though that build into ${escaped(build)} has ended; ` +
    'waiting for it to end$', 'm'));
  // It returned with nothing else building there.
  assert.deepEqual(left.filter((p) => alive(p.pid)), [], 'what the killed build started runs on');
  assert.deepEqual(lockHolders(), []);
  assertBuilt();
});

test('a build stopped by a signal ends with everything it started', { timeout: 800000 }, async () => {
  // The signal a run's end sends it (the trap is one for SIGTERM, SIGINT and SIGHUP).
  const stopped = await buildUnderWay();
  const started = treeOf(stopped.child.pid);
  stopped.child.kill('SIGTERM');
  const end = await stopped.ended;
  assert.equal(end.code, 143, stopped.err);
  assert.deepEqual(started.filter((p) => alive(p.pid)), [], 'what the build started runs on');
  assert.deepEqual(lockHolders(), [], 'the folder is still built into');
});
