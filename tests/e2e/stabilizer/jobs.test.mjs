// A measurement that was cancelled or failed leaves the page saying so, with
// the way on: "Medir de novo" measures the stretch again, and "Renderizar"
// measures it first and then renders, without opening the clip again.
// ctest-own-display
// ctest-timeout: 600
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { shakyClip, peerFiles, openFile, saveFile, probe, recordStatus, stabilizerPage, xdotool } from './sz.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, peer, root, video;

before(async () => {
  if (skip) return;
  root = makeRoot();
  fs.mkdirSync(path.join(root, 'saida'));
  video = shakyClip(path.join(root, 'A001 tremido.mov'));
  peer = peerFiles(root);
  app = await startApp({ root, env: { ...peer.env, ProgramW6432: path.join(root, 'pf') } });
  await stabilizerPage(app);
});
after(async () => { await app?.close(); });

// What the page shows of the stretch's plan and its buttons.
const shown = () => app.exec(() => ({
  busy: SZ.state.busy,
  crop: document.getElementById('sz-crop').textContent,
  note: document.getElementById('sz-note').textContent,
  again: !!document.getElementById('sz-measure') && !document.getElementById('sz-measure').hidden,
  render: [document.getElementById('sz-render').textContent, document.getElementById('sz-render').disabled],
}));

test('a cancelled measurement says so, and "Renderizar" measures and renders without opening the clip again', { skip }, async () => {
  peer.scenario('plan hang\n');
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', video);
  await app.waitFor(() => SZ.state.busy && document.getElementById('sz-status').textContent.startsWith('Medindo'));
  assert.equal(await app.exec(() => document.getElementById('sz-render').textContent), 'Cancelar');
  await app.click('#sz-render');
  await app.waitFor(() => !SZ.state.busy);
  assert.deepEqual(await shown(), {
    busy: false, crop: '—',
    note: 'A medição foi cancelada: meça de novo para ver o resultado (o render também mede antes de gravar).',
    again: true, render: ['Renderizar', false],
  });
  // A cancel is no error.
  assert.equal(await app.exec(() => document.getElementById('toast').classList.contains('err')), false);

  peer.scenario('');
  const measured = peer.verbs('plan').length;
  const out = path.join(root, 'saida', 'A001 tremido_stab.mov');
  await recordStatus(app);
  await app.click('#sz-render');
  await saveFile('Salvar o vídeo estabilizado', out);
  const [text, err] = await app.waitForToast((t) => t.startsWith('Gravado'), { timeout: 240000 });
  assert.deepEqual([text, err], ['Gravado: A001 tremido_stab.mov', false]);
  // Measured first, then rendered with that plan.
  const status = await app.exec(() => window.__szStatus);
  const first = (re) => status.findIndex((s) => re.test(s));
  assert.ok(first(/^Medindo/) >= 0 && first(/^Gravando/) > first(/^Medindo/), JSON.stringify(status));
  assert.equal(peer.verbs('plan').length, measured + 1);
  const render = peer.verbs('render').at(-1).argv;
  assert.deepEqual(render.slice(2, 6), ['--from', '0', '--to', '100']);
  assert.equal(render[10], '--plan');
  assert.deepEqual(await shown(), {
    busy: false, crop: await app.exec(() => SZ.summary(SZ.state.plan, SZ.state.clip.info).crop),
    note: await app.exec(() => SZ.summary(SZ.state.plan, SZ.state.clip.info).note),
    again: false, render: ['Renderizar', false],
  });
  // The movie is the whole stretch.
  const [v] = probe(out);
  assert.equal(v.codec_name, 'prores');
  assert.equal(v.nb_read_frames, '100');
  assert.deepEqual(fs.readdirSync(path.dirname(out)), ['A001 tremido_stab.mov']);
});

test('a failed measurement says why, and "Medir de novo" measures again', { skip }, async () => {
  peer.scenario('plan error o disco sumiu\n');
  await app.click('#sz-mark-in');  // a new stretch is measured: 0 to 100 still, as frame 0 is shown
  const [text, err] = await app.waitForToast((t) => t === 'o disco sumiu');
  assert.equal(err, true);
  await app.waitFor(() => !SZ.state.busy);
  assert.deepEqual(await shown(), {
    busy: false, crop: '—',
    note: 'A medição não terminou: o disco sumiu. Meça de novo para tentar outra vez.',
    again: true, render: ['Renderizar', false],
  });
  assert.equal(text, 'o disco sumiu');

  peer.scenario('');
  await app.click('#sz-measure');
  await app.waitFor(() => SZ.state.plan && !SZ.state.busy, { timeout: 120000 });
  const s = await shown();
  assert.equal(s.again, false);
  assert.match(s.note, /^Trecho .* dos quadros bem medidos\./);
  assert.deepEqual(s.render, ['Renderizar', false]);
});
