// Small meshes the site stand-in and the app's bust are made of: boxes,
// cylinders, a sculpted head, skinned humanoids in three bone-naming styles,
// written as glTF with @gltf-transform/core.
import { Document, NodeIO } from '@gltf-transform/core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export class MeshBuilder {
  constructor() { this.pos = []; this.nrm = []; this.uv = []; this.idx = []; this.joint = []; }
  get count() { return this.pos.length / 3; }
  vertex(p, n, uv = [0, 0], joint = 0) {
    this.pos.push(...p); this.nrm.push(...n); this.uv.push(...uv); this.joint.push(joint);
    return this.count - 1;
  }
  box([cx, cy, cz], [sx, sy, sz], joint = 0) {
    const faces = [[[1, 0, 0], [0, 1, 0], [0, 0, 1]], [[-1, 0, 0], [0, 1, 0], [0, 0, -1]], [[0, 1, 0], [0, 0, 1], [1, 0, 0]],
      [[0, -1, 0], [0, 0, -1], [1, 0, 0]], [[0, 0, 1], [0, 1, 0], [-1, 0, 0]], [[0, 0, -1], [0, 1, 0], [1, 0, 0]]];
    for (const [n, u, v] of faces) {
      const base = this.count;
      for (const [a, b] of [[-1, -1], [1, -1], [1, 1], [-1, 1]]) {
        const p = [0, 1, 2].map((i) => [cx, cy, cz][i] + (n[i] * [sx, sy, sz][i]) / 2 + (u[i] * a * [sx, sy, sz][i]) / 2 + (v[i] * b * [sx, sy, sz][i]) / 2);
        this.vertex(p, n, [(a + 1) / 2, (b + 1) / 2], joint);
      }
      const w = [0, 1, 2].map((i) => u[(i + 1) % 3] * v[(i + 2) % 3] - u[(i + 2) % 3] * v[(i + 1) % 3]);
      const same = w[0] * n[0] + w[1] * n[1] + w[2] * n[2] > 0;
      this.idx.push(...(same ? [base, base + 1, base + 2, base, base + 2, base + 3] : [base, base + 2, base + 1, base, base + 3, base + 2]));
    }
    return this;
  }
  // A cylinder between two heights on a vertical axis through (x, z).
  cylinder([x, y0, z], height, r0, r1 = r0, joint = 0, seg = 16) {
    const base = this.count;
    for (let j = 0; j <= 1; j++) {
      for (let i = 0; i <= seg; i++) {
        const a = (i / seg) * Math.PI * 2;
        const r = j ? r1 : r0;
        this.vertex([x + Math.cos(a) * r, y0 + j * height, z + Math.sin(a) * r], [Math.cos(a), 0, Math.sin(a)], [i / seg, j], joint);
      }
    }
    for (let i = 0; i < seg; i++) {
      const a = base + i, b = base + i + 1, c = base + seg + 1 + i, d = base + seg + 2 + i;
      this.idx.push(a, c, b, b, c, d);
    }
    for (const [yy, up] of [[y0, -1], [y0 + height, 1]]) {
      const centre = this.vertex([x, yy, z], [0, up, 0], [0.5, 0.5], joint);
      const start = this.count;
      const r = up > 0 ? r1 : r0;
      for (let i = 0; i <= seg; i++) {
        const a = (i / seg) * Math.PI * 2;
        this.vertex([x + Math.cos(a) * r, yy, z + Math.sin(a) * r], [0, up, 0], [0.5, 0.5], joint);
      }
      for (let i = 0; i < seg; i++) this.idx.push(...(up > 0 ? [centre, start + i + 1, start + i] : [centre, start + i, start + i + 1]));
    }
    return this;
  }
  // A head: an ellipsoid with a nose, brows, cheeks, chin and ears, facing +z.
  head(rings = 40, seg = 56) {
    const base = this.count;
    const bump = (d2, s) => Math.exp(-d2 / (2 * s * s));
    for (let j = 0; j <= rings; j++) {
      const v = j / rings, th = v * Math.PI;
      for (let i = 0; i <= seg; i++) {
        const u = i / seg, ph = u * Math.PI * 2;
        const dx = Math.sin(th) * Math.sin(ph), dy = Math.cos(th), dz = Math.sin(th) * Math.cos(ph);
        let r = 1;
        r += 0.22 * bump((dx) ** 2 + (dy + 0.05) ** 2 * 2 + Math.min(0, dz - 1) ** 2, 0.12) * (dz > 0 ? 1 : 0);   // nose
        r -= 0.06 * bump((Math.abs(dx) - 0.35) ** 2 + (dy - 0.12) ** 2, 0.09) * (dz > 0 ? 1 : 0);                  // eye sockets
        r += 0.05 * bump((Math.abs(dx) - 0.38) ** 2 + (dy - 0.3) ** 2, 0.07) * (dz > 0 ? 1 : 0);                   // brows
        r += 0.05 * bump(dx ** 2 + (dy + 0.72) ** 2, 0.16) * (dz > 0 ? 1 : 0);                                     // chin
        r += 0.09 * bump((Math.abs(dx) - 0.98) ** 2 + (dy - 0.05) ** 2 + dz ** 2, 0.08);                           // ears
        const p = [dx * r * 0.078, dy * r * 0.115, dz * r * 0.095];
        this.vertex(p, [dx, dy, dz], [u, v]);
      }
    }
    for (let j = 0; j < rings; j++) {
      for (let i = 0; i < seg; i++) {
        const a = base + j * (seg + 1) + i, b = a + 1, c = a + seg + 1, d = c + 1;
        this.idx.push(a, c, b, b, c, d);
      }
    }
    this.cylinder([0, -0.2, -0.012], 0.12, 0.05, 0.045);
    return this;
  }
  transform(fn) {
    for (let i = 0; i < this.pos.length; i += 3) {
      const p = fn([this.pos[i], this.pos[i + 1], this.pos[i + 2]]);
      this.pos[i] = p[0]; this.pos[i + 1] = p[1]; this.pos[i + 2] = p[2];
    }
    return this;
  }
}

