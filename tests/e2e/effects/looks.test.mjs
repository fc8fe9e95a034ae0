// The camera and timeshift look pages in the real window with the renderer
// peer: the camera page downloads its package from the notice (a control
// list with two looks); the timeshift page uses the package the build made.
// Clips through the native dialog. The blob and scanline pages are in
// blob-scanline.test.mjs.
// ctest-fixtures: backend
// ctest-own-display
// ctest-resource-lock: fx_releases
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { probe, publish, xdotool, openFile, saveFile, toastIs, buildDir, press, dragSlider, recordOutputRequests } from './fx.mjs';
import { startLooks, text, runs, thumbs, mains, argOf, sha, until, setFrame, pickClip } from './looks.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, clips, a, one, opened, bin;

before(async () => {
  if (skip) return;
  publish('kinetto', '1.0.0', path.join(buildDir, 'peers/fx/kinetto-1.0.0.zip'));
  ({ app, clips, a, one, opened, bin } = await startLooks());
});
after(async () => {
  await app?.close();
  if (bin) fs.rmSync(bin, { recursive: true, force: true });
});

test('camera: the notice before the download, then the control list once; two looks start at the last', { skip }, async () => {
  app.scenario('specs few-looks');
  await app.exec(() => showView('kinetto'));
  await app.waitFor(() => !document.getElementById('kn-need').hidden);
  assert.equal(await text('kn-controls'), 'Carregando…');
  assert.equal(await text('kn-btn-download'), 'Baixar o Dururo Vuv');
  await press(app, '#kn-btn-download');
  await toastIs(app, 'Dururo Vuv 1.0.0 pronto.');
  await app.waitFor(() => document.querySelector('#kn-controls details'));
  await press(app, '.rail .product[data-view="kinetto"]');
  await app.waitFor(() => document.getElementById('kn-nav-meta').textContent === 'Lumbrex · 1.0.0');
  assert.equal(runs('specs').filter((c) => c.tool === 'knrender').length, 1);
  const seen = await app.exec(() => ({
    look: document.getElementById('kn-look-name').textContent,
    profiles: Array.from(document.querySelectorAll('#kn-profiles button')).map((b) => b.textContent),
    looks: Array.from(document.querySelectorAll('#kn-looks .fx-look')).map((b) => [b.textContent, b.classList.contains('on')]),
    open: Array.from(document.querySelectorAll('#kn-controls details')).some((d) => d.open),
    label: document.querySelector('#kn-controls .fx-row[data-id="sensorWidth"] .fx-row-label').textContent,
    dust: document.querySelector('#kn-controls .fx-row[data-id="dust"] .fx-row-label').textContent,
    seed: document.querySelector('#kn-controls .fx-row[data-id="seed"] .fx-row-label').textContent,
    params: knPage.S.params.look,
  }));
  assert.equal(seen.look, 'Digicam · Digicam noturna');
  assert.deepEqual(seen.profiles, ['Digicam']);
  assert.deepEqual(seen.looks, [['Digicam', false], ['Digicam noturna', true]]);
  assert.equal(seen.open, false);  // the camera page shows its sections closed
  assert.equal(seen.label, 'Largura do sensor (px)');
  assert.equal(seen.dust, 'Poeira');  // an id the page does not know shows the list's label
  assert.equal(seen.seed, 'Semente');
  assert.equal(seen.params, 'Digicam noturna');
  app.scenario('');
});

