// The studio view: the setup view where lamps, objects, the model and the
// camera are placed, the path-traced viewfinder, the meter, the camera panel,
// the inspectors and the library.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { TransformControls } from 'three/examples/jsm/controls/TransformControls.js';
import { RectAreaLightUniformsLib } from 'three/examples/jsm/lights/RectAreaLightUniformsLib.js';
import { FullScreenQuad } from 'three/examples/jsm/postprocessing/Pass.js';
import { WebGLPathTracer } from 'three-gpu-pathtracer';
import * as X from '../exposure.js';
import { PLACES, PROPS, KITS, CHARACTERS, SCHEMES, BUST_LABEL, TABLE_TOP, mergeCatalog } from '../catalog.js';
import { powerFromSlider, sliderFromPower, powerText, libraryPlace } from '../lamps.js';
import { sceneFile, sceneFileName, setFromFileText, schemeSet } from '../setjson.js';
import { POSES, POSE, CUSTOM_POSE_LABEL, JOINT_LABEL } from '../rignames.js';
import { StudioScene } from '../scene/studio-scene.js';
import { localModels, readImport } from '../scene/characters.js';
import { studioMarkup, lampInspector } from './studio-layout.js';
import { toast, errorText, form } from './frame.js';
import { esc, count, fixed } from '../util/format.js';
import { saveFile, chooseFile } from './save.js';
import { Outputs } from './output-ui.js';
import { Game } from './game.js';
import { analyseSet } from '../levels.js';
import { samplePath } from '../output.js';

export const LIVE_SAMPLES = 96;
const $ = (id) => document.getElementById(id);
const V = (a) => new THREE.Vector3(...a);

export class StudioPage {
  constructor({ catalogBase, fast = false }) {
    this.catalogBase = catalogBase;
    // Page tests on software rendering trace a quarter of the pixels.
    this.fast = fast;
    this.tables = {
      props: structuredClone(PROPS), places: structuredClone(PLACES), kits: structuredClone(KITS),
      characters: structuredClone(CHARACTERS),
    };
    this.remoteUnlock = null;
    this.api = null;
    this.selection = null;      // a fixture, a prop, 'subject' or {joint}
    this.camGizmo = null;       // 'pos' | 'target' | null
    this.mode = 'translate';
    this.posing = false;
    this.sceneChanged = true;
    this.setupDirty = true;
    this.busy = false;
    this.lastPhoto = null;
    this.mission = null;
    this.locks = { check: () => true, unlocked: () => true };  // the game's, once it starts
    this.marks = () => {};
    this.listeners = [];
  }

  // Start-up steps 1 to 4.
  async start(view) {
    await this.readCatalog();
    this.view = view;
    view.innerHTML = studioMarkup(this.tables);
    this.studio = new StudioScene({ catalogBase: this.catalogBase, tables: this.tables, teamModel: (id) => this.fetchTeamModel(id) });
    this.studio.onScene = (kind) => this.onStudio(kind);
    this.studio.onChange = () => this.onModelOrPlace();
    this.buildRenderers();
    this.game = new Game(this);
    this.game.start();
    this.fillLists();
    this.bindPanels();
    this.outputs = new Outputs(this);
    this.outputs.build();
    this.buildPath();
    this.loadModel('bust', true);
    const face = this.studio.aimPoint('face');
    this.studio.addFixture({ id: 'principal', modifier: 'softbox6090', power: 160, pos: [-1.1, 2.05, 1.15], target: face, aim: 'face' });
    this.studio.addFixture({ id: 'fundo', modifier: 'reflector', power: 40, pos: [0, 0.9, -1.4], target: this.studio.aimPoint('back'), aim: 'back' });
    this.resize();
    this.cameraChanged();
    window.addEventListener('resize', () => this.resize());
    for (const ev of ['pointerdown', 'pointermove', 'wheel', 'keydown', 'input', 'change', 'click', 'resize'])
      window.addEventListener(ev, () => { this.setupDirty = true; }, true);
    this.marks(document);
    requestAnimationFrame(() => this.frame());
    return this;
  }

  // What the missions test: the set analysis of the studio now.
  analysis() {
    const st = this.studio;
    const r = st.meter();
    const H = Object.fromEntries(r.list.map((x) => [x.id, x.H]));
    return analyseSet({ lamps: st.fixtures.map((f) => f.state), H, subject: { pos: st.subjectPos, rot: st.subjectRot, eye: st.eyeLocal },
      backdrop: st.backdrop, env: st.env, cam: st.cam, anim: st.anim, total: r.total, ambient: r.ambient });
  }

  // A set from elsewhere (another player's photo): applied, selection cleared.
  applySet(set) {
    if (!this.studio.fromJson(set)) throw new Error('não é uma cena do Orlumen');
    this.afterSet();
  }

