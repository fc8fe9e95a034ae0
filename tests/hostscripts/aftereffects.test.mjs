// The After Effects organiser parsed as ECMAScript 3 and run in an ES3-trimmed vm context
// against the stand-in object model of ae_host.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  load, parseEs3, FileSource, SolidSource, PlaceholderSource, AVLayer, TextLayer, ShapeLayer,
  CameraLayer, LightLayer, Window,
} from './ae_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOSTSCRIPTS = path.join(here, '..', '..', 'hostscripts');
const JSX = path.join(HOSTSCRIPTS, 'Vudazeduraz.jsx');

const ALL = { folders: true, colors: true, layerColors: true, unused: true, removeEmpty: true, prefix: true };

// One of each kind, an existing category folder, a solid in AE's own folder and empty folders.
function fixture(h) {
  const p = h.newProject('Meu%20Filme.AEP');
  const it = {};
  it.comps01 = p.folder('01 Comps');
  it.main = p.comp('Main');
  it.pre = p.comp('Pre');
  it.lonely = p.comp('Unused comp', it.comps01);
  it.lonely._label = 10;
  it.clip = p.footage('clip.mov', { hasAudio: true });
  it.extra = p.footage('extra.mov');
  it.song = p.footage('song.wav', { hasVideo: false, hasAudio: true });
  it.photo = p.footage('photo.png', { source: new FileSource(true) });
  it.seq = p.footage('shot_0001.png', { source: new FileSource(false) });
  it.logo = p.footage('logo.ai', { source: new FileSource(true) });
  it.solids = p.folder('Solids');
  it.solid = p.footage('Black Solid 1', { source: new SolidSource(), file: null }, it.solids);
  it.ph = p.footage('ph', { source: new PlaceholderSource(), file: null });
  it.lost = p.footage('lost.mov', { missing: true });
  it.old = p.folder('Old');
  it.deeper = p.folder('Deeper', it.old);

  const L = {};
  for (const [k, src] of [['pre', it.pre], ['clip', it.clip], ['song', it.song], ['seq', it.seq], ['logo', it.logo], ['solid', it.solid]]) {
    L[k] = it.main.addLayer(new AVLayer(src, { name: k }));
  }
  L.nul = it.main.addLayer(new AVLayer(it.solid, { name: 'nul', nullLayer: true }));
  L.adj = it.main.addLayer(new AVLayer(it.solid, { name: 'adj', adjustmentLayer: true }));
  L.text = it.main.addLayer(new TextLayer(null, { name: 'text' }));
  L.shape = it.main.addLayer(new ShapeLayer(null, { name: 'shape' }));
  L.cam = it.main.addLayer(new CameraLayer({ name: 'cam' }));
  L.light = it.main.addLayer(new LightLayer({ name: 'light', label: 16 }));
  L.lost = it.main.addLayer(new AVLayer(it.lost, { name: 'lost', locked: true }));
  L.plain = it.main.addLayer(new AVLayer(null, { name: 'plain', label: 4 }));
  L.photo = it.pre.addLayer(new AVLayer(it.photo, { name: 'photo' }));
  return { p, it, L };
}

const FIRST_SUMMARY = [
  'Projeto organizado.',
  '2 comps principais, 1 precomps, 2 vídeos, 1 áudios, 1 imagens, 1 sequências, 1 gráficos, 1 sólidos, 2 faltando.',
  '11 itens movidos, 11 itens e 13 camadas com cor nova.',
  '1 sem uso foram para "99 Não usados" (nada foi apagado).',
  '2 arquivos faltando estão em "09 Faltando".',
  '2 comps principais com o nome do projeto.',
  '3 pastas vazias apagadas.',
  'Ctrl+Z desfaz tudo.',
].join('\n');

test('aftereffects: both host scripts are UTF-8 and open with a comment', () => {
  for (const [file, opener] of [['Vudazeduraz.jsx', '/*'], ['Vudazeduraz.lua', '--']]) {
    const bytes = fs.readFileSync(path.join(HOSTSCRIPTS, file));
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    assert.ok(text.startsWith(opener), file);
    assert.match(text, /1\.0\.0/);
  }
});

test('aftereffects: the panel text is ECMAScript 3', () => {
  parseEs3(fs.readFileSync(JSX, 'utf8'));
  // The check has teeth: later syntax is refused.
  for (const src of ['var o = { a: 1, };', 'var o = { get a() { return 1; } };', 'let a = 1;',
    'var f = () => 1;', 'o.default = 1;', 'var s = `x`;']) {
    assert.throws(() => parseEs3(src), SyntaxError, src);
  }
});