// A JPEG made by ImageMagick from its arguments.
export function jpeg(args) {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'olsite-')), 'img.jpg');
  execFileSync('/usr/bin/convert', [...args, '-quality', '85', out]);
  const bytes = fs.readFileSync(out);
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  return bytes;
}

function accessor(doc, buffer, type, array) {
  return doc.createAccessor().setType(type).setArray(array).setBuffer(buffer);
}

function primitive(doc, buffer, mb, material, skinned) {
  const prim = doc.createPrimitive()
    .setAttribute('POSITION', accessor(doc, buffer, 'VEC3', new Float32Array(mb.pos)))
    .setAttribute('NORMAL', accessor(doc, buffer, 'VEC3', new Float32Array(mb.nrm)))
    .setAttribute('TEXCOORD_0', accessor(doc, buffer, 'VEC2', new Float32Array(mb.uv)))
    .setIndices(accessor(doc, buffer, 'SCALAR', new Uint32Array(mb.idx)));
  if (skinned) {
    const joints = new Uint16Array(mb.count * 4), weights = new Float32Array(mb.count * 4);
    mb.joint.forEach((j, i) => { joints[i * 4] = j; weights[i * 4] = 1; });
    prim.setAttribute('JOINTS_0', accessor(doc, buffer, 'VEC4', joints)).setAttribute('WEIGHTS_0', accessor(doc, buffer, 'VEC4', weights));
  }
  if (material) prim.setMaterial(material);
  return prim;
}

export function meshDocument(mb, { color = [0.7, 0.7, 0.7, 1], texture = null, name = 'mesh', bufferUri } = {}) {
  const doc = new Document();
  const buffer = doc.createBuffer().setURI(bufferUri || 'scene.bin');
  const mat = doc.createMaterial(name).setBaseColorFactor(color).setRoughnessFactor(0.7);
  if (texture) mat.setBaseColorTexture(doc.createTexture('cor').setImage(texture).setMimeType('image/jpeg'));
  const mesh = doc.createMesh(name).addPrimitive(primitive(doc, buffer, mb, mat, false));
  doc.createScene().addChild(doc.createNode(name).setMesh(mesh));
  return doc;
}

