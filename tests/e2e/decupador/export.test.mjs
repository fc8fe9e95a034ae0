// The Rivivuzev export with stabilization in the real window, against the
// analyser and stabilizer peers as packages: a stabilized export of two
// folder clips (the movies checked with ffprobe, the list with xmllint), a
// clip added on its own that makes stabilization unavailable until its
// folder is imported, one "Fechar" during the second of three jobs, a job
// written as shot, the stabilization test playing and rerunning after a
// slider move without measuring again, and a list saved under a name typed
// without its extension.
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot, peerLog, waitUntil, windowsTitled } from '../harness.mjs';
import { saveFile } from '../effects/fx.mjs';
import { payloadDir as STABILIZER } from '../stabilizer/sz.mjs';
import { PACKAGE, alive, answerChooser, cancelDialog, xdotool } from './decupador.mjs';

const skip = !xdotool && 'xdotool is not installed';
const SAVE_TITLE = 'Exportar a decupagem';
let app, root, peerLogFile;
const folder = (name) => path.join(root, name);
const scenario = (text) => fs.writeFileSync(path.join(root, 'scenario.txt'), text);

// 6 s at 25 fps from 01:00:00:00, with sound: 1.5 s of black (a lens cap,
// which the default exclusions leave out), then a still texture seen through
// a window that shakes.
function footage(file) {
  const shaky = "[1:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,setpts=N/25/TB," +
    "format=yuv444p,crop=160:90:x='80+20*sin(n*0.7)':y='45+10*cos(n*0.5)':exact=1,format=yuv420p,trim=end_frame=112," +
    'setpts=PTS-STARTPTS[b]';
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-nostdin', '-f', 'lavfi', '-i', 'color=black:size=160x90:rate=25',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    '-filter_complex', `[0:v]trim=end_frame=38,setpts=PTS-STARTPTS,format=yuv420p[a];${shaky};[a][b]concat=n=2:v=1:a=0[v]`,
    '-map', '[v]', '-map', '2:a', '-t', '6', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'pcm_s16le',
    '-timecode', '01:00:00:00', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

const log = () => peerLog(peerLogFile);
const renders = (verb) => log().filter((r) => r.tool === 'szrender' && r.argv[0] === verb);
// A render writes beside its movie and moves the whole file into place: the
// movie a render was for.
const movieOf = (argv) => argv[9].replace(/\.parcial-\d+-\d+\.mov$/, '');

// What ffprobe says of a movie: its video stream and every timecode tag.
function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', file], { encoding: 'utf8' });
  const streams = JSON.parse(r.stdout || '{}').streams || [];
  return {
    video: streams.find((s) => s.codec_type === 'video'),
    audio: streams.find((s) => s.codec_type === 'audio'),
    timecodes: [...new Set(streams.map((s) => s.tags && s.tags.timecode).filter(Boolean))],
  };
}

// 01:00:00:00 plus n frames at 25 fps.
function tcPlus(n) {
  const f = 90000 + n, p = (x) => String(x).padStart(2, '0');
  return `${p(Math.floor(f / 90000))}:${p(Math.floor(f / 1500) % 60)}:${p(Math.floor(f / 25) % 60)}:${p(f % 25)}`;
}