test('aftereffects: the test hook hands over the routines and builds no panel', () => {
  Window.created.length = 0;
  const h = load(JSX);
  assert.deepEqual(Object.keys(h.hook).sort(), ['CATS', 'UNUSED', 'category', 'organize']);
  assert.equal(Window.created.length, 0);
  assert.equal(h.hook.UNUSED, '99 Não usados');
  assert.deepEqual(Array.from(h.hook.CATS, (c) => [c.key, c.folder, c.label]), [
    ['comps', '01 Comps', 10], ['precomps', '02 Precomps', 5], ['video', '03 Vídeo', 8],
    ['audio', '04 Áudio', 7], ['images', '05 Imagens', 6], ['sequences', '06 Sequências', 14],
    ['graphics', '07 Gráficos', 11], ['solids', '08 Sólidos', 15], ['missing', '09 Faltando', 1],
  ]);
});

test('aftereffects: category of each kind of item', () => {
  const h = load(JSX);
  const { it } = fixture(h);
  const p = h.app.project;
  const cases = [
    [it.main, 'comps'], [it.lonely, 'comps'], [it.pre, 'precomps'], [it.comps01, null],
    [it.solid, 'solids'], [it.ph, 'missing'], [it.lost, 'missing'], [it.logo, 'graphics'],
    [it.song, 'audio'], [it.photo, 'images'], [it.seq, 'sequences'], [it.clip, 'video'],
    [p.footage('A%20B.PSD', { source: new FileSource(true) }), 'graphics'],
    [p.footage('missing.psd', { missing: true }), 'missing'],
    [p.footage('voice.pdf', { hasVideo: false, hasAudio: true }), 'graphics'],
    [p.footage('frame.SGI', { source: new FileSource(false) }), 'sequences'],
    [p.footage('still.mov', { source: new FileSource(true) }), 'images'],
    [p.footage('noext', {}), 'video'],
    [p.footage('constructor', { file: { name: 'x.constructor' } }), 'video'],
  ];
  for (const [item, want] of cases) assert.equal(h.hook.category(item), want, item.name);
});

test('aftereffects: organise sorts, colours, renames, cleans up and sums up', () => {
  const h = load(JSX);
  const { p, it, L } = fixture(h);
  const r = h.organize(ALL);
  assert.deepEqual(h.alerts, [[FIRST_SUMMARY, 'Vudazeduraz']]);
  assert.deepEqual([r.moved, r.colored, r.layers, r.renamed, r.removed, r.unused, r.missing], [11, 11, 13, 2, 3, 1, 2]);
  assert.deepEqual(h.undo, ['begin Organizar projeto', 'end']);
  assert.deepEqual(h.leaked(), []);

  const where = {
    main: '01 Comps', lonely: '01 Comps', pre: '02 Precomps', clip: '03 Vídeo', extra: '99 Não usados',
    song: '04 Áudio', photo: '05 Imagens', seq: '06 Sequências', logo: '07 Gráficos', solid: '08 Sólidos',
    ph: '09 Faltando', lost: '09 Faltando',
  };
  for (const [k, folder] of Object.entries(where)) assert.equal(p.where(it[k]), folder, k);
  // The existing top-level "01 Comps" is reused; every category folder lies at the root.
  assert.equal(p.log.filter((l) => l === 'addFolder 01 Comps').length, 0);
  const folders = p._all.filter((x) => x.constructor.name === 'FolderItem');
  assert.deepEqual(folders.map((f) => [f.name, f.parentFolder === p.rootFolder, f.label]).sort(), [
    ['01 Comps', true, 10], ['02 Precomps', true, 5], ['03 Vídeo', true, 8], ['04 Áudio', true, 7],
    ['05 Imagens', true, 6], ['06 Sequências', true, 14], ['07 Gráficos', true, 11], ['08 Sólidos', true, 15],
    ['09 Faltando', true, 1], ['99 Não usados', true, 0],
  ]);
  // Unused media keep their category's label.
  assert.equal(it.extra.label, 8);
  const labels = Object.fromEntries(Object.entries(L).map(([k, l]) => [k, l.label]));
  assert.deepEqual(labels, {
    pre: 5, clip: 8, song: 7, seq: 14, logo: 11, solid: 15, nul: 2, adj: 13, text: 3, shape: 9,
    cam: 16, light: 16, lost: 1, plain: 4, photo: 6,
  });
  assert.equal(L.lost.locked, true, 'a locked layer is locked again');
  assert.deepEqual([it.main.name, it.lonely.name, it.pre.name], ['Meu Filme - Main', 'Meu Filme - Unused comp', 'Pre']);
  assert.deepEqual(p.log.filter((l) => l.startsWith('remove')), ['remove Deeper', 'remove Old', 'remove Solids']);
  assert.deepEqual(h.stored, {
    'Vudazeduraz/folders': '1', 'Vudazeduraz/colors': '1', 'Vudazeduraz/layerColors': '1',
    'Vudazeduraz/unused': '1', 'Vudazeduraz/removeEmpty': '1', 'Vudazeduraz/prefix': '1',
  });
});

