// ctest-fixtures: backend
// ctest-resource-lock: stabilizer_package
// The stabilizer page's header in the real window against the local
// backend: no package, a downloaded one, a newer release offered to a
// signed-in user (and by the update notice), and the plug-in badge for a
// fake DaVinci Resolve without, with another and with the packaged plug-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { backendEnv, useBackend, uniqueEmail } from '../account/backend.mjs';
import { buildDir, payloadDir } from './sz.mjs';

let app;
let root;
const pf = () => path.join(root, 'pf');
const ofx = () => path.join(pf(), 'Common Files/OFX/Plugins/Zarazeradu.ofx.bundle/Contents/Win64/Zarazeradu.ofx');

// Publishes the szrender package as `version` (its zip and a VERSION file).
function publish(version) {
  const env = backendEnv();
  const dir = path.join(root, 'releases', version);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'VERSION'), version + '\n');
  const zip = fs.readdirSync(path.join(buildDir, 'peers')).find((f) => /^stabilizer-.*\.zip$/.test(f));
  const r = spawnSync(env.VRN_BACKEND_GATEWAY, ['publish', '--config', env.VRN_BACKEND_GATEWAY_CONFIG, 'stabilizer',
    version, 'linux', path.join(buildDir, 'peers', zip), path.join(dir, 'VERSION')], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

const header = () => {
  const el = (id) => document.getElementById(id);
  return {
    version: el('sz-badge-version').textContent,
    versionWarn: el('sz-badge-version').classList.contains('warn'),
    meta: el('sz-nav-meta').textContent,
    plugins: el('sz-badge-plugins').hidden ? null : el('sz-badge-plugins').textContent,
    pluginsKind: el('sz-badge-plugins').className,
    dot: el('sz-badge-plugins').querySelector('.sz-dot') ? el('sz-badge-plugins').querySelector('.sz-dot').className : null,
    tip: el('sz-badge-plugins').title,
    rail: el('sz-nav-dot').className,
    download: el('sz-btn-download').hidden ? null : el('sz-btn-download').textContent,
    install: el('sz-btn-install').hidden ? null : el('sz-btn-install').textContent,
    open: !el('sz-open').disabled,
  };
};

// Asks for the state again as a click on the rail entry does, and waits
// for its answer.
async function refreshed() {
  await app.exec(() => { window.__prevState = SZ.state.state; });
  await app.click('.rail .product[data-view="stabilizer"]');
  await app.waitFor(() => SZ.state.state && SZ.state.state !== window.__prevState);
  return app.exec(header);
}

async function toastIs(text) {
  await app.waitFor((t) => document.getElementById('toast').textContent === t, { args: [text], timeout: 60000 });
}

before(async () => {
  root = makeRoot();
  useBackend(root);
  app = await startApp({ root, env: { ProgramW6432: pf(), VRN_STABILIZER_PAYLOAD: '' } });
  await app.putSignInAway();
  await app.exec(() => showView('stabilizer'));
});
after(async () => { await app?.close(); });

test('the header from no package to an installed plug-in and an update', async () => {
  assert.ok(fs.existsSync(payloadDir), 'the szrender package is built');
  await app.waitFor(() => SZ.state.state);
  let h = await refreshed();
  assert.deepEqual(h, {
    version: 'não baixado', versionWarn: false, meta: 'estabiliza a câmera', plugins: null, pluginsKind: 'badge off',
    dot: 'sz-dot', tip: '', rail: 'dot', download: 'Baixar o Zarazeradu', install: null, open: false,
  });

  // Signed in, with 1.1.0 published: the download button gets it.
  const email = uniqueEmail('sz');
  const s = await app.invoke('account_signup', { email, password: 'senha-boa-1' });
  assert.equal(s.ok, true, JSON.stringify(s));
  publish('1.1.0');
  await app.execAsync(() => loadAccount());
  await app.putSignInAway();
  await app.watchButton('sz-btn-download');
  await app.click('#sz-btn-download');
  await toastIs('Zarazeradu 1.1.0 pronto.');
  await app.waitFor(() => document.getElementById('sz-badge-version').textContent === 'pacote 1.1.0');
  h = await app.buttonStates('sz-btn-download');
  assert.ok(h.some(([t, off]) => t === 'Baixando…' && off), JSON.stringify(h));
  h = await app.exec(header);
  assert.deepEqual(h, {
    version: 'pacote 1.1.0', versionWarn: false, meta: 'passe · 1.1.0', plugins: 'sem Resolve', pluginsKind: 'badge off',
    dot: 'sz-dot', tip: '', rail: 'dot', download: null, install: null, open: true,
  });

  // A DaVinci Resolve without the plug-in, then with another copy of it.
  fs.mkdirSync(path.join(pf(), 'Blackmagic Design/DaVinci Resolve'), { recursive: true });
  fs.writeFileSync(path.join(pf(), 'Blackmagic Design/DaVinci Resolve/Resolve.exe'), '');
  assert.deepEqual(await refreshed(), {
    version: 'pacote 1.1.0', versionWarn: false, meta: 'passe · 1.1.0', plugins: 'plugins não instalados',
    pluginsKind: 'badge off', dot: 'sz-dot', tip: 'DaVinci Resolve: não instalado', rail: 'dot', download: null,
    install: 'Instalar no Resolve', open: true,
  });
  fs.mkdirSync(path.dirname(ofx()), { recursive: true });
  fs.writeFileSync(ofx(), 'outro plug-in');
  h = await refreshed();
  assert.deepEqual([h.plugins, h.pluginsKind, h.dot, h.tip, h.rail, h.install],
    ['instalação parcial', 'badge warn', 'sz-dot warn', 'DaVinci Resolve: desatualizado', 'dot warn', 'Instalar no Resolve']);

  // A newer release for the signed-in user, from the home screen: the
  // update notice offers it, and the header shows it.
  await app.exec(() => showView('hub'));
  publish('1.2.0');
  await app.execAsync(() => loadAccount());
  await app.waitFor(() => document.getElementById('upd-modal').classList.contains('show'));
  const rows = await app.exec(() => Array.from(document.querySelectorAll('#upd-list .upd-row .upd-row-text'))
    .map((t) => t.textContent));
  const row = rows.findIndex((t) => t.startsWith('Zarazeradu'));
  assert.equal(rows[row], 'Zarazeradu 1.1.0 → 1.2.0');
  await app.execAsync(() => SZ.refresh());
  h = await app.exec(header);
  assert.deepEqual([h.version, h.versionWarn, h.download], ['pacote 1.1.0 · nova 1.2.0', true, 'Atualizar o Zarazeradu']);

  // Its button opens this view and presses the download.
  await app.click(`#upd-list .upd-row:nth-child(${row + 1}) button`);
  await toastIs('Zarazeradu 1.2.0 pronto.');
  assert.equal(await app.exec(() => document.getElementById('view-stabilizer').classList.contains('active')), true);
  h = await app.waitFor(() => document.getElementById('sz-badge-version').textContent === 'pacote 1.2.0' &&
    document.getElementById('sz-btn-download').hidden);
  assert.ok(h);

  // Installing puts the packaged plug-in into Resolve.
  await app.watchButton('sz-btn-install');
  await app.click('#sz-btn-install');
  await toastIs('Zarazeradu instalado em DaVinci Resolve. (versão 1.2.0)');
  await app.waitFor(() => document.getElementById('sz-badge-plugins').textContent === 'plugins instalados');
  h = await app.exec(header);
  assert.deepEqual([h.plugins, h.pluginsKind, h.dot, h.tip, h.rail, h.install, h.download],
    ['plugins instalados', 'badge', 'sz-dot ok', 'DaVinci Resolve: instalado', 'dot ok', null, null]);
  h = await app.buttonStates('sz-btn-install');
  assert.ok(h.some(([t, off]) => t === 'Instalando…' && off), JSON.stringify(h));
  assert.equal(fs.readFileSync(ofx(), 'utf8'), fs.readFileSync(path.join(payloadDir, 'Zarazeradu.ofx'), 'utf8'));

  // Signed out, a newer release is never offered.
  publish('1.3.0');
  assert.equal((await app.invoke('account_logout')).ok, true);
  await app.execAsync(() => loadAccount());
  await app.putSignInAway();
  await app.exec(() => showView('stabilizer'));
  h = await refreshed();
  assert.deepEqual([h.version, h.versionWarn, h.download], ['pacote 1.2.0', false, null]);
});
