// A closed terminal ends the session whole, every time. scripts/run is typed
// into an interactive shell in a real terminal (tmux), one whose start-up
// file hooks the prompt as version managers do; once the session is served,
// with its window or without, the terminal is closed. Its hang-up reaches the
// run twice, the shell's to its job and the kernel's to the terminal's
// programs, at moments that vary from one close to the next: whatever their
// order, once the run has gone nothing the session started runs, its backend
// included. Several closes in a row, since one alone may fall on a lucky
// moment.
// ctest-timeout: 1800
// ctest-resource-lock: local_session
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitUntil } from '../harness.mjs';
import { alive, buildDir, repo, freshState, freePort, backendStatus, sessionProcesses } from './session.mjs';

const state = freshState('session-terminal');
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-terminal-'));
// A tmux server of the test's own, which no other tmux of the machine shares.
const socket = path.join(top, 'tmux');
const tmux = (...args) => execFileSync('tmux', ['-S', socket, ...args], { encoding: 'utf8' });

after(() => {
  try { tmux('kill-server'); } catch { /* none */ }
  for (const pid of sessionProcesses(state)) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  try { execFileSync(path.join(repo, 'backend', 'ctl'), ['stop', path.join(state, 'backend')], { stdio: 'ignore' }); } catch { /* none */ }
  fs.rmSync(top, { recursive: true, force: true });
});

const quoted = (s) => `'${s.replaceAll("'", "'\\''")}'`;

// The shell's start-up file: a prompt hook that runs a command at each
// prompt, as pyenv's and others' do.
const rc = path.join(top, 'bashrc');
fs.writeFileSync(rc, 'PS1="$ "\nprompt_hook() { local v; v=$(printf "%s" "${PWD##*/}"); }\nPROMPT_COMMAND=prompt_hook\n');

test('closing the run\'s terminal stops everything the session started, with its window and without, every time', { timeout: 1700000 }, async () => {
  const port = await freePort();
  const tries = [false, false, false, false, false, false, true, true];
  for (const [i, window] of tries.entries()) {
    const name = `t${i}`;
    const said = path.join(top, `${name}.out`);
    tmux('new-session', '-d', '-s', name, '-x', '200', '-y', '50', `bash --rcfile ${quoted(rc)} -i`);
    tmux('pipe-pane', '-t', name, '-o', `cat >> ${quoted(said)}`);
    const display = window ? 'env -u DISPLAY -u WAYLAND_DISPLAY ' : '';
    tmux('send-keys', '-t', name, `cd ${quoted(repo)} && ${display}VRN_STATE_DIR=${quoted(state)} VRN_BACKEND_PORT=${port} ` +
      `VRN_BUILD_DIR=${quoted(buildDir)} scripts/run${window ? '' : ' --no-window'}`, 'Enter');
    const text = () => (fs.existsSync(said) ? fs.readFileSync(said, 'utf8') : '');
    const served = window ? /run: the window opens \(pid (\d+)\)/ : /\] no window: the session is served/;
    await waitUntil(() => served.test(text()) || /session stops|could not open/.test(text()),
      `the session of try ${i + 1} to be served`, { timeout: 600000 });
    assert.match(text(), served, `try ${i + 1}: the session was not served:\n${text()}`);
    const runPid = Number(fs.readFileSync(path.join(state, 'run.lock'), 'utf8').split(' ')[0]);
    if (window) {
      const windowPid = Number(served.exec(text())[1]);
      await waitUntil(() => sessionProcesses(state).includes(windowPid), 'the window to carry the session\'s mark');
    }
    const started = sessionProcesses(state);
    assert.ok(started.length >= 4, `try ${i + 1}: the session's servers are not running: ${started}`);

    tmux('kill-window', '-t', name);
    await waitUntil(() => !alive(runPid), `the run (pid ${runPid}) to end with its terminal`, { timeout: 300000 });
    const left = sessionProcesses(state).map((pid) => {
      let cmd = '';
      try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' '); } catch { /* gone */ }
      return `${pid} ${cmd}`;
    });
    assert.deepEqual(left, [], `try ${i + 1} (${window ? 'with' : 'without'} its window): these run on after the ` +
      `terminal closed:\n${left.join('\n')}\nthe run said:\n${text()}`);
    assert.ok(started.every((pid) => !alive(pid)), `try ${i + 1}: a process of the session runs on`);
    assert.equal(await backendStatus(state), 3, `try ${i + 1}: the local backend runs on`);
  }
});
