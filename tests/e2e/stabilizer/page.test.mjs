// The stabilizer's page in the real window with the szrender peer: opening
// a shaky clip through the native dialog, the measurement, the summary, the
// two pictures and the camera path, settings and their re-solves, and what a
// broken plan or a cancelled opening leave. Marks, pictures, the page's text
// rules, its stored settings and phone clips are in pictures.test.mjs.
// ctest-own-display
// ctest-timeout: 600
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { idle, openFile, openStabilizer, shakyClip, until, windowShot, xdotool } from './sz.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app;
let peer;
let clip;
let work;

before(async () => {
  if (skip) return;
  let clips;
  ({ app, peer, clips, work } = await openStabilizer());
  clip = shakyClip(path.join(clips, 'tremido.mov'));
});
after(async () => { await app?.close(); });

test('the header of a payload package on a machine without Resolve', { skip }, async () => {
  await app.click('.rail .product[data-view="stabilizer"]');
  const h = await app.waitFor(() => document.getElementById('sz-badge-version').textContent === 'pacote 1.1.0' && {
    meta: document.getElementById('sz-nav-meta').textContent,
    download: document.getElementById('sz-btn-download').hidden,
    install: document.getElementById('sz-btn-install').hidden,
    plugins: document.getElementById('sz-badge-plugins').textContent,
    pluginsHidden: document.getElementById('sz-badge-plugins').hidden,
    open: document.getElementById('sz-open').disabled,
    render: [document.getElementById('sz-render').textContent, document.getElementById('sz-render').disabled],
    note: document.getElementById('sz-note').textContent,
  });
  assert.deepEqual(h, {
    meta: 'passe · 1.1.0', download: true, install: true, plugins: 'sem Resolve', pluginsHidden: false, open: false,
    render: ['Renderizar', true],
    note: 'Abra um vídeo: o Zarazeradu mede o movimento da câmera e mostra o resultado antes de gravar.',
  });
});

test('opening the shaky clip measures it and shows the plan', { skip }, async () => {
  // Every status text the page shows, from here on.
  await app.exec(() => {
    window.__szStatus = [];
    new MutationObserver(() => window.__szStatus.push(document.getElementById('sz-status').textContent))
      .observe(document.getElementById('sz-status'), { childList: true, characterData: true, subtree: true });
  });
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', clip);
  await app.waitFor(() => SZ.state.plan && !SZ.state.busy);
  await app.waitFor(idle);
  const v = await app.exec(() => {
    const canvas = document.getElementById('sz-path');
    const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let violet = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 2] > 200 && px[i] > 130 && px[i] < 215 && px[i + 1] > 80 && px[i + 1] < 160) violet++;
    }
    return {
      title: document.getElementById('sz-title').textContent,
      meta: document.getElementById('sz-meta').textContent,
      status: window.__szStatus,
      crop: document.getElementById('sz-crop').textContent,
      note: document.getElementById('sz-note').textContent,
      a: [document.getElementById('sz-img-a').hidden, document.getElementById('sz-img-a').src.slice(0, 23)],
      b: [document.getElementById('sz-img-b').hidden, document.getElementById('sz-img-b').src.slice(0, 23)],
      empty: document.getElementById('sz-empty-a').hidden,
      tc: document.getElementById('sz-tc').textContent,
      slider: [document.getElementById('sz-frame').max, document.getElementById('sz-frame').value],
      violet,
      last: localStorage.getItem('sz.last'),
      render: document.getElementById('sz-render').disabled,
    };
  });
  assert.equal(v.title, 'tremido.mov');
  assert.equal(v.meta, ' · 320×180 · 25 qps · 100 quadros');
  assert.ok(v.status.includes('Medindo o movimento…'), JSON.stringify(v.status));
  assert.ok(v.status.some((s) => /^Medindo \d+%$/.test(s)), JSON.stringify(v.status));
  assert.equal(v.status.at(-1), '');
  assert.match(v.crop, /^corte \d+,\d%$/);
  assert.equal(v.note, 'Trecho 10:00:00:00 – 10:00:04:00 · 100% dos quadros bem medidos.');
  assert.deepEqual(v.a, [false, 'data:image/jpeg;base64,']);
  assert.deepEqual(v.b, [false, 'data:image/jpeg;base64,']);
  assert.equal(v.empty, true);
  assert.equal(v.tc, '10:00:00:00');
  assert.deepEqual(v.slider, ['99', '0']);
  assert.ok(v.violet > 50, `violet pixels: ${v.violet}`);
  assert.equal(v.last, JSON.stringify(clip));
  assert.equal(v.render, false);
  const plan = peer.verbs('plan');
  assert.equal(plan.length, 1);
  assert.deepEqual(plan[0].argv.slice(0, 6), ['plan', clip, '--from', '0', '--to', '100']);
  if (process.env.VRN_SHOTS_DIR) {
    windowShot(path.join(process.env.VRN_SHOTS_DIR, 'zarazeradu-medido.png'));
    await app.exec(() => { document.getElementById('main').scrollTop = 10000; });
    await app.waitFor(() => document.getElementById('main').scrollTop > 0);
    windowShot(path.join(process.env.VRN_SHOTS_DIR, 'zarazeradu-medido-caminho.png'));
    await app.exec(() => { document.getElementById('main').scrollTop = 0; });
  }
});

