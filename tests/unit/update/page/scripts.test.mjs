// The "Scripts úteis" page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { page } from './harness.mjs';

const entry = (hosts) => [{ id: 'organizador', name: 'Vudazeduraz', version: '1.0.0', hosts }];
const AE = (state) => ({ host: 'Adobe After Effects 2024', kind: 'ae', state });
const RS = (state) => ({ host: 'DaVinci Resolve', kind: 'resolve', state });

function scriptsPage(state) {
  const p = page();
  p.handle('scripts_state', () => state());
  p.load('scripts/scripts.js');
  return p;
}

const card = (p) => p.$('scr-grid').querySelector('.scr-card');
const buttons = (p) => [...card(p).querySelectorAll('button')].map((b) => [b.textContent, b.disabled]);

test('cards follow the states of each place', async () => {
  let hosts = [];
  const p = scriptsPage(() => entry(hosts));
  assert.equal(p.$('scr-grid').textContent.trim(), 'Carregando…');

  const cases = [
    [[], [['Instalar', true]], 'Nenhum After Effects nem DaVinci Resolve encontrado neste computador.'],
    [[AE('ausente'), RS('ausente')], [['Instalar', false]], null],
    [[AE('atualizado'), RS('ausente')], [['Remover', false], ['Atualizar', false]], null],
    [[AE('desatualizado'), RS('atualizado')], [['Remover', false], ['Atualizar', false]], null],
    [[AE('atualizado'), RS('atualizado')], [['Remover', false], ['Instalado', true]], null],
  ];
  for (const [h, want, none] of cases) {
    hosts = h;
    p.click('rail-scripts');
    await p.settle();
    assert.deepEqual(buttons(p), want, JSON.stringify(h));
    if (none) assert.equal(card(p).querySelector('.scr-none').textContent, none);
  }

  const c = card(p);
  assert.equal(c.querySelector('.scr-name').textContent, 'Vudazeduraz');
  assert.equal(c.querySelector('.scr-version').textContent, 'v1.0.0');
  assert.match(c.querySelector('.scr-desc').textContent, /^Arruma o projeto inteiro de uma vez/);
  const legend = [...c.querySelectorAll('.scr-legend-item')].map((li) => li.textContent);
  assert.equal(legend.length, 10);
  assert.equal(legend[0], '01 Comps / Timelines');
  assert.equal(legend[9], '99 Não usados');
  assert.equal(c.querySelector('.scr-swatch').style.background, 'rgb(155, 108, 255)');
  const hostsShown = [...c.querySelectorAll('.scr-host')].map((li) => [
    li.querySelector('b').textContent, li.querySelector('.scr-hint').textContent, li.querySelector('.pill').className,
    li.querySelector('.pill').textContent]);
  assert.deepEqual(hostsShown, [
    ['Adobe After Effects 2024', 'After: Janela > Vudazeduraz.jsx (painel encaixável). Um Ctrl+Z desfaz tudo.', 'pill ok', 'instalado'],
    ['DaVinci Resolve', 'DaVinci: Workspace > Scripts > Vudazeduraz. Nada é apagado do disco nem das timelines.', 'pill ok', 'instalado'],
  ]);

  hosts = [AE('desatualizado'), RS('ausente')];
  p.click('rail-scripts');
  await p.settle();
  assert.deepEqual([...card(p).querySelectorAll('.pill')].map((x) => [x.textContent, x.className]),
    [['atualizar', 'pill warn'], ['não instalado', 'pill off']]);
});

test('a script the page has no description for shows without one', async () => {
  const p = scriptsPage(() => [{ id: 'outro', name: '<i>X</i>', version: '2', hosts: [AE('ausente')] }]);
  p.click('rail-scripts');
  await p.settle();
  assert.equal(card(p).querySelector('.scr-desc'), null);
  assert.equal(card(p).querySelector('.scr-legend'), null);
  assert.equal(card(p).querySelector('.scr-name').textContent, '<i>X</i>');
  assert.equal(card(p).querySelector('i'), null);
});

test('install and remove: busy card, the answer as a notice, then fresh cards', async () => {
  let hosts = [AE('ausente'), RS('ausente')];
  const p = scriptsPage(() => entry(hosts));
  let finish;
  p.handle('scripts_install', () => new Promise((resolve) => { finish = resolve; }));
  p.handle('scripts_uninstall', () => { throw '/x/Vudazeduraz.lua: Is a directory (os error 21)'; });
  p.click('rail-scripts');
  await p.settle();

  card(p).querySelector('button').click();
  await p.settle();
  assert.equal(card(p).querySelector('.scr-status').textContent, 'Instalando…');
  assert.deepEqual(buttons(p), [['Instalar', true]]);
  assert.deepEqual(p.calls.at(-1), { cmd: 'scripts_install', args: { id: 'organizador' } });

  hosts = [AE('atualizado'), RS('atualizado')];
  finish('Vudazeduraz instalado em Adobe After Effects 2024, DaVinci Resolve. Se o programa estiver aberto, feche e abra de novo.');
  await p.settle();
  assert.deepEqual(p.toasts.at(-1), {
    msg: 'Vudazeduraz instalado em Adobe After Effects 2024, DaVinci Resolve. Se o programa estiver aberto, feche e abra de novo.',
    err: false,
  });
  assert.deepEqual(buttons(p), [['Remover', false], ['Instalado', true]]);

  card(p).querySelector('button').click();
  assert.equal(card(p).querySelector('.scr-status').textContent, 'Removendo…');
  await p.settle();
  assert.deepEqual(p.toasts.at(-1), { msg: '/x/Vudazeduraz.lua: Is a directory (os error 21)', err: true });
  assert.equal(p.calls.filter((c) => c.cmd === 'scripts_state').length, 3);
});

test('a failing state call shows its text in one card', async () => {
  const p = scriptsPage(() => { throw 'algo deu errado'; });
  p.click('rail-scripts');
  await p.settle();
  const cards = p.$('scr-grid').querySelectorAll('.scr-card');
  assert.equal(cards.length, 1);
  assert.equal(cards[0].textContent, 'algo deu errado');
});
