// The Vorideze page: the datamosh effect on one clip, or a transition from
// clip A into clip B, with the renderer's controls, presets, a reduced
// preview of the frame under the scrubber and whole renders.
var DM_PRODUCT = 'datamosh';
var DM_PREVIEW_W = FX_PREVIEW_W;
var DM_IS_MAC = FX_IS_MAC;
var DM_DELAY = 350;
var DM_OVERLAP_DEFAULT = 36;
var DM_OVERLAP_MIN = 2;
var DM_FRAMES_WITHOUT_CLIP = 600;

var DM_LABEL = {
  intensity: 'Intensidade', amount: 'Quantidade', motionStrength: 'Força do movimento', persistence: 'Persistência',
  feedback: 'Feedback', frameHold: 'Segurar quadros', blockSize: 'Tamanho do bloco', hAmount: 'Horizontal',
  vAmount: 'Vertical', xFreq: 'Frequência X', yFreq: 'Frequência Y', phase: 'Fase', speed: 'Velocidade',
  syncXY: 'Sincronizar X e Y', spiralCx: 'Centro X', spiralCy: 'Centro Y', spiralRadius: 'Raio',
  spiralStrength: 'Força do giro', spiralPull: 'Puxão para o centro', randomness: 'Aleatoriedade', seed: 'Semente',
  startFrame: 'Começa no quadro', endFrame: 'Termina no quadro', refresh: 'Quadro-chave a cada',
  cutThreshold: 'Sensibilidade ao corte', mix: 'Mistura', quality: 'Qualidade', cutPoint: 'Ponto do corte',
  moshEnd: 'Vorideze puro até'
};
var DM_GROUP = {
  Transition: 'Transição', Motion: 'Movimento', 'Axes & Waves': 'Eixos e ondas', Spiral: 'Espiral',
  Randomness: 'Aleatoriedade', Timing: 'Tempo', Output: 'Saída'
};
var DM_HINT = {
  effect: 'O efeito vale para o clipe A; em Tempo, escolha o quadro em que ele começa e termina.',
  transition: 'Sai todo o clipe A, os últimos quadros de A se misturam com o começo de B, vem o corte, ' +
    'depois Vorideze puro, B limpo e o resto de B.'
};

var dm = {
  specs: null, state: null, mode: 'effect', a: null, b: null, params: null,
  extra: { startFrame: 0, endFrame: null }, presetKey: 'f:0', user: [], format: 'mp4', lastOut: null,
  rendering: false, previewBusy: false, previewAgain: false, previewTimer: 0, outdated: undefined,
  specsLoading: false
};

function dmHas(obj, key) { return obj != null && Object.prototype.hasOwnProperty.call(obj, key); }
function dmFactory() { return dm.specs && Array.isArray(dm.specs.presets) ? dm.specs.presets : []; }
function dmCopy(v) { return JSON.parse(JSON.stringify(v)); }

// ---- timeline ----------------------------------------------------------------

// The transition length: the field's value rounded; empty, zero or not a
// number gives 36, anything below 2 gives 2.
function dmOverlapLength() {
  var v = Math.round(Number($('dm-overlap-n').value));
  if (!Number.isFinite(v) || v === 0 || $('dm-overlap-n').value === '') return DM_OVERLAP_DEFAULT;
  return Math.max(DM_OVERLAP_MIN, v);
}

function dmTransitionOn() { return dm.mode === 'transition' && !!dm.a && !!dm.b; }

// Frames of A, B at A's rate, the overlap, the total and the overlap's start.
function dmTimeline() {
  var fa = dm.a ? Number(dm.a.info.frames) || 0 : 0;
  var t = { fa: fa, total: fa, ov: 0, start: 0, on: dmTransitionOn() };
  if (t.on) {
    var fb = Number(dm.b.info.frames) || 0;
    var ra = Number(dm.a.info.fps) || 0, rb = Number(dm.b.info.fps) || 0;
    var bAtA = ra > 0 && rb > 0 ? Math.max(1, Math.floor(fb / (rb / ra))) : Math.max(1, fb);
    t.ov = Math.min(dmOverlapLength(), fa, bAtA);
    t.total = fa + bAtA - t.ov;
    t.start = fa - t.ov;
  }
  return t;
}

