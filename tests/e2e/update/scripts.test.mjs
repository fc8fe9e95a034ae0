// "Scripts úteis" in the real window on a fake machine: one After Effects
// install with its user folder and DaVinci Resolve.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, makeRoot } from '../harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const JSX = fs.readFileSync(path.join(repo, 'hostscripts/Vudazeduraz.jsx'));
const LUA = fs.readFileSync(path.join(repo, 'hostscripts/Vudazeduraz.lua'));

const card = () => {
  const c = document.querySelector('#scr-grid .scr-card');
  return {
    text: c.textContent,
    pills: [...c.querySelectorAll('.pill')].map((p) => p.textContent),
    buttons: [...c.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
  };
};
const press = (app, label) =>
  app.exec((l) => [...document.querySelectorAll('#scr-grid button')].find((b) => b.textContent === l).click(), label);
const openPage = (app) => app.exec(() => document.querySelector('.rail .product[data-view="scripts"]').click());

test('install, state read back, an edited copy, removal', async () => {
  const root = makeRoot();
  const pf = path.join(root, 'pf');
  fs.mkdirSync(path.join(pf, 'Adobe', 'Adobe After Effects 2024', 'Support Files'), { recursive: true });
  fs.writeFileSync(path.join(pf, 'Adobe', 'Adobe After Effects 2024', 'Support Files', 'AfterFX.exe'), '');
  fs.mkdirSync(path.join(pf, 'Blackmagic Design', 'DaVinci Resolve'), { recursive: true });
  fs.writeFileSync(path.join(pf, 'Blackmagic Design', 'DaVinci Resolve', 'Resolve.exe'), '');
  fs.mkdirSync(path.join(root, 'roaming', 'Adobe', 'After Effects', '24.0'), { recursive: true });
  const aeFile = path.join(root, 'roaming', 'Adobe', 'After Effects', '24.0', 'Scripts', 'ScriptUI Panels', 'Vudazeduraz.jsx');
  const rsFile = path.join(root, 'roaming', 'Blackmagic Design', 'DaVinci Resolve', 'Support', 'Fusion', 'Scripts', 'Utility', 'Vudazeduraz.lua');

  const app = await startApp({ root, env: { ProgramW6432: pf, VRN_REGISTRY_HIVE: path.join(root, 'no-hive.json') } });
  try {
    await app.waitFor(() => typeof showView === 'function' && document.body.classList.contains('hub-mode'));
    await openPage(app);
    await app.waitFor(() => document.querySelectorAll('#scr-grid .scr-host').length === 2);
    let c = await app.exec(card);
    assert.deepEqual(c.pills, ['não instalado', 'não instalado']);
    assert.deepEqual(c.buttons, [['Instalar', false]]);
    assert.match(c.text, /Adobe After Effects 2024/);
    assert.match(c.text, /DaVinci Resolve/);
    assert.equal(await app.exec(() => document.getElementById('view-scripts').classList.contains('active')), true);

    await press(app, 'Instalar');
    await app.waitFor(() => document.getElementById('toast').textContent.startsWith('Vudazeduraz instalado'));
    assert.equal(await app.exec(() => document.getElementById('toast').textContent),
      'Vudazeduraz instalado em Adobe After Effects 2024, DaVinci Resolve. Se o programa estiver aberto, feche e abra de novo.');
    await app.waitFor(() => document.querySelector('#scr-grid .pill') && document.querySelector('#scr-grid .pill').textContent === 'instalado');
    c = await app.exec(card);
    assert.deepEqual(c.pills, ['instalado', 'instalado']);
    assert.deepEqual(c.buttons, [['Remover', false], ['Instalado', true]]);
    assert.ok(fs.readFileSync(aeFile).equals(JSX));
    assert.ok(fs.readFileSync(rsFile).equals(LUA));

    // An edited copy asks for an update; the page reads the folders on every visit.
    fs.writeFileSync(aeFile, Buffer.concat([JSX, Buffer.from('\n')]));
    await openPage(app);
    await app.waitFor(() => document.querySelector('#scr-grid .pill').textContent === 'atualizar');
    c = await app.exec(card);
    assert.deepEqual(c.pills, ['atualizar', 'instalado']);
    assert.deepEqual(c.buttons, [['Remover', false], ['Atualizar', false]]);

    await press(app, 'Remover');
    await app.waitFor(() => document.getElementById('toast').textContent === 'Vudazeduraz removido.');
    await app.waitFor(() => document.querySelector('#scr-grid .pill').textContent === 'não instalado');
    assert.equal(fs.existsSync(aeFile), false);
    assert.equal(fs.existsSync(rsFile), false);
  } finally {
    await app.close();
  }
});
