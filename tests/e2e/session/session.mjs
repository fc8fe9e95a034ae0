// What the local-session tests share: scripts/run --no-window on a state
// folder of the build, scripts/host against it, the window's environment it
// writes, and free loopback ports.
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitUntil } from '../harness.mjs';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = process.env.VRN_BUILD_DIR || path.join(repo, 'build');

// The environment of a session kept in `state`. Its hosts carry the test's
// scope, so a window of the test sees them and no host that runs elsewhere on
// the machine.
export function sessionEnv(state) {
  return { ...process.env, VRN_STATE_DIR: state, VRN_BUILD_DIR: buildDir, VRN_PROCESS_SCOPE: String(process.pid) };
}

// A state folder of the build, with whatever an earlier run of the test left
// there gone first (kept between runs only as far as the database's own
// place goes: the session sets everything else up again).
export function freshState(name) {
  const state = path.join(buildDir, name);
  try { execFileSync(path.join(repo, 'backend', 'ctl'), ['stop', state], { stdio: 'ignore' }); } catch { /* none */ }
  fs.rmSync(state, { recursive: true, force: true });
  return state;
}

export function listen(port = 0) {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(port, '127.0.0.1', () => resolve(srv));
  });
}

const close = (srv) => new Promise((r) => srv.close(r));

// A free port for a session's backend (its other servers take theirs from
// the system). It lies below the kernel's ephemeral ports (32768 and up),
// which any outgoing connection on the machine may take between this check
// and the session's start, and above the backend fixtures' (20000 to 21999).
export async function freePort() {
  for (;;) {
    const port = 22000 + Math.floor(Math.random() * 10760);
    const srv = await listen(port).catch(() => null);
    if (srv) {
      await close(srv);
      return port;
    }
  }
}

// Leaves a client's closed connection on `port`: one that took the port as
// its own and closed first lingers there a minute (TIME-WAIT), where no
// program listens, and the system keeps servers from binding it meanwhile.
// curl binds its port as an outgoing connection does (node's client would
// mark it reusable, and a server could bind beside it).
export async function leaveClosedConnectionOn(port) {
  const server = http.createServer((req, res) => res.end('ok'));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    await new Promise((resolve, reject) => execFile('curl', ['-sS', '--local-port', String(port),
      `http://127.0.0.1:${server.address().port}/`], (err) => (err ? reject(err) : resolve())));
  } finally {
    server.closeAllConnections();
    await close(server);
  }
}

// A process's state letter and parent from /proc (null once it is gone).
function statOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const [state, ppid] = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    return { state, ppid: Number(ppid) };
  } catch {
    return null;
  }
}

// True while the process runs (one ended and waiting to be reaped does not).
export function alive(pid) {
  const s = statOf(pid);
  return s !== null && s.state !== 'Z' && s.state !== 'X';
}

// The processes whose parent is `pid`, with their executables.
export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || statOf(name)?.ppid !== pid) continue;
    try {
      out.push({ pid: Number(name), exe: fs.readlinkSync(`/proc/${name}/exe`) });
    } catch { /* ended meanwhile */ }
  }
  return out;
}

// Starts scripts/run (--no-window unless `window`); resolves with the process
// once the session is served (with a window: once the window runs, its pid in
// `window`), or with its exit code and output when it ends first. `env` adds
// to or, with undefined, removes from the session's environment; `port` goes
// into VRN_BACKEND_PORT as written. With `group`, the run leads a process group
// of its own, as a terminal's command does (signalGroup reaches all of it).
// The promise carries the run as it goes in `.run` (its process, what it has
// said so far), for a test that acts before the session is served.
export function startRun(state, port, { cwd, window = false, env = {}, group = false } = {}) {
  const runEnv = { ...sessionEnv(state), VRN_BACKEND_PORT: String(port), ...env };
  for (const [k, v] of Object.entries(runEnv)) if (v === undefined) delete runEnv[k];
  const child = spawn(path.join(repo, 'scripts', 'run'), window ? [] : ['--no-window'], {
    env: runEnv,
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: group,
  });
  const program = path.join(buildDir, 'varnotto');
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const run = { child, out: '', err: () => err };
  child.stdout.on('data', (d) => { run.out += d; });
  // Its exit code once it has ended and all it said has been read.
  run.closed = new Promise((r) => child.once('close', (code, signal) => r(code ?? signal)));
  return Object.assign(new Promise((resolve) => {
    let look;
    const done = (value) => { clearInterval(look); resolve(value); };
    if (window) {
      look = setInterval(() => {
        const shown = childrenOf(child.pid).find((c) => c.exe === program);
        if (shown) done(Object.assign(run, { window: shown.pid }));
      }, 100);
    } else {
      child.stdout.on('data', () => { if (/\] no window: the session is served/.test(run.out)) done(run); });
    }
    run.closed.then((code) => done({ code, out: run.out, err: () => err, closed: run.closed }));
  }), { run });
}

