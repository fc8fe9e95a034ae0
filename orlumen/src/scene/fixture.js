// One lamp or light-shaping tool on the set: a stand on the floor, a head at
// the lamp's height that looks at its target, the light source of its
// modifier and the light it puts on the meter.
import * as THREE from 'three';
import { PhysicalSpotLight, ShapedAreaLight } from 'three-gpu-pathtracer';
import { modOf, gridDepth, rendererIntensity, lampColor, illuminance, toolFace, beamAngle } from '../exposure.js';
import { standPlacement } from '../lamps.js';

const METAL = () => new THREE.MeshStandardMaterial({ color: 0x2a2b30, roughness: 0.45, metalness: 0.8 });
const MATTE = (color, roughness = 0.9) => new THREE.MeshStandardMaterial({ color, roughness, metalness: 0, side: THREE.DoubleSide });
const POLISHED = () => new THREE.MeshStandardMaterial({ color: 0xd8d8dc, roughness: 0.18, metalness: 1, side: THREE.DoubleSide });
const EDGE = new THREE.LineBasicMaterial({ color: 0x6b6f7a, transparent: true, opacity: 0.7 });

function outline(mesh) {
  const e = new THREE.LineSegments(new THREE.EdgesGeometry(mesh.geometry, 30), EDGE);
  e.userData.helperLine = true;
  mesh.add(e);
}

export class LightFixture {
  constructor(state, studio) {
    this.state = state;
    this.studio = studio;
    this.group = new THREE.Group();
    this.group.name = 'fixture:' + state.id;
    this.head = new THREE.Group();
    this.stand = new THREE.Group();
    this.group.add(this.stand, this.head);
    this.build();
  }

  get mod() { return modOf(this.state.modifier); }
  get isTool() { return Boolean(this.mod.tool); }

