// The Vorideze page in the real window, against the local backend and the
// renderer peer: download from the notice, controls and presets from the
// control list, previews, the two-clip timeline, renders and their cancel,
// presets through the native dialogs, and the update offer.
// ctest-fixtures: backend
// ctest-own-display
// ctest-resource-lock: fx_releases
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startFx, signIn, makeClip, probe, makePackage, publish, xdotool, openFile, saveFile,
  toastIs, buildDir, press, dragSlider, recordOutputRequests, until } from './fx.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, clips, a, b;

before(async () => {
  if (skip) return;
  publish('datamosh', '1.0.0', path.join(buildDir, 'peers/fx/datamosh-1.0.0.zip'));
  app = await startFx();
  clips = path.join(app.root, 'clipes');
  fs.mkdirSync(clips);
  a = makeClip(clips, 'a.mp4', '25', 100);
  b = makeClip(clips, 'b.mp4', '50', 60);
  await signIn(app);
  await app.exec(() => showView('datamosh'));
});
after(async () => { await app?.close(); });

const text = (id) => app.exec((i) => document.getElementById(i).textContent, id);
function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args]);
  assert.equal(r.status, 0, String(r.stderr));
}
const previews = () => app.calls().filter((c) => c.argv[0] === 'preview');

// Waits for the render message to match, and says what it read when it does not.
async function messageMatches(re) {
  try {
    await app.waitFor((src) => new RegExp(src).test(document.getElementById('dm-render-msg').textContent),
      { args: [re.source], timeout: 90000 });
  } catch (e) {
    assert.fail(`render message: ${await text('dm-render-msg')}`);
  }
}

test('before the download: the notice, no controls, no previews', { skip }, async () => {
  await app.waitFor(() => !document.getElementById('dm-need').hidden);
  assert.equal(await text('dm-badge-version'), 'não baixado');
  assert.equal(await text('dm-controls'), 'Carregando…');
  assert.equal(await text('dm-nav-meta'), 'Lumbrex');
  assert.equal(await text('dm-btn-install'), 'Baixar o Vorideze');
  assert.equal(await text('dm-badge-state'), 'sem AE/Resolve (o Estúdio funciona)');
  await press(app, '#view-datamosh [data-fxtab="plugins"]');
  await app.waitFor(() => !document.getElementById('dm-plugins').hidden && document.getElementById('dm-studio').hidden);
  assert.equal(await text('dm-hosts'), 'Nenhum After Effects nem DaVinci Resolve encontrado.');
  await press(app, '#view-datamosh [data-fxtab="studio"]');
});

test('the notice downloads the package; controls and presets come from the control list', { skip }, async () => {
  await press(app, '#dm-btn-download');
  await toastIs(app, 'Vorideze 1.0.0 pronto.');
  await app.waitFor(() => document.getElementById('dm-need').hidden && document.querySelector('#dm-controls details'));
  assert.equal(await text('dm-badge-version'), 'pacote 1.0.0');
  assert.equal(await text('dm-nav-meta'), 'Lumbrex · 1.0.0');
  // "f:0" is the factory preset whose index is 0, not the first in the list.
  const seen = await app.exec(() => ({
    key: document.getElementById('dm-user-presets').value,
    desc: document.getElementById('dm-preset-desc').textContent,
    groups: Array.from(document.querySelectorAll('#dm-controls details > summary')).map((s) => s.textContent),
    open: Array.from(document.querySelectorAll('#dm-controls details')).map((d) => d.open),
    labels: Array.from(document.querySelectorAll('#dm-controls .fx-row')).map((r) => r.getAttribute('data-id')),
  }));
  assert.equal(seen.key, 'f:0');
  assert.equal(seen.desc, 'O datamosh de sempre: movimento arrastando a imagem anterior.');
  // Effect mode: no Transition group; Motion open; the spiral's controls only here.
  assert.deepEqual(seen.groups, ['Movimento', 'Eixos e ondas', 'Espiral', 'Aleatoriedade', 'Tempo', 'Saída']);
  assert.deepEqual(seen.open, [true, true, false, false, false, false]);
  assert.ok(seen.labels.includes('startFrame') && seen.labels.includes('spiralCx') && !seen.labels.includes('cutPoint'));
  // Exactly one control list.
  assert.equal(app.calls().filter((c) => c.argv[0] === 'specs').length, 1);
});

