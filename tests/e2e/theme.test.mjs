// Themes: the picker, the stored choice, and the colours from the first
// frame after a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, makeRoot } from './harness.mjs';

const root = makeRoot();
let app;
after(async () => { await app?.close({ keepRoot: false }); });

const look = () => app.exec(() => ({
  attr: document.documentElement.getAttribute('data-theme'),
  hue: getComputedStyle(document.documentElement).getPropertyValue('--h').trim(),
  checked: Array.from(document.querySelectorAll('#theme-pick [data-theme]')).filter((b) => b.getAttribute('aria-checked') === 'true').map((b) => b.dataset.theme),
  stored: localStorage.getItem('vrn-theme'),
}));
const restart = async () => {
  await app.close({ keepRoot: true });
  app = await startApp({ root, keepRoot: true });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
};

test('a first start shows the default theme', async () => {
  app = await startApp({ root, keepRoot: true });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  assert.deepEqual(await look(), { attr: null, hue: '12', checked: ['rosa'], stored: null });
  // The boot script sits in the head, before anything is drawn.
  const order = await app.execAsync(async () => {
    const html = await (await fetch('index.html')).text();
    return [html.indexOf('theme-boot.js') < html.indexOf('<body'), html.indexOf('styles.css') < html.indexOf('theme-boot.js')];
  });
  assert.deepEqual(order, [true, true]);
});

test('the picker applies and stores the choice, and it survives a restart', async () => {
  await app.exec(() => document.querySelector('#theme-pick [data-theme="gelo"]').click());
  assert.deepEqual(await look(), { attr: 'gelo', hue: '246', checked: ['gelo'], stored: 'gelo' });
  await restart();
  assert.deepEqual(await look(), { attr: 'gelo', hue: '246', checked: ['gelo'], stored: 'gelo' });
  const accent = await app.exec(() => getComputedStyle(document.querySelector('.hub-dot.on')).backgroundColor);
  assert.match(accent, /^rgb\(\d+, \d+, 255\)$/);  // the indigo hue, not the coral default
  await app.exec(() => document.querySelector('#theme-pick [data-theme="acido"]').click());
  assert.deepEqual(await look(), { attr: 'acido', hue: '160', checked: ['acido'], stored: 'acido' });
  await app.exec(() => document.querySelector('#theme-pick [data-theme="rosa"]').click());
  assert.deepEqual(await look(), { attr: null, hue: '12', checked: ['rosa'], stored: 'rosa' });
});

test('a stored value that names no theme gives the default colours and no choice', async () => {
  await app.exec(() => localStorage.setItem('vrn-theme', 'neon'));
  await restart();
  assert.deepEqual(await look(), { attr: 'neon', hue: '12', checked: [], stored: 'neon' });
});

test('the wordmark is drawn letter by letter, the sixth on in the accent', async () => {
  const r = await app.exec(() => {
    const wm = document.querySelector('.rail .wordmark');
    const letters = Array.from(wm.children);
    const accent = getComputedStyle(document.querySelector('.hub-dot.on')).backgroundColor;
    return {
      text: letters.map((l) => l.textContent).join(''),
      count: letters.length,
      label: wm.getAttribute('aria-label'),
      coloured: letters.map((l) => getComputedStyle(l).color === accent),
    };
  });
  assert.equal(r.text, 'Varnotto');
  assert.equal(r.count, 8);
  assert.equal(r.label, 'Varnotto');
  assert.deepEqual(r.coloured, [false, false, false, false, false, true, true, true]);
});

test('headings and kickers follow the type scale', async () => {
  const r = await app.exec(() => {
    const card = document.createElement('div');
    card.className = 'card';
    card.innerHTML = '<h2>Aparência</h2><div class="kicker">Passe</div>';
    document.getElementById('main').appendChild(card);
    const pick = (el) => {
      const c = getComputedStyle(el);
      return [c.fontSize, c.fontWeight, Number(parseFloat(c.letterSpacing).toFixed(3)), c.textTransform, c.color, c.fontFamily.split(',')[0].trim().replace(/"/g, '')];
    };
    const out = { body: pick(document.body), title: pick(card.querySelector('h2')), kicker: pick(card.querySelector('.kicker')) };
    card.remove();
    return out;
  });
  // Card titles keep the headings' tight spacing (-0.035 em of 11.5 px);
  // kickers open up to 0.14 em of 10.5 px in the mono face.
  assert.deepEqual(r.title, ['11.5px', '500', -0.403, 'uppercase', 'rgb(168, 163, 181)', 'Geist']);
  assert.deepEqual(r.kicker, ['10.5px', '400', 1.47, 'uppercase', 'rgb(139, 134, 152)', 'Geist Mono']);
  assert.deepEqual(r.body.slice(0, 2), ['13.5px', '400']);
});