// Bone names in three styles.
const STYLES = {
  suffixed: { hip: 'Hips_01', spine0: 'Spine_01', spine: 'Spine1_01', chest: 'Spine2_01', neck: 'Neck_01', head: 'Head_01',
    upperarm_l: 'LeftArm_01', lowerarm_l: 'LeftForeArm_01', hand_l: 'LeftHand_01', upperarm_r: 'RightArm_01', lowerarm_r: 'RightForeArm_01',
    hand_r: 'RightHand_01', upperleg_l: 'LeftUpLeg_01', lowerleg_l: 'LeftLeg_01', foot_l: 'LeftFoot_01', upperleg_r: 'RightUpLeg_01',
    lowerleg_r: 'RightLeg_01', foot_r: 'RightFoot_01' },
  mixamo: Object.fromEntries(Object.entries({ hip: 'Hips', spine0: 'Spine', spine: 'Spine1', chest: 'Spine2', neck: 'Neck', head: 'Head',
    upperarm_l: 'LeftArm', lowerarm_l: 'LeftForeArm', hand_l: 'LeftHand', upperarm_r: 'RightArm', lowerarm_r: 'RightForeArm', hand_r: 'RightHand',
    upperleg_l: 'LeftUpLeg', lowerleg_l: 'LeftLeg', foot_l: 'LeftFoot', upperleg_r: 'RightUpLeg', lowerleg_r: 'RightLeg', foot_r: 'RightFoot' })
    .map(([k, v]) => [k, 'mixamorig:' + v])),
  unreal: { hip: 'pelvis', spine0: 'spine_01', spine: 'spine_02', chest: 'spine_03', neck: 'neck_01', head: 'head', upperarm_l: 'upperarm_l',
    lowerarm_l: 'lowerarm_l', hand_l: 'hand_l', upperarm_r: 'upperarm_r', lowerarm_r: 'lowerarm_r', hand_r: 'hand_r',
    upperleg_l: 'thigh_l', lowerleg_l: 'calf_l', foot_l: 'foot_l', upperleg_r: 'thigh_r', lowerleg_r: 'calf_r', foot_r: 'foot_r' },
};