test('clip A: its details, the scrubber one second in and a preview of that frame', { skip }, async () => {
  const before = previews().length;
  await press(app, '#dm-a-pick');
  await openFile('Escolha um vídeo', a);
  await app.waitFor(() => /quadros/.test(document.getElementById('dm-a-info').textContent));
  assert.equal(await text('dm-a-info'), '160×90 · 25 fps · 100 quadros (0:04.00)');
  assert.equal(await text('dm-frame-label'), 'quadro 25 de 99 · 0:01.00');
  await app.waitFor(() => {
    const img = document.querySelector('#dm-preview img');
    return img && !img.hidden && img.src.startsWith('data:image/png;base64,');
  }, { timeout: 120000 });
  const p = previews().slice(before);
  assert.ok(p.length >= 1);
  const last = p[p.length - 1];
  // Effect mode: no clip B, the start frame as a set, 960 wide at most.
  assert.deepEqual(last.argv.slice(0, 2), ['preview', a]);
  assert.equal(last.argv[last.argv.indexOf('--frame') + 1], '25');
  assert.equal(last.argv[last.argv.indexOf('--maxw') + 1], '960');
  assert.deepEqual(last.argv.slice(last.argv.indexOf('--set')), ['--set', 'startFrame=0']);
  assert.equal(JSON.parse(last.params).preset, 'Clássico');
});

test('five quick control changes give one preview', { skip }, async () => {
  await app.waitFor(() => document.getElementById('dm-busy').hidden, { timeout: 120000 });
  const before = previews().length;
  await dragSlider(app, '#dm-controls .fx-row[data-id="amount"] input[type="range"]', [0.1, 0.2, 0.3, 0.4, 0.5]);
  // The preview runs 350 ms after the last change, so once it is logged no
  // other can follow.
  await until(() => previews().length > before);
  const p = previews().slice(before);
  assert.equal(p.length, 1);
  assert.equal(JSON.parse(p[0].params).amount, 0.5);
});

test('changes while a preview runs give exactly one follow-up, with the latest values', { skip }, async () => {
  app.scenario('preview slow 1500');
  const before = previews().length;
  await app.exec(() => {
    dmSchedule(0);  // a preview starts
  });
  await app.waitFor(() => !document.getElementById('dm-busy').hidden);
  await app.exec(() => {
    const slider = document.querySelector('#dm-controls .fx-row[data-id="amount"] input[type="range"]');
    for (const v of [0.6, 0.7, 0.8]) {
      slider.value = String(v);
      slider.dispatchEvent(new Event('input'));
      dmPreviewFire();  // as if the timer fired while the preview runs
    }
  });
  await until(() => previews().length >= before + 2);
  await app.waitFor(() => document.getElementById('dm-busy').hidden, { timeout: 120000 });
  const p = previews().slice(before);
  assert.equal(p.length, 2, JSON.stringify(p.map((x) => x.params)));
  assert.equal(JSON.parse(p[1].params).amount, 0.8);
  app.scenario('');
});

