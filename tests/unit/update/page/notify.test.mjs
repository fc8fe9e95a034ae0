// The update and news pop-ups.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { page } from './harness.mjs';

const acctWith = (products) => ({ logged_in: true, me: { products } });

function notices({ products = [], states = {}, offer = null, storage = {}, launcher = '0.25.1' } = {}) {
  const p = page({ acct: acctWith(products), storage });
  p.handle('launcher_update_check', () => offer);
  p.handle('get_state', () => {
    if (states.get_state instanceof Error) throw states.get_state.message;
    return { launcher_version: launcher, payload_version: states.zeze ?? '' };
  });
  for (const [cmd, v] of Object.entries(states)) {
    if (cmd === 'get_state' || cmd === 'zeze') continue;
    p.handle(cmd, () => { if (v instanceof Error) throw v.message; return { downloaded: v }; });
  }
  p.load('update/update.js');
  p.load('update/notices.js');
  return p;
}

const rows = (p) => [...p.$('upd-list').children].map((li) => li.querySelector('.upd-row-text').textContent);

test('updNewer compares dotted numbers, missing pieces and non-numbers as 0', () => {
  const p = notices();
  const cases = [
    ['1.10.0', '1.9.0', true], ['1.9.0', '1.10.0', false], ['1.2', '1.2.0', false], ['1.2.0', '1.2', false],
    ['1.0.0-beta', '1.0.0', false], ['2.0', '1.99.99', true], ['1.0.1', '?', true], ['0.0.0', '?', false],
    ['1', '', true], [undefined, '0', false], ['1.0.0', '1.0.0', false],
  ];
  for (const [a, b, want] of cases) assert.equal(p.window.updNewer(a, b), want, `${a} vs ${b}`);
});

test('collects newer packages in table order with the launcher first', async () => {
  const p = notices({
    products: [
      { id: 'stabilizer', latest_version: '2.0.0' },
      { id: 'datamosh', latest_version: '1.4.0' },
      { id: 'zeze-rera', latest_version: '3.1.0' },
      { id: 'kinetto', latest_version: '1.0.0' },   // local is empty: never offered
      { id: 'tessaro', latest_version: '0.9.0' },   // local "?" counts as 0
      { id: 'glomara', latest_version: '1.0.0' },   // its state command fails
      { id: 'striamo' },                            // no latest version
      { id: 'decupador', latest_version: '1.2.0' }, // same as local
    ],
    states: {
      zeze: '3.0.9', dm_state: '1.3.9', kn_state: '', ts_state: '?', gm_state: new Error('falhou'),
      cr_state: '0.1.0', dc_state: '1.2', sz_state: '1.9.9',
    },
    offer: { version: '0.26.0', current: '0.25.1', notes: 'Novidades <img src=x onerror="window.__pwned=1">' },
  });
  await p.advance(1516);
  assert.ok(p.shown('upd-modal'));
  assert.equal(p.$('upd-title').textContent, '5 atualizações disponíveis');
  assert.deepEqual(rows(p), [
    'Varnotto 0.25.1 → 0.26.0 · Novidades <img src=x onerror="window.__pwned=1">',
    'Zeze Rera 3.0.9 → 3.1.0',
    'Vorideze 1.3.9 → 1.4.0',
    'Zevodorod ? → 0.9.0',
    'Zarazeradu 1.9.9 → 2.0.0',
  ]);
  assert.equal(p.$('upd-list').querySelector('img'), null, 'notes are text, never markup');
  assert.equal(p.window.__pwned, undefined);
  assert.equal(p.$('upd-modal').dataset.keys, 'varnotto@0.26.0,zeze-rera@3.1.0,datamosh@1.4.0,tessaro@0.9.0,stabilizer@2.0.0');
  // The state commands ran one after another, in table order.
  const order = p.calls.map((c) => c.cmd).filter((c) => c.endsWith('_state') || c === 'get_state');
  assert.deepEqual(order.slice(-7), ['get_state', 'dm_state', 'kn_state', 'ts_state', 'gm_state', 'dc_state', 'sz_state']);
});

