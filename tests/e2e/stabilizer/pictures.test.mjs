// The stabilizer's page in the real window with the szrender peer: marks,
// pictures that come late, the page's own text rules, its stored settings,
// a phone clip stored on its side at a variable rate, and a time-lapse.
// ctest-own-display
// ctest-timeout: 600
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { idle, openFile, openMeasured, openStabilizer, phoneClip, shakyClip, timeLapseClip, until, xdotool } from './sz.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app;
let peer;
let phone;
let lapse;
let work;

before(async () => {
  if (skip) return;
  let clips;
  ({ app, peer, clips, work } = await openStabilizer());
  const clip = shakyClip(path.join(clips, 'tremido.mov'));
  phone = phoneClip(path.join(clips, 'celular.mp4'));
  lapse = timeLapseClip(path.join(clips, 'lapso.mov'));
  await openMeasured(app, clip);
});
after(async () => { await app?.close(); });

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
  peer.scenario('plan hold\n');
  await setFrame(0);
  await app.click('#sz-mark-in');  // the whole clip again, held by the peer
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

test('a slow picture of an earlier frame never replaces a newer one', { skip }, async () => {
  await app.waitFor(idle);
  const setFrame = (f) => app.exec((n) => {
    const el = document.getElementById('sz-frame');
    el.value = String(n);
    el.dispatchEvent(new Event('input'));
  }, f);
  const answered = await app.exec(() => SZ.state.previewsAnswered);
  peer.scenario('preview hold\n');
  await setFrame(20);
  // Both pictures of frame 20 have started, and the peer holds them while
  // frame 40 is asked for; then they end first.
  await until(() => peer.verbs('preview').filter((r) => r.argv[5] === '20').length === 2, 'the held pictures');
  const asked = await app.exec(() => SZ.state.req);
  await setFrame(40);
  await app.waitFor((n) => SZ.state.req > n, { args: [asked] });
  peer.scenario('');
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
        // A time-lapse: frame 20 of 1/2 fps stands at 40 s, frame 3 of 2/5
        // fps at 7.5 s (counted at 2 a second); a rate alone below one, or
        // a fraction no timebase carries, in whole seconds a frame.
        SZ.tcText({ fps: 0.5, fpsNum: 1, fpsDen: 2, timecode: '10:00:00:0' }, 20),
        SZ.tcText({ fps: 0.4, fpsNum: 4, fpsDen: 10, timecode: '00:00:00:01' }, 3),
        SZ.tcText({ fps: 0.25 }, 3),
        SZ.tcText({ fps: 1000 / 2001, fpsNum: 1000, fpsDen: 2001 }, 3),
        SZ.tcText({ fps: 25, timecode: '23:59:59:24' }, 1),
        SZ.tcText(null, 3),
      ],
      fps: [25, 29.97002997, 23.976, 50.5, 60].map(SZ.fpsText),
      meta: [
        { width: 320, height: 180, fps: 0.5, fpsNum: 1, fpsDen: 2, frames: 40 },
        // A clip whose frames do not keep its rate: 5 frames over 0.4 s.
        { width: 1080, height: 1920, fps: 30, fpsNum: 30, fpsDen: 1, frames: 5, times: [0, 0.033, 0.1, 0.2, 0.3, 0.4] },
      ].map(SZ.metaText),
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
  assert.deepEqual(r.tc, ['00:00:01:05', '01:01:00:00', '01:00:00:00', '00:00:15:00', '10:00:40:00', '00:00:08:00', '00:00:12:00',
    '00:00:06:00', '00:00:00:00', '—']);
  assert.deepEqual(r.meta, [' · 320×180 · 0,5 qps · 40 quadros', ' · 1080×1920 · taxa variável, média de 12,5 qps · 5 quadros em 0,40 s']);
  assert.deepEqual(r.fps, ['25', '29,97', '23,976', '50,5', '60']);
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
  assert.equal(await app.exec(() => document.getElementById('sz-meta').textContent),
    ' · 180×320 · taxa variável, média de 21,1 qps · 105 quadros em 4,97 s');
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

test('a time-lapse at 1/2 fps keeps its frames\' times: its stretch ends at 80 s and frame 20 stands at 40 s', { skip }, async () => {
  await app.waitFor(() => !document.getElementById('sz-open').disabled);
  await app.click('#sz-open');
  await openFile('Escolha um vídeo', lapse);
  await app.waitFor(() => document.getElementById('sz-title').textContent === 'lapso.mov' && SZ.state.plan &&
    !SZ.state.busy, { timeout: 60000 });
  await app.waitFor(idle);
  assert.equal(await app.exec(() => document.getElementById('sz-meta').textContent), ' · 320×180 · 0,5 qps · 40 quadros');
  assert.match(await app.exec(() => document.getElementById('sz-note').textContent),
    /^Trecho 10:00:00:00 – 10:01:20:00 · \d+% dos quadros bem medidos\.$/);
  await app.exec(() => {
    const el = document.getElementById('sz-frame');
    el.value = '20';
    el.dispatchEvent(new Event('input'));
  });
  assert.equal(await app.exec(() => document.getElementById('sz-tc').textContent), '10:00:40:00');
  await app.click('#sz-mark-in');
  await app.waitFor(() => SZ.state.plan && SZ.state.plan.from === 20 && !SZ.state.busy, { timeout: 60000 });
  assert.match(await app.exec(() => document.getElementById('sz-note').textContent), /^Trecho 10:00:40:00 – 10:01:20:00 · /);
});
