// ctest-fixtures: backend orlumen_site
// ctest-own-display
// ctest-timeout: 1200
// What the player takes away besides a video, in the real window against the
// local backend and the site stand-in (the launcher's test hook traces fewer
// samples and pixels; sizes stay): a photo at the chosen size, saved and
// cancelled; the photo's dialog, bar and cancel; a scene saved and opened
// again and a model imported through the system's chooser; one file dialog
// at a time; the set sheet as a 2400 × 1500 PNG. The recorded video has a
// file of its own (video.test.mjs): its tracing alone takes minutes on a
// loaded machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { waitUntil, windowsTitled } from '../harness.mjs';
import { saveFile, openFile, cancelDialog, xdotool } from '../effects/fx.mjs';
import { siteTree, inFrame, waitInFrame, frameToast, clickInFrame, setInFrame, studioAtLevel7 } from './studio.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, root;

before(async () => {
  if (skip) return;
  ({ app, root } = await studioAtLevel7('saida'));
});
after(async () => { await app?.close(); });

const out = (name) => path.join(root, name);
const probe = (file, entries, extra = []) => JSON.parse(spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', ...extra,
  '-show_entries', entries, '-of', 'json', file], { encoding: 'utf8' }).stdout || '{}');

test('a photo at the chosen size: saved through the dialog, and kept when the dialog is cancelled', { skip }, async () => {
  await setInFrame(app, '#st-size', '1200');
  await setInFrame(app, '#st-quality', 'boa');
  assert.equal(await inFrame(app, (w) => w.document.getElementById('st-save-photo').disabled), true);
  await clickInFrame(app, '#st-shoot-photo');
  await frameToast(app, 'Foto pronta: salve no computador ou envie ao desafio.', 300000);
  const file = out('foto.jpg');
  await clickInFrame(app, '#st-save-photo');
  await saveFile('Salvar', file);
  await frameToast(app, 'Foto salva.');
  // The default picture is 3:2 in portrait: 800 × 1200 at 1200 px.
  assert.deepEqual(probe(file, 'stream=codec_name,width,height').streams[0], { codec_name: 'mjpeg', width: 800, height: 1200 });
  await clickInFrame(app, '#st-save-photo');
  await cancelDialog('Salvar');
  await frameToast(app, 'Não foi salva.');
  const kept = await inFrame(app, (w) => [Boolean(w.__orlumen.studio.lastPhoto), w.document.getElementById('st-save-photo').disabled,
    w.__orlumen.studio.lastPhoto.copy.startsWith('data:image/jpeg;base64,')]);
  assert.deepEqual(kept, [true, false, true]);
});