test('no account data still lists the launcher, alone in the title', async () => {
  const p = notices({ offer: { version: '0.26.0', current: '0.25.1', notes: '' } });
  p.window.acct = null;
  await p.advance(1516);
  assert.equal(p.$('upd-title').textContent, 'Varnotto 0.26.0 disponível');
  assert.deepEqual(rows(p), ['Varnotto 0.25.1 → 0.26.0']);
});

test('"Agora não" snoozes the shown versions until the next start', async () => {
  let latest = '1.4.0';
  const p = notices({ states: { dm_state: '1.3.0' } });
  p.window.acct = { me: { products: [{ id: 'datamosh', get latest_version() { return latest; } }] } };
  await p.advance(1516);
  assert.equal(p.$('upd-title').textContent, 'Vorideze 1.4.0 disponível');
  p.click('upd-later');
  assert.equal(p.$('upd-modal').classList.contains('show'), false);
  await p.advance(260);
  assert.equal(p.$('upd-modal').hidden, true);

  await p.window.updCheck();
  assert.equal(p.$('upd-modal').hidden, true, 'the snoozed 1.4.0 stays hidden');
  latest = '1.4.1';
  await p.window.updCheck();
  await p.advance(16);
  assert.ok(p.shown('upd-modal'));
  assert.equal(p.$('upd-title').textContent, 'Vorideze 1.4.1 disponível');

  // The Escape key and a click on the backdrop snooze as well; a click on the card does not.
  p.$('upd-title').dispatchEvent(new p.window.MouseEvent('click', { bubbles: true }));
  assert.ok(p.shown('upd-modal'));
  p.document.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape' }));
  await p.advance(260);
  assert.equal(p.$('upd-modal').hidden, true);
  await p.window.updCheck();
  assert.equal(p.$('upd-modal').hidden, true);

  // A new page (a restart) forgets the snoozes.
  const again = notices({ states: { dm_state: '1.3.0' }, products: [{ id: 'datamosh', latest_version: '1.4.0' }] });
  await again.advance(1516);
  assert.ok(again.shown('upd-modal'));
});

test('"Atualizar" leads to the tool page button, or to the launcher chip', async () => {
  const p = notices({
    products: [{ id: 'datamosh', latest_version: '2.0.0' }, { id: 'decupador', latest_version: '2.0.0' }],
    states: { dm_state: '1.0.0', dc_state: '1.0.0' },
    offer: { version: '0.26.0', current: '0.25.1', notes: '' },
  });
  let installs = 0, downloads = 0;
  p.$('dm-btn-install').addEventListener('click', () => installs++);
  p.$('dc-btn-download').addEventListener('click', () => downloads++);
  p.$('dc-btn-download').disabled = true;
  p.answerConfirm(false);
  await p.advance(1516);
  const buttons = () => [...p.$('upd-list').querySelectorAll('button')];
  assert.deepEqual(buttons().map((b) => b.textContent), ['Atualizar', 'Atualizar', 'Atualizar']);

  buttons()[1].click();
  assert.deepEqual(p.views, ['datamosh']);
  assert.equal(p.$('upd-modal').classList.contains('show'), false);
  await p.advance(349);
  assert.equal(installs, 0);
  await p.advance(1);
  assert.equal(installs, 1);

  // What was taken up is not offered again while the versions read the same.
  await p.advance(300);
  await p.window.updCheck();
  await p.advance(16);
  assert.deepEqual(rows(p), ['Varnotto 0.25.1 → 0.26.0', 'Rivivuzev 1.0.0 → 2.0.0']);
  buttons()[1].click();
  await p.advance(350);
  assert.deepEqual(p.views, ['datamosh', 'decupador']);
  assert.equal(downloads, 0, 'a disabled button only shows the view');

  await p.advance(300);
  await p.window.updCheck();
  await p.advance(16);
  assert.deepEqual(rows(p), ['Varnotto 0.25.1 → 0.26.0']);
  buttons()[0].click();
  await p.settle();
  assert.equal(p.confirms.length, 1, 'the launcher row goes through the chip and its confirmation');
});

