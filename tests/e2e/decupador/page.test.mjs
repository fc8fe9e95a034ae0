// The Rivivuzev page in the real window against the analyser peer: a folder
// analysed (an error clip, a hostile file name and camera text), keys across
// clips, a slow high-quality frame that must not replace a newer one, the
// proxy playing, the timeline under the pointer, "Parar" mid-run, and the
// list and settings after a restart.
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, makeRoot, waitUntil } from '../harness.mjs';
import { PACKAGE, alive, answerChooser, cancelDialog, makeClip, peerRuns, xdotool } from './decupador.mjs';

const skip = !xdotool && 'xdotool is not installed';
const HOSTILE = '<img src=x onerror=window.__pwn=1>.mp4';
const CAMERA = '<img src=x onerror=window.__pwn=2>cam';
const RULES = [
  // With its slash: the cache's proxy "<hexadecimal key>.mp4" may end in "bad.mp4".
  'analyze error o arquivo está corrompido @/bad.mp4',
  `analyze set camera ${JSON.stringify(CAMERA)} @<img`,
  'frame delay 8000 @slow.mp4',
];
let app, root, media, extra, env;
const scenario = (lines) => fs.writeFileSync(path.join(root, 'scenario.txt'), lines.join('\n') + '\n');
const log = () => path.join(root, 'peer.log');

before(async () => {
  if (skip) return;
  root = makeRoot();
  media = path.join(root, 'material');
  extra = path.join(root, 'avulsos');
  fs.mkdirSync(media);
  fs.mkdirSync(extra);
  makeClip(path.join(media, 'pan.mp4'), 'pan', 3);
  makeClip(path.join(media, 'slow.mp4'), 'still', 2);
  makeClip(path.join(media, 'bad.mp4'), 'still', 1);
  makeClip(path.join(media, HOSTILE), 'still', 1);
  makeClip(path.join(extra, 'hang.mp4'), 'still', 1);
  scenario(RULES);
  env = { VRN_DECUPADOR_PAYLOAD: PACKAGE, VRN_PEER_SCENARIO: path.join(root, 'scenario.txt'), VRN_PEER_LOG: log() };
  app = await open();
});
after(async () => { await app?.close(); });

// A window on the test's folders, with the decupador view shown the way a
// user gets there: the tools card, then the rail.
async function open() {
  const a = await startApp({ root, env });
  await a.waitFor(() => document.body.classList.contains('hub-mode') && typeof DC === 'object' && DC.view);
  // The sign-in card covers everything on a first start; it is not this page's.
  await a.putSignInAway();
  await a.click('.hub-card.on');
  await a.waitFor(() => !document.body.classList.contains('hub-mode'));
  await a.click('.rail .product[data-view="decupador"]');
  await a.waitFor(() => document.getElementById('view-decupador').classList.contains('active'));
  return a;
}

const clips = () => app.exec(() => DC.S.clips.map((c) => ({ name: c.name, path: c.path, root: c.root, status: c.status, error: c.error })));
const cursor = () => app.exec(() => [DC.S.cur.c, DC.S.cur.s]);
const idle = () => app.waitFor(() => !DC.S.running && DC.S.clips.length > 0 &&
  DC.S.clips.every((c) => c.status === 'ok' || c.status === 'erro'), { timeout: 120000 });
async function waitToast(text) {
  const [, err] = await app.waitForToast((x, e, t) => x === t, { args: [text] });
  return { err };
}
const item = (name) => app.exec((n) => DC.S.clips.findIndex((c) => c.name === n) + 1, name)
  .then((k) => `#dc-list .dc-item:nth-child(${k})`);

