// The bridge between page and core: round trips, errors, and the one
// ordered channel for answers and events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.mjs';

let app;
before(async () => {
  app = await startApp();
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
});
after(async () => { await app?.close(); });

test('a command answers its value through the pools and on the main thread', async () => {
  const value = { s: 'ação ✓', n: 12, f: 1.5, list: [1, null, true], nested: { k: 'v' } };
  assert.deepEqual(await app.invoke('test_echo', { value }), { ok: true, value });
  assert.deepEqual(await app.invoke('test_echo_sync', { value: 'x' }), { ok: true, value: 'x' });
  assert.deepEqual(await app.invoke('test_echo', {}), { ok: true, value: null });
});

test('failures reach the page as the core wrote them', async () => {
  assert.deepEqual(await app.invoke('test_fail'), { ok: false, error: 'falhou de propósito' });
  assert.deepEqual(await app.invoke('nao_existe', {}), { ok: false, error: 'Command nao_existe not found' });
  const bad = await app.invoke('test_burst', { count: 'x', tag: 't' });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /^invalid args `count` for command `test_burst`: invalid type: string "x", expected i64$/);
  // The page helper hands the bridge's promise through unchanged.
  const viaHelper = await app.execAsync(() => invoke('nao_existe').then(() => 'resolved', (e) => e));
  assert.equal(viaHelper, 'Command nao_existe not found');
});

test('an answer never overtakes the events sent before it', async () => {
  const r = await app.execAsync(async () => {
    const seen = [];
    const unlisten = await window.__VRN__.listen('test-burst', (e) => seen.push(e.payload));
    const counts = {};
    const calls = ['a', 'b', 'c', 'd'].map((tag) =>
      window.__VRN__.invoke('test_burst', { count: 150, tag }).then((n) => {
        counts[tag] = seen.filter((p) => p.tag === tag).length;
        return n;
      }));
    const answers = await Promise.all(calls);
    unlisten();
    const inOrder = ['a', 'b', 'c', 'd'].every((tag) =>
      seen.filter((p) => p.tag === tag).every((p, i) => p.i === i));
    return { answers, counts, inOrder, total: seen.length };
  });
  assert.deepEqual(r.answers, [150, 150, 150, 150]);
  assert.deepEqual(r.counts, { a: 150, b: 150, c: 150, d: 150 });
  assert.equal(r.inOrder, true);
  assert.equal(r.total, 600);
});

test('listeners receive {event, payload} and stop after unlisten', async () => {
  const r = await app.execAsync(async () => {
    const got = [];
    const un = await window.__VRN__.listen('test-burst', (e) => got.push([e.event, e.payload.i]));
    await window.__VRN__.invoke('test_burst', { count: 2, tag: 'x' });
    un();
    await window.__VRN__.invoke('test_burst', { count: 2, tag: 'y' });
    return got;
  });
  assert.deepEqual(r, [['test-burst', 0], ['test-burst', 1]]);
});

test('a frame of the app gets the bridge and talks to the core', async () => {
  const r = await app.execAsync(() => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.style.display = 'none';
    f.src = 'theme-boot.js';
    f.onload = async () => {
      const bridge = f.contentWindow.__VRN__;
      if (!bridge) return resolve('no bridge');
      const v = await bridge.invoke('test_echo', { value: 'from frame' });
      f.remove();
      resolve(v);
    };
    document.body.appendChild(f);
  }));
  assert.equal(r, 'from frame');
});