// xmllint's elements for an XPath, one a line, as text.
function xpath(file, expr) {
  const r = spawnSync('xmllint', ['--xpath', expr, file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

before(async () => {
  if (skip) return;
  root = makeRoot();
  for (const [dir, names] of [['dois', ['A001.mov', 'A002.mov']], ['avulsos', ['B001.mov']]]) {
    fs.mkdirSync(folder(dir));
    for (const n of names) footage(path.join(folder(dir), n));
  }
  fs.mkdirSync(folder('saida'));
  scenario('');
  peerLogFile = path.join(root, 'calls.jsonl');
  app = await startApp({
    root,
    env: {
      VRN_DECUPADOR_PAYLOAD: PACKAGE, VRN_STABILIZER_PAYLOAD: STABILIZER,
      VRN_PEER_SCENARIO: path.join(root, 'scenario.txt'), VRN_PEER_LOG: peerLogFile,
    },
  });
  await app.waitFor(() => document.body.classList.contains('hub-mode') && typeof DC === 'object' && DC.view);
  await app.putSignInAway();
  await app.exec(() => showView('decupador'));
  await app.waitFor(() => !document.getElementById('dc-btn-folder').hidden);
  // One segment a clip, whatever the scores: the black start left out.
  await app.exec(() => {
    Object.assign(DC.S, { preset: 'custom', thr: 0, minlen: 1, max: 1, splitMove: false, ex: new Set(['solid']) });
    DC.hooks.settingsChanged();
  });
});
after(async () => { await app?.close(); });

const idle = (n) => app.waitFor((k) => !DC.S.running && DC.S.clips.length === k &&
  DC.S.clips.every((c) => c.status === 'ok') && DC.S.segs.length === k, { args: [n], timeout: 240000 });
async function waitToast(text) {
  const [, err] = await app.waitForToast((x, e, t) => x === t, { args: [text], timeout: 300000 });
  return { err };
}
const progressText = () => app.exec(() => document.getElementById('dc-xp-progress-text').textContent);
// The batch has ended well (the save dialog comes next).
const stabilized = () => app.waitFor(() => / trechos estabilizados/.test(document.getElementById('dc-xp-progress-text').textContent),
  { timeout: 300000 });
async function openExport() {
  await app.click('#dc-btn-export');
  await app.waitFor(() => document.getElementById('dc-export-modal').classList.contains('show'));
}
async function closeExport() {
  await app.click('#dc-xp-close');
  await app.waitFor(() => document.getElementById('dc-export-modal').hidden);
}
const stabBlock = () => app.exec(() => ({
  ready: DC.S.stabSettings.ready, disabled: document.getElementById('dc-xp-stab-on').disabled,
  hint: document.getElementById('dc-xp-stab-hint').textContent,
}));
// The jobs the page will send, as plain data.
const jobs = () => app.exec(() => DC.stabJobs().map((j) => ({ path: j.path, from: j.from, to: j.to, out: j.out })));

test('a stabilized export of two folder clips writes the movies and a list that points at them', { skip }, async () => {
  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', folder('dois'));
  await idle(2);
  const want = await jobs();
  // Each segment starts after the black: its movie starts after the clip's start.
  assert.ok(want.every((j) => j.from > 0 && j.to === 150), JSON.stringify(want));
  assert.deepEqual(want.map((j) => path.basename(j.out)), [
    `A001_01_${tcPlus(want[0].from + 25).replace(/:/g, '-')}_stab.mov`, `A002_02_${tcPlus(want[1].from + 25).replace(/:/g, '-')}_stab.mov`]);
  assert.ok(want.every((j) => path.dirname(j.out) === path.join(folder('dois'), 'Stabilizeds')));

  await openExport();
  await app.waitFor(() => DC.S.stabSettings.ready);
  assert.deepEqual(await stabBlock(), {
    ready: true, disabled: false, hint: 'ProRes 4444 XQ em dois/Stabilizeds · 1 s de folga em cada ponta · o XML usa os estabilizados.',
  });
  await app.click('#dc-xp-stab-on');
  await app.exec(() => { document.getElementById('dc-xp-name').value = 'Dia 1'; });
  await app.click('#dc-xp-export');
  await stabilized();
  await saveFile(SAVE_TITLE, path.join(folder('saida'), 'Dia 1.xml'));
  assert.deepEqual(await waitToast('Exportado: Dia 1.xml'), { err: false });
  assert.equal(await progressText(), '2 trechos estabilizados');
  await app.waitFor(() => document.getElementById('dc-export-modal').hidden);

  // The movies: ProRes 4444 XQ of to − from frames, with sound, the source
  // timecode advanced by from.
  for (const j of want) {
    const p = probe(j.out);
    assert.equal(p.video.codec_name, 'prores', j.out);
    assert.equal(p.video.profile, 'XQ', j.out);
    assert.equal(Number(p.video.nb_read_frames), j.to - j.from, j.out);
    assert.ok(p.audio, j.out);
    assert.deepEqual(p.timecodes, [tcPlus(j.from)], j.out);
  }
  assert.deepEqual(renders('render').map((r) => [r.argv[1], r.argv[3], r.argv[5], movieOf(r.argv)]),
    want.map((j) => [j.path, String(j.from), String(j.to), j.out]));

  // The list: well formed; whole clips at the camera files, segments at the
  // movies, in and out counted from each movie's start.
  const list = path.join(folder('saida'), 'Dia 1.xml');
  assert.equal(spawnSync('xmllint', ['--noout', list]).status, 0);
  const url = (p) => 'file://localhost' + p.split('/').map(encodeURIComponent).join('/');
  const urls = (expr) => [...xpath(list, expr).matchAll(/<pathurl>([^<]*)<\/pathurl>/g)].map((m) => m[1]);
  assert.deepEqual(urls('//video/track[1]/clipitem/file/pathurl'), ['A001.mov', 'A002.mov'].map((n) => url(path.join(folder('dois'), n))));
  assert.deepEqual(urls('//video/track[position()>1]/clipitem/file/pathurl').sort(), want.map((j) => url(j.out)).sort());
  const segs = await app.exec(() => DC.S.segs.map((s) => [s.inF, s.outF]));
  const inOut = [...xpath(list, '//video/track[position()>1]/clipitem/in | //video/track[position()>1]/clipitem/out')
    .matchAll(/<(?:in|out)>(\d+)<\/(?:in|out)>/g)].map((m) => Number(m[1]));
  assert.deepEqual(inOut, segs.flatMap(([i, o], k) => [i - want[k].from, o - want[k].from]));
  assert.match(xpath(list, '//sequence/name'), /<name>Dia 1<\/name>/);
});

test('a clip added on its own makes stabilization unavailable until its folder is imported', { skip }, async () => {
  await app.click('#dc-btn-files');
  await answerChooser('Escolha os clipes', path.join(folder('avulsos'), 'B001.mov'));
  await idle(3);
  await openExport();
  await app.waitFor(() => document.getElementById('dc-xp-stab-hint').textContent.startsWith('Só'));
  assert.deepEqual(await stabBlock(),
    { ready: false, disabled: true, hint: 'Só para clipes importados de uma pasta (+ Pasta): 1 clipe(s) entraram avulsos.' });
  assert.equal(await app.exec(() => DC.S.stabSettings.on), false);
  await closeExport();

  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', folder('avulsos'));
  await app.waitFor(() => DC.S.clips[2].root !== null);
  await openExport();
  await app.waitFor(() => document.getElementById('dc-xp-stab-hint').textContent.startsWith('ProRes'));
  assert.deepEqual(await stabBlock(), {
    ready: true, disabled: false,
    hint: 'ProRes 4444 XQ em dois/Stabilizeds, avulsos/Stabilizeds · 1 s de folga em cada ponta · o XML usa os estabilizados.',
  });
  await closeExport();
});

test('one "Fechar" during the second of three jobs stops the batch, closes the dialog and leaves no partial file', { skip }, async () => {
  const want = await jobs();
  assert.equal(want.length, 3);
  for (const j of want) fs.rmSync(j.out, { force: true });
  scenario('render hang @A002_02\n');
  const before = renders('render').length;
  await openExport();
  await app.waitFor(() => DC.S.stabSettings.ready);
  if (!(await app.exec(() => DC.S.stabSettings.on))) await app.click('#dc-xp-stab-on');
  await app.click('#dc-xp-export');
  await app.waitFor(() => /^Estabilizando trecho 2\/3 · \d+%$/.test(document.getElementById('dc-xp-progress-text').textContent),
    { timeout: 240000 });
  assert.equal(await app.exec(() => document.getElementById('dc-xp-export').disabled), true);
  // The second job has begun writing beside its movie.
  const stabs = path.dirname(want[1].out);
  const partial = () => fs.readdirSync(stabs).filter((f) => f.startsWith(path.basename(want[1].out)));
  await waitUntil(() => partial().length, 'the second job to begin its movie');
  await app.click('#dc-xp-close');
  await app.waitFor(() => document.getElementById('dc-export-modal').hidden);
  assert.deepEqual(await waitToast('Estabilização: cancelado'), { err: false });
  assert.deepEqual(await app.exec(() => [document.getElementById('dc-xp-export').disabled, DC.S.stabSettings.busy]), [false, false]);
  const ran = renders('render').slice(before);
  assert.deepEqual(ran.map((r) => movieOf(r.argv)), [want[0].out, want[1].out]);
  await waitUntil(() => !alive(ran[1].pid), 'the renderer of the second job to end');
  // The finished first movie stays whole; nothing of the second or third.
  await waitUntil(() => !partial().length, 'no partial movie left');
  assert.deepEqual(fs.readdirSync(stabs), [path.basename(want[0].out)]);
  assert.equal(Number(probe(want[0].out).video.nb_read_frames), want[0].to - want[0].from);
  assert.deepEqual(windowsTitled(SAVE_TITLE), []);
});

test('a job written as shot is counted in the line; a cancelled save does nothing', { skip }, async () => {
  scenario('render unmeasured @A001_01\n');
  const want = await jobs();
  await openExport();
  await app.waitFor(() => DC.S.stabSettings.ready && DC.S.stabSettings.on);
  await app.click('#dc-xp-export');
  await stabilized();
  await cancelDialog(SAVE_TITLE);
  assert.equal(await progressText(),
    '3 trechos estabilizados · 1 sem estabilizar (cena sem fundo estável, saiu o original em ProRes)');
  const p = probe(want[0].out);
  assert.deepEqual([p.video.profile, Number(p.video.nb_read_frames)], ['XQ', want[0].to - want[0].from]);
  // Still open, and ready for another try.
  assert.deepEqual(await app.exec(() => [document.getElementById('dc-export-modal').classList.contains('show'),
    document.getElementById('dc-xp-export').disabled]), [true, false]);
  await closeExport();
  scenario('');
});

test('the stabilization test plays its clip, and a slider move reruns it without measuring again', { skip }, async () => {
  // The cursor inside the first clip's segment.
  await app.exec(() => { const s = DC.S.clips[0].segs[0]; DC.view.select(0, s.first + 1); });
  await app.waitFor(() => !document.getElementById('dc-stab-test').disabled);
  const plans = renders('plan').length;
  await app.click('#dc-stab-test');
  await app.waitFor(() => document.getElementById('dc-st-modal').classList.contains('show'));
  const range = await app.exec(() => [DC.view.stabTest.range.from, DC.view.stabTest.range.to]);
  assert.match(await app.exec(() => document.getElementById('dc-st-sub').textContent), /^A001\.mov · trecho 1 · 00:0\d–00:06$/);
  const video = () => app.exec(() => {
    const v = document.getElementById('dc-st-video');
    return { src: v.getAttribute('src') || '', playing: !v.hidden && !v.paused && v.currentTime > 0 && v.readyState >= 2, muted: v.muted,
      loop: v.loop, wait: document.getElementById('dc-st-wait').hidden, crop: document.getElementById('dc-st-crop-text').textContent,
      note: document.getElementById('dc-st-note').textContent };
  });
  await app.waitFor(() => {
    const v = document.getElementById('dc-st-video');
    return !v.paused && v.currentTime > 0 && v.readyState >= 2;
  }, { timeout: 240000 });
  const first = await video();
  assert.match(first.src, /test_\d+\.mp4$/);
  assert.deepEqual([first.playing, first.muted, first.loop, first.wait], [true, true, true, true]);
  assert.match(first.crop, /^(corte \d+,\d%|sem corte)$/);
  assert.match(first.note, /^\d+% dos quadros bem medidos\./);
  assert.equal(renders('plan').length, plans + 1);
  assert.deepEqual(renders('plan').at(-1).argv.slice(2, 6), ['--from', String(range[0]), '--to', String(range[1])]);

  // A slider move: the same stretch solved again, no measurement (no phase-0 event).
  await app.exec(() => {
    window.__testEvents = [];
    window.__VRN__.listen('sz-test-progress', (e) => window.__testEvents.push(e.payload));
    const s = document.getElementById('dc-st-crop');
    s.value = '0.05';
    s.dispatchEvent(new Event('input'));
  });
  await app.waitFor((old) => {
    const v = document.getElementById('dc-st-video');
    return v.getAttribute('src') !== old && !v.paused && v.currentTime > 0;
  }, { args: [first.src], timeout: 240000 });
  const events = await app.exec(() => window.__testEvents);
  assert.ok(events.length > 0 && events.every((e) => e[0] === 1), JSON.stringify(events));
  assert.equal(renders('plan').length, plans + 1);
  assert.equal(renders('resolve').length, 1);
  assert.equal(JSON.parse(fs.readFileSync(path.join(app.dataDir, 'Rivivuzev/cache/stabtest/params.json'), 'utf8')).maxCrop, 0.05);

  await app.click('#dc-st-close');
  await app.waitFor(() => document.getElementById('dc-st-modal').hidden && !document.getElementById('dc-st-video').hasAttribute('src'));
});

test('a list saved under a name typed without its extension lands with it', { skip }, async () => {
  await openExport();
  if (await app.exec(() => DC.S.stabSettings.on)) await app.click('#dc-xp-stab-on');
  await app.click('#dc-xp-export');
  await saveFile(SAVE_TITLE, path.join(folder('saida'), 'corte'));
  assert.deepEqual(await waitToast('Exportado: corte.xml'), { err: false });
  assert.ok(!fs.existsSync(path.join(folder('saida'), 'corte')));
  assert.equal(spawnSync('xmllint', ['--noout', path.join(folder('saida'), 'corte.xml')]).status, 0);
});