function dmFrameLabel() {
  var frame = Number($('dm-frame').value) || 0;
  if (!dm.a) { $('dm-frame-label').textContent = 'quadro —'; return; }
  var t = dmTimeline();
  var fps = Number(dm.a.info.fps) || 0;
  var text = 'quadro ' + frame + ' de ' + (t.total - 1);
  if (fps > 0) text += ' · ' + fxClock(frame / fps);
  if (t.on) {
    if (frame < t.start) text += ' · cena A';
    else if (frame >= t.fa) text += ' · cena B';
    else text += ' · transição ' + Math.round(100 * (frame - t.start) / t.ov) + '%';
  }
  $('dm-frame-label').textContent = text;
}

// Redraws the scrubber and its overlap zone; with `jump` the scrubber moves
// to where the effect shows best.
function dmUpdateTimeline(jump) {
  var t = dmTimeline();
  var slider = $('dm-frame');
  slider.max = String(Math.max(0, t.total - 1));
  var zone = $('dm-zone');
  zone.hidden = !t.on;
  if (t.on) {
    var span = Math.max(1, t.total - 1);
    zone.style.left = (100 * t.start / span) + '%';
    zone.style.width = (100 * t.ov / span) + '%';
  }
  if (jump && dm.a) {
    var to;
    if (t.on) {
      var p = dm.params || {};
      var mid = dmHas(p, 'cutPoint') && dmHas(p, 'moshEnd')
        ? Number(p.cutPoint) + (Number(p.moshEnd) - Number(p.cutPoint)) / 2 : 0.45;
      if (!dm.params) mid = 0.45;
      to = Math.round(t.start + t.ov * mid);
    } else {
      var rate = Math.round(Number(dm.a.info.fps) || 0) || 24;
      to = Math.min(t.total - 1, (Number(dm.extra.startFrame) || 0) + rate);
    }
    slider.value = String(Math.max(0, to));
  }
  dmFrameLabel();
  if (jump !== undefined) dmSchedule(0);
}

// ---- preview -------------------------------------------------------------------

function dmSets() {
  if (dm.mode !== 'effect') return [];
  var sets = ['startFrame=' + Math.round(Number(dm.extra.startFrame) || 0)];
  if (dm.extra.endFrame != null) sets.push('endFrame=' + Math.round(Number(dm.extra.endFrame)));
  return sets;
}

function dmPreviewMessage(text) {
  var msg = $('dm-preview-msg');
  msg.textContent = text;
  msg.hidden = false;
  var img = $('dm-preview').querySelector('img');
  if (img) img.hidden = true;
}

function dmSchedule(ms) {
  if (dm.previewTimer) clearTimeout(dm.previewTimer);
  dm.previewTimer = setTimeout(dmPreviewFire, ms);
}

async function dmPreviewFire() {
  dm.previewTimer = 0;
  if (!dm.a || !dm.params || !dm.state || !dm.state.downloaded) return;
  if (dm.mode === 'transition' && !dm.b) { dmPreviewMessage('Escolha o clipe B para ver a transição.'); return; }
  if (dm.previewBusy) { dm.previewAgain = true; return; }
  dm.previewBusy = true;
  $('dm-busy').hidden = false;
  try {
    var png = await invoke('dm_preview', {
      a: dm.a.path, b: dmTransitionOn() ? dm.b.path : null, params: JSON.stringify(dm.params), sets: dmSets(),
      frame: Number($('dm-frame').value) || 0, overlap: dmOverlapLength(), maxw: DM_PREVIEW_W
    });
    var box = $('dm-preview');
    var img = box.querySelector('img');
    if (!img) {
      img = document.createElement('img');
      img.alt = 'prévia do datamosh';
      box.insertBefore(img, box.firstChild);
    }
    img.src = 'data:image/png;base64,' + png;
    img.hidden = false;
    $('dm-preview-msg').hidden = true;
  } catch (e) {
    dmPreviewMessage(String(e));
  }
  dm.previewBusy = false;
  $('dm-busy').hidden = true;
  if (dm.previewAgain) {
    dm.previewAgain = false;
    dmPreviewFire();
  }
}

// ---- controls ------------------------------------------------------------------

