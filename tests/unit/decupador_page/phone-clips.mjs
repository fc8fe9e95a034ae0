// Phone clips through the analyser and the stabilizer as packages and the
// page's logic: a clip tagged to be shown upright and one of two rates joined
// (2 s at 30 fps, then 3 s at 15 fps). What the page shows and writes is
// checked against what ffprobe says of the clips and of the stabilized movie:
// sizes as shown, lengths in real time, the edit lists' in and out at the
// clip's rate (the frame at t seconds is round(t · rate), as the editors
// conform such clips), and the movie's in and out against its pictures.
// Needs VRN_DC_PACKAGE (the analyser's package folder) and
// VRN_STABILIZER_PAYLOAD (the stabilizer's).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { analysedPage, mustRun, plain, xmllint, xmlDoc } from './harness.mjs';

const DC_PACKAGE = process.env.VRN_DC_PACKAGE;
const STABILIZER = process.env.VRN_STABILIZER_PAYLOAD;
const RATE = 30;
let dir;

const run = mustRun;
const ffmpeg = (...args) => run(['ffmpeg', '-v', 'error', '-y', '-nostdin', ...args]);

// When each frame starts, from the first frame, and when the last one ends,
// as ffprobe's decoder gives them.
function frameTimes(file) {
  const rows = run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'frame=best_effort_timestamp_time,pkt_duration_time', '-of', 'csv=p=0', file]).split('\n')
    // A frame with side data ends its line with a comma and an empty line.
    .filter((l) => l.trim()).map((l) => l.split(',').slice(0, 2).map(Number));
  const t0 = rows[0][0];
  const t = rows.map((r) => r[0] - t0);
  t.push(t[t.length - 1] + rows[rows.length - 1][1]);
  return t;
}
function streamOf(file) {
  return JSON.parse(run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_streams', '-of', 'json', file])).streams[0];
}
// Every frame as 64x36 grey bytes, one for each frame the file holds.
function greys(file) {
  const out = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-vf', 'scale=64:36,format=gray', '-fps_mode', 'passthrough',
    '-f', 'rawvideo', '-'], { maxBuffer: 1 << 28 });
  assert.equal(out.status, 0, String(out.stderr));
  const n = 64 * 36, frames = [];
  for (let i = 0; i + n <= out.stdout.length; i += n) frames.push(out.stdout.subarray(i, i + n));
  return frames;
}
function difference(a, b) {
  let s = 0;
  for (let i = 0; i < a.length; i++) s += Math.abs(a[i] - b[i]);
  return s / a.length;
}

function analyse(name) {
  const clip = path.join(dir, name), tag = path.join(dir, 'analises', name);
  fs.mkdirSync(path.dirname(tag), { recursive: true });
  run([path.join(DC_PACKAGE, 'dcanalyze'), 'analyze', clip, '--out', tag + '.json', '--every', '6', '--poster', tag + '.png',
    '--thumbs', tag, '--thumbw', '360', '--thumbstep', '2', '--proxy', tag + '.mp4', '--proxyw', '640', '--scene',
    path.join(DC_PACKAGE, 'scene.bin')]);
  return { clip, text: fs.readFileSync(tag + '.json', 'utf8'), poster: tag + '.png' };
}

// A page whose list holds these analysed clips (imported with their folder),
// each with segments [inF, outF] that start and end on samples.
function page(clips) {
  const p = analysedPage(clips, dir);
  p.S.clips.forEach((entry, ci) => {
    const ss = entry.a.samples, index = (f) => ss.findIndex((s) => s.f === f);
    entry.segs = p.w.Array.from(clips[ci].segs.map(([inF, outF]) => {
      const last = outF >= entry.a.frames ? ss.length - 1 : index(outF) - 1;
      return { ci, inF, outF, score: 0.9, first: index(inF), last, move: 'static' };
    }));
    p.S.segs.push(...entry.segs);
  });
  return p;
}

// The clip items of an FCP7 list by file name: [track, in, out].
function fcp7Items(p, text) {
  assert.equal(xmllint(text), null);
  const doc = xmlDoc(p, text);
  return [...doc.querySelectorAll('video > track')].flatMap((t, k) => [...t.querySelectorAll('clipitem')].map((c) => ({
    trk: k + 1, name: c.querySelector('name').textContent, in: +c.querySelector('in').textContent, out: +c.querySelector('out').textContent,
    duration: +c.querySelector('duration').textContent,
  })));
}
const seconds = (t) => {
  const m = /^(-?\d+)(?:\/(\d+))?s$/.exec(t);
  return Number(m[1]) / Number(m[2] || 1);
};
// The FCPXML asset-clips by name: [lane, in, out] in frames at 30, from
// their start against their asset's.
function fcpxmlItems(p, text) {
  assert.equal(xmllint(text), null);
  const doc = xmlDoc(p, text);
  const assets = new Map([...doc.querySelectorAll('asset')].map((a) => [a.getAttribute('id'), a]));
  return [...doc.querySelectorAll('asset-clip')].map((c) => {
    const asset = assets.get(c.getAttribute('ref'));
    const from = seconds(c.getAttribute('start')) - seconds(asset.getAttribute('start'));
    return {
      lane: +(c.getAttribute('lane') || 0), name: c.getAttribute('name'), in: Math.round(from * RATE),
      out: Math.round((from + seconds(c.getAttribute('duration'))) * RATE), duration: Math.round(seconds(asset.getAttribute('duration')) * RATE),
    };
  });
}