test('aftereffects: a second run changes nothing', () => {
  const h = load(JSX);
  const { p } = fixture(h);
  h.organize(ALL);
  const before = p.log.length;
  const r = h.organize(ALL);
  assert.deepEqual([r.moved, r.colored, r.layers, r.renamed, r.removed], [0, 0, 0, 0, 0]);
  assert.equal(p.log.length, before, p.log.slice(before).join('\n'));
  assert.equal(h.alerts[1][0], [
    'Projeto organizado.',
    '2 comps principais, 1 precomps, 2 vídeos, 1 áudios, 1 imagens, 1 sequências, 1 gráficos, 1 sólidos, 2 faltando.',
    '0 itens movidos, 0 itens e 0 camadas com cor nova.',
    '1 sem uso foram para "99 Não usados" (nada foi apagado).',
    '2 arquivos faltando estão em "09 Faltando".',
    'Ctrl+Z desfaz tudo.',
  ].join('\n'));
});

test('aftereffects: options switch their steps off', () => {
  // Colours without folders: items are recoloured, no folder is created, moved or coloured.
  let h = load(JSX);
  let { p, it } = fixture(h);
  let r = h.organize({ colors: true });
  assert.equal(p.log.filter((l) => /^(addFolder|move|remove|rename|layer) /.test(l)).length, 0);
  assert.equal(it.comps01.label, 0);
  assert.equal(it.clip.label, 8);
  assert.deepEqual([r.moved, r.colored, r.unused], [0, 11, 0]);
  assert.equal(h.stored['Vudazeduraz/folders'], '0');

  // Without the unused option unused media go to their category's folder.
  h = load(JSX);
  ({ p, it } = fixture(h));
  r = h.organize({ folders: true });
  assert.equal(p.where(it.extra), '03 Vídeo');
  assert.equal(p.log.filter((l) => /^(label|layer|remove|rename) /.test(l)).length, 0);
  assert.equal(h.alerts[0][0].split('\n')[2], '11 itens movidos, 0 itens e 0 camadas com cor nova.');

  // The prefix needs a saved project.
  h = load(JSX);
  ({ p, it } = fixture(h));
  p.file = null;
  r = h.organize({ prefix: true });
  assert.equal(r.renamed, 0);
  assert.equal(it.main.name, 'Main');
});

test('aftereffects: empty projects and failures', () => {
  let h = load(JSX);
  assert.equal(h.organize(ALL), null);
  h.newProject();
  assert.equal(h.organize(ALL), null);
  assert.deepEqual(h.alerts, [['O projeto está vazio.'], ['O projeto está vazio.']]);
  assert.deepEqual(h.undo, []);

  for (const [err, text] of [
    [Object.assign(new Error('sem permissão'), { line: 42 }), 'Não consegui organizar: sem permissão (linha 42)'],
    [new Error('sem permissão'), 'Não consegui organizar: sem permissão'],
  ]) {
    h = load(JSX);
    const { it } = fixture(h);
    Object.defineProperty(it.song, 'label', { get: () => 0, set: () => { throw err; } });
    assert.equal(h.organize(ALL), null);
    assert.deepEqual(h.alerts, [[text]]);
    assert.deepEqual(h.undo, ['begin Organizar projeto', 'end'], 'the undo group is closed on failure');
  }
});

test('aftereffects: run as a file it opens a palette with the remembered options', () => {
  Window.created.length = 0;
  const h = load(JSX, { test: false, settings: { 'Vudazeduraz/prefix': '1', 'Vudazeduraz/colors': '0' } });
  assert.equal(Window.created.length, 1);
  const w = Window.created[0];
  assert.deepEqual([w.type, w.title, w.props.resizeable, w.shown], ['palette', 'Vudazeduraz', true, true]);
  assert.deepEqual(w.children.map((c) => [c.type, c.text, c.value]), [
    ['checkbox', 'Separar em pastas por tipo', true],
    ['checkbox', 'Cores por tipo nos itens', false],
    ['checkbox', 'Cores nas camadas das comps', true],
    ['checkbox', 'Mídia sem uso em "99 Não usados"', true],
    ['checkbox', 'Apagar pastas vazias', true],
    ['checkbox', 'Nome do projeto nas comps principais', true],
    ['button', 'Organizar projeto', undefined],
    ['statictext', 'Ctrl+Z desfaz tudo · v1.0.0', undefined],
  ]);
  assert.equal(w.children[3].helpTip, 'Só move; nada é apagado.');
  assert.equal(w.children[5].helpTip, 'Renomear comp quebra expressões que chamam a comp pelo nome (comp("...")). Use com cuidado.');

  const { it } = fixture(h);
  w.children[4].value = false;
  w.children[6].onClick();
  assert.equal(h.alerts.length, 1);
  assert.match(h.alerts[0][0], /^Projeto organizado\.\n/);
  assert.equal(it.main.name, 'Meu Filme - Main');
  assert.equal(it.clip.label, 0, 'colours stay off as remembered');
  assert.equal(h.stored['Vudazeduraz/removeEmpty'], '0');
  assert.equal(h.stored['Vudazeduraz/colors'], '0');
  assert.deepEqual(h.leaked(), []);
});
