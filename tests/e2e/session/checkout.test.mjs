// A checkout may lie in a folder named as users name theirs: one under a
// folder named with brackets, * and ? configures the same targets and tests
// as one under a plain name. What the build's tools cannot take in a
// checkout's or build folder's name (CMake a quote or a lone bracket, Vite a
// ? in the checkout's), what no state folder can be named, and a display the
// window cannot open, scripts/run refuses in words before it makes, sets up
// or builds anything.
// ctest-timeout: 900
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { waitUntil } from '../harness.mjs';
import { repo } from './session.mjs';

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-checkout-'));
after(() => fs.rmSync(top, { recursive: true, force: true }));

// The checkout's files as a clone holds them (its own build and package folders left out).
function copyCheckout(where, only = '') {
  const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard', '--', only || '.'],
    { cwd: repo }).toString().split('\0').filter(Boolean);
  for (const file of files) {
    const from = path.join(repo, file);
    if (!fs.existsSync(from)) continue;
    fs.mkdirSync(path.dirname(path.join(where, file)), { recursive: true });
    fs.cpSync(from, path.join(where, file), { verbatimSymlinks: true });
  }
  return where;
}

const run = promisify(execFile);

// The tests and targets a checkout configures, by name.
async function configured(checkout) {
  const build = path.join(checkout, 'build');
  await run('cmake', ['-S', checkout, '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], { maxBuffer: 1 << 26 });
  const { stdout: tests } = await run('ctest', ['--test-dir', build, '-N'], { maxBuffer: 1 << 26 });
  const { stdout: targets } = await run('cmake', ['--build', build, '--target', 'help'], { maxBuffer: 1 << 26 });
  return {
    tests: [...tests.matchAll(/^\s*Test\s+#\d+: (\S+)$/gm)].map((m) => m[1]).sort(),
    targets: [...targets.matchAll(/^\.\.\. (\S+)/gm)].map((m) => m[1]).sort(),
  };
}

test('a checkout under a folder named with brackets, * and ? configures the same targets and tests as any other', { timeout: 800000 }, async () => {
  // Both to their end, so that neither writes into a folder the test is removing.
  const [plain, odd] = (await Promise.allSettled([
    configured(copyCheckout(path.join(top, 'simples', 'varnotto'))),
    configured(copyCheckout(path.join(top, 'cópia [1] * ?', 'varnotto'))),
  ])).map((r) => { if (r.status === 'rejected') throw r.reason; return r.value; });
  for (const name of ['varnotto', 'vrn_platform', 'vrn-gateway', 'model-hub-peer']) {
    assert.ok(plain.targets.includes(name), `${name} is no target of the plain checkout`);
  }
  for (const name of ['session_e2e_checkout', 'studio_node_scene']) {
    assert.ok(plain.tests.some((t) => t.startsWith(name)), `${name} is no test of the plain checkout`);
  }
  assert.deepEqual(odd.targets, plain.targets);
  assert.deepEqual(odd.tests, plain.tests);
});

// scripts/run as a user starts it; its exit code and what it said.
// `env` adds to or, with undefined, removes from the test's environment.
function startRun(script, env, args = ['--no-window']) {
  const runEnv = { ...process.env, ...env };
  for (const [k, v] of Object.entries(runEnv)) if (v === undefined) delete runEnv[k];
  const child = spawn(script, args, { env: runEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => {
    out += d;
    // It went on to its steps: no set-up or build of a copy is wanted here.
    if (out.includes('run: [1/')) child.kill('SIGTERM');
  });
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((r) => child.once('close', (code) => r({ code, out, err })));
}

test('what the build\'s tools cannot build in, or no state folder can be named, is refused in words before anything is made', { timeout: 300000 }, async () => {
  // Only the scripts of checkouts whose names the build cannot take: the run must not get as far as the rest.
  const unpaired = copyCheckout(path.join(top, 'cópia [2', 'varnotto'), 'scripts');
  const query = copyCheckout(path.join(top, 'cópia 3?', 'varnotto'), 'scripts');
  const lineBreak = path.join(top, 'duas\nlinhas');
  const quoted = path.join(top, 'build "aspas"');
  const cases = [
    {
      script: path.join(unpaired, 'scripts', 'run'), env: { VRN_STATE_DIR: undefined, VRN_BUILD_DIR: undefined },
      made: [path.join(unpaired, '.state'), path.join(unpaired, 'build')],
      said: `run: CMake cannot build with a folder whose path holds a [ or a ] without its pair: ${unpaired}; ` +
        'clone or move the checkout into another folder\n',
    },
    {
      script: path.join(query, 'scripts', 'run'), env: { VRN_STATE_DIR: undefined, VRN_BUILD_DIR: undefined },
      made: [path.join(query, '.state'), path.join(query, 'build')],
      said: 'run: Vite, which builds the light studio\'s app, cannot build in a checkout whose path holds a ?: ' +
        `${query}; clone or move the checkout into another folder\n`,
    },
    {
      script: path.join(repo, 'scripts', 'run'), env: { VRN_STATE_DIR: lineBreak }, made: [lineBreak],
      said: `run: the state folder $'${top}/duas\\nlinhas' holds a line break in its name, which its configuration ` +
        'files cannot carry: choose another folder\n',
    },
    {
      script: path.join(repo, 'scripts', 'run'), env: { VRN_STATE_DIR: path.join(top, 'estado'), VRN_BUILD_DIR: quoted },
      made: [path.join(top, 'estado'), quoted],
      said: `run: CMake cannot build with a folder whose path holds a double quote, a semicolon, a # or a backslash: ${quoted}; ` +
        'choose another (VRN_BUILD_DIR=<folder> for the build folder)\n',
    },
  ];
  for (const { script, env, made, said } of cases) {
    const ran = await startRun(script, env);
    assert.deepEqual({ code: ran.code, out: ran.out, err: ran.err }, { code: 2, out: '', err: said });
    for (const folder of made) assert.ok(!fs.existsSync(folder), `${folder} was made`);
  }
});

// An X server of the test's own that admits only the holder of its cookie;
// its display number once it serves.
async function guardedDisplay(t) {
  const auth = path.join(top, 'xvfb.auth');
  execFileSync('xauth', ['-q', '-f', auth, 'add', ':0', '.', crypto.randomBytes(16).toString('hex')], { stdio: 'ignore' });
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-auth', auth, '-nolisten', 'tcp', '-screen', '0', '320x200x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  t.after(() => xvfb.kill('SIGKILL'));
  let said = '';
  xvfb.stdio[3].on('data', (d) => { said += d; });
  return `:${await waitUntil(() => /^(\d+)\n/.exec(said)?.[1], 'Xvfb to name its display')}`;
}

test('a display the window cannot open is refused naming it and what to do, before the run makes, sets up or builds anything', { timeout: 300000 }, async (t) => {
  let free = 4242;
  while (fs.existsSync(`/tmp/.X11-unix/X${free}`) || fs.existsSync(`/tmp/.X${free}-lock`)) free += 1;
  const runtime = fs.mkdtempSync(path.join(top, 'runtime-'));
  const refused = (on) => `run: the window cannot open on ${on}: name a display of yours in DISPLAY, leave DISPLAY and ` +
    'WAYLAND_DISPLAY unset for a virtual display of the run\'s own (Xvfb), or run the session without its window ' +
    '(scripts/run --no-window)\n';
  const x = (display) => `DISPLAY=${display} (no X server there lets this user in)`;
  const guarded = await guardedDisplay(t);
  const cases = [
    { DISPLAY: `:${free}`, said: x(`:${free}`) },
    { DISPLAY: 'garbage', said: x('garbage') },
    // Another user's display: served, but not to this user, who holds no cookie of it.
    { DISPLAY: guarded, XAUTHORITY: path.join(top, 'sem-cookie'), said: x(guarded) },
    { WAYLAND_DISPLAY: 'wayland-vrn', said: `WAYLAND_DISPLAY=wayland-vrn (no Wayland display listens at ${runtime}/wayland-vrn)` },
    { WAYLAND_DISPLAY: 'wayland-vrn', DISPLAY: `:${free}`,
      said: `WAYLAND_DISPLAY=wayland-vrn (no Wayland display listens at ${runtime}/wayland-vrn) nor on ${x(`:${free}`)}` },
    // Outside a desktop's session: the folder its socket lies in is named by the variable that is missing.
    { WAYLAND_DISPLAY: 'wayland-9', XDG_RUNTIME_DIR: undefined,
      said: 'WAYLAND_DISPLAY=wayland-9 (XDG_RUNTIME_DIR, the folder its socket lies in, is not set)' },
  ];
  // On a machine the set-up has not yet given xdpyinfo: what the display's
  // name tells (no name of a display, a display of this machine nothing
  // listens at) is refused all the same.
  const bare = path.join(top, 'sem-xdpyinfo');
  fs.mkdirSync(bare);
  for (const d of process.env.PATH.split(':')) {
    let names = [];
    try { names = fs.readdirSync(d); } catch { continue; }
    for (const n of names) if (n !== 'xdpyinfo' && !fs.existsSync(path.join(bare, n))) fs.symlinkSync(path.join(d, n), path.join(bare, n));
  }
  const unset = cases.filter((c) => c.DISPLAY !== guarded).map((c) => ({ ...c, PATH: bare }));
  for (const [i, { said, ...display }] of [...cases, ...unset].entries()) {
    const state = path.join(top, `tela ${i}`);
    const ran = await startRun(path.join(repo, 'scripts', 'run'), {
      DISPLAY: undefined, WAYLAND_DISPLAY: undefined, XDG_RUNTIME_DIR: runtime, VRN_STATE_DIR: state, ...display,
    }, []);
    const how = display.PATH ? `${said}, without xdpyinfo` : said;
    assert.deepEqual({ code: ran.code, out: ran.out, err: ran.err }, { code: 2, out: '', err: refused(said) }, how);
    assert.ok(!fs.existsSync(state), `${state} was made`);
  }
});
