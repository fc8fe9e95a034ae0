// ctest-fixtures: backend
// ctest-timeout: 900
// The light studio in Chromium without the launcher: with ORLUMEN_SERVER the
// page talks to the backend itself under the launcher's policy; its file
// choosers open one at a time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveApp, openBrowser } from './chromium.mjs';
import { backendEnv, uniqueEmail } from '../account/backend.mjs';

let site, browser, page, dir;
const problems = [];

before(async () => {
  const env = backendEnv();
  const signup = await fetch(env.VRN_BACKEND_URL + '/auth/v1/signup', {
    method: 'POST', headers: { apikey: env.VRN_BACKEND_ANON_KEY, 'content-type': 'application/json' },
    body: JSON.stringify({ email: uniqueEmail('cromo'), password: 'senha-boa-1' }),
  }).then((r) => r.json());
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vrn-studio-browser-'));
  site = await serveApp({ backend: env.VRN_BACKEND_URL });
  browser = await openBrowser();
  page = await browser.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  await page.addInitScript((server) => { window.ORLUMEN_SERVER = server; }, {
    url: env.VRN_BACKEND_URL + '/', anonKey: env.VRN_BACKEND_ANON_KEY, accessToken: signup.access_token, userId: signup.user.id,
  });
  await page.goto(site.url);
  // The studio starts first; on a loaded machine's software rendering that takes a while.
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 400000 });
});
after(async () => {
  await browser?.close();
  await site?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('ORLUMEN_SERVER: server mode straight against the backend', async () => {
  assert.equal(await page.evaluate(() => document.body.dataset.mode), 'server');
  const week = await page.evaluate(() => window.__orlumen.open.map((c) => c.id).filter((id) => /^\d{4}-S\d\d-/.test(id)));
  assert.equal(week.length, 2);
  assert.equal(await page.evaluate(() => window.__orlumen.api.hasV3), true);
  assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused/.test(p)), []);
});

test('"Abrir cena…" clicked twice opens one chooser, busy until it has answered', async () => {
  const set = await page.evaluate(() => window.__orlumen.studio.studio.toJson());
  const file = path.join(dir, 'outra.orlumen');
  fs.writeFileSync(file, JSON.stringify({ format: 'orlumen-scene', version: 1, set: { ...set, backdrop: 'blue' } }));
  // The choosers the page asked for: its file input's clicks.
  await page.evaluate(() => {
    window.__chooser = 0;
    document.getElementById('st-open-file').addEventListener('click', () => { window.__chooser++; });
  });
  const first = page.waitForEvent('filechooser');
  await page.click('#st-open-scene');
  await page.click('#st-open-scene');
  assert.deepEqual(await page.evaluate(() => [window.__chooser, document.getElementById('st-open-scene').getAttribute('aria-busy')]),
    [1, 'true']);
  await (await first).setFiles(file);
  await page.waitForFunction(() => document.getElementById('ol-toast').textContent === 'Cena aberta: outra.orlumen');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('st-open-scene').hasAttribute('aria-busy'),
    window.__orlumen.studio.studio.toJson().backdrop]), [false, 'blue']);
  // Free again: the next click opens it again.
  const second = page.waitForEvent('filechooser');
  await page.click('#st-open-scene');
  assert.equal(await page.evaluate(() => window.__chooser), 2);
  await (await second).setFiles(file);
  await page.waitForFunction(() => !document.getElementById('st-open-scene').hasAttribute('aria-busy'));
});
