// The DaVinci Resolve organiser under Lua 5.1, against the recording stand-in of
// resolve_harness.lua.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { toLua } from './lua.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.join(here, '..', '..', 'hostscripts', 'Vudazeduraz.lua');
const HARNESS = path.join(here, 'resolve_harness.lua');
const LUA = process.env.LUA || 'lua5.1';

const media = fs.mkdtempSync(path.join(os.tmpdir(), 'vud-lua-'));
after(() => fs.rmSync(media, { recursive: true, force: true }));
for (const f of ['a.mov', 'b.wav', 'c.png', 'logo.PSD', 'd.mov', 'e.mov', 'f.mov', 'raw.DNG', 'x.bin']) {
  fs.writeFileSync(path.join(media, f), 'x');
}
const m = (f) => path.join(media, f);

function run(scenario, opts) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vud-scn-'));
  const file = path.join(dir, 'scenario.lua');
  fs.writeFileSync(file, 'return ' + toLua(scenario));
  const env = { ...process.env };
  delete env.OVE_OPTS;
  if (opts !== undefined) env.OVE_OPTS = opts;
  const r = spawnSync(LUA, [HARNESS, file, SCRIPT], { env, encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n').filter(Boolean);
  const pick = (p) => lines.filter((l) => l.startsWith(p + ' ')).map((l) => l.slice(p.length + 1));
  return {
    lines,
    results: pick('RESULT').map((l) => Object.fromEntries(l.split(' ').map((kv) => kv.split('=')).map(([k, n]) => [k, Number(n)]))),
    counts: pick('COUNT'),
    calls: pick('CALL'),
    place: Object.fromEntries(pick('PLACE').map((l) => { const [name, bin, color] = l.split('\t'); return [name, { bin, color: color || '' }]; })),
    bins: pick('BIN'),
    timelines: pick('TIMELINE'),
    status: pick('STATUS').map((s) => s.replace(/\\n/g, '\n')),
  };
}

const clip = (name, type, file, usage = '1', extra = {}) => ({ name, type, path: file, usage, ...extra });

// A project with one of each kind, some already sorted, some nested, and empty bins.
function fullProject() {
  return {
    project: {
      name: 'Filme',
      root: {
        name: 'Master',
        clips: [
          clip('a.mov', 'Video + Audio', m('a.mov')),
          clip('b.wav', 'Audio', m('b.wav')),
          clip('c.png', 'Still', m('c.png')),
          clip('logo.PSD', 'Still', m('logo.PSD')),
          clip('shot', 'Video', m('shot_[0001-0100].exr')),
          clip('gone.mov', 'Video', m('gone.mov'), '0'),
          clip('Edit 1', 'Timeline', ''),
          clip('comp', 'Compound', ''),
          clip('title', 'Fusion Title', ''),
          clip('gen', 'Generator', ''),
          clip('d.mov', 'Video', m('d.mov'), '0'),
        ],
        bins: [
          { name: '03 Vídeo', clips: [clip('e.mov', 'Video', m('e.mov'), '1', { color: 'Blue' })] },
          { name: 'Old', bins: [{ name: '03 Vídeo', clips: [clip('f.mov', 'Video', m('f.mov'))] }] },
          { name: 'A', bins: [{ name: 'B' }] },
        ],
      },
      timelines: [
        {
          name: 'Edit 1',
          video: [[{ clip: 'a.mov' }, { clip: null, color: 'Blue' }], [{ clip: 'c.png', color: 'Apricot' }]],
          audio: [[{ clip: 'b.wav' }]],
        },
        { name: 'Filme - Final', video: [[{ clip: 'a.mov', color: 'Blue' }]] },
      ],
    },
  };
}

const ALL = 'folders colors itemColors unused removeEmpty prefix';

test('resolve: full organise reports the result line, the category counts and sorts the pool', () => {
  const r = run(fullProject(), ALL);
  assert.deepEqual(r.results, [{ moved: 12, colored: 12, items: 3, unused: 1, removed: 4, renamed: 1, missing: 1 }]);
  assert.deepEqual(r.counts, [
    'timelines=1', 'compounds=2', 'video=4', 'audio=1', 'images=1',
    'sequences=1', 'graphics=1', 'generated=1', 'missing=1',
  ]);
  const expect = {
    'a.mov': ['Master/03 Vídeo', 'Blue'], 'e.mov': ['Master/03 Vídeo', 'Blue'], 'f.mov': ['Master/03 Vídeo', 'Blue'],
    'b.wav': ['Master/04 Áudio', 'Teal'], 'c.png': ['Master/05 Imagens', 'Apricot'],
    'logo.PSD': ['Master/07 Gráficos', 'Orange'], shot: ['Master/06 Sequências', 'Navy'],
    'gone.mov': ['Master/09 Faltando', 'Pink'], 'Edit 1': ['Master/01 Timelines', 'Purple'],
    comp: ['Master/02 Compostos', 'Violet'], title: ['Master/02 Compostos', 'Violet'],
    gen: ['Master/08 Geradores e títulos', 'Beige'], 'd.mov': ['Master/99 Não usados', 'Blue'],
  };
  for (const [name, [bin, color]] of Object.entries(expect)) {
    assert.deepEqual(r.place[name], { bin, color }, name);
  }
  // The root-level "03 Vídeo" is reused; the nested one is emptied and removed with its parents.
  assert.equal(r.calls.filter((c) => c === 'AddSubFolder Master 03 Vídeo').length, 0);
  assert.ok(r.calls.includes('MoveClips Master/03 Vídeo <- a.mov,f.mov'));
  assert.ok(!r.calls.some((c) => c.startsWith('MoveClips') && c.split(' <- ')[1].split(',').includes('e.mov')));
  assert.deepEqual(r.bins.filter((b) => !/^Master\/\d\d /.test(b)), []);
  assert.deepEqual(r.calls.filter((c) => c.startsWith('DeleteFolders')), [
    'DeleteFolders Master/Old/03 Vídeo,Master/A/B', 'DeleteFolders Master/Old,Master/A',
  ]);
  // A timeline item without a pool clip takes the generated colour.
  assert.ok(r.calls.includes('ItemColor Edit 1 video1#2 Beige'));
  assert.deepEqual(r.timelines, ['Filme - Edit 1', 'Filme - Final']);
  assert.ok(!r.calls.some((c) => c.startsWith('SetData')), 'an automated run stores no options');
});

test('resolve: a second run changes nothing', () => {
  const r = run({ ...fullProject(), runs: 2 }, ALL);
  assert.equal(r.results.length, 2);
  assert.deepEqual(r.results[1], { moved: 0, colored: 0, items: 0, unused: 1, removed: 0, renamed: 0, missing: 1 });
  assert.deepEqual(r.timelines, ['Filme - Edit 1', 'Filme - Final']);
});

test('resolve: category rules', () => {
  const cases = [
    // [type, path, expected colour]
    ['Timeline', m('a.mov'), 'Purple'],
    ['Multicam', '', 'Violet'],
    ['Fusion Composition', '', 'Violet'],
    ['Subtitle', '', 'Beige'],
    ['Text+ Title', m('a.mov'), 'Beige'],
    ['Video', '', 'Beige'],
    ['Video', m('nothere.mov'), 'Pink'],
    ['Still', m('nothere.psd'), 'Pink'],
    ['Video', m('seq_[001-010].PSD'), 'Orange'],
    ['Video', m('seq_[001-010].png'), 'Navy'],
    ['Video', m('name_[a]_[001-010].dpx'), 'Navy'],
    ['Audio', m('b.wav'), 'Teal'],
    ['Video', m('c.png'), 'Apricot'],
    ['Video', m('raw.DNG'), 'Apricot'],
    ['Still', m('x.bin'), 'Apricot'],
    ['Video', m('x.bin'), 'Blue'],
    ['Video + Audio', m('a.mov'), 'Blue'],
  ];
  const clips = cases.map(([type, file], i) => clip('c' + i, type, file));
  const r = run({ project: { name: 'P', root: { name: 'Master', clips } } }, 'colors');
  cases.forEach(([type, file, color], i) => assert.equal(r.place['c' + i].color, color, `${type} ${file}`));
  assert.equal(r.calls.filter((c) => c.startsWith('AddSubFolder') || c.startsWith('MoveClips')).length, 0);
  assert.equal(r.results[0].moved, 0);
  assert.equal(r.results[0].colored, cases.length);
});

test('resolve: options turn their steps off', () => {
  const table = [
    // [OVE_OPTS, which calls may appear]
    ['', []],
    ['folders', ['AddSubFolder', 'MoveClips']],
    ['colors', ['SetClipColor']],
    ['itemColors', ['ItemColor']],
    ['removeEmpty', ['DeleteFolders']],
    ['prefix', ['SetName']],
    ['folders,unused;removeEmpty', ['AddSubFolder', 'MoveClips', 'DeleteFolders']],
  ];
  for (const [opts, allowed] of table) {
    const r = run(fullProject(), opts);
    const kinds = [...new Set(r.calls.map((c) => c.split(' ')[0]))].sort();
    assert.deepEqual(kinds, [...allowed].sort(), `OVE_OPTS=${opts}`);
    assert.equal(r.results.length, 1);
  }
  // Without the unused option unused media goes to its kind's bin.
  const r = run(fullProject(), 'folders');
  assert.equal(r.place['d.mov'].bin, 'Master/03 Vídeo');
  assert.equal(r.results[0].unused, 0);
});

test('resolve: host refusals are not counted', () => {
  const scn = { ...fullProject(), failMove: { '03 Vídeo': true }, refuseRename: true, failDelete: true };
  const r = run(scn, ALL);
  assert.equal(r.results[0].moved, 12 - 2);
  assert.equal(r.results[0].renamed, 0);
  assert.equal(r.results[0].removed, 0);
  assert.equal(r.calls.filter((c) => c.startsWith('DeleteFolders')).length, 1);
  // A host that says yes without deleting does not keep the script looping.
  const noop = run({ ...fullProject(), deleteNoop: true }, 'removeEmpty');
  assert.ok(noop.calls.length <= 6, noop.calls.join('\n'));
});

test('resolve: failures and runs outside the host', () => {
  assert.deepEqual(run({ project: null }, ALL).lines, ['ERRO: nenhum projeto aberto']);
  assert.deepEqual(run({ hasResolve: false }, ALL).lines, ['Vudazeduraz: abra pelo DaVinci Resolve (Workspace > Scripts).']);
  assert.deepEqual(run({ project: null }).lines, ['Vudazeduraz: nenhum projeto aberto']);
  const bad = { ...fullProject(), raise: 'GetTrackCount' };
  assert.equal(run(bad, ALL).lines[0], 'ERRO: falha do host');
  const inWindow = run({ ...bad, ui: { actions: [['click', 'organize']] } });
  assert.deepEqual(inWindow.status, ['Não consegui organizar: falha do host']);
});

test('resolve: without the window toolkit it organises with the default options', () => {
  const r = run(fullProject());
  const out = r.lines.filter((l) => !/^(CALL|PLACE|BIN|TIMELINE) /.test(l));
  assert.deepEqual(out, [
    'Projeto organizado.',
    '1 timelines, 2 compostos, 4 vídeos, 1 áudios, 1 imagens, 1 sequências, 1 gráficos, 1 geradores/títulos, 1 faltando.',
    '12 clipes movidos, 12 com cor nova no Media Pool e 3 nas timelines.',
    '1 sem uso foram para "99 Não usados" (nada foi apagado).',
    '1 arquivos faltando estão em "09 Faltando".',
    '4 bins vazios apagados.',
  ]);
  assert.deepEqual(r.timelines, ['Edit 1', 'Filme - Final'], 'prefix is off by default');
});

test('resolve: the window shows the remembered options and organises on click', () => {
  const scn = {
    ...fullProject(),
    data: { 'Vudazeduraz.prefix': '1', 'Vudazeduraz.colors': '0' },
    ui: { actions: [['set', 'removeEmpty', false], ['click', 'organize'], ['close']] },
  };
  const r = run(scn);
  const head = r.lines.filter((l) => /^(WINDOW|WIDGET|SHOW|HIDE|EXITLOOP)/.test(l));
  assert.deepEqual(head, [
    'WINDOW Vudazeduraz title=Vudazeduraz geometry=200,200,380,300',
    'WIDGET CheckBox folders Separar em bins por tipo checked=true',
    'WIDGET CheckBox colors Cores por tipo no Media Pool checked=false',
    'WIDGET CheckBox itemColors Cores nos clipes das timelines checked=true',
    'WIDGET CheckBox unused Mídia sem uso em "99 Não usados" checked=true',
    'WIDGET CheckBox removeEmpty Apagar bins vazios checked=true',
    'WIDGET CheckBox prefix Nome do projeto nas timelines checked=true',
    'WIDGET VGap  6',
    'WIDGET Button organize Organizar projeto',
    'WIDGET Label status Nada é apagado do disco nem das timelines · v1.0.0',
    'SHOW', 'EXITLOOP', 'HIDE',
  ]);
  assert.deepEqual(r.calls.filter((c) => c.startsWith('SetData')), [
    'SetData Vudazeduraz.folders=1', 'SetData Vudazeduraz.colors=0', 'SetData Vudazeduraz.itemColors=1',
    'SetData Vudazeduraz.unused=1', 'SetData Vudazeduraz.removeEmpty=0', 'SetData Vudazeduraz.prefix=1',
  ]);
  assert.equal(r.status.length, 1);
  assert.equal(r.status[0], [
    'Projeto organizado.',
    '1 timelines, 2 compostos, 4 vídeos, 1 áudios, 1 imagens, 1 sequências, 1 gráficos, 1 geradores/títulos, 1 faltando.',
    '12 clipes movidos, 0 com cor nova no Media Pool e 3 nas timelines.',
    '1 sem uso foram para "99 Não usados" (nada foi apagado).',
    '1 arquivos faltando estão em "09 Faltando".',
    '1 timelines com o nome do projeto.',
  ].join('\n'));
  const none = run({ project: null, ui: { actions: [['click', 'organize']] } });
  assert.deepEqual(none.status, ['Vudazeduraz: nenhum projeto aberto']);
});
