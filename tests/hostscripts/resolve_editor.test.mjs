// The editor's DaVinci Resolve assembly script under Lua 5.1, against the recording
// stand-in of resolve_editor_harness.lua, with packs and pointer files written here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { toLua } from './lua.mjs';
import { machine, runResolve } from './resolve_editor_host.mjs';

const LUT_A = 'TITLE "a"\nLUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n';
const LUT_B = LUT_A.replace('"a"', '"b"');

// A pack with two LUTs, a mix and captions; `over` replaces manifest keys (null removes one).
function writePack(m, over = {}) {
  const p = (f) => path.join(m.pack, f);
  fs.mkdirSync(p('cam1'), { recursive: true });
  fs.mkdirSync(p('cam2'), { recursive: true });
  fs.writeFileSync(p('cam1/look.cube'), LUT_A);
  fs.writeFileSync(p('cam2/look.cube'), LUT_B);
  fs.writeFileSync(p('c.cube'), LUT_B);
  fs.writeFileSync(p('edit.xml'), '<xmeml/>');
  fs.writeFileSync(p('mix.wav'), 'RIFF');
  fs.writeFileSync(p('legendas.srt'), '1\n00:00:00,000 --> 00:00:01,000\nOi\n');
  const manifest = {
    name: 'Minha edição',
    xml: p('edit.xml'),
    luts: { 'a.mov': p('cam1/look.cube'), 'b.mov': p('cam2/look.cube'), 'c.mov': p('c.cube') },
    wav: p('mix.wav'),
    srt: p('legendas.srt'),
  };
  for (const [k, v] of Object.entries(over)) {
    if (v === null) delete manifest[k];
    else manifest[k] = v;
  }
  const file = p('resolve.lua');
  fs.writeFileSync(file, 'return ' + toLua(manifest) + '\n');
  return { file, manifest, p };
}

function pointTo(m, manifestFile) {
  const dir = path.join(m.appdata, 'Ombrevale', 'Editor');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'ultima_montagem.lua'), `return ${JSON.stringify(manifestFile)}\n`);
}

const lutDir = (m, bin) => path.join(m.programdata, 'Blackmagic Design', 'DaVinci Resolve', 'Support', 'LUT',
  'Ombrevale Editor', bin);

const TWO_TRACKS = { video: [['a.mov', 'b.mov', 'a.mov'], ['c.mov', 'd.mov', false]], audio: 2 };

test('resolve assembly: a whole pack makes a new bin and timeline with LUTs, mix and captions', () => {
  const m = machine();
  const pack = writePack(m);
  pointTo(m, pack.file);
  const r = runResolve(m, { bins: ['Editor - Minha edição', 'Editor - Minha edição 2', 'Outro'], timeline: TWO_TRACKS });
  const bin = 'Editor - Minha edição 3';
  const dir = lutDir(m, bin);
  assert.deepEqual(r.result, [`clips=6 luts=4 mix=true subs=true timeline=${bin}`]);
  assert.deepEqual(r.logs, [`timeline "${bin}": 6 clipes, 4 com LUT de cor, mixagem ok, legendas ok`]);
  assert.deepEqual(r.calls, [
    `AddSubFolder Master ${bin}`,
    `SetCurrentFolder ${bin}`,
    `ImportTimelineFromFile ${pack.p('edit.xml')} {importSourceClips=true,timelineName=${bin}}`,
    'SetCurrentTimeline timeline',
    `createdir ${path.dirname(dir)}`,
    `createdir ${dir}`,
    'RefreshLUTList',
    `SetLUT v1#1 1 ${dir}/look.cube`,
    `SetLUT v1#2 1 ${dir}/look 2.cube`,
    `SetLUT v1#3 1 ${dir}/look.cube`,
    `SetLUT v2#1 1 ${dir}/c.cube`,
    `ImportMedia ${pack.p('mix.wav')}`,
    'AddTrack audio stereo',
    'AppendToTimeline {mediaPoolItem=mix.wav,mediaType=2,recordFrame=86400,trackIndex=3}',
    'SetTrackEnable audio 1 false',
    'SetTrackEnable audio 2 false',
    'SetTrackName audio 3 Editor - mixagem',
    `ImportMedia ${pack.p('legendas.srt')}`,
    'AddTrack subtitle nil',
    'AppendToTimeline {mediaPoolItem=legendas.srt,recordFrame=86400}',
  ]);
  // Byte copies; the second "look.cube" of another folder gets a name of its own.
  assert.deepEqual(fs.readdirSync(dir).sort(), ['c.cube', 'look 2.cube', 'look.cube']);
  assert.equal(fs.readFileSync(path.join(dir, 'look.cube'), 'utf8'), LUT_A);
  assert.equal(fs.readFileSync(path.join(dir, 'look 2.cube'), 'utf8'), LUT_B);
  assert.equal(fs.readFileSync(path.join(dir, 'c.cube'), 'utf8'), LUT_B);
});

