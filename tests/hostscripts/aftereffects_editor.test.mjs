// The editor's After Effects assembly script parsed as ECMAScript 3 and run in an
// ES3-trimmed vm context against the stand-in of ae_editor_host.mjs.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { runAssembly, scriptFunction } from './ae_editor_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const AE_SCRIPT = path.join(here, '..', '..', 'hostscripts', 'montar_after.jsx');
const DONE_LUT = 'O LUT de cor de cada clipe está no comentário da camada.';

const folders = [];
after(() => { for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true }); });

function folder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ed-jsx-'));
  folders.push(dir);
  for (const f of ['cam1.mov', 'cam2-mudo.mov', 'voz.wav', 'mix.wav']) fs.writeFileSync(path.join(dir, f), 'x');
  return dir;
}

// Two cameras (the second 4K and silent), a voice track, a mix and captions.
function pack(dir, over = {}) {
  const p = (f) => path.join(dir, f);
  return {
    name: 'Ação',
    fps: [30000, 1001],
    duration: 6,
    sources: [
      { path: p('cam1.mov'), video: true, width: 1920, height: 1080, lut: p('luts/cam1.cube') },
      { path: p('cam2-mudo.mov'), video: true, width: 3840, height: 2160, lut: '' },
      { path: p('voz.wav'), video: false, width: 0, height: 0 },
    ],
    clips: [
      { source: 0, at: 0, in: 2, out: 4 },
      { source: 1, at: 2, in: 10, out: 11.5, zoom: 1.2 },
      { source: 1, at: 3.5, in: 20, out: 21 },
      { source: 0, at: 4.5, in: 8, out: 9.5, zoom: 0 },
    ],
    wav: p('mix.wav'),
    captionStyle: 'forte',
    captions: [
      { t0: 0.5, t1: 2, words: [['olá', 0.4], ['ação', 1], ['é', 1.5]] },
      { t0: 3, t1: 3.01, words: [['fim', 3.2]] },
    ],
    ...over,
  };
}

function writePack(dir, value, name = 'montagem.json') {
  const file = path.join(dir, name);
  fs.writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value, null, 2));
  return file;
}

const near = (a, b) => Math.abs(a - b) < 1e-9;

