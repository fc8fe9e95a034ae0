// A session stops only what it started. While a session serves, its user
// puts files of theirs into its folder (a note, a file that ends in .pid),
// follows one and the session.env with programs of their own, and opens After
// Effects with scripts/host. The run's end and the next run's start leave
// their programs and files as they were, and say so of the programs; the
// host, opened for the session, ends with it. A run killed outright leaves
// the next one its servers to take over, and the user's programs still run on.
// ctest-timeout: 900
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { waitUntil } from '../harness.mjs';
import { alive, freshState, freePort, startRun, stopRun, host, backendStatus } from './session.mjs';

const state = freshState('session-users-folder');
let run;
const programs = [];

after(async () => {
  await stopRun(run);
  for (const p of programs) p.kill('SIGKILL');
});

// A program of the user's that follows a file, started from their own shell.
async function follow(file, cmd = 'tail', args = ['-f']) {
  const p = spawn(cmd, [...args, file], { stdio: 'ignore' });
  programs.push(p);
  await waitUntil(() => fs.readFileSync(`/proc/${p.pid}/cmdline`, 'utf8').includes(file), `${cmd} to run`);
  return p.pid;
}

const leftAlone = (pid, name = 'tail') =>
  `run: ${name} (pid ${pid}) reads files of the folder; it is not the session's and runs on\n`;

// A viewer of the user's that is a script, as xdg-open is: the system runs it
// by its interpreter (/bin/sh <script> <folder>), yet the user knows it by its name.
const viewer = path.join(path.dirname(state), 'session-users-visualizador');
fs.writeFileSync(viewer, '#!/bin/sh\nwhile [ -d "$1" ]; do sleep 1; done\n', { mode: 0o755 });
after(() => fs.rmSync(viewer, { force: true }));

test('the user\'s programs that read the folder run on through the run\'s end and the next start; what the session started ends', { timeout: 800000 }, async () => {
  const port = await freePort();
  run = await startRun(state, port);
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  fs.writeFileSync(path.join(state, 'notas.txt'), 'cena 4: refazer\n');
  fs.writeFileSync(path.join(state, 'render.pid'), '12345\n');
  const notes = await follow(path.join(state, 'notas.txt'));
  const env = await follow(path.join(state, 'session.env'));
  const shown = await follow(path.join(state, 'footage'), viewer, []);
  const ae = Number(/\(pid (\d+)\)/.exec(host(state, 'open', 'after-effects'))[1]);

  await stopRun(run);
  await run.closed;
  for (const pid of [notes, env]) {
    assert.ok(alive(pid), `the end stopped the user's tail (pid ${pid})`);
    assert.ok(run.out.includes(leftAlone(pid)), `not said of pid ${pid}:\n${run.out}`);
  }
  assert.ok(alive(shown), 'the end stopped the user\'s viewer');
  assert.ok(run.out.includes(leftAlone(shown, 'session-users-visualizador')), `the viewer is not named so:\n${run.out}`);
  assert.ok(!alive(ae), 'After Effects, opened for the session, runs on');
  assert.ok(run.out.includes(`run: stopping After Effects (the fake machine's) (pid ${ae})\n`), run.out);
  assert.ok(run.out.includes(`run: nothing the session started in ${state} runs any more\n`), run.out);
  assert.equal(await backendStatus(state), 3);
  assert.equal(fs.readFileSync(path.join(state, 'notas.txt'), 'utf8'), 'cena 4: refazer\n');
  assert.equal(fs.readFileSync(path.join(state, 'render.pid'), 'utf8'), '12345\n', 'a file of the user\'s was removed');

  // The next run's start, with the user's programs reading the folder.
  run = await startRun(state, port);
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  assert.doesNotMatch(run.out, /stopping tail/, 'the start stopped a program of the user\'s');
  for (const pid of [notes, env]) assert.ok(alive(pid), `the start stopped the user's tail (pid ${pid})`);

  // Killed outright: the next run stops the servers it left, and only those.
  const hub = Number(fs.readFileSync(path.join(state, 'model-hub.pid'), 'utf8'));
  const killed = new Promise((r) => run.child.once('exit', r));
  run.child.kill('SIGKILL');
  await killed;
  run = await startRun(state, port);
  assert.ok(run.child, `scripts/run ended (${run.code}):\n${run.out}\n${run.err()}`);
  assert.match(run.out, new RegExp(`^run: stopping the model hub \\(pid ${hub}\\), left running by an earlier run`, 'm'));
  assert.doesNotMatch(run.out, /stopping tail/);
  for (const pid of [notes, env]) assert.ok(alive(pid), `the takeover stopped the user's tail (pid ${pid})`);
});
