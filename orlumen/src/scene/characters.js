// The model the player lights: the built-in bust, full-body models from the
// catalogue, imported files (kept in this browser's database) and models
// shared through the backend. Every model is brought to 1.76 m standing on
// the floor; models with a skeleton get a rig that poses them.
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { matchJoints, rigOk, CHILD, POSE, poseBones } from '../rignames.js';

export const MODEL_HEIGHT = 1.76;
export const DEFAULT_EYE = [0, 1.62, 0];

const gltf = new GLTFLoader();
const textures = new THREE.TextureLoader();

export function parseGlb(bytes) {
  return new Promise((resolve, reject) => gltf.parse(bytes, '', (g) => resolve(g.scene), (e) => reject(e instanceof Error ? e : new Error(String(e?.message || e)))));
}

export async function parseModel(ext, bytes) {
  if (ext === 'glb') return parseGlb(bytes instanceof ArrayBuffer ? bytes : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  if (ext === 'fbx') {
    const { FBXLoader } = await import('three/examples/jsm/loaders/FBXLoader.js');
    return new FBXLoader().parse(bytes instanceof ArrayBuffer ? bytes : bytes.buffer, '');
  }
  if (ext === 'obj') {
    const { OBJLoader } = await import('three/examples/jsm/loaders/OBJLoader.js');
    return new OBJLoader().parse(new TextDecoder().decode(bytes));
  }
  throw new Error('formato não suportado');
}

export const hasMesh = (root) => {
  let found = false;
  root.traverse((o) => { if (o.isMesh) found = true; });
  return found;
};

// ---- The bust ---------------------------------------------------------------------

export async function loadBust(base = './models/') {
  const [scene, map, normal, ao] = await Promise.all([
    fetch(base + 'bust.glb').then((r) => { if (!r.ok) throw new Error('busto'); return r.arrayBuffer(); }).then(parseGlb),
    textures.loadAsync(base + 'bust_color.jpg'),
    textures.loadAsync(base + 'bust_normal.jpg'),
    textures.loadAsync(base + 'bust_ao.jpg'),
  ]);
  ao.flipY = false;
  map.colorSpace = THREE.SRGBColorSpace;
  map.flipY = false;
  normal.flipY = false;
  const group = new THREE.Group();
  scene.updateMatrixWorld(true);
  const meshes = [];
  scene.traverse((o) => { if (o.isMesh) meshes.push(o); });
  const head = new THREE.Group();
  for (const m of meshes) {
    const g = m.geometry.clone().applyMatrix4(m.matrixWorld);
    const mesh = new THREE.Mesh(g, new THREE.MeshPhysicalMaterial({ map, normalMap: normal, normalScale: new THREE.Vector2(0.8, 0.8), aoMap: ao,
      roughness: 0.52, sheen: 0.2, sheenRoughness: 0.6 }));
    mesh.castShadow = mesh.receiveShadow = true;
    head.add(mesh);
  }
  const box = new THREE.Box3().setFromObject(head);
  const k = 0.5 / Math.max(1e-6, box.max.y - box.min.y);
  head.scale.setScalar(k);
  head.position.set(-((box.min.x + box.max.x) / 2) * k, MODEL_HEIGHT - box.max.y * k, -((box.min.z + box.max.z) / 2) * k);
  group.add(head);
  const torso = new THREE.Mesh(new THREE.CapsuleGeometry(0.24, 0.5, 8, 24),
    new THREE.MeshPhysicalMaterial({ color: 0x26262b, roughness: 0.8 }));
  torso.scale.set(1.42, 1, 0.52);
  torso.position.set(0, 0.93, -0.03);
  torso.castShadow = torso.receiveShadow = true;
  group.add(torso);
  return { object: group, rig: null, eye: [...DEFAULT_EYE] };
}

// ---- Normalising any other model -------------------------------------------------

const _v = new THREE.Vector3();

function physicalFrom(src) {
  const m = new THREE.MeshPhysicalMaterial({ roughness: 0.6, metalness: 0, sheen: 0.15, sheenRoughness: 0.7 });
  if (src.map) {
    m.map = src.map;
    m.map.colorSpace = THREE.SRGBColorSpace;
  } else if (src.color) {
    m.color.copy(src.color);
  }
  if (src.normalMap) m.normalMap = src.normalMap;
  return m;
}

// Positions of a mesh's vertices in world space, skinned ones in their pose.
function worldPositions(mesh, out) {
  const pos = mesh.geometry.attributes.position;
  for (let i = 0; i < pos.count; i++) {
    if (mesh.isSkinnedMesh) mesh.getVertexPosition(i, _v); else _v.fromBufferAttribute(pos, i);
    _v.applyMatrix4(mesh.matrixWorld);
    out.setXYZ(i, _v.x, _v.y, _v.z);
  }
  out.needsUpdate = true;
}

export function normalise(source) {
  source.updateMatrixWorld(true);
  const skins = [];
  const baked = new THREE.Group();
  source.traverse((o) => {
    if (!o.isMesh || !o.geometry?.attributes?.position) return;
    if (o.isSkinnedMesh) o.skeleton.update();
    const g = o.geometry.clone();
    g.deleteAttribute('skinIndex');
    g.deleteAttribute('skinWeight');
    for (const k of Object.keys(g.morphAttributes)) delete g.morphAttributes[k];
    g.setAttribute('position', new THREE.BufferAttribute(new Float32Array(o.geometry.attributes.position.count * 3), 3));
    worldPositions(o, g.attributes.position);
    const mats = Array.isArray(o.material) ? o.material.map(physicalFrom) : physicalFrom(o.material || {});
    const mesh = new THREE.Mesh(g, mats);
    mesh.castShadow = mesh.receiveShadow = true;
    baked.add(mesh);
    if (o.isSkinnedMesh) skins.push({ skin: o, mesh });
  });
  const box = new THREE.Box3().setFromObject(baked);
  const height = Math.max(1e-6, box.max.y - box.min.y);
  const k = MODEL_HEIGHT / height;
  // The top of the head: the vertices near the top, every k-th one.
  const topLimit = box.max.y - 0.2 / k;
  let sx = 0, sz = 0, n = 0;
  for (const m of baked.children) {
    const p = m.geometry.attributes.position;
    const step = Math.max(1, Math.floor(p.count / 40000));
    for (let i = 0; i < p.count; i += step) {
      if (p.getY(i) > topLimit) { sx += p.getX(i); sz += p.getZ(i); n++; }
    }
  }
  const cx = n ? sx / n : (box.min.x + box.max.x) / 2;
  const cz = n ? sz / n : (box.min.z + box.max.z) / 2;
  const T = new THREE.Matrix4().makeTranslation(-cx * k, -box.min.y * k, -cz * k).multiply(new THREE.Matrix4().makeScale(k, k, k));
  for (const m of baked.children) {
    m.geometry.applyMatrix4(T);
    m.geometry.computeVertexNormals();
    m.geometry.computeBoundingBox();
    m.geometry.computeBoundingSphere();
  }
  let rig = null;
  if (skins.length) {
    const r = new CharacterRig(source, skins, T);
    if (r.ok) rig = r;
  }
  return { object: baked, rig, eye: rig ? rig.eyes() : [...DEFAULT_EYE] };
}

// ---- The rig ---------------------------------------------------------------------------

const _q = new THREE.Quaternion(), _q2 = new THREE.Quaternion(), _a = new THREE.Vector3(), _b = new THREE.Vector3();

export class CharacterRig {
  constructor(source, skins, transform) {
    this.source = source;
    this.skins = skins;
    this.transform = transform.clone();
    const all = [];
    const seen = new Set();
    for (const { skin } of skins) for (const b of skin.skeleton.bones) if (!seen.has(b)) { seen.add(b); all.push(b); }
    this.allBones = all;
    const names = matchJoints(all.map((b) => b.name));
    this.bones = {};
    for (const [joint, name] of Object.entries(names)) this.bones[joint] = all.find((b) => b.name === name);
    this.ok = rigOk(this.bones);
    this.rest = new Map(all.map((b) => [b, b.quaternion.clone()]));
    this.side = 1;
    if (this.ok) {
      const l = this.worldOf('upperarm_l'), h = this.worldOf('head');
      const d = l.x - h.x;
      this.side = d === 0 ? 1 : Math.sign(d);
    }
  }

  worldOf(joint) {
    const b = this.bones[joint];
    return b ? b.getWorldPosition(new THREE.Vector3()) : null;
  }

  // A joint's position in the model's frame.
  joint(joint) {
    const w = this.worldOf(joint);
    return w ? w.applyMatrix4(this.transform) : null;
  }

  eyes() {
    const head = this.joint('head');
    if (!head) return [...DEFAULT_EYE];
    const neck = this.joint('neck');
    const up = neck ? head.clone().sub(neck).normalize() : new THREE.Vector3(0, 1, 0);
    const e = head.add(up.multiplyScalar(0.085)).add(new THREE.Vector3(0, 0, 0.07));
    return [e.x, e.y, e.z];
  }

  // Turns a bone in world space (the rotation is applied around its own pivot).
  rotateWorld(bone, q) {
    bone.getWorldQuaternion(_q);
    const parent = bone.parent;
    _q2.identity();
    if (parent) parent.getWorldQuaternion(_q2);
    bone.quaternion.copy(_q2.invert().multiply(q).multiply(_q));
    bone.updateMatrixWorld(true);
  }

  aim(joint, dir) {
    const bone = this.bones[joint], child = this.bones[CHILD[joint]];
    if (!bone || !child) return;
    this.source.updateMatrixWorld(true);
    bone.getWorldPosition(_a);
    child.getWorldPosition(_b);
    const from = _b.sub(_a).normalize();
    const to = new THREE.Vector3(...dir).normalize();
    this.rotateWorld(bone, new THREE.Quaternion().setFromUnitVectors(from, to));
  }

  reset() {
    for (const [b, q] of this.rest) b.quaternion.copy(q);
    this.source.updateMatrixWorld(true);
  }

  applyPose(key) {
    this.reset();
    const pose = POSE[key];
    if (pose && key !== 'rest') {
      for (const [sideKey, factor, suffix] of [['L', this.side, '_l'], ['R', -this.side, '_r']]) {
        const limbs = pose[sideKey] || {};
        for (const limb of ['upperarm', 'lowerarm', 'upperleg', 'lowerleg']) {
          const d = limbs[limb];
          if (d) this.aim(limb + suffix, [d[0] * factor, d[1], d[2]]);
        }
      }
      for (const [joint, deg] of Object.entries(pose.turn || {})) {
        const b = this.bones[joint];
        if (b) this.rotateWorld(b, new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(0, 1, 0), (deg * Math.PI) / 180));
      }
    }
    this.rebake();
  }

  // A hand-made pose: the turned bones and their quaternions.
  save() {
    return poseBones(this.allBones.map((b) => ({ name: b.name, q: b.quaternion.toArray(), rest: this.rest.get(b).toArray() })));
  }

  load(bones) {
    this.reset();
    for (const b of this.allBones) {
      const q = bones[b.name];
      if (q) b.quaternion.fromArray(q).normalize();
    }
    this.rebake();
  }

  // The baked meshes follow the skeleton; the model stands on the floor again.
  rebake() {
    this.source.updateMatrixWorld(true);
    let minY = Infinity;
    for (const { skin, mesh } of this.skins) {
      skin.skeleton.update();
      const attr = mesh.geometry.attributes.position;
      worldPositions(skin, attr);
      mesh.geometry.applyMatrix4(this.transform);
      for (let i = 0; i < attr.count; i++) minY = Math.min(minY, attr.getY(i));
    }
    if (Number.isFinite(minY) && Math.abs(minY) > 1e-6) {
      const lift = new THREE.Matrix4().makeTranslation(0, -minY, 0);
      this.transform.premultiply(lift);
      for (const { mesh } of this.skins) mesh.geometry.applyMatrix4(lift);
    }
    for (const { mesh } of this.skins) {
      mesh.geometry.computeVertexNormals();
      mesh.geometry.computeBoundingBox();
      mesh.geometry.computeBoundingSphere();
      mesh.geometry.attributes.position.needsUpdate = true;
    }
  }
}

