// The stabilizer's page in the real window with the szrender peer: opening
// a shaky clip through the native dialog, the measurement, the summary, the
// two pictures and the camera path, settings and their re-solves, marks,
// stale pictures, the page's own text rules and its stored settings.
// ctest-own-display
// ctest-timeout: 600
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot } from '../harness.mjs';
import { shakyClip, phoneClip, peerFiles, openFile, windowShot, xdotool } from './sz.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app;
let peer;
let clip;
let phone;
let work;

const idle = () => {
  const S = SZ.state;
  return !S.busy && !S.resolving && !S.again && !S.resolveTimer && !S.previewTimer &&
    document.getElementById('sz-hq').hidden;
};

before(async () => {
  if (skip) return;
  const root = makeRoot();
  fs.mkdirSync(path.join(root, 'clips'));
  fs.mkdirSync(path.join(root, 'pf'));
  clip = shakyClip(path.join(root, 'clips', 'tremido.mov'));
  phone = phoneClip(path.join(root, 'clips', 'celular.mp4'));
  peer = peerFiles(root);
  app = await startApp({ root, env: { ...peer.env, ProgramW6432: path.join(root, 'pf') } });
  work = path.join(app.dataDir, 'Zarazeradu', 'work');
  await app.waitFor(() => document.body.classList.contains('hub-mode'));
  // Signed out, the sign-in card covers the page: put it aside.
  await app.putSignInAway();
  await app.exec(() => showView('stabilizer'));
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

  // A change while a slow re-solve runs: exactly one more, with the newest.
  peer.scenario('resolve sleep 800\n');
  await app.exec(() => {
    const el = document.getElementById('sz-strength');
    el.value = '0.5';
    el.dispatchEvent(new Event('input'));
  });
  await app.waitFor(() => SZ.state.resolving);
  const started = Date.now();
  while (peer.verbs('resolve').length < before + 2) {
    assert.ok(Date.now() - started < 30000, 'the first slow re-solve never started');
    await new Promise((r) => setTimeout(r, 20));
  }
  await app.exec(() => {
    const el = document.getElementById('sz-strength');
    el.value = '0.3';
    el.dispatchEvent(new Event('input'));
  });
  await app.waitFor(() => SZ.state.again);
  await app.waitFor(idle, { timeout: 60000 });
  peer.scenario('');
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

test('marks keep two frames and a mark made while measuring measures again', { skip }, async () => {
  const setFrame = (f) => app.exec((n) => {
    const el = document.getElementById('sz-frame');
    el.value = String(n);
    el.dispatchEvent(new Event('input'));
  }, f);
  await setFrame(99);
  await app.click('#sz-mark-in');
  await app.waitFor(() => SZ.state.plan && SZ.state.plan.from === 98 && !SZ.state.busy);
  assert.deepEqual(await app.exec(() => [SZ.state.inF, SZ.state.outF, SZ.state.frame]), [98, 100, 99]);
  await setFrame(0);
  await app.click('#sz-mark-out');
  await app.waitFor(() => SZ.state.busy || SZ.state.frame === 98);  // the same stretch, measured again
  assert.deepEqual(await app.exec(() => [SZ.state.inF, SZ.state.outF]), [98, 100]);
  await app.waitFor(idle);

  const plans = peer.verbs('plan').length;
  peer.scenario('plan sleep 3000\n');
  await setFrame(0);
  await app.click('#sz-mark-in');  // the whole clip again, slowly
  await app.waitFor(() => SZ.state.busy);
  assert.equal(await app.exec(() => document.getElementById('sz-render').textContent), 'Cancelar');
  await setFrame(50);
  await app.click('#sz-mark-out');
  await app.waitFor(() => SZ.state.outF === 51);
  assert.deepEqual(await app.exec(() => [SZ.state.inF, SZ.state.busy]), [0, true]);
  peer.scenario('');
  await app.waitFor(() => SZ.state.plan && SZ.state.plan.to === 51 && !SZ.state.busy, { timeout: 60000 });
  await app.waitFor(idle);
  const after = peer.verbs('plan').slice(plans).map((r) => r.argv.slice(2, 6).join(' '));
  assert.deepEqual(after, ['--from 0 --to 100', '--from 0 --to 51']);
});

test('settings changed while measuring are solved again once it ends', { skip }, async () => {
  await app.waitFor(idle);
  const mark = peer.runs().length;
  const plans = peer.verbs('plan').length;
  peer.scenario('plan sleep 8000\n');
  await app.exec(() => {
    const el = document.getElementById('sz-frame');
    el.value = '10';
    el.dispatchEvent(new Event('input'));
  });
  await app.click('#sz-mark-in');
  // The slow measurement has started: the change comes while it runs.
  const started = Date.now();
  while (peer.verbs('plan').length === plans) {
    assert.ok(Date.now() - started < 30000, 'the slow measurement never started');
    await new Promise((r) => setTimeout(r, 20));
  }
  peer.scenario('');
  const during = await app.exec(() => {
    const el = document.getElementById('sz-strength');
    el.value = '0.6';
    el.dispatchEvent(new Event('input'));
    return { busy: SZ.state.busy, timer: !!SZ.state.resolveTimer };
  });
  assert.deepEqual(during, { busy: true, timer: false });
  await app.waitFor(() => SZ.state.plan && SZ.state.plan.from === 10 && !SZ.state.busy, { timeout: 60000 });
  await app.waitFor(idle);
  const order = peer.runs().slice(mark).map((r) => r.argv[0]).filter((v) => v === 'plan' || v === 'resolve');
  assert.deepEqual(order, ['plan', 'resolve']);
  assert.equal(JSON.parse(fs.readFileSync(path.join(work, 'params.json'), 'utf8')).strength, 0.6);
  assert.deepEqual(await app.exec(() => SZ.state.plan), JSON.parse(fs.readFileSync(path.join(work, 'plan.json'), 'utf8')));
});

test('a slow picture of an earlier frame never replaces a newer one', { skip }, async () => {
  await app.waitFor(idle);
  const setFrame = (f) => app.exec((n) => {
    const el = document.getElementById('sz-frame');
    el.value = String(n);
    el.dispatchEvent(new Event('input'));
  }, f);
  const answered = await app.exec(() => SZ.state.previewsAnswered);
  peer.scenario('preview sleep 1500\n');
  await setFrame(20);
  // Both slow pictures of frame 20 have started.
  const started = Date.now();
  while (peer.verbs('preview').filter((r) => r.argv[5] === '20').length < 2) {
    assert.ok(Date.now() - started < 30000, 'the slow pictures never started');
    await new Promise((r) => setTimeout(r, 20));
  }
  peer.scenario('');
  await setFrame(40);
  await app.waitFor((n) => SZ.state.previewsAnswered >= n + 4, { args: [answered], timeout: 60000 });
  await app.waitFor(idle);
  const s = await app.exec(() => ({
    shownA: SZ.state.shownA,
    a: document.getElementById('sz-img-a').src,
    b: document.getElementById('sz-img-b').src,
    tc: document.getElementById('sz-tc').textContent,
  }));
  assert.equal(s.shownA, 40);
  assert.equal(s.tc, '10:00:01:15');
  // The pictures on screen are those the renderer made for frame 40 (its
  // last pictures on disk).
  const b64 = (f) => 'data:image/jpeg;base64,' + fs.readFileSync(path.join(work, f)).toString('base64');
  const last = peer.verbs('preview').slice(-2).map((r) => r.argv[5]);
  assert.deepEqual(last, ['40', '40']);
  assert.equal(s.a, b64('prev_a.jpg'));
  assert.equal(s.b, b64('prev_b.jpg'));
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

  // A measurement that leaves a truncated plan: busy ends, no plan.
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
  })), { plan: null, status: '', bar: true, crop: '—', render: ['Renderizar', true], open: false });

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
  const started = Date.now();
  while (peer.verbs('info').length === infos) {
    assert.ok(Date.now() - started < 30000, 'the description never started');
    await new Promise((r) => setTimeout(r, 20));
  }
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