test('a folder is analysed: the error clip says why, and file names and camera texts stay text', { skip }, async () => {
  await app.waitFor(() => document.getElementById('dc-version').textContent === 'pacote 1.0.0' &&
    !document.getElementById('dc-btn-folder').hidden && !document.getElementById('dc-list-empty').hidden);
  assert.equal(await app.exec(() => document.getElementById('dc-nav-dot').className), 'dot ok');
  // A cancelled dialog does nothing.
  await app.click('#dc-btn-files');
  await cancelDialog('Escolha os clipes');
  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', media);
  assert.deepEqual(await waitToast('4 clipe(s) na lista.'), { err: false });
  await idle();
  const list = await clips();
  assert.deepEqual(list.map((c) => [c.name, c.status, c.root]), [
    [HOSTILE, 'ok', media], ['bad.mp4', 'erro', media], ['pan.mp4', 'ok', media], ['slow.mp4', 'ok', media],
  ]);
  const details = await app.exec(() => Array.from(document.querySelectorAll('#dc-list .dc-item-details')).map((e) => e.textContent));
  assert.equal(details[1], 'erro: o arquivo está corrompido');
  // (after the content label of the middle sample, when the scene model gives one)
  assert.match(details[0], /^([a-zà-ú ]+ · )?<IMG SRC=X ONERROR=WINDOW\.__PWN=2>CAM · 00:01 · \d+ trechos? · 90p$/);
  assert.match(details[2], /^([a-zà-ú ]+ · )?CÂMERA · 00:03 · \d+ trechos? · 90p$/);
  // Nothing of the names or texts became markup, and nothing of it ran.
  assert.deepEqual(await app.exec(() => ({
    name: document.querySelector('#dc-list .dc-item-name').textContent,
    tip: document.querySelectorAll('#dc-list .dc-item')[1].title,
    extra: document.querySelectorAll('#view-decupador img:not(.dc-poster):not(#dc-img):not(#dc-tip-img)').length,
    pwn: window.__pwn === undefined,
  })), { name: HOSTILE, tip: path.join(media, 'bad.mp4') + '\no arquivo está corrompido', extra: 0, pwn: true });
  // The first clip to come in analysed is the one shown.
  const [c] = await cursor();
  assert.ok(list[c].status === 'ok');
  await app.click(await item('bad.mp4'));
  assert.deepEqual(await waitToast('Erro: o arquivo está corrompido'), { err: true });
  await app.click(await item(HOSTILE));
  assert.deepEqual(await app.exec(() => [document.getElementById('dc-title').textContent, document.querySelectorAll('#dc-title *').length]),
    [HOSTILE, 0]);
  assert.match(await app.exec(() => document.getElementById('dc-details').textContent), /^H264 · 160×90 · 25 fps · 00:00:00:00$/);
  assert.equal(await app.exec(() => document.getElementById('dc-status').textContent), '3/4 analisados · 1 com erro');
});

test('keys step across clips and skip the one without analysis', { skip }, async () => {
  await app.click(await item(HOSTILE));
  const last = await app.exec(() => DC.S.clips[0].a.samples.length - 1);
  const [, s0] = await cursor();
  for (let s = s0; s < last; s++) await app.keys('\uE014');
  assert.deepEqual(await cursor(), [0, last]);
  // [key, cursor after]: right past the end lands on pan.mp4 (bad.mp4 has no analysis).
  const rows = [['\uE014', [2, 0]], ['\uE012', [0, last]], ['\uE015', [2, 0]], ['\uE015', [3, 0]], ['\uE013', [2, 0]],
    ['\uE013', [0, 0]]];
  for (const [key, want] of rows) {
    await app.keys(key);
    assert.deepEqual(await cursor(), want, JSON.stringify(key));
  }
});

test('a slow high-quality frame never replaces the newer one', { skip }, async () => {
  // Every frame answer the page gets, in order of arrival.
  await app.exec(() => {
    window.__frames = [];
    const orig = window.invoke;
    window.invoke = (cmd, args) => {
      const p = orig(cmd, args);
      if (cmd === 'dc_frame') p.then((b64) => window.__frames.push({ path: args.path, b64 }), () => window.__frames.push({ path: args.path }));
      return p;
    };
  });
  await app.click(await item('slow.mp4'));
  await app.waitFor(() => !document.getElementById('dc-hq').hidden);
  const slow = path.join(media, 'slow.mp4');
  await waitUntil(() => peerRuns(log(), 'frame').some((r) => r.argv[2] === slow), 'a frame run for slow.mp4');
  // Up: the previous clip, pan.mp4, whose frame comes at once.
  await app.keys('\uE013');
  const pan = await app.waitFor(() => {
    const f = window.__frames.find((x) => x.path.endsWith('/pan.mp4') && x.b64);
    const img = document.getElementById('dc-img');
    return f && !img.hidden && img.src === 'data:image/jpeg;base64,' + f.b64 ? f.b64.length : 0;
  });
  assert.ok(pan > 0);
  await app.waitFor(() => window.__frames.some((x) => x.path.endsWith('/slow.mp4')), { timeout: 60000 });
  assert.deepEqual(await app.exec(() => {
    const f = window.__frames.find((x) => x.path.endsWith('/pan.mp4'));
    const img = document.getElementById('dc-img');
    return [img.src === 'data:image/jpeg;base64,' + f.b64, img.hidden, document.getElementById('dc-hq').hidden,
      document.getElementById('dc-title').textContent];
  }), [true, false, true, 'pan.mp4']);
});

