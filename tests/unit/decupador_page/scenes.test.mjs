// The scene label table: the committed ui/decupador/scenes.js and the script that
// writes it from an analyser's scene.bin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { load, plain, HERE, SCENES } from './harness.mjs';
import { readUi } from '../../support/ui.mjs';

const SCRIPT = join(HERE, '..', '..', '..', 'scripts', 'dc-scenes');
const CONTENT = ['PESSOAS', 'ANIMAIS', 'NATUREZA', 'CARRO', 'CASA', 'CIDADE', 'COMIDA', 'OBJETO', 'LOJA', 'EVENTO', 'ARTE'];
const FRAMING = ['CÂMERA FECHADA', 'PLANO MÉDIO', 'CÂMERA ABERTA'];

function checkModel(model) {
  assert.deepEqual(Object.keys(model), ['content', 'framing']);
  assert.deepEqual(Object.keys(model.content), CONTENT);
  assert.deepEqual(Object.keys(model.framing), FRAMING);
  for (const table of [model.content, model.framing]) {
    for (const [label, v] of Object.entries(table)) {
      assert.equal(v.length, 512, label);
      const len = Math.sqrt(v.reduce((s, x) => s + x * x, 0));
      assert.ok(Math.abs(len - 1) < 1e-3, `${label}: length ${len}`);
    }
  }
}

test('the committed table: both label lists in order, 512 numbers of unit length, at most 5 decimals', () => {
  const text = readUi(SCENES);
  for (const n of text.match(/-?\d+\.\d+/g)) assert.ok(n.split('.')[1].length <= 5, n);
  const p = load();
  checkModel(plain(p.w.DC_SCENES));
});

// scene.bin as the analyser writes it.
function sceneBin(labels, { dims = 512, features = 2, magic = 'DCSCENE1', tail = 0 } = {}) {
  const parts = [Buffer.from(magic, 'latin1')];
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
  parts.push(u32(dims), u32(features), u32(labels.length));
  for (const [table, name, vec] of labels) {
    const n = Buffer.from(name, 'utf8');
    parts.push(Buffer.from([table, n.length]), n);
    const f = Buffer.alloc(4 * (features + dims));
    for (let k = 0; k < dims; k++) f.writeFloatLE(vec[k] || 0, 4 * (features + k));
    parts.push(f);
  }
  parts.push(Buffer.alloc(tail));
  return Buffer.concat(parts);
}

test('dc-scenes writes the page table from a scene.bin, in the page order, and checks a file against it', () => {
  const dir = mkdtempSync(join(tmpdir(), 'dc-scenes-'));
  try {
    // Labels in another order, with a label the page does not know, and
    // vectors that are not unit length.
    const labels = [
      ...FRAMING.map((l, k) => [1, l, Array.from({ length: 512 }, (_, i) => (i === 20 + k ? 3 : 0))]),
      [0, 'OUTRO', []],
      ...CONTENT.slice().reverse().map((l, k) => [0, l, Array.from({ length: 512 }, (_, i) => (i === k ? 2 : i === 100 ? 1 : 0))]),
    ];
    const bin = join(dir, 'scene.bin'), out = join(dir, 'dc_scenes.js');
    writeFileSync(bin, sceneBin(labels));
    let r = spawnSync(SCRIPT, [bin, out], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const p = load({ scenes: null });
    p.w.eval(readFileSync(out, 'utf8'));
    const model = plain(p.w.DC_SCENES);
    checkModel(model);
    // ARTE was written first with its peak on axis 0: 2/√5 and 1/√5, 5 decimals.
    assert.equal(model.content.ARTE[0], 0.89443);
    assert.equal(model.content.ARTE[100], 0.44721);
    assert.equal(model.framing['PLANO MÉDIO'][21], 1);

    assert.equal(spawnSync(SCRIPT, ['--check', bin, out]).status, 0);
    writeFileSync(out, readFileSync(out, 'utf8').replace('0.89443', '0.89442'));
    r = spawnSync(SCRIPT, ['--check', bin, out], { encoding: 'utf8' });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /does not match/);

    const bad = [
      [sceneBin(labels.filter((l) => l[1] !== 'LOJA')), /content label LOJA is missing/],
      [sceneBin(labels, { dims: 256 }), /256 numbers per label/],
      [sceneBin(labels, { magic: 'DCSCENE0' }), /not a scene table/],
      [sceneBin(labels, { tail: 3 }), /3 bytes after the last label/],
      [sceneBin(labels).subarray(0, 5000), /truncated/],
    ];
    for (const [bytes, message] of bad) {
      writeFileSync(bin, bytes);
      r = spawnSync(SCRIPT, [bin, join(dir, 'never.js')], { encoding: 'utf8' });
      assert.equal(r.status, 2);
      assert.match(r.stderr, message);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