test('settings re-solve once after the last change, one at a time, with the newest settings', { skip }, async () => {
  const before = peer.verbs('resolve').length;
  await app.exec(() => {
    const el = document.getElementById('sz-strength');
    for (const v of ['0.9', '0.8', '0.7']) {
      el.value = v;
      el.dispatchEvent(new Event('input'));
    }
  });
  await app.waitFor(() => document.getElementById('sz-strength-v').textContent === '70%');
  await app.waitFor(idle);
  assert.equal(peer.verbs('resolve').length, before + 1);
  assert.equal(JSON.parse(fs.readFileSync(path.join(work, 'params.json'), 'utf8')).strength, 0.7);

  // A change while a re-solve runs (the peer holds it): exactly one more,
  // with the newest.
  peer.scenario('resolve hold\n');
  await app.exec(() => {
    const el = document.getElementById('sz-strength');
    el.value = '0.5';
    el.dispatchEvent(new Event('input'));
  });
  await app.waitFor(() => SZ.state.resolving);
  await until(() => peer.verbs('resolve').length === before + 2, 'the held re-solve');
  await app.exec(() => {
    const el = document.getElementById('sz-strength');
    el.value = '0.3';
    el.dispatchEvent(new Event('input'));
  });
  await app.waitFor(() => SZ.state.again);
  peer.scenario('');
  await app.waitFor(idle, { timeout: 60000 });
  assert.equal(peer.verbs('resolve').length, before + 3);
  const params = JSON.parse(fs.readFileSync(path.join(work, 'params.json'), 'utf8'));
  assert.equal(params.strength, 0.3);
  const onDisk = JSON.parse(fs.readFileSync(path.join(work, 'plan.json'), 'utf8'));
  assert.deepEqual(await app.exec(() => SZ.state.plan), onDisk);
  // The parameter text: keys in their order, switches as 1/0.
  assert.equal(await app.exec(() => SZ.paramText(SZ.state.p)),
    '{"format":"ovl-stabilizer-params","version":1,"mode":0,"smooth":1.5,"strength":0.3,"rotation":1,"zoom":1,"autoCrop":1,"maxCrop":0.15}');

  // The mode buttons: "Suavidade" is off in "Tripé"; the switches follow.
  await app.click('#sz-mode [data-mode="1"]');
  await app.waitFor(() => SZ.state.p.mode === 1);
  await app.click('#sz-autocrop');
  await app.waitFor(() => SZ.state.p.autoCrop === false);
  const c = await app.exec(() => ({
    smooth: document.getElementById('sz-smooth').disabled,
    hint: document.getElementById('sz-mode-hint').textContent,
    on: document.querySelector('#sz-mode [data-mode="1"]').classList.contains('on'),
    auto: document.getElementById('sz-autocrop').getAttribute('aria-checked'),
    smoothText: document.getElementById('sz-smooth-v').textContent,
    stored: JSON.parse(localStorage.getItem('sz.params')),
  }));
  assert.deepEqual(c, {
    smooth: true,
    hint: 'Tripé: trava o enquadramento como se a câmera estivesse parada (bom para planos fixos feitos na mão).',
    on: true, auto: 'false', smoothText: '1,5 s',
    stored: { mode: 1, smooth: 1.5, strength: 0.3, rotation: true, zoom: true, autoCrop: false, maxCrop: 0.15 },
  });
  await app.waitFor(idle);
  assert.equal(await app.exec(() => SZ.state.plan.crop), 1);
  await app.click('#sz-mode [data-mode="0"]');
  await app.waitFor(() => SZ.state.p.mode === 0);
  await app.click('#sz-autocrop');
  await app.waitFor(() => SZ.state.p.autoCrop === true);
  await app.waitFor(idle);
});

