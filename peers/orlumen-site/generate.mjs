// Makes the static tree of the light studio's site stand-in:
//   catalog.json, env/<key>.hdr, props/<key>/<file>, characters/<key>/scene.gltf,
//   the three credit texts, and import/ (files the page tests import).
//   node peers/orlumen-site/generate.mjs <out dir>
import fs from 'node:fs';
import path from 'node:path';
import { MeshBuilder, meshDocument, humanoidDocument, writeGltf, glb, jpeg } from './meshes.mjs';
import { PROPS, PLACES } from '../../orlumen/src/catalog.js';

const out = path.resolve(process.argv[2] || 'orlumen-site-tree');
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
const put = (rel, data) => { const f = path.join(out, rel); fs.mkdirSync(path.dirname(f), { recursive: true }); fs.writeFileSync(f, data); };

// ---- Panoramas: small RGBE files, a sky with a sun; one of uniform radiance.
export const UNIFORM_PLACE = 'hotel_room';
export const UNIFORM_RADIANCE = 0.5;
function rgbe(r, g, b) {
  const m = Math.max(r, g, b);
  if (m < 1e-32) return [0, 0, 0, 0];
  const e = Math.ceil(Math.log2(m));
  const f = 256 / 2 ** e;
  return [Math.min(255, Math.floor(r * f)), Math.min(255, Math.floor(g * f)), Math.min(255, Math.floor(b * f)), e + 128];
}
function hdr(width, height, pixel) {
  const head = Buffer.from(`#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y ${height} +X ${width}\n`, 'ascii');
  const body = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) body.set(rgbe(...pixel(x, y)), (y * width + x) * 4);
  return Buffer.concat([head, body]);
}
const places = { ...PLACES, galpao_azul: { label: 'Galpão azul', lux: 200 } };
let seed = 1;
for (const key of Object.keys(places)) {
  if (key === 'studio') continue;
  seed++;
  const sunU = (seed * 0.137) % 1, sunV = 0.3;
  const tint = [1, 0.9 + (seed % 3) * 0.05, 0.8 + (seed % 5) * 0.04];
  put(`env/${key}.hdr`, hdr(64, 32, (x, y) => {
    if (key === UNIFORM_PLACE) return [UNIFORM_RADIANCE, UNIFORM_RADIANCE, UNIFORM_RADIANCE];
    const u = (x + 0.5) / 64, v = (y + 0.5) / 32;
    const du = Math.min(Math.abs(u - sunU), 1 - Math.abs(u - sunU)), dv = v - sunV;
    if (du * du + dv * dv < 0.0009) return [40 * tint[0], 38 * tint[1], 30 * tint[2]];
    const sky = v < 0.5 ? 0.6 + 0.4 * (0.5 - v) : 0.25;
    return [sky * tint[0] * 0.8, sky * tint[1] * 0.9, sky * tint[2]];
  }));
}

// ---- Objects: simple shapes at their real size (metres); the entries with a
// `size` are scaled by the studio, one of them carries a degenerate plane.
const extraProps = { studio_fan: { label: 'Ventilador de estúdio', group: 'Maquinário', file: 'scene.gltf', size: 1.2 } };
const rooms = { apartamento: { label: 'Apartamento', group: 'Cômodos', room: true, rot: 0, back: 1.3, height: 2.8, file: 'scene.gltf' } };
const colors = [[0.55, 0.4, 0.28, 1], [0.3, 0.3, 0.33, 1], [0.7, 0.68, 0.6, 1], [0.25, 0.35, 0.5, 1], [0.6, 0.25, 0.2, 1]];
let n = 0;
for (const [key, entry] of Object.entries({ ...PROPS, ...extraProps })) {
  const mb = new MeshBuilder();
  const h = entry.size ? 10 : 0.45 + (n % 5) * 0.2;   // the scaled ones come in other units
  if (n % 3 === 0) mb.box([0, h / 2, 0], [0.4 * (entry.size ? 10 : 1), h, 0.4 * (entry.size ? 10 : 1)]);
  else if (n % 3 === 1) mb.cylinder([0, 0, 0], h, entry.size ? 3 : 0.25, entry.size ? 2 : 0.18);
  else { mb.box([0, h * 0.45, 0], [0.5, h * 0.1, 0.5]); for (const [x, z] of [[-0.2, -0.2], [0.2, -0.2], [-0.2, 0.2], [0.2, 0.2]]) mb.box([x, h * 0.2, z], [0.04, h * 0.4, 0.04]); }
  const doc = meshDocument(mb, { color: colors[n % colors.length], name: key });
  if (key === 'camera_tripod') {
    const flat = new MeshBuilder();
    flat.vertex([-50, 0, -50], [0, 1, 0]); flat.vertex([50, 0, -50], [0, 1, 0]); flat.vertex([50, 0, 50], [0, 1, 0]); flat.vertex([-50, 0, 50], [0, 1, 0]);
    flat.idx.push(0, 2, 1, 0, 3, 2);
    const d2 = meshDocument(flat, { name: 'sombra' });
    // The shadow plane goes in as a second mesh of the same file.
    const root = doc.getRoot();
    const buffer = root.listBuffers()[0];
    const src = d2.getRoot().listMeshes()[0].listPrimitives()[0];
    const prim = doc.createPrimitive();
    for (const sem of ['POSITION', 'NORMAL', 'TEXCOORD_0']) {
      prim.setAttribute(sem, doc.createAccessor().setType(src.getAttribute(sem).getType()).setArray(src.getAttribute(sem).getArray()).setBuffer(buffer));
    }
    prim.setIndices(doc.createAccessor().setType('SCALAR').setArray(src.getIndices().getArray()).setBuffer(buffer));
    root.listScenes()[0].addChild(doc.createNode('sombra').setMesh(doc.createMesh('sombra').addPrimitive(prim)));
  }
  await writeGltf(doc, path.join(out, 'props', key, entry.file || `${key}_1k.gltf`));
  n++;
}
{
  const mb = new MeshBuilder();
  mb.box([0, -0.02, 0], [5, 0.04, 4]);
  mb.box([0, 1.5, -2], [5, 3, 0.1]);
  mb.box([-2.5, 1.5, 0], [0.1, 3, 4]);
  mb.box([2.5, 1.5, 0], [0.1, 3, 4]);
  mb.box([0, 3, 0], [5, 0.05, 4]);
  await writeGltf(meshDocument(mb, { color: [0.8, 0.76, 0.7, 1], name: 'apartamento' }), path.join(out, 'props', 'apartamento', 'scene.gltf'));
}