function dmFrameBound() {
  return dm.a ? Math.max(1, (Number(dm.a.info.frames) || 0) - 1) : DM_FRAMES_WITHOUT_CLIP;
}

function dmValue(c) {
  if (dmHas(dm.params, c.id)) return dm.params[c.id];
  if (c.id === 'endFrame') return dm.extra.endFrame != null ? dm.extra.endFrame
    : dm.a ? Math.max(0, (Number(dm.a.info.frames) || 0) - 1) : 0;
  return dmHas(dm.extra, c.id) && dm.extra[c.id] != null ? dm.extra[c.id] : 0;
}

function dmSetValue(c, v) {
  if (dmHas(dm.params, c.id)) dm.params[c.id] = v;
  else dm.extra[c.id] = v;
  dmSchedule(DM_DELAY);
}

function dmBuildControls() {
  var box = $('dm-controls');
  if (!dm.specs) return;
  box.textContent = '';
  var params = Array.isArray(dm.specs.params) ? dm.specs.params : [];
  var bit = dm.mode === 'transition' ? 2 : 1;
  var shown = 0;
  (Array.isArray(dm.specs.groups) ? dm.specs.groups : []).forEach(function (g) {
    if (dm.mode === 'effect' && g === 'Transition') return;
    var list = params.filter(function (c) { return c.group === g && (Number(c.scope) & bit); });
    if (!list.length) return;
    var title = dmHas(DM_GROUP, g) ? DM_GROUP[g] : String(g);
    var sec = fxSection(title, shown < 2 || g === 'Transition' || g === 'Motion');
    shown++;
    list.forEach(function (c) {
      var label = dmHas(DM_LABEL, c.id) ? DM_LABEL[c.id] : String(c.label);
      var row;
      if (c.type === 'bool') {
        row = fxRow(label, c.hint, [fxSwitch(!!dmValue(c), function (on) { dmSetValue(c, on); })]);
      } else {
        var frameBound = c.id === 'startFrame' || c.id === 'endFrame' ? dmFrameBound() : undefined;
        var w = fxNumberControl(c, function () { return Number(dmValue(c)) || 0; },
          function (v) { dmSetValue(c, v); }, frameBound);
        row = fxRow(label, c.hint, [w.slider, w.field]);
      }
      row.setAttribute('data-id', c.id);
      sec.body.appendChild(row);
    });
    box.appendChild(sec.el);
  });
}

// ---- presets -------------------------------------------------------------------

function dmFactoryByIndex(n) {
  var list = dmFactory();
  for (var i = 0; i < list.length; i++) if (Number(list[i].index) === n) return list[i];
  return list[0] || null;
}

function dmFactoryByName(name) {
  var list = dmFactory();
  for (var i = 0; i < list.length; i++) if (list[i].name === name) return list[i];
  return list[0] || null;
}

function dmFillPresetSelect() {
  var sel = $('dm-user-presets');
  sel.textContent = '';
  var factory = document.createElement('optgroup');
  factory.label = 'Presets do Vorideze';
  dmFactory().forEach(function (p) {
    var o = document.createElement('option');
    o.value = 'f:' + p.index;
    o.textContent = String(p.name);
    factory.appendChild(o);
  });
  sel.appendChild(factory);
  if (dm.user.length) {
    var mine = document.createElement('optgroup');
    mine.label = 'Meus presets';
    dm.user.forEach(function (p) {
      var o = document.createElement('option');
      o.value = 'u:' + p.name;
      o.textContent = String(p.name);
      mine.appendChild(o);
    });
    sel.appendChild(mine);
  }
  var has = Array.prototype.some.call(sel.options, function (o) { return o.value === dm.presetKey; });
  if (!has) dm.presetKey = 'f:0';
  sel.value = dm.presetKey;
}

async function dmLoadUserPresets() {
  try {
    var list = await invoke('dm_presets');
    dm.user = Array.isArray(list) ? list : [];
  } catch (e) {
    dm.user = [];
  }
  dmFillPresetSelect();
}

function dmDescribe(base, userName) {
  var desc = base ? String(base.description || '') : '';
  $('dm-preset-desc').textContent = userName != null ? 'Seu preset, baseado em ' + (base ? base.name : '') + '. ' + desc : desc;
  $('dm-preset-delete').hidden = userName == null;
  if (userName != null) $('dm-preset-name').value = userName;
}

