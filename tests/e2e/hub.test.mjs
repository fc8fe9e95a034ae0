// The home screen and the rail: the carousel, entering areas, and what the
// hub remembers across a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, makeRoot } from './harness.mjs';

const root = makeRoot();
let app;
after(async () => { await app?.close({ keepRoot: false }); });

const key = (k) => app.exec((name) => document.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true })), k);
const state = () => app.exec(() => ({
  hub: document.body.classList.contains('hub-mode'),
  active: Array.from(document.querySelectorAll('.view.active')).map((v) => v.id),
  on: Array.from(document.querySelectorAll('.hub-card')).findIndex((c) => c.classList.contains('on')),
  d: Array.from(document.querySelectorAll('.hub-card')).map((c) => Number(c.style.getPropertyValue('--d'))),
  far: Array.from(document.querySelectorAll('.hub-card')).map((c) => c.classList.contains('far')),
  groups: Array.from(document.querySelectorAll('.rail nav[data-group]')).filter((n) => !n.hidden).map((n) => n.dataset.group),
  stored: JSON.parse(localStorage.getItem('vrn.hub') || '{}'),
}));

test('the window opens on the home screen with the five areas', async () => {
  app = await startApp({ root, keepRoot: true });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  const s = await state();
  assert.deepEqual(s.active, ['view-hub']);
  assert.equal(s.on, 0);
  assert.deepEqual(s.d, [0, 1, 2, -2, -1]);  // the last area sits left of the first
  assert.deepEqual(s.far, [false, false, true, true, false]);
  const names = await app.exec(() => Array.from(document.querySelectorAll('.hub-card .hub-name')).map((n) => n.textContent));
  assert.deepEqual(names, ['Ferramentas', 'Lumbrex', 'Orlumen', 'Scripts úteis', 'Comunidade']);
  assert.equal(await app.exec(() => document.title), 'Varnotto');
  // The window opens 720 pixels high: the short stage, with cards as wide as ever.
  const box = await app.exec(() => {
    const card = document.querySelector('.hub-card.on');
    return [document.getElementById('hub-stage').offsetHeight, card.offsetWidth, card.offsetHeight];
  });
  assert.deepEqual(box, [420, 410, 390]);
});

test('a view outside the areas opened at first start enters the first area', async () => {
  await app.exec(() => showView('account'));
  const s = await state();
  assert.deepEqual(s.active, ['view-account']);
  assert.deepEqual(s.groups, ['tools']);
  assert.equal(s.stored.group, 'tools');
  await app.exec(() => showView('hub'));
  assert.equal((await state()).hub, true);
});

test('a wheel gesture moves one card per step and holds the page only for a step', async () => {
  // Each row: the event's deltas, the milliseconds since the previous event,
  // then the centred card and whether the page's scrolling was held. The
  // page's clock is the test's: how busy the machine is changes nothing.
  const rows = [
    [{ deltaY: 5 }, 1000, 0, false],                   // too small
    [{ deltaY: 40 }, 10, 1, true],
    [{ deltaY: 40 }, 16, 1, false],                    // the same gesture, too soon
    [{ deltaY: 40 }, 300, 1, false],                   // still within the step
    [{ deltaX: -30, deltaY: 10 }, 420, 0, true],       // mostly sideways: the horizontal delta
    [{ deltaX: 3, deltaY: -20 }, 420, 4, true],
    [{ deltaX: -7, deltaY: 6 }, 420, 4, false],        // below 8 either way
    [{ deltaY: 100 }, 10, 0, true],                    // a step after an ignored event
  ];
  const got = await app.exec((rows) => {
    const real = performance.now;
    let t = real.call(performance);
    performance.now = () => t;
    try {
      return rows.map(([d, after]) => {
        t += after;
        const e = new WheelEvent('wheel', { ...d, bubbles: true, cancelable: true });
        document.getElementById('hub-stage').dispatchEvent(e);
        const on = [...document.querySelectorAll('.hub-card')].findIndex((c) => c.classList.contains('on'));
        return [on, e.defaultPrevented];
      });
    } finally {
      performance.now = real;
    }
  }, rows);
  assert.deepEqual(got, rows.map((r) => [r[2], r[3]]));
});

test('keys typed into a text field leave the carousel alone', async () => {
  const r = await app.exec(() => {
    const input = document.createElement('input');
    document.getElementById('view-hub').appendChild(input);
    const keys = ['ArrowLeft', 'ArrowRight', 'Enter'].map((k) => {
      const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
      input.dispatchEvent(e);
      return e.defaultPrevented;
    });
    input.remove();
    return keys;
  });
  assert.deepEqual(r, [false, false, false]);
  const s = await state();
  assert.equal(s.on, 0);
  assert.equal(s.hub, true);
});

test('arrows and keys move the carousel; Enter enters the area', async () => {
  await key('ArrowLeft');
  assert.equal((await state()).on, 4);
  await key('ArrowRight');
  await key('ArrowRight');
  assert.equal((await state()).on, 1);
  await app.exec(() => document.getElementById('hub-next').click());
  await app.exec(() => document.getElementById('hub-prev').click());
  assert.equal((await state()).on, 1);
  await key('Enter');
  const s = await state();
  assert.equal(s.hub, false);
  assert.deepEqual(s.active, ['view-datamosh']);
  assert.deepEqual(s.groups, ['creative']);
  assert.equal(s.stored.group, 'creative');
  assert.equal(s.stored.last_creative, 'datamosh');
});