// ---- People: skinned humanoids in three naming styles; one without a left
// hand (no rig), one 180 m tall (wrong units).
const people = {
  doctor: { name: 'Médico', style: 'mixamo', shirt: [0.9, 0.9, 0.92, 1] },
  athlete: { name: 'Atleta', style: 'suffixed', shirt: [0.8, 0.2, 0.2, 1] },
  chef: { name: 'Chef', style: 'unreal', shirt: [0.95, 0.95, 0.95, 1] },
  dancer: { name: 'Bailarina', style: 'mixamo', without: ['hand_l'], shirt: [0.6, 0.3, 0.6, 1] },
  executive: { name: 'Executiva', style: 'suffixed', scale: 100, shirt: [0.15, 0.15, 0.2, 1] },
  student: { name: 'Estudante', style: 'unreal', shirt: [0.3, 0.6, 0.3, 1] },
  grandma: { name: 'Avó', style: 'mixamo', shirt: [0.5, 0.4, 0.6, 1] },
  musician: { name: 'Músico', style: 'suffixed', shirt: [0.2, 0.2, 0.2, 1] },
  builder: { name: 'Pedreiro', style: 'unreal', shirt: [0.9, 0.6, 0.1, 1] },
};
for (const [key, p] of Object.entries(people)) {
  await writeGltf(humanoidDocument({ style: p.style, scale: p.scale || 1, without: p.without || [], shirt: p.shirt }),
    path.join(out, 'characters', key, 'scene.gltf'));
}

// ---- The catalogue.
const catalog = {
  characters: Object.fromEntries(Object.entries(people).map(([k, p]) => [k, { name: p.name }])),
  props: extraProps,
  rooms,
  env: { galpao_azul: places.galpao_azul },
  kits: { estudio_tv: { label: 'Estúdio de TV', place: 'empty_warehouse_01', hint: 'Câmera de cinema no tripé e ventilador: um set de gravação.',
    items: [['cinema_camera_tripod', [1.2, 0, 1.5], -30], ['studio_fan', [-1.2, 0, -1]]] },
    // One kit whose items are not [object, position]: the studio leaves it out.
    kit_quebrado: { label: 'Conjunto quebrado', items: [['studio_fan', [0, 0, 0]], 5] } },
  unlock: { character: { athlete: 1, chef: 1, dancer: 2, executive: 2, student: 3, grandma: 3, musician: 4, builder: 5 } },
};
put('catalog.json', JSON.stringify(catalog, null, 1));

// ---- Credits.
put('characters/CREDITS.txt', 'Personagens: bonecos articulados feitos para o Orlumen (equipe Ombrevale).\n');
put('equipment/CREDITS.txt', 'Equipamentos e objetos: formas simples do catálogo de testes do Orlumen.\n');
put('CREDITS.txt', 'Ambientes: panoramas HDR sintéticos com sol, feitos para o Orlumen.\n');

// ---- Files the page tests import: a GLB whose texture is embedded.
const tex = jpeg(['-size', '64x64', 'xc:#20c060']);
const cube = new MeshBuilder().box([0, 0.5, 0], [0.6, 1, 0.4]);
put('import/textured.glb', Buffer.from(await glb(meshDocument(cube, { texture: tex, name: 'caixa', bufferUri: undefined }))));
console.log('site tree written to', out);