test('a photo: the dialog is on screen before the work starts, the bar follows the samples, "Cancelar" stops within a sample', { skip }, async () => {
  // Probes in the frame: frames drawn, and the tiles rendered between two
  // turns of the page (a click waits for such a turn).
  await inFrame(app, (w) => {
    const page = w.__orlumen.studio, tracer = page.tracer;
    const shooting = w.__shooting = () => Array.from(w.document.querySelectorAll('.ol-modal h3')).some((h) => h.textContent === 'Fotografando');
    const probe = w.__probe = { frames: 0, run: 0, longest: 0, framesAtScene: -1, shownAtScene: false, behind: 0, smooth: true, target: 0 };
    const tick = () => { probe.frames++; if (!probe.stop) w.requestAnimationFrame(tick); };
    w.requestAnimationFrame(tick);
    const turn = () => { probe.longest = Math.max(probe.longest, probe.run); probe.run = 0; if (!probe.stop) w.setTimeout(turn, 0); };
    w.setTimeout(turn, 0);
    const render = tracer.renderSample.bind(tracer);
    tracer.renderSample = () => {
      if (page.busy) {
        probe.run++;
        const bar = w.document.querySelector('.ol-modal .ol-bar i');
        if (bar && probe.target) {
          const done = Math.floor(tracer.samples) / probe.target * 100;
          probe.behind = Math.max(probe.behind, done - parseFloat(bar.style.width || '0'));
          const drawn = bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width * 100;
          if (Math.abs(drawn - parseFloat(bar.style.width || '0')) > 1) probe.smooth = false;
        }
      }
      return render();
    };
    const take = tracer.setScene.bind(tracer);
    tracer.setScene = (...a) => {
      if (page.busy && probe.framesAtScene < 0) {
        probe.framesAtScene = probe.frames;
        probe.shownAtScene = shooting();
      }
      return take(...a);
    };
  });
  await setInFrame(app, '#st-size', '1200');
  await setInFrame(app, '#st-quality', 'boa');
  await inFrame(app, (w) => {
    const p = w.__probe;
    p.target = 8;  // the test hook's sample count
    p.framesAtClick = p.frames;
    p.longest = 0;
    w.document.getElementById('st-shoot-photo').click();
  });
  await frameToast(app, 'Foto pronta: salve no computador ou envie ao desafio.', 300000);
  const first = await inFrame(app, (w) => w.__probe);
  assert.ok(first.shownAtScene && first.framesAtScene > first.framesAtClick, JSON.stringify(first));
  // 1200 px: tiles of 2 × 2, so at most 4 tiles without a turn.
  assert.ok(first.longest <= 4, JSON.stringify(first));
  assert.ok(first.behind <= 100 / 8 + 1e-6 && first.smooth, JSON.stringify(first));

  // A long photo cancelled half way: it ends at the next turn.
  await inFrame(app, (w) => {
    w.__probe.target = 300;
    w.__orlumen.studio.outputs.takePhoto({ samples: 300 });
  });
  await waitInFrame(app, (w) => /^(\d+) de 300 amostras/.test(w.document.querySelector('.ol-modal .ol-bar-text')?.textContent || '')
    && w.__orlumen.studio.tracer.samples >= 8, { timeout: 300000 });
  const cancel = await inFrame(app, (w) => {
    const tracer = w.__orlumen.studio.tracer;
    const at = tracer.samples;
    let after = 0;
    const render = tracer.renderSample;
    tracer.renderSample = () => { if (w.__orlumen.studio.busy) after++; return render(); };
    w.__after = () => after;
    const dialog = Array.from(w.document.querySelectorAll('.ol-modal h3')).find((h) => h.textContent === 'Fotografando').closest('.ol-modal');
    dialog.querySelector('button').click();
    return at;
  });
  await frameToast(app, 'Foto cancelada.');
  const ended = await inFrame(app, (w) => ({ after: w.__after(), busy: w.__orlumen.studio.busy, dialog: w.__shooting(),
    kept: !w.document.getElementById('st-save-photo').disabled }));
  assert.deepEqual(ended, { after: 0, busy: false, dialog: false, kept: true });
  assert.ok(cancel < 300);
  assert.ok((await inFrame(app, (w) => { w.__probe.stop = true; return w.__probe.longest; })) <= 4);
});

test('"Abrir cena…" and "Importar modelo…" open the system\'s chooser', { skip }, async () => {
  const file = out('cena.orlumen');
  await clickInFrame(app, '[data-scheme="noir"]');
  await inFrame(app, (w) => w.__orlumen.studio.studio.setBackdrop('blue'));
  const saved = await inFrame(app, (w) => w.__orlumen.studio.studio.toJson());
  await clickInFrame(app, '#st-save-scene');
  await saveFile('Salvar', file);
  await frameToast(app, 'Cena salva: mande o arquivo para quem quiser abrir.');
  assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')).set, saved);

  // Another set, then the saved scene opened through the chooser.
  await clickInFrame(app, '[data-scheme="luar"]');
  assert.notDeepEqual(await inFrame(app, (w) => w.__orlumen.studio.studio.toJson()), saved);
  await clickInFrame(app, '#st-open-scene');
  await openFile('Abrir', file);
  await frameToast(app, 'Cena aberta: cena.orlumen');
  assert.deepEqual(await inFrame(app, (w) => w.__orlumen.studio.studio.toJson()), saved);

  // Cancelled: the input hears it and the set stays.
  await inFrame(app, (w) => {
    w.__cancelled = false;
    w.document.getElementById('st-open-file').addEventListener('cancel', () => { w.__cancelled = true; }, { once: true });
  });
  await clickInFrame(app, '#st-open-scene');
  await cancelDialog('Abrir');
  await waitInFrame(app, (w) => w.__cancelled);
  assert.deepEqual(await inFrame(app, (w) => w.__orlumen.studio.studio.toJson()), saved);

  // A binary file: a model, byte for byte.
  await clickInFrame(app, '#st-import');
  await openFile('Abrir', path.join(siteTree(), 'import', 'textured.glb'));
  await frameToast(app, /^textured importado/, 120000);
  const model = await waitInFrame(app, (w) => {
    const st = w.__orlumen.studio.studio;
    let map = null;
    st.subject.traverse((o) => { if (o.isMesh && o.material.map) map = o.material.map; });
    return map && map.image && { character: st.character, w: map.image.width };
  });
  assert.ok(/^(custom:textured|team:.+)$/.test(model.character), model.character);
  assert.equal(model.w, 64);
});

