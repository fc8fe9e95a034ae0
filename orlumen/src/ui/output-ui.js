// The studio's outputs: "Foto final", the shoot bar, the photo render, the
// set sheet, the camera timeline and the video recording.
import * as THREE from 'three';
import { openVideo } from './mp4.js';
import * as O from '../output.js';
import * as X from '../exposure.js';
import { BACKDROP } from '../catalog.js';
import { POSE } from '../rignames.js';
import { toast, errorText } from './frame.js';
import { esc, fixed, count } from '../util/format.js';
import { saveFile, saveVideo, oneDialog, chooseFile, painted } from './save.js';

const $ = (id) => document.getElementById(id);
const yieldToPage = () => new Promise((r) => setTimeout(r, 0));

// A progress dialog over the studio: {set(text, share), close(), cancelled}.
function progressDialog(title, text, onCancel) {
  const el = document.createElement('div');
  el.className = 'ol-modal';
  el.innerHTML = `<div class="ol-dialog"><h3>${esc(title)}</h3><p class="ol-note">${esc(text)}</p>
    <div class="ol-bar"><i></i></div><p class="ol-bar-text">preparando…</p>
    <div class="ol-modal-actions"><button type="button" class="ol-btn">Cancelar</button></div></div>`;
  document.body.appendChild(el);
  const d = { cancelled: false };
  el.querySelector('button').addEventListener('click', () => { d.cancelled = true; onCancel?.(); });
  d.share = (share) => {
    el.querySelector('.ol-bar i').style.width = `${Math.round(Math.min(1, Math.max(0, share)) * 1000) / 10}%`;
  };
  d.set = (t, share) => {
    el.querySelector('.ol-bar-text').textContent = t;
    d.share(share);
  };
  d.close = () => el.remove();
  d.el = el;
  return d;
}

export class Outputs {
  constructor(page) {
    this.page = page;
    this.size = 2400;
    this.quality = 'alta';
    this.lastPhoto = null;     // {blob (full JPEG), copy (data URL ≤ 1600 px)}
    this.playhead = 0;
    // The selected key of the camera path (the key itself: the keys are
    // sorted again whenever one is dragged past another).
    this.selectedKey = null;
    // The launcher's test hook: fewer samples and traced pixels, the same
    // picture and frame sizes.
    this.test = page.fast;
  }

  build() {
    $('st-final').innerHTML = `<h4>Foto final</h4>
      <label>Tamanho <select id="st-size">${O.PHOTO_SIZES.map((n) => `<option value="${n}"${n === this.size ? ' selected' : ''}>${n} px no lado maior</option>`).join('')}</select></label>
      <label>Qualidade <select id="st-quality">${O.PHOTO_QUALITIES.map((q) => `<option value="${q.key}"${q.key === this.quality ? ' selected' : ''}>${esc(q.label)}</option>`).join('')}</select></label>`;
    $('st-shoot').innerHTML = `<div class="st-challenge" id="st-challenge">Sem desafio aberto</div>
      <div class="ol-row"><button type="button" class="ol-btn primary" id="st-shoot-photo">Fotografar</button>
      <button type="button" class="ol-btn" id="st-send" disabled>Enviar ao desafio</button>
      <button type="button" class="ol-btn" id="st-save-photo" disabled>Salvar foto</button></div>
      <div class="ol-row"><button type="button" class="ol-btn" id="st-sheet">Ficha do set</button>
      <button type="button" class="ol-btn" id="st-save-scene">Salvar cena</button>
      <button type="button" class="ol-btn" id="st-open-scene">Abrir cena…</button>
      <input type="file" id="st-open-file" accept=".orlumen,.json" hidden></div>`;
    $('st-size').addEventListener('change', (e) => { this.size = Number(e.target.value); });
    $('st-quality').addEventListener('change', (e) => { this.quality = e.target.value; });
    $('st-shoot-photo').addEventListener('click', () => this.takePhoto());
    $('st-save-photo').addEventListener('click', () => oneDialog($('st-save-photo'), () => this.savePhoto()));
    $('st-sheet').addEventListener('click', () => oneDialog($('st-sheet'), () => this.makeSheet()));
    $('st-save-scene').addEventListener('click', () => oneDialog($('st-save-scene'), () => this.page.saveScene()));
    $('st-open-scene').addEventListener('click', () => chooseFile($('st-open-scene'), $('st-open-file')));
    $('st-open-file').addEventListener('change', (e) => {
      const f = e.target.files && e.target.files[0];
      e.target.value = '';
      if (f) this.page.openSceneFile(f);
    });
    // Scene files dropped anywhere on the app.
    window.addEventListener('dragover', (e) => e.preventDefault());
    window.addEventListener('drop', (e) => {
      const f = e.dataTransfer?.files?.[0];
      if (!f || !/\.(orlumen|json)$/i.test(f.name)) return;
      e.preventDefault();
      this.page.openSceneFile(f);
    });
    this.buildTimeline();
  }

