// Both assembly scripts on a pack that the engine peer made from real media: the
// Resolve script's timeline comes from the pack's FCP7 XML, the After Effects script
// reads montagem.json; both find the pack through the pointer files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { machine, runResolve } from './resolve_editor_host.mjs';
import { runAssembly } from './ae_editor_host.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const AE_SCRIPT = path.join(here, '..', '..', 'hostscripts', 'montar_after.jsx');
const ENGINE = process.env.EDRENDER;
const MAKE_MEDIA = path.join(here, '..', 'fixtures', 'editor', 'make-media');

function engine(args, env) {
  const r = spawnSync(ENGINE, args, { env: { ...process.env, ...env, VRN_PEER_SCENARIO: '' }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
}

test('both assembly scripts build the pack the engine made', { skip: !ENGINE && 'EDRENDER not set' }, () => {
  const m = machine();
  const media = path.join(m.root, 'media');
  assert.equal(spawnSync(MAKE_MEDIA, [media]).status, 0);
  fs.writeFileSync(path.join(m.root, 'w.bin'), 'lmgg');
  const project = path.join(m.root, 'edit', 'Pacote.ovd');
  fs.mkdirSync(path.dirname(project));
  const env = { APPDATA: m.appdata };
  engine(['project', project, '--model', path.join(m.root, 'w.bin'), '--profile', 'reels',
    path.join(media, 'fala.mp4'), path.join(media, 'narracao.wav')], env);
  engine(['pack', project, '--out', path.join(m.root, 'edit', 'pacote'), '--captions', 'forte'], env);
  const pack = JSON.parse(fs.readFileSync(path.join(m.root, 'edit', 'pacote', 'montagem.json'), 'utf8'));
  const pictures = pack.clips.filter((c) => pack.sources[c.source].video).length;

  const r = runResolve(m, { timeline: { fromXml: true } });
  assert.deepEqual(r.result, [`clips=${pictures} luts=${pictures} mix=true subs=true timeline=Editor - Pacote`]);

  const ae = runAssembly(AE_SCRIPT, { env: { APPDATA: m.appdata } });
  assert.deepEqual(ae.alerts, []);
  assert.equal(ae.report.clips, pack.clips.length);
  assert.equal(ae.report.captions, pack.captions.length);
  assert.ok(ae.report.captions > 0);
  assert.equal(ae.report.mix, true);
  assert.deepEqual([ae.comps[0].width, ae.comps[0].height], [320, 180]);
});

test('a phone clip shot upright makes an upright composition, its picture unscaled', { skip: !ENGINE && 'EDRENDER not set' }, () => {
  const m = machine();
  const media = path.join(m.root, 'media');
  assert.equal(spawnSync(path.join(here, '..', 'fixtures', 'editor', 'make-phone-media'), [media, 'retrato.mp4']).status, 0);
  fs.writeFileSync(path.join(m.root, 'w.bin'), 'lmgg');
  const project = path.join(m.root, 'edit', 'Retrato.ovd');
  fs.mkdirSync(path.dirname(project));
  const env = { APPDATA: m.appdata };
  engine(['project', project, '--model', path.join(m.root, 'w.bin'), '--profile', 'reels', path.join(media, 'retrato.mp4')], env);
  engine(['pack', project, '--out', path.join(m.root, 'edit', 'pacote')], env);

  const ae = runAssembly(AE_SCRIPT, { env: { APPDATA: m.appdata } });
  assert.deepEqual(ae.alerts, []);
  assert.deepEqual([ae.comps[0].width, ae.comps[0].height], [360, 640]);
  const clips = ae.comps[0].layers.filter((l) => l.name === 'retrato.mp4');
  assert.ok(clips.length >= 2);
  for (const l of clips) assert.deepEqual(l.scale, [100, 100]);
});
