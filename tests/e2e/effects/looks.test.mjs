// The four look-based effect pages in the real window with the renderer
// peer: the camera page downloads its package from the notice (a control
// list with two looks); the timeshift, blob and scanline pages use the
// packages the build made. Clips through the native dialog.
// ctest-fixtures: backend
// ctest-own-display
// ctest-resource-lock: fx_releases
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startFx, signIn, makeClip, probe, publish, xdotool, openFile, saveFile, toastIs, buildDir, press, dragSlider,
  recordOutputRequests } from './fx.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, clips, a, one, opened, bin;
const sleepMs = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  if (skip) return;
  publish('kinetto', '1.0.0', path.join(buildDir, 'peers/fx/kinetto-1.0.0.zip'));
  bin = fs.mkdtempSync('/tmp/vrn-fx-bin-');
  opened = path.join(bin, 'opened.txt');
  // "Abrir pasta" goes through the desktop's opener: a stand-in records it.
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const pkgs = path.join(buildDir, 'peers/fx');
  app = await startFx({
    PATH: bin + ':' + process.env.PATH,
    VRN_TESSARO_PAYLOAD: path.join(pkgs, 'tessaro'),
    VRN_GLOMARA_PAYLOAD: path.join(pkgs, 'glomara'),
    VRN_STRIAMO_PAYLOAD: path.join(pkgs, 'striamo'),
  });
  clips = path.join(app.root, 'clipes');
  fs.mkdirSync(clips);
  a = makeClip(clips, 'a.mp4', '25', 100);
  one = makeClip(clips, 'um.mp4', '25', 1);
  await signIn(app);
});
after(async () => {
  await app?.close();
  if (bin) fs.rmSync(bin, { recursive: true, force: true });
});

const text = (id) => app.exec((i) => document.getElementById(i).textContent, id);
const runs = (verb) => app.calls().filter((c) => c.argv[0] === verb);
const thumbs = () => runs('preview').filter((c) => c.argv.includes('240'));
const mains = () => runs('preview').filter((c) => c.argv.includes('960'));
const argOf = (c, opt) => c.argv[c.argv.indexOf(opt) + 1];
const sha = (dataUrl) => crypto.createHash('sha256').update(Buffer.from(dataUrl.split(',')[1], 'base64')).digest('hex');
async function until(fn, what, ms = 180000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await sleepMs(50);
  }
  assert.fail('timed out: ' + what);
}
async function setFrame(q, f) {
  await app.exec((q, f) => {
    const s = document.getElementById(q + '-frame');
    s.value = String(f);
    s.dispatchEvent(new Event('input'));
  }, q, f);
}
async function pickClip(q, file) {
  await press(app, `#${q}-clip-pick`);
  await openFile('Escolha um vídeo', file);
  try {
    await app.waitFor((q) => /quadros$/.test(document.getElementById(q + '-clip-info').textContent), { args: [q], timeout: 90000 });
  } catch (e) {
    assert.fail(`clip card: ${await text(q + '-clip-info')}`);
  }
}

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
    document.querySelector('#view-tessaro .kl-head button').textContent]);
  assert.deepEqual(shown, ['◆ Intensidade', '0.50', '◆ Intensidade', '◇ Tirar keyframe']);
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

  // The main preview and the render carry the keys; thumbnails never.
  await until(() => mains().some((c) => JSON.parse(c.params).keys?.intensity?.k?.length === 1), 'a preview with the keys');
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
  await app.waitFor(() => /^Pronto em \d+\.\d s: obturador\.mp4$/.test(document.getElementById('ts-render-msg').textContent), { timeout: 90000 });
  await toastIs(app, 'Render do Zevodorod pronto.');
  assert.deepEqual(await app.exec(() => window.__asked), [{ suggested: 'a_obturador.mp4', format: 'mp4' }]);
  assert.deepEqual(probe(out), { codec: 'h264', frames: 100, width: 160 });
  await press(app, '#ts-open');
  await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes(path.dirname(out)), '"Abrir pasta"');
});