test('the transition timeline: B at A\'s rate, the overlap and its zone, the jump', { skip }, async () => {
  await press(app, '#dm-mode [data-v="transition"]');
  // The page says so from the preview's next turn, which a loaded machine
  // may take after the press has returned.
  await app.waitFor(() => document.getElementById('dm-preview-msg').textContent === 'Escolha o clipe B para ver a transição.');
  await press(app, '#dm-b-pick');
  await openFile('Escolha um vídeo', b);
  await app.waitFor(() => /quadros/.test(document.getElementById('dm-b-info').textContent));
  assert.equal(await text('dm-b-info'), '160×90 · 50 fps · 60 quadros (0:01.20)');
  // 100 frames at 25 and 60 at 50: B counts 30, the overlap of 36 is cut to
  // 30, 100 frames in all, the zone from frame 70; the scrubber jumps to the
  // middle of the pure datamosh (cut 0.3, end 0.6 of the overlap).
  const tl = await app.exec(() => ({
    max: document.getElementById('dm-frame').max,
    value: document.getElementById('dm-frame').value,
    left: document.getElementById('dm-zone').style.left,
    width: document.getElementById('dm-zone').style.width,
    hidden: document.getElementById('dm-zone').hidden,
    groups: Array.from(document.querySelectorAll('#dm-controls details > summary')).map((s) => s.textContent),
    rows: Array.from(document.querySelectorAll('#dm-controls .fx-row')).map((r) => r.getAttribute('data-id')),
  }));
  assert.equal(tl.max, '99');
  assert.equal(tl.value, '84');
  assert.equal(tl.hidden, false);
  assert.equal(parseFloat(tl.left).toFixed(4), (7000 / 99).toFixed(4));
  assert.equal(parseFloat(tl.width).toFixed(4), (3000 / 99).toFixed(4));
  assert.equal(tl.groups[0], 'Transição');
  // Controls by scope: the spiral and the start and end frames are the effect's.
  assert.ok(!tl.groups.includes('Espiral'));
  assert.ok(tl.rows.includes('cutPoint') && tl.rows.includes('refresh') && !tl.rows.includes('startFrame'));
  assert.equal(await text('dm-frame-label'), 'quadro 84 de 99 · 0:03.36 · transição 47%');
  await app.exec(() => {
    const s = document.getElementById('dm-frame');
    s.value = '99';
    s.dispatchEvent(new Event('input'));
  });
  assert.equal(await text('dm-frame-label'), 'quadro 99 de 99 · 0:03.96 · transição 97%');
  await app.exec(() => {
    const s = document.getElementById('dm-frame');
    s.value = '10';
    s.dispatchEvent(new Event('input'));
  });
  assert.equal(await text('dm-frame-label'), 'quadro 10 de 99 · 0:00.40 · cena A');
  // The preview carries B and the overlap, and no sets.
  await app.waitFor(() => document.getElementById('dm-busy').hidden && !document.querySelector('#dm-preview img').hidden,
    { timeout: 120000 });
  await until(() => previews().some((c) => c.argv[2] === '--b'));
  const last = previews().filter((c) => c.argv[2] === '--b').pop();
  assert.deepEqual(last.argv.slice(1, 6), [a, '--b', b, '--overlap', '36']);
  assert.ok(!last.argv.includes('--set'));

  // The length field: 0 gives 36, 1 gives 2, a fraction is rounded; the
  // overlap is at most B's 30 frames, and the total is 130 less the overlap.
  for (const [typed, shown, ov] of [['0', '36', 30], ['1', '2', 2], ['2.5', '3', 3]]) {
    const got = await app.exec((v) => {
      const f = document.getElementById('dm-overlap-n');
      f.value = v;
      f.dispatchEvent(new Event('change'));
      return [f.value, document.getElementById('dm-zone').style.left];
    }, typed);
    assert.equal(got[0], shown);
    assert.equal(parseFloat(got[1]).toFixed(4), (100 * (100 - ov) / (129 - ov)).toFixed(4), typed);
  }
  await until(() => previews().some((c) => c.argv[5] === '3'));
  assert.ok(previews().some((c) => c.argv[4] === '--overlap' && c.argv[5] === '3'));
  await app.exec(() => {
    const f = document.getElementById('dm-overlap-n');
    f.value = '36';
    f.dispatchEvent(new Event('change'));
  });
});

test('a render of the transition ends in a video ffprobe accepts', { skip }, async () => {
  await recordOutputRequests(app);
  const out = path.join(app.root, 'saida transicao.mp4');
  await press(app, '#dm-render');
  await saveFile('Salvar o render', out);
  await messageMatches(/^Pronto em \d+,\d s: saida transicao\.mp4$/);
  await toastIs(app, 'Render do Vorideze pronto.');
  assert.deepEqual(await app.exec(() => window.__asked), [{ suggested: 'a_para_b_datamosh.mp4', format: 'mp4' }]);
  assert.deepEqual(probe(out), { codec: 'h264', frames: 100, width: 160 });
  assert.equal(await app.exec(() => document.getElementById('dm-open').hidden), false);
  const render = app.calls().filter((c) => c.argv[0] === 'render').pop();
  assert.deepEqual(render.argv.slice(1, 6), [a, '--b', b, '--overlap', '36']);
});

