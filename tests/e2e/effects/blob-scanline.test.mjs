// The blob and scanline look pages in the real window with the renderer
// peer and the packages the build made: controls, an upright phone clip,
// presets and their import, a PNG render. Clips through the native dialog.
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
import { xdotool, openFile, saveFile, toastIs, press, unnamedWindows, answerQuestion } from './fx.mjs';
import { startLooks, text, thumbs, mains, argOf, sha, until, pickClip } from './looks.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, clips, one, bin;

before(async () => {
  if (skip) return;
  ({ app, clips, one, bin } = await startLooks());
});
after(async () => {
  await app?.close();
  if (bin) fs.rmSync(bin, { recursive: true, force: true });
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
  await app.waitFor(() => /^Pronto em \d+,\d s: /.test(document.getElementById('gm-render-msg').textContent), { timeout: 90000 });
  assert.match(await text('gm-render-msg'), /: bolhas\.png \(quadros _00000\.png…\)$/);
  assert.deepEqual(fs.readdirSync(path.dirname(out)), ['bolhas_00000.png']);
});

test('a PNG sequence rendered again under its name is asked about, then holds the new render\'s frames only', { skip }, async () => {
  const clip = (name, source, frames) => {
    const out = path.join(clips, name);
    const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `${source}=size=160x90:rate=25`,
      '-frames:v', String(frames), '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', out]);
    assert.equal(r.status, 0, String(r.stderr));
    return out;
  };
  const thirty = clip('trinta.mp4', 'testsrc2', 30);
  const twelve = clip('doze.mp4', 'smptebars', 12);
  const folder = path.join(app.root, 'sequencia');
  fs.mkdirSync(folder);
  const out = path.join(folder, 'seq.png');
  const frames = () => fs.readdirSync(folder).filter((f) => /^seq_\d{5}\.png$/.test(f)).sort();
  const sums = () => new Map(frames().map((f) => [f, crypto.createHash('sha256').update(fs.readFileSync(path.join(folder, f))).digest('hex')]));
  const renderTo = async (ask) => {
    await app.exec(() => { document.getElementById('gm-render-msg').textContent = ''; });
    const before = unnamedWindows();
    await press(app, '#gm-render');
    await saveFile('Salvar o render', out);
    if (ask) await answerQuestion(before, 'Return');
    await app.waitFor(() => /^Pronto em \d+,\d s: /.test(document.getElementById('gm-render-msg').textContent), { timeout: 90000 });
  };
  await app.exec(() => showView('glomara'));
  await app.exec(() => document.querySelector('#gm-format [data-v="png"]').click());
  await pickClip('gm', thirty);
  await renderTo(false);
  const first = sums();
  assert.equal(first.size, 30);

  // The same name again: the dialog asks, since the frames are there, and
  // the twelve frames that come out are the only ones left.
  await pickClip('gm', twelve);
  await renderTo(true);
  const second = sums();
  assert.deepEqual([...second.keys()], [...first.keys()].slice(0, 12));
  for (const [f, sum] of second) assert.notEqual(sum, first.get(f), `${f} is the earlier render's`);
  assert.deepEqual(fs.readdirSync(folder).sort(), [...second.keys()]);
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
