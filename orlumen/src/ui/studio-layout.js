// The studio view's markup. Catalogue labels go in escaped.
import { esc, fixed } from '../util/format.js';
import { MODIFIERS, GROUPS, SENSORS, LENSES, FORMATS, F_NUMBERS, ISOS, SHUTTERS, WB_PRESETS, GELS, GRIDS, fLabel, isoLabel,
  shutterListLabel, wbPresetLabel, WB_CUSTOM } from '../exposure.js';
import { BACKDROPS, SCHEMES, AIMS } from '../catalog.js';

const opt = (value, label, extra = '') => `<option value="${esc(value)}"${extra}>${esc(label)}</option>`;

export function studioMarkup(tables) {
  const schemes = (group) => SCHEMES.filter((s) => s.group === group).map((s) =>
    `<button type="button" class="ol-chip scheme" data-scheme="${esc(s.id)}" data-lock="scheme:${esc(s.id)}" title="${esc(s.hint)}">${esc(s.label)} <small>${s.lights.filter((l) => !['bounceWhite', 'bounceSilver', 'bounceGold', 'flag', 'vflatWhite', 'vflatBlack'].includes(l.modifier)).length}</small></button>`).join('');
  const lamps = GROUPS.map((g) => `<div class="ol-group"><h5>${esc(g)}</h5>${MODIFIERS.filter((m) => m.group === g).map((m) =>
    `<button type="button" class="ol-chip lamp" data-add="${esc(m.key)}" data-lock="modifier:${esc(m.key)}" title="${esc(m.hint)}">${esc(m.label)}</button>`).join('')}</div>`).join('');
  const backdrops = BACKDROPS.map((b) => `<button type="button" class="ol-swatch${b.color === null ? ' none' : ''}" data-backdrop="${esc(b.key)}" data-lock="backdrop:${esc(b.key)}" title="${esc(b.label)}" style="${b.color === null ? '' : `background:#${b.color.toString(16).padStart(6, '0')}`}"></button>`).join('');
  const kits = Object.entries(tables.kits).map(([k, v]) => `<button type="button" class="ol-chip kit" data-kit="${esc(k)}" data-lock="kit:${esc(k)}" title="${esc(v.hint || '')}">${esc(v.label)}</button>`).join('');
  const groups = [];
  for (const [k, v] of Object.entries(tables.props)) {
    const g = v.group || 'Outros';
    if (!groups.includes(g)) groups.push(g);
  }
  const objects = groups.map((g) => `<div class="ol-group"><h5>${esc(g)}</h5>${Object.entries(tables.props).filter(([, v]) => (v.group || 'Outros') === g)
    .map(([k, v]) => `<button type="button" class="ol-chip prop" data-prop="${esc(k)}" data-lock="prop:${esc(k)}">${esc(v.label)}</button>`).join('')}</div>`).join('');
  return `
<aside class="st-left">
  <section><h4>Esquemas prontos</h4><h5>Retrato</h5><div class="ol-wrap">${schemes('Retrato')}</div><h5>Cinema</h5><div class="ol-wrap">${schemes('Cinema')}</div></section>
  <section><h4>Luzes e ferramentas</h4>${lamps}</section>
  <section><h4>Cenário</h4>
    <h5>Fundo</h5><div class="ol-wrap">${backdrops}</div>
    <label>Ambiente <select id="st-env"></select></label>
    <div id="st-env-rows" hidden>
      <label>Girar <input type="range" id="st-env-rot" min="0" max="359" step="1"></label>
      <label>Inclinar <input type="range" id="st-env-tilt" min="-60" max="60" step="1"></label>
      <label>Brilho <input type="range" id="st-env-ev" min="-4" max="4" step="0.1"></label>
      <p class="ol-note">Girar e Inclinar põem o sol e as janelas do lugar onde você quiser em volta do modelo.</p>
    </div>
    <label>Modelo <select id="st-model"></select></label>
    <div class="ol-row"><button type="button" class="ol-btn" id="st-import" data-lock="feature:import">Importar modelo…</button>
      <button type="button" class="ol-btn" id="st-remove-model" hidden>Remover</button>
      <input type="file" id="st-import-file" accept=".glb,.fbx,.obj" hidden></div>
    <label class="ol-check"><input type="checkbox" id="st-show-model" checked> Mostrar o modelo</label>
    <p class="ol-note">Fora do estúdio, a luz do lugar entra na foto como luz contínua: aparece com obturador lento e ISO alto.</p>
    <button type="button" class="ol-link" id="st-credits">Créditos dos modelos 3D</button>
  </section>
  <section><h4>Objetos</h4><h5>Conjuntos</h5><div class="ol-wrap">${kits}</div>${objects}</section>
</aside>
<div class="st-centre">
  <div class="st-setup" id="st-setup"></div>
  <div class="st-inspector" id="st-inspector" hidden></div>
  <div class="st-bar"><span class="ol-note">Arraste para girar · clique numa luz, objeto, no modelo ou na câmera · roda para zoom</span>
    <div class="ol-seg"><button type="button" id="st-mode-move" class="on">Mover (W)</button><button type="button" id="st-mode-rotate">Girar (E)</button></div>
    <button type="button" class="ol-btn" id="st-top">Vista de cima</button><button type="button" class="ol-btn" id="st-persp">Perspectiva</button></div>
  <div class="st-mission" id="st-mission" hidden></div>
  <div class="st-timeline" id="st-timeline"></div>
</div>
<aside class="st-right">
  <div class="st-vf-box" id="st-vf-box"><div class="st-vf" id="st-vf"></div><div class="st-focus" id="st-focus" hidden></div>
    <div class="st-count" id="st-count"></div><div class="st-vf-hint">Arraste para mirar · rodinha: zoom</div></div>
  <div class="st-meter" id="st-meter">
    <div class="st-meter-row"><span>Fotômetro</span><b id="st-meter-read"></b></div>
    <div class="st-meter-row"><span>Câmera</span><b id="st-meter-cam"></b></div>
    <div class="st-meter-row"><span>Exposição</span><b id="st-meter-ev"></b></div>
    <ul id="st-meter-lines"></ul>
  </div>
  <section class="st-camera"><h4>Câmera</h4>
    <label>Sensor <select id="st-sensor">${SENSORS.map((s) => opt(s.key, s.label)).join('')}</select></label>
    <label>Formato <span class="ol-row"><select id="st-format">${Object.keys(FORMATS).map((f) => opt(f, f)).join('')}</select>
      <button type="button" class="ol-btn" id="st-orient">Vert.</button></span></label>
    <label>Objetiva <select id="st-lens">${LENSES.map((l) => opt(l.key, l.label)).join('')}</select></label>
    <label>Focal <input type="range" id="st-focal" step="1"> <output id="st-focal-v"></output></label>
    <label>Abertura <select id="st-fnumber">${F_NUMBERS.map((f) => opt(f, fLabel(f))).join('')}</select></label>
    <label>ISO <select id="st-iso">${ISOS.map((i) => opt(i, isoLabel(i))).join('')}</select></label>
    <label>Obturador <select id="st-shutter">${SHUTTERS.map((t, i) => opt(i, shutterListLabel(t))).join('')}</select></label>
    <label>Balanço <select id="st-wb">${WB_PRESETS.map((p) => opt(p.kelvin, wbPresetLabel(p))).join('')}${opt('custom', WB_CUSTOM)}</select></label>
    <label>Kelvin <input type="range" id="st-kelvin" min="2500" max="10000" step="50"> <output id="st-kelvin-v"></output></label>
    <label>Matiz <input type="range" id="st-tint" min="-50" max="50" step="1"> <output id="st-tint-v"></output></label>
    <label>Foco <select id="st-focus-mode">${opt('auto', 'Nos olhos (automático)')}${opt('point', 'Ponto (clique no visor)')}${opt('manual', 'Manual (distância)')}</select></label>
    <label id="st-focus-row" hidden>Focar a <input type="range" id="st-focus-d" min="0.3" max="12" step="0.01"> <output id="st-focus-v"></output></label>
    <p class="ol-note st-warn" id="st-warnings" hidden></p>
    <label>Distância <input type="range" id="st-dist" min="0.8" max="6" step="0.01"></label>
    <label>Altura <input type="range" id="st-height" min="0.6" max="2.6" step="0.01"></label>
    <label>Ângulo <input type="range" id="st-angle" min="-80" max="80" step="1"></label>
  </section>
  <section class="st-final" id="st-final"></section>
  <div class="st-shoot" id="st-shoot"></div>
</aside>`;
}

export function lampInspector(f, reflectors) {
  const s = f.state;
  const mod = f.mod;
  const mods = MODIFIERS.filter((m) => Boolean(m.tool) === Boolean(mod.tool));
  const aims = AIMS.map((a) => opt(a.key, a.label, s.aim === a.key && !s.aimAt ? ' selected' : '')).join('')
    + (mod.tool ? '' : reflectors.map((r) => opt('at:' + r.state.id, `${r.mod.label} (${r.state.id})`, s.aimAt === r.state.id ? ' selected' : '')).join(''))
    + opt('free', 'Livre (girada à mão)', s.aim === 'free' && !s.aimAt ? ' selected' : '');
  return `<h4>Luz selecionada <b>${esc(s.id)}</b></h4>
  <label>Modificador <select id="in-mod">${mods.map((m) => opt(m.key, m.label, `${m.key === s.modifier ? ' selected' : ''} data-lock="modifier:${esc(m.key)}"`)).join('')}</select></label>
  ${mod.tool ? '' : `<label>Potência <input type="range" id="in-power" min="0" max="1" step="0.001"> <output id="in-power-v"></output></label>
  <label>Temperatura <input type="range" id="in-kelvin" min="2700" max="9000" step="100" value="${s.kelvin}"> <output id="in-kelvin-v">${s.kelvin} K</output></label>
  <label>Gelatina <select id="in-gel">${GELS.map((g) => opt(g.key, g.label, `${g.key === s.gel ? ' selected' : ''} data-lock="gel:${esc(g.key)}"`)).join('')}</select></label>`}
  ${mod.grid ? `<label>Grid <select id="in-grid">${GRIDS.map((g) => opt(g.key, g.label, g.key === s.grid ? ' selected' : '')).join('')}</select></label>` : ''}
  ${mod.zoom ? `<label>Facho <input type="range" id="in-zoom" min="8" max="40" step="1" value="${s.zoom}"> <output id="in-zoom-v">${s.zoom}°</output></label>` : ''}
  <label>Altura <input type="range" id="in-height" min="0.4" max="3.6" step="0.05" value="${s.pos[1]}"> <output id="in-height-v">${fixed(s.pos[1], 2)} m</output></label>
  <label>Mira <select id="in-aim">${aims}</select></label>
  <div class="ol-row">${mod.tool ? '' : `<button type="button" class="ol-btn" id="in-toggle">${s.on ? 'Desligar' : 'Ligar'}</button>`}
  <button type="button" class="ol-btn" id="in-delete">Excluir</button></div>
  <p class="ol-note">${esc(mod.hint)}</p>`;
}