test('timeshift: a clip gives its details, the slider one second in and one 240-wide thumbnail per look', { skip }, async () => {
  await app.exec(() => showView('tessaro'));
  await app.waitFor(() => document.querySelector('#ts-controls details') && document.querySelector('#view-tessaro .kl'));
  const before = runs('preview').length;
  await pickClip('ts', a);
  assert.equal(await text('ts-clip-info'), '160×90 · 25 fps · 100 quadros');
  assert.equal(await text('ts-frame-label'), 'quadro 25 de 99');
  await app.waitFor(() => document.querySelectorAll('#ts-looks img').length === 2, { timeout: 60000 });
  await until(() => thumbs().length >= 4 && mains().length >= 1, 'four thumbnails and a preview');
  const t = thumbs().slice(0);
  assert.equal(t.length, 4);
  for (const c of t) {
    assert.equal(argOf(c, '--frame'), '25');
    const p = JSON.parse(c.params);
    assert.equal(p.rangeOn, false);
    assert.equal('keys' in p, false);
  }
  // The current profile's looks first; each look changes the frame its own way.
  assert.deepEqual(t.map((c) => JSON.parse(c.params).look), ['Obturador', 'Obturador longo', 'Fantasma', 'Película']);
  assert.equal(new Set(t.map((c) => c.sha256)).size, 4);
  const main = runs('preview').slice(before).find((c) => c.argv.includes('960'));
  assert.deepEqual(JSON.parse(main.params).keys, {});
});

test('timeshift: a frame move in mid-sequence stops it and drops its late answers', { skip }, async () => {
  app.scenario('preview slow 400');
  const start = thumbs().length;
  await setFrame('ts', 30);
  await until(() => thumbs().slice(start).some((c) => argOf(c, '--frame') === '30'), 'a thumbnail of frame 30');
  await setFrame('ts', 60);
  await until(() => thumbs().slice(start).filter((c) => argOf(c, '--frame') === '60').length === 4, 'four thumbnails of frame 60');
  await app.waitFor(() => Object.keys(tsPage.S.thumbs).length === 4, { timeout: 60000 });
  const of30 = thumbs().slice(start).filter((c) => argOf(c, '--frame') === '30');
  assert.ok(of30.length < 4, 'the sequence of frame 30 went on');
  const shown = await app.exec(() => [tsPage.S.thumbsFor, Object.values(tsPage.S.thumbs)]);
  assert.ok(shown[0].endsWith('|60'));
  const of60 = new Set(thumbs().filter((c) => argOf(c, '--frame') === '60').map((c) => c.sha256));
  for (const img of shown[1]) assert.ok(of60.has(sha(img)), 'a thumbnail not of frame 60 is shown');
  app.scenario('');
});

test('timeshift: five quick changes give one preview; changes during a preview one follow-up', { skip }, async () => {
  await app.waitFor(() => document.getElementById('ts-busy').hidden);
  let before = mains().length;
  await dragSlider(app, '#ts-controls .fx-row[data-id="leak"] input[type="range"]', [0.1, 0.2, 0.3, 0.4, 0.5]);
  await until(() => mains().length > before, 'the preview');
  await app.waitFor(() => document.getElementById('ts-busy').hidden);
  assert.equal(mains().length, before + 1);
  assert.equal(JSON.parse(mains().pop().params).leak, 0.5);

  app.scenario('preview slow 1500');
  before = mains().length;
  await app.exec(() => tsPage.preview(true));
  await app.waitFor(() => !document.getElementById('ts-busy').hidden);
  await app.exec(() => {
    const slider = document.querySelector('#ts-controls .fx-row[data-id="leak"] input[type="range"]');
    for (const v of [0.6, 0.7, 0.8]) {
      slider.value = String(v);
      slider.dispatchEvent(new Event('input'));
      tsPage.preview(true);
    }
  });
  await until(() => mains().length >= before + 2, 'the follow-up');
  await app.waitFor(() => document.getElementById('ts-busy').hidden, { timeout: 60000 });
  assert.equal(mains().length, before + 2);
  assert.equal(JSON.parse(mains().pop().params).leak, 0.8);
  app.scenario('');
});

