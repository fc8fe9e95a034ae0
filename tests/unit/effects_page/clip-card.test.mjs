// What the effect pages say about a clip, from ui/effects/clip-card.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { NUMBERS, readUi } from '../../support/ui.mjs';

const ctx = vm.createContext({});
vm.runInContext(readUi(NUMBERS) + '\n' + readUi('effects/clip-card.js') + '\nthis.card = { fxClipDetails, fxRenderLine, fxEvenSize };', ctx);
const { fxClipDetails, fxRenderLine, fxEvenSize } = ctx.card;

test('the card of a steady clip, and of one whose frames do not keep its rate', () => {
  const rows = [
    [{ width: 1080, height: 1920, fps: 30, frames: 180 }, false, '1080×1920 · 30 fps · 180 quadros'],
    [{ width: 1920, height: 1080, fps: 29.97002997, frames: 300 }, false, '1920×1080 · 29,970 fps · 300 quadros'],
    // A time-lapse of a frame every 5 s.
    [{ width: 320, height: 180, fps: 0.2, frames: 16 }, true, '320×180 · 0,200 fps · 16 quadros (1:20.00)'],
    [{ width: 160, height: 90, fps: 25, frames: 100 }, true, '160×90 · 25 fps · 100 quadros (0:04.00)'],
    // A phone clip of 154 frames over 5.97 s, read at its 30 fps.
    [{ width: 1080, height: 1920, fps: 30, frames: 180, variable: true, mean_fps: 25.796, clip_frames: 154, seconds: 5.97 },
      false,
      '1080×1920 · taxa variável, média de 25,8 fps · 154 quadros em 5,97 s · o render sai a 30 fps e repete quadros para manter o tempo'],
    [{ width: 1080, height: 1920, fps: 30, frames: 180, variable: true, mean_fps: 25.796, clip_frames: 154, seconds: 5.97 },
      true,
      '1080×1920 · taxa variável, média de 25,8 fps · 154 quadros em 5,97 s · o render sai a 30 fps e repete quadros para manter o tempo'],
    // Faster than its rate: frames are left out instead.
    [{ width: 640, height: 360, fps: 30, frames: 60, variable: true, mean_fps: 45, clip_frames: 90, seconds: 2 }, false,
      '640×360 · taxa variável, média de 45,0 fps · 90 quadros em 2,00 s · o render sai a 30 fps e pula quadros para manter o tempo'],
  ];
  for (const [info, clock, want] of rows) assert.equal(fxClipDetails(info, clock), want, JSON.stringify(info));
});

test('the card says how many pictures shorter than a frame of the render are left out', () => {
  // A browser's slide show of 62 pictures over 9.74 s, read at 30 fps.
  const slides = { width: 320, height: 180, fps: 30, frames: 293, variable: true, mean_fps: 6.366, clip_frames: 62, seconds: 9.74 };
  const head = '320×180 · taxa variável, média de 6,4 fps · 62 quadros em 9,74 s · o render sai a 30 fps';
  const rows = [
    [0, ' e repete quadros para manter o tempo'],
    [1, ' e repete quadros para manter o tempo; 1 quadro mais curto que um quadro do render fica de fora'],
    [9, ' e repete quadros para manter o tempo; 9 quadros mais curtos que um quadro do render ficam de fora'],
  ];
  for (const [leftOut, tail] of rows) assert.equal(fxClipDetails({ ...slides, left_out: leftOut }, false), head + tail, String(leftOut));
  // Faster than its rate: 90 pictures in 2 s at 30 fps, half of them left out, none repeated.
  const fast = { width: 640, height: 360, fps: 30, frames: 60, variable: true, mean_fps: 45, clip_frames: 90, seconds: 2 };
  assert.equal(fxClipDetails({ ...fast, left_out: 30 }, false),
    '640×360 · taxa variável, média de 45,0 fps · 90 quadros em 2,00 s · o render sai a 30 fps e deixa de fora 30 quadros mais curtos que um quadro do render');
  // A clip whose every picture gets one frame: nothing to add.
  assert.equal(fxClipDetails({ ...fast, frames: 90, left_out: 0 }, false),
    '640×360 · taxa variável, média de 45,0 fps · 90 quadros em 2,00 s · o render sai a 30 fps');
});

test('a transition\'s clip B tells the rate its render takes, clip A\'s', () => {
  const b = { width: 1080, height: 1920, fps: 60, frames: 300, variable: true, mean_fps: 40, clip_frames: 200, seconds: 5 };
  const rows = [
    // The render follows A at 30: B's 40 a second are thinned, not filled.
    [b, { clip: 'clipe A', info: { fps: 30, frames: 90 } },
      '1080×1920 · taxa variável, média de 40,0 fps · 200 quadros em 5,00 s · o render sai a 30 fps, a taxa do clipe A, e pula quadros para manter o tempo'],
    [b, { clip: 'clipe A', info: { fps: 50, frames: 90 } },
      '1080×1920 · taxa variável, média de 40,0 fps · 200 quadros em 5,00 s · o render sai a 50 fps, a taxa do clipe A, e repete quadros para manter o tempo'],
    // Before A is picked.
    [b, { clip: 'clipe A' }, '1080×1920 · taxa variável, média de 40,0 fps · 200 quadros em 5,00 s · o render sai na taxa do clipe A'],
    // A steady B says only what it is.
    [{ width: 160, height: 90, fps: 50, frames: 60 }, { clip: 'clipe A', info: { fps: 25 } }, '160×90 · 50 fps · 60 quadros (0:01.20)'],
  ];
  for (const [info, follows, want] of rows) assert.equal(fxClipDetails(info, true, follows), want, JSON.stringify(follows));
});

test('the render line tells the MP4 size of an odd-sized clip, and nothing new for an even one', () => {
  const plain = 'O arquivo sai com o tamanho e a taxa de quadros do clipe.';
  assert.equal(fxRenderLine(null, 'clipe'), plain);
  assert.equal(fxRenderLine({ width: 1080, height: 1920 }, 'clipe'), plain);
  assert.equal(fxRenderLine({ width: 1079, height: 1920 }, 'clipe'),
    'O arquivo sai com a taxa de quadros do clipe. O clipe tem 1079×1920 e o H.264 só grava medidas pares: ' +
    'em MP4 sai com 1080×1920; em PNG e ProRes, com 1079×1920.');
  assert.equal(fxRenderLine({ width: 179, height: 319 }, 'clipe A'),
    'O arquivo sai com a taxa de quadros do clipe A. O clipe A tem 179×319 e o H.264 só grava medidas pares: ' +
    'em MP4 sai com 180×320; em PNG e ProRes, com 179×319.');
  assert.equal(fxRenderLine(null, 'clipe A'), 'O arquivo sai com o tamanho e a taxa de quadros do clipe A.');
  const rows = [[1079, 1920, 1080, 1920], [1, 1, 2, 2], [640, 359, 640, 360], [2, 2, 2, 2]];
  for (const [w, h, ew, eh] of rows) assert.deepEqual({ ...fxEvenSize(w, h) }, { width: ew, height: eh }, `${w}×${h}`);
});
