// "Baixar o Rivivuzev" and "Atualizar o Rivivuzev" against the local backend:
// a restored list waits without a package and is analysed once the package
// arrives; a newer release on the backend turns the header into an update.
// ctest-fixtures: backend
// ctest-timeout: 420
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appOnBackend, backendEnv, uniqueEmail } from '../account/backend.mjs';
import { PACKAGE, makeClip } from './decupador.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let app;
after(async () => { await app?.close(); });

// The analyser's package under another version, zipped as the build zips it.
function packageZip(dir, version) {
  const pkg = path.join(dir, 'pkg-' + version);
  fs.mkdirSync(pkg, { recursive: true });
  for (const f of ['dcanalyze', 'scene.bin']) fs.copyFileSync(path.join(PACKAGE, f), path.join(pkg, f));
  fs.chmodSync(path.join(pkg, 'dcanalyze'), 0o755);
  fs.writeFileSync(path.join(pkg, 'VERSION'), version + '\n');
  const zip = path.join(dir, `decupador-${version}.zip`);
  const r = spawnSync('bsdtar', ['-a', '-cf', zip, '-C', pkg, 'dcanalyze', 'scene.bin', 'VERSION'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return zip;
}

function publish(version, zip) {
  const r = spawnSync(path.resolve(here, '../../../backend/ctl'),
    ['publish', path.dirname(backendEnv().VRN_BACKEND_GATEWAY_CONFIG), 'decupador', version, 'linux', zip], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// The notice once it reads `text`, or any error notice.
async function toastText(text) {
  return app.waitForToast((x, err, want) => x === want || err, { args: [text] });
}

test('the package is downloaded, then updated, and the waiting list is analysed', async () => {
  // Versions of this run only: the backend offers the newest published one.
  const stamp = `${process.pid}${Date.now()}`;
  const v1 = `1.1.${stamp}`, v2 = `1.2.${stamp}`;
  app = await appOnBackend();
  const work = path.join(app.root, 'work');
  fs.mkdirSync(work);
  publish(v1, packageZip(work, v1));
  const clipPath = path.join(work, 'A001.mp4');
  makeClip(clipPath, 'pan', 1);
  const signed = await app.invoke('account_signup', { email: uniqueEmail('rivivuzev'), password: 'senha-boa-1' });
  assert.ok(signed.ok, JSON.stringify(signed));
  // A list kept from an earlier session, read as the page starts again.
  await app.exec((p) => {
    localStorage.setItem('dc.clips', JSON.stringify([{ path: p, root: null }]));
    location.reload();
  }, clipPath);
  await app.waitFor(() => typeof DC === 'object' && DC.view && typeof acct !== 'undefined' && acct && acct.logged_in);
  await app.click('.hub-card.on');
  await app.click('.rail .product[data-view="decupador"]');
  await app.waitFor(() => document.getElementById('dc-version').textContent === 'não baixado');
  assert.deepEqual(await app.exec(() => [
    document.getElementById('dc-btn-download').textContent, document.getElementById('dc-btn-download').hidden,
    document.getElementById('dc-btn-files').hidden, document.getElementById('dc-btn-folder').hidden,
    document.getElementById('dc-nav-dot').className, document.querySelector('.dc-item-details').textContent,
  ]), ['Baixar o Rivivuzev', false, true, true, 'dot', 'na fila']);

  await app.watchButton('dc-btn-download');
  await app.click('#dc-btn-download');
  assert.deepEqual(await toastText(`Rivivuzev ${v1} pronto.`), [`Rivivuzev ${v1} pronto.`, false]);
  assert.deepEqual((await app.buttonStates('dc-btn-download'))[0], ['Baixando…', true]);
  await app.waitFor((v) => document.getElementById('dc-version').textContent === 'pacote ' + v, { args: [v1] });
  assert.deepEqual(await app.exec(() => [document.getElementById('dc-btn-download').hidden, document.getElementById('dc-btn-files').hidden,
    document.getElementById('dc-nav-dot').className]), [true, false, 'dot ok']);
  // The waiting clip is analysed by the run that follows the download.
  await app.waitFor(() => DC.S.clips[0].status === 'ok' && !DC.S.running, { timeout: 120000 });
  assert.equal(await app.exec(() => DC.S.cur.c), 0);

  // A newer release: the account state (read again, as its periodic check
  // does) offers it. The view, open all along, shows it as the state arrives,
  // and the launcher's notice names it.
  publish(v2, packageZip(work, v2));
  await app.exec(() => loadAccount());
  await app.waitFor((v) => document.getElementById('dc-version').textContent === `pacote ${v[0]} · nova ${v[1]}`, { args: [[v1, v2]] });
  await app.waitFor((t) => !document.getElementById('upd-modal').hidden && document.getElementById('upd-title').textContent === t,
    { args: [`Rivivuzev ${v2} disponível`] });
  await app.click('#upd-later');
  await app.waitFor(() => document.getElementById('upd-modal').hidden);
  assert.deepEqual(await app.exec(() => [document.getElementById('dc-version').className, document.getElementById('dc-btn-download').textContent,
    document.getElementById('dc-btn-download').hidden]), ['pill warn', 'Atualizar o Rivivuzev', false]);
  await app.click('#dc-btn-download');
  assert.deepEqual(await toastText(`Rivivuzev ${v2} pronto.`), [`Rivivuzev ${v2} pronto.`, false]);
  await app.waitFor((v) => document.getElementById('dc-version').textContent === 'pacote ' + v && document.getElementById('dc-btn-download').hidden,
    { args: [v2] });
  assert.equal(await app.exec(() => document.getElementById('dc-version').className), 'pill');
});