test('timeshift: the comparison frame is asked once per frame, with intensity 0 and no keys', { skip }, async () => {
  const zero = () => mains().filter((c) => JSON.parse(c.params).intensity === 0);
  const before = zero().length;
  const hold = () => app.exec(() => {
    const b = document.getElementById('ts-compare');
    b.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
  });
  const release = () => app.exec(() => {
    document.getElementById('ts-compare').dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
  });
  await hold();
  await until(() => zero().length === before + 1, 'the comparison frame');
  await app.waitFor(() => tsPage.S.compare !== null);
  await release();
  await hold();
  await release();
  await setFrame('ts', 61);
  await hold();
  await until(() => zero().length === before + 2, 'the comparison frame of frame 61');
  await release();
  const z = zero();
  assert.equal(z.length, before + 2);
  assert.equal(argOf(z[z.length - 1], '--frame'), '61');
  assert.equal('keys' in JSON.parse(z[z.length - 1].params), false);
});

test('timeshift: the range buttons and the zone', { skip }, async () => {
  const zone = () => app.exec(() => {
    const z = document.getElementById('ts-zone');
    return [z.hidden, parseFloat(z.style.left).toFixed(3), parseFloat(z.style.width).toFixed(3)];
  });
  const range = () => app.exec(() => ['rangeOn', 'rangeStart', 'rangeEnd'].map((k) => tsPage.S.params[k]));
  const click = (w) => app.exec((w) => document.querySelector(`#ts-controls [data-range="${w}"]`).click(), w);
  await setFrame('ts', 20);
  await click('start');
  assert.deepEqual(await range(), [true, 20, 0]);
  assert.deepEqual(await zone(), [false, (2000 / 99).toFixed(3), (7900 / 99).toFixed(3)]);
  assert.equal(await app.exec(() => document.querySelector('#ts-controls details[data-group="Range"]').open), true);
  await setFrame('ts', 10);
  await click('end');  // before the start: the start moves to the frame
  assert.deepEqual(await range(), [true, 10, 10]);
  assert.deepEqual(await zone(), [false, (1000 / 99).toFixed(3), '0.500']);
  await setFrame('ts', 50);
  await click('start');  // after the end: the end goes back to "up to the end"
  assert.deepEqual(await range(), [true, 50, 0]);
  await click('all');
  assert.deepEqual(await range(), [false, 0, 0]);
  assert.equal((await zone())[0], true);
  // The range's sliders run to the clip's last frame.
  assert.equal(await app.exec(() => document.querySelector('#ts-controls .fx-row[data-id="rangeEnd"] input[type="range"]').max), '99');
});

