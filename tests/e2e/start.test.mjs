// Start and end of the program: a window that cannot open, and closing it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, binaryPath, makeRoot, appEnv, waitUntil } from './harness.mjs';

// A start the user can mend is said in words and ends with status 1, as a
// program that cannot go on does: never an abort, which a terminal reports as
// "Aborted" (and may dump a core) after the program's own words.
test('without a display the start fails with its text and status 1, never an abort', async (t) => {
  const cases = [
    { name: 'no display at all', display: undefined },
    { name: 'a DISPLAY that names no display', display: ':59999' },
  ];
  for (const { name, display } of cases) {
    await t.test(name, () => {
      const root = makeRoot();
      const env = appEnv(root);
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      if (display) env.DISPLAY = display;
      const r = spawnSync(binaryPath(), ['--qualquer', '-elevated-op'], { env, encoding: 'utf8', timeout: 20000 });
      fs.rmSync(root, { recursive: true, force: true });
      assert.equal(r.stderr, 'erro ao iniciar o Varnotto: não foi possível abrir a tela (DISPLAY)\n');
      assert.deepEqual({ status: r.status, signal: r.signal }, { status: 1, signal: null });
    });
  }
});

test('closing the window ends the program with 0', async () => {
  const root = makeRoot();
  const exitFile = path.join(root, 'exit-status');
  const app = await startApp({ root, exitFile, keepRoot: true });
  try {
    await app.waitFor(() => document.body.classList.contains('hub-mode'));
    // The window as configured: its title and starting size.
    assert.equal(await app.exec(() => document.title), 'Varnotto');
    const size = await app.exec(() => [window.innerWidth, window.innerHeight]);
    assert.deepEqual(size, [1120, 720]);
    // The document as served, before any of its scripts has run, already
    // paints the home screen (no view flashes before it).
    const first = await app.execAsync(() => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-same-origin');
      f.style.cssText = 'position:fixed;left:0;top:0;width:1120px;height:720px;border:0;opacity:0';
      f.onload = () => {
        const d = f.contentDocument;
        const shown = (el) => f.contentWindow.getComputedStyle(el).display !== 'none';
        const out = {
          scripts: typeof f.contentWindow.showView,
          views: Array.from(d.querySelectorAll('.view')).filter(shown).map((v) => v.id),
          rail: shown(d.getElementById('rail')),
        };
        f.remove();
        resolve(out);
      };
      f.src = 'index.html';
      document.body.appendChild(f);
    }));
    assert.deepEqual(first, { scripts: 'undefined', views: ['view-hub'], rail: false });
    await app.closeWindow();
    await waitUntil(() => fs.existsSync(exitFile), 'the program to end');
    assert.equal(fs.readFileSync(exitFile, 'utf8').trim(), '0');
  } finally {
    await app.close({ keepRoot: false });
  }
});