test('resolve assembly: scenarios', async (t) => {
  const cases = [
    {
      name: 'a bin name with "/" and ":" gives "_" in the LUT folder; accented letters stay',
      pack: { name: 'Ação/cena: 1' },
      scenario: { timeline: { video: [['a.mov']] } },
      check(r, m) {
        assert.deepEqual(r.result, ['clips=1 luts=1 mix=true subs=true timeline=Editor - Ação/cena: 1']);
        assert.deepEqual(fs.readdirSync(lutDir(m, 'Editor - Ação_cena_ 1')).sort(), ['c.cube', 'look 2.cube', 'look.cube']);
      },
    },
    {
      name: 'unknown clip names, a LUT that cannot be read, a path without a file name, SetLUT refusing',
      pack: (p) => ({ luts: { 'a.mov': p('missing.cube'), 'b.mov': p('weird\\'), 'c.mov': p('c.cube') } }),
      scenario: { timeline: { video: [['a.mov', 'b.mov', 'c.mov', 'x.mov', false]] }, refuseLut: { 'c.mov': true } },
      // A name that ends in a separator (a backslash is one for the script) has no file name.
      setup(m, pack) { fs.writeFileSync(pack.p('weird\\'), LUT_A); },
      check(r, m) {
        assert.deepEqual(r.result, ['clips=5 luts=1 mix=true subs=true timeline=Editor - Minha edição']);
        const dir = lutDir(m, 'Editor - Minha edição');
        assert.deepEqual(fs.readdirSync(dir).sort(), ['c.cube', 'look.cube']);
        assert.ok(!r.calls.some((c) => c.startsWith('SetLUT v1#1')), 'no copy, no LUT');
        assert.ok(r.calls.includes(`SetLUT v1#2 1 ${dir}/look.cube`));
        assert.ok(r.calls.includes(`SetLUT v1#3 1 ${dir}/c.cube`));
      },
    },
    {
      name: 'no wav: no mix, nothing switched off',
      pack: { wav: null },
      scenario: { timeline: TWO_TRACKS },
      check(r) {
        assert.match(r.result[0], / mix=false subs=true /);
        assert.ok(r.logs[0].includes('mixagem não entrou, legendas ok'));
        assert.ok(!r.calls.some((c) => /AddTrack audio|SetTrackEnable|SetTrackName/.test(c)));
      },
    },
    {
      name: 'the mix import fails',
      scenario: { timeline: TWO_TRACKS, refuseImport: { 'mix.wav': true } },
      check(r) {
        assert.match(r.result[0], / mix=false subs=true /);
        assert.ok(!r.calls.some((c) => /AddTrack audio|SetTrackEnable/.test(c)));
      },
    },
    {
      name: 'the mix cannot be placed: the old tracks stay on',
      scenario: { timeline: TWO_TRACKS, refuseAppend: true },
      check(r) {
        assert.match(r.result[0], / mix=false subs=false /);
        assert.ok(r.calls.includes('AddTrack audio stereo'));
        assert.ok(!r.calls.some((c) => /SetTrackEnable|SetTrackName/.test(c)));
        assert.ok(r.logs[0].endsWith('mixagem não entrou, legendas não entraram'));
      },
    },
    {
      name: 'no captions',
      pack: { srt: null },
      scenario: { timeline: TWO_TRACKS },
      check(r) {
        assert.match(r.result[0], / mix=true subs=false /);
        assert.ok(!r.calls.some((c) => c.includes('subtitle') || c.includes('legendas.srt')));
      },
    },
    {
      name: 'a subtitle track already present is used',
      scenario: { timeline: { ...TWO_TRACKS, subtitle: 1 } },
      check(r) {
        assert.match(r.result[0], / subs=true /);
        assert.ok(!r.calls.includes('AddTrack subtitle nil'));
      },
    },
    {
      name: 'the timeline is refused: nothing after the bin',
      scenario: { refuseTimeline: true },
      check(r, m, pack) {
        assert.deepEqual(r.logs, [`o Resolve não aceitou a timeline (${pack.p('edit.xml')})`]);
        assert.deepEqual(r.result, []);
        assert.equal(r.calls.length, 3);
      },
    },
    {
      name: 'no open project',
      scenario: { project: false },
      check(r) {
        assert.deepEqual(r.logs, ['abra um projeto antes']);
        assert.deepEqual(r.calls, []);
      },
    },
    {
      name: 'no Resolve object at all',
      scenario: { resolve: 'none' },
      check(r) { assert.deepEqual(r.logs, ['abra pelo DaVinci Resolve (Workspace > Scripts)']); },
    },
    {
      name: 'Resolve reached through bmd.scriptapp, without folder creation',
      scenario: { resolve: 'bmd', createdir: false, timeline: { video: [['a.mov']] } },
      setup(m) { fs.mkdirSync(lutDir(m, 'Editor - Minha edição'), { recursive: true }); },
      check(r) {
        assert.deepEqual(r.result, ['clips=1 luts=1 mix=true subs=true timeline=Editor - Minha edição']);
        assert.ok(!r.calls.some((c) => c.startsWith('createdir')));
      },
    },
    {
      name: 'no pointer file',
      point: false,
      check(r) {
        assert.deepEqual(r.logs, ['nenhum pacote do Editor encontrado: gere um no Varnotto (Editor > Enviar ao DaVinci)']);
      },
    },
    {
      name: 'a pointer file that returns no text',
      point: 'table',
      check(r) {
        assert.deepEqual(r.logs, ['nenhum pacote do Editor encontrado: gere um no Varnotto (Editor > Enviar ao DaVinci)']);
      },
    },
    {
      name: 'a manifest that calls a global runs in an empty environment',
      manifestText: 'os.remove("x") return { name = "x" }\n',
      check(r, m, pack) { assert.deepEqual(r.logs, ['não consegui ler ' + pack.file]); },
    },
    {
      name: 'a manifest that returns a text',
      manifestText: 'return "x"\n',
      check(r, m, pack) { assert.deepEqual(r.logs, ['não consegui ler ' + pack.file]); },
    },
    {
      name: 'OVE_MANIFEST wins over the pointer file',
      env: (pack) => ({ OVE_MANIFEST: pack.p('other.lua') }),
      setup(m, pack) {
        fs.writeFileSync(pack.p('other.lua'), 'return ' + toLua({ ...pack.manifest, name: 'Outra' }));
      },
      scenario: { timeline: { video: [['a.mov']] } },
      check(r) { assert.match(r.result[0], / timeline=Editor - Outra$/); },
    },
    {
      name: 'without APPDATA the pointer is under HOME',
      env: () => ({ APPDATA: null }),
      point: 'home',
      scenario: { timeline: { video: [['a.mov']] } },
      check(r) { assert.equal(r.result.length, 1); },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const m = machine();
      const probe = writePack(m);
      const pack = writePack(m, typeof c.pack === 'function' ? c.pack(probe.p) : c.pack || {});
      if (c.manifestText) fs.writeFileSync(pack.file, c.manifestText);
      if (c.point === 'table') {
        pointTo(m, pack.file);
        fs.writeFileSync(path.join(m.appdata, 'Ombrevale', 'Editor', 'ultima_montagem.lua'), 'return {}\n');
      } else if (c.point === 'home') {
        const dir = path.join(m.home, 'Library', 'Application Support', 'Ombrevale', 'Editor');
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'ultima_montagem.lua'), `return ${JSON.stringify(pack.file)}\n`);
      } else if (c.point !== false) {
        pointTo(m, pack.file);
      }
      if (c.setup) c.setup(m, pack);
      const r = runResolve(m, c.scenario || { timeline: TWO_TRACKS }, c.env ? c.env(pack) : {});
      c.check(r, m, pack);
    });
  }
});
