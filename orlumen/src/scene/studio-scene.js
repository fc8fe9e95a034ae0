// The 3D set the player lights: the room, the paper backdrop, the place
// around it, the model, the lamps and tools, the objects and the camera.
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { HDRLoader } from 'three/examples/jsm/loaders/HDRLoader.js';
import { PhysicalCamera } from 'three-gpu-pathtracer';
import { CAMERA_DEFAULTS, meter as runMeter, newLightState, aspectOf, sensorOf, focusDistance, placeIntensity } from '../exposure.js';
import { BACKDROP, PLACES, propFile, KITS, kitProblem } from '../catalog.js';
import { buildSet, cleanSet, cleanCamera, ANIM_DEFAULTS } from '../setjson.js';
import { aimTarget, toWorld, toModel } from '../lamps.js';
import { LightFixture } from './fixture.js';
import { loadBust, normalise, parseModel, localModels, DEFAULT_EYE } from './characters.js';

const ROOM_CLIP = new THREE.Plane(new THREE.Vector3(0, -1, 0), 2.2);

function sweepGeometry() {
  // Flat from z = 0 back to -1.8, a quarter circle of 0.8 m up to z = -2.6 at
  // 0.8 m, then straight up to 3.2 m; 2.7 m wide.
  const profile = [[0, 0], [-1.8, 0]];
  for (let i = 1; i <= 12; i++) {
    const a = (i / 12) * (Math.PI / 2);
    profile.push([-1.8 - Math.sin(a) * 0.8, 0.8 - Math.cos(a) * 0.8]);
  }
  profile.push([-2.6, 3.2]);
  const pos = [], idx = [], uv = [];
  profile.forEach(([z, y], i) => {
    pos.push(-1.35, y + 0.001, z, 1.35, y + 0.001, z);
    uv.push(0, i / (profile.length - 1), 1, i / (profile.length - 1));
    if (i) idx.push(2 * i - 2, 2 * i - 1, 2 * i, 2 * i - 1, 2 * i + 1, 2 * i);
  });
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(pos, 3));
  g.setAttribute('uv', new THREE.Float32BufferAttribute(uv, 2));
  g.setIndex(idx);
  g.computeVertexNormals();
  return g;
}

// A loaded object of the catalogue: an empty group until its file arrives.
export class PropItem {
  constructor(state, studio) {
    this.state = state;
    this.studio = studio;
    this.group = new THREE.Group();
    this.group.userData.owner = this;
    this.entry = studio.tables.props[state.prop] || {};
    this.ready = studio.loadPropObject(state.prop).then((obj) => {
      if (this.disposed) return this;
      const copy = obj.clone(true);
      copy.traverse((o) => { if (o.isMesh) o.userData.owner = this; });
      this.group.add(copy);
      studio.changed('scene');
      return this;
    }, (e) => { this.error = e; return this; });
    this.update();
  }

  get label() { return this.entry.label || this.state.prop; }

  update() {
    const p = this.state.pos;
    this.group.position.set(p[0], Math.max(0, p[1]), p[2]);
    this.group.rotation.set(0, ((this.state.rot || 0) * Math.PI) / 180, 0);
    this.group.updateMatrixWorld(true);
  }

  dispose() {
    this.disposed = true;
    this.group.removeFromParent();
  }
}