test('after effects assembly: a whole pack', () => {
  const dir = folder();
  const file = writePack(dir, pack(dir));
  const r = runAssembly(AE_SCRIPT, { env: { OVE_PACK: file } });
  assert.deepEqual(r.alerts, []);
  assert.deepEqual(r.undo, ['begin Editor - montar', 'end']);
  assert.deepEqual(r.folders, ['Editor - Ação']);
  assert.deepEqual(r.items.map((i) => [i.name, i.folder]), [
    ['cam1.mov', 'Editor - Ação'], ['cam2-mudo.mov', 'Editor - Ação'], ['voz.wav', 'Editor - Ação'], ['mix.wav', 'Editor - Ação'],
  ]);
  assert.equal(r.comps.length, 1);
  const c = r.comps[0];
  assert.deepEqual([c.name, c.width, c.height, c.pixelAspect, c.duration, c.folder, c.opened],
    ['Editor - Ação', 1920, 1080, 1, 6, 'Editor - Ação', true]);
  assert.ok(near(c.frameRate, 30000 / 1001));

  // Top to bottom: the captions (added last), the mix moved above the clips, then the
  // clips with the first on top.
  assert.deepEqual(c.layers.map((l) => l.name), [
    'Legenda 2', 'Legenda 1', 'Editor - mixagem', 'cam1.mov', 'cam2-mudo.mov', 'cam2-mudo.mov', 'cam1.mov',
  ]);
  const clips = c.layers.slice(3);
  assert.deepEqual(clips.map((l) => [l.startTime, l.inPoint, l.outPoint]), [
    [-2, 0, 2], [-8, 2, 3.5], [-16.5, 3.5, 4.5], [-3.5, 4.5, 6],
  ]);
  assert.deepEqual(clips.map((l) => l.audioEnabled), [false, false, false, false]);
  // 1920x1080 at zoom 1 keeps its scale; 4K is halved; zoom 1.2 on 4K gives 60 %.
  assert.deepEqual(clips.map((l) => l.scale.map((v) => Math.round(v * 1e6) / 1e6)), [[100, 100], [60, 60], [50, 50], [100, 100]]);
  assert.deepEqual(clips.map((l) => l.comment), [
    'LUT do Editor: ' + path.join(dir, 'luts/cam1.cube'), '', '', 'LUT do Editor: ' + path.join(dir, 'luts/cam1.cube'),
  ]);
  assert.equal(c.layers[2].startTime, 0);
  assert.ok(r.log.includes('moveToBeginning Editor - mixagem'));

  // Captions in the forte style: upper case, 6 % of the height, highlight keyframes per word.
  const [cap2, cap1] = [c.layers[0], c.layers[1]];
  assert.deepEqual(cap1.doc, {
    text: 'OLÁ AÇÃO É', fontSize: 65, applyFill: true, fillColor: [1, 1, 1], applyStroke: true,
    strokeColor: [0, 0, 0], strokeWidth: 5, justification: 7415, ranges: [],
  });
  assert.deepEqual([cap1.inPoint, cap1.outPoint], [0.5, 2]);
  assert.deepEqual(cap1.position, [960, 1080 * 0.82]);
  const violet = [0.65, 0.45, 1];
  assert.deepEqual(cap1.keys.map((k) => [k.t, k.doc.fillColor, k.doc.ranges]), [
    [0.5, [1, 1, 1], [['OLÁ', violet]]],
    [1, [1, 1, 1], [['AÇÃO', violet]]],
    [1.5, [1, 1, 1], [['É', violet]]],
  ]);
  // Shorter than a frame: one frame long.
  assert.ok(near(cap2.outPoint, 3 + 1001 / 30000));
  assert.deepEqual(cap2.keys.map((k) => k.t), [3.2]);

  assert.deepEqual({ ...r.report }, {
    clips: 4, captions: 2, mix: true,
    text: 'Montagem do Editor pronta: 4 clipes, 2 legendas, mixagem na primeira camada.\n' + DONE_LUT,
  });
});

test('after effects assembly: building variants', async (t) => {
  const cases = [
    {
      name: 'leve: 4.5 % of the height, stroke at least 2, no keyframes',
      over: { captionStyle: 'leve', sources: [{ path: 'cam1.mov', video: true, width: 640, height: 360 }], clips: [] },
      check(c) {
        const cap = c.layers.find((l) => l.name === 'Legenda 1');
        assert.equal(cap.doc.fontSize, 16);
        assert.equal(cap.doc.strokeWidth, 2);
        assert.equal(cap.doc.text, 'olá ação é');
        assert.deepEqual(cap.keys, []);
      },
    },
    {
      name: 'a missing caption style reads as leve',
      over: { captionStyle: undefined },
      check(c) { assert.deepEqual(c.layers.find((l) => l.name === 'Legenda 1').keys, []); },
    },
    {
      name: 'medio without character ranges (before After Effects 24.3): no keyframes',
      over: { captionStyle: 'medio' },
      opts: { characterRange: false },
      check(c) {
        const cap = c.layers.find((l) => l.name === 'Legenda 1');
        assert.equal(cap.doc.text, 'olá ação é');
        assert.equal(cap.doc.fontSize, 65);
        assert.deepEqual(cap.keys, []);
      },
    },
    {
      name: 'medio with character ranges: yellow words at their offsets',
      over: { captionStyle: 'medio' },
      check(c) {
        const keys = c.layers.find((l) => l.name === 'Legenda 1').keys;
        assert.deepEqual(keys.map((k) => k.doc.ranges), [[['olá', [1, 0.85, 0.1]]], [['ação', [1, 0.85, 0.1]]], [['é', [1, 0.85, 0.1]]]]);
      },
    },
    {
      name: 'no picture source: 1920x1080; a duration of 0 lasts one frame; no wav, no captions',
      over: { sources: [{ path: 'voz.wav', video: false }], clips: [{ source: 0, at: 0, in: 0, out: 1 }], duration: 0, wav: '', captions: undefined, fps: [25, 1] },
      check(c, r) {
        assert.deepEqual([c.width, c.height, c.duration], [1920, 1080, 1 / 25]);
        assert.deepEqual(c.layers.map((l) => [l.name, l.scale]), [['voz.wav', [100, 100]]]);
        assert.equal(r.report.text, 'Montagem do Editor pronta: 1 clipes, 0 legendas.\n' + DONE_LUT);
      },
    },
  ];
  for (const cs of cases) {
    await t.test(cs.name, () => {
      const dir = folder();
      const value = pack(dir, cs.over);
      for (const s of value.sources) s.path = path.join(dir, path.basename(s.path));
      const r = runAssembly(AE_SCRIPT, { env: { OVE_PACK: writePack(dir, value) }, ...cs.opts });
      assert.deepEqual(r.alerts, []);
      cs.check(r.comps[0], r);
    });
  }
});