test('the page\'s text rules', { skip }, async () => {
  const r = await app.exec(() => {
    const plan = (o) => Object.assign({ from: 0, to: 100, reliable: true, reliability: 0.876, crop: 1.1, attenuation: 1 }, o);
    const info = { fps: 29.97, frames: 100, timecode: '01:00:00;00' };
    return {
      crops: [1.0004, 1.0005, 1.0006, 1.25].map((c) => SZ.summary(plan({ crop: c }), info).crop),
      atten: [0.994, 0.995, 1].map((a) => SZ.summary(plan({ attenuation: a }), info).note),
      unreliable: SZ.summary(plan({ reliable: false, reliability: 0.314 }), info),
      none: [SZ.summary(null, info), SZ.summary(null, null)],
      tc: [
        SZ.tcText({ fps: 25, frames: 10 }, 30),
        SZ.tcText({ fps: 29.97, timecode: '01:00:00;00' }, 1800),
        SZ.tcText({ fps: 29.97, timecode: '01:00:00.00' }, 0),
        SZ.tcText({ fps: 0, timecode: '00:00:10:00' }, 5),
        SZ.tcText({ fps: 0.3 }, 3),
        SZ.tcText({ fps: 25, timecode: '23:59:59:24' }, 1),
        SZ.tcText(null, 3),
      ],
      fps: [25, 29.97002997, 23.976, 50.5, 60].map(SZ.fpsText),
      names: ['/a/b/A001 pan.mov', 'C:\\clipes\\x.y.mp4', '/a/semext', '/a/.oculto'].map(SZ.suggestedName),
    };
  });
  assert.deepEqual(r.crops, ['sem corte', 'sem corte', 'corte 0,1%', 'corte 20,0%']);
  assert.deepEqual(r.atten, [
    'Trecho 01:00:00:00 – 01:00:03:10 · 88% dos quadros bem medidos. A correção foi reduzida para 99% para caber no corte máximo.',
    'Trecho 01:00:00:00 – 01:00:03:10 · 88% dos quadros bem medidos.',
    'Trecho 01:00:00:00 – 01:00:03:10 · 88% dos quadros bem medidos.',
  ]);
  assert.deepEqual(r.unreliable, {
    crop: 'sem estabilizar', warn: true,
    note: 'Só 31% dos quadros têm fundo estável para medir (sujeito grande se mexendo, borrão): estabilizar pioraria. O render grava o trecho como está.',
  });
  assert.deepEqual(r.none, [{ crop: '—', warn: false, note: '' }, {
    crop: '—', warn: false, note: 'Abra um vídeo: o Zarazeradu mede o movimento da câmera e mostra o resultado antes de gravar.',
  }]);
  assert.deepEqual(r.tc, ['00:00:01:05', '01:01:00:00', '01:00:00:00', '00:00:15:00', '00:00:03:00', '00:00:00:00', '—']);
  assert.deepEqual(r.fps, ['25', '29.97', '23.976', '50.5', '60']);
  assert.deepEqual(r.names, ['A001 pan_stab.mov', 'x.y_stab.mov', 'semext_stab.mov', '.oculto_stab.mov']);
});