  // ---- the photo ----------------------------------------------------------------

  // `samples`: another count than the quality's (the benchmark's shorter runs).
  async takePhoto({ samples } = {}) {
    const page = this.page;
    if (page.busy) return;
    const st = page.studio;
    const q = O.PHOTO_QUALITIES.find((x) => x.key === this.quality);
    const { w, h } = O.photoSize(st.cam, this.size);
    const target = samples || (this.test ? Math.min(q.samples, 8) : q.samples);
    const dlg = progressDialog('Fotografando', `${w}×${h} px · ${target} amostras por pixel. Cada amostra junta mais luz: a imagem vai limpando até ficar como foto.`);
    const tracer = page.tracer, vf = page.vf;
    page.busy = true;
    const keep = { ratio: vf.getPixelRatio(), scale: tracer.renderScale, tiles: tracer.tiles.clone() };
    try {
      // Taking the scene can hold the page for a long while: the dialog is
      // drawn first.
      await painted();
      if (dlg.cancelled) throw new Error('cancel');
      vf.setPixelRatio(1);
      vf.setSize(w, h, false);
      tracer.renderScale = this.test ? 0.125 : 1;
      st.camera.aspect = w / h;
      st.camera.updateProjectionMatrix();
      tracer.bounces = q.bounces;
      tracer.dynamicLowRes = false;
      const n = O.photoTiles(w, h);
      tracer.tiles.set(n, n);
      tracer.setScene(st.scene, st.camera);
      const t0 = performance.now();
      let done = 0, pass = 0, turn = performance.now();
      // Each call renders one tile. The page gets a turn after every whole
      // sample and whenever 50 ms went by, so "Cancelar" and the bar answer
      // within a sample even when one sample takes seconds.
      while (tracer.samples < target) {
        if (dlg.cancelled) throw new Error('cancel');
        tracer.renderSample();
        if (tracer.isCompiling) { await yieldToPage(); turn = performance.now(); continue; }
        const s = Math.floor(tracer.samples);
        if (s !== pass) dlg.share(s / target);
        if (s >= done + 4 || s >= target) {
          done = s;
          const share = s / target;
          const m = Math.max(1, Math.ceil((((performance.now() - t0) / 1000) / Math.max(share, 1e-6)) * (1 - share) / 60));
          dlg.set(`${s} de ${target} amostras · faltam ~${m} min`, share);
        }
        if (s !== pass || performance.now() - turn >= 50) {
          pass = s;
          await yieldToPage();
          turn = performance.now();
        }
      }
      await this.keepPhoto(vf.domElement);
      toast('Foto pronta: salve no computador ou envie ao desafio.');
    } catch (e) {
      toast(dlg.cancelled ? 'Foto cancelada.' : 'Não deu para fotografar: ' + errorText(e));
    } finally {
      dlg.close();
      tracer.bounces = 4;
      tracer.dynamicLowRes = true;
      tracer.renderScale = keep.scale;
      tracer.tiles.copy(keep.tiles);
      vf.setPixelRatio(keep.ratio);
      page.busy = false;
      page.sceneChanged = true;
      page.resize();
    }
  }

  // The two results of a photo: the full JPEG (0.95) and the copy for
  // challenges and the set sheet (long side ≤ 1600 px, 0.92).
  async keepPhoto(canvas) {
    const blob = await new Promise((res, rej) => canvas.toBlob((b) => (b ? res(b) : rej(new Error('imagem vazia'))), 'image/jpeg', 0.95));
    const k = Math.min(1, 1600 / Math.max(canvas.width, canvas.height));
    const c = document.createElement('canvas');
    c.width = Math.round(canvas.width * k);
    c.height = Math.round(canvas.height * k);
    c.getContext('2d').drawImage(canvas, 0, 0, c.width, c.height);
    this.lastPhoto = { blob, copy: c.toDataURL('image/jpeg', 0.92), w: canvas.width, h: canvas.height };
    this.page.lastPhoto = this.lastPhoto;
    $('st-send').disabled = false;
    $('st-save-photo').disabled = false;
  }

  async savePhoto() {
    if (!this.lastPhoto) { toast('Clique em Fotografar antes.'); return; }
    try {
      const r = await saveFile(this.lastPhoto.blob, O.photoName());
      toast(r ? 'Foto salva.' : 'Não foi salva.');
    } catch (e) {
      toast('Não deu para salvar: ' + errorText(e));
    }
  }

  // ---- the set sheet ----------------------------------------------------------------

  async makeSheet() {
    toast('Montando a ficha do set…');
    try {
      const blob = await this.drawSheet();
      const r = await saveFile(blob, O.sheetName());
      toast(r ? 'Ficha salva.' : 'Não foi salva.');
    } catch (e) {
      toast('Não deu para montar a ficha: ' + errorText(e));
    }
  }