  // The head for the modifier (again after a modifier or grid change).
  build() {
    this.disposeParts();
    const mod = this.mod;
    const s = this.state;
    const parts = new THREE.Group();
    this.parts = parts;
    this.head.add(parts);
    this.light = null;
    const own = (m, shadows = false) => {
      m.castShadow = shadows;
      m.receiveShadow = shadows;
      m.userData.owner = this;
      outline(m);
      parts.add(m);
      return m;
    };
    if (mod.tool) {
      const mat = new THREE.MeshStandardMaterial({ color: mod.color, roughness: mod.roughness, metalness: mod.metal ? 1 : 0, side: THREE.DoubleSide });
      const [w, h] = mod.size;
      if (mod.tool === 'disk') {
        own(new THREE.Mesh(new THREE.CircleGeometry(w / 2, 48), mat), true);
        const rim = own(new THREE.Mesh(new THREE.TorusGeometry(w / 2, 0.008, 6, 48), METAL()));
        rim.castShadow = true;
      } else if (mod.tool === 'rect') {
        own(new THREE.Mesh(new THREE.PlaneGeometry(w, h), mat), true);
      } else {
        for (const side of [-1, 1]) {
          const panel = own(new THREE.Mesh(new THREE.BoxGeometry(w, h, 0.04), mat), true);
          panel.position.set(side * Math.cos(Math.PI / 4) * w / 2, 0, -Math.sin(Math.PI / 4) * w / 2);
          panel.rotation.y = -side * Math.PI / 4;
        }
      }
    } else if (mod.shape === 'spot') {
      const light = new PhysicalSpotLight(0xffffff, 1, 0, (beamAngle(s) * Math.PI) / 180, s.modifier === 'lantern' ? 0.6 : 0.25, 2);
      light.radius = mod.radius;
      light.position.set(0, 0, 0.02);
      light.target.position.set(0, 0, 1);
      this.head.add(light.target);
      this.light = light;
      if (s.modifier === 'lantern') {
        own(new THREE.Mesh(new THREE.SphereGeometry(0.3, 24, 16), MATTE(0xf5f2ea, 1)));
        light.position.set(0, 0, 0.31);
      } else {
        const long = s.modifier === 'snoot';
        const cone = new THREE.CylinderGeometry(long ? 0.04 : mod.radius + 0.05, long ? 0.07 : 0.08, long ? 0.3 : 0.14, 24, 1, true);
        cone.rotateX(Math.PI / 2);
        const m = own(new THREE.Mesh(cone, long ? MATTE(0x0c0c0e) : POLISHED()));
        m.position.z = long ? 0.15 : 0.07;
        light.position.z = long ? 0.3 : 0.14;
      }
      this.head.add(light);
    } else {
      const [w, h] = mod.size;
      const light = new ShapedAreaLight(0xffffff, 1, w, h);
      light.isCircular = mod.shape === 'disk';
      light.rotation.y = Math.PI; // its light leaves along the head's facing direction
      this.light = light;
      const o = ['umbrellaSilver', 'umbrellaWhite'].includes(s.modifier) ? 0.45 : s.modifier === 'beauty55' ? 0.18
        : s.modifier === 'para180' ? 0.9 : Math.max(0.25, 0.6 * Math.min(w, h));
      if (s.modifier === 'ring') {
        own(new THREE.Mesh(new THREE.TorusGeometry(0.2, 0.03, 12, 48), MATTE(0xf4f4f4, 0.5)));
      } else if (s.modifier === 'tube') {
        own(new THREE.Mesh(new THREE.CylinderGeometry(0.022, 0.022, h, 16), MATTE(0xf4f4f4, 0.4)));
      } else if (s.modifier === 'window') {
        const bars = MATTE(0x1a1a1d);
        for (const [bw, bh, x, y] of [[w + 0.1, 0.05, 0, h / 2], [w + 0.1, 0.05, 0, -h / 2], [0.05, h, -w / 2, 0], [0.05, h, w / 2, 0],
          [w, 0.04, 0, 0], [0.04, h, 0, 0]]) {
          const b = own(new THREE.Mesh(new THREE.BoxGeometry(bw, bh, 0.04), bars));
          b.position.set(x, y, -0.02);
        }
      } else if (mod.shape === 'rect') {
        const box = new THREE.Group();
        const black = MATTE(0x0b0b0d);
        for (const [bw, bh, x, y] of [[w, o, 0, h / 2], [w, o, 0, -h / 2], [o, h, -w / 2, 0], [o, h, w / 2, 0]]) {
          const side = own(new THREE.Mesh(new THREE.PlaneGeometry(bw, bh), black));
          side.position.set(x, y, -o / 2);
          if (bw === w) side.rotation.x = Math.PI / 2; else side.rotation.y = Math.PI / 2;
        }
        own(new THREE.Mesh(new THREE.PlaneGeometry(w, h), MATTE(0xffffff, 1)));
        parts.add(box);
      } else {
        const sides = s.modifier === 'octa120' ? 8 : s.modifier === 'para180' ? 16 : 32;
        const shiny = ['beauty55', 'umbrellaSilver', 'para180'].includes(s.modifier);
        const cone = new THREE.CylinderGeometry(w / 2, 0.08, o, sides, 1, true);
        cone.rotateX(-Math.PI / 2);
        const m = own(new THREE.Mesh(cone, shiny ? POLISHED() : s.modifier === 'umbrellaWhite' ? MATTE(0xf4f4f4) : MATTE(0x0b0b0d)));
        m.position.z = -o / 2;
        if (s.modifier === 'octa120') own(new THREE.Mesh(new THREE.CircleGeometry(w / 2, 8), MATTE(0xffffff, 1)));
        if (s.modifier === 'beauty55') {
          const d = own(new THREE.Mesh(new THREE.CircleGeometry(0.09, 24), POLISHED()));
          d.position.z = -0.05;
          d.rotation.y = Math.PI;
        }
      }
      if (!['ring', 'tube', 'window'].includes(s.modifier)) {
        const can = own(new THREE.Mesh(new THREE.CylinderGeometry(0.07, 0.07, 0.22, 20).rotateX(Math.PI / 2), METAL()));
        can.position.z = -o - 0.11;
      }
      light.position.z = 0.005;
      this.head.add(light);
      const D = mod.grid ? gridDepth(s.grid) : 0;
      if (D > 0) this.buildGrid(w, h, D, mod.shape === 'disk');
    }
    if (this.light) {
      this.light.castShadow = true;
      if (this.light.shadow) {
        this.light.shadow.mapSize.set(1024, 1024);
        this.light.shadow.bias = -0.0005;
      }
    }
    this.buildStand();
    this.update();
  }

  buildGrid(w, h, D, circle) {
    const black = MATTE(0x050506);
    const r = w / 2;
    for (let x = -w / 2; x <= w / 2 + 1e-6; x += 0.05) {
      const half = circle ? Math.sqrt(Math.max(0, r * r - x * x)) : h / 2;
      if (half <= 0) continue;
      const slat = new THREE.Mesh(new THREE.PlaneGeometry(D, 2 * half), black);
      slat.rotation.y = Math.PI / 2;
      slat.position.set(x, 0, 0.012 + D / 2);
      slat.userData.owner = this;
      this.parts.add(slat);
    }
    for (let y = -h / 2; y <= h / 2 + 1e-6; y += 0.05) {
      const half = circle ? Math.sqrt(Math.max(0, r * r - y * y)) : w / 2;
      if (half <= 0) continue;
      const slat = new THREE.Mesh(new THREE.PlaneGeometry(2 * half, D), black);
      slat.rotation.x = Math.PI / 2;
      slat.position.set(0, y, 0.012 + D / 2);
      slat.userData.owner = this;
      this.parts.add(slat);
    }
  }

