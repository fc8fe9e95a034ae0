// What an effect page says about the clip it is given: the card of a clip
// whose frames do not keep its rate, the render line of an odd-sized clip,
// and a render's error gone once another clip is picked. And a press on the
// render button that the page moves while it is pressed (a preview's picture
// arriving above it) still asks where to save, and nothing else takes it.
// ctest-fixtures: backend
// ctest-own-display
// ctest-timeout: 600
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startFx, signIn, makeClip, xdotool, openFile, saveFile, cancelDialog, buildDir, press } from './fx.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, clips;

function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args]);
  assert.equal(r.status, 0, String(r.stderr));
}

before(async () => {
  if (skip) return;
  app = await startFx({ VRN_STRIAMO_PAYLOAD: path.join(buildDir, 'peers/fx/striamo') });
  clips = path.join(app.root, 'clipes');
  fs.mkdirSync(clips);
  await signIn(app);
  await app.exec(() => showView('striamo'));
});
after(async () => { await app?.close(); });

const text = (id) => app.exec((i) => document.getElementById(i).textContent, id);

// Picks a clip and waits until its card has its details.
async function pickClip(file) {
  await press(app, '#cr-clip-pick');
  await openFile('Escolha um vídeo', file);
  await app.waitFor((f) => crPage.S.clip && crPage.S.clip.path === f &&
    !/lendo/.test(document.getElementById('cr-clip-info').textContent), { args: [file], timeout: 90000 });
}

test('a render\'s error goes with a new clip; an odd-sized clip and one that slows down say what the render makes of them', { skip }, async () => {
  const a = makeClip(clips, 'a.mp4', '25', 25);
  await pickClip(a);
  assert.equal(await text('cr-render-msg'), 'O arquivo sai com o tamanho e a taxa de quadros do clipe.');
  app.scenario('render error não consegui gravar a.mp4: o disco está cheio.');
  await press(app, '#cr-render');
  await saveFile('Salvar o render', path.join(app.root, 'saida.mp4'));
  await app.waitFor(() => document.getElementById('cr-render-msg').textContent ===
    'não consegui gravar a.mp4: o disco está cheio.' && !document.getElementById('cr-render').disabled, { timeout: 90000 });
  app.scenario('');

  // 179x319, which H.264 in 4:2:0 cannot hold.
  const odd = path.join(clips, 'impar.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=180x320:rate=25', '-frames:v', '25', '-vf', 'format=yuv444p,crop=179:319:0:0',
    '-pix_fmt', 'yuv444p', '-c:v', 'libx264', '-preset', 'ultrafast', odd);
  await pickClip(odd);
  assert.equal(await text('cr-clip-info'), '179×319 · 25 fps · 25 quadros');
  assert.equal(await text('cr-render-msg'), 'O arquivo sai com a taxa de quadros do clipe. O clipe tem 179×319 e o ' +
    'H.264 só grava medidas pares: em MP4 sai com 180×320; em PNG e ProRes, com 179×319.');

  // One second at 30 fps, then two at 15: 60 frames over 3 s, read at 30.
  const parts = [['30', 1], ['15', 2]].map(([rate, secs], i) => {
    const p = path.join(clips, `parte${i}.mp4`);
    ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=160x90:rate=${rate}`, '-t', String(secs), '-pix_fmt', 'yuv420p',
      '-c:v', 'libx264', '-preset', 'ultrafast', p);
    return `file '${p}'\n`;
  });
  fs.writeFileSync(path.join(clips, 'partes.txt'), parts.join(''));
  const slow = path.join(clips, 'devagar.mp4');
  ffmpeg('-f', 'concat', '-safe', '0', '-i', path.join(clips, 'partes.txt'), '-c', 'copy', slow);
  await pickClip(slow);
  assert.match(await text('cr-clip-info'), /^160×90 · taxa variável, média de 20,\d fps · 60 quadros em (2,9\d|3,0\d) s · o render sai a 30 fps e repete quadros para manter o tempo$/);
  assert.equal(await text('cr-render-msg'), 'O arquivo sai com o tamanho e a taxa de quadros do clipe.');
  // The frame slider runs over the frames the render makes.
  assert.equal(await app.exec(() => document.getElementById('cr-frame').max), '89');
});

test('a render pressed while the page moves its button still asks where to save, and nothing else is pressed', { skip }, async () => {
  await pickClip(makeClip(clips, 'b.mp4', '25', 25));
  // A block above the render button puts it below the window's edge, so the
  // driver scrolls to it first; the scroll that brings it into view makes
  // the block taller, as a preview's picture arriving does, between the
  // driver finding the button and its press. What the page's own handlers
  // see is kept.
  await app.exec(() => {
    const block = document.createElement('div');
    block.id = 'mover';
    block.style.height = '800px';
    const dock = document.querySelector('#view-striamo .fx-dock');
    dock.parentNode.insertBefore(block, dock);
    document.getElementById('cr-clip').scrollIntoView({ block: 'start' });
    window.__pressed = [];
    for (const type of ['pointerdown', 'click']) {
      document.addEventListener(type, (e) => window.__pressed.push(type + ' ' + (e.target.id || e.target.tagName)));
    }
    const button = document.getElementById('cr-render');
    document.addEventListener('scroll', function grow() {
      const r = button.getBoundingClientRect();
      if (r.bottom <= 0 || r.top >= innerHeight) return;
      document.removeEventListener('scroll', grow, true);
      block.style.height = '950px';
    }, true);
  });
  await press(app, '#cr-render');
  await cancelDialog('Salvar o render');
  assert.deepEqual(await app.exec(() => window.__pressed), ['pointerdown cr-render', 'click cr-render']);
  assert.equal(await app.exec(() => document.getElementById('mover').style.height), '950px');
  await app.exec(() => document.getElementById('mover').remove());
});
