// The news pop-up across restarts of the real window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, makeRoot } from '../harness.mjs';

test('no news on a first start; once after an update; stored as seen', async (t) => {
  const root = makeRoot();
  let app = await startApp({ root, keepRoot: true });
  try {
    // The news read the running version from the Zeze Rera state.
    const state = await app.invoke('get_state');
    if (!state.ok && /not found/.test(String(state.error))) {
      t.skip('get_state is not in the command table yet');
      await app.close({ keepRoot: false });
      app = null;
      return;
    }
    await app.waitFor(() => localStorage.getItem('vrn-seen-version') === '0.25.1');
    assert.equal(await app.exec(() => document.getElementById('news-modal').hidden), true);
    // As if the launcher ran 0.24.0 before this start.
    await app.exec(() => localStorage.setItem('vrn-seen-version', '0.24.0'));
  } finally {
    if (app) await app.close({ keepRoot: true });
  }
  if (!app) return;

  app = await startApp({ root });
  try {
    await app.waitFor(() => document.getElementById('news-modal').classList.contains('show'));
    const s = await app.exec(() => ({
      title: document.getElementById('news-title').textContent,
      items: document.querySelectorAll('#news-list li').length,
      seen: localStorage.getItem('vrn-seen-version'),
      upd: document.getElementById('upd-modal').hidden,
    }));
    assert.equal(s.title, 'O que mudou na 0.25.1');
    assert.equal(s.items, 2);
    assert.equal(s.seen, '0.25.1');
    assert.equal(s.upd, true);
    await app.exec(() => document.getElementById('news-ok').click());
    await app.waitFor(() => document.getElementById('news-modal').hidden);
  } finally {
    await app.close();
  }
});
