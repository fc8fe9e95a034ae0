// ctest-fixtures: backend orlumen_site
// ctest-own-display
// ctest-timeout: 900
// A recorded video, in the real window against the local backend and the
// site stand-in (the launcher's test hook traces fewer samples and pixels;
// sizes stay): a 1 s camera-path video recorded as the window's first media
// use, saved through the native dialog and read back with ffprobe, then sent
// to a video challenge whose entry keeps the video and its thumbnail. Every
// frame is path traced in the page on software rendering: beside a CPU hog
// of the whole machine the case alone took nine minutes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { asStaff } from '../account/backend.mjs';
import { saveFile, xdotool } from '../effects/fx.mjs';
import { inFrame, waitInFrame, frameToast, clickInFrame, setInFrame, studioAtLevel7 } from './studio.mjs';

const skip = !xdotool && 'xdotool is not installed';
let app, root, user, videoChallenge;

before(async () => {
  if (skip) return;
  ({ app, root, user } = await studioAtLevel7('video', async (u) => {
    const now = Date.now();
    videoChallenge = { id: `relampago-${now.toString(36)}-video-${process.pid}`, kind: 'relampago', title: 'Giro "rápido" de câmera',
      starts_at: new Date(now - 3600000).toISOString(), ends_at: new Date(now + 86400000).toISOString(), rules: { video: true } };
    await asStaff.post('ol_challenges', videoChallenge);
  }));
});
after(async () => { await app?.close(); });

const out = (name) => path.join(root, name);
const probe = (file, entries, extra = []) => JSON.parse(spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', ...extra,
  '-show_entries', entries, '-of', 'json', file], { encoding: 'utf8' }).stdout || '{}');

// PSNR of a picture against frame n of a video, scaled to the picture's size.
function psnrToFrame(picture, video, n, w, h) {
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', picture, '-i', video, '-lavfi',
    `[1:v]select=eq(n\\,${n}),scale=${w}:${h},format=yuv420p[b];[0:v]format=yuv420p[a];[a][b]psnr`, '-frames:v', '1', '-f', 'null', '-'],
  { encoding: 'utf8' });
  const m = /PSNR .* average:([0-9.]+|inf)/.exec(r.stderr);
  assert.ok(m, r.stderr);
  return m[1] === 'inf' ? Infinity : Number(m[1]);
}

// The top-level boxes of an MP4, in order.
function boxes(file) {
  const b = fs.readFileSync(file);
  const list = [];
  for (let at = 0; at + 8 <= b.length;) {
    let size = b.readUInt32BE(at);
    const type = b.toString('latin1', at + 4, at + 8);
    if (size === 1) size = Number(b.readBigUInt64BE(at + 8));
    list.push(type);
    if (size < 8) break;
    at += size;
  }
  return list;
}

