// ctest-fixtures: backend
// ctest-timeout: 900
// The light studio's frame in the real window: nothing loads before its rail
// entry is used; signed out it runs on this computer, signed in on the
// backend with the week's challenges.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appOnBackend, uniqueEmail } from '../account/backend.mjs';

test('the frame loads on first use, in local mode signed out and on the backend signed in', async () => {
  const app = await appOnBackend();
  try {
    assert.equal(await app.exec(() => document.getElementById('orlumen-frame').getAttribute('src')), null);
    await app.exec(() => document.querySelector('.rail .product[data-view="orlumen"]').click());
    assert.equal(await app.exec(() => document.getElementById('orlumen-frame').getAttribute('src')), 'orlumen/index.html');
    const ready = () => {
      const d = document.getElementById('orlumen-frame').contentDocument;
      return d && d.body && d.body.dataset.ready === '1' && d.body.dataset.mode;
    };
    assert.equal(await app.waitFor(ready, { timeout: 400000 }), 'local');
    // Later clicks only show the view: the page in the frame stays.
    await app.exec(() => { document.getElementById('orlumen-frame').contentWindow.__kept = 1; });
    await app.exec(() => document.querySelector('.rail .product[data-view="orlumen"]').click());
    assert.equal(await app.exec(() => document.getElementById('orlumen-frame').contentWindow.__kept), 1);
    const tabs = await app.exec(() => Array.from(document.getElementById('orlumen-frame').contentDocument
      .querySelectorAll('.ol-tab')).map((b) => [b.textContent, b.hidden]));
    assert.deepEqual(tabs, [['Estúdio', false], ['Trilha', false], ['Desafios', false], ['Votação', false],
      ['Ranking', false], ['Perfil', false], ['Admin', true]]);

    // Signed in, the next load of the frame uses the backend.
    const r = await app.invoke('account_signup', { email: uniqueEmail('estudio'), password: 'senha-boa-1' });
    assert.equal(r.ok, true, JSON.stringify(r));
    await app.exec(() => {
      const f = document.getElementById('orlumen-frame');
      f.contentDocument.body.dataset.ready = '';  // the old page must not answer for the new one
      f.contentWindow.location.reload();
    });
    assert.equal(await app.waitFor(ready, { timeout: 400000 }), 'server');
    const open = await app.exec(() => document.getElementById('orlumen-frame').contentWindow.__orlumen.open
      .map((c) => [c.kind, c.id]));
    // The week's two, whatever else administrators opened.
    const week = open.filter(([, id]) => /^\d{4}-S\d\d-(extra-)?[a-z]+$/.test(id)).map(([k]) => k);
    assert.deepEqual(week, ['semanal', 'extra'], JSON.stringify(open));
  } finally {
    await app.close();
  }
});