// ---- Imported models, kept in this browser -------------------------------------------------

const DB = 'orlumen-models';

function openDb() {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open(DB, 1);
    r.onupgradeneeded = () => { r.result.createObjectStore('models', { keyPath: 'name' }); };
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error('banco de modelos indisponível'));
  });
}

function tx(mode, fn) {
  return openDb().then((db) => new Promise((resolve, reject) => {
    const t = db.transaction('models', mode);
    const req = fn(t.objectStore('models'));
    t.oncomplete = () => { db.close(); resolve(req?.result); };
    t.onerror = t.onabort = () => { db.close(); reject(t.error || new Error('banco de modelos indisponível')); };
  }));
}

export const localModels = {
  list: () => tx('readonly', (s) => s.getAllKeys()).then((keys) => (keys || []).map(String)).catch(() => []),
  get: (name) => tx('readonly', (s) => s.get(name)),
  put: (record) => tx('readwrite', (s) => s.put(record)),
  remove: (name) => tx('readwrite', (s) => s.delete(name)),
};

export const IMPORT_LIMIT = 200000000;

// Checks and reads an imported file: {name, ext, bytes, object}.
export async function readImport(file) {
  const dot = file.name.lastIndexOf('.');
  const ext = dot >= 0 ? file.name.slice(dot + 1).toLowerCase() : '';
  if (!['glb', 'fbx', 'obj'].includes(ext)) throw new Error('use um arquivo .glb, .fbx ou .obj (o .gltf com arquivos separados: exporte como .glb)');
  if (file.size > IMPORT_LIMIT) throw new Error('arquivo grande demais (máximo 200 MB)');
  const bytes = new Uint8Array(await file.arrayBuffer());
  const object = await parseModel(ext, bytes.buffer);
  if (!hasMesh(object)) throw new Error('o arquivo não tem nenhuma malha 3D');
  const name = Array.from(dot >= 0 ? file.name.slice(0, dot) : file.name).slice(0, 40).join('');
  return { name, ext, bytes, object };
}