test('blob: choice and colour controls; a one-frame clip hides the zone', { skip }, async () => {
  await app.exec(() => showView('glomara'));
  await app.waitFor(() => document.querySelector('#gm-controls details'));
  await pickClip('gm', one);
  assert.equal(await text('gm-clip-info'), '160×90 · 25 fps · 1 quadros');
  assert.equal(await app.exec(() => document.getElementById('gm-frame').max), '0');
  await app.exec(() => document.querySelector('#gm-controls [data-range="start"]').click());
  assert.equal(await app.exec(() => gmPage.S.params.rangeOn), true);
  assert.equal(await app.exec(() => document.getElementById('gm-zone').hidden), true);
  const seen = await app.exec(() => {
    const pick = document.querySelector('#gm-controls .fx-row[data-id="boxColor"] input[type="color"]');
    const before = pick.value;
    pick.value = '#a1b2c3';
    pick.dispatchEvent(new Event('input'));
    const sel = document.querySelector('#gm-controls .fx-row[data-id="detectMode"] select');
    sel.value = '2';
    sel.dispatchEvent(new Event('change'));
    return [before, gmPage.S.params.boxColor, gmPage.S.params.detectMode,
      Array.from(sel.options).map((o) => o.textContent),
      document.querySelector('#gm-controls .fx-row[data-id="seed"] .fx-row-label').textContent,
      document.querySelector('#gm-controls details[data-group="Detection"] .switch') === null];
  });
  assert.deepEqual(seen, ['#ffffff', '#A1B2C3', 2, ['Brilho', 'Movimento', 'Cor'], 'Semente (IDs, números e raios)', true]);
});