  buildStand() {
    for (const c of [...this.stand.children]) {
      this.stand.remove(c);
      c.geometry?.dispose();
    }
    const metal = METAL();
    const rod = (len, r = 0.012) => {
      const m = new THREE.Mesh(new THREE.CylinderGeometry(r, r, len, 8), metal);
      m.userData.owner = this;
      this.stand.add(m);
      return m;
    };
    this.pole = rod(1);
    this.arm = rod(1, 0.01);
    this.riser = rod(1, 0.01);
    this.legs = [0, 1, 2].map(() => rod(0.5, 0.01));
  }

  // Place, aim, colour and intensity from the state.
  update(shutter = this.studio?.cam?.shutter ?? 1 / 125) {
    const s = this.state;
    const mod = this.mod;
    const subject = this.studio ? this.studio.subjectFrame() : { pos: [0, 0, 0], rot: 0 };
    const head = new THREE.Vector3(...s.pos);
    const target = new THREE.Vector3(...s.target);
    this.group.position.set(0, 0, 0);
    if (mod.tool === 'vflat') {
      head.y = mod.size[1] / 2;
      target.y = head.y;
    }
    this.head.position.copy(head);
    this.head.up.set(0, 1, 0);
    this.head.lookAt(target.distanceTo(head) > 1e-6 ? target : head.clone().add(new THREE.Vector3(0, 0, 1)));
    this.head.rotateZ(((s.roll || 0) * Math.PI) / 180);
    // Stand: legs, pole up to the head (or to the arm), arm over to the head.
    const place = standPlacement({ ...s, pos: [head.x, head.y, head.z] }, subject);
    const foot = new THREE.Vector3(...place.foot);
    const top = place.arm ? place.armHeight : head.y;
    this.stand.visible = mod.tool !== 'vflat';
    this.pole.scale.y = top;
    this.pole.position.set(foot.x, top / 2, foot.z);
    this.legs.forEach((leg, i) => {
      const a = (i * 2 * Math.PI) / 3;
      leg.position.set(foot.x + Math.cos(a) * 0.22, 0.17, foot.z + Math.sin(a) * 0.22);
      leg.rotation.set(0, 0, 0);
      leg.lookAt(foot.x, 0.45, foot.z);
      leg.rotateX(Math.PI / 2);
    });
    this.arm.visible = place.arm;
    this.riser.visible = place.arm;
    if (place.arm) {
      const a = new THREE.Vector3(foot.x, top, foot.z), b = new THREE.Vector3(head.x, top, head.z);
      const len = a.distanceTo(b);
      this.arm.scale.y = len;
      this.arm.position.copy(a).add(b).multiplyScalar(0.5);
      this.arm.lookAt(b);
      this.arm.rotateX(Math.PI / 2);
      this.riser.scale.y = 0.16;
      this.riser.position.set(head.x, head.y + 0.08, head.z);
    }
    if (this.light) {
      const c = lampColor(s);
      this.light.color.setRGB(c[0], c[1], c[2], THREE.LinearSRGBColorSpace);
      this.light.intensity = s.on ? rendererIntensity(s, shutter) : 0;
      this.light.visible = s.on;
      if (this.light.isSpotLight) this.light.angle = Math.min(Math.PI / 2, (beamAngle(s) * Math.PI) / 180);
    }
    this.head.updateMatrixWorld(true);
  }

  illuminanceAt(point, normal) {
    return illuminance(this.state, point, normal, this.studio?.cam?.shutter ?? 1 / 125);
  }

  face() {
    if (!this.isTool) return { center: [...this.state.pos], normal: [0, 0, 1] };
    const f = toolFace(this.state);
    if (this.mod.tool === 'vflat') f.center = [this.state.pos[0], this.mod.size[1] / 2, this.state.pos[2]];
    return f;
  }

  meshes() {
    const out = [];
    this.group.traverse((o) => { if (o.isMesh) out.push(o); });
    return out;
  }

  disposeParts() {
    if (this.parts) {
      this.head.remove(this.parts);
      this.parts.traverse((o) => { o.geometry?.dispose(); });
    }
    if (this.light) {
      this.head.remove(this.light);
      if (this.light.target) this.head.remove(this.light.target);
      this.light.dispose?.();
    }
  }

  dispose() {
    this.disposeParts();
    this.stand.traverse((o) => o.geometry?.dispose());
    this.group.removeFromParent();
  }
}
