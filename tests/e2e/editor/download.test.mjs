// "Baixar o Editor" against the local backend: the package published there is
// downloaded, the page shows its version, the assembly scripts are installed
// and the engine it brought runs.
// ctest-fixtures: backend
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appOnBackend, backendEnv, uniqueEmail } from '../account/backend.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.VRN_BUILD_DIR || path.resolve(here, '../../../build');
let app;
after(async () => { await app?.close(); });

test('Baixar o Editor downloads the published package and installs the scripts', async () => {
  const zip = path.join(build, 'peers', 'editor', 'cortilo-1.0.0.zip');
  const r = spawnSync(path.resolve(here, '../../../backend/ctl'),
    ['publish', path.dirname(backendEnv().VRN_BACKEND_GATEWAY_CONFIG), 'cortilo', '1.0.0', 'linux', zip], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  app = await appOnBackend();
  const signed = await app.invoke('account_signup', { email: uniqueEmail('editor'), password: 'senha-boa-1' });
  assert.ok(signed.ok, JSON.stringify(signed));
  await app.exec(() => document.querySelector('.rail .product[data-view="cortilo"]').click());
  await app.waitFor(() => document.getElementById('ed-version').textContent === 'não baixado' && !document.getElementById('ed-download').hidden);
  assert.equal(await app.exec(() => document.getElementById('ed-nav-meta').textContent), 'baixar');
  await app.watchButton('ed-download');
  await app.exec(() => document.getElementById('ed-download').click());
  assert.deepEqual(await app.waitForToast((x, err) => err || x.endsWith(' pronto.')), ['Editor 1.0.0 pronto.', false]);
  assert.deepEqual((await app.buttonStates('ed-download'))[0], ['Baixando…', true]);
  await app.waitFor(() => document.getElementById('ed-version').textContent === 'pacote 1.0.0' && document.getElementById('ed-download').hidden);
  assert.equal(await app.exec(() => document.getElementById('ed-download').textContent), 'Baixar o Editor');
  assert.equal(await app.exec(() => document.getElementById('ed-nav-meta').textContent), 'edição automática · IA local');
  const lua = path.join(app.root, 'roaming', 'Blackmagic Design', 'DaVinci Resolve', 'Support', 'Fusion', 'Scripts', 'Edit',
    'Editor - Montar no DaVinci.lua');
  assert.ok(fs.existsSync(lua));
  // The engine as unpacked runs (a lost execute bit would stop every edit):
  // it re-times a small edit.
  const engine = path.join(app.dataDir, 'downloads', 'cortilo', '1.0.0', 'edrender');
  const project = path.join(app.root, 'rodar.ovd');
  fs.writeFileSync(project, JSON.stringify({ sources: [{ path: 'voz.wav', duration: 2, fpsNum: 25, fpsDen: 1, cuts: [] }] }));
  const ran = spawnSync(engine, ['retimeline', project], { encoding: 'utf8', env: { ...process.env, VRN_PEER_SCENARIO: '' } });
  assert.equal(ran.status, 0, `${ran.error || ''} ${ran.stdout} ${ran.stderr}`);
  assert.deepEqual(JSON.parse(fs.readFileSync(project, 'utf8')).timeline, [[0, 0, 50, -1, 0, 0]]);
});
