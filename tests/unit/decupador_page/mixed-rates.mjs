// A folder of clips at many rates through the analyser and the stabilizer as
// packages and the page's edit lists: 10 fps footage long enough to set the
// sequence's rate, clips at 30, 29.97, 23.976, 25, 50 and 59.94 fps whose
// lengths are no whole number of the sequence's frames, one whose picture
// starts 2.5 s into its file, constant clips whose rates are written as odd
// fractions (2997/125, 1000000/66667), and a phone's clip at a nominal 30 fps
// that drops frames and falls to 15; and a folder of its own whose longest
// clip's frames come far sparser than the rate its file states. Every list
// is read back against the files as ffprobe sees them: no item ends after
// the last frame of the file it points at, every file, camera clip or
// stabilized movie, is as long as it really is, and every item names as
// much media as it lasts on the sequence and ends where its segment (or its
// whole clip) does, within one sequence frame.
// Needs VRN_DC_PACKAGE (the analyser's package folder) and
// VRN_STABILIZER_PAYLOAD (the stabilizer's).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { analysedPage, mustRun, xmllint, xmlDoc } from './harness.mjs';

const DC_PACKAGE = process.env.VRN_DC_PACKAGE;
const STABILIZER = process.env.VRN_STABILIZER_PAYLOAD;
let dir;

const run = mustRun;
const ffmpeg = (...args) => run(['ffmpeg', '-v', 'error', '-y', '-nostdin', ...args]);