  async drawSheet() {
    const page = this.page, st = page.studio, cam = st.cam;
    const c = document.createElement('canvas');
    c.width = 2400;
    c.height = 1500;
    const g = c.getContext('2d');
    const font = (px, bold = false) => `${bold ? 'bold ' : ''}${px}px Geist, "Segoe UI", system-ui, sans-serif`;
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, c.width, c.height);
    g.fillStyle = '#16151B';
    g.font = font(40, true);
    g.fillText(page.mission ? `Ficha do set · ${page.mission.title}` : 'Ficha do set', 60, 80);
    const poseText = st.rig ? (st.posePreset === 'custom' ? ' · pose à mão' : ` · ${(POSE[st.posePreset]?.label || '').toLowerCase()}`) : '';
    const model = st.character.startsWith('custom:') || st.character.startsWith('team:') ? 'modelo importado' : page.modelLabel(st.character);
    const place = st.env === 'studio' ? 'estúdio fechado' : page.tables.places[st.env].label;
    const date = new Date().toLocaleDateString('pt-BR', { day: 'numeric', month: 'long', year: 'numeric' });
    g.fillStyle = '#6B6875';
    g.font = font(22);
    g.fillText(`Orlumen · ${date} · modelo: ${model}${poseText} · fundo: ${BACKDROP[st.backdrop]?.label || st.backdrop} · ambiente: ${place}`, 60, 118);
    // Plan.
    const P = { x: 60, y: 150, w: 1340, h: 1180 };
    const round = (x, y, w, h, r) => { g.beginPath(); g.roundRect(x, y, w, h, r); };
    round(P.x, P.y, P.w, P.h, 18);
    g.strokeStyle = '#E3E1EA';
    g.lineWidth = 2;
    g.stroke();
    const pts = [[0, 0], [-1.4, -2.7], [1.4, -2.7], [cam.pos[0], cam.pos[2]], [st.subjectPos[0], st.subjectPos[2]],
      ...st.fixtures.map((f) => [f.state.pos[0], f.state.pos[2]])];
    const xs = pts.map((p) => p[0]), zs = pts.map((p) => p[1]);
    const x0 = Math.min(...xs) - 1.2, x1 = Math.max(...xs) + 1.2, z0 = Math.min(...zs) - 0.9, z1 = Math.max(...zs) + 0.9;
    const k = Math.min(P.w / (x1 - x0), P.h / (z1 - z0));
    const ox = P.x + (P.w - (x1 - x0) * k) / 2, oz = P.y + (P.h - (z1 - z0) * k) / 2;
    const to = (x, z) => [ox + (x - x0) * k, oz + (z - z0) * k];
    g.save();
    round(P.x, P.y, P.w, P.h, 18);
    g.clip();
    g.strokeStyle = '#F0EEF5';
    g.lineWidth = 1;
    for (let x = Math.ceil(x0); x <= x1; x++) { const [a, b] = to(x, z0); g.beginPath(); g.moveTo(a, b); g.lineTo(...to(x, z1)); g.stroke(); }
    for (let z = Math.ceil(z0); z <= z1; z++) { g.beginPath(); g.moveTo(...to(x0, z)); g.lineTo(...to(x1, z)); g.stroke(); }
    if (BACKDROP[st.backdrop]?.color != null) {
      g.globalAlpha = 0.35;
      g.fillStyle = '#' + BACKDROP[st.backdrop].color.toString(16).padStart(6, '0');
      const [a, b] = to(-1.35, -2.6), [cc, d] = to(1.35, 0);
      g.fillRect(a, b, cc - a, d - b);
      g.globalAlpha = 1;
      g.fillStyle = '#A19DAD';
      g.font = font(15);
      g.fillText('fundo', a + 6, b + 18);
    }
    for (const p of st.props) {
      const box = new THREE.Box3().setFromObject(p.group);
      if (box.isEmpty()) continue;
      const [a, b] = to(box.min.x, box.min.z), [cc, d] = to(box.max.x, box.max.z);
      g.strokeStyle = '#C9C6D3';
      g.strokeRect(a, b, cc - a, d - b);
      g.fillStyle = '#A19DAD';
      g.font = font(15);
      g.fillText(p.label, a, b - 4);
    }
    const [mx, mz] = to(st.subjectPos[0], st.subjectPos[2]);
    g.fillStyle = '#16151B';
    g.beginPath();
    g.arc(mx, mz, 0.2 * k, 0, Math.PI * 2);
    g.fill();
    const r = (st.subjectRot * Math.PI) / 180;
    g.beginPath();
    g.moveTo(mx + Math.sin(r) * 0.32 * k, mz + Math.cos(r) * 0.32 * k);
    g.lineTo(mx + Math.sin(r + 0.5) * 0.2 * k, mz + Math.cos(r + 0.5) * 0.2 * k);
    g.lineTo(mx + Math.sin(r - 0.5) * 0.2 * k, mz + Math.cos(r - 0.5) * 0.2 * k);
    g.fill();
    const [cx, cz] = to(cam.pos[0], cam.pos[2]);
    g.fillStyle = '#7C3AED';
    g.fillRect(cx - 14, cz - 9, 28, 18);
    const yaw = Math.atan2(cam.target[0] - cam.pos[0], cam.target[2] - cam.pos[2]);
    const half = Math.atan(Math.tan((st.camera.fov * Math.PI) / 360) * Math.max(1, st.camera.aspect));
    g.setLineDash([8, 6]);
    g.strokeStyle = '#7C3AED';
    for (const s of [-1, 1]) { g.beginPath(); g.moveTo(cx, cz); g.lineTo(cx + Math.sin(yaw + s * half) * 3 * k, cz + Math.cos(yaw + s * half) * 3 * k); g.stroke(); }
    const reading = st.meter();
    const boxes = [];
    for (const f of st.fixtures) {
      const s = f.state, mod = f.mod;
      const colour = mod.tool ? '#64748B' : s.on ? '#F59E0B' : '#9CA3AF';
      const [lx, lz] = to(s.pos[0], s.pos[2]);
      g.strokeStyle = colour;
      g.beginPath(); g.moveTo(lx, lz); g.lineTo(...to(s.target[0], s.target[2])); g.stroke();
      g.setLineDash([]);
      g.fillStyle = colour;
      g.beginPath();
      if (mod.shape === 'spot') { g.moveTo(lx, lz - 12); g.lineTo(lx + 11, lz + 9); g.lineTo(lx - 11, lz + 9); g.fill(); }
      else if (mod.tool === 'vflat') { g.lineWidth = 5; g.moveTo(lx - 14, lz - 10); g.lineTo(lx, lz + 6); g.lineTo(lx + 14, lz - 10); g.stroke(); g.lineWidth = 2; }
      else { g.fillRect(lx - (mod.size[0] * k) / 2, lz - 4, mod.size[0] * k, 8); if (!mod.tool) g.fillRect(lx - 5, lz - 12, 10, 8); }
      g.setLineDash([8, 6]);
      const lines = [s.id, mod.label];
      if (!mod.tool) lines.push(`${mod.continuous ? `${Math.round(s.power)} W` : `${s.power < 100 ? fixed(Math.round(s.power * 10) / 10, 1) : Math.round(s.power)} Ws`} · ${s.kelvin} K${s.on ? '' : ' · desligada'}`);
      const extras = [];
      if (mod.grid && s.grid !== 'none') extras.push(X.GRID[s.grid].label);
      if (s.gel && s.gel !== 'none') extras.push(X.GEL[s.gel].label.split(' (')[0]);
      if (mod.zoom) extras.push(`facho ${s.zoom}°`);
      if (extras.length) lines.push(extras.join(' · '));
      const tilt = Math.round((Math.atan2(s.pos[1] - s.target[1], Math.hypot(s.target[0] - s.pos[0], s.target[2] - s.pos[2])) * 180) / Math.PI);
      lines.push(`altura ${fixed(s.pos[1], 2)} m · inclinação ${tilt}°`);
      const share = reading.list.find((x) => x.id === s.id)?.H || 0;
      if (share > 0) lines.push(`no rosto: ${X.readingLabel(X.meteredF(share, cam.iso))}${mod.tool ? ' (rebate)' : ''}`);
      g.font = font(15);
      const bw = Math.max(...lines.map((l) => g.measureText(l).width)) + 16, bh = lines.length * 20 + 10;
      let bx = s.pos[0] < st.subjectPos[0] ? lx - 34 - bw : lx + 34, by = lz - bh / 2;
      bx = Math.min(P.x + P.w - bw - 6, Math.max(P.x + 6, bx));
      for (let i = 0; i < 30 && boxes.some((o) => bx < o.x + o.w && bx + bw > o.x && by < o.y + o.h && by + bh > o.y); i++) by += 24;
      by = Math.min(P.y + P.h - bh - 6, Math.max(P.y + 6, by));
      boxes.push({ x: bx, y: by, w: bw, h: bh });
      g.setLineDash([]);
      g.globalAlpha = 0.94;
      g.fillStyle = '#ffffff';
      g.fillRect(bx, by, bw, bh);
      g.globalAlpha = 1;
      g.strokeStyle = colour;
      g.strokeRect(bx, by, bw, bh);
      lines.forEach((l, i) => { g.fillStyle = '#16151B'; g.font = font(15, i === 0); g.fillText(l, bx + 8, by + 22 + i * 20); });
      g.setLineDash([8, 6]);
    }
    g.setLineDash([]);
    g.restore();
    const [s0] = to(x0 + 0.2, 0);
    g.fillStyle = '#16151B';
    g.fillRect(P.x + 30, P.y + P.h - 40, k, 4);
    g.font = font(15);
    g.fillText('1 m', P.x + 30, P.y + P.h - 48);
    void s0;
    // Right column: the photo and the setup view.
    const fit = (img, x, y, w, h) => {
      const kk = Math.min(w / img.width, h / img.height);
      g.drawImage(img, x + (w - img.width * kk) / 2, y + (h - img.height * kk) / 2, img.width * kk, img.height * kk);
    };
    g.fillStyle = '#0b0b0d';
    round(1440, 150, 900, 760, 18);
    g.fill();
    const photo = new Image();
    photo.src = this.lastPhoto ? this.lastPhoto.copy : page.vf.domElement.toDataURL('image/jpeg', 0.92);
    await photo.decode();
    fit(photo, 1450, 160, 880, 740);
    page.drawSetup(true);
    fit(page.setup.domElement, 1440, 930, 900, 400);
    page.setupDirty = true;
    // Camera strip.
    g.fillStyle = '#F6F5F9';
    g.fillRect(60, 1350, 2280, 96);
    g.fillStyle = '#7C3AED';
    g.font = font(20, true);
    g.fillText('CÂMERA', 84, 1405);
    const lens = X.lensOf(cam.lens);
    const focus = cam.focus === 'auto' ? 'foco nos olhos' : cam.focus === 'point' ? 'foco no ponto' : `foco a ${fixed(cam.focus, 2)} m`;
    const parts = [`${X.sensorOf(cam.sensor).label.split(' (')[0]} ${cam.format} ${cam.portrait ? 'vertical' : 'horizontal'}`,
      lens ? `${lens.label.replace(/ f\/[\d,]+.*$/, '')} em ${cam.focal} mm` : `${cam.focal} mm`, X.fLabel(cam.fNumber),
      `${X.shutterLabel(cam.shutter)} s`, X.isoLabel(cam.iso), `balanço ${cam.wb} K`, focus];
    g.fillStyle = '#16151B';
    g.font = font(20);
    g.fillText(parts.join('   ·   '), 200, 1405);
    const err = X.exposureError(reading.total, cam.iso, cam.fNumber);
    const right = `fotômetro no rosto: ${reading.total > 0 ? X.readingLabel(X.meteredF(reading.total, cam.iso)) : 'sem luz'}${err === null ? '' : ` · exposição ${X.exposureBox(err).text}`}`;
    g.textAlign = 'right';
    g.fillText(right, 2320, 1405);
    g.textAlign = 'left';
    return new Promise((res, rej) => c.toBlob((b) => (b ? res(b) : rej(new Error('imagem vazia'))), 'image/png'));
  }

  // ---- the timeline ---------------------------------------------------------------------

  buildTimeline() {
    const el = $('st-timeline');
    el.innerHTML = `<div class="ol-row tl-bar"><b>Câmera</b>
      <button type="button" class="ol-btn" id="tl-move-cam">Mover câmera</button><button type="button" class="ol-btn" id="tl-move-target">Mover alvo</button>
      <button type="button" class="ol-btn" id="tl-add" data-lock="feature:animation">+ Ponto</button>
      <button type="button" class="ol-btn" id="tl-update" disabled>Atualizar</button><button type="button" class="ol-btn" id="tl-delete" disabled>Excluir</button>
      <label>Duração <input type="number" id="tl-duration" min="1" max="60" step="0.5" value="6"></label>
      <select id="tl-ease"><option value="suave">Suave</option><option value="continuo">Contínuo</option></select>
      <button type="button" class="ol-btn" id="tl-play" disabled>▶ Prévia</button>
      <button type="button" class="ol-btn" id="tl-record" disabled data-lock="feature:video">● Gravar vídeo</button>
      <span id="tl-time">0,0 s</span></div><div class="tl-track" id="tl-track"><i id="tl-head"></i></div>`;
    const st = () => this.page.studio;
    const page = this.page;
    $('tl-move-cam').addEventListener('click', () => { page.camGizmo = page.camGizmo === 'pos' ? null : 'pos'; page.selection = null; page.drawInspector(); page.attachGizmo(); page.cameraChanged(); });
    $('tl-move-target').addEventListener('click', () => { page.camGizmo = page.camGizmo === 'target' ? null : 'target'; page.selection = null; page.drawInspector(); page.attachGizmo(); page.cameraChanged(); });
    $('tl-add').addEventListener('click', () => this.addKey());
    $('tl-update').addEventListener('click', () => {
      const k = this.selectedKey;
      if (!st().anim.keys.includes(k)) return;
      Object.assign(k, { pos: [...st().cam.pos], target: [...st().cam.target], focal: st().cam.focal });
      toast('Ponto atualizado com a câmera atual.');
      this.drawTimeline();
    });
    $('tl-delete').addEventListener('click', () => {
      const keys = st().anim.keys;
      const i = keys.indexOf(this.selectedKey);
      if (i >= 0) keys.splice(i, 1);
      this.selectedKey = null;
      this.drawTimeline();
    });
    $('tl-duration').addEventListener('change', (e) => {
      const anim = st().anim;
      const d = Math.min(60, Math.max(1, Math.round(Number(e.target.value) * 2) / 2 || anim.duration));
      for (const k of anim.keys) k.t = Math.round(((k.t * d) / anim.duration) * 10) / 10;
      anim.duration = d;
      this.playhead = Math.min(this.playhead, d);
      this.drawTimeline();
    });
    $('tl-ease').addEventListener('change', (e) => { st().anim.ease = e.target.value; this.drawTimeline(); });
    $('tl-play').addEventListener('click', () => this.togglePreview());
    $('tl-record').addEventListener('click', () => { if (page.allowed('feature', 'video')) this.recordDialog(); });
    const track = $('tl-track');
    track.addEventListener('pointerdown', (e) => {
      if (e.target.classList.contains('tl-key')) return;
      const r = track.getBoundingClientRect();
      this.playhead = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)) * st().anim.duration;
      this.applyAt(this.playhead);
      this.drawTimeline();
    });
    this.drawTimeline();
  }

  addKey() {
    const page = this.page;
    if (!page.allowed('feature', 'animation')) return;
    const anim = page.studio.anim;
    let t = this.playhead;
    if (anim.keys.some((k) => Math.abs(k.t - t) < 0.05)) t = Math.min(anim.duration, Math.max(...anim.keys.map((k) => k.t)) + 1);
    const cam = page.studio.cam;
    const key = { t: Math.round(t * 10) / 10, pos: [...cam.pos], target: [...cam.target], focal: cam.focal };
    anim.keys.push(key);
    anim.keys.sort((a, b) => a.t - b.t);
    this.selectedKey = key;
    toast(anim.keys.length === 1 ? 'Primeiro ponto marcado. Mova a câmera e marque outro para ela andar.' : `Ponto em ${fixed(t, 1)} s`);
    this.drawTimeline();
    page.cameraChanged();
  }

  applyAt(t) {
    const s = O.samplePath(this.page.studio.anim, t);
    if (!s) return;
    const cam = this.page.studio.cam;
    cam.pos = s.pos;
    cam.target = s.target;
    cam.focal = Math.round(s.focal);
    this.page.cameraChanged();
  }

  drawTimeline() {
    const anim = this.page.studio.anim;
    const track = $('tl-track');
    if (!track) return;
    for (const b of [...track.querySelectorAll('.tl-key')]) b.remove();
    anim.keys.forEach((k) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'tl-key' + (k === this.selectedKey ? ' on' : '');
      b.style.left = `${(k.t / anim.duration) * 100}%`;
      b.title = `${fixed(k.t, 1)} s`;
      b.addEventListener('pointerdown', (e) => {
        e.stopPropagation();
        this.selectedKey = k;
        const r = track.getBoundingClientRect();
        const move = (ev) => {
          if (!(ev.buttons & 1)) return;
          k.t = Math.round(Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width)) * anim.duration * 10) / 10;
          this.playhead = k.t;
          this.applyAt(k.t);
          this.drawTimeline();
        };
        const up = () => { window.removeEventListener('pointermove', move); window.removeEventListener('pointerup', up); anim.keys.sort((a, c) => a.t - c.t); this.drawTimeline(); };
        window.addEventListener('pointermove', move);
        window.addEventListener('pointerup', up);
        this.applyAt(k.t);
        this.drawTimeline();
      });
      track.appendChild(b);
    });
    $('tl-head').style.left = `${(this.playhead / anim.duration) * 100}%`;
    $('tl-time').textContent = `${fixed(this.playhead, 1)} s`;
    $('tl-duration').value = String(anim.duration);
    $('tl-ease').value = anim.ease;
    const two = anim.keys.length >= 2;
    $('tl-play').disabled = !two && !this.playing;
    $('tl-record').disabled = !two;
    const selected = anim.keys.includes(this.selectedKey);
    $('tl-update').disabled = !selected;
    $('tl-delete').disabled = !selected;
    this.page.drawPath?.();
    this.page.listeners.forEach((fn) => fn('timeline'));
  }

  togglePreview() {
    if (this.playing) { this.playing = false; $('tl-play').textContent = '▶ Prévia'; this.drawTimeline(); return; }
    const anim = this.page.studio.anim;
    if (this.playhead >= anim.duration) this.playhead = 0;
    this.playing = true;
    $('tl-play').textContent = '■ Parar';
    let last = performance.now();
    const step = (now) => {
      if (!this.playing) return;
      this.playhead = Math.min(anim.duration, this.playhead + (now - last) / 1000);
      last = now;
      this.applyAt(this.playhead);
      this.drawTimeline();
      if (this.playhead >= anim.duration) { this.playing = false; $('tl-play').textContent = '▶ Prévia'; this.drawTimeline(); return; }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }

  // ---- the video ------------------------------------------------------------------------

  async recordDialog() {
    const page = this.page;
    const anim = page.studio.anim;
    const el = document.createElement('div');
    el.className = 'ol-modal';
    el.innerHTML = `<div class="ol-dialog"><h3>Gravar vídeo</h3>
      <label>Formato <select id="rv-format">${O.VIDEO_FORMATS.map((f) => `<option value="${f.key}">${esc(f.label)} · ${f.w}×${f.h}</option>`).join('')}</select></label>
      <label>Qualidade <select id="rv-quality">${O.VIDEO_QUALITIES.map((q) => `<option value="${q.key}"${q.key === 'boa' ? ' selected' : ''}>${esc(q.label)}</option>`).join('')}</select></label>
      <p class="ol-note">${fixed(anim.duration, 1)} s a 30 quadros por segundo: cada quadro é uma foto com path tracing, então leva alguns minutos. Dá para cancelar.</p>
      <div class="ol-bar" hidden><i></i></div><p class="ol-bar-text" hidden></p>
      <div class="ol-modal-actions"><button type="button" class="ol-btn" id="rv-cancel">Cancelar</button><button type="button" class="ol-btn primary" id="rv-go">Gravar</button></div></div>`;
    document.body.appendChild(el);
    const state = { aborted: false, running: false };
    el.querySelector('#rv-cancel').addEventListener('click', () => { if (state.running) state.aborted = true; else el.remove(); });
    el.querySelector('#rv-go').addEventListener('click', async () => {
      const format = O.VIDEO_FORMATS.find((f) => f.key === el.querySelector('#rv-format').value);
      const quality = O.VIDEO_QUALITIES.find((q) => q.key === el.querySelector('#rv-quality').value);
      state.running = true;
      el.querySelectorAll('select').forEach((s) => { s.disabled = true; });
      el.querySelector('#rv-go').disabled = true;
      el.querySelector('.ol-bar').hidden = false;
      el.querySelector('.ol-bar-text').hidden = false;
      try {
        const { blob, thumb, preview } = await this.record(format, quality, state, (text, share) => {
          el.querySelector('.ol-bar-text').textContent = text;
          el.querySelector('.ol-bar i').style.width = `${Math.round(share * 100)}%`;
        });
        el.remove();
        this.videoReady(blob, thumb, preview);
      } catch (e) {
        el.remove();
        toast(state.aborted ? 'Gravação cancelada.' : 'Não deu para gravar: ' + errorText(e));
      }
    });
  }

  // Records the camera path; answers the "video/mp4" blob, its thumbnail (the
  // frame at 1 s, or the middle of a shorter path, as a JPEG data URL) and the
  // frames of its preview.
  async record(format, quality, state, progress) {
    const page = this.page, st = page.studio, tracer = page.tracer, vf = page.vf;
    const { w, h } = O.frameSize(format, quality);
    const video = await openVideo(w, h);
    const keep = { cam: structuredClone(st.cam), ratio: vf.getPixelRatio(), scale: tracer.renderScale, tiles: tracer.tiles.clone() };
    page.busy = true;
    try {
      vf.setPixelRatio(1);
      vf.setSize(w, h, false);
      tracer.renderScale = this.test ? 0.125 : 1;
      tracer.tiles.set(2, 2);
      tracer.dynamicLowRes = false;
      st.camera.aspect = w / h;
      st.camera.updateProjectionMatrix();
      tracer.setScene(st.scene, st.camera);
      const frames = O.frameCount(st.anim.duration);
      const samples = this.test ? 2 : quality.samples;
      // The thumbnail and the preview are taken while each frame is on the
      // canvas. Playing the finished video in the page instead (a looping
      // <video>, a seek for the thumbnail) can leave the whole page stuck in
      // the system's media player, its seek waiting on a sink that waits on
      // the page.
      const thumbAt = Math.min(frames - 1, Math.round(Math.min(1, st.anim.duration / 2) * O.FPS));
      let thumb = null;
      const preview = previewFrames(w, h, frames);
      // Each frame is copied to a 2D canvas before it is encoded: a frame
      // taken straight from the WebGL canvas comes out upside down in
      // WebKitGTK's encoder.
      const still = document.createElement('canvas');
      still.width = w;
      still.height = h;
      const stillDraw = still.getContext('2d');
      const t0 = performance.now();
      for (let n = 0; n < frames; n++) {
        if (state.aborted) throw new Error('cancelado');
        video.check();
        const s = O.samplePath(st.anim, (n / frames) * st.anim.duration);
        if (s) {
          st.cam.pos = s.pos; st.cam.target = s.target; st.cam.focal = Math.round(s.focal);
          st.applyCamera();
          st.camera.aspect = w / h;
          st.camera.updateProjectionMatrix();
          tracer.updateCamera();
        }
        let count = 0;
        while (tracer.samples < samples) {
          tracer.renderSample();
          if (tracer.isCompiling || ++count % 8 === 0) await yieldToPage();
        }
        stillDraw.drawImage(vf.domElement, 0, 0, w, h);
        if (n === thumbAt) thumb = page.thumbnail(720, 0.85);
        preview.take(still, n);
        await video.add(still, n);
        const left = ((performance.now() - t0) / 1000 / (n + 1)) * (frames - n - 1);
        progress(`${w}×${h} · quadro ${n + 1} de ${frames} · faltam ~${Math.ceil(left / 60)} min`, (n + 1) / frames);
      }
      return { blob: await video.finish(), thumb, preview };
    } finally {
      video.close();
      tracer.dynamicLowRes = true;
      tracer.renderScale = keep.scale;
      tracer.tiles.copy(keep.tiles);
      st.cam = keep.cam;
      vf.setPixelRatio(keep.ratio);
      page.busy = false;
      page.sceneChanged = true;
      page.resize();
      page.cameraChanged();
    }
  }

  async videoReady(blob, thumb, preview) {
    const page = this.page;
    const videos = (await page.community?.videoChallenges()) || [];
    const el = document.createElement('div');
    el.className = 'ol-modal';
    el.innerHTML = `<div class="ol-dialog"><h3>Vídeo pronto</h3><p class="ol-note">${fixed(blob.size / 1e6, 1)} MB</p>
      <canvas class="ol-video" width="${preview.width}" height="${preview.height}"></canvas>
      <div class="ol-row" id="vr-send">${videos.map((c, i) => `<button type="button" class="ol-btn" data-i="${i}" data-challenge="${esc(c.id)}">Enviar a "${esc(String(c.title).replace(/"/g, ''))}"</button>`).join('')}</div>
      <div class="ol-modal-actions"><button type="button" class="ol-btn" id="vr-close">Fechar</button>
      <button type="button" class="ol-btn primary" id="vr-save">Salvar no computador</button></div></div>`;
    document.body.appendChild(el);
    preview.play(el.querySelector('canvas'));
    this.lastVideo = blob;
    const close = () => { el.remove(); };
    el.querySelector('#vr-close').addEventListener('click', close);
    const save = el.querySelector('#vr-save');
    save.addEventListener('click', () => oneDialog(save, async () => {
      try {
        const r = await saveVideo(blob, O.videoName());
        toast(r ? 'Vídeo salvo.' : 'Não foi salvo.');
      } catch (e) {
        toast('Não deu para salvar: ' + errorText(e));
      }
    }));
    el.querySelector('#vr-send').addEventListener('click', async (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      const c = videos[Number(b.dataset.i)];
      const text = b.textContent;
      b.textContent = 'Enviando…';
      b.disabled = true;
      try {
        if (!(await page.community.sendVideo(c, blob, thumb || page.thumbnail(720, 0.85)))) {
          b.textContent = text;
          b.disabled = false;
          return;
        }
        toast(`Vídeo enviado a "${String(c.title).replace(/"/g, '')}".`);
        close();
      } catch (err) {
        toast('Não deu para enviar: ' + errorText(err));
        b.textContent = text;
        b.disabled = false;
      }
    });
  }
}