test('one file dialog at a time: a second click while one is opening or open does nothing', { skip }, async () => {
  // What each button asked for: the saves the page made and the choosers its
  // file inputs opened.
  await inFrame(app, (w) => {
    const page = w.__orlumen.studio, asked = w.__asked = { 'st-save-scene': 0, 'st-save-photo': 0, 'st-sheet': 0, 'st-open-file': 0,
      'st-import-file': 0 };
    for (const [obj, method, id] of [[page, 'saveScene', 'st-save-scene'], [page.outputs, 'savePhoto', 'st-save-photo'],
      [page.outputs, 'makeSheet', 'st-sheet']]) {
      const real = obj[method].bind(obj);
      obj[method] = (...a) => { asked[id]++; return real(...a); };
    }
    for (const id of ['st-open-file', 'st-import-file']) w.document.getElementById(id).addEventListener('click', () => { asked[id]++; });
  });
  const busy = (id) => inFrame(app, (w, i) => w.document.getElementById(i).getAttribute('aria-busy') === 'true', id);
  const asked = () => inFrame(app, (w) => ({ ...w.__asked }));
  // [button, what it asks for, the dialog's title, how it is answered, the message then]
  const cases = [
    ['st-save-scene', 'st-save-scene', 'Salvar', () => saveFile('Salvar', out('cena-2.orlumen')), 'Cena salva: mande o arquivo para quem quiser abrir.'],
    ['st-save-photo', 'st-save-photo', 'Salvar', () => cancelDialog('Salvar'), 'Não foi salva.'],
    ['st-sheet', 'st-sheet', 'Salvar', () => cancelDialog('Salvar'), 'Não foi salva.'],
    ['st-open-scene', 'st-open-file', 'Abrir', () => openFile('Abrir', out('cena-2.orlumen')), 'Cena aberta: cena-2.orlumen'],
    ['st-import', 'st-import-file', 'Abrir', () => cancelDialog('Abrir'), null],
  ];
  for (const [button, what, title, answer, message] of cases) {
    const before = await asked();
    await inFrame(app, (w) => { w.document.getElementById('ol-toast').textContent = ''; });
    // A click, another at once, and one more once the dialog is up; the
    // button shows it is busy from the first.
    assert.equal(await inFrame(app, (w, b) => {
      const el = w.document.getElementById(b);
      el.click();
      el.click();
      return el.getAttribute('aria-busy');
    }, button), 'true', button);
    await waitUntil(() => windowsTitled(title).length, `the dialog for ${button}`);
    await clickInFrame(app, '#' + button);
    // Another file button meanwhile asks for nothing either.
    await clickInFrame(app, button === 'st-open-scene' ? '#st-save-scene' : '#st-open-scene');
    assert.equal(await busy(button), true, button);
    assert.equal(windowsTitled(title).length, 1, button);
    await answer();
    if (message) await frameToast(app, message);
    await waitInFrame(app, (w, b) => !w.document.getElementById(b).hasAttribute('aria-busy'), { args: [button] });
    const now = await asked();
    for (const k of Object.keys(now)) assert.equal(now[k] - before[k], k === what ? 1 : 0, `${button}: ${k}`);
    assert.deepEqual(windowsTitled(title), [], button);
  }
  assert.equal(JSON.parse(fs.readFileSync(out('cena-2.orlumen'), 'utf8')).format, 'orlumen-scene');
});

test('the set sheet is a 2400 × 1500 PNG', { skip }, async () => {
  const file = out('ficha.png');
  await clickInFrame(app, '#st-sheet');
  await saveFile('Salvar', file);
  await frameToast(app, 'Ficha salva.');
  assert.deepEqual(probe(file, 'stream=codec_name,width,height').streams[0], { codec_name: 'png', width: 2400, height: 1500 });
});