// A standing person 1.8 m tall (times `scale`), facing +z, left side at +x,
// arms out in a T. `without`: joints left out (a hand, say).
export function humanoidDocument({ style = 'mixamo', scale = 1, without = [], color = [0.55, 0.42, 0.35, 1], shirt = [0.2, 0.3, 0.6, 1] } = {}) {
  const names = STYLES[style];
  // joint -> [parent, position (world, metres)]
  const J = {
    hip: [null, [0, 0.95, 0]], spine0: ['hip', [0, 1.05, 0]], spine: ['spine0', [0, 1.18, 0]], chest: ['spine', [0, 1.32, 0]],
    neck: ['chest', [0, 1.5, 0]], head: ['neck', [0, 1.6, 0]],
    upperarm_l: ['chest', [0.2, 1.45, 0]], lowerarm_l: ['upperarm_l', [0.48, 1.45, 0]], hand_l: ['lowerarm_l', [0.74, 1.45, 0]],
    upperarm_r: ['chest', [-0.2, 1.45, 0]], lowerarm_r: ['upperarm_r', [-0.48, 1.45, 0]], hand_r: ['lowerarm_r', [-0.74, 1.45, 0]],
    upperleg_l: ['hip', [0.1, 0.92, 0]], lowerleg_l: ['upperleg_l', [0.1, 0.5, 0]], foot_l: ['lowerleg_l', [0.1, 0.08, 0]],
    upperleg_r: ['hip', [-0.1, 0.92, 0]], lowerleg_r: ['upperleg_r', [-0.1, 0.5, 0]], foot_r: ['lowerleg_r', [-0.1, 0.08, 0]],
  };
  const keys = Object.keys(J).filter((k) => !without.includes(k));
  const index = Object.fromEntries(keys.map((k, i) => [k, i]));
  const body = new MeshBuilder(), skin = new MeshBuilder();
  const part = (mb, joint, fn) => fn(mb, index[joint] ?? index[J[joint][0]]);
  part(skin, 'head', (m, j) => { m.head(); m.transform((p) => [p[0] * 1.2, p[1] * 1.2 + 1.72, p[2] * 1.2]); m.joint = m.joint.map(() => j); });
  part(body, 'chest', (m, j) => m.box([0, 1.3, 0], [0.38, 0.36, 0.22], j));
  part(body, 'spine', (m, j) => m.box([0, 1.08, 0], [0.34, 0.22, 0.2], j));
  part(body, 'hip', (m, j) => m.box([0, 0.93, 0], [0.36, 0.14, 0.22], j));
  part(skin, 'neck', (m, j) => m.cylinder([0, 1.48, 0], 0.1, 0.05, 0.05, j));
  for (const s of [['l', 1], ['r', -1]]) {
    const [side, k] = s;
    part(body, 'upperarm_' + side, (m, j) => m.box([k * 0.34, 1.45, 0], [0.28, 0.09, 0.09], j));
    part(skin, 'lowerarm_' + side, (m, j) => m.box([k * 0.61, 1.45, 0], [0.26, 0.075, 0.075], j));
    part(skin, 'hand_' + side, (m, j) => m.box([k * 0.8, 1.45, 0], [0.12, 0.04, 0.08], j));
    part(body, 'upperleg_' + side, (m, j) => m.box([k * 0.1, 0.71, 0], [0.14, 0.42, 0.14], j));
    part(body, 'lowerleg_' + side, (m, j) => m.box([k * 0.1, 0.29, 0], [0.11, 0.42, 0.11], j));
    part(body, 'foot_' + side, (m, j) => m.box([k * 0.1, 0.04, 0.05], [0.1, 0.08, 0.24], j));
  }
  for (const mb of [body, skin]) mb.transform((p) => p.map((x) => x * scale));
  const doc = new Document();
  const buffer = doc.createBuffer().setURI('scene.bin');
  const nodes = {};
  for (const k of keys) {
    const [parent, p] = J[k];
    const pp = parent ? J[parent][1] : [0, 0, 0];
    nodes[k] = doc.createNode(names[k]).setTranslation([0, 1, 2].map((i) => (p[i] - pp[i]) * scale));
  }
  for (const k of keys) {
    const parent = J[k][0];
    if (parent && nodes[parent]) nodes[parent].addChild(nodes[k]);
  }
  const ibm = new Float32Array(keys.length * 16);
  keys.forEach((k, i) => {
    const p = J[k][1].map((x) => -x * scale);
    ibm.set([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, p[0], p[1], p[2], 1], i * 16);
  });
  const skinObj = doc.createSkin().setInverseBindMatrices(accessor(doc, buffer, 'MAT4', ibm)).setSkeleton(nodes.hip);
  for (const k of keys) skinObj.addJoint(nodes[k]);
  const matSkin = doc.createMaterial('pele').setBaseColorFactor(color).setRoughnessFactor(0.6);
  const matBody = doc.createMaterial('roupa').setBaseColorFactor(shirt).setRoughnessFactor(0.8);
  const mesh = doc.createMesh('corpo').addPrimitive(primitive(doc, buffer, body, matBody, true)).addPrimitive(primitive(doc, buffer, skin, matSkin, true));
  const meshNode = doc.createNode('corpo').setMesh(mesh).setSkin(skinObj);
  const root = doc.createNode('Armature').addChild(nodes.hip);
  doc.createScene().addChild(root).addChild(meshNode);
  return doc;
}

export const io = new NodeIO();

export async function writeGltf(doc, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  await io.write(file, doc);
}

export async function glb(doc) {
  return io.writeBinary(doc);
}
