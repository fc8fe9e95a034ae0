// The exports of the Editor page against the engine peer (a cancelled
// render, an MP4, the pack, an MP4 recorded while a new edit's preview is
// made), and edits opened from files: one made here and
// copied elsewhere, and hand-made projects with the page's formats and rules.
// ctest-own-display
// ctest-timeout: 900
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { addFile, answerDialog, engineCalls, openEditor, until, xdotool } from './editor.mjs';

const skip = !xdotool && 'xdotool is not installed';
let ed, app, root, opener;
const click = (selector) => ed.click(selector);
const waitToast = (m) => ed.waitToast(m);
const idle = () => ed.idle();
const scenario = (text) => ed.scenario(text);
const log = () => ed.log;
const projects = () => ed.projects;

before(async () => {
  if (skip) return;
  ed = await openEditor({ models: ['turbo', 'llm'] });
  ({ app, root, opener } = ed);
  await ed.makeEdit('Com notas', ['fala.mp4', 'narracao.wav'], { llm: true });
});
after(async () => { await ed?.close(); });

test('exports: a cancelled render, an MP4, and the pack', { skip }, async () => {
  await idle();
  scenario('render hang @cancelado.mp4');
  await click('#ed-render');
  await answerDialog('Salvar o render', path.join(root, 'cancelado.mp4'), { save: true });
  await app.waitFor(() => document.getElementById('ed-status').textContent.startsWith('Gravando'));
  await click('#ed-cancel');
  assert.deepEqual(await waitToast({ is: 'cancelado' }), ['cancelado', true]);
  await idle();
  assert.equal(await app.exec(() => document.getElementById('ed-status').textContent), '');
  scenario('');

  const out = path.join(root, 'saida', 'final.mp4');
  fs.mkdirSync(path.dirname(out));
  await click('#ed-render');
  await answerDialog('Salvar o render', out, { save: true });
  assert.deepEqual(await waitToast({ is: 'MP4 gravado.' }), ['MP4 gravado.', false]);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', out], { encoding: 'utf8' });
  assert.deepEqual(probe.stdout.trim().split('\n'), ['h264', 'aac']);
  await until(() => opener.opened().includes(path.dirname(out)));

  await idle();
  await click('#ed-pack');
  assert.deepEqual(await waitToast({ starts: 'Pacote pronto' }), ['Pacote pronto: veja os passos ao lado.', false]);
  const panel = await app.exec(() => document.getElementById('ed-pack-panel').textContent);
  assert.ok(panel.includes('Pacote pronto.'));
  assert.ok(panel.includes('Workspace › Scripts › Edit › Editor - Montar no DaVinci'));
  assert.ok(panel.includes('Arquivo › Scripts › Editor - Montar no After'));
  const scripts = path.join(root, 'roaming', 'Blackmagic Design', 'DaVinci Resolve', 'Support', 'Fusion', 'Scripts', 'Edit');
  assert.ok(fs.existsSync(path.join(scripts, 'Editor - Montar no DaVinci.lua')));
  const pack = path.join(projects(), 'Com notas', 'pacote');
  assert.ok(fs.existsSync(path.join(pack, 'montagem.json')));
  await click('#ed-pack-open');
  await until(() => opener.opened().includes(pack));
});

test('right after "Editar" ends, "Gravar MP4" records while the new edit\'s preview is made', { skip }, async () => {
  await idle();
  await click('#ed-new');
  await click('#ed-clear');
  await addFile(app, path.join(ed.media, 'fala.mp4'), click);
  await app.exec(() => {
    document.getElementById('ed-llm').checked = false;
    document.getElementById('ed-target').value = '0';
    document.getElementById('ed-name').value = 'Logo depois';
  });
  // The edit's preview waits in the engine until the MP4 is recorded.
  scenario('render hold @--max-size');
  const previews = ed.previewCount();
  await click('#ed-run');
  await waitToast({ is: 'Edição pronta: revise os cortes e exporte.' });
  await until(() => ed.previewCount() === previews + 1);
  await app.waitFor(() => document.getElementById('ed-video-msg').textContent === 'Gerando a prévia…');
  await ed.recordStatus();
  const out = path.join(root, 'saida', 'logo depois.mp4');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await click('#ed-render');
  await answerDialog('Salvar o render', out, { save: true });
  assert.deepEqual(await waitToast({ is: 'MP4 gravado.' }), ['MP4 gravado.', false]);
  // The whole edit, picture and sound, as long as its timeline.
  const probe = JSON.parse(spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,duration', '-of', 'json', out],
    { encoding: 'utf8' }).stdout);
  assert.deepEqual(probe.streams.map((x) => x.codec_name), ['h264', 'aac']);
  const project = JSON.parse(fs.readFileSync(path.join(projects(), 'Logo depois', 'Logo depois.ovd'), 'utf8'));
  const seconds = project.timeline.reduce((n, t) => n + (t[2] - t[1]), 0) / 30;
  assert.ok(Math.abs(Number(probe.streams[0].duration) - seconds) < 0.15, `${probe.streams[0].duration} vs ${seconds}`);
  // The line told the recording, not the waiting preview.
  assert.ok((await app.exec(() => window.__edStatus)).some((t) => t.startsWith('Gravando')));
  // The preview, still on its way, comes out once let go.
  assert.equal(await app.exec(() => document.getElementById('ed-video-msg').textContent), 'Gerando a prévia…');
  scenario('');
  await ed.previewShown();
  await idle();
});

