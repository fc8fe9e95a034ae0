// Rendering from the stabilizer's page in the real window: through the save
// dialog to a ProRes movie, a clip with nothing to measure written as shot,
// a cancel while the renderer works, a render that first waits for the
// re-solves still owed, and file names and errors shown as text.
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { shakyClip, flatClip, peerFiles, openFile, saveFile, answerDialog, probe, notice, xdotool } from './sz.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app;
let peer;
let root;

// Opened again, a clip shows the title and plan it had before the page has
// taken the pick: the page takes it with a clip record of its own.
async function open(file) {
  await app.exec(() => { window.__clipBefore = SZ.state.clip; });
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', file);
  await app.waitFor((name) => SZ.state.clip !== window.__clipBefore && document.getElementById('sz-title').textContent === name &&
    SZ.state.plan && !SZ.state.busy, { args: [path.basename(file)], timeout: 60000 });
}

async function renderTo(out) {
  await app.exec(() => { document.getElementById('toast').textContent = ''; });
  await app.click('#sz-render');
  await saveFile('Salvar o vídeo estabilizado', out);
}

before(async () => {
  if (skip) return;
  root = makeRoot();
  fs.mkdirSync(path.join(root, 'clips'));
  fs.mkdirSync(path.join(root, 'saida'));
  shakyClip(path.join(root, 'clips', 'A001 tremido.mov'));
  flatClip(path.join(root, 'clips', 'cinza.mp4'));
  peer = peerFiles(root);
  app = await startApp({ root, env: { ...peer.env, ProgramW6432: path.join(root, 'pf') } });
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  // Signed out, the sign-in card covers the page: put it aside.
  await app.putSignInAway();
  await app.exec(() => showView('stabilizer'));
  await app.waitFor(() => !document.getElementById('sz-open').disabled);
});
after(async () => { await app?.close(); });

// The proposed name taken as it stands: the dialog's folder decides.
async function renderWhereProposed() {
  await app.exec(() => { document.getElementById('toast').textContent = ''; });
  await app.click('#sz-render');
  await answerDialog('Salvar o vídeo estabilizado', 'Return');
  await app.waitFor(() => document.getElementById('toast').textContent.startsWith('Gravado'), { timeout: 120000 });
}

test('the first save dialog opens beside the clip', { skip }, async () => {
  await open(path.join(root, 'clips', 'A001 tremido.mov'));
  await renderWhereProposed();
  assert.equal(probe(path.join(root, 'clips', 'A001 tremido_stab.mov'))[0].profile, 'XQ');
  fs.rmSync(path.join(root, 'clips', 'A001 tremido_stab.mov'));
});

test('a render through the save dialog writes the stretch as ProRes', { skip }, async () => {
  await open(path.join(root, 'clips', 'A001 tremido.mov'));
  await app.exec(() => {
    window.__szStatus = [];
    new MutationObserver(() => window.__szStatus.push(document.getElementById('sz-status').textContent))
      .observe(document.getElementById('sz-status'), { childList: true, characterData: true, subtree: true });
  });
  const out = path.join(root, 'saida', 'A001 tremido_stab.mov');
  await renderTo(out);
  await app.waitFor(() => document.getElementById('toast').textContent.startsWith('Gravado'), { timeout: 120000 });
  assert.deepEqual(await app.exec(notice), { text: 'Gravado: A001 tremido_stab.mov', err: false, shown: true });
  const status = await app.exec(() => window.__szStatus);
  assert.ok(status.includes('Gravando…'), JSON.stringify(status));
  assert.ok(status.some((s) => /^Gravando \d+%$/.test(s)), JSON.stringify(status));
  const streams = probe(out);
  assert.equal(streams[0].codec_name, 'prores');
  assert.equal(streams[0].profile, 'XQ');
  assert.equal(streams[0].nb_read_frames, '100');
  const render = peer.verbs('render').at(-1).argv;
  assert.deepEqual(render.slice(0, 6), ['render', path.join(root, 'clips', 'A001 tremido.mov'), '--from', '0', '--to', '100']);
  // Written beside the movie, then moved into place whole.
  assert.equal(render[8], '--out');
  assert.match(render[9], /\.parcial-\d+-\d+\.mov$/);
  assert.equal(render[9].replace(/\.parcial-\d+-\d+\.mov$/, ''), out);
  assert.deepEqual(fs.readdirSync(path.dirname(out)).filter((f) => f.includes('.parcial-')), []);
  assert.equal(render[10], '--plan');
  assert.equal(await app.exec(() => [document.getElementById('sz-progress').hidden,
    document.getElementById('sz-status').textContent].join('|')), 'true|');
  // The next save dialog opens where the user saved last.
  fs.rmSync(out);
  await renderWhereProposed();
  assert.ok(fs.existsSync(out));
  assert.ok(!fs.existsSync(path.join(root, 'clips', 'A001 tremido_stab.mov')));
});