// The running processes the session kept in `state` started: those with its
// mark in their environment (the scripts' own rule, scripts/lib/procs.sh).
export function sessionProcesses(state) {
  const mark = Buffer.from(`VRN_SESSION_OF=${state}\0`);
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || !alive(name)) continue;
    let env;
    try { env = fs.readFileSync(`/proc/${name}/environ`); } catch { continue; }
    if (env.indexOf(mark) === 0 || env.indexOf(Buffer.concat([Buffer.from('\0'), mark])) >= 0) found.push(Number(name));
  }
  return found;
}

export const running = (child) => child && child.exitCode === null && child.signalCode === null;

// The model hub a session's window is told of.
export const hubOf = (state) => readSessionEnv(state).VRN_TEST_MODEL_HUB;

// Ends a served session (scripts/run stops what it started) and waits for it.
export async function stopRun(run) {
  if (!running(run?.child)) return;
  const ended = new Promise((r) => run.child.once('exit', r));
  run.child.kill('SIGTERM');
  await ended;
}

export function host(state, ...args) {
  return execFileSync(path.join(repo, 'scripts', 'host'), args, { env: sessionEnv(state), encoding: 'utf8' });
}

// KEY='value' lines, as scripts/run and the starters write them.
export function readSessionEnv(state) {
  const env = {};
  for (const line of fs.readFileSync(path.join(state, 'session.env'), 'utf8').split('\n')) {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)='(.*)'$/.exec(line);
    if (m) env[m[1]] = m[2].replaceAll("'\\''", "'");
  }
  return env;
}

// The backend's own env file: KEY=value or KEY='value'.
export function readBackendEnv(state) {
  const env = {};
  for (const line of fs.readFileSync(path.join(state, 'backend', 'env'), 'utf8').split('\n')) {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(line);
    if (m) env[m[1]] = m[2].replace(/^'(.*)'$/, '$1');
  }
  return env;
}

// The exit status of `backend/ctl status` for a state folder (0 running, 3 stopped).
export function backendStatus(state) {
  return new Promise((resolve) => {
    spawn(path.join(repo, 'backend', 'ctl'), ['status', state], { stdio: 'ignore' }).once('exit', resolve);
  });
}

// The path of a model under a session's hub (its owner comes from the build).
export function modelPath(state, file) {
  const root = path.join(state, 'model-hub');
  for (const owner of fs.readdirSync(root)) {
    for (const repo of fs.readdirSync(path.join(root, owner))) {
      if (fs.existsSync(path.join(root, owner, repo, file))) return `${owner}/${repo}/resolve/main/${file}`;
    }
  }
  throw new Error(`${file} is not among the models of ${state}`);
}

// Every entry of a folder, the folder included, with its owner, mode and, for
// files, bytes: what a refusal must leave as it was.
export function snapshot(dir) {
  const out = {};
  const entry = (p) => {
    const st = fs.lstatSync(p);
    out[path.relative(dir, p) || '.'] = [st.uid, st.mode, st.isFile() ? fs.readFileSync(p, 'hex') : null];
    if (st.isDirectory()) for (const name of fs.readdirSync(p).sort()) entry(path.join(p, name));
  };
  entry(dir);
  return out;
}

// A PATH whose mv holds the rename of a folder's record a while (the record
// is written under a temporary name first), so that a start beside the one
// writing it looks into the folder in that moment rather than by luck.
export function slowRecordPath(dir) {
  const mv = execFileSync('sh', ['-c', 'command -v mv'], { encoding: 'utf8' }).trim();
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'mv'), `#!/bin/sh\ncase "$*" in *.varnotto-folder.*) sleep 2 ;; esac\nexec ${mv} "$@"\n`,
    { mode: 0o755 });
  return `${dir}:${process.env.PATH}`;
}

// Resolves once a start is writing its record into the folder (its temporary file is there).
export const recordUnderWay = (folder) => waitUntil(() => fs.existsSync(folder) &&
  fs.readdirSync(folder).some((n) => /^\.varnotto-folder\.\d+$/.test(n)), `a start to write its record into ${folder}`);