test('stored settings survive a reload; an older object gets the defaults it lacks', { skip }, async () => {
  const reload = async () => {
    await app.exec(() => { window.__old = true; location.reload(); });
    await app.waitFor(() => !window.__old && typeof SZ !== 'undefined' && SZ.state && document.readyState === 'complete');
  };
  await app.exec(() => {
    const el = document.getElementById('sz-maxcrop');
    el.value = '0.3';
    el.dispatchEvent(new Event('input'));
  });
  await reload();
  assert.equal(await app.exec(() => SZ.state.p.maxCrop), 0.3);
  assert.equal(await app.exec(() => document.getElementById('sz-maxcrop-v').textContent), '30%');
  await app.exec(() => localStorage.setItem('sz.params', JSON.stringify({ mode: 1, smooth: 3 })));
  await reload();
  assert.deepEqual(await app.exec(() => SZ.state.p),
    { mode: 1, smooth: 3, strength: 1, rotation: true, zoom: true, autoCrop: true, maxCrop: 0.15 });
  assert.equal(await app.exec(() => document.getElementById('sz-smooth-v').textContent), '3,0 s');
  // Nothing of the clip survives: the page starts empty.
  assert.equal(await app.exec(() => document.getElementById('sz-title').textContent), 'Nenhum vídeo');
});