test('blob: a clip filmed upright shows its upright size, and the motion look draws in its thumbnail', { skip }, async () => {
  // As a phone makes it: the picture stored lying down with a tag to turn
  // it, and sound.
  const lying = path.join(clips, 'deitado.mp4');
  const upright = path.join(clips, 'em-pe.mp4');
  for (const args of [
    ['-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
      '-frames:v', '25', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', lying],
    ['-i', lying, '-c', 'copy', '-metadata:s:v:0', 'rotate=90', upright],
  ]) assert.equal(spawnSync('ffmpeg', ['-v', 'error', '-y', ...args]).status, 0);
  await app.exec(() => showView('glomara'));
  await app.waitFor(() => document.querySelector('#gm-controls details'));
  const start = thumbs().length;
  await pickClip('gm', upright);
  assert.equal(await text('gm-clip-info'), '90×160 · 25 fps · 25 quadros');
  await until(() => thumbs().slice(start).length >= 4, 'four thumbnails');
  await app.waitFor(() => Object.keys(gmPage.S.thumbs).length === 4, { timeout: 60000 });
  // The frame without the effect, as the comparison button shows it.
  const zero = () => mains().filter((c) => JSON.parse(c.params).intensity === 0);
  const before = zero().length;
  await app.exec(() => document.getElementById('gm-compare').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
  await until(() => zero().length > before, 'the comparison frame');
  await app.exec(() => document.getElementById('gm-compare').dispatchEvent(new PointerEvent('pointerup', { bubbles: true })));
  const plain = zero().pop();
  assert.equal(plain.argv[1], upright);
  const rastreio = thumbs().slice(start).filter((c) => c.argv[1] === upright && JSON.parse(c.params).look === 'Rastreio'
    && argOf(c, '--frame') === argOf(plain, '--frame')).pop();
  assert.ok(rastreio, 'no thumbnail of the motion look at the comparison frame');
  assert.notEqual(rastreio.sha256, plain.sha256, 'the motion look\'s thumbnail is the frame without its boxes');
  const shown = await app.exec(() => {
    const img = document.querySelector('#gm-looks .fx-look[data-look="0"] img');
    return img ? img.src : '';
  });
  assert.equal(sha(shown), rastreio.sha256);
});

test('scanline: a preset keeps its look and values; "Restaurar o look" and the look list', { skip }, async () => {
  await app.exec(() => showView('striamo'));
  await app.waitFor(() => document.querySelector('#cr-controls details') && document.querySelectorAll('#cr-looks .fx-look').length === 2);
  // A file placed by hand under a name with markup in it is listed as text.
  fs.mkdirSync(path.join(app.dataDir, 'Striamo/presets'), { recursive: true });
  fs.writeFileSync(path.join(app.dataDir, 'Striamo/presets/<b>à mão.json'),
    '{"format":"ovl-striamo-preset","version":1,"look":"<i>x</i>"}');
  await app.exec(() => {
    document.querySelector('#cr-looks .fx-look[data-look="1"]').click();  // "Tubo antena"
    crPage.S.params.snow = 0.9;
    document.getElementById('cr-preset-name').value = ' Chuva forte ';
  });
  await press(app, '#view-striamo [data-sttab="presets"]');
  await press(app, '#cr-preset-save');
  await toastIs(app, 'Preset "Chuva forte" salvo.');
  assert.equal(await text('cr-look-name'), 'seu preset: Chuva forte');
  await app.exec(() => document.querySelector('#cr-profiles button:nth-child(2)').click());  // "Monitor"
  await app.exec(() => document.querySelector('#cr-looks .fx-look').click());
  assert.equal(await text('cr-look-name'), 'Monitor · Monitor RGB');
  assert.equal(await app.exec(() => document.getElementById('cr-preset-delete').hidden), true);
  await app.exec(() => {
    const sel = document.getElementById('cr-user-presets');
    sel.value = 'Chuva forte';
    sel.dispatchEvent(new Event('change'));
  });
  const chosen = await app.exec(() => [crPage.S.look, crPage.S.params.snow, crPage.S.params.look, crPage.S.profile,
    document.getElementById('cr-look-name').textContent, document.getElementById('cr-preset-delete').hidden,
    Array.from(document.getElementById('cr-user-presets').options).map((o) => o.textContent)]);
  assert.deepEqual(chosen, [1, 0.9, 'Tubo antena', 'Tubo', 'seu preset: Chuva forte', false,
    ['— presets salvos —', '<b>à mão', 'Chuva forte']]);
  assert.equal(await app.exec(() => document.querySelectorAll('#cr-user-presets b, #view-striamo i').length), 0);
  await press(app, '#cr-preset-reset');
  assert.deepEqual(await app.exec(() => [crPage.S.params.snow, crPage.S.userKey,
    document.getElementById('cr-look-name').textContent]), [0.5, '', 'Tubo · Tubo antena']);
  const saved = JSON.parse(fs.readFileSync(path.join(app.dataDir, 'Striamo/presets/Chuva forte.json'), 'utf8'));
  assert.equal(saved.name, 'Chuva forte');
  assert.equal('keys' in saved, false);
});

test('a PNG render names its numbered frames', { skip }, async () => {
  await app.exec(() => showView('glomara'));
  await pickClip('gm', one);
  await app.exec(() => document.querySelector('#gm-format [data-v="png"]').click());
  const out = path.join(app.root, 'quadros', 'bolhas.png');
  fs.mkdirSync(path.dirname(out));
  await press(app, '#gm-render');
  await saveFile('Salvar o render', out);
  await app.waitFor(() => /^Pronto em \d+\.\d s: /.test(document.getElementById('gm-render-msg').textContent), { timeout: 90000 });
  assert.match(await text('gm-render-msg'), /: bolhas\.png \(quadros _00000\.png…\)$/);
  assert.deepEqual(fs.readdirSync(path.dirname(out)), ['bolhas_00000.png']);
});

test('scanline: an import under a name the rule changes selects the stored preset and "Excluir" removes it', { skip }, async () => {
  await app.exec(() => showView('striamo'));
  const folder = path.join(app.dataDir, 'Striamo/presets');
  const incoming = path.join(app.root, 'de fora.json');
  fs.writeFileSync(incoming, JSON.stringify({ format: 'ovl-striamo-preset', version: 1, name: ' Chuva/forte! ',
    look: 'Tubo antena', snow: 0.7 }));
  await press(app, '#view-striamo [data-sttab="presets"]');
  await press(app, '#cr-preset-import');
  await openFile('Importar preset do Vodiduze', incoming);
  await toastIs(app, 'Preset " Chuva/forte! " importado.');
  assert.deepEqual(await app.exec(() => [crPage.S.userKey, document.getElementById('cr-user-presets').value,
    crPage.S.params.snow, document.getElementById('cr-preset-delete').hidden]), ['Chuvaforte', 'Chuvaforte', 0.7, false]);
  assert.ok(fs.readdirSync(folder).includes('Chuvaforte.json'));
  // A name typed without the extension is saved under the filter's.
  const exported = path.join(app.root, 'exportado');
  await press(app, '#cr-preset-export');
  await saveFile('Exportar preset', exported);
  await toastIs(app, 'Preset exportado.');
  assert.equal(JSON.parse(fs.readFileSync(exported + '.json', 'utf8')).snow, 0.7);
  assert.equal(fs.existsSync(exported), false);
  await app.exec(() => { window.confirm = () => true; });
  await press(app, '#cr-preset-delete');
  await toastIs(app, 'Preset excluído.');
  assert.equal(fs.readdirSync(folder).includes('Chuvaforte.json'), false);
  assert.ok(fs.readdirSync(folder).includes('Chuva forte.json'));  // the other preset stays
});

test('timeshift: a failed preview stays failed after "Segure: original"; a clip that cannot be read clears the last one', { skip }, async () => {
  await app.exec(() => showView('tessaro'));
  await pickClip('ts', a);
  await app.waitFor(() => tsPage.S.current !== null && document.querySelectorAll('#ts-looks img').length === 2, { timeout: 90000 });
  const shown = () => app.exec(() => {
    const img = document.querySelector('#ts-preview img');
    return [img ? !img.hidden : false, document.getElementById('ts-preview-msg').hidden ? '' : document.getElementById('ts-preview-msg').textContent];
  });
  app.scenario('preview error O efeito falhou neste quadro.');
  await setFrame('ts', 40);
  await app.waitFor(() => tsPage.S.current === null && tsPage.S.currentMsg !== '', { timeout: 90000 });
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