test('the rail navigates inside an area and back home', async () => {
  await app.exec(() => document.querySelector('.rail .product[data-view="kinetto"]').click());
  let s = await state();
  assert.deepEqual(s.active, ['view-kinetto']);
  assert.equal(s.stored.last_creative, 'kinetto');
  assert.equal(await app.exec(() => document.querySelector('.rail .product.active').dataset.view), 'kinetto');
  // A view of another area switches the rail to that area.
  await app.exec(() => showView('stabilizer'));
  s = await state();
  assert.deepEqual(s.groups, ['tools']);
  assert.deepEqual(s.active, ['view-stabilizer']);
  // Outside the home screen the carousel's keys do nothing.
  await key('ArrowRight');
  await key('Enter');
  s = await state();
  assert.deepEqual(s.active, ['view-stabilizer']);
  assert.equal(s.on, 1);
  await app.exec(() => document.getElementById('rail-home').click());
  s = await state();
  assert.equal(s.hub, true);
  assert.deepEqual(s.active, ['view-hub']);
});

test('an "em breve" item rebuilds the cards; a status text does not', async () => {
  const foot = () => app.exec(() => document.querySelectorAll('.hub-card')[1].querySelector('.hub-count').textContent);
  const before = await foot();
  await app.exec(() => {
    window.__card = document.querySelectorAll('.hub-card')[1];
    document.getElementById('kn-nav-meta').textContent = 'instalado';
  });
  await app.execAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await app.exec(() => window.__card === document.querySelectorAll('.hub-card')[1]), true);
  await app.exec(() => {
    const b = document.createElement('button');
    b.className = 'product soon';
    b.dataset.view = 'soon';
    b.textContent = 'Novo';
    document.getElementById('nav-soon-creative').appendChild(b);
  });
  await app.waitFor((prev) => document.querySelectorAll('.hub-card')[1].querySelector('.hub-count').textContent !== prev, { args: [before] });
  const after = await foot();
  const k = (t) => Number((t.match(/· (\d+) em breve/) || [0, 0])[1]);
  assert.equal(k(after), k(before) + 1);
  assert.match(after, /^5 itens/);
});

test('a view in two areas belongs to the first; a remembered view that is gone gives the first released item', async () => {
  // The creative area already holds an "em breve" item for the view soon.
  await app.exec(() => {
    const b = document.createElement('button');
    b.className = 'product soon';
    b.dataset.view = 'soon';
    document.getElementById('nav-soon').appendChild(b);
    showView('kinetto');
  });
  assert.deepEqual((await state()).groups, ['creative']);
  await app.exec(() => document.querySelector('#nav-soon-creative .product').click());
  let s = await state();
  assert.deepEqual(s.active, ['view-soon']);
  assert.deepEqual(s.groups, ['tools']);

  await app.exec(() => {
    const h = JSON.parse(localStorage.getItem('vrn.hub'));
    h.last_creative = 'sumiu';
    localStorage.setItem('vrn.hub', JSON.stringify(h));
    showView('hub');
    document.querySelectorAll('.hub-dot')[1].click();
    document.querySelectorAll('.hub-card')[1].click();
  });
  s = await state();
  assert.deepEqual(s.active, ['view-datamosh']);
  assert.deepEqual(s.groups, ['creative']);
  // Leave the remembered places as the restart below expects them.
  await app.exec(() => { showView('kinetto'); showView('stabilizer'); });
});

test('the shared helpers: pills as text, install-state pairs, data-product, toast', async () => {
  const r = await app.exec(() => {
    const p = pill('<b>x</b>', 'ok');
    return {
      pill: [p.className, p.textContent, p.children.length],
      labels: STATE_LABEL,
      products: Array.from(document.querySelectorAll('.rail .product:not(.soon)')).every((b) => b.dataset.product),
      orlumen: document.querySelector('[data-view="orlumen"]').dataset.product,
    };
  });
  assert.deepEqual(r.pill, ['pill ok', '<b>x</b>', 0]);
  assert.deepEqual(r.labels, {
    atualizado: ['instalado', 'ok'], desatualizado: ['desatualizado', 'warn'],
    ausente: ['não instalado', 'off'], desconhecido: ['?', 'off'],
  });
  assert.equal(r.products, true);
  assert.equal(r.orlumen, 'orlumen');
  const t = await app.exec(() => {
    toast('um');
    toast('<i>dois</i>', true);
    const el = $('toast');
    return [el.textContent, el.classList.contains('err'), el.classList.contains('show'), el.children.length];
  });
  assert.deepEqual(t, ['<i>dois</i>', true, true, 0]);
});

test('the tab glow sits under the active tab', async () => {
  const r = await app.exec(() => {
    const bar = document.createElement('div');
    bar.className = 'tabs';
    for (const [t, on] of [['Status', false], ['Configurações', true]]) {
      const b = document.createElement('button');
      b.className = 'tab' + (on ? ' active' : '');
      b.textContent = t;
      bar.appendChild(b);
    }
    document.body.appendChild(bar);
    tabGlow();
    const g = bar.querySelector('.tab-glow');
    const out = [g.style.transform, g.style.width, bar.children[1].offsetLeft + 'px', bar.children[1].offsetWidth + 'px'];
    bar.remove();
    return out;
  });
  assert.equal(r[0], `translateX(${r[2]})`);
  assert.equal(r[1], r[3]);
});

test('after a restart the hub centres the last area and reopens its last view', async () => {
  await app.close({ keepRoot: true });
  app = await startApp({ root, keepRoot: true });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  // The last area entered was the tools (through the stabilizer's view).
  assert.equal((await state()).on, 0);
  await key('Enter');
  assert.deepEqual((await state()).active, ['view-stabilizer']);
  await app.exec(() => document.getElementById('rail-home').click());
  await key('ArrowRight');
  await key('Enter');
  assert.deepEqual((await state()).active, ['view-kinetto']);
});
