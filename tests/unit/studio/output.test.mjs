// Photo sizes, the camera path, the video's frames and the encoder choice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as O from '../../../orlumen/src/output.js';
import { CAMERA_DEFAULTS } from '../../../orlumen/src/exposure.js';

test('photo sizes, tiles and file names', () => {
  assert.deepEqual(O.photoSize({ ...CAMERA_DEFAULTS(), format: '3:2', portrait: true }, 2400), { w: 1600, h: 2400 });
  assert.deepEqual(O.photoSize({ ...CAMERA_DEFAULTS(), format: '16:9', portrait: false }, 1200), { w: 1200, h: 675 });
  assert.deepEqual(O.photoSize({ ...CAMERA_DEFAULTS(), format: 'nada', portrait: false }, 1200), { w: 1200, h: 800 });
  assert.deepEqual([O.photoTiles(1200, 800), O.photoTiles(2400, 1600), O.photoTiles(3600, 2400)], [2, 3, 4]);
  const now = new Date(Date.UTC(2025, 2, 7, 14, 5));
  assert.deepEqual([O.photoName(now), O.sheetName(now), O.videoName(now)],
    ['orlumen-2025-03-07-14h05.jpg', 'orlumen-ficha-2025-03-07-14h05.png', 'orlumen-2025-03-07.mp4']);
});

test('the camera path: "continuo" passes through the keys, "suave" stops at them', () => {
  const keys = [{ t: 0, pos: [0, 1, 3], target: [0, 1.6, 0], focal: 50 }, { t: 2, pos: [1, 1.5, 2], target: [0, 1.6, 0], focal: 85 },
    { t: 4, pos: [2, 1.2, 1], target: [0.5, 1.6, 0], focal: 70 }];
  const cont = { duration: 4, ease: 'continuo', keys };
  const soft = { duration: 4, ease: 'suave', keys };
  const mid = O.samplePath(cont, 2);
  const near = (a, b) => a.forEach((v, i) => assert.ok(Math.abs(v - b[i]) < 1e-12, `${a} vs ${b}`));
  near(mid.pos, [1, 1.5, 2]);
  near(mid.target, [0, 1.6, 0]);
  assert.ok(Math.abs(mid.focal - 85) < 1e-12);
  assert.deepEqual(O.samplePath(cont, -1).pos, [0, 1, 3]);
  assert.deepEqual(O.samplePath(cont, 9).pos, [2, 1.2, 1]);
  // Speed at the middle key: "suave" is still there, "continuo" is not.
  const speed = (anim, t, d = 1e-4) => Math.abs(O.samplePath(anim, t + d).pos[0] - O.samplePath(anim, t - d).pos[0]) / (2 * d);
  assert.ok(speed(soft, 2) < 1e-3, String(speed(soft, 2)));
  assert.ok(speed(cont, 2) > 0.1, String(speed(cont, 2)));
  assert.equal(O.samplePath({ keys: [] }, 1), null);
});

test('video frames, timestamps, key frames, sizes and bitrate', () => {
  assert.equal(O.frameCount(6), 180);
  assert.equal(O.frameCount(0.01), 1);
  assert.deepEqual([0, 1, 2].map(O.frameTimestamp), [0, 33333, 66667]);
  assert.equal(O.frameDuration(), 33333);
  assert.deepEqual([0, 1, 29, 30, 60, 61].map(O.isKeyFrame), [true, false, false, true, true, false]);
  const fmt = O.VIDEO_FORMATS.find((f) => f.key === '9x16');
  const boa = O.VIDEO_QUALITIES.find((q) => q.key === 'boa');
  assert.deepEqual(O.frameSize(fmt, boa), { w: 810, h: 1440 });
  assert.equal(O.bitrate(810, 1440), 4199040);
});

test('the codec is the first the encoder takes', async () => {
  const encoder = (accepts) => ({ isConfigSupported: async (c) => ({ supported: accepts(c), config: c }) });
  const all = await O.chooseEncoder(encoder(() => true), 810, 1440);
  assert.deepEqual(all, { codec: 'avc1.640034', width: 810, height: 1440, bitrate: 4199040, framerate: 30, avc: { format: 'avc' } });
  const baseline40 = await O.chooseEncoder(encoder((c) => c.codec.startsWith('avc1.42')), 810, 1440);
  assert.equal(baseline40.codec, 'avc1.42E028');
  const only31 = await O.chooseEncoder(encoder((c) => c.codec === 'avc1.42E01F' && c.width * c.height <= 540 * 960), 540, 960);
  assert.equal(only31.codec, 'avc1.42E01F');
  await assert.rejects(O.chooseEncoder(encoder((c) => c.codec === 'avc1.42E01F' && c.width * c.height <= 540 * 960), 810, 1440),
    { message: 'o codificador H.264 deste computador não aceita 810×1440' });
  await assert.rejects(O.chooseEncoder(encoder(() => false), 810, 1440), { message: 'o codificador H.264 deste computador não aceita 810×1440' });
  await assert.rejects(O.chooseEncoder(undefined, 810, 1440), { message: 'este navegador não grava vídeo (sem WebCodecs)' });
  const throwing = { isConfigSupported: async (c) => { if (c.codec !== 'avc1.4d0028') throw new TypeError('x'); return { supported: true }; } };
  assert.equal((await O.chooseEncoder(throwing, 100, 100)).codec, 'avc1.4d0028');
});