test('the proxy plays from the cursor to the clip end and the cursor follows', { skip }, async () => {
  await app.exec(() => DC.view.select(2, 0));
  const tc0 = await app.exec(() => document.getElementById('dc-tc').textContent);
  await app.click('#dc-play');
  await app.waitFor(() => DC.S.playing === true && document.getElementById('dc-play').textContent === '❚❚');
  await app.waitFor(() => DC.S.cur.s > 0 && document.getElementById('dc-video').currentTime > 0.3, { timeout: 60000 });
  assert.notEqual(await app.exec(() => document.getElementById('dc-tc').textContent), tc0);
  assert.equal(await app.exec(() => document.getElementById('dc-img').hidden), true);
  // It stops by itself at the end of the clip.
  await app.waitFor(() => DC.S.playing === 0 && document.getElementById('dc-play').textContent === '▶', { timeout: 60000 });
  assert.equal(await app.exec(() => DC.S.cur.s), await app.exec(() => DC.S.clips[2].a.samples.length - 1));
});

test('pressing the timeline selects the sample under the pointer and shows its tip', { skip }, async () => {
  await app.exec(() => DC.view.select(2, 0));
  // The samples a click at the middle may hit (the pointer lands within a pixel of it).
  const want = await app.exec(() => {
    const cv = document.getElementById('dc-tl'), W = cv.clientWidth, a = DC.S.clips[2].a;
    return [-1, 0, 1].map((d) => DC.tlSampleAt(a, W / 2 + d, W));
  });
  assert.ok(want[1] > 0);
  await app.click('#dc-tl');
  const [c, s] = await cursor();
  assert.equal(c, 2);
  assert.ok(want.includes(s), `${s} not in ${want}`);
  const tip = await app.waitFor(() => !document.getElementById('dc-tip').hidden &&
    Array.from(document.querySelectorAll('#dc-tip-text div')).map((d) => d.textContent));
  assert.match(tip[0], /^00:00:0\d:\d\d {2}nota \d+%$/);
  assert.match(tip[1], /^foco \d,\d\d · expo \d,\d\d · mov \d,\d\d$/);
});

test('"Parar" mid-run puts the clip back in the queue and leaves no analyser running', { skip }, async () => {
  scenario([...RULES, 'analyze hang @hang.mp4']);
  await app.click('#dc-btn-files');
  await answerChooser('Escolha os clipes', path.join(extra, 'hang.mp4'));
  assert.deepEqual(await waitToast('1 clipe(s) na lista.'), { err: false });
  await app.waitFor(() => document.getElementById('dc-btn-run').textContent === 'Parar' &&
    DC.S.clips[4].status === 'analisando' && /^analisando \d+% · 3\/5 · 1 com erro$/.test(document.getElementById('dc-status').textContent));
  const hang = path.join(extra, 'hang.mp4');
  const runs = peerRuns(log(), 'analyze').filter((r) => r.argv[2] === hang);
  assert.equal(runs.length, 1);
  await app.click('#dc-btn-run');
  await app.waitFor(() => !DC.S.running && document.getElementById('dc-btn-run').textContent === 'Analisar' &&
    !document.getElementById('dc-btn-run').hidden);
  assert.deepEqual((await clips()).map((c) => c.status), ['ok', 'erro', 'ok', 'ok', 'fila']);
  assert.equal(await app.exec(() => document.querySelectorAll('#dc-list .dc-item-details')[4].textContent), 'na fila');
  assert.equal(await app.exec(() => document.getElementById('dc-status').textContent), '3/5 analisados · 1 com erro');
  await waitUntil(() => !alive(runs[0].pid), 'the analyser to end');
});

test('the list, the folders and the settings survive a restart, and the list is analysed at start', { skip }, async () => {
  await app.click('#dc-tab-settings');
  await app.click('.dc-preset[data-preset="social"]');
  assert.equal(await app.exec(() => JSON.parse(localStorage.getItem('dc.settings')).preset), 'social');
  await app.click('#dc-thr');
  await app.click('#dc-split');
  const settings = await app.exec(() => localStorage.getItem('dc.settings'));
  const stored = JSON.parse(settings);
  assert.deepEqual([stored.preset, stored.splitMove, stored.minlen, stored.max], ['custom', false, 1.5, 4]);
  assert.notEqual(stored.thr, 65);
  const before = await clips();
  scenario(RULES);
  const analysed = peerRuns(log(), 'analyze').length;
  await app.close({ keepRoot: true });
  app = await open();
  await idle();
  const now = await clips();
  assert.deepEqual(now.map((c) => [c.path, c.root]), before.map((c) => [c.path, c.root]));
  assert.deepEqual(now.map((c) => c.status), ['ok', 'erro', 'ok', 'ok', 'ok']);
  assert.equal(await app.exec(() => localStorage.getItem('dc.settings')), settings);
  assert.deepEqual(await app.exec(() => [DC.S.preset, DC.S.thr, DC.S.splitMove, document.getElementById('dc-pane-settings').classList.contains('on'),
    document.getElementById('dc-thr-v').textContent]), ['custom', stored.thr, false, true, stored.thr + '%']);
  // Only the clips the cache could not answer ran the analyser again: the failed one and the cancelled one.
  const again = peerRuns(log(), 'analyze').slice(analysed).map((r) => path.basename(r.argv[2])).sort();
  assert.deepEqual(again, ['bad.mp4', 'hang.mp4']);
});

