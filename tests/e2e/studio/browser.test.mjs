// ctest-fixtures: backend
// ctest-timeout: 600
// The light studio in Chromium without the launcher: with ORLUMEN_SERVER the
// page talks to the backend itself under the launcher's policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serveApp, openBrowser } from './chromium.mjs';
import { backendEnv, uniqueEmail } from '../account/backend.mjs';

test('ORLUMEN_SERVER: server mode straight against the backend', async () => {
  const env = backendEnv();
  const signup = await fetch(env.VRN_BACKEND_URL + '/auth/v1/signup', {
    method: 'POST', headers: { apikey: env.VRN_BACKEND_ANON_KEY, 'content-type': 'application/json' },
    body: JSON.stringify({ email: uniqueEmail('cromo'), password: 'senha-boa-1' }),
  }).then((r) => r.json());
  const site = await serveApp({ backend: env.VRN_BACKEND_URL });
  const browser = await openBrowser();
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
    await page.addInitScript((server) => { window.ORLUMEN_SERVER = server; }, {
      url: env.VRN_BACKEND_URL + '/', anonKey: env.VRN_BACKEND_ANON_KEY, accessToken: signup.access_token, userId: signup.user.id,
    });
    await page.goto(site.url);
    // The studio starts first; on a loaded machine's software rendering that takes a while.
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 400000 });
    assert.equal(await page.evaluate(() => document.body.dataset.mode), 'server');
    const week = await page.evaluate(() => window.__orlumen.open.map((c) => c.id).filter((id) => /^\d{4}-S\d\d-/.test(id)));
    assert.equal(week.length, 2);
    assert.equal(await page.evaluate(() => window.__orlumen.api.hasV3), true);
    assert.deepEqual(problems.filter((p) => /Content Security Policy|Refused/.test(p)), []);
  } finally {
    await browser.close();
    await site.close();
  }
});