// Where each picture is drawn: its box, and the part of its element the
// picture fills (contained, centred).
const pictures = () => ['sz-img-a', 'sz-img-b'].map((id) => {
  const img = document.getElementById(id);
  const box = img.parentElement.getBoundingClientRect();
  const r = img.getBoundingClientRect();
  const k = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
  const w = img.naturalWidth * k;
  const h = img.naturalHeight * k;
  const left = r.left + (r.width - w) / 2;
  const top = r.top + (r.height - h) / 2;
  const at = document.elementFromPoint(left + w / 2, top + h / 2);
  return {
    natural: [img.naturalWidth, img.naturalHeight],
    box: [box.left, box.top, box.right, box.bottom],
    shown: [left, top, left + w, top + h],
    onTop: at === img || (at && at.id === 'sz-hq'),
  };
});

test('a phone clip shows upright inside its boxes, with times from its own timestamps', { skip }, async () => {
  // The page was loaded again above: its view once more.
  await app.putSignInAway();
  await app.exec(() => showView('stabilizer'));
  await app.waitFor(() => !document.getElementById('sz-open').disabled);
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', phone);
  await app.waitFor(() => document.getElementById('sz-title').textContent === 'celular.mp4' && SZ.state.plan &&
    !SZ.state.busy, { timeout: 60000 });
  await app.waitFor(idle);
  await app.waitFor(() => ['sz-img-a', 'sz-img-b'].every((id) => !document.getElementById(id).hidden &&
    document.getElementById(id).complete && document.getElementById(id).naturalWidth > 0));
  // 105 frames: 2 s at 30 fps, then 15 fps until the last frame ends at
  // 4.967 s (its rate counts 149 frames to there).
  assert.equal(await app.exec(() => document.getElementById('sz-meta').textContent), ' · 180×320 · 30 qps · 105 quadros');
  assert.match(await app.exec(() => document.getElementById('sz-note').textContent),
    /^Trecho 00:00:00:00 – 00:00:04:29 · \d+% dos quadros bem medidos\.$/);
  for (const p of await app.exec(pictures)) {
    // Upright, at most 720 wide, and drawn whole inside its box.
    assert.ok(p.natural[1] > p.natural[0], JSON.stringify(p));
    assert.ok(p.shown[0] >= p.box[0] - 1 && p.shown[1] >= p.box[1] - 1 && p.shown[2] <= p.box[2] + 1 &&
      p.shown[3] <= p.box[3] + 1, JSON.stringify(p));
    assert.ok(p.shown[3] - p.shown[1] > 0.9 * (p.box[3] - p.box[1]), JSON.stringify(p));
    assert.ok(p.onTop, JSON.stringify(p));
  }
  // Frame 80 is 20 frames into the part at 15 fps: 3.333 s in.
  await app.exec(() => {
    const el = document.getElementById('sz-frame');
    el.value = '80';
    el.dispatchEvent(new Event('input'));
  });
  assert.equal(await app.exec(() => document.getElementById('sz-tc').textContent), '00:00:03:10');
  await app.click('#sz-mark-in');
  await app.waitFor(() => SZ.state.plan && SZ.state.plan.from === 80 && !SZ.state.busy, { timeout: 60000 });
  assert.match(await app.exec(() => document.getElementById('sz-note').textContent),
    /^Trecho 00:00:03:10 – 00:00:04:29 · /);
});
