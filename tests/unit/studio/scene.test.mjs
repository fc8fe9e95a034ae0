// The set JSON, the checks on sets from outside, schemes, the lamps' stands
// and the models' skeletons, under node with three.js but no page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StudioScene } from '../../../orlumen/src/scene/studio-scene.js';
import { normalise, parseGlb } from '../../../orlumen/src/scene/characters.js';
import { PROPS, PLACES, KITS, CHARACTERS, SCHEMES, mergeCatalog, kitProblem } from '../../../orlumen/src/catalog.js';
import { cleanSet, schemeSet, setFromFileText, sceneFile, sceneFileName } from '../../../orlumen/src/setjson.js';
import { matchJoints, rigOk, POSE } from '../../../orlumen/src/rignames.js';
import { standPlacement, libraryPlace } from '../../../orlumen/src/lamps.js';
import { humanoidDocument, glb } from '../../../peers/orlumen-site/meshes.mjs';

const tables = () => ({ props: structuredClone(PROPS), places: structuredClone(PLACES), kits: structuredClone(KITS),
  characters: structuredClone(CHARACTERS) });
const studio = () => new StudioScene({ catalogBase: 'http://127.0.0.1:9/orlumen/', tables: tables() });
const ctx = (s) => ({ camera: s.cam, anim: s.anim, props: s.tables.props, places: s.tables.places, characters: s.tables.characters });

test('a set survives toJson, fromJson, toJson whole, members in order', () => {
  const a = studio();
  a.addFixture({ id: 'principal', modifier: 'softbox6090', power: 160, pos: [-1.1, 2.05, 1.15], target: [0, 1.62, 0], aim: 'face' });
  a.addFixture({ id: 'contra', modifier: 'fresnel', zoom: 30, gel: 'cto', pos: [1, 2.2, -1], target: [0, 1.7, 0], on: false });
  a.addFixture({ id: 'rebate', modifier: 'vflatWhite', pos: [1.2, 1, 0.5], target: [0, 1.62, 0] });
  a.cam.fNumber = 5.6;
  a.cam.focus = 2.4;
  a.anim = { duration: 4, ease: 'continuo', keys: [{ t: 0, pos: [0, 1.6, 3], target: [0, 1.6, 0], focal: 85 }, { t: 4, pos: [1, 1.7, 2.5], target: [0, 1.6, 0], focal: 70 }] };
  a.setBackdrop('black');
  a.setSubjectPlace([0.3, 0, -0.2], 15);
  a.addProp({ prop: 'metal_stool_02', pos: [0.9, 0, 0.6], rot: 20 });
  const first = a.toJson();
  assert.deepEqual(Object.keys(first), ['format', 'version', 'backdrop', 'camera', 'fixtures', 'env', 'envRot', 'envTilt', 'envEv',
    'subject', 'subjectPos', 'subjectRot', 'pose', 'character', 'props', 'anim']);
  const b = studio();
  assert.equal(b.fromJson(JSON.parse(JSON.stringify(first))), true);
  assert.deepEqual(b.toJson(), first);
  for (const p of [...a.props, ...b.props]) p.dispose();
});

test('missing members take the current camera and path; other files are refused', () => {
  const s = studio();
  s.cam.iso = 400;
  s.anim = { duration: 8, ease: 'suave', keys: [{ t: 1, pos: [0, 1.6, 3], target: [0, 1.6, 0], focal: 50 }] };
  assert.equal(s.fromJson({ format: 'orlumen-set', fixtures: [{ modifier: 'led' }] }), true);
  const now = s.toJson();
  assert.equal(now.camera.iso, 400);
  assert.equal(now.anim.duration, 8);
  assert.deepEqual(now.props, []);
  assert.equal(now.fixtures[0].power, 60);
  assert.equal(s.fromJson({ format: 'outra-coisa' }), false);
  const set = { format: 'orlumen-set', version: 1, fixtures: [] };
  assert.deepEqual(setFromFileText(JSON.stringify(sceneFile(set, 'data:image/jpeg;base64,AA=='))), set);
  assert.deepEqual(setFromFileText(JSON.stringify(set)), set);
  for (const text of ['{"format":"orlumen-scene","set":{"format":"x"}}', '[1,2]', 'nada', '{"a":1}'])
    assert.throws(() => setFromFileText(text), { message: 'não é uma cena do Orlumen' }, text);
  assert.match(sceneFileName(new Date(Date.UTC(2025, 2, 7, 14, 5, 30))), /^cena-2025-03-07-14h05\.orlumen$/);
});