const fps = (rate) => rate.split('/').reduce((n, d) => n / d);
// `seconds` (or `frames`) of a moving picture at `rate`, with sound.
function shoot(name, rate, { seconds, frames, extra = [] }) {
  ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=${rate}`, '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    ...(frames ? ['-frames:v', String(frames), '-t', String(frames / fps(rate) + 0.2)] : ['-t', String(seconds)]),
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', ...extra, path.join(dir, name));
}

// What ffprobe's decoder says of a file's picture: how many frames it holds,
// and how long they last together.
function picture(file) {
  const rows = JSON.parse(run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'frame=best_effort_timestamp_time,pkt_duration_time', '-of', 'json', file])).frames
    .map((f) => [Number(f.best_effort_timestamp_time), Number(f.pkt_duration_time)]);
  return { frames: rows.length, seconds: rows.at(-1)[0] + rows.at(-1)[1] - rows[0][0] };
}

function analyse(name) {
  const clip = path.join(dir, name), out = path.join(dir, 'analises', name + '.json');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  run([path.join(DC_PACKAGE, 'dcanalyze'), 'analyze', clip, '--out', out, '--every', '6']);
  return { clip, text: fs.readFileSync(out, 'utf8') };
}

// Where a clip's last segment begins when not near its end: the 23.976 fps
// clip's runs over more than half of it, from frame 78 of its 175.
const LAST_FROM = { 'filme.mp4': 78 };
// A page whose list holds the analysed clips (imported with their folder),
// each with a segment from its first sample and one that runs to its end.
function page(clips) {
  const p = analysedPage(clips, dir);
  p.S.clips.forEach((entry, ci) => {
    const ss = entry.a.samples, last = ss.length - 1;
    const from = entry.name in LAST_FROM ? ss.findIndex((s) => s.f === LAST_FROM[entry.name]) : Math.max(6, ss.length - 8);
    assert.ok(from > 4, entry.name);
    entry.segs = p.w.Array.from([
      { ci, inF: 0, outF: ss[4].f, score: 0.85, first: 0, last: 3, move: 'static' },
      { ci, inF: ss[from].f, outF: entry.a.frames, score: 0.75, first: from, last, move: 'static' },
    ]);
    p.S.segs.push(...entry.segs);
  });
  return p;
}

// Exact times: [numerator, denominator] in BigInt.
const q = (n, d = 1n) => [BigInt(n), BigInt(d)];
const add = ([a, b], [c, d]) => [a * d + c * b, b * d];
const sub = ([a, b], [c, d]) => [a * d - c * b, b * d];
const le = ([a, b], [c, d]) => a * d <= c * b;
const gcd = (a, b) => (b ? gcd(b, a % b) : a < 0n ? -a : a);
const text = ([a, b]) => {
  const g = gcd(a, b) || 1n;
  return `${a / g}/${b / g}`;
};
function secs(t) {
  const m = /^(-?\d+)(?:\/(\d+))?s$/.exec(t);
  assert.ok(m, 'time ' + t);
  return q(m[1], m[2] || 1);
}
// n frames at an FCP7 rate element.
function at7(n, rate) {
  const tb = BigInt(rate.querySelector('timebase').textContent), ntsc = rate.querySelector('ntsc').textContent === 'TRUE';
  return ntsc ? q(BigInt(n) * 1001n, tb * 1000n) : q(n, tb);
}

// Every item of an FCPXML list as the file it points at, where it starts and
// ends in that file and how long the file is, in seconds; where it lies on
// the sequence and how long it lasts there (a connected clip's offset counts
// in its parent's time), and whether it stands on the spine.
function fcpxmlItems(p, doc) {
  const assets = new Map([...doc.querySelectorAll('asset')].map((a) => [a.getAttribute('id'), a]));
  return [...doc.querySelectorAll('asset-clip')].map((c) => {
    const a = assets.get(c.getAttribute('ref')), parent = c.parentElement, spine = parent.tagName === 'spine';
    const from = sub(secs(c.getAttribute('start')), secs(a.getAttribute('start'))), on = secs(c.getAttribute('duration'));
    return {
      file: decodeURIComponent(a.querySelector('media-rep').getAttribute('src').replace(/^file:\/\//, '')),
      from, to: add(from, on), length: secs(a.getAttribute('duration')), on, spine,
      at: spine ? secs(c.getAttribute('offset'))
        : add(secs(parent.getAttribute('offset')), sub(secs(c.getAttribute('offset')), secs(parent.getAttribute('start')))),
    };
  });
}

// The same for FCP7: in and out in the file's frames, start and end on the
// sequence; an item of the first video track or of the sound's stands for
// the spine.
function fcp7Items(p, doc) {
  const files = new Map([...doc.querySelectorAll('file')].filter((f) => f.children.length).map((f) => [f.getAttribute('id'), f]));
  const seqRate = doc.querySelector('sequence > rate');
  return [...doc.querySelectorAll('clipitem')].map((c) => {
    const f = files.get(c.querySelector(':scope > file').getAttribute('id'));
    const rate = f.querySelector(':scope > rate'), n = (k) => +c.querySelector(':scope > ' + k).textContent;
    const track = c.parentElement, tracks = [...track.parentElement.children].filter((t) => t.tagName === 'track');
    return {
      file: decodeURIComponent(f.querySelector('pathurl').textContent.replace(/^file:\/\/localhost/, '')),
      from: at7(n('in'), rate), to: at7(n('out'), rate), at: at7(n('start'), seqRate), on: at7(n('end') - n('start'), seqRate),
      length: at7(+f.querySelector(':scope > duration').textContent, rate),
      spine: track.parentElement.tagName === 'audio' || tracks.indexOf(track) === 0,
    };
  });
}

function sequenceFrame(doc, fmt) {
  if (fmt === 'fcp7') return at7(1, doc.querySelector('sequence > rate'));
  const id = doc.querySelector('sequence').getAttribute('format');
  return secs(doc.querySelector(`format[id="${id}"]`).getAttribute('frameDuration'));
}
const near = (x, y, tol) => le(sub(x, y), tol) && le(sub(y, x), tol);
const seconds = ([a, b]) => Number(a) / Number(b);

// When frame f of a clip begins in the lists' terms: frames at the rate the
// page gives the clip, a phone's clip conformed to it (the frame at t seconds
// is round(t · rate), as the editors count it).
function frameTime(p, a, f) {
  const r = p.DC.rate(a);
  const n = Array.isArray(a.times) && a.times.length === a.frames + 1 ? Math.round(a.times[f] * r.fps) : f;
  return q(BigInt(n) * BigInt(r.den), BigInt(r.num));
}

// Every item of both lists in both layouts that points at a file `real`
// knows lies within that file, the file is as long as `real` says, the item
// names as much media as it lasts on the sequence, and it ends where its
// segment does (a whole clip, where its file does), within one sequence
// frame. In the tracks layout a cut also lies over its own place in its
// clip, and ends at most a frame past the clip.
function checkLists(p, outputs, real, timeOf = frameTime) {
  // Each file's clip and the clip's frame that is the file's first.
  const sources = new Map(p.S.clips.map((c) => [c.path, { clip: c, from: 0 }]));
  for (const [seg, o] of outputs || []) sources.set(o.path, { clip: p.S.clips[seg.ci], from: o.from, seg });
  const seen = new Set();
  for (const layout of ['tracks', 'cuts']) {
    p.S.layout = layout;
    for (const fmt of ['fcpxml', 'fcp7']) {
      const content = p.DC.saveRequest(fmt, 'Misturado', true, 1, outputs).content;
      assert.equal(xmllint(content), null);
      const doc = xmlDoc(p, content), frame = sequenceFrame(doc, fmt);
      const items = fmt === 'fcpxml' ? fcpxmlItems(p, doc) : fcp7Items(p, doc);
      const whole = (it) => layout === 'tracks' && it.spine;
      const wholes = new Map(items.filter(whole).map((it) => [it.file, it]));
      assert.ok(items.length > 0);
      for (const it of items) {
        const want = real(it.file);
        if (!want) continue;
        const what = `${layout} ${fmt} ${path.basename(it.file)}: ${text(it.from)}–${text(it.to)} of ${text(it.length)}`;
        assert.ok(le(q(0), it.from) && le(it.to, it.length), what);
        assert.ok(le(add(it.from, it.on), it.length), `${what}, on the sequence to ${text(add(it.from, it.on))}`);
        assert.equal(text(it.length), text(want.length), `${what}: the file is ${text(want.length)} long`);
        seen.add(it.file);
        assert.ok(near(sub(it.to, it.from), it.on, frame), `${what}: lasts ${text(it.on)} on the sequence`);
        if (whole(it)) {
          assert.ok(near(it.to, want.length, frame), `${what}: the whole clip ends early`);
          continue;
        }
        // A cut: the segment of its clip that begins where it does.
        const src = sources.get(it.file), a = src.clip.a;
        const seg = src.seg || [...src.clip.segs].sort((x, y) =>
          Math.abs(seconds(timeOf(p, a, x.inF)) - seconds(it.from)) - Math.abs(seconds(timeOf(p, a, y.inF)) - seconds(it.from)))[0];
        const ends = src.seg && seg.outF === a.frames ? want.length : sub(timeOf(p, a, seg.outF), timeOf(p, a, src.from));
        assert.ok(near(it.to, ends, frame), `${what}: its segment ends at ${text(ends)}`);
        if (layout !== 'tracks') continue;
        const clip = wholes.get(src.clip.path), place = (f) => add(clip.at, timeOf(p, a, f));
        const end = add(it.at, it.on), why = `${what}: on the sequence ${text(it.at)}–${text(end)}`;
        assert.ok(near(it.at, place(seg.inF), frame), `${why}, its segment from ${text(place(seg.inF))}`);
        assert.ok(near(end, place(seg.outF), frame), `${why}, its segment to ${text(place(seg.outF))}`);
        // Past the whole clip, whose length is rounded down, by a frame at most.
        assert.ok(le(end, add(add(clip.at, clip.on), frame)), `${why}, its clip to ${text(add(clip.at, clip.on))}`);
      }
    }
  }
  return seen;
}

const PHONE = 'celular.mp4';
const RATES = {
  'dez.mp4': '10', 'trinta.mp4': '30', 'ntsc.mp4': '30000/1001', 'filme.mp4': '24000/1001', 'pal.mp4': '25', 'cinquenta.mp4': '50',
  'ntsc60.mp4': '60000/1001', 'tarde.mp4': '30000/1001',
};
const NAMES = ['dez.mp4', 'trinta.mp4', 'ntsc.mp4', 'filme.mp4', 'pal.mp4', 'cinquenta.mp4', 'ntsc60.mp4', 'tarde.mp4', 'odd24.mp4',
  'odd15.mp4', 'celular.mp4'];
let clips;
before(() => {
  assert.ok(DC_PACKAGE && STABILIZER, 'VRN_DC_PACKAGE and VRN_STABILIZER_PAYLOAD name the peers');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dc-taxas-'));
  shoot('dez.mp4', '10', { seconds: 20 });
  shoot('trinta.mp4', '30', { frames: 299 });
  shoot('ntsc.mp4', '30000/1001', { frames: 200 });
  shoot('filme.mp4', '24000/1001', { frames: 175 });
  shoot('pal.mp4', '25', { frames: 172 });
  shoot('cinquenta.mp4', '50', { frames: 163 });
  shoot('ntsc60.mp4', '60000/1001', { frames: 217 });
  // Its picture and sound begin 2.5 s into the file.
  shoot('tarde.mp4', '30000/1001', { frames: 131, extra: ['-output_ts_offset', '2.5'] });
  shoot('odd24.mp4', '2997/125', { frames: 120, extra: ['-video_track_timescale', '2997'] });
  shoot('odd15.mp4', '1000000/66667', { frames: 75, extra: ['-video_track_timescale', '1000000'] });
  // 2 s at 30 fps that drop three frames, then 3 s at 15 fps, as one clip.
  const p30 = path.join(dir, 'parte30.mp4'), p15 = path.join(dir, 'parte15.mp4');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30', '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=48000', '-t', '2',
    '-vf', "select='not(between(n,20,22))'", '-fps_mode', 'passthrough', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-c:a', 'aac', p30);
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=15', '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=48000', '-t', '3',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-video_track_timescale', '15360', p15);
  fs.writeFileSync(path.join(dir, 'lista.txt'), `file '${p30}'\nfile '${p15}'\n`);
  ffmpeg('-f', 'concat', '-safe', '0', '-i', path.join(dir, 'lista.txt'), '-c', 'copy', path.join(dir, 'celular.mp4'));
  for (const f of [p30, p15, path.join(dir, 'lista.txt')]) fs.rmSync(f);
  clips = NAMES.map(analyse);
});
after(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// How long a file is in the list's terms: its frames at the rate the page
// gives it; the phone's clip, whose frames leave its rate, and its movies
// conformed to the rate (their real length at the rate, rounded).
function realLength(p, file, a, phone) {
  const r = p.DC.rate(a), got = picture(file);
  const frames = phone ? Math.round(got.seconds * r.fps) : got.frames;
  return { length: q(BigInt(frames) * BigInt(r.den), BigInt(r.num)), frames };
}

test('the sequence runs at 10 fps, and the check names the one clip whose frames vary', () => {
  const p = page(clips);
  const sr = p.DC.seqRate();
  assert.deepEqual([sr.num, sr.den], [10, 1]);
  for (const [name, rate] of Object.entries(RATES)) {
    const a = p.S.clips.find((c) => c.name === name).a;
    assert.equal(`${a.fpsNum}/${a.fpsDen}`, rate.includes('/') ? rate : rate + '/1', name);
  }
  const checks = p.DC.exportChecks();
  assert.equal(checks.at(-1), '1 clipe(s) com taxa de quadros variável (celular.mp4): confira o primeiro corte de cada um no editor.');
});

test('both edit lists of the folder end every item within its clip, in both layouts', () => {
  const p = page(clips);
  const real = new Map(p.S.clips.map((c) => [c.path, realLength(p, c.path, c.a, c.name === PHONE)]));
  const seen = checkLists(p, null, (f) => real.get(f));
  assert.equal(seen.size, clips.length);
});

test('a stabilized export gives each movie its own frames, and no item passes a movie\'s last one', () => {
  const p = page(clips);
  const jobs = p.DC.stabJobs();
  assert.equal(jobs.length, 2 * clips.length);
  const params = path.join(dir, 'params.json');
  fs.writeFileSync(params, p.DC.stabParams(p.S.stabSettings));
  // The segments that run to their clip's end, where the handle after them is cut.
  const ends = jobs.filter((j) => j.to === p.S.clips[j.seg.ci].a.frames);
  assert.equal(ends.length, clips.length);
  const real = new Map();
  for (const j of ends) {
    fs.mkdirSync(path.dirname(j.out), { recursive: true });
    run([path.join(STABILIZER, 'szrender'), 'render', j.path, '--from', String(j.from), '--to', String(j.to), '--params', params,
      '--out', j.out]);
    const clip = p.S.clips[j.seg.ci], movie = realLength(p, j.out, clip.a, clip.name === PHONE);
    // One frame out for each frame in.
    assert.equal(picture(j.out).frames, j.to - j.from, path.basename(j.out));
    real.set(j.out, movie);
  }
  const seen = checkLists(p, p.DC.stabOutputs(ends), (f) => real.get(f));
  assert.deepEqual([...seen].sort(), [...ends].map((j) => j.out).sort());
});

// A folder whose longest clip is a screen recording, its frames sparser than
// the rate its file states (15 fps, one frame in seven kept: 38 frames over
// 17.3 s), beside a clip of one second in four at 60 fps and clips at
// 23.976, 30 and 25 fps. The sequence runs at the rate the long clip's file
// states, never its frames' mean, and every item of both lists lies within
// its file and names as much media as it lasts.
test('a clip whose frames come sparser than its rate sets the sequence at the rate it states, and every item keeps to its media', () => {
  const sub = path.join(dir, 'ralo');
  fs.mkdirSync(sub, { recursive: true });
  const thinned = (name, rate, keep, seconds) => ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=${rate}`, '-f', 'lavfi', '-i',
    'sine=frequency=440:sample_rate=48000', '-t', String(seconds), '-vf', `select='${keep}'`, '-fps_mode', 'vfr', '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', path.join(sub, name));
  thinned('tela.mkv', 15, 'not(mod(n,7))', 17.5);
  thinned('saltos.mp4', 60, 'lt(mod(t,4),1)', 5);
  shoot('ralo/cinema.mp4', '24000/1001', { frames: 271 });
  shoot('ralo/trinta.mp4', '30', { frames: 200 });
  shoot('ralo/pal.mp4', '25', { frames: 172 });
  const names = ['tela.mkv', 'saltos.mp4', 'cinema.mp4', 'trinta.mp4', 'pal.mp4'];
  const stated = names.map((n) => run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=r_frame_rate',
    '-of', 'csv=p=0', path.join(sub, n)]).trim());
  assert.deepEqual(stated, ['15/1', '60/1', '24000/1001', '30/1', '25/1']);
  const p = page(names.map((n) => analyse('ralo/' + n)));
  p.S.clips.forEach((c, k) => assert.equal(`${c.a.fpsNum}/${c.a.fpsDen}`, stated[k], c.name));
  const sr = p.DC.seqRate();
  assert.equal(`${sr.num}/${sr.den}`, '15/1');
  const sparse = new Set(['tela.mkv', 'saltos.mp4']);
  const real = new Map(p.S.clips.map((c) => [c.path, realLength(p, c.path, c.a, sparse.has(c.name))]));
  const seen = checkLists(p, null, (f) => real.get(f));
  assert.equal(seen.size, names.length);
});