test('news show once after an update, then the update pop-up follows', async () => {
  const offer = { version: '0.26.0', current: '0.25.1', notes: '' };
  // First start: nothing stored, nothing shown, the version stored.
  let p = notices({ offer });
  await p.advance(900);
  assert.equal(p.window.localStorage.getItem('vrn-seen-version'), '0.25.1');
  assert.equal(p.$('news-modal').hidden, true);

  // The same version again: nothing.
  p = notices({ offer, storage: { 'vrn-seen-version': '0.25.1' } });
  await p.advance(900);
  assert.equal(p.$('news-modal').hidden, true);

  // A version without news: stored, nothing shown.
  p = notices({ launcher: '0.25.2', storage: { 'vrn-seen-version': '0.25.1' } });
  await p.advance(900);
  assert.equal(p.window.localStorage.getItem('vrn-seen-version'), '0.25.2');
  assert.equal(p.$('news-modal').hidden, true);

  // After an update: the news, and no update pop-up while they show.
  p = notices({ offer, storage: { 'vrn-seen-version': '0.24.0' } });
  await p.advance(916);
  assert.ok(p.shown('news-modal'));
  assert.equal(p.$('news-title').textContent, 'O que mudou na 0.25.1');
  assert.equal(p.$('news-list').children.length, p.eval('NEWS["0.25.1"].length'));
  assert.equal(p.window.localStorage.getItem('vrn-seen-version'), '0.25.1');
  await p.advance(600);
  assert.equal(p.$('upd-modal').hidden, true, 'one pop-up at a time');

  p.click('news-ok');
  assert.equal(p.$('news-modal').classList.contains('show'), false);
  await p.advance(260);
  assert.equal(p.$('news-modal').hidden, true);
  await p.advance(16);
  assert.ok(p.shown('upd-modal'), 'closing the news runs the update check');
});

test('news are skipped when get_state or the storage fail', async () => {
  const p = notices({ states: { get_state: new Error('sem estado') }, storage: { 'vrn-seen-version': '0.24.0' } });
  await p.advance(900);
  assert.equal(p.$('news-modal').hidden, true);
  assert.equal(p.window.localStorage.getItem('vrn-seen-version'), '0.24.0');

  const q = notices({ storage: { 'vrn-seen-version': '0.24.0' } });
  Object.defineProperty(q.window, 'localStorage', { get() { throw new Error('blocked'); } });
  await q.advance(900);
  assert.equal(q.$('news-modal').hidden, true);
});

test('checks asked for while one reads the versions never open the pop-up again after it was answered', async () => {
  const p = notices({ products: [{ id: 'datamosh', latest_version: '2.0.0' }] });
  // The tool's state answers only when the test lets it, as a busy program would.
  const pending = [];
  p.handle('dm_state', () => new Promise((resolve) => pending.push(() => resolve({ downloaded: '1.0.0' }))));
  const answerAll = async () => { while (pending.length) pending.shift()(); await p.settle(); };

  // The start-up check, the account's and the launcher's, all at once: one reading, one pop-up.
  const checks = [p.window.updCheck(), p.window.updCheck(), p.window.updCheck()];
  await p.settle();
  assert.equal(pending.length, 1, 'one check reads the versions');
  await answerAll();
  await Promise.all(checks);
  await p.advance(16);
  assert.ok(p.shown('upd-modal'));

  // "Atualizar" while another check is reading: the pop-up stays closed.
  await p.advance(300);
  const late = p.window.updCheck();
  p.$('upd-list').querySelector('button').click();
  await p.advance(1);
  await answerAll();
  await late;
  await p.advance(400);
  assert.equal(p.$('upd-modal').hidden, true);
  assert.equal(p.$('upd-modal').classList.contains('show'), false);
  assert.deepEqual(p.views, ['datamosh']);

  // A check while its download runs still reads 1.0.0: what was taken up is
  // not offered again; a newer release is.
  let next = p.window.updCheck();
  await answerAll();
  await next;
  await p.advance(16);
  assert.equal(p.$('upd-modal').hidden, true);
  p.window.acct = acctWith([{ id: 'datamosh', latest_version: '2.0.1' }]);
  next = p.window.updCheck();
  await answerAll();
  await next;
  await p.advance(16);
  assert.ok(p.shown('upd-modal'));
  assert.deepEqual(rows(p), ['Vorideze 1.0.0 → 2.0.1']);
});