let portrait, phone;
before(() => {
  assert.ok(DC_PACKAGE && STABILIZER, 'VRN_DC_PACKAGE and VRN_STABILIZER_PAYLOAD name the peers');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dc-celular-'));
  // 3 s at 30 fps stored 640x360, tagged to be shown upright: 360x640.
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=${RATE}`, '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '3',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', path.join(dir, 'deitado.mp4'));
  ffmpeg('-i', path.join(dir, 'deitado.mp4'), '-c', 'copy', '-metadata:s:v:0', 'rotate=90', path.join(dir, 'em pé.mp4'));
  // 2 s at 30 fps, then 3 s at 15 fps, with sound, joined as they were shot.
  const list = [[30, 2], [15, 3]].map(([r, s]) => {
    const part = path.join(dir, `parte${r}.mp4`);
    ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=${r}`, '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=48000', '-t', String(s),
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', part);
    return `file '${part}'\n`;
  });
  fs.writeFileSync(path.join(dir, 'lista.txt'), list.join(''));
  ffmpeg('-f', 'concat', '-safe', '0', '-i', path.join(dir, 'lista.txt'), '-c', 'copy', path.join(dir, 'celular.mp4'));
  portrait = { ...analyse('em pé.mp4'), segs: [[30, 60]] };
  phone = { ...analyse('celular.mp4'), segs: [[0, 30], [54, 72], [66, 96]] };
});
after(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the analysis describes each clip as it is shown and as long as it lasts', () => {
  const up = JSON.parse(portrait.text), vfr = JSON.parse(phone.text);
  const poster = streamOf(portrait.poster);
  assert.deepEqual([up.width, up.height, poster.width, poster.height], [360, 640, 360, 640]);
  assert.equal(up.frames, 90);
  assert.equal('times' in up, false);
  const t = frameTimes(phone.clip);
  assert.deepEqual([vfr.width, vfr.height, vfr.fpsNum, vfr.fpsDen, vfr.frames, t.length], [640, 360, 30, 1, 105, 106]);
  assert.equal(vfr.times.length, 106);
  vfr.times.forEach((s, k) => assert.ok(Math.abs(s - t[k]) < 1e-3, `frame ${k}: ${s} against ${t[k]}`));

  const p = page([portrait, phone]);
  const [upEntry, vfrEntry] = p.S.clips;
  const details = (c) => p.DC.clipDetails(c).split(' · ').slice(-3);
  assert.deepEqual(details(upEntry), ['00:03', '1 trecho', '360p']);
  assert.deepEqual(details(vfrEntry), ['00:05', '3 trechos', '360p']);
  assert.equal(p.DC.viewerDetails(upEntry.a), 'H264 · 360×640 · 30 fps · 00:00:00:00');
  // 1 s of the upright clip; 1 s, 54 to 72 (1.8 s to 2.8 s) and 66 to 96
  // (2.4 s to 4.4 s) of the other: 5 s of 8.
  assert.equal(p.DC.totalsText(p.S.clips), '4 trechos · 00:05 de 00:08');
  assert.deepEqual(plain(vfrEntry.segs.map((s, k) => p.DC.segButtonText(s, k).split(' · ')[2])), ['00:00–00:01', '00:02–00:03', '00:02–00:04']);
  // The frame on screen 2.5 s in is 67, and the timecode of 66 is 2.4 s in.
  assert.equal(p.DC.frameAt(vfrEntry.a, 2.5), 67);
  assert.equal(p.DC.clipTc(vfrEntry.a, 66), '00:00:02:12');
});

test('both edit lists give every cut at its real moment, at the clip\'s rate', () => {
  const t = frameTimes(phone.clip);
  const host = (f) => Math.round(t[f] * RATE);
  const p = page([phone]);
  const want = [[0, 30], [54, 72], [66, 96]].map(([a, b]) => [host(a), host(b)]);
  assert.deepEqual(want, [[0, 30], [54, 84], [72, 132]]);
  const end = host(105);
  assert.equal(end, 149);
  for (const layout of ['tracks', 'cuts']) {
    p.S.layout = layout;
    const seven = fcp7Items(p, p.DC.saveRequest('fcp7', 'Celular', true, 0).content);
    const x = fcpxmlItems(p, p.DC.saveRequest('fcpxml', 'Celular', true, 0).content);
    const cuts = (items, whole) => items.filter((it) => !whole(it)).map((it) => [it.in, it.out]);
    if (layout === 'tracks') {
      const whole7 = seven.filter((it) => it.trk === 1), wholeX = x.filter((it) => it.lane === 0);
      assert.deepEqual(whole7.map((it) => [it.in, it.out, it.duration]), [[0, end, end]]);
      assert.deepEqual(wholeX.map((it) => [it.in, it.out, it.duration]), [[0, end, end]]);
      assert.deepEqual(cuts(seven, (it) => it.trk === 1), want);
      assert.deepEqual(cuts(x, (it) => it.lane === 0), want);
    } else {
      assert.deepEqual(seven.map((it) => [it.in, it.out]), want);
      assert.deepEqual(x.map((it) => [it.in, it.out]), want);
      assert.ok(seven.every((it) => it.duration === end));
    }
  }
});