test('timeshift: keyframes at 0 and 10, "Suave", a drag, a right click, keys in previews and renders', { skip }, async () => {
  const keys = () => app.exec(() => JSON.parse(JSON.stringify(tsPage.S.timeline.keys)));
  await app.exec(() => {
    const sel = document.querySelector('#view-tessaro .kl select');
    sel.value = 'intensity';
    sel.dispatchEvent(new Event('change'));
  });
  await setFrame('ts', 0);
  await app.exec(() => document.querySelector('#view-tessaro .kl-head button').click());  // "◆ Keyframe aqui"
  assert.deepEqual(await keys(), { intensity: { ease: false, k: [[0, 1]] } });
  await setFrame('ts', 10);
  // A slider change of an animated control writes a key at the current frame.
  await app.exec(() => {
    const s = document.getElementById('ts-intensity');
    s.value = '0.5';
    s.dispatchEvent(new Event('input'));
  });
  assert.deepEqual(await keys(), { intensity: { ease: false, k: [[0, 1], [10, 0.5]] } });
  const shown = await app.exec(() => [document.getElementById('ts-intensity-label').textContent,
    document.getElementById('ts-intensity-n').value,
    Array.from(document.querySelectorAll('#view-tessaro .kl select option')).find((o) => o.value === 'intensity').textContent,
    document.querySelector('#view-tessaro .kl-head button').textContent,
    document.querySelector('#view-tessaro .kl-value').textContent]);
  // The number field takes its value with a point; the strip's text has a decimal comma.
  assert.deepEqual(shown, ['◆ Intensidade', '0.50', '◆ Intensidade', '◇ Tirar keyframe', 'Intensidade: 0,500']);
  await setFrame('ts', 2);
  assert.equal(await app.exec(() => document.getElementById('ts-intensity-n').value), '0.90');
  await app.exec(() => Array.from(document.querySelectorAll('#view-tessaro .kl-head button')).find((b) => b.textContent === 'Suave').click());
  assert.equal((await keys()).intensity.ease, true);
  assert.equal(await app.exec(() => document.getElementById('ts-intensity-n').value), '0.95');  // 1 − 0.5 × 0.104

  // Drag the key of frame 10 onto frame 0: only its value changes.
  const at = (f, v) => app.exec((f, v) => {
    const c = document.querySelector('#view-tessaro .kl-strip');
    const r = c.getBoundingClientRect();
    return [r.left + Keyline.xOf(f, 100, r.width), r.top + Keyline.yOf(v, 0, 1, r.height)];
  }, f, v);
  const [x10, y10] = await at(10, 0.5);
  const [x0, y0] = await at(0, 0.25);
  await app.exec((x1, y1, x2, y2) => {
    const c = document.querySelector('#view-tessaro .kl-strip');
    const ev = (type, x, y) => c.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 7, clientX: x, clientY: y }));
    ev('pointerdown', x1, y1);
    ev('pointermove', x2, y2);
    ev('pointerup', x2, y2);
  }, x10, y10, x0, y0);
  const dragged = (await keys()).intensity.k;
  assert.equal(dragged.length, 2);
  assert.deepEqual(dragged.map((p) => p[0]), [0, 10]);
  assert.ok(Math.abs(dragged[1][1] - 0.25) < 0.02, JSON.stringify(dragged));

  // A right click on the key of frame 0 removes it; no menu opens.
  const [rx, ry] = await at(0, 1);
  const prevented = await app.exec((x, y) => {
    const c = document.querySelector('#view-tessaro .kl-strip');
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: x, clientY: y });
    c.dispatchEvent(e);
    return e.defaultPrevented;
  }, rx, ry);
  assert.equal(prevented, true);
  assert.equal((await keys()).intensity.k.length, 1);

  // The main preview and the render carry the keys; thumbnails never. A
  // preview of the keys as they were on the way here may have one key too.
  const now = await keys();
  await until(() => mains().some((c) => isDeepStrictEqual(JSON.parse(c.params).keys, now)), 'a preview with the keys');
  app.scenario('render hang');
  await press(app, '#ts-render');
  await saveFile('Salvar o render', path.join(app.root, 'cancelado.mp4'));
  await app.waitFor(() => /^Renderizando… quadro 1 de 100 \(1%\)$/.test(document.getElementById('ts-render-msg').textContent), { timeout: 60000 });
  assert.deepEqual(JSON.parse(runs('render').pop().params).keys, await keys());
  await press(app, '#ts-cancel');
  await app.waitFor(() => document.getElementById('ts-render-msg').textContent === 'Render cancelado.');
  app.scenario('');
  assert.ok(thumbs().every((c) => !('keys' in JSON.parse(c.params))));

  // A new clip drops every key.
  await pickClip('ts', a);
  assert.deepEqual(await keys(), {});
  await until(() => JSON.stringify(JSON.parse(mains().pop().params).keys) === '{}', 'a preview with no keys');
});

test('timeshift: a render with progress, its file, the suggested name and "Abrir pasta"', { skip }, async () => {
  await app.waitFor(() => !document.getElementById('ts-render').disabled);
  await recordOutputRequests(app);
  const out = path.join(app.root, 'renders', 'obturador.mp4');
  fs.mkdirSync(path.dirname(out));
  await press(app, '#ts-render');
  await saveFile('Salvar o render', out);
  await app.waitFor(() => /^Pronto em \d+,\d s: obturador\.mp4$/.test(document.getElementById('ts-render-msg').textContent), { timeout: 90000 });
  await toastIs(app, 'Render do Zevodorod pronto.');
  assert.deepEqual(await app.exec(() => window.__asked), [{ suggested: 'a_obturador.mp4', format: 'mp4' }]);
  assert.deepEqual(probe(out), { codec: 'h264', frames: 100, width: 160 });
  await press(app, '#ts-open');
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes(path.dirname(out)), '"Abrir pasta"');
});