function dmApplyKey(key) {
  dm.presetKey = key;
  var base;
  if (key.indexOf('u:') === 0) {
    var name = key.slice(2);
    var entry = dm.user.find(function (p) { return p.name === name; });
    if (!entry) return;
    var parsed = fxParsePreset(entry.json);
    if (!parsed) return;
    base = dmFactoryByName(parsed.preset);
    dm.params = Object.assign(base ? dmCopy(base.defaults) : {}, parsed);
    dmDescribe(base, name);
  } else {
    base = dmFactoryByIndex(Number(key.slice(2)));
    dm.params = base ? dmCopy(base.defaults) : {};
    dmDescribe(base, null);
  }
  dmBuildControls();
  dmSchedule(DM_DELAY);
}

// The key of the factory preset the parameters come from.
function dmBaseKey() {
  var base = dmFactoryByName(dm.params ? dm.params.preset : undefined);
  return base ? 'f:' + base.index : 'f:0';
}

function dmWithName(name) { return fxPresetText(dm.params, name); }

async function dmPresetSave() {
  var name = $('dm-preset-name').value.trim();
  if (!name) {
    toast('Dê um nome ao preset.', true);
    $('dm-preset-name').focus();
    return;
  }
  try {
    await invoke('dm_preset_save', { name: name, json: dmWithName(name) });
  } catch (e) {
    toast(e, true);
    return;
  }
  await dmLoadUserPresets();
  var stored = fxStoredPreset(dm.user, name);
  dm.presetKey = stored != null ? 'u:' + stored : dmBaseKey();
  $('dm-user-presets').value = dm.presetKey;
  dmDescribe(dmFactoryByName(dm.params.preset), stored);
  toast('Preset "' + name + '" salvo.', false);
}

async function dmPresetDelete() {
  if (dm.presetKey.indexOf('u:') !== 0) return;
  var name = dm.presetKey.slice(2);
  if (!window.confirm('Excluir o preset "' + name + '"?')) return;
  try {
    await invoke('dm_preset_delete', { name: name });
  } catch (e) {
    toast(e, true);
    return;
  }
  dm.presetKey = dmBaseKey();
  await dmLoadUserPresets();
  dmDescribe(dmFactoryByName(dm.params ? dm.params.preset : undefined), null);
  toast('Preset excluído.', false);
}

async function dmPresetImport() {
  var name;
  try {
    name = await invoke('dm_preset_import');
  } catch (e) {
    toast(e, true);
    return;
  }
  if (name == null) return;
  await dmLoadUserPresets();
  var stored = fxStoredPreset(dm.user, name);
  if (stored != null) dmApplyKey('u:' + stored);
  $('dm-user-presets').value = dm.presetKey;
  toast('Preset "' + name + '" importado.', false);
}

async function dmPresetExport() {
  var name = $('dm-preset-name').value.trim();
  if (!name && dm.presetKey.indexOf('u:') === 0) name = dm.presetKey.slice(2);
  if (!name) name = dm.params && dm.params.preset != null ? String(dm.params.preset) : '';
  try {
    if (await invoke('dm_preset_export', { name: name, json: dmWithName(name) })) toast('Preset exportado.', false);
  } catch (e) {
    toast(e, true);
  }
}

// ---- clips and mode ----------------------------------------------------------

// The render takes clip A's rate: clip B's card follows it.
function dmFollows(which) {
  return which === 'b' ? { clip: 'clipe A', info: dm.a && dm.a.info } : null;
}

async function dmPickClip(which) {
  var path;
  try {
    path = await invoke('dm_pick_video');
  } catch (e) {
    toast(e, true);
    return;
  }
  if (!path) return;
  $('dm-' + which + '-name').textContent = fxFileName(path);
  $('dm-' + which + '-info').textContent = 'lendo…';
  // The output takes clip A's size: B's pick only clears what the last render said.
  dmDock.clip(which === 'a' ? null : dm.a && dm.a.info);
  try {
    var info = await invoke('dm_probe', { path: path });
    dm[which] = { path: path, info: info };
    $('dm-' + which + '-info').textContent = fxClipDetails(info, true, dmFollows(which));
    if (which === 'a') {
      dmDock.clip(info);
      dm.extra.endFrame = null;
      dmBuildControls();
    }
  } catch (e) {
    dm[which] = null;
    $('dm-' + which + '-info').textContent = String(e);
    toast(e, true);
  }
  // B's card tells the rate its render takes, which is A's.
  if (which === 'a' && dm.b) $('dm-b-info').textContent = fxClipDetails(dm.b.info, true, dmFollows('b'));
  dmUpdateTimeline(true);
}