test('a 1 s draft video, the first media use of the window, saved and sent to a video challenge', { skip }, async () => {
  // Two points: a one-point path neither plays nor records.
  await setInFrame(app, '#tl-duration', '1');
  await clickInFrame(app, '#tl-add');
  const one = await inFrame(app, (w) => [w.document.getElementById('tl-play').disabled, w.document.getElementById('tl-record').disabled]);
  assert.deepEqual(one, [true, true]);
  await inFrame(app, (w) => {
    const page = w.__orlumen.studio;
    page.studio.cam.pos = [0.6, 1.7, 2.9];
    page.cameraChanged();
  });
  // Another point at the playhead's key goes 1 s after the latest (at most the duration).
  await clickInFrame(app, '#tl-add');
  const keys = await inFrame(app, (w) => ({ t: w.__orlumen.studio.studio.anim.keys.map((k) => k.t),
    record: w.document.getElementById('tl-record').disabled, toast: w.document.getElementById('ol-toast').textContent }));
  assert.deepEqual(keys, { t: [0, 1], record: false, toast: 'Ponto em 1,0 s' });

  await clickInFrame(app, '#tl-record');
  await waitInFrame(app, (w) => Boolean(w.document.getElementById('rv-go')));
  const note = await inFrame(app, (w) => w.document.querySelector('#rv-go').closest('.ol-dialog').querySelector('.ol-note').textContent);
  assert.equal(note, '1,0 s a 30 quadros por segundo: cada quadro é uma foto com path tracing, então leva alguns minutos. Dá para cancelar.');
  await setInFrame(app, '#rv-format', '9x16');
  await setInFrame(app, '#rv-quality', 'rascunho');
  await clickInFrame(app, '#rv-go');
  await waitInFrame(app, (w) => /quadro \d+ de 30/.test(w.document.querySelector('.ol-bar-text')?.textContent || ''), { timeout: 300000 });
  const ready = await waitInFrame(app, (w) => {
    const save = w.document.getElementById('vr-save');
    return save && Array.from(save.closest('.ol-dialog').querySelectorAll('#vr-send button')).map((b) => b.textContent);
  }, { timeout: 600000 });
  assert.ok(ready.includes('Enviar a "Giro rápido de câmera"'), JSON.stringify(ready));
  // The studio is live again with its own camera.
  assert.deepEqual(await inFrame(app, (w) => [w.__orlumen.studio.busy, w.__orlumen.studio.studio.cam.pos]), [false, [0.6, 1.7, 2.9]]);
  // The preview plays the recording, portrait, in a loop: its picture changes as the camera moves.
  const preview = await waitInFrame(app, (w) => {
    const c = w.document.getElementById('vr-save').closest('.ol-dialog').querySelector('canvas.ol-video');
    const seen = w.__previewSeen || (w.__previewSeen = new Set());
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    if (sum > 0) seen.add(sum);
    return seen.size >= 3 && [c.width, c.height];
  }, { timeout: 60000 });
  assert.deepEqual(preview, [270, 480]);

  const file = out('giro.mp4');
  await clickInFrame(app, '#vr-save');
  await saveFile('Salvar o vídeo', file);
  await frameToast(app, 'Vídeo salvo.');
  const s = probe(file, 'stream=codec_name,width,height,r_frame_rate,nb_read_frames', ['-count_frames']).streams[0];
  assert.deepEqual(s, { codec_name: 'h264', width: 540, height: 960, r_frame_rate: '30/1', nb_read_frames: '30' });
  const flags = probe(file, 'packet=flags').packets.map((p) => p.flags);
  assert.equal(flags.length, 30);
  assert.ok(flags[0].startsWith('K'), flags.join());
  const order = boxes(file);
  assert.ok(order.indexOf('moov') >= 0 && order.indexOf('moov') < order.indexOf('mdat'), order.join());

  // Sent to the video challenge: an entry with the stored video and its thumbnail.
  await clickInFrame(app, `#vr-send [data-challenge="${videoChallenge.id}"]`);
  await frameToast(app, 'Vídeo enviado a "Giro rápido de câmera".');
  const rows = await asStaff.get(`ol_entries?select=video,image,title,ev&challenge_id=eq.${videoChallenge.id}&user_id=eq.${user.id}`);
  assert.equal(rows.length, 1);
  assert.match(rows[0].video, new RegExp(`^${user.id}/videos/${videoChallenge.id}-[0-9a-z]+\\.mp4$`));
  assert.match(rows[0].image, /^data:image\/jpeg;base64,/);
  // The thumbnail is a frame of the video (portrait, as recorded), not the viewfinder.
  const thumb = out('miniatura.jpg');
  fs.writeFileSync(thumb, Buffer.from(rows[0].image.slice(rows[0].image.indexOf(',') + 1), 'base64'));
  assert.deepEqual(probe(thumb, 'stream=codec_name,width,height').streams[0], { codec_name: 'mjpeg', width: 405, height: 720 });
  // It is the video's frame at half its length (0.5 s: frame 15), not its first.
  const atHalf = psnrToFrame(thumb, file, 15, 405, 720), atStart = psnrToFrame(thumb, file, 0, 405, 720);
  console.log(`# thumbnail PSNR: frame 15 ${atHalf} dB, frame 0 ${atStart} dB`);
  assert.ok(atHalf >= 28 && atHalf > atStart, `${atHalf} / ${atStart}`);
  assert.deepEqual([rows[0].title, rows[0].ev], ['Giro "rápido" de câmera', null]);
  assert.equal(await inFrame(app, (w) => Boolean(w.document.getElementById('vr-save'))), false);
});
