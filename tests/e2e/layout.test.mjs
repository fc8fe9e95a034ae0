// The frame at the window's widths: icon rail, full rail, drawer; and the
// window's minimum size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.mjs';

let app;
before(async () => {
  app = await startApp();
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  // Leave the home screen so the rail shows.
  await app.exec(() => { document.getElementById('auth').hidden = true; showView('decupador'); });
});
after(async () => { await app?.close(); });

const frame = () => app.exec(() => {
  const rail = document.getElementById('rail');
  const r = rail.getBoundingClientRect();
  const links = Array.from(rail.querySelectorAll('.rail-link'));
  const drawnText = (el) => {
    let text = '';
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      if (range.getClientRects().length) text += n.textContent;
    }
    return text.trim();
  };
  return {
    inner: [window.innerWidth, window.innerHeight],
    railWidth: Math.round(r.width),
    railLeft: Math.round(r.left),
    toggle: getComputedStyle(document.getElementById('rail-toggle')).display !== 'none',
    names: getComputedStyle(document.querySelector('.rail .product .product-text')).display !== 'none',
    // The link buttons: the texts they draw, whether each draws an icon,
    // and whether they sit one under the other.
    linkTexts: links.map(drawnText).filter(Boolean),
    linkIcons: links.every((b) => b.querySelector('svg')?.getBoundingClientRect().width > 0),
    linksStacked: links.map((b) => b.getBoundingClientRect()).every((r, i, all) => i === 0 || r.top >= all[i - 1].bottom),
  };
});
const resize = async (w, h, expectWidth) => {
  await app.setSize(w, h);
  if (expectWidth) await app.waitFor((x) => window.innerWidth === x, { args: [expectWidth] });
};

test('at 1120 pixels the rail shows icons only', async () => {
  const f = await frame();
  assert.deepEqual(f.inner, [1120, 720]);
  assert.equal(f.railWidth, 80);
  assert.equal(f.names, false);
  assert.equal(f.toggle, false);
  // The link buttons too are icons only, one under the other.
  assert.deepEqual(f.linkTexts, []);
  assert.equal(f.linkIcons, true);
  assert.equal(f.linksStacked, true);
});

test('wider than 1240 pixels the rail is full', async () => {
  await resize(1300, 760, 1300);
  const f = await frame();
  assert.equal(f.railWidth, 268);
  assert.equal(f.names, true);
  assert.deepEqual(f.linkTexts, ['Tutoriais', 'Bug']);
});

test('at 860 pixels or less the rail becomes a drawer behind the menu button', async () => {
  await resize(800, 700, 800);
  // Off screen to the left once its slide has ended.
  await app.waitFor(() => {
    const r = document.getElementById('rail').getBoundingClientRect();
    return r.right <= 1;
  });
  const f = await frame();
  assert.equal(f.toggle, true);
  assert.equal(f.railWidth, 272);
  assert.deepEqual(f.linkTexts, ['Tutoriais', 'Bug']);
  await app.exec(() => document.getElementById('rail-toggle').click());
  assert.equal(await app.exec(() => document.body.classList.contains('rail-open')), true);
  await app.exec(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  assert.equal(await app.exec(() => document.body.classList.contains('rail-open')), false);
});

test('the window cannot be made smaller than 640 by 600', async () => {
  await resize(300, 300);
  await new Promise((r) => setTimeout(r, 300));
  const [w, h] = (await frame()).inner;
  assert.ok(w >= 640 && h >= 600, `${w}x${h}`);
});