test('a shoot of upright clips gets an upright sequence of upright sources', () => {
  const p = page([portrait]);
  const seven = xmlDoc(p, p.DC.saveRequest('fcp7', 'Em pé', false, 1).content);
  const size = (el) => [+el.querySelector('width').textContent, +el.querySelector('height').textContent];
  assert.deepEqual(size(seven.querySelector('sequence > media > video > format > samplecharacteristics')), [360, 640]);
  assert.deepEqual(size(seven.querySelector('file > media > video > samplecharacteristics')), [360, 640]);
  const x = xmlDoc(p, p.DC.saveRequest('fcpxml', 'Em pé', false, 1).content);
  assert.deepEqual(plain([...x.querySelectorAll('format')].map((f) => [f.getAttribute('width'), f.getAttribute('height')])),
    [['360', '640']]);
});

test('a stabilized movie holds a second on each side, is named by its real moment, and its in and out name its pictures', () => {
  const t = frameTimes(phone.clip);
  const p = page([phone]);
  const jobs = p.DC.stabJobs();
  const job = jobs[2];
  // 66 starts 2.4 s in: a second before it is frame 42 (1.4 s); a second
  // past 96 (4.4 s) lies past the clip's end.
  assert.deepEqual([job.from, job.to], [42, 105]);
  assert.equal(path.basename(job.out), 'celular_03_00-00-02-12_stab.mov');
  // 54 to 72 (1.8 s to 2.8 s): from 0.8 s to 3.8 s.
  assert.deepEqual([jobs[1].from, jobs[1].to], [24, 87]);
  fs.mkdirSync(path.dirname(job.out), { recursive: true });
  const params = path.join(dir, 'params.json');
  fs.writeFileSync(params, p.DC.stabParams(p.S.stabSettings));
  const scenario = path.join(dir, 'scenario.txt');
  fs.writeFileSync(scenario, 'render unmeasured\n');
  run([path.join(STABILIZER, 'szrender'), 'render', phone.clip, '--from', String(job.from), '--to', String(job.to), '--params', params,
    '--out', job.out], { VRN_PEER_SCENARIO: scenario });

  const movie = frameTimes(job.out);
  assert.equal(movie.length, job.to - job.from + 1);
  const outputs = new p.w.Map([[p.S.segs[2], { path: job.out, from: job.from, to: job.to }]]);
  const seven = fcp7Items(p, p.DC.saveRequest('fcp7', 'Estabilizado', false, 0, outputs).content)
    .find((it) => it.name === path.basename(job.out));
  const x = fcpxmlItems(p, p.DC.saveRequest('fcpxml', 'Estabilizado', false, 0, outputs).content)
    .find((it) => it.name === path.basename(job.out));
  // The movie's frame on screen at in / rate is the segment's first, and
  // at (out − 1) / rate its last.
  const shownAt = (s) => movie.findLastIndex((m, k) => k < movie.length - 1 && m <= s + 1e-6);
  const source = greys(phone.clip), held = greys(job.out);
  assert.equal(held.length, job.to - job.from);
  for (const it of [seven, x]) {
    assert.ok(it, 'the segment points at the movie');
    assert.deepEqual([it.in, it.out, it.duration], [Math.round((t[66] - t[42]) * RATE), Math.round((t[96] - t[42]) * RATE),
      Math.round((t[105] - t[42]) * RATE)]);
    const first = shownAt(it.in / RATE), last = shownAt((it.out - 1) / RATE);
    assert.deepEqual([first, last], [66 - job.from, 96 - 1 - job.from]);
    assert.ok(difference(held[first], source[66]) < 0.5 * difference(held[first], source[65]));
  }
  const tag = streamOf(job.out).tags.timecode;
  const doc = xmlDoc(p, p.DC.saveRequest('fcp7', 'Estabilizado', false, 0, outputs).content);
  const file = [...doc.querySelectorAll('file')].find((f) => f.querySelector(':scope > name')?.textContent === path.basename(job.out));
  assert.deepEqual([file.querySelector('timecode > string').textContent, tag], ['00:00:01:12', '00:00:01:12']);
});