test('an edit opened from a folder outside the projects folder shows its preview; one whose preview cannot load says so', { skip }, async () => {
  const open = async (file) => {
    await idle();
    await click('#ed-new');
    await click('#ed-open');
    await answerDialog('Abrir edição', file);
    await until(() => engineCalls(log()).some((a) => a[0] === 'render' && a[1] === file && a.includes('--max-size')));
  };
  // A copy of an edit, without its preview, somewhere else.
  const copy = (to) => {
    fs.cpSync(path.join(projects(), 'Com notas'), to, { recursive: true, filter: (f) => !/(previa\.mp4|pacote)$/.test(f) });
    return path.join(to, 'Com notas.ovd');
  };
  const away = copy(path.join(root, 'em outro lugar', 'Com notas'));
  await open(away);
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
  // What plays is the preview made beside that edit, as long as its timeline.
  const src = await app.exec(() => decodeURIComponent(document.getElementById('ed-video').currentSrc));
  assert.ok(src.includes(path.join(path.dirname(away), 'previa.mp4')), src);
  const project = JSON.parse(fs.readFileSync(away, 'utf8'));
  const frames = project.timeline.reduce((n, t) => n + (t[2] - t[1]), 0);
  const duration = await app.exec(() => document.getElementById('ed-video').duration);
  assert.ok(Math.abs(duration - frames / 30) < 0.15, `${duration} vs ${frames / 30}`);
  await idle();

  // A preview the player cannot open: the engine leaves a damaged file.
  const broken = copy(path.join(root, 'quebrada', 'Com notas'));
  fs.writeFileSync(path.join(path.dirname(broken), 'previa.mp4'), 'isto não é um vídeo\n'.repeat(100));
  scenario('render no-write @--max-size');
  await open(broken);
  const said = 'Não deu para mostrar a prévia: o vídeo gerado não abriu. Tente "Atualizar prévia".';
  await app.waitFor((t) => {
    const m = document.getElementById('ed-video-msg');
    return !m.hidden && m.textContent === t;
  }, { args: [said], timeout: 120000 });
  await idle();
  // Made again, it shows.
  scenario('');
  await click('#ed-refresh-preview');
  await app.waitFor(() => document.getElementById('ed-video').readyState >= 1 && document.getElementById('ed-video-msg').hidden, { timeout: 120000 });
  await idle();
});