test('settings changed while measuring are solved again once it ends', { skip }, async () => {
  await app.waitFor(idle);
  const mark = peer.runs().length;
  const plans = peer.verbs('plan').length;
  peer.scenario('plan hold\n');
  await app.exec(() => {
    const el = document.getElementById('sz-frame');
    el.value = '10';
    el.dispatchEvent(new Event('input'));
  });
  await app.click('#sz-mark-in');
  // The measurement has started and the peer holds it: the change comes while it runs.
  await until(() => peer.verbs('plan').length > plans, 'the held measurement');
  const during = await app.exec(() => {
    const el = document.getElementById('sz-strength');
    el.value = '0.6';
    el.dispatchEvent(new Event('input'));
    return { busy: SZ.state.busy, timer: !!SZ.state.resolveTimer };
  });
  peer.scenario('');
  assert.deepEqual(during, { busy: true, timer: false });
  await app.waitFor(() => SZ.state.plan && SZ.state.plan.from === 10 && !SZ.state.busy, { timeout: 60000 });
  await app.waitFor(idle);
  const order = peer.runs().slice(mark).map((r) => r.argv[0]).filter((v) => v === 'plan' || v === 'resolve');
  assert.deepEqual(order, ['plan', 'resolve']);
  assert.equal(JSON.parse(fs.readFileSync(path.join(work, 'params.json'), 'utf8')).strength, 0.6);
  assert.deepEqual(await app.exec(() => SZ.state.plan), JSON.parse(fs.readFileSync(path.join(work, 'plan.json'), 'utf8')));
});

test('a plan that cannot be read ends the busy state with its error, and the page goes on', { skip }, async () => {
  await app.waitFor(idle);
  const shown = await app.exec(() => SZ.state.plan);
  const toastErr = () => document.getElementById('toast').classList.contains('err') &&
    document.getElementById('toast').textContent;
  await app.exec(() => { document.getElementById('toast').textContent = ''; });
  // A re-solve whose plan holds a NaN: the error shows, the plan shown stays
  // and no re-solve is left in flight for a render to wait behind.
  peer.scenario('resolve plantext {"from":0,"to":100,"reliable":true,"crop":NaN}\n');
  await app.exec(() => {
    const el = document.getElementById('sz-strength');
    el.value = '0.4';
    el.dispatchEvent(new Event('input'));
  });
  const resolveError = await app.waitFor(toastErr, { timeout: 60000 });
  assert.match(resolveError, /plano ilegível/);
  await app.waitFor(idle);
  assert.deepEqual(await app.exec(() => SZ.state.plan), shown);

  // A measurement that leaves a truncated plan: busy ends, no plan, and
  // "Renderizar" stays live (it measures again before it writes).
  await app.exec(() => { document.getElementById('toast').textContent = ''; });
  peer.scenario('plan plantext {"from":0,"to":1\n');
  await app.click('#sz-mark-in');
  const planError = await app.waitFor(toastErr, { timeout: 60000 });
  assert.match(planError, /plano ilegível/);
  await app.waitFor(idle);
  assert.deepEqual(await app.exec(() => ({
    plan: SZ.state.plan,
    status: document.getElementById('sz-status').textContent,
    bar: document.getElementById('sz-progress').hidden,
    crop: document.getElementById('sz-crop').textContent,
    render: [document.getElementById('sz-render').textContent, document.getElementById('sz-render').disabled],
    open: document.getElementById('sz-open').disabled,
  })), { plan: null, status: '', bar: true, crop: '—', render: ['Renderizar', false], open: false });

  // The next measurement works again.
  peer.scenario('');
  await app.click('#sz-mark-in');
  await app.waitFor(() => SZ.state.plan && !SZ.state.busy, { timeout: 60000 });
  await app.waitFor(idle);
});

test('opening a clip shows the work while it is described, and its cancel ends it', { skip }, async () => {
  await app.waitFor(idle);
  const before = await app.exec(() => [SZ.state.clip.path, document.getElementById('sz-title').textContent]);
  const infos = peer.verbs('info').length;
  await app.exec(() => { document.getElementById('toast').textContent = ''; });
  peer.scenario('info hang\n');
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', clip);
  const busy = await app.waitFor(() => SZ.state.busy && {
    status: document.getElementById('sz-status').textContent,
    bar: document.getElementById('sz-progress').hidden,
    open: document.getElementById('sz-open').disabled,
    render: [document.getElementById('sz-render').textContent, document.getElementById('sz-render').disabled],
  }, { timeout: 60000 });
  assert.deepEqual(busy, { status: 'Abrindo o vídeo…', bar: false, open: true, render: ['Cancelar', false] });
  await until(() => peer.verbs('info').length > infos, 'the description to start');
  await app.click('#sz-render');
  await app.waitFor(() => !SZ.state.busy, { timeout: 60000 });
  peer.scenario('');
  // A cancel is no error, and the clip open before stays.
  assert.deepEqual(await app.exec(() => ({
    clip: [SZ.state.clip.path, document.getElementById('sz-title').textContent],
    toast: document.getElementById('toast').textContent,
    status: document.getElementById('sz-status').textContent,
  })), { clip: before, toast: '', status: '' });
  await app.waitFor(idle);
});