// A time-lapse stated at 1/2 fps (40 frames over 80 s, as ffmpeg's fps=0.5
// writes it), the longest clip of its folder, beside a 30 fps clip. The page
// keeps its rate: its length and segments in its own time, the sequence at
// the 30 fps a clip states (a sequence's timebase is a whole number of
// frames a second), and every item of both lists in both layouts, the
// time-lapse's stabilized movies among them, lies where its frames do, in
// seconds from the files themselves.
test('a time-lapse at 1/2 fps keeps its 80 s and its frames\' times in the page and both lists', () => {
  const sub = path.join(dir, 'lapso');
  fs.mkdirSync(sub, { recursive: true });
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=2', '-t', '80', '-vf', 'fps=0.5', '-pix_fmt', 'yuv420p', '-c:v', 'libx264',
    '-preset', 'ultrafast', path.join(sub, 'lapso.mp4'));
  shoot('lapso/trinta.mp4', '30', { frames: 90 });
  const names = ['lapso.mp4', 'trinta.mp4'];
  assert.deepEqual(names.map((n) => picture(path.join(sub, n))), [{ frames: 40, seconds: 80 }, { frames: 90, seconds: 3 }]);
  const p = page(names.map((n) => analyse('lapso/' + n)));
  const lapse = p.S.clips[0];
  assert.equal(`${lapse.a.fpsNum}/${lapse.a.fpsDen}`, '1/2');

  // What the page says of it.
  assert.equal(p.DC.viewerDetails(lapse.a), 'H264 · 160×90 · 0,5 fps · 00:00:00:00');
  assert.match(p.DC.clipDetails(lapse), / · 01:20 · 2 trechos · /);
  assert.deepEqual([...lapse.segs].map((s) => p.DC.segButtonText(s, 0).split(' · ')[2]), ['00:00–00:48', '01:12–01:20']);
  assert.equal(p.DC.exportChecks().find((l) => l.startsWith('Taxas')), 'Taxas de quadro misturadas (0,5; 30): a sequência usa a mais comum.');
  const sr = p.DC.seqRate();
  assert.equal(`${sr.num}/${sr.den}`, '30/1');

  // Times from the files: frame f of the time-lapse at 2f s, of the other at f/30 s.
  const stated = new Map(names.map((n) => [path.join(sub, n), q(...run(['ffprobe', '-v', 'error', '-select_streams', 'v:0',
    '-show_entries', 'stream=r_frame_rate', '-of', 'csv=p=0', path.join(sub, n)]).trim().split('/').reverse())]));
  const timeOf = (_, a, f) => {
    const clip = p.S.clips.find((c) => c.a === a), [d, n] = stated.get(clip.path);
    return q(BigInt(f) * d, n);
  };
  const fileLength = (file) => ({ length: q(Math.round(picture(file).seconds * 1000), 1000) });
  const real = new Map(names.map((n) => [path.join(sub, n), fileLength(path.join(sub, n))]));
  assert.equal(text(real.get(lapse.path).length), '80/1');
  assert.equal(checkLists(p, null, (f) => real.get(f), timeOf).size, 2);

  // Its stabilized movies: one of the segment that runs to its end, one of
  // its first segment with its handle.
  const jobs = p.DC.stabJobs(lapse.segs);
  const params = path.join(dir, 'params.json');
  fs.writeFileSync(params, p.DC.stabParams(p.S.stabSettings));
  const movies = new Map();
  for (const j of jobs) {
    fs.mkdirSync(path.dirname(j.out), { recursive: true });
    run([path.join(STABILIZER, 'szrender'), 'render', j.path, '--from', String(j.from), '--to', String(j.to), '--params', params,
      '--out', j.out]);
    assert.deepEqual(picture(j.out), { frames: j.to - j.from, seconds: 2 * (j.to - j.from) }, path.basename(j.out));
    movies.set(j.out, fileLength(j.out));
  }
  const seen = checkLists(p, p.DC.stabOutputs(jobs), (f) => movies.get(f), (_, a, f) => q(2 * f));
  assert.deepEqual([...seen].sort(), [...movies.keys()].sort());
  // Each list gives a movie the timecode it carries: a timecode cannot count
  // frames 2 s long, so the movie carries none, read from 00:00:00:00 (not
  // its first frame's moment in the clip).
  const doc = xmlDoc(p, p.DC.saveRequest('fcp7', 'Lapso', true, 1, p.DC.stabOutputs(jobs)).content);
  for (const f of [...doc.querySelectorAll('file')].filter((e) => e.children.length)) {
    const file = decodeURIComponent(f.querySelector('pathurl').textContent.replace(/^file:\/\/localhost/, ''));
    if (!movies.has(file)) continue;
    const carried = run(['ffprobe', '-v', 'error', '-show_entries', 'stream_tags=timecode:format_tags=timecode', '-of',
      'default=nw=1:nk=1', file]).trim();
    assert.equal(carried, '', path.basename(file));
    assert.equal(f.querySelector(':scope > timecode > string').textContent, '00:00:00:00', path.basename(file));
  }
});