// The dialog's looping, muted preview: at most PREVIEW_FRAMES frames of the
// recording, its long side at most PREVIEW_SIZE px, played at the recording's
// pace on a canvas for as long as the canvas is on the page.
const PREVIEW_FRAMES = 90;
const PREVIEW_SIZE = 480;

function previewFrames(w, h, frames) {
  const k = Math.min(1, PREVIEW_SIZE / Math.max(w, h));
  const width = Math.max(1, Math.round(w * k));
  const height = Math.max(1, Math.round(h * k));
  const stride = Math.ceil(frames / PREVIEW_FRAMES);
  const shots = [];
  return {
    width,
    height,
    take(source, n) {
      if (n % stride) return;
      const c = document.createElement('canvas');
      c.width = width;
      c.height = height;
      c.getContext('2d').drawImage(source, 0, 0, width, height);
      shots.push(c);
    },
    play(canvas) {
      if (!shots.length) return;
      const g = canvas.getContext('2d');
      let start = null;
      const draw = (now) => {
        if (!canvas.isConnected) { shots.length = 0; return; }
        if (start === null) start = now;
        const i = Math.floor(((now - start) / 1000) * O.FPS / stride) % shots.length;
        g.drawImage(shots[i], 0, 0);
        requestAnimationFrame(draw);
      };
      requestAnimationFrame(draw);
    },
  };
}

export { count };
