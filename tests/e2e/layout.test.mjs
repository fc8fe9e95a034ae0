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
  await app.putSignInAway();
  await app.exec(() => showView('decupador'));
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
  // Every entry that shows only its icon names itself on hover, also one
  // added later (an "em breve" item).
  const untitled = () => app.exec(() => Array.from(document.querySelectorAll('.rail .product, .rail-home, .rail-link'))
    .filter((b) => b.getBoundingClientRect().width > 0 && !(b.title || '').trim())
    .map((b) => b.outerHTML.slice(0, 60)));
  assert.deepEqual(await untitled(), []);
  await app.exec(() => {
    const b = document.createElement('button');
    b.className = 'product soon';
    b.id = 'late-soon';
    b.innerHTML = '<span class="ico"></span><span class="product-text"><span class="product-name">Novo plugin</span></span>';
    document.getElementById('nav-soon').appendChild(b);
  });
  await app.waitFor(() => document.getElementById('late-soon').title === 'Novo plugin');
  await app.exec(() => document.getElementById('late-soon').remove());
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
  await app.waitFor(() => document.getElementById('rail').getBoundingClientRect().left >= 0);
  const open = await app.exec(() => {
    const box = (el) => el.getBoundingClientRect();
    const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const shown = (el) => getComputedStyle(el).display !== 'none';
    return {
      // Opaque: nothing of the page shows through the drawer.
      background: getComputedStyle(document.getElementById('rail')).backgroundColor,
      toggleOnLogo: meets(box(document.getElementById('rail-toggle')), box(document.querySelector('.rail .logo-mark'))),
      // A label shows only over its group's entries.
      labels: Array.from(document.querySelectorAll('.rail-label')).filter(shown).map((l) => {
        const nav = document.querySelector(`.rail-nav[data-group="${l.dataset.group}"]`);
        return [l.dataset.group, shown(nav) && nav.querySelectorAll('.product').length > 0];
      }),
    };
  });
  assert.deepEqual(open, { background: 'rgb(6, 5, 9)', toggleOnLogo: false, labels: [['tools', true]] });
  await app.exec(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  assert.equal(await app.exec(() => document.body.classList.contains('rail-open')), false);

  // Scrolled, the page passes under an opaque top bar that holds the menu
  // button, never under the button alone.
  const bar = await app.exec(() => {
    const main = document.getElementById('main');
    const tall = document.createElement('div');
    tall.style.height = '2000px';
    document.querySelector('.view.active').appendChild(tall);
    main.scrollTop = 400;
    const t = document.querySelector('.topbar').getBoundingClientRect();
    const b = document.getElementById('rail-toggle').getBoundingClientRect();
    const out = { scrolled: main.scrollTop > 0, barTop: t.top, holdsButton: b.top >= t.top && b.bottom <= t.bottom,
      background: getComputedStyle(document.querySelector('.topbar')).backgroundColor };
    main.scrollTop = 0;
    tall.remove();
    return out;
  });
  assert.deepEqual(bar, { scrolled: true, barTop: 0, holdsButton: true, background: 'rgb(6, 5, 9)' });
});

test('the window cannot be made smaller than 640 by 600', async () => {
  await resize(300, 300);
  await new Promise((r) => setTimeout(r, 300));
  const [w, h] = (await frame()).inner;
  assert.ok(w >= 640 && h >= 600, `${w}x${h}`);
});

test('the home screen at 640 by 600 shows its arrows, dots and hint, and no card cut by the window', async () => {
  await resize(640, 600, 640);
  await app.exec(() => showView('hub'));
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  // Cards fade and slide into place: wait for the layout to settle there.
  const seen = await app.waitFor(() => {
    const bottom = (sel) => document.querySelector(sel).getBoundingClientRect().bottom;
    const cut = Array.from(document.querySelectorAll('.hub-card')).filter((c) => {
      const r = c.getBoundingClientRect();
      return getComputedStyle(c).opacity !== '0' && (r.left < 0 || r.right > window.innerWidth);
    }).length;
    const controls = Math.max(bottom('#hub-prev'), bottom('#hub-dots'), bottom('.hub-hint'));
    return cut === 0 && controls <= window.innerHeight && { height: window.innerHeight, controls };
  });
  assert.ok(seen.controls <= seen.height);
});
