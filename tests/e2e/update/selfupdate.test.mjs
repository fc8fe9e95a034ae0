// The launcher's self-update in the real window: the chip, the update
// pop-up, a refused signature and a finished install that ends the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { makeKeys, releaseProgram, startServer } from './release.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const alive = (pid) => {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// Records each progress event and the label the page shows right after it
// (the page's own listener was registered first, so it has run).
const watchChip = () => {
  window.__events = [];
  window.__labels = [];
  window.__VRN__.listen('launcher-update-progress', (e) => {
    window.__events.push(e.payload);
    window.__labels.push(document.getElementById('launcher-update-text').textContent);
  });
  window.confirm = (q) => { window.__asked = q; return true; };
};

test('an offer shows the chip and the pop-up; a bad signature installs nothing; a good one replaces the program and ends it', async () => {
  const keys = makeKeys();
  const server = await startServer();
  const root = makeRoot();
  const target = path.join(root, 'install', 'Varnotto');
  const marker = path.join(root, 'install', 'started');
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, 'programa antigo');
  const good = releaseProgram(marker);
  const tampered = Buffer.from(good);
  tampered[tampered.length >> 1] ^= 1;
  const notes = 'Correções <img src=x onerror="window.__pwned=1">';
  server.publish({ version: '0.26.0', notes, file: tampered, signature: keys.sign(good) });

  const app = await startApp({
    root,
    keepRoot: true,
    env: {
      VRN_TEST_UPDATE_ENDPOINTS: server.url('/missing.json') + ' ' + server.url('/updates/latest.json'),
      VRN_TEST_UPDATE_PUBKEY: keys.setting,
      VRN_TEST_UPDATE_INSTALL_PATH: target,
    },
  });
  try {
    // The automatic check finds the release (the first address fails over to the second).
    await app.waitFor(() => !document.getElementById('launcher-update').hidden);
    let s = await app.exec(() => ({
      label: document.getElementById('launcher-update-text').textContent,
      title: document.getElementById('launcher-update').title,
      offer: lnUpdate,
    }));
    assert.equal(s.label, 'Atualizar para v0.26.0');
    assert.equal(s.title, 'Novidades: ' + notes);
    assert.deepEqual(s.offer, { version: '0.26.0', current: '0.25.1', notes });

    // The update pop-up lists the launcher; the notes stay text.
    await app.waitFor(() => document.getElementById('upd-modal').classList.contains('show'));
    s = await app.exec(() => ({
      title: document.getElementById('upd-title').textContent,
      rows: [...document.querySelectorAll('#upd-list li')].map((li) => li.textContent),
      img: !!document.querySelector('#upd-list img'),
      pwned: window.__pwned === 1,
    }));
    assert.equal(s.title, 'Varnotto 0.26.0 disponível');
    assert.deepEqual(s.rows, ['Varnotto 0.25.1 → 0.26.0 · ' + notes + 'Atualizar']);
    assert.equal(s.img, false);
    assert.equal(s.pwned, false);
    await app.exec(() => document.getElementById('upd-later').click());
    await app.waitFor(() => document.getElementById('upd-modal').hidden);

    // A file that does not match its signature: downloaded, refused, nothing written.
    await app.exec(watchChip);
    await app.exec(() => document.getElementById('launcher-update').click());
    await app.waitFor(() => document.getElementById('toast').classList.contains('err'));
    s = await app.exec(() => ({
      toast: document.getElementById('toast').textContent,
      labels: window.__labels,
      events: window.__events,
      label: document.getElementById('launcher-update-text').textContent,
      asked: window.__asked,
      disabled: document.getElementById('launcher-update').disabled,
    }));
    assert.equal(s.toast, 'a atualização falhou: a assinatura não confere com o arquivo baixado');
    assert.match(s.asked, /^Atualizar o Varnotto para a versão 0\.26\.0\?\n\nNovidades: Correções <img/);
    // One event per chunk with the bytes so far and the announced length, then "instalando".
    const chunks = s.events.slice(0, -1);
    assert.ok(chunks.length > 1, JSON.stringify(s.events));
    for (let i = 0; i < chunks.length; i++) {
      assert.equal(chunks[i][1], good.length);
      if (i) assert.ok(chunks[i][0] > chunks[i - 1][0]);
      assert.equal(s.labels[i], 'Baixando… ' + Math.round((100 * chunks[i][0]) / good.length) + '%');
    }
    assert.equal(chunks.at(-1)[0], good.length);
    assert.deepEqual(s.events.at(-1), ['instalando', 0]);
    assert.equal(s.labels.at(-1), 'Instalando…');
    assert.equal(s.label, 'Atualizar para v0.26.0');
    assert.equal(s.disabled, false);
    assert.equal(fs.readFileSync(target, 'utf8'), 'programa antigo');
    assert.equal(fs.existsSync(target + '.ovltmp'), false);
    assert.ok(alive(app.pid));

    // The good file: put in place, started, and this launcher ends.
    server.publish({ version: '0.26.0', notes, file: good, signature: keys.sign(good) });
    await app.exec(() => { document.getElementById('launcher-update').click(); });
    const until = Date.now() + 15000;
    while ((alive(app.pid) || !fs.existsSync(marker)) && Date.now() < until) await sleep(50);
    assert.equal(alive(app.pid), false, 'the launcher ends after starting the new one');
    assert.ok(fs.existsSync(marker), 'the new program was started');
    assert.ok(fs.readFileSync(target).equals(good));
    assert.ok(fs.statSync(target).mode & 0o100);
  } finally {
    await app.close({ keepRoot: false });
    await server.close();
    keys.remove();
  }
});

test('a manual check with no update says so and hides the chip', async () => {
  const keys = makeKeys();
  const server = await startServer();
  server.route('/updates/latest.json', 204, '');
  const app = await startApp({
    env: { VRN_TEST_UPDATE_ENDPOINTS: server.url('/updates/latest.json'), VRN_TEST_UPDATE_PUBKEY: keys.setting },
  });
  try {
    await app.waitFor(() => typeof lnCheckUpdate === 'function');
    await app.execAsync(() => lnCheckUpdate(true));
    const s = await app.exec(() => ({
      toast: document.getElementById('toast').textContent,
      err: document.getElementById('toast').classList.contains('err'),
      hidden: document.getElementById('launcher-update').hidden,
      offer: lnUpdate,
    }));
    assert.deepEqual(s, { toast: 'O Varnotto já está na versão mais nova.', err: false, hidden: true, offer: null });

    // Without a usable key the check fails with the updater's own text.
    const r = await app.invoke('launcher_update_install');
    assert.deepEqual(r, { ok: false, error: 'O Varnotto já está na versão mais nova.' });
  } finally {
    await app.close();
    await server.close();
    keys.remove();
  }
});