test('another tool\'s render while one runs is refused before it asks where to save', { skip }, async () => {
  await app.waitFor(() => !document.getElementById('ts-render').disabled);
  app.scenario('render hang');
  await press(app, '#ts-render');
  await saveFile('Salvar o render', path.join(app.root, 'longo.mp4'));
  await app.waitFor(() => /^Renderizando… quadro 1 de 100/.test(document.getElementById('ts-render-msg').textContent), { timeout: 60000 });
  await app.exec(() => showView('striamo'));
  await pickClip('cr', a);
  await recordOutputRequests(app);
  await press(app, '#cr-render');
  await toastIs(app, 'Já tem um render em andamento.');
  assert.deepEqual(await app.exec(() => window.__asked), []);
  assert.equal(await app.exec(() => document.getElementById('cr-render').disabled), false);
  await app.exec(() => showView('tessaro'));
  // The refusal's toast lies over the cancel button until it fades.
  await app.waitFor(() => !document.getElementById('toast').classList.contains('show'), { timeout: 60000 });
  await press(app, '#ts-cancel');
  await app.waitFor(() => document.getElementById('ts-render-msg').textContent === 'Render cancelado.');
  app.scenario('');
});

test('timeshift: a failed preview stays failed after "Segure: original"; a clip that cannot be read clears the last one', { skip }, async () => {
  await app.exec(() => showView('tessaro'));
  // The clip is the one the page shows already: its preview is there from
  // before, and the one picking it again asks for must be done before the
  // failing one, or it could answer after it.
  const asked = mains().length;
  await pickClip('ts', a);
  await until(() => mains().length > asked, 'the preview of the clip picked again');
  await app.waitFor(() => tsPage.S.current !== null && document.getElementById('ts-busy').hidden
    && document.querySelectorAll('#ts-looks img').length === 2, { timeout: 90000 });
  const shown = () => app.exec(() => {
    const img = document.querySelector('#ts-preview img');
    return [img ? !img.hidden : false, document.getElementById('ts-preview-msg').hidden ? '' : document.getElementById('ts-preview-msg').textContent];
  });
  app.scenario('preview error O efeito falhou neste quadro.');
  await setFrame('ts', 40);
  await app.waitFor(() => tsPage.S.current === null && tsPage.S.currentMsg !== '' && document.getElementById('ts-busy').hidden,
    { timeout: 90000 });
  app.scenario('');
  const failed = await shown();
  assert.equal(failed[0], false);
  await app.exec(() => document.getElementById('ts-compare').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
  await app.waitFor(() => tsPage.S.compare !== null && !document.querySelector('#ts-preview img').hidden, { timeout: 90000 });
  await app.exec(() => document.getElementById('ts-compare').dispatchEvent(new PointerEvent('pointerup', { bubbles: true })));
  assert.deepEqual(await shown(), failed);

  const fake = path.join(clips, 'fake.mp4');
  fs.writeFileSync(fake, 'isto não é um vídeo');
  await press(app, '#ts-clip-pick');
  await openFile('Escolha um vídeo', fake);
  await app.waitFor(() => tsPage.S.clip === null && !/lendo/.test(document.getElementById('ts-clip-info').textContent), { timeout: 90000 });
  const info = await text('ts-clip-info');
  assert.match(info, /fake\.mp4/);
  assert.equal(info.includes(clips), false);
  const [imgShown, msg] = await shown();
  assert.equal(imgShown, false);
  assert.equal(msg, info);
  assert.equal(await app.exec(() => document.querySelectorAll('#ts-looks img').length), 0);
});