test('hostile sets are cleaned to what the studio can show', () => {
  const s = studio();
  const big = Array.from({ length: 500 }, () => ({ modifier: 'reflector' }));
  const cases = [
    [{ format: 'orlumen-set', fixtures: big }, (c) => assert.equal(c.fixtures.length, 24)],
    [{ format: 'orlumen-set', fixtures: [{ modifier: 'reflector', power: 1e308, pos: [1e9, -5, NaN], zoom: 999 }] },
      (c) => { assert.equal(c.fixtures[0].power, 1200); assert.deepEqual(c.fixtures[0].pos, [1.2, 1.9, 1.2]); assert.equal(c.fixtures[0].zoom, undefined); }],
    [{ format: 'orlumen-set', fixtures: [{ modifier: 'fresnel', zoom: 999, power: -3, pos: [100, 100, -100] }] },
      (c) => { assert.equal(c.fixtures[0].zoom, 40); assert.equal(c.fixtures[0].power, 12.5); assert.deepEqual(c.fixtures[0].pos, [6.9, 4.5, -6.9]); }],
    [{ format: 'orlumen-set', camera: { fNumber: 7.7, iso: 'x', shutter: -1, wb: 1e6, tint: -400, focal: Infinity, lens: '85', focus: -2 } },
      (c) => { assert.deepEqual([c.camera.fNumber, c.camera.iso, c.camera.shutter, c.camera.wb, c.camera.tint, c.camera.focal, c.camera.focus],
        [8, 100, 1 / 8000, 10000, -50, 85, 'auto']); }],
    [{ format: 'orlumen-set', envEv: 99, envRot: -10, envTilt: 400, env: '__proto__', backdrop: 'toString', subjectPos: 'x', character: 'constructor' },
      (c) => { assert.deepEqual([c.envEv, c.envRot, c.envTilt, c.env, c.backdrop, c.subjectPos, c.character], [4, 0, 60, 'studio', 'gray', [0, 0, 0], 'bust']); }],
    [{ format: 'orlumen-set', props: [{ prop: 'hasOwnProperty' }, { prop: 'metal_stool_02', pos: [NaN, 1, 2] }, 7, null] },
      (c) => { assert.equal(c.props.length, 1); assert.deepEqual(c.props[0].pos, [0.9, 0, 0.6]); }],
    [{ format: 'orlumen-set', anim: { duration: 1e9, ease: 'x', keys: Array.from({ length: 100 }, (_, i) => ({ t: i, pos: [0, 1, 2] })) } },
      (c) => { assert.equal(c.anim.duration, 60); assert.equal(c.anim.ease, 'suave'); assert.equal(c.anim.keys.length, 60); assert.ok(c.anim.keys.every((k) => k.t <= 60)); }],
    [{ format: 'orlumen-set', pose: { preset: 'custom', bones: { a: [0, 0, 0, 2], b: [0, 0, 0, 0], c: 'x', d: [1, 2] } } },
      (c) => { assert.deepEqual(c.pose.bones, { a: [0, 0, 0, 1] }); }],
    [{ format: 'orlumen-set', fixtures: [{ modifier: 'flag', power: 500, id: 'x'.repeat(90) }, { id: 'x'.repeat(40), modifier: 'led' }] },
      (c) => { assert.equal(c.fixtures[0].power, 500); assert.equal(c.fixtures[0].id.length, 40); assert.notEqual(c.fixtures[1].id, c.fixtures[0].id); }],
  ];
  for (const [set, check] of cases) {
    const clean = cleanSet(set, ctx(s));
    check(clean);
    assert.equal(s.fromJson(set), true);
  }
});

test('schemes: Noir sets the camera and two tungsten beams; every scheme applies', () => {
  const s = studio();
  const noir = SCHEMES.find((x) => x.id === 'noir');
  assert.equal(s.fromJson(schemeSet(s.toJson(), noir)), true);
  const set = s.toJson();
  assert.deepEqual([set.camera.iso, set.camera.fNumber, set.camera.shutter, set.camera.wb], [800, 2.8, 1 / 50, 3200]);
  assert.deepEqual(set.fixtures.map((f) => [f.modifier, f.zoom]), [['tungsten', 14], ['tungsten', 18]]);
  assert.equal(SCHEMES.length, 18);
  assert.equal(SCHEMES.filter((x) => x.group === 'Retrato').length, 10);
  for (const scheme of SCHEMES) assert.equal(s.fromJson(schemeSet(s.toJson(), scheme)), true, scheme.id);
});