test('a clip with nothing to measure is written as shot', { skip }, async () => {
  await open(path.join(root, 'clips', 'cinza.mp4'));
  const s = await app.exec(() => ({
    crop: document.getElementById('sz-crop').textContent,
    warn: document.getElementById('sz-crop').classList.contains('warn'),
    note: document.getElementById('sz-note').textContent,
  }));
  assert.deepEqual(s, {
    crop: 'sem estabilizar', warn: true,
    note: 'Só 0% dos quadros têm fundo estável para medir (sujeito grande se mexendo, borrão): estabilizar pioraria. O render grava o trecho como está.',
  });
  const out = path.join(root, 'saida', 'cinza_stab.mov');
  await renderTo(out);
  await app.waitFor(() => document.getElementById('toast').textContent.startsWith('Gravado'), { timeout: 120000 });
  assert.deepEqual(await app.exec(notice),
    { text: 'Gravado sem estabilizar: só 0% dos quadros têm fundo estável para medir', err: false, shown: true });
  assert.equal(probe(out)[0].nb_read_frames, '30');
});

test('the render button cancels a render at work', { skip }, async () => {
  peer.scenario('render hang\n');
  await renderTo(path.join(root, 'saida', 'cancelado.mov'));
  await app.waitFor(() => SZ.state.busy && /^Gravando \d+%$/.test(document.getElementById('sz-status').textContent));
  assert.deepEqual(await app.exec(() => [document.getElementById('sz-render').textContent,
    document.getElementById('sz-render').disabled, document.getElementById('sz-open').disabled]), ['Cancelar', false, true]);
  await app.click('#sz-render');
  await app.waitFor(() => !SZ.state.busy);
  assert.deepEqual(await app.exec(notice), { text: 'Render cancelado.', err: false, shown: true });
  assert.equal(await app.exec(() => document.getElementById('sz-render').textContent), 'Renderizar');
  peer.scenario('');
});

test('a render waits for the re-solves still to come, so it follows the plan shown', { skip }, async () => {
  await open(path.join(root, 'clips', 'A001 tremido.mov'));
  await app.waitFor(() => !SZ.state.resolving && !SZ.state.resolveTimer);
  const strength = (v) => app.exec((x) => {
    const el = document.getElementById('sz-strength');
    el.value = x;
    el.dispatchEvent(new Event('input'));
  }, v);
  const mark = peer.runs().length;
  peer.scenario('resolve sleep 6000\n');
  await strength('0.6');
  await app.waitFor(() => SZ.state.resolving);
  // A newer change while that one runs: one more re-solve is owed.
  await strength('0.4');
  await app.waitFor(() => SZ.state.again);
  // The save dialog answers at once here (the tests above answer the real
  // one), so the render is asked for while the first re-solve still runs.
  const out = path.join(root, 'saida', 'seguindo_stab.mov');
  await app.exec((o) => {
    const real = window.invoke;
    window.__realInvoke = real;
    window.invoke = (cmd, args) => (cmd === 'sz_pick_output' ? Promise.resolve(o) : real(cmd, args));
  }, out);
  await app.exec(() => { document.getElementById('toast').textContent = ''; });
  assert.equal(await app.exec(() => SZ.state.resolving), true);
  await app.click('#sz-render');
  await app.waitFor(() => document.getElementById('toast').textContent.startsWith('Gravado'), { timeout: 120000 });
  await app.exec(() => { window.invoke = window.__realInvoke; });
  peer.scenario('');
  const order = peer.runs().slice(mark).map((r) => r.argv[0]).filter((v) => v === 'resolve' || v === 'render');
  assert.deepEqual(order, ['resolve', 'resolve', 'render']);
  const work = path.join(app.dataDir, 'Zarazeradu', 'work');
  assert.equal(JSON.parse(fs.readFileSync(path.join(work, 'params.json'), 'utf8')).strength, 0.4);
  assert.deepEqual(await app.exec(() => SZ.state.plan), JSON.parse(fs.readFileSync(path.join(work, 'plan.json'), 'utf8')));
  assert.equal(probe(out)[0].profile, 'XQ');
});

test('file names and error texts stay text', { skip }, async () => {
  const name = '<img src=x onerror=window.__pwn=1>.mov';
  fs.copyFileSync(path.join(root, 'clips', 'A001 tremido.mov'), path.join(root, 'clips', name));
  await open(path.join(root, 'clips', name));
  const bad = '<b>nada.mov';
  fs.writeFileSync(path.join(root, 'clips', bad), 'não é vídeo');
  await app.exec(() => { document.getElementById('toast').textContent = ''; });
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', path.join(root, 'clips', bad));
  await app.waitFor(() => document.getElementById('toast').textContent !== '', { timeout: 60000 });
  const s = await app.exec(() => ({
    title: document.getElementById('sz-title').textContent,
    toast: document.getElementById('toast').textContent,
    err: document.getElementById('toast').classList.contains('err'),
    elements: document.querySelectorAll('#sz-title *, #toast *, img[src="x"]').length,
    pwn: window.__pwn === undefined,
  }));
  assert.deepEqual(s, {
    title: name, toast: `não consegui ler o vídeo ${bad}: o arquivo não é um vídeo que eu consiga ler.`, err: true,
    elements: 0, pwn: true,
  });
});