  async readCatalog() {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 4000);
    try {
      const r = await fetch(this.catalogBase + 'catalog.json', { cache: 'no-cache', signal: ctl.signal });
      if (!r.ok) return;
      const remote = await r.json();
      this.remoteUnlock = mergeCatalog(remote, this.tables);
      this.catalogLoaded = true;
    } catch { /* the built-in catalogues stay */ } finally {
      clearTimeout(timer);
    }
  }

  // ---- renderers ---------------------------------------------------------------

  buildRenderers() {
    RectAreaLightUniformsLib.init();
    const setup = new THREE.WebGLRenderer({ antialias: true });
    setup.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    setup.shadowMap.enabled = true;
    setup.shadowMap.type = THREE.VSMShadowMap;
    setup.toneMapping = THREE.NeutralToneMapping;
    setup.localClippingEnabled = true;
    $('st-setup').appendChild(setup.domElement);
    this.setup = setup;
    this.setupCam = new THREE.PerspectiveCamera(45, 1, 0.05, 80);
    this.setupCam.position.set(4.2, 3.4, 5.4);
    this.orbit = new OrbitControls(this.setupCam, setup.domElement);
    this.orbit.enableDamping = true;
    this.orbit.target.set(0, 1.1, -0.3);
    this.orbit.update();
    this.work = new THREE.HemisphereLight(0xd8dcff, 0x202024, 1);

    // Helpers drawn over the set.
    this.helpers = new THREE.Scene();
    this.anchor = new THREE.Object3D();
    this.helpers.add(this.anchor);
    this.gizmo = new TransformControls(this.setupCam, setup.domElement);
    this.gizmo.setSize(0.8);
    this.gizmo.addEventListener('dragging-changed', (e) => { this.orbit.enabled = !e.value; this.dragging = e.value; });
    this.gizmo.addEventListener('objectChange', () => this.onGizmo());
    this.helpers.add(this.gizmo.getHelper());
    this.frustumCam = new THREE.PerspectiveCamera(30, 2 / 3, 0.05, 0.45);
    this.frustum = new THREE.CameraHelper(this.frustumCam);
    this.helpers.add(this.frustum);
    this.camBox = new THREE.Mesh(new THREE.BoxGeometry(0.32, 0.26, 0.4), new THREE.MeshBasicMaterial({ visible: false }));
    this.camBox.userData.pick = 'pos';
    this.targetBall = new THREE.Mesh(new THREE.SphereGeometry(0.045, 16, 12), new THREE.MeshBasicMaterial({ color: 0xa78bfa }));
    this.targetBall.userData.pick = 'target';
    this.aimLine = new THREE.Line(new THREE.BufferGeometry().setFromPoints([new THREE.Vector3(), new THREE.Vector3()]),
      new THREE.LineBasicMaterial({ color: 0xb98cff }));
    this.aimLine.visible = false;
    this.handles = new THREE.Group();
    this.helpers.add(this.camBox, this.targetBall, this.aimLine, this.handles);

    const vf = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
    vf.setPixelRatio(Math.min(1.5, window.devicePixelRatio || 1));
    vf.toneMapping = THREE.NeutralToneMapping;
    vf.outputColorSpace = THREE.SRGBColorSpace;
    $('st-vf').appendChild(vf.domElement);
    this.vf = vf;
    const tracer = new WebGLPathTracer(vf);
    tracer.bounces = 4;
    tracer.minSamples = 1;
    tracer.renderDelay = 0;
    tracer.fadeDuration = 0;
    tracer.dynamicLowRes = true;
    tracer.lowResScale = 0.35;
    tracer.tiles.set(3, 3);
    if (this.fast) tracer.renderScale = 0.5;
    // White balance and grain as a display step after accumulation, before
    // the tone mapping.
    this.post = new FullScreenQuad(new THREE.ShaderMaterial({
      uniforms: { map: { value: null }, wb: { value: new THREE.Vector3(1, 1, 1) }, grain: { value: 0 }, exposure: { value: 1 } },
      vertexShader: 'varying vec2 vUv; void main() { vUv = uv; gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0); }',
      fragmentShader: `uniform sampler2D map; uniform vec3 wb; uniform float grain; uniform float exposure; varying vec2 vUv;
        float grainHash(uvec2 p) {
          uint n = (p.x * 1664525u) ^ (p.y * 1013904223u);
          n ^= n >> 16u; n *= 0x7feb352du; n ^= n >> 15u; n *= 0x846ca68bu; n ^= n >> 16u;
          return float(n & 0xffffu) / 65535.0 - 0.5;
        }
        void main() {
          vec4 c = texture2D(map, vUv);
          vec3 col = c.rgb * wb;
          if (grain > 0.0) {
            float h = grainHash(uvec2(gl_FragCoord.xy));
            vec3 E = max(col * exposure, 0.0);
            col = max(E + h * grain * sqrt(E * 0.18 + 1e-4), 0.0) / exposure;
          }
          gl_FragColor = vec4(col, 1.0);
          #include <tonemapping_fragment>
          #include <colorspace_fragment>
        }`,
      depthTest: false, depthWrite: false, blending: THREE.NoBlending, toneMapped: true,
    }));
    tracer.renderToCanvasCallback = (target, renderer) => {
      this.post.material.uniforms.map.value = target.texture;
      const auto = renderer.autoClear;
      renderer.autoClear = false;
      this.post.render(renderer);
      renderer.autoClear = auto;
    };
    this.tracer = tracer;
    this.bindViewfinder();
    this.bindSetupPointer();
  }

  resize() {
    const box = $('st-vf-box');
    const holder = $('st-setup');
    if (!box || !holder || !this.setup) return;
    const a = X.aspectOf(this.studio.cam);
    const avail = box.parentElement.clientWidth - 2;
    let w = Math.max(60, avail), h = Math.round(w / a);
    const maxH = Math.max(120, Math.round(window.innerHeight * 0.5));
    if (h > maxH) { h = maxH; w = Math.round(h * a); }
    $('st-vf').style.width = w + 'px';
    $('st-vf').style.height = h + 'px';
    this.vf.setSize(w, h, true);
    const sw = Math.max(100, holder.clientWidth), sh = Math.max(100, holder.clientHeight);
    this.setup.setSize(sw, sh, true);
    this.setupCam.aspect = sw / sh;
    this.setupCam.updateProjectionMatrix();
    this.studio.camera.aspect = a;
    this.studio.camera.updateProjectionMatrix();
    if (!this.busy) this.tracer.updateCamera();
    this.setupDirty = true;
    this.placeFocusMarker();
  }

  // ---- the live loop ------------------------------------------------------------------

  frame() {
    requestAnimationFrame(() => this.frame());
    if (this.orbit.update()) this.setupDirty = true;
    if (this.sceneChanged) this.setupDirty = true;
    const shown = this.view.classList.contains('on');
    if (this.setupDirty && shown) this.drawSetup();
    // Another view in front: the image waits (nobody sees it refine).
    if (this.busy || !shown) return;
    if (this.sceneChanged) {
      this.sceneChanged = false;
      this.tracer.setScene(this.studio.scene, this.studio.camera);
      this.tracerReady = true;
    }
    if (this.tracerReady && this.tracer.samples < LIVE_SAMPLES) {
      const before = Math.floor(this.tracer.samples);
      for (let i = 0; i < 9 && Math.floor(this.tracer.samples) === before; i++) {
        this.tracer.renderSample();
        if (this.tracer.isCompiling) break;
      }
    }
    const n = Math.floor(this.tracer.samples);
    const el = $('st-count');
    const text = count(n, 'amostra');
    if (el.textContent !== text) el.textContent = text;
  }

  // bare: without the helpers (gizmo, camera, path), as the set sheet shows it.
  drawSetup(bare = false) {
    this.setupDirty = false;
    const s = this.setup;
    const cam = this.studio.cam;
    this.work.intensity = X.workLight(cam);
    s.toneMappingExposure = X.setupExposure(cam);
    this.studio.scene.add(this.work);
    s.autoClear = true;
    s.render(this.studio.scene, this.setupCam);
    this.studio.scene.remove(this.work);
    if (bare) return;
    s.autoClear = false;
    s.clearDepth();
    s.render(this.helpers, this.setupCam);
    s.autoClear = true;
  }

  // What each kind of change does.
  onStudio(kind) {
    this.setupDirty = true;
    if (kind === 'scene') { this.sceneChanged = true; this.drawMeter(); return; }
    if (this.busy) return;
    if (kind === 'lights') { if (!this.sceneChanged) this.tracer.updateLights(); this.drawMeter(); }
    if (kind === 'materials' && !this.sceneChanged) this.tracer.updateMaterials();
    if (kind === 'env') { if (!this.sceneChanged) this.tracer.updateEnvironment(); this.drawMeter(); }
    if (kind === 'camera' && !this.sceneChanged) this.tracer.updateCamera();
  }

  lampChanged(f) {
    f?.update(this.studio.cam.shutter);
    this.studio.updateAimers();
    this.onStudio('lights');
    this.drawAimLine();
  }

  cameraChanged() {
    const st = this.studio;
    st.applyCamera();
    const cam = st.cam;
    this.frustumCam.position.set(...cam.pos);
    this.frustumCam.lookAt(V(cam.target));
    this.frustumCam.fov = st.camera.fov;
    this.frustumCam.aspect = st.camera.aspect;
    this.frustumCam.updateProjectionMatrix();
    this.frustum.update();
    this.camBox.position.set(...cam.pos);
    this.camBox.quaternion.copy(this.frustumCam.quaternion);
    this.targetBall.position.set(...cam.target);
    this.targetBall.visible = Boolean(this.camGizmo) || st.anim.keys.length > 0;
    this.vf.toneMappingExposure = X.toneExposure(cam);
    const wb = X.whiteBalance(cam.wb, cam.tint);
    this.post.material.uniforms.wb.value.set(...wb);
    this.post.material.uniforms.grain.value = X.grainStrength(cam.iso);
    this.post.material.uniforms.exposure.value = X.toneExposure(cam);
    if (!this.busy && !this.sceneChanged) this.tracer.updateCamera();
    this.placeFocusMarker();
    this.drawCameraPanel();
    this.onStudio('lights');
    this.setupDirty = true;
  }

  // ---- the meter box --------------------------------------------------------------------

  drawMeter() {
    if (!this.studio) return;
    const st = this.studio;
    const cam = st.cam;
    const r = st.meter();
    this.lastReading = r;
    const nm = X.meteredF(r.total, cam.iso);
    $('st-meter-read').textContent = r.total > 0 ? X.readingLabel(nm) : 'sem luz';
    $('st-meter-cam').textContent = `${X.fLabel(cam.fNumber)} · ${X.isoLabel(cam.iso)}`;
    const box = X.exposureBox(X.exposureError(r.total, cam.iso, cam.fNumber));
    const ev = $('st-meter-ev');
    ev.textContent = box.text;
    ev.className = box.cls;
    const lamps = st.fixtures.map((f) => f.state);
    const lines = X.meterLines(r, lamps, cam.iso, this.tables.places[st.env]?.label || '', st.envLux);
    const sel = this.selection?.state?.id;
    $('st-meter-lines').innerHTML = lines.map((l) => `<li class="${l.id !== null && l.id === sel ? 'sel' : ''}"><span>${esc(l.text)}</span><b>${esc(l.value)}</b></li>`).join('');
    this.listeners.forEach((fn) => fn('meter'));
  }

  // ---- viewfinder -------------------------------------------------------------------------

  bindViewfinder() {
    const el = $('st-vf');
    let down = null;
    el.addEventListener('pointerdown', (e) => {
      if (this.busy) return;
      down = { x: e.clientX, y: e.clientY, moved: false, target: [...this.studio.cam.target] };
      el.setPointerCapture(e.pointerId);
    });
    el.addEventListener('pointermove', (e) => {
      // A move without the button held is the pointer passing over, not the
      // press going on: it neither turns the camera nor spoils a click.
      if (!down || this.busy || !(e.buttons & 1)) return;
      const dx = e.clientX - down.x, dy = e.clientY - down.y;
      if (!down.moved && Math.hypot(dx, dy) <= 4) return;
      down.moved = true;
      const cam = this.studio.cam;
      const c = this.studio.camera;
      const vfov = (c.fov * Math.PI) / 180;
      const hfov = 2 * Math.atan(Math.tan(vfov / 2) * c.aspect);
      const rect = el.getBoundingClientRect();
      const d = V(down.target).sub(V(cam.pos));
      const dist = d.length();
      let yaw = Math.atan2(d.x, d.z), pitch = Math.asin(Math.max(-1, Math.min(1, d.y / dist)));
      yaw -= (dx / rect.width) * hfov;
      pitch -= (dy / rect.height) * vfov;
      const lim = Math.PI / 2 - 0.15;
      pitch = Math.max(-lim, Math.min(lim, pitch));
      const t = V(cam.pos).add(new THREE.Vector3(Math.sin(yaw) * Math.cos(pitch), Math.sin(pitch), Math.cos(yaw) * Math.cos(pitch)).multiplyScalar(dist));
      cam.target = [t.x, t.y, t.z];
      this.cameraChanged();
    });
    el.addEventListener('pointerup', (e) => {
      if (!down) return;
      const wasClick = !down.moved;
      down = null;
      if (wasClick && this.studio.cam.focus === 'point' && !this.busy) this.focusAt(e);
    });
    el.addEventListener('wheel', (e) => {
      e.preventDefault();
      const cam = this.studio.cam;
      const lens = X.lensOf(cam.lens);
      const f = Math.round(cam.focal * (e.deltaY > 0 ? 0.95 : 1.05));
      cam.focal = lens ? Math.min(lens.max, Math.max(lens.min, f)) : f;
      this.cameraChanged();
    }, { passive: false });
  }

  focusAt(e) {
    const rect = $('st-vf').getBoundingClientRect();
    const ndc = new THREE.Vector2(((e.clientX - rect.left) / rect.width) * 2 - 1, -((e.clientY - rect.top) / rect.height) * 2 + 1);
    const ray = new THREE.Raycaster();
    ray.setFromCamera(ndc, this.studio.camera);
    const hits = ray.intersectObjects(this.studio.scene.children, true).filter((h) => h.object.isMesh && h.object.visible && !h.object.userData.helperLine);
    if (!hits.length) return;
    const p = hits[0].point;
    const cam = this.studio.cam;
    cam.focusPoint = [p.x, p.y, p.z];
    this.cameraChanged();
    toast(`Foco a ${fixed(p.distanceTo(V(cam.pos)), 2)} m`);
  }

  placeFocusMarker() {
    const m = $('st-focus');
    if (!m || !this.studio) return;
    const cam = this.studio.cam;
    const p = cam.focus === 'point' && cam.focusPoint ? cam.focusPoint : cam.focus === 'auto' ? this.studio.subjectHead : null;
    if (!p) { m.hidden = true; return; }
    const v = V(p).project(this.studio.camera);
    if (Math.abs(v.x) > 1 || Math.abs(v.y) > 1 || v.z > 1) { m.hidden = true; return; }
    const el = $('st-vf');
    m.hidden = false;
    m.style.left = el.offsetLeft + ((v.x + 1) / 2) * el.clientWidth + 'px';
    m.style.top = el.offsetTop + ((1 - v.y) / 2) * el.clientHeight + 'px';
  }

  // ---- selection and gizmos ---------------------------------------------------------------

  bindSetupPointer() {
    const el = this.setup.domElement;
    let down = null;
    el.addEventListener('pointerdown', (e) => { if (e.button === 0) down = { x: e.clientX, y: e.clientY }; });
    el.addEventListener('pointerup', (e) => {
      if (!down || e.button !== 0) return;
      const moved = Math.hypot(e.clientX - down.x, e.clientY - down.y) > 4;
      down = null;
      if (moved || this.dragging || this.gizmo.axis) return;
      this.pick(e);
    });
    window.addEventListener('keydown', (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const t = e.target;
      if (t && (t.isContentEditable || ['INPUT', 'SELECT', 'TEXTAREA'].includes(t.tagName))) return;
      if (!this.view.classList.contains('on')) return;
      if (e.key === 'w' || e.key === 'W') this.setMode('translate');
      if (e.key === 'e' || e.key === 'E') this.setMode('rotate');
    });
    $('st-mode-move').addEventListener('click', () => this.setMode('translate'));
    $('st-mode-rotate').addEventListener('click', () => this.setMode('rotate'));
    $('st-top').addEventListener('click', () => { this.setupCam.position.set(0, 9, 0.01); this.orbit.target.set(0, 0, -0.3); this.orbit.update(); });
    $('st-persp').addEventListener('click', () => { this.setupCam.position.set(4.2, 3.4, 5.4); this.orbit.target.set(0, 1.1, -0.3); this.orbit.update(); });
  }

  setMode(mode) {
    this.mode = mode;
    $('st-mode-move').classList.toggle('on', mode === 'translate');
    $('st-mode-rotate').classList.toggle('on', mode === 'rotate');
    this.attachGizmo();
  }

  pick(e) {
    const rect = this.setup.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector2(((e.clientX - rect.left) / rect.width) * 2 - 1, -((e.clientY - rect.top) / rect.height) * 2 + 1);
    const ray = new THREE.Raycaster();
    ray.setFromCamera(ndc, this.setupCam);
    if (this.posing) {
      const h = ray.intersectObjects(this.handles.children, false)[0];
      if (h) { this.select({ joint: h.object.userData.joint }); return; }
    }
    const camHit = ray.intersectObjects([this.camBox, this.targetBall].filter((o) => o.visible || o === this.camBox), false)[0];
    const objects = [];
    for (const f of this.studio.fixtures) objects.push(...f.meshes());
    for (const p of this.studio.props) p.group.traverse((o) => { if (o.isMesh) objects.push(o); });
    if (this.studio.subject.visible) this.studio.subject.traverse((o) => { if (o.isMesh) objects.push(o); });
    const hit = ray.intersectObjects(objects, false)[0];
    if (camHit && (!hit || camHit.distance < hit.distance)) {
      this.selection = null;
      this.camGizmo = camHit.object.userData.pick;
      this.drawInspector();
      this.attachGizmo();
      this.cameraChanged();
      return;
    }
    if (!hit) {
      this.selection = null;
      this.camGizmo = null;
      this.drawInspector();
      this.attachGizmo();
      this.cameraChanged();
      return;
    }
    let owner = hit.object.userData.owner;
    for (let o = hit.object; !owner && o; o = o.parent) owner = o.userData.owner;
    this.select(owner === 'subject' ? 'subject' : owner);
  }

  select(what) {
    this.selection = what || null;
    this.camGizmo = null;
    this.drawInspector();
    this.attachGizmo();
    this.drawAimLine();
    this.drawMeter();
    this.cameraChanged();
  }

  attachGizmo() {
    const g = this.gizmo;
    g.detach();
    const sel = this.selection;
    g.setSpace('world');
    g.showX = g.showY = g.showZ = true;
    if (this.camGizmo) {
      const p = this.camGizmo === 'pos' ? this.studio.cam.pos : this.studio.cam.target;
      this.anchor.position.set(...p);
      this.anchor.quaternion.identity();
      g.setMode('translate');
      g.attach(this.anchor);
    } else if (sel && sel.state && sel.head) {
      this.anchor.position.copy(sel.head.position);
      this.anchor.quaternion.copy(sel.head.quaternion);
      const vflat = sel.mod.tool === 'vflat';
      g.setMode(this.mode);
      if (this.mode === 'rotate' && vflat) { g.showX = g.showZ = false; }
      g.attach(this.anchor);
    } else if (sel && sel.state && sel.group) {
      this.anchor.position.copy(sel.group.position);
      this.anchor.rotation.set(0, ((sel.state.rot || 0) * Math.PI) / 180, 0);
      g.setMode(this.mode);
      if (this.mode === 'rotate') { g.showX = g.showZ = false; }
      g.attach(this.anchor);
    } else if (sel === 'subject') {
      this.anchor.position.set(...this.studio.subjectPos);
      this.anchor.rotation.set(0, (this.studio.subjectRot * Math.PI) / 180, 0);
      g.setMode(this.mode);
      if (this.mode === 'translate') g.showY = false; else { g.showX = g.showZ = false; }
      g.attach(this.anchor);
    } else if (sel && sel.joint && this.studio.rig) {
      const bone = this.studio.rig.bones[sel.joint];
      const h = this.handles.children.find((x) => x.userData.joint === sel.joint);
      if (bone && h) {
        this.anchor.position.copy(h.position);
        this.anchor.quaternion.copy(bone.getWorldQuaternion(new THREE.Quaternion()));
        this.jointStart = this.anchor.quaternion.clone();
        g.setMode('rotate');
        g.setSpace('local');
        g.attach(this.anchor);
      }
    }
    this.setupDirty = true;
  }

  onGizmo() {
    const st = this.studio;
    const a = this.anchor;
    const sel = this.selection;
    if (this.camGizmo) {
      a.position.y = Math.min(4.2, Math.max(0.2, a.position.y));
      st.cam[this.camGizmo === 'pos' ? 'pos' : 'target'] = a.position.toArray();
      this.cameraChanged();
      return;
    }
    if (sel && sel.state && sel.head) {
      const s = sel.state;
      if (this.gizmo.mode === 'translate') {
        a.position.y = Math.min(3.6, Math.max(0.4, a.position.y));
        s.pos = a.position.toArray();
      } else if (sel.mod.tool === 'vflat') {
        const yaw = new THREE.Euler().setFromQuaternion(a.quaternion, 'YXZ').y;
        const dist = Math.max(0.6, V(s.target).distanceTo(V(s.pos)));
        s.target = [s.pos[0] + Math.sin(yaw) * dist, s.target[1], s.pos[2] + Math.cos(yaw) * dist];
        s.aim = 'free';
        s.aimAt = null;
      } else {
        const fwd = new THREE.Vector3(0, 0, 1).applyQuaternion(a.quaternion);
        const dist = Math.max(0.6, V(s.target).distanceTo(V(s.pos)));
        s.target = V(s.pos).add(fwd.multiplyScalar(dist)).toArray();
        s.aim = 'free';
        s.aimAt = null;
        const plain = new THREE.Object3D();
        plain.position.copy(a.position);
        plain.lookAt(V(s.target));
        const diff = plain.quaternion.clone().invert().multiply(a.quaternion);
        s.roll = Math.round((2 * Math.atan2(diff.z, diff.w) * 180) / Math.PI);
      }
      this.lampChanged(sel);
      this.drawInspector();
      return;
    }
    if (sel && sel.state && sel.group) {
      const s = sel.state;
      if (this.gizmo.mode === 'translate') {
        a.position.y = Math.min(2.5, Math.max(0, a.position.y));
        s.pos = a.position.toArray();
      } else {
        s.rot = Math.round((new THREE.Euler().setFromQuaternion(a.quaternion, 'YXZ').y * 180) / Math.PI);
      }
      sel.update();
      this.showSlider('in-rot', s.rot || 0, `${s.rot || 0}°`);
      this.showSlider('in-oheight', s.pos[1], `${fixed(s.pos[1], 2)} m`);
      this.onStudio('scene');
      return;
    }
    if (sel === 'subject') {
      if (this.gizmo.mode === 'translate') {
        st.setSubjectPlace([a.position.x, 0, a.position.z], st.subjectRot);
        a.position.y = 0;
      } else {
        st.setSubjectPlace(st.subjectPos, Math.round((new THREE.Euler().setFromQuaternion(a.quaternion, 'YXZ').y * 180) / Math.PI));
        this.showSlider('in-srot', st.subjectRot, `${st.subjectRot}°`);
      }
      this.drawHandles();
      this.cameraChanged();
      this.onStudio('scene');
      return;
    }
    if (sel && sel.joint && st.rig) {
      const bone = st.rig.bones[sel.joint];
      const delta = a.quaternion.clone().multiply(this.jointStart.clone().invert());
      this.jointStart = a.quaternion.clone();
      st.rig.rotateWorld(bone, delta);
      st.poseEdited();
      this.drawHandles();
      this.drawInspector();
      this.drawMeter();
    }
  }

  // The camera path in the setup view: a dashed line through 121 samples
  // between the first and last keys, and a marker at each key.
  buildPath() {
    this.pathLine = new THREE.Line(new THREE.BufferGeometry(), new THREE.LineDashedMaterial({ color: 0xa78bfa, dashSize: 0.08, gapSize: 0.05 }));
    this.pathLine.visible = false;
    this.pathKeys = new THREE.Group();
    this.helpers.add(this.pathLine, this.pathKeys);
  }

  drawPath() {
    if (!this.pathLine) return;
    const anim = this.studio.anim;
    for (const c of [...this.pathKeys.children]) { this.pathKeys.remove(c); c.geometry.dispose(); c.material.dispose(); }
    const times = anim.keys.map((k) => k.t);
    if (anim.keys.length >= 2) {
      const t0 = Math.min(...times), t1 = Math.max(...times);
      const pts = [];
      for (let i = 0; i <= 120; i++) pts.push(V(samplePath(anim, t0 + ((t1 - t0) * i) / 120).pos));
      this.pathLine.geometry.dispose();
      this.pathLine.geometry = new THREE.BufferGeometry().setFromPoints(pts);
      this.pathLine.computeLineDistances();
      this.pathLine.visible = true;
    } else {
      this.pathLine.visible = false;
    }
    const selected = this.outputs ? this.outputs.selectedKey : null;
    anim.keys.forEach((k) => {
      const m = new THREE.Mesh(new THREE.SphereGeometry(0.035, 12, 8), new THREE.MeshBasicMaterial({ color: k === selected ? 0xffffff : 0x8b5cf6 }));
      m.position.set(...k.pos);
      this.pathKeys.add(m);
    });
    this.targetBall.visible = Boolean(this.camGizmo) || anim.keys.length > 0;
    this.setupDirty = true;
  }

  drawAimLine() {
    const sel = this.selection;
    if (sel && sel.state && sel.head) {
      this.aimLine.geometry.setFromPoints([V(sel.state.pos), V(sel.state.target)]);
      this.aimLine.visible = true;
    } else {
      this.aimLine.visible = false;
    }
    this.setupDirty = true;
  }

  // ---- inspectors ---------------------------------------------------------------------------

  drawInspector() {
    const el = $('st-inspector');
    const sel = this.selection;
    if (!sel) { el.hidden = true; el.innerHTML = ''; return; }
    el.hidden = false;
    if (sel.state && sel.head) {
      const reflectors = this.studio.fixtures.filter((f) => f.isTool && (f.mod.refl || 0) > 0.1);
      el.innerHTML = lampInspector(sel, reflectors);
      this.bindLampInspector(sel);
      this.marks(el);
      return;
    }
    const st = this.studio;
    if (sel.state && sel.group) {
      el.innerHTML = `<h4>Objeto selecionado <b>${esc(sel.label)}</b></h4>
        <label>Girar <input type="range" id="in-rot" min="-180" max="180" step="1" value="${sel.state.rot || 0}"> <output id="in-rot-v">${sel.state.rot || 0}°</output></label>
        <label>Altura <input type="range" id="in-oheight" min="0" max="2.5" step="0.01" value="${sel.state.pos[1]}"> <output id="in-oheight-v">${fixed(sel.state.pos[1], 2)} m</output></label>
        <button type="button" class="ol-btn" id="in-odelete">Excluir</button>
        <p class="ol-note">Arraste pelas setas na vista de montagem para mudar de lugar.</p>`;
      $('in-rot').addEventListener('input', (e) => { sel.state.rot = Number(e.target.value); $('in-rot-v').textContent = `${sel.state.rot}°`; sel.update(); this.onStudio('scene'); this.attachGizmo(); });
      $('in-oheight').addEventListener('input', (e) => { sel.state.pos[1] = Number(e.target.value); $('in-oheight-v').textContent = `${fixed(sel.state.pos[1], 2)} m`; sel.update(); this.onStudio('scene'); this.attachGizmo(); });
      $('in-odelete').addEventListener('click', () => { st.removeProp(sel); this.select(null); });
      return;
    }
    const rig = st.rig;
    const jointText = sel.joint ? ` · ${esc(JOINT_LABEL[sel.joint])}` : '';
    const hint = rig ? (this.posing ? 'Gire pelos anéis. Clique em outra bolinha para mudar de junta.'
      : 'Mover: arraste pelas setas no chão. Girar (E): vira o modelo. O fotômetro e o foco automático vão junto.')
      : st.character === 'bust' ? 'Mover: arraste pelas setas no chão. Girar (E): vira o modelo. O fotômetro e o foco automático vão junto.'
        : 'Este modelo é um escaneamento numa pose fixa: dá para mover e girar, não para mudar a pose.';
    const poses = rig ? `<label>Pose <select id="in-pose">${POSES.map((p) => `<option value="${p.key}"${st.posePreset === p.key ? ' selected' : ''}>${esc(p.label)}</option>`).join('')}<option value="custom"${st.posePreset === 'custom' ? ' selected' : ''}>${esc(CUSTOM_POSE_LABEL)}</option></select></label>
      <button type="button" class="ol-btn" id="in-posing">${this.posing ? 'Terminar pose' : 'Posar à mão'}</button>` : '';
    el.innerHTML = `<h4>Objeto selecionado <b>Modelo${jointText}</b></h4>
      <label>Girar <input type="range" id="in-srot" min="-180" max="180" step="1" value="${st.subjectRot}"> <output id="in-srot-v">${st.subjectRot}°</output></label>${poses}
      <p class="ol-note">${esc(hint)}</p>`;
    $('in-srot').addEventListener('input', (e) => { st.setSubjectPlace(st.subjectPos, Number(e.target.value)); $('in-srot-v').textContent = `${st.subjectRot}°`; this.drawHandles(); this.cameraChanged(); this.onStudio('scene'); this.attachGizmo(); });
    if (rig) {
      $('in-pose').addEventListener('change', (e) => {
        if (e.target.value === 'custom') return;
        st.setPose(e.target.value);
        this.drawHandles();
        this.cameraChanged();
      });
      $('in-posing').addEventListener('click', () => { this.posing = !this.posing; this.drawHandles(); this.drawInspector(); });
    }
  }

  // An inspector slider and its value, when the inspector shows them.
  showSlider(id, value, text) {
    const el = $(id), out = $(id + '-v');
    if (el) el.value = String(value);
    if (out) out.textContent = text;
  }

  bindLampInspector(f) {
    const s = f.state;
    const mod = () => f.mod;
    const on = (id, ev, fn) => { const el = $(id); if (el) el.addEventListener(ev, fn); };
    const range = () => X.powerRange(mod());
    const showPower = () => {
      const el = $('in-power');
      if (!el) return;
      el.value = String(sliderFromPower(s.power, range()));
      $('in-power-v').textContent = powerText(s.power, mod().continuous);
    };
    showPower();
    on('in-power', 'input', (e) => { s.power = powerFromSlider(Number(e.target.value), range()); $('in-power-v').textContent = powerText(s.power, mod().continuous); this.lampChanged(f); });
    on('in-kelvin', 'input', (e) => { s.kelvin = Number(e.target.value); $('in-kelvin-v').textContent = s.kelvin + ' K'; this.lampChanged(f); });
    on('in-gel', 'change', (e) => {
      if (!this.allowed('gel', e.target.value)) { e.target.value = s.gel; return; }
      s.gel = e.target.value;
      this.lampChanged(f);
    });
    on('in-grid', 'change', (e) => { s.grid = e.target.value; f.build(); this.onStudio('scene'); this.drawMeter(); });
    on('in-zoom', 'input', (e) => { s.zoom = Number(e.target.value); $('in-zoom-v').textContent = s.zoom + '°'; this.lampChanged(f); });
    on('in-height', 'input', (e) => { s.pos[1] = Number(e.target.value); $('in-height-v').textContent = `${fixed(s.pos[1], 2)} m`; this.lampChanged(f); this.attachGizmo(); });
    on('in-toggle', 'click', () => { s.on = !s.on; this.lampChanged(f); this.drawInspector(); });
    on('in-delete', 'click', () => { this.studio.removeFixture(f); this.select(null); });
    on('in-mod', 'change', (e) => {
      const key = e.target.value;
      const next = X.MODIFIER[key];
      if (!this.allowed('modifier', key) || Boolean(next.tool) !== Boolean(mod().tool)) { e.target.value = s.modifier; return; }
      s.modifier = key;
      if (next.zoom && s.zoom === undefined) s.zoom = next.angle;
      if (!next.zoom) delete s.zoom;
      if (!next.grid) s.grid = 'none';
      const [lo, hi] = X.powerRange(next);
      if (!next.tool) s.power = Math.min(hi, Math.max(lo, s.power || lo));
      f.build();
      this.onStudio('scene');
      this.drawInspector();
      this.drawMeter();
    });
    on('in-aim', 'change', (e) => {
      const v = e.target.value;
      if (v === 'free') { s.aim = 'free'; s.aimAt = null; this.drawAimLine(); return; }
      s.roll = 0;
      if (v.startsWith('at:')) {
        s.aimAt = v.slice(3);
        s.aim = null;
        this.studio.updateAimers();
      } else {
        s.aim = v;
        s.aimAt = null;
        s.target = this.studio.aimPoint(v);
      }
      this.lampChanged(f);
      this.attachGizmo();
    });
  }

  // ---- lists and panels ------------------------------------------------------------------------

  allowed(kind, id) {
    return this.locks.check(kind, id);
  }

  fillLists() {
    const env = $('st-env');
    env.innerHTML = Object.entries(this.tables.places).map(([k, v]) => `<option value="${esc(k)}" data-lock="env:${esc(k)}">${esc(v.label)}</option>`).join('');
    this.marks(env);
    this.refreshModelList();
  }

  async refreshModelList() {
    const sel = $('st-model');
    if (!sel) return;
    const local = await localModels.list();
    let team = [];
    if (this.api && this.api.kind === 'server') {
      try { team = await this.api.teamModels(); } catch { team = []; }
    }
    this.teamList = team;
    const opt = (v, label, lock = '') => `<option value="${esc(v)}"${lock ? ` data-lock="${esc(lock)}"` : ''}>${esc(label)}</option>`;
    sel.innerHTML = `<optgroup label="Escaneados">${opt('bust', BUST_LABEL)}${Object.entries(this.tables.characters).map(([k, v]) => opt(k, v.name, 'character:' + k)).join('')}</optgroup>`
      + (local.length ? `<optgroup label="Importados neste computador">${local.map((n) => opt('custom:' + n, n)).join('')}</optgroup>` : '')
      + (this.api?.kind === 'server' && team.length ? `<optgroup label="Da equipe">${team.map((m) => opt('team:' + m.id, m.name + (m.mine ? ' (seu)' : ''))).join('')}</optgroup>` : '');
    sel.value = this.studio.character;
    this.marks(sel);
    this.syncModelControls();
    this.listeners.forEach((fn) => fn('models'));
  }

  syncModelControls() {
    const c = this.studio.character;
    const own = c.startsWith('custom:') || (c.startsWith('team:') && this.teamList?.some((m) => 'team:' + m.id === c && m.mine));
    $('st-remove-model').hidden = !own;
    if ($('st-model').value !== c) $('st-model').value = c;
  }

  modelLabel(key) {
    if (key === 'bust') return BUST_LABEL;
    if (key.startsWith('custom:')) return key.slice(7);
    if (key.startsWith('team:')) return this.teamList?.find((m) => 'team:' + m.id === key)?.name || 'modelo da equipe';
    return this.tables.characters[key]?.name || key;
  }

  async loadModel(key, quiet = false) {
    if (!quiet) toast(`Carregando ${this.modelLabel(key)}…`);
    this.posing = false;
    if (await this.modelOutcome(key, this.studio.setCharacter(key)) && !quiet && this.studio.rig)
      toast('Este modelo tem esqueleto: clique nele para escolher a pose ou posar à mão.');
    this.syncModelControls();
  }

  // Says what went wrong with a model being loaded (a failed catalogue model,
  // or an imported or shared one that fell back to the bust); true when the
  // model asked for is shown.
  async modelOutcome(key, loading) {
    try {
      const shown = await loading;
      const fell = this.studio.fallbackError;
      this.studio.fallbackError = null;
      if (fell && key !== 'bust' && this.studio.character === 'bust') { toast(errorText(fell)); return false; }
      return shown !== false;
    } catch {
      toast('Não consegui carregar o modelo (sem internet?).');
      return false;
    }
  }

  async fetchTeamModel(id) {
    if (!this.api || this.api.kind !== 'server') throw new Error('modelo da equipe sem servidor');
    let m = this.teamList?.find((x) => String(x.id) === String(id));
    if (!m) {
      this.teamList = await this.api.teamModels();
      m = this.teamList.find((x) => String(x.id) === String(id));
    }
    if (!m) throw new Error('modelo da equipe não encontrado');
    const url = await this.api.fileUrl(m.path);
    const r = await fetch(url);
    if (!r.ok) throw new Error('não deu para baixar o modelo');
    return { ext: m.ext, bytes: await r.arrayBuffer() };
  }

  onModelOrPlace() {
    this.sceneChanged = true;
    this.onStudio('env');
    this.drawMeter();
    this.drawHandles();
    $('st-env-rows').hidden = this.studio.env === 'studio';
    $('st-env').value = this.studio.env;
    this.syncModelControls();
    this.cameraChanged();
    this.outputs?.drawTimeline();
    this.listeners.forEach((fn) => fn('change'));
  }

  drawHandles() {
    for (const c of [...this.handles.children]) { this.handles.remove(c); c.geometry.dispose(); }
    const rig = this.studio.rig;
    if (!this.posing || !rig) { this.setupDirty = true; return; }
    for (const joint of Object.keys(rig.bones)) {
      const p = rig.joint(joint);
      if (!p) continue;
      const w = this.studio.fromSubject([p.x, p.y, p.z]);
      const h = new THREE.Mesh(new THREE.SphereGeometry(0.028, 12, 8),
        new THREE.MeshBasicMaterial({ color: this.selection?.joint === joint ? 0xffffff : 0x8b5cf6, depthTest: false }));
      h.renderOrder = 10;
      h.position.set(...w);
      h.userData.joint = joint;
      this.handles.add(h);
    }
    this.setupDirty = true;
  }

  bindPanels() {
    const st = this.studio;
    const view = this.view;
    view.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.add) this.addLamp(b.dataset.add);
      else if (b.dataset.prop) this.addObject(b.dataset.prop);
      else if (b.dataset.kit) this.placeKit(b.dataset.kit);
      else if (b.dataset.backdrop) {
        if (!this.allowed('backdrop', b.dataset.backdrop)) return;
        st.setBackdrop(b.dataset.backdrop);
      } else if (b.dataset.scheme) this.applyScheme(b.dataset.scheme);
    });
    $('st-env').addEventListener('change', async (e) => {
      const key = e.target.value;
      if (!this.allowed('env', key)) { e.target.value = st.env; return; }
      const ok = await st.setEnvironment(key, 0);
      if (ok === null) return;  // another place was chosen meanwhile
      if (!ok) toast('Não consegui carregar o ambiente (sem internet?).');
      $('st-env-rows').hidden = st.env === 'studio';
      $('st-env').value = st.env;
      $('st-env-rot').value = st.envRot;
      this.drawMeter();
    });
    $('st-env-rot').addEventListener('input', (e) => st.setEnvironmentRotation(Number(e.target.value), st.envTilt));
    $('st-env-tilt').addEventListener('input', (e) => st.setEnvironmentRotation(st.envRot, Number(e.target.value)));
    $('st-env-ev').addEventListener('input', (e) => { st.setEnvironmentEv(Number(e.target.value)); this.drawMeter(); });
    $('st-show-model').addEventListener('change', (e) => st.setSubjectVisible(e.target.checked));
    $('st-model').addEventListener('change', (e) => {
      const key = e.target.value;
      if (!key.startsWith('custom:') && !key.startsWith('team:') && key !== 'bust' && !this.allowed('character', key)) {
        e.target.value = st.character;
        return;
      }
      this.loadModel(key);
    });
    $('st-import').addEventListener('click', () => {
      if (!this.allowed('feature', 'import')) return;
      chooseFile($('st-import'), $('st-import-file'));
    });
    $('st-import-file').addEventListener('change', (e) => {
      const file = e.target.files && e.target.files[0];
      e.target.value = '';
      if (file) this.importModel(file);
    });
    $('st-remove-model').addEventListener('click', () => this.removeModel());
    $('st-credits').addEventListener('click', () => this.showCredits());

    // Camera panel.
    const cam = () => st.cam;
    const onCam = (id, ev, fn) => $(id).addEventListener(ev, (e) => { fn(e.target.value, e); this.cameraChanged(); });
    onCam('st-sensor', 'change', (v) => { cam().sensor = v; });
    onCam('st-format', 'change', (v) => { cam().format = v; this.resize(); });
    $('st-orient').addEventListener('click', () => { cam().portrait = !cam().portrait; this.resize(); this.cameraChanged(); });
    onCam('st-lens', 'change', (v) => { st.cam = X.applyLens(cam(), v); });
    onCam('st-focal', 'input', (v) => { cam().focal = Number(v); });
    onCam('st-fnumber', 'change', (v) => { cam().fNumber = Number(v); });
    onCam('st-iso', 'change', (v) => { cam().iso = Number(v); });
    onCam('st-shutter', 'change', (v) => { cam().shutter = X.SHUTTERS[Number(v)]; this.applyShutter(); });
    onCam('st-wb', 'change', (v) => { if (v !== 'custom') cam().wb = Number(v); });
    onCam('st-kelvin', 'input', (v) => { cam().wb = Number(v); });
    onCam('st-tint', 'input', (v) => { cam().tint = Number(v); });
    onCam('st-focus-mode', 'change', (v) => {
      const c = cam();
      if (v === 'point') {
        if (!c.focusPoint) c.focusPoint = [...st.subjectHead];
        c.focus = 'point';
        toast('Clique no visor onde quer o foco.');
      } else if (v === 'manual') {
        c.focus = Math.round(V(st.subjectHead).distanceTo(V(c.pos)) * 100) / 100;
      } else {
        c.focus = 'auto';
      }
    });
    onCam('st-focus-d', 'input', (v) => { cam().focus = Number(v); });
    const orbitCam = () => {
      const c = cam();
      const d = Number($('st-dist').value), h = Number($('st-height').value), a = (Number($('st-angle').value) * Math.PI) / 180;
      c.pos = [c.target[0] + Math.sin(a) * d, h, c.target[2] + Math.cos(a) * d];
    };
    onCam('st-dist', 'input', orbitCam);
    onCam('st-height', 'input', orbitCam);
    onCam('st-angle', 'input', orbitCam);
  }

  applyShutter() {
    for (const f of this.studio.fixtures) f.update(this.studio.cam.shutter);
    this.studio.applyEnvExposure();
  }

  drawCameraPanel() {
    const c = this.studio.cam;
    const lens = X.lensOf(c.lens);
    const set = (id, v) => { const el = $(id); if (el && String(el.value) !== String(v)) el.value = String(v); };
    set('st-sensor', c.sensor);
    set('st-format', c.format);
    $('st-orient').textContent = c.portrait ? 'Vert.' : 'Horiz.';
    set('st-lens', c.lens);
    const focal = $('st-focal');
    focal.min = lens ? lens.min : 8;
    focal.max = lens ? lens.max : 800;
    focal.disabled = Boolean(lens && lens.min === lens.max);
    set('st-focal', c.focal);
    $('st-focal-v').textContent = `${c.focal} mm`;
    for (const o of $('st-fnumber').options) o.disabled = Boolean(lens && Number(o.value) < lens.widest - 1e-9);
    set('st-fnumber', c.fNumber);
    set('st-iso', c.iso);
    set('st-shutter', X.SHUTTERS.findIndex((t) => Math.abs(t - c.shutter) < 1e-12));
    const preset = X.WB_PRESETS.find((p) => p.kelvin === c.wb);
    set('st-wb', preset ? preset.kelvin : 'custom');
    set('st-kelvin', c.wb);
    $('st-kelvin-v').textContent = `${c.wb} K`;
    set('st-tint', c.tint);
    $('st-tint-v').textContent = c.tint === 0 ? '0' : `${c.tint > 0 ? 'M' : 'G'} ${Math.abs(c.tint)}`;
    const mode = typeof c.focus === 'number' ? 'manual' : c.focus;
    set('st-focus-mode', mode);
    $('st-focus-row').hidden = mode !== 'manual';
    if (mode === 'manual') { set('st-focus-d', c.focus); $('st-focus-v').textContent = `${fixed(c.focus, 2)} m`; }
    const warn = X.cameraWarnings(c, this.studio.fixtures.map((f) => f.state));
    $('st-warnings').hidden = warn.length === 0;
    $('st-warnings').textContent = warn.join(' ');
    const d = [c.pos[0] - c.target[0], c.pos[2] - c.target[2]];
    set('st-dist', Math.round(Math.hypot(d[0], d[1]) * 100) / 100);
    set('st-height', Math.round(c.pos[1] * 100) / 100);
    set('st-angle', Math.round((Math.atan2(d[0], d[1]) * 180) / Math.PI));
  }

  // ---- adding from the library ----------------------------------------------------------------

  addLamp(key) {
    if (!this.allowed('modifier', key)) return;
    const st = this.studio;
    const pos = libraryPlace(key, st.fixtures.length, st.subjectFrame());
    const f = st.addFixture({ modifier: key, pos, target: st.aimPoint('face'), aim: 'face' });
    this.select(f);
  }

  addObject(key) {
    if (!this.allowed('prop', key)) return;
    const st = this.studio;
    const entry = this.tables.props[key];
    if (entry.room) {
      st.placeRoom(key).then((msg) => { toast(msg); this.cameraChanged(); }, (e) => toast(errorText(e)));
      return;
    }
    const n = st.props.length;
    const pos = TABLE_TOP(key, entry) ? [0.45, 0.9, 0.5] : [[0, 0, 0.05], [-0.9, 0, -0.6], [0.9, 0, -0.6]][n % 3];
    const item = st.addProp({ prop: key, pos });
    this.select(item);
    toast(`${entry.label}: arraste pelas setas para posicionar.`);
  }

  placeKit(key) {
    if (!this.allowed('kit', key)) return;
    let place;
    try {
      place = this.studio.placeKit(key, (kind, id) => this.locks.unlocked ? this.locks.unlocked(kind, id) : true);
    } catch (e) {
      toast('Não deu para montar o conjunto: ' + errorText(e));
      return;
    }
    if (place) this.studio.setEnvironment(place, 0).then(() => this.onModelOrPlace());
    toast(this.tables.kits[key].hint);
  }

  applyScheme(id) {
    if (!this.allowed('scheme', id)) return;
    const scheme = SCHEMES.find((s) => s.id === id);
    const st = this.studio;
    const set = schemeSet(st.toJson(), scheme);
    st.fromJson(set);
    this.afterSet();
    toast(`${scheme.label}: ${scheme.hint}`);
  }

  // After a set was applied: selection cleared, panels redrawn, and a word
  // when the set's model cannot be shown.
  afterSet() {
    const load = this.studio.modelLoad;
    this.studio.modelLoad = null;
    if (load) this.modelOutcome(load.key, load.promise).then(() => this.syncModelControls());
    this.selection = null;
    this.camGizmo = null;
    this.drawInspector();
    this.attachGizmo();
    this.resize();
    this.cameraChanged();
    this.drawMeter();
    this.outputs?.drawTimeline();
    this.listeners.forEach((fn) => fn('set'));
  }

  // ---- models: import, removal, credits ----------------------------------------------------------

  async importModel(file) {
    toast(`Importando ${file.name}…`);
    try {
      const { name, ext, bytes } = await readImport(file);
      await localModels.put({ name, ext, bytes: bytes.buffer });
      let key = 'custom:' + name;
      let shared = false;
      if (this.api && this.api.kind === 'server' && this.api.hasModels) {
        try {
          const row = await this.api.shareModel(name, ext, new Blob([bytes]));
          key = 'team:' + row.id;
          shared = true;
        } catch (e) {
          toast('Importado aqui, mas não subiu para a equipe: ' + errorText(e));
        }
      }
      await this.refreshModelList();
      await this.studio.setCharacter(key);
      this.syncModelControls();
      toast(shared ? `${name} importado e compartilhado com a equipe.` : `${name} importado. Ele fica salvo neste computador.`);
    } catch (e) {
      toast('Não deu para importar: ' + errorText(e));
    }
  }

  async removeModel() {
    const c = this.studio.character;
    const name = this.modelLabel(c);
    try {
      if (c.startsWith('team:')) {
        const m = this.teamList.find((x) => 'team:' + x.id === c);
        if (m) await this.api.deleteTeamModel(m);
      } else {
        await localModels.remove(c.slice(7));
      }
      await this.studio.setCharacter('bust');
      await this.refreshModelList();
      toast(`${name} removido deste computador.`);
    } catch (e) {
      toast(errorText(e));
    }
  }

  async showCredits() {
    const pending = form({ title: 'Créditos dos modelos 3D', body: '<pre class="ol-credits" id="ol-credits">Carregando…</pre>', ok: 'Fechar' });
    const texts = [];
    try { texts.push((await fetch('./models/credits.txt').then((r) => (r.ok ? r.text() : ''))).trim()); } catch { /* none */ }
    for (const f of ['characters/CREDITS.txt', 'equipment/CREDITS.txt', 'CREDITS.txt']) {
      try {
        const r = await fetch(this.catalogBase + f, { cache: 'no-cache' });
        if (r.ok) texts.push((await r.text()).trim());
      } catch { /* a file that cannot be fetched shows nothing */ }
    }
    const el = document.getElementById('ol-credits');
    if (el) el.textContent = texts.filter(Boolean).join('\n\n');
    await pending;
  }

  // ---- scenes -------------------------------------------------------------------------------------

  async saveScene() {
    const set = this.studio.toJson();
    const thumb = this.thumbnail(480, 0.8);
    const blob = new Blob([JSON.stringify(sceneFile(set, thumb))], { type: 'application/json' });
    try {
      const r = await saveFile(blob, sceneFileName());
      if (!r) { toast('Não foi salva.'); return; }
      let msg = 'Cena salva: mande o arquivo para quem quiser abrir.';
      if (this.studio.character.startsWith('custom:')) msg += ' Aviso: o modelo importado fica só neste computador; em outro abre o busto.';
      toast(msg);
    } catch (e) {
      toast('Não deu para salvar: ' + errorText(e));
    }
  }

  async openSceneFile(file) {
    try {
      const set = setFromFileText(await file.text());
      if (!this.studio.fromJson(set)) throw new Error('não é uma cena do Orlumen');
      this.afterSet();
      toast(`Cena aberta: ${file.name}`);
    } catch (e) {
      toast('Não deu para abrir: ' + errorText(e));
    }
  }

  // The viewfinder as a JPEG data URL, longest side at most `max`.
  thumbnail(max, quality) {
    const src = this.vf.domElement;
    const k = Math.min(1, max / Math.max(src.width, src.height));
    const c = document.createElement('canvas');
    c.width = Math.max(1, Math.round(src.width * k));
    c.height = Math.max(1, Math.round(src.height * k));
    c.getContext('2d').drawImage(src, 0, 0, c.width, c.height);
    return c.toDataURL('image/jpeg', quality);
  }
}