test('stands step aside in front of the camera; the library cycles places', () => {
  const model = { pos: [0, 0, 0], rot: 0 };
  const front = standPlacement({ modifier: 'softbox6090', pos: [0.2, 1.8, 1.5] }, model);
  assert.deepEqual([front.foot.map((v) => Math.round(v * 100) / 100), front.arm, front.armHeight], [[1.3, 0, 1.5], true, 1.96]);
  const side = standPlacement({ modifier: 'softbox6090', pos: [1.2, 1.8, 1.5] }, model);
  assert.deepEqual([side.foot, side.arm], [[1.2, 0, 1.5], false]);
  const left = standPlacement({ modifier: 'softbox6090', pos: [-0.1, 1.8, 1] }, model);
  assert.ok(Math.abs(left.foot[0] + 1.2) < 1e-9);
  assert.equal(standPlacement({ modifier: 'flag', pos: [0.2, 1.8, 1.5] }, model).arm, false);
  assert.deepEqual(libraryPlace('led', 4, model), libraryPlace('led', 0, model));
  assert.notDeepEqual(libraryPlace('led', 1, model), libraryPlace('led', 0, model));
  assert.deepEqual(libraryPlace('flag', 1, model).map((v) => Math.round(v * 10) / 10), [-1.1, 1.3, 0.7]);
  assert.deepEqual(libraryPlace('vflatBlack', 2, model).map((v) => Math.round(v * 10) / 10), [1.1, 1, 0.7]);
});

test('skeletons in three naming styles, spine_02, a missing hand', () => {
  const styles = {
    suffixed: ['Hips_01', 'Spine_01', 'Spine1_01', 'Spine2_01', 'Neck_01', 'Head_01', 'LeftArm_01', 'LeftForeArm_01', 'LeftHand_01',
      'RightArm_01', 'RightForeArm_01', 'RightHand_01', 'LeftUpLeg_01'],
    mixamo: ['mixamorig:Hips', 'mixamorig:Spine', 'mixamorig:Spine1', 'mixamorig:Spine2', 'mixamorig:Neck', 'mixamorig:Head',
      'mixamorig:LeftArm', 'mixamorig:LeftForeArm', 'mixamorig:LeftHand', 'mixamorig:RightArm', 'mixamorig:RightForeArm', 'mixamorig:RightHand'],
    numbered: ['mixamorig1:Hips', 'mixamorig1:Head', 'mixamorig1:LeftArm', 'mixamorig1:LeftForeArm', 'mixamorig1:LeftHand',
      'mixamorig1:RightArm', 'mixamorig1:RightForeArm', 'mixamorig1:RightHand'],
    unreal: ['pelvis', 'spine_01', 'spine_02', 'spine_03', 'neck_01', 'head', 'upperarm_l', 'lowerarm_l', 'hand_l', 'upperarm_r',
      'lowerarm_r', 'hand_r', 'thigh_l'],
  };
  const m = Object.fromEntries(Object.entries(styles).map(([k, v]) => [k, matchJoints(v)]));
  assert.equal(m.suffixed.hip, 'Hips_01');
  assert.equal(m.suffixed.spine, 'Spine1_01');
  assert.equal(m.mixamo.upperarm_l, 'mixamorig:LeftArm');
  assert.equal(m.numbered.hand_r, 'mixamorig1:RightHand');
  assert.equal(m.unreal.spine, 'spine_02');
  assert.equal(m.unreal.chest, 'spine_03');
  assert.equal(m.unreal.neck, 'neck_01');
  for (const k of Object.keys(styles)) assert.equal(rigOk(m[k]), true, k);
  assert.equal(rigOk(matchJoints(styles.mixamo.filter((n) => n !== 'mixamorig:LeftHand'))), false);
});

async function person(opts) {
  return normalise(await parseGlb((await glb(humanoidDocument(opts))).buffer));
}

test('models: 1.76 m on the floor whatever their units; poses reopen equal; no hand, no rig', async () => {
  for (const [style, scale] of [['mixamo', 1], ['suffixed', 100], ['unreal', 1]]) {
    const { object, rig, eye } = await person({ style, scale });
    const pos = [];
    object.traverse((o) => { if (o.isMesh) pos.push(o.geometry.attributes.position); });
    let lo = Infinity, hi = -Infinity;
    for (const p of pos) for (let i = 0; i < p.count; i++) { lo = Math.min(lo, p.getY(i)); hi = Math.max(hi, p.getY(i)); }
    assert.ok(Math.abs(lo) < 1e-4 && Math.abs(hi - 1.76) < 0.02, `${style}: ${lo}..${hi}`);
    assert.ok(rig && rig.ok, style);
    assert.equal(rig.side, 1);
    assert.ok(eye[1] > 1.5 && eye[1] < 1.76 && eye[2] > 0, `${style} eyes ${eye}`);
    rig.applyPose('natural');
    const p = rig.joint('hand_l');
    assert.ok(p.y < 1.1, `${style}: natural hands hang (${p.y})`);
    // A hand-made pose goes into the set and back with the same rotations.
    rig.applyPose('wave');
    const saved = rig.save();
    assert.ok(Object.keys(saved).length >= 2);
    rig.applyPose('rest');
    rig.load(saved);
    assert.deepEqual(rig.save(), saved);
  }
  const handless = await person({ style: 'mixamo', without: ['hand_l'] });
  assert.equal(handless.rig, null);
  assert.deepEqual(handless.eye, [0, 1.62, 0]);
  assert.ok(POSE.sitting.L.upperleg);
});