// A time-lapse at 1/5 fps (16 frames over 80 s), too few for a segment at
// each end: analysed and listed as the 1/2 fps one is, each frame held for
// five frames of the lists' timebase of one a second, the whole clip lasting
// its 80 s in both lists.
test('a time-lapse at 1/5 fps is analysed and keeps its 80 s in both lists', () => {
  const sub = path.join(dir, 'cinco');
  fs.mkdirSync(sub, { recursive: true });
  ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=1', '-t', '80', '-vf', 'fps=0.2', '-pix_fmt', 'yuv420p', '-c:v', 'libx264',
    '-preset', 'ultrafast', path.join(sub, 'cinco.mp4'));
  shoot('cinco/trinta.mp4', '30', { frames: 90 });
  const names = ['cinco.mp4', 'trinta.mp4'];
  assert.deepEqual(names.map((n) => picture(path.join(sub, n))), [{ frames: 16, seconds: 80 }, { frames: 90, seconds: 3 }]);
  const p = analysedPage(names.map((n) => analyse('cinco/' + n)), dir);
  p.S.clips.forEach((entry, ci) => {
    entry.segs = p.w.Array.from([{ ci, inF: 0, outF: entry.a.frames, score: 0.8, first: 0, last: entry.a.samples.length - 1,
      move: 'static' }]);
    p.S.segs.push(...entry.segs);
  });
  const lapse = p.S.clips[0];
  assert.equal(`${lapse.a.fpsNum}/${lapse.a.fpsDen}`, '1/5');
  assert.equal(p.DC.viewerDetails(lapse.a), 'H264 · 160×90 · 0,2 fps · 00:00:00:00');
  assert.match(p.DC.clipDetails(lapse), / · 01:20 · /);
  const timeOf = (_, a, f) => (a === lapse.a ? q(5n * BigInt(f)) : q(BigInt(f), 30n));
  const fileLength = (file) => ({ length: q(Math.round(picture(file).seconds * 1000), 1000) });
  const real = new Map(names.map((n) => [path.join(sub, n), fileLength(path.join(sub, n))]));
  assert.equal(text(real.get(lapse.path).length), '80/1');
  assert.equal(checkLists(p, null, (f) => real.get(f), timeOf).size, 2);
});