test('a clip B whose frames do not keep its rate tells that its render takes clip A\'s rate', { skip }, async () => {
  // One second at 50 fps, then one at 25: 75 frames over 2 s, read at 50.
  const parts = [['50', 'um'], ['25', 'dois']].map(([rate, name]) => {
    const p = path.join(clips, `parte-${name}.mp4`);
    ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=160x90:rate=${rate}`, '-t', '1', '-pix_fmt', 'yuv420p', '-c:v', 'libx264',
      '-preset', 'ultrafast', p);
    return `file '${p}'\n`;
  });
  fs.writeFileSync(path.join(clips, 'partes.txt'), parts.join(''));
  const varied = path.join(clips, 'varia.mp4');
  ffmpeg('-f', 'concat', '-safe', '0', '-i', path.join(clips, 'partes.txt'), '-c', 'copy', varied);
  const pickB = async (file, re) => {
    await press(app, '#dm-b-pick');
    await openFile('Escolha um vídeo', file);
    await app.waitFor((src) => new RegExp(src).test(document.getElementById('dm-b-info').textContent), { args: [re.source], timeout: 90000 });
  };
  await pickB(varied, /taxa variável/);
  assert.match(await text('dm-b-info'),
    /^160×90 · taxa variável, média de 3\d,\d fps · 75 quadros em (1,9\d|2,0\d) s · o render sai a 25 fps, a taxa do clipe A, e pula quadros para manter o tempo$/);
  await pickB(b, /^160×90 · 50 fps/);
  assert.equal(await text('dm-b-info'), '160×90 · 50 fps · 60 quadros (0:01.20)');
});

test('a cancelled render says so and the dock goes back to idle', { skip }, async () => {
  app.scenario('render hang');
  await press(app, '#dm-mode [data-v="effect"]');
  await app.exec(() => { document.querySelector('#dm-format [data-v="png"]').click(); });
  await press(app, '#dm-render');
  await saveFile('Salvar o render', path.join(app.root, 'quadros.png'));
  await messageMatches(/^Renderizando… quadro 1 de 100 \(1%\)$/);
  assert.equal(await app.exec(() => document.getElementById('dm-render').disabled), true);
  assert.deepEqual((await app.exec(() => window.__asked)).pop(), { suggested: 'a_datamosh.png', format: 'png' });
  await press(app, '#dm-cancel');
  await app.waitFor(() => document.getElementById('dm-render-msg').textContent === 'Render cancelado.');
  await toastIs(app, 'Render cancelado.');
  assert.deepEqual(await app.exec(() => [document.getElementById('dm-render').disabled, document.getElementById('dm-cancel').hidden]),
    [false, true]);
  const render = app.calls().filter((c) => c.argv[0] === 'render').pop();
  assert.deepEqual(render.argv.slice(-2), ['--set', 'startFrame=0']);
  app.scenario('');
});

test('presets: save, a name that differs in case, export, import and delete', { skip }, async () => {
  // A file placed by hand under a name with markup in it is listed as text.
  fs.mkdirSync(path.join(app.dataDir, 'Vorideze/presets'), { recursive: true });
  fs.writeFileSync(path.join(app.dataDir, 'Vorideze/presets/<i>feito à mão.json'), '{"preset":"Espiral"}');
  await press(app, '#dm-studio [data-sttab="preset"]');
  await app.exec(() => { document.getElementById('dm-preset-name').value = '  Meu Preset '; });
  await press(app, '#dm-preset-save');
  await toastIs(app, 'Preset "Meu Preset" salvo.');
  assert.deepEqual(await app.exec(() => [document.getElementById('dm-user-presets').value,
    document.getElementById('dm-preset-delete').hidden, document.getElementById('dm-preset-desc').textContent]),
  ['u:Meu Preset', false, 'Seu preset, baseado em Clássico. O datamosh de sempre: movimento arrastando a imagem anterior.']);
  // The name rule then the case rule: the stored preset stays selected.
  await app.exec(() => { document.getElementById('dm-preset-name').value = 'meu preset!'; });
  await press(app, '#dm-preset-save');
  await toastIs(app, 'Preset "meu preset!" salvo.');
  assert.equal(await app.exec(() => document.getElementById('dm-user-presets').value), 'u:Meu Preset');
  assert.deepEqual(fs.readdirSync(path.join(app.dataDir, 'Vorideze/presets')).sort(),
    ['<i>feito à mão.json', 'Meu Preset.json']);
  assert.deepEqual(await app.exec(() => [document.querySelectorAll('#dm-user-presets i').length,
    Array.from(document.querySelectorAll('#dm-user-presets option')).map((o) => o.textContent).includes('<i>feito à mão')]),
  [0, true]);

  const exported = path.join(app.root, 'exportado.json');
  await press(app, '#dm-preset-export');
  await saveFile('Exportar preset', exported);
  await toastIs(app, 'Preset exportado.');
  const saved = JSON.parse(fs.readFileSync(exported, 'utf8'));
  assert.equal(saved.name, 'Meu Preset');  // the chosen preset's name went back into the field
  assert.equal(saved.format, 'ovl-datamosh-preset');

  // A hand-made file that lacks members takes them from its base preset.
  const incoming = path.join(app.root, 'de fora.json');
  fs.writeFileSync(incoming, JSON.stringify({ format: 'ovl-datamosh-preset', version: 1, preset: 'Espiral',
    name: ' Importado (B)! ', amount: 0.25 }));
  await press(app, '#dm-preset-import');
  await openFile('Importar preset do Vorideze', incoming);
  await toastIs(app, 'Preset " Importado (B)! " importado.');
  const after = await app.exec(() => ({
    key: document.getElementById('dm-user-presets').value,
    options: Array.from(document.querySelectorAll('#dm-user-presets optgroup')).map((g) =>
      [g.label, Array.from(g.querySelectorAll('option')).map((o) => o.textContent)]),
    params: dm.params,
  }));
  assert.equal(after.key, 'u:Importado (B)');
  assert.deepEqual(after.options[1], ['Meus presets', ['<i>feito à mão', 'Importado (B)', 'Meu Preset']]);
  assert.equal(after.params.amount, 0.25);
  assert.equal(after.params.spiralStrength, 1.5);  // from Espiral

  await app.exec(() => { window.confirm = () => true; });
  await press(app, '#dm-preset-delete');
  await toastIs(app, 'Preset excluído.');
  assert.deepEqual(await app.exec(() => [document.getElementById('dm-user-presets').value,
    document.getElementById('dm-preset-delete').hidden]), ['f:1', true]);
  assert.deepEqual(fs.readdirSync(path.join(app.dataDir, 'Vorideze/presets')).sort(),
    ['<i>feito à mão.json', 'Meu Preset.json']);
});

test('a newer release on the backend: the outdated badge and "Atualizar o Vorideze"', { skip }, async () => {
  publish('datamosh', '1.1.0', makePackage(path.join(app.root, 'pkg'), 'datamosh', '1.1.0'));
  await app.execAsync(() => loadAccount());
  // The launcher's notice offers it over the whole window; put off, it
  // leaves the page to the badge.
  await app.waitFor(() => !document.getElementById('upd-modal').hidden
    && document.getElementById('upd-title').textContent === 'Vorideze 1.1.0 disponível');
  await press(app, '#upd-later');
  await app.waitFor(() => document.getElementById('upd-modal').hidden);
  await press(app, '.rail .product[data-view="datamosh"]');
  await app.waitFor(() => document.getElementById('dm-btn-install').textContent === 'Atualizar o Vorideze');
  assert.equal(await text('dm-badge-version'), 'pacote 1.0.0 · nova 1.1.0');
  assert.equal(await app.exec(() => document.getElementById('dm-badge-version').className), 'pill warn');
});