test('a thumbnail that failed is asked for again when its clip is shown again, not on every redraw', { skip }, async () => {
  makeClip(path.join(extra, 'late.mp4'), 'pan', 2);
  scenario(RULES);
  await app.exec((p) => DC.view.addPaths([p], null), path.join(extra, 'late.mp4'));
  await app.waitFor(() => DC.S.clips.some((c) => c.name === 'late.mp4' && c.status === 'ok') && !DC.S.running, { timeout: 120000 });
  const late = await app.exec(() => DC.S.clips.findIndex((c) => c.name === 'late.mp4'));
  const thumbs = await app.exec((i) => DC.S.clips[i].thumbs, late);
  // Its thumbnails cannot be read while their folder is away.
  fs.renameSync(thumbs, thumbs + '.fora');
  await app.exec((dir) => {
    window.__thumbs = { ok: 0, failed: 0 };
    const orig = window.invoke;
    window.invoke = (cmd, args) => {
      const p = orig(cmd, args);
      if (cmd === 'dc_thumb' && args.dir === dir) p.then(() => window.__thumbs.ok++, () => window.__thumbs.failed++);
      return p;
    };
  }, thumbs);
  await app.click('#dc-tab-clips');
  await app.click(await item('late.mp4'));
  await app.waitFor(() => window.__thumbs.failed > 0);
  // The film strip shows dark tiles where its pictures failed.
  const tile = () => app.exec(() => {
    const cv = document.getElementById('dc-tl');
    const r = cv.width / cv.clientWidth;
    const x = Math.round((DC.TLG.gutter + 20) * r), y = Math.round(DC.TLG.film / 2 * r);
    return Array.from(cv.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3));
  });
  assert.deepEqual(await tile(), [0x16, 0x16, 0x1a]);
  // The folder is back; redraws (as playback and pointing make) ask nothing again.
  fs.renameSync(thumbs + '.fora', thumbs);
  const asked = await app.exec(() => ({ ...window.__thumbs }));
  await app.execAsync(async () => {
    for (let k = 0; k < 20; k++) {
      DC.view.drawTimeline();
      await new Promise((r) => requestAnimationFrame(r));
    }
  });
  assert.deepEqual(await app.exec(() => ({ ...window.__thumbs })), asked);
  assert.deepEqual(await tile(), [0x16, 0x16, 0x1a]);

  // Shown again (another clip, then this one): its pictures come.
  await app.click(await item('pan.mp4'));
  await app.click(await item('late.mp4'));
  await app.waitFor(() => window.__thumbs.ok > 0);
  const shown = await app.waitFor(() => {
    const cv = document.getElementById('dc-tl');
    const r = cv.width / cv.clientWidth;
    const px = cv.getContext('2d').getImageData(Math.round((DC.TLG.gutter + 20) * r), Math.round(DC.TLG.film / 2 * r), 1, 1).data;
    return px[0] !== 0x16 || px[1] !== 0x16 || px[2] !== 0x1a ? Array.from(px.slice(0, 3)) : null;
  });
  assert.ok(shown);
  assert.equal(await app.exec(() => window.__thumbs.failed), asked.failed);
});

test('a folder with a clip whose name is not UTF-8 brings in the others and names that one', { skip }, async () => {
  const mixed = path.join(root, 'misto');
  fs.mkdirSync(mixed);
  makeClip(path.join(mixed, 'ok ç.mp4'), 'still', 1);
  fs.copyFileSync(path.join(mixed, 'ok ç.mp4'), Buffer.concat([Buffer.from(mixed + '/latin1_'), Buffer.from([0xe9]),
    Buffer.from('t'), Buffer.from([0xe9]), Buffer.from('.mp4')]));
  const refused = 'não consigo importar latin1_\ufffdt\ufffd.mp4: o nome não está em UTF-8. Renomeie e importe de novo.';
  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', mixed);
  assert.deepEqual(await waitToast('1 clipe(s) na lista; ' + refused), { err: true });
  await app.waitFor(() => DC.S.clips.some((c) => c.name === 'ok ç.mp4' && c.status === 'ok') && !DC.S.running, { timeout: 120000 });
  assert.deepEqual((await clips()).filter((c) => c.root === mixed).map((c) => c.name), ['ok ç.mp4']);
  // Again: nothing new, and the same notice.
  await app.exec(() => toast(''));
  await app.click('#dc-btn-folder');
  await answerChooser('Escolha a pasta do material', mixed);
  assert.deepEqual(await waitToast(refused), { err: true });
  assert.equal((await clips()).filter((c) => c.root === mixed).length, 1);
});