test('formats and rules on hand-made projects', { skip }, async () => {
  const write = (name, value) => {
    const p = path.join(root, 'feitos', name + '.ovd');
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, typeof value === 'string' ? value : JSON.stringify(value));
    return p;
  };
  const open = async (file) => {
    await idle();
    await click('#ed-new');
    await click('#ed-open');
    await answerDialog('Abrir edição', file);
    await app.waitFor((f) => document.getElementById('ed-title').textContent === f, { args: [path.basename(file, '.ovd')] });
  };
  const page = () => app.exec(() => ({
    summary: document.getElementById('ed-summary').textContent,
    cuts: Array.from(document.querySelectorAll('#ed-cuts .ed-cut')).map((c) => [
      c.querySelector('.times').textContent, c.querySelector('.pill').textContent, c.querySelector('.pill').className]),
    empty: document.querySelector('#ed-cuts .ed-empty')?.textContent || '',
    segs: Array.from(document.querySelectorAll('#ed-segs .ed-seg')).map((s) => [s.className.replace('ed-seg ', ''), s.title, s.style.width]),
  }));

  // Restored rule and time formats.
  await open(write('Regras', {
    name: 'Regras',
    sources: [{
      path: '/m/a.mp4', duration: 119.6, fpsNum: 30000, fpsDen: 0,
      cuts: [
        { t0: 0, t1: 2, kind: 'pausa', reason: 'a' },
        { t0: 10, t1: 12, kind: 'repeticao', reason: 'b' },
        { t0: 59.96, t1: 75.25, kind: 'duracao', reason: 'c' },
        { t0: 80, t1: 124.2, kind: 'bastidor', reason: 'd' },
      ],
      restored: [[0, 1], [10, 10.9], 'x'],
    }],
    timeline: [[0, 0, 300, -1, 0, 0, 1.01], [0, 300, 600, -1, 1, 0, 1.02], [0, 600, 900, 0, 2, 0, 2], [0, 900, 1200, -1, 3, 0]],
  }));
  let p = await page();
  // 119.6 s → "2 min 0 s"; cut time 0.9... restored first cut: 2 + 15.29 + 44.2 = 61.49 → 58.11 → "58 s".
  assert.equal(p.summary, '2 min 0 s → 58 s · 3 cortes (0 pausas, 1 repetição, 1 de bastidor, 1 pela duração) · 1 recuperado');
  assert.deepEqual(p.cuts, [
    ['00:00.0 – 00:02.0', 'recuperado', 'pill ok'],
    ['00:10.0 – 00:12.0', 'Repetição', 'pill off'],
    ['01:00.0 – 01:15.3', 'Duração', 'pill warn'],
    ['01:20.0 – 02:04.2', 'Bastidor', 'pill off'],
  ]);
  // fpsDen 0: 30 frames a second; zoom 1.01 main, 1.02 zoom, another camera wins over the zoom.
  assert.deepEqual(p.segs.map((s) => s[0]), ['main', 'zoom', 'angle', 'main']);
  assert.deepEqual(p.segs.map((s) => s[1]), [
    '00:00.0 · 10,0 s · Principal', '00:10.0 · 10,0 s · Fechado (corte digital)', '00:20.0 · 10,0 s · Outra câmera',
    '00:30.0 · 10,0 s · Principal']);
  assert.deepEqual(p.segs.map((s) => s[2]), ['25%', '25%', '25%', '25%']);
  await click('#ed-filters button[data-filter="recuperado"]');
  assert.deepEqual((await page()).cuts.map((c) => c[0]), ['00:00.0 – 00:02.0']);
  await click('#ed-filters button[data-filter="pausa"]');
  assert.equal((await page()).empty, 'Nenhum corte neste filtro.');
  await click('#ed-filters button[data-filter=""]');

  // Long forms under and over a minute, a multi-camera title, one cut.
  await open(write('Curto', {
    name: 'Curto', multicam: true,
    sources: [
      { path: '/m/a.mp4', duration: 61, camera: 'A', cuts: [{ t0: 1, t1: 1.4, kind: 'pausa', reason: 'x' }] },
      { path: '/m/b.mp4', duration: 61, multicam: { role: 'angle', camera: 'B' } },
    ],
    timeline: [[0, 0, 30, 1, 0, 0]],
  }));
  p = await page();
  assert.equal(p.summary, 'Multicâmera (A + B) · 1 min 1 s → 1 min 1 s · 1 corte (1 pausa, 0 repetições, 0 de bastidor, 0 pela duração)');
  assert.deepEqual(p.segs, [['angle', '00:00.0 · 1,0 s · Outra câmera (B)', '100%']]);

  // The render line: said only when the first picture has an odd side, with
  // the size the MP4 comes out at; a picture after it does not count.
  const line = () => app.exec(() => {
    const l = document.getElementById('ed-render-msg');
    return [l.hidden, l.textContent];
  });
  assert.deepEqual(await line(), [true, '']);
  const sized = (name, sizes) => write(name, {
    name,
    sources: [{ path: '/m/voz.wav', duration: 4, video: false, width: 0, height: 0 }]
      .concat(sizes.map(([w, h], i) => ({ path: `/m/v${i}.mp4`, duration: 4, video: true, width: w, height: h }))),
    timeline: [[1, 0, 120, -1, 0, 0]],
  });
  await open(sized('Impar', [[1079, 1920], [1920, 1080]]));
  assert.deepEqual(await line(), [false, 'O clipe tem 1079×1920 e o H.264 só grava medidas pares: o MP4 sai com 1080×1920.']);
  await open(sized('Impares', [[179, 319]]));
  assert.deepEqual(await line(), [false, 'O clipe tem 179×319 e o H.264 só grava medidas pares: o MP4 sai com 180×320.']);
  await open(sized('Par', [[1080, 1920], [1079, 1920]]));
  assert.deepEqual(await line(), [true, '']);

  // Nothing usable: an empty strip, no cuts, the title from the name.
  const vazio = write('Vazio', { name: 'Vazio', sources: 'x', timeline: 5 });
  await open(vazio);
  p = await page();
  assert.equal(p.summary, '0 s → 0 s · 0 cortes (0 pausas, 0 repetições, 0 de bastidor, 0 pela duração)');
  assert.deepEqual(p.segs, []);
  assert.equal(p.empty, 'Nenhum corte neste filtro.');
  assert.equal(await app.exec(() => document.getElementById('ed-time').textContent), '00:00.0 / 00:00.0');
  // The edit opened before may have left the same words, hidden as this one opened. The
  // engine refuses the project in words, never with its library's own exception.
  await app.waitFor(() => {
    const m = document.getElementById('ed-video-msg');
    return !m.hidden && m.textContent.startsWith('Não deu para gerar a prévia: ');
  }, { timeout: 120000 });
  assert.equal(await app.exec(() => document.getElementById('ed-video-msg').textContent),
    `Não deu para gerar a prévia: projeto inválido: ${vazio}`);
});