function dmSetMode(mode) {
  dm.mode = mode;
  $('dm-mode').querySelectorAll('[data-v]').forEach(function (b) {
    b.classList.toggle('on', b.getAttribute('data-v') === mode);
  });
  $('dm-clip-b').hidden = mode !== 'transition';
  $('dm-overlap-box').hidden = mode !== 'transition';
  $('dm-mode-hint').textContent = DM_HINT[mode];
  dmBuildControls();
  dmUpdateTimeline(true);
}

// ---- state -------------------------------------------------------------------

var dmTool = fxTool({
  q: 'dm', slug: DM_PRODUCT, display: 'Vorideze', cmd: 'dm_',
  after: async function (tool) {
    dm.state = tool.state;
    dm.outdated = tool.outdated;
    if (!dm.specs && !dm.specsLoading && tool.downloaded()) {
      dm.specsLoading = true;
      try {
        dm.specs = await invoke('dm_specs');
      } catch (e) {
        $('dm-controls').textContent = String(e);
        return;
      } finally {
        dm.specsLoading = false;
      }
      await dmLoadUserPresets();
      dmApplyKey(dm.presetKey);
    }
  }
});

var dmDock = fxDock({
  q: 'dm', display: 'Vorideze', clip: 'clipe A',
  check: function () {
    if (!dm.a) return 'Escolha o clipe A.';
    if (dm.mode === 'transition' && !dm.b) return 'Escolha o clipe B para a transição.';
    return null;
  },
  suggested: function (format) {
    return fxStem(dm.a.path) + (dm.mode === 'transition' ? '_para_' + fxStem(dm.b.path) : '') +
      '_datamosh.' + fxExtension(format);
  },
  start: function (out, format) {
    dm.rendering = true;
    return invoke('dm_render', {
      a: dm.a.path, b: dmTransitionOn() ? dm.b.path : null, params: JSON.stringify(dm.params || {}),
      sets: dmSets(), out: out, format: format, overlap: dmOverlapLength()
    }).then(function (r) { dm.rendering = false; dm.lastOut = out; return r; },
      function (e) { dm.rendering = false; throw e; });
  }
});

(function () {
  $('dm-mode').querySelectorAll('[data-v]').forEach(function (b) {
    b.addEventListener('click', function () { dmSetMode(b.getAttribute('data-v')); });
  });
  $('dm-a-pick').addEventListener('click', function () { dmPickClip('a'); });
  $('dm-b-pick').addEventListener('click', function () { dmPickClip('b'); });
  $('dm-frame').addEventListener('input', function () { dmFrameLabel(); dmSchedule(DM_DELAY); });
  $('dm-overlap').addEventListener('input', function () {
    $('dm-overlap-n').value = $('dm-overlap').value;
    dmUpdateTimeline(true);
  });
  $('dm-overlap-n').addEventListener('change', function () {
    var v = dmOverlapLength();
    $('dm-overlap-n').value = String(v);
    $('dm-overlap').value = String(v);
    dmUpdateTimeline(true);
  });
  $('dm-user-presets').addEventListener('change', function () { dmApplyKey($('dm-user-presets').value); });
  $('dm-preset-save').addEventListener('click', dmPresetSave);
  $('dm-preset-delete').addEventListener('click', dmPresetDelete);
  $('dm-preset-import').addEventListener('click', dmPresetImport);
  $('dm-preset-export').addEventListener('click', dmPresetExport);
  $('dm-preset-reset').addEventListener('click', function () {
    dmApplyKey(dmBaseKey());
    $('dm-user-presets').value = dm.presetKey;
  });
  dmSetMode('effect');
  dmTool.refresh();
})();