// A place whose panorama is still loading while the player asks for another:
// whatever asked last wins, however the closed studio comes back (the list,
// a mission, a scheme, an opened set).
test('only the last place asked for arrives', async () => {
  const { missionSet, MISSION } = await import('../../../orlumen/src/levels.js');
  const slow = () => {
    let release;
    const pano = new Promise((r) => { release = () => r({ tex: { image: {} }, meanY: 1 }); });
    return { pano, release };
  };
  const back = {
    'the list': (s) => s.setEnvironment('studio'),
    'a mission': (s) => s.fromJson(missionSet(s.toJson(), MISSION['primeira-luz'])),
    'a scheme': (s) => s.fromJson(schemeSet(s.toJson(), SCHEMES.find((x) => x.id === 'rembrandt'))),
    'an opened set': (s) => s.fromJson({ format: 'orlumen-set', version: 1, fixtures: [], env: 'studio' }),
  };
  for (const [how, toStudio] of Object.entries(back)) {
    const s = studio();
    const beach = slow();
    s.loadPanorama = () => beach.pano;
    const asked = s.setEnvironment('spiaggia_di_mondello', 0);
    toStudio(s);
    beach.release();
    assert.equal(await asked, null, how);
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual([s.env, s.envLux, s.meter().ambient, s.scene.environment], ['studio', 0, 0, null], how);
  }
  // Two places: the first to be asked for arrives last and is dropped; a
  // place that cannot load leaves the one shown.
  const s = studio();
  const first = slow(), second = slow();
  s.loadPanorama = (key) => (key === 'spiaggia_di_mondello' ? first.pano : second.pano);
  const a = s.setEnvironment('spiaggia_di_mondello', 0);
  const b = s.setEnvironment('hotel_room', 0);
  second.release();
  assert.equal(await b, true);
  first.release();
  assert.equal(await a, null);
  assert.deepEqual([s.env, s.envLux], ['hotel_room', 250]);
  s.loadPanorama = () => Promise.reject(new Error('sem internet'));
  assert.equal(await s.setEnvironment('comfy_cafe', 0), false);
  assert.equal(s.env, 'hotel_room');
});

test('kits: the catalogue keeps only kits that can be built; placing one never half-changes the set', () => {
  const t = tables();
  const good = { label: 'Bom', items: [['metal_stool_02', [0, 0, 1], 30], ['lemon', [0.1, 0.9, 0.2]]], place: 'hotel_room', hint: 'ok' };
  const bad = {
    numero: { label: 'Número', items: [5] },
    vazio: { label: 'Vazio', items: [] },
    sem_lista: { label: 'Sem lista', items: 'metal_stool_02' },
    desconhecido: { label: 'Desconhecido', items: [['nao_existe', [0, 0, 0]]] },
    prototipo: { label: 'Protótipo', items: [['constructor', [0, 0, 0]]] },
    posicao: { label: 'Posição', items: [['metal_stool_02', [0, 'x', 0]]] },
    curta: { label: 'Curta', items: [['metal_stool_02', [0, 0]]] },
    giro: { label: 'Giro', items: [['metal_stool_02', [0, 0, 0], '90']] },
    demais: { label: 'Demais', items: [['metal_stool_02', [0, 0, 0], 0, 'x']] },
    lugar: { label: 'Lugar', items: [['metal_stool_02', [0, 0, 0]]], place: 'lua' },
  };
  mergeCatalog({ kits: { bom: good, ...bad } }, t);
  assert.ok(t.kits.bom);
  for (const k of Object.keys(bad)) assert.equal(t.kits[k], undefined, k);
  assert.equal(kitProblem(good, t), null);

  // A kit that slipped in broken: refused before the earlier kit's objects go.
  const s = studio();
  s.placeKit('cozinha');
  s.setBackdrop('white');
  const before = s.toJson();
  const kitProps = s.props.length;
  s.tables.kits.quebrado = { label: 'Quebrado', items: [['metal_stool_02', [0, 0, 0]], 7] };
  assert.throws(() => s.placeKit('quebrado'), { message: 'um objeto do conjunto está malformado' });
  assert.equal(s.props.length, kitProps);
  assert.deepEqual(s.toJson(), before);
  for (const p of s.props) p.dispose();
});