test('after effects assembly: finding the pack, bad packs and failures', async (t) => {
  const pointer = (dir, text) => {
    const p = path.join(dir, 'appdata', 'Ombrevale', 'Editor');
    fs.mkdirSync(p, { recursive: true });
    fs.writeFileSync(path.join(p, 'ultima_montagem.txt'), text);
  };
  const cases = [
    {
      name: 'the pointer file, UTF-8 with trailing white space',
      setup(dir, file) { pointer(dir, file + ' \r\n\t'); return { APPDATA: path.join(dir, 'appdata') }; },
      check(r) { assert.equal(r.report.clips, 4); assert.deepEqual(r.dialogs, []); },
    },
    {
      name: 'OVE_PACK wins over the pointer file',
      setup(dir, file) { pointer(dir, path.join(dir, 'nada.json')); return { APPDATA: path.join(dir, 'appdata'), OVE_PACK: file }; },
      check(r) { assert.equal(r.report.clips, 4); },
    },
    {
      name: 'without APPDATA the pointer is under HOME',
      setup(dir, file) {
        const p = path.join(dir, 'Library', 'Application Support', 'Ombrevale', 'Editor');
        fs.mkdirSync(p, { recursive: true });
        fs.writeFileSync(path.join(p, 'ultima_montagem.txt'), file);
        return { HOME: dir };
      },
      check(r) { assert.equal(r.report.clips, 4); },
    },
    {
      name: 'no pointer: the open dialog; cancelled, nothing happens',
      setup() { return {}; },
      check(r) {
        assert.deepEqual(r.dialogs, [['Escolha o montagem.json do Editor', '*.json']]);
        assert.deepEqual([r.alerts, r.undo, r.report], [[], [], undefined]);
      },
    },
    {
      name: 'an empty pointer file: the open dialog, and its choice is read',
      setup(dir) { pointer(dir, '  \n'); return { APPDATA: path.join(dir, 'appdata') }; },
      dialog: (file) => file,
      check(r) { assert.equal(r.dialogs.length, 1); assert.equal(r.report.clips, 4); },
    },
    {
      name: 'a pack that cannot be read',
      setup(dir) { return { OVE_PACK: path.join(dir, 'nada.json') }; },
      check(r, dir) {
        assert.deepEqual(r.alerts, [['Não consegui ler ' + path.join(dir, 'nada.json')]]);
        assert.deepEqual(r.undo, []);
      },
    },
    {
      name: 'an empty pack file',
      setup(dir) { return { OVE_PACK: writePack(dir, '', 'vazio.json') }; },
      check(r, dir) { assert.deepEqual(r.alerts, [['Não consegui ler ' + path.join(dir, 'vazio.json')]]); },
    },
    {
      name: 'invalid JSON: nothing is created',
      setup(dir) { return { OVE_PACK: writePack(dir, '{"name": "x",}', 'ruim.json') }; },
      check(r) {
        assert.equal(r.alerts.length, 1);
        assert.match(r.alerts[0][0], /^Pacote do Editor inválido: .+ \(posição 13\)$/);
        assert.deepEqual([r.undo, r.folders], [[], []]);
      },
    },
    {
      name: 'a pack that is not an object',
      setup(dir) { return { OVE_PACK: writePack(dir, '[1, 2]', 'lista.json') }; },
      check(r) { assert.deepEqual(r.alerts, [['Pacote do Editor inválido: o pacote não é um objeto']]); },
    },
    {
      name: 'an import that throws mid-way still closes the undo group and names the line',
      setup(dir, file) { return { OVE_PACK: file }; },
      opts: { failImport: 'voz.wav' },
      check(r, dir) {
        const line = fs.readFileSync(AE_SCRIPT, 'utf8').split('\n').findIndex((l) => l.includes('app.project.importFile(')) + 1;
        assert.deepEqual(r.alerts, [[`Não consegui montar: Não foi possível importar ${path.join(dir, 'voz.wav')} (linha ${line})`]]);
        assert.deepEqual(r.undo, ['begin Editor - montar', 'end']);
        assert.equal(r.report, undefined);
      },
    },
    {
      name: 'an error without a line number',
      setup(dir) { return { OVE_PACK: writePack(dir, pack(dir, { clips: [{ source: 7, at: 0, in: 0, out: 1 }] }), 'fora.json') }; },
      check(r) {
        assert.equal(r.alerts.length, 1);
        assert.match(r.alerts[0][0], /^Não consegui montar: [^(]+$/);
        assert.deepEqual(r.undo, ['begin Editor - montar', 'end']);
      },
    },
    {
      name: 'without OVE_TEST the report is an alert titled Editor',
      setup(dir) { return { OVE_PACK: writePack(dir, pack(dir, { wav: '' }), 'sem-mix.json') }; },
      opts: { test: false },
      check(r) {
        assert.deepEqual(r.alerts, [['Montagem do Editor pronta: 4 clipes, 2 legendas.\n' + DONE_LUT, 'Editor']]);
        assert.ok(!r.comps[0].layers.some((l) => l.name === 'Editor - mixagem'));
      },
    },
  ];
  for (const cs of cases) {
    await t.test(cs.name, () => {
      const dir = folder();
      const file = writePack(dir, pack(dir));
      const env = cs.setup(dir, file);
      const r = runAssembly(AE_SCRIPT, { env, dialog: cs.dialog ? cs.dialog(file) : null, ...cs.opts });
      cs.check(r, dir);
    });
  }
});

test('after effects assembly: the JSON reader agrees with JSON.parse', () => {
  const parse = scriptFunction(AE_SCRIPT, 'parseJson');
  const valid = [
    '{}', '[]', ' \t\r\n{"a" : [1, -2, 3.5e2, 0.25, -0, 1E+2, 2e-3]} ', '"só texto"', '42', 'true', 'false', 'null',
    '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\u00e9\\u00C9"', '"\\ud83d\\ude00"', '"\\ud800"', '"😀 ação"',
    '{"a":{"b":{"c":[[[]]]}}}', '{"x":1,"x":2}', '[1e400]', '-0.0', '"\\u0000"',
  ];
  const invalid = [
    '', ' ', '01', '-', '1.', '.5', '+1', '1e', '0x10', '[1,]', '{"a":1,}', '{a:1}', "{'a':1}", '"\t"',
    '"a\nb"', '"\\x41"', '"\\u12g4"', '"\\u12"', '"abc', '[1 2]', '{"a" 1}', '{} x', '1 2', 'tru', 'nul',
    'NaN', 'Infinity', '[', '{"a":', '// x\n1', '\u00a01', '"\\', '[-]', '[1,,2]',
  ];
  for (const text of valid) {
    const ours = parse(text);
    assert.deepEqual(JSON.parse(JSON.stringify(ours)), JSON.parse(JSON.stringify(JSON.parse(text))), text);
    if (typeof ours === 'number') assert.ok(Object.is(ours, JSON.parse(text)), text);
    if (typeof ours === 'string') assert.equal(ours, JSON.parse(text), text);
  }
  for (const text of invalid) {
    assert.throws(() => JSON.parse(text), undefined, 'JSON.parse accepts ' + JSON.stringify(text));
    assert.throws(() => parse(text), /posição \d+/, JSON.stringify(text));
  }
  // Nesting deeper than the reader allows is refused, not a stack overflow.
  assert.throws(() => parse('['.repeat(600) + ']'.repeat(600)), /aninhamento/);
});