export class StudioScene {
  constructor({ catalogBase, tables, teamModel }) {
    this.catalogBase = catalogBase;
    this.tables = tables;
    this.teamModel = teamModel;
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x000000);
    this.fixtures = [];
    this.props = [];
    this.env = 'studio';
    this.envRot = 0;
    this.envTilt = 0;
    this.envEv = 0;
    this.envLux = 0;
    this.envScale = 0;
    this.backdrop = 'gray';
    this.showSubject = true;
    this.character = 'bust';
    this.subjectPos = [0, 0, 0];
    this.subjectRot = 0;
    this.eyeLocal = [...DEFAULT_EYE];
    this.subjectHead = [...DEFAULT_EYE];
    this.rig = null;
    this.posePreset = null;
    this.pendingPose = null;
    this.cam = CAMERA_DEFAULTS();
    this.anim = ANIM_DEFAULTS();
    this.onChange = () => {};
    this.onScene = () => {};
    this.counter = 1;
    this.propCounter = 1;
    this.envAsk = 0;  // counts the places asked for
    this.panoramas = new Map();
    this.propCache = new Map();
    this.camera = new PhysicalCamera(30, 2 / 3, 0.05, 60);
    this.camera.apertureBlades = 7;
    this.buildRoom();
    this.subject = new THREE.Group();
    this.subject.name = 'subject';
    this.scene.add(this.subject);
    this.applyCamera();
  }

  // Kinds of change the page reacts to: "scene" (the tracer takes the scene
  // again), "lights", "materials", "camera", "env".
  changed(kind) { this.onScene(kind); }

  buildRoom() {
    const floor = new THREE.Mesh(new THREE.PlaneGeometry(14, 14), new THREE.MeshStandardMaterial({ color: 0x3b3b3e, roughness: 0.85 }));
    floor.rotation.x = -Math.PI / 2;
    floor.receiveShadow = true;
    floor.name = 'floor';
    const wallMat = new THREE.MeshStandardMaterial({ color: 0x1c1c1f, roughness: 0.95 });
    this.walls = new THREE.Group();
    for (let i = 0; i < 4; i++) {
      const w = new THREE.Mesh(new THREE.PlaneGeometry(14, 4.5), wallMat);
      const a = (i * Math.PI) / 2;
      w.position.set(Math.sin(a) * -7, 2.25, Math.cos(a) * -7);
      w.rotation.y = a;
      this.walls.add(w);
    }
    const ceiling = new THREE.Mesh(new THREE.PlaneGeometry(14, 14), wallMat);
    ceiling.rotation.x = Math.PI / 2;
    ceiling.position.y = 4.5;
    this.walls.add(ceiling);
    this.paperMat = new THREE.MeshStandardMaterial({ color: BACKDROP.gray.color, roughness: 0.92, side: THREE.DoubleSide });
    this.paper = new THREE.Mesh(sweepGeometry(), this.paperMat);
    this.paper.receiveShadow = true;
    this.paper.name = 'backdrop';
    this.scene.add(floor, this.walls, this.paper);
  }

  subjectFrame() { return { pos: this.subjectPos, rot: this.subjectRot, eye: this.eyeLocal }; }
  toSubject(p) { return toModel(this.subjectFrame(), p); }
  fromSubject(p) { return toWorld(this.subjectFrame(), p); }

  // ---- backdrop and place ------------------------------------------------------

  setBackdrop(key) {
    const b = BACKDROP[key];
    if (!b) return;
    this.backdrop = key;
    this.paper.visible = b.color !== null;
    if (b.color !== null) this.paperMat.color.setHex(b.color);
    this.changed('materials');
  }

  async loadPanorama(key) {
    if (!this.panoramas.has(key)) {
      const p = new HDRLoader().setDataType(THREE.FloatType).loadAsync(this.catalogBase + 'env/' + key + '.hdr').then((tex) => {
        tex.mapping = THREE.EquirectangularReflectionMapping;
        const { data, width, height } = tex.image;
        let sum = 0, weights = 0;
        for (let y = 0; y < height; y++) {
          const w = Math.cos(((y + 0.5) / height - 0.5) * Math.PI);
          for (let x = 0; x < width; x++) {
            const i = (y * width + x) * 4;
            sum += w * (0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2]);
            weights += w;
          }
        }
        return { tex, meanY: weights ? sum / weights : 0 };
      });
      p.catch(() => this.panoramas.delete(key));
      this.panoramas.set(key, p);
    }
    return this.panoramas.get(key);
  }

  // Answers true once the place is shown, false when its panorama could not
  // be loaded (the place stays as it was), and null when another place was
  // asked for before this one arrived: only the last place asked for shows.
  async setEnvironment(key, rot = this.envRot) {
    const place = this.tables.places[key] ? key : 'studio';
    const ask = ++this.envAsk;
    this.envRot = rot;
    if (place === 'studio') {
      this.env = 'studio';
      this.scene.environment = null;
      this.scene.background = new THREE.Color(0x000000);
      this.walls.visible = true;
      this.envLux = 0;
      this.envScale = 0;
      this.changed('env');
      return true;
    }
    let pano;
    try {
      pano = await this.loadPanorama(place);
    } catch {
      return ask === this.envAsk ? false : null;
    }
    if (ask !== this.envAsk) return null;
    const lux = this.tables.places[place].lux;
    this.env = place;
    this.envScale = lux / (Math.PI * Math.max(pano.meanY, 1e-6));
    this.walls.visible = false;
    this.scene.environment = pano.tex;
    this.scene.background = pano.tex;
    this.applyEnvExposure();
    this.setEnvironmentRotation(this.envRot, this.envTilt);
    return true;
  }

  setEnvironmentRotation(rot, tilt) {
    this.envRot = rot;
    this.envTilt = tilt;
    const e = new THREE.Euler((tilt * Math.PI) / 180, (rot * Math.PI) / 180, 0, 'YXZ');
    this.scene.environmentRotation.copy(e);
    this.scene.backgroundRotation.copy(e);
    this.changed('env');
  }

  setEnvironmentEv(ev) {
    this.envEv = ev;
    this.applyEnvExposure();
  }

  applyEnvExposure() {
    const lux = this.env === 'studio' ? 0 : this.tables.places[this.env].lux;
    this.envLux = lux * Math.pow(2, this.envEv);
    const i = this.env === 'studio' ? 0 : placeIntensity(this.envScale, this.envEv, this.cam.shutter);
    this.scene.environmentIntensity = i;
    this.scene.backgroundIntensity = i;
    this.changed('env');
  }

  // ---- objects -----------------------------------------------------------------------

  loadPropObject(key) {
    if (!this.propCache.has(key)) {
      const entry = this.tables.props[key] || {};
      const url = this.catalogBase + 'props/' + key + '/' + propFile(key, entry);
      const p = new GLTFLoader().loadAsync(url).then((g) => {
        const root = g.scene;
        root.traverse((o) => {
          if (!o.isMesh) return;
          const mats = Array.isArray(o.material) ? o.material : [o.material];
          const lit = mats.map((m) => (m.isMeshBasicMaterial ? new THREE.MeshStandardMaterial({ map: m.map, color: m.color, roughness: 0.7 }) : m));
          o.material = Array.isArray(o.material) ? lit : lit[0];
          o.castShadow = o.receiveShadow = true;
          if (entry.room) for (const m of lit) { m.clippingPlanes = [ROOM_CLIP]; }
        });
        if (entry.size || entry.height) {
          root.updateMatrixWorld(true);
          const drop = [];
          root.traverse((o) => {
            if (!o.isMesh) return;
            const g2 = o.geometry;
            const tris = (g2.index ? g2.index.count : g2.attributes.position.count) / 3;
            g2.computeBoundingBox();
            const s = g2.boundingBox.getSize(new THREE.Vector3());
            const big = Math.max(s.x, s.y, s.z), small = Math.min(s.x, s.y, s.z);
            if (tris <= 2 && small < 1e-4 * big) drop.push(o);
          });
          for (const o of drop) o.removeFromParent();
          const box = new THREE.Box3().setFromObject(root);
          const size = box.getSize(new THREE.Vector3());
          const k = entry.height ? entry.height / Math.max(1e-6, size.y) : entry.size / Math.max(1e-6, size.x, size.y, size.z);
          root.scale.multiplyScalar(k);
          root.updateMatrixWorld(true);
          const b2 = new THREE.Box3().setFromObject(root);
          const c = b2.getCenter(new THREE.Vector3());
          root.position.x -= c.x;
          root.position.z -= c.z;
          root.position.y -= b2.min.y;
        }
        return root;
      });
      p.catch(() => this.propCache.delete(key));
      this.propCache.set(key, p);
    }
    return this.propCache.get(key);
  }

  addProp(state = {}) {
    const s = { id: state.id || `objeto${this.propCounter++}`, prop: state.prop || 'metal_stool_02',
      pos: state.pos ? [...state.pos] : [0.9, 0, 0.6], rot: state.rot || 0 };
    if (state.kit) s.kit = state.kit;
    const item = new PropItem(s, this);
    this.props.push(item);
    this.scene.add(item.group);
    this.changed('scene');
    return item;
  }

  removeProp(item) {
    this.props = this.props.filter((p) => p !== item);
    item.dispose();
    this.changed('scene');
  }

  // Places a room kit; answers the place to switch to (when unlocked), else
  // null. A kit that cannot be built throws before the scene changes.
  placeKit(key, unlocked = () => true) {
    const kit = Object.prototype.hasOwnProperty.call(this.tables.kits, key) ? this.tables.kits[key] : null;
    if (!kit) return null;
    const problem = kitProblem(kit, this.tables);
    if (problem) throw new Error(problem);
    for (const p of this.props.filter((x) => x.state.kit)) this.removeProp(p);
    for (const [prop, pos, rot] of kit.items) {
      this.addProp({ prop, pos: this.fromSubject(pos), rot: (rot || 0) + this.subjectRot, kit: key });
    }
    this.setBackdrop('none');
    return kit.place && kit.place !== this.env && unlocked('env', kit.place) ? kit.place : null;
  }

  // A whole room from the remote catalogue, around the model.
  async placeRoom(key) {
    const entry = this.tables.props[key];
    for (const p of this.props.filter((x) => this.tables.props[x.state.prop]?.room && x.state.prop !== key)) this.removeProp(p);
    const item = this.addProp({ prop: key, pos: [...this.subjectPos], rot: (entry.rot || 0) + this.subjectRot });
    await item.ready;
    if (item.error || !item.group.children.length) {
      this.removeProp(item);
      throw new Error('Não consegui carregar o cômodo (sem internet?).');
    }
    const box = new THREE.Box3();
    item.group.updateMatrixWorld(true);
    const inv = new THREE.Matrix4().makeRotationY((-this.subjectRot * Math.PI) / 180);
    const pts = new THREE.Box3().setFromObject(item.group);
    for (const corner of [[pts.min.x, pts.min.z], [pts.min.x, pts.max.z], [pts.max.x, pts.min.z], [pts.max.x, pts.max.z]]) {
      const v = new THREE.Vector3(corner[0] - this.subjectPos[0], 0, corner[1] - this.subjectPos[2]).applyMatrix4(inv);
      box.expandByPoint(v);
    }
    const back = entry.back ?? 1.3;
    const shift = this.fromSubject([-(box.min.x + box.max.x) / 2, 0, -back - box.min.z]);
    item.state.pos = [item.state.pos[0] + shift[0] - this.subjectPos[0], 0, item.state.pos[2] + shift[2] - this.subjectPos[2]];
    item.update();
    const depth = box.max.z - box.min.z;
    const front = depth - back - 0.35;
    const camM = this.toSubject(this.cam.pos);
    if (camM[2] > front) {
      const tgt = this.toSubject(this.cam.target);
      const k = (front - tgt[2]) / Math.max(1e-6, camM[2] - tgt[2]);
      const p = [tgt[0] + (camM[0] - tgt[0]) * k, camM[1], front];
      this.cam.pos = this.fromSubject(p);
      this.applyCamera();
    }
    this.setBackdrop('none');
    return `${entry.label}: o modelo já está dentro. Luz de dentro de casa é fraca: suba o ISO ou use as suas luzes.`;
  }

  // ---- lamps -------------------------------------------------------------------------

  addFixture(state = {}) {
    const s = newLightState(state, this.counter++);
    const f = new LightFixture(s, this);
    this.fixtures.push(f);
    this.scene.add(f.group);
    this.updateAimers();
    this.changed('scene');
    return f;
  }

  removeFixture(f) {
    this.fixtures = this.fixtures.filter((x) => x !== f);
    f.dispose();
    for (const o of this.fixtures) if (o.state.aimAt === f.state.id) o.state.aimAt = null;
    this.changed('scene');
  }

  clearFixtures() {
    for (const f of this.fixtures) f.dispose();
    this.fixtures = [];
    this.changed('scene');
  }

  aimPoint(key) { return aimTarget(key, this.subjectFrame()); }

  // Lamps that follow a reflector aim at its face's centre.
  updateAimers() {
    for (const f of this.fixtures) {
      const id = f.state.aimAt;
      if (!id) continue;
      const tool = this.fixtures.find((x) => x.state.id === id && x.isTool);
      if (!tool) { f.state.aimAt = null; continue; }
      f.state.target = tool.face().center;
      f.update(this.cam.shutter);
    }
  }

  // ---- camera --------------------------------------------------------------------------

  applyCamera() {
    const c = this.cam;
    const cam = this.camera;
    cam.aspect = aspectOf(c);
    cam.filmGauge = sensorOf(c.sensor).width;
    cam.setFocalLength(c.focal);
    cam.near = 0.05;
    cam.far = 60;
    cam.position.set(...c.pos);
    cam.up.set(0, 1, 0);
    cam.lookAt(new THREE.Vector3(...c.target));
    cam.fStop = c.fNumber;
    cam.apertureBlades = 7;
    cam.focusDistance = focusDistance(c, this.subjectHead);
    cam.updateProjectionMatrix();
    cam.updateMatrixWorld(true);
    for (const f of this.fixtures) f.update(c.shutter);
    if (this.env !== 'studio') this.applyEnvExposure();
  }

  meter() {
    const faces = {};
    for (const f of this.fixtures) if (f.isTool) faces[f.state.id] = f.face();
    return runMeter({ lamps: this.fixtures.map((f) => f.state), eye: this.subjectHead, camPos: this.cam.pos,
      shutter: this.cam.shutter, ambientLux: this.envLux, faces });
  }

  // ---- the model ------------------------------------------------------------------------

  updateEyes() {
    this.subjectHead = this.fromSubject(this.eyeLocal);
  }

  setSubjectPlace(pos, rot = this.subjectRot) {
    this.subjectPos = [pos[0], 0, pos[2]];
    this.subjectRot = rot;
    this.subject.position.set(pos[0], 0, pos[2]);
    this.subject.rotation.set(0, (rot * Math.PI) / 180, 0);
    this.subject.updateMatrixWorld(true);
    this.updateEyes();
    this.cam.focus === 'auto' && this.applyCamera();
  }

  setSubjectVisible(v) {
    this.showSubject = v;
    this.subject.visible = v;
    this.changed('scene');
  }

  async modelObject(key) {
    if (key === 'bust') return loadBust('./models/');
    if (key.startsWith('custom:')) {
      const rec = await localModels.get(key.slice(7));
      if (!rec) throw new Error('modelo importado não está neste computador');
      return normalise(await parseModel(rec.ext, rec.bytes));
    }
    if (key.startsWith('team:')) {
      if (!this.teamModel) throw new Error('modelo da equipe sem servidor');
      const { ext, bytes } = await this.teamModel(key.slice(5));
      return normalise(await parseModel(ext, bytes));
    }
    const g = await new GLTFLoader().loadAsync(this.catalogBase + 'characters/' + key + '/scene.gltf');
    return normalise(g.scene);
  }

  // Loads a model; custom and team models fall back to the bust, a catalogue
  // model that fails keeps the current one (the error goes to the caller).
  async setCharacter(key) {
    let k = key;
    const known = k === 'bust' || this.tables.characters[k] || k.startsWith('custom:') || k.startsWith('team:');
    if (!known) k = 'bust';
    this.loadingCharacter = k;
    let loaded;
    try {
      loaded = await this.modelObject(k);
    } catch (e) {
      if (k.startsWith('custom:') || k.startsWith('team:')) {
        k = 'bust';
        this.loadingCharacter = k;
        loaded = await loadBust('./models/');
        this.fallbackError = e;
      } else {
        if (this.loadingCharacter === k) this.loadingCharacter = null;
        throw e;
      }
    }
    if (this.loadingCharacter !== k) return false;
    this.loadingCharacter = null;
    this.character = k;
    for (const c of [...this.subject.children]) {
      this.subject.remove(c);
      c.traverse((o) => o.geometry?.dispose());
    }
    this.subject.add(loaded.object);
    this.subject.visible = this.showSubject;
    this.rig = loaded.rig;
    this.eyeLocal = loaded.eye;
    const pose = this.pendingPose;
    this.pendingPose = null;
    if (this.rig) {
      if (pose && pose.bones && Object.keys(pose.bones).length) {
        this.rig.load(pose.bones);
        this.posePreset = pose.preset || 'custom';
      } else {
        this.posePreset = pose?.preset || 'natural';
        this.rig.applyPose(this.posePreset === 'custom' ? 'natural' : this.posePreset);
        if (this.posePreset === 'custom') this.posePreset = 'natural';
      }
      this.eyeLocal = this.rig.eyes();
    } else {
      this.posePreset = null;
    }
    loaded.object.traverse((o) => { if (o.isMesh) o.userData.owner = 'subject'; });
    this.updateEyes();
    this.applyCamera();
    this.changed('scene');
    this.onChange();
    return true;
  }

  loadSubject() { return this.setCharacter(this.character); }

  setPose(key) {
    if (!this.rig) return false;
    this.rig.applyPose(key);
    this.posePreset = key;
    this.eyeLocal = this.rig.eyes();
    this.updateEyes();
    this.changed('scene');
    return true;
  }

  poseEdited() {
    this.posePreset = 'custom';
    this.rig.rebake();
    this.eyeLocal = this.rig.eyes();
    this.updateEyes();
    this.changed('scene');
  }

  get pose() {
    if (!this.rig) return null;
    return { preset: this.posePreset || 'natural', bones: this.posePreset === 'custom' ? this.rig.save() : null };
  }

  // ---- the set ------------------------------------------------------------------------------

  toJson() { return buildSet(this); }

  // Applies a set; false when it is not an "orlumen-set". Sets from outside
  // are checked member by member first.
  fromJson(raw) {
    const set = cleanSet(raw, { camera: this.cam, anim: this.anim, props: this.tables.props, places: this.tables.places,
      characters: this.tables.characters });
    if (!set) return false;
    this.modelLoad = null;
    this.clearFixtures();
    this.setSubjectPlace(set.subjectPos, set.subjectRot);
    for (const s of set.fixtures) this.addFixture(s);
    this.cam = cleanCamera(set.camera, { ...CAMERA_DEFAULTS(), ...this.cam });
    this.applyCamera();
    this.setBackdrop(set.backdrop);
    for (const p of [...this.props]) this.removeProp(p);
    for (const p of set.props) this.addProp({ id: p.id || undefined, prop: p.prop, pos: p.pos, rot: p.rot });
    this.setSubjectVisible(set.subject);
    this.anim = set.anim;
    if (set.character === this.character && !this.loadingCharacter) {
      if (set.pose && this.rig) {
        if (set.pose.bones && Object.keys(set.pose.bones).length) {
          this.rig.load(set.pose.bones);
          this.posePreset = set.pose.preset || 'custom';
          this.eyeLocal = this.rig.eyes();
          this.updateEyes();
        } else {
          this.setPose(set.pose.preset || 'natural');
        }
      }
    } else {
      this.pendingPose = set.pose;
      // The page tells the player when this model cannot be shown.
      const promise = this.setCharacter(set.character);
      promise.catch(() => {});
      this.modelLoad = { key: set.character, promise };
    }
    this.envTilt = set.envTilt;
    this.envEv = set.envEv;
    this.updateAimers();
    this.setEnvironment(set.env, set.envRot).then(() => this.onChange());
    this.changed('scene');
    return true;
  }
}

export { KITS, PLACES };
