// The look-based effect pages (camera emulation, timeshift, blob, scanline):
// one template, `fxLookPage`; camera.js, timeshift.js, blob.js and scanline.js
// only configure it. Uses effects.js and, when defined, the keyframe timeline.
// The renderer's control list gives the looks, groups and controls; the page
// keeps the look, the values, the thumbnails and the render flow in memory.

var FX_THUMB_W = 240;
var FX_LOOK_DELAY = 300;
var FX_THUMB_RESTART = 900;
var FX_RANGE_KEYS = ['rangeOn', 'rangeStart', 'rangeEnd', 'fadeIn', 'fadeOut'];
var FX_RANGE_GROUP = { Range: ['Trecho do efeito (início e fim)', 'rangeOn'] };
var FX_RANGE_LABEL = {
  rangeStart: 'Início (quadro)', rangeEnd: 'Fim (quadro · 0 = até o fim)',
  fadeIn: 'Rampa de entrada (quadros)', fadeOut: 'Rampa de saída (quadros)'
};
var FX_RANGE_HINT = 'Leve a prévia até o quadro e marque. Fora do trecho o vídeo sai original; as rampas fazem ' +
  'o efeito entrar e sair aos poucos. Nos plugins (AE e Resolve) é o grupo Range, e todos os controles aceitam keyframes.';

// cfg: q, slug, display, tagline, startLook, range (the range keys and
// section), keyframes (the timeline), remember (sections keep their state and
// controls are rebuilt on a new clip), group (key -> [title, on/off key]),
// label (id -> label), seedLabel.
function fxLookPage(cfg) {
  var q = cfg.q;
  var view = $('view-' + cfg.slug);
  view.querySelectorAll('[data-fx]').forEach(function (e) { e.id = q + '-' + e.getAttribute('data-fx'); });
  var texts = {
    display: cfg.display, tagline: cfg.tagline,
    need: 'Baixe o ' + cfg.display + ' para usar o Estúdio.', download: 'Baixar o ' + cfg.display,
    'ae-path': 'Effect ▸ Ombrevale ▸ ' + cfg.display, 'resolve-path': 'OpenFX ▸ Ombrevale ▸ ' + cfg.display
  };
  view.querySelectorAll('[data-fx-text]').forEach(function (e) { e.textContent = texts[e.getAttribute('data-fx-text')]; });
  function el(name) { return $(q + '-' + name); }
  el('btn-install').textContent = 'Baixar o ' + cfg.display;

  var GROUP = Object.assign({}, cfg.group, cfg.range ? FX_RANGE_GROUP : {});
  var LABEL = Object.assign({ intensity: 'Intensidade', mix: 'Mistura com o original', seed: cfg.seedLabel },
    cfg.range ? FX_RANGE_LABEL : {}, cfg.label);

  var S = {
    specs: null, state: null, clip: null, params: null, look: cfg.startLook, profile: null,
    user: [], userKey: '', format: 'mp4', thumbs: {}, thumbsFor: '', current: null, currentMsg: '', compare: null,
    compareFor: '', holding: false, lastOut: null, open: {}, ctl: {}, timeline: null, thumbTimer: 0,
    profilesBuilt: false, specsLoading: false
  };

  function has(o, k) { return o != null && Object.prototype.hasOwnProperty.call(o, k); }
  function copy(v) { return JSON.parse(JSON.stringify(v)); }
  function looks() { return S.specs && Array.isArray(S.specs.looks) ? S.specs.looks : []; }
  function controlsList() { return S.specs && Array.isArray(S.specs.params) ? S.specs.params : []; }
  function frame() { return Number(el('frame').value) || 0; }
  function frames() { return S.clip ? Number(S.clip.info.frames) || 0 : 0; }
  function labelOf(c) { return has(LABEL, c.id) ? LABEL[c.id] : String(c.label); }
  function keys() { return S.timeline ? S.timeline.keys : null; }
  function animated(id) { return !!S.timeline && S.timeline.animated(id); }

  // The parameters a main preview or render sends: with `keys` once the
  // timeline exists.
  function mainParams() {
    var p = copy(S.params || {});
    if (S.timeline) p.keys = copy(S.timeline.keys);
    return p;
  }

  // ---- previews ------------------------------------------------------------------
  function showImage(src) {
    var box = el('preview');
    var img = box.querySelector('img');
    if (!img) {
      img = document.createElement('img');
      img.alt = 'prévia';
      box.insertBefore(img, box.firstChild);
    }
    img.src = src;
    img.hidden = false;
    el('preview-msg').hidden = true;
  }
  function showMessage(text) {
    var img = el('preview').querySelector('img');
    if (img) img.hidden = true;
    el('preview-msg').textContent = text;
    el('preview-msg').hidden = false;
  }

  var previewer = fxPreviewer(async function () {
    if (!S.clip || !S.params || !tool.downloaded()) return;
    el('busy').hidden = false;
    var clip = S.clip;
    try {
      var png = await invoke(cfg.cmd + 'preview', {
        path: clip.path, params: JSON.stringify(mainParams()), sets: [], frame: frame(), maxw: FX_PREVIEW_W
      });
      if (S.clip === clip) {
        S.current = 'data:image/png;base64,' + png;
        S.currentMsg = '';
        if (!S.holding) showImage(S.current);
      }
    } catch (e) {
      if (S.clip === clip) {
        S.current = null;
        S.currentMsg = String(e);
        if (!S.holding) showMessage(S.currentMsg);
      }
    }
    el('busy').hidden = true;
  });
  function preview(now) {
    if (now) previewer.now();
    else previewer.schedule(FX_LOOK_DELAY);
  }

  async function showCompare() {
    if (!S.clip || !S.params || !tool.downloaded()) return;
    var key = S.clip.path + '|' + frame();
    if (S.compare && S.compareFor === key) { showImage(S.compare); return; }
    var p = copy(S.params);
    p.intensity = 0;
    try {
      var png = await invoke(cfg.cmd + 'preview', { path: S.clip.path, params: JSON.stringify(p), sets: [],
        frame: frame(), maxw: FX_PREVIEW_W });
      if (!S.clip || S.clip.path + '|' + frame() !== key) return;
      S.compare = 'data:image/png;base64,' + png;
      S.compareFor = key;
      if (S.holding) showImage(S.compare);
    } catch (e) { /* the preview stays as it was */ }
  }
  function dropCompare() { S.compare = null; S.compareFor = ''; }

  // ---- thumbnails ----------------------------------------------------------------
  function thumbKey() { return S.clip ? S.clip.path + '|' + frame() : ''; }
  async function runThumbs() {
    if (!S.clip || !S.specs || !tool.downloaded()) return;
    var key = thumbKey();
    if (key === S.thumbsFor) return;
    S.thumbsFor = key;
    S.thumbs = {};
    drawLooks();
    var list = looks();
    var order = [];
    list.forEach(function (l, i) { if (l.profile === S.profile) order.push(i); });
    list.forEach(function (l, i) { if (l.profile !== S.profile) order.push(i); });
    for (var n = 0; n < order.length; n++) {
      if (thumbKey() !== key) return;  // a new clip or frame: this sequence is over
      var i = order[n];
      var p = copy(list[i].defaults || {});
      if (cfg.range) p.rangeOn = false;
      try {
        var png = await invoke(cfg.cmd + 'preview', { path: S.clip.path, params: JSON.stringify(p), sets: [],
          frame: frame(), maxw: FX_THUMB_W });
        if (thumbKey() !== key) return;  // an answer too late for the clip and frame shown
        S.thumbs[i] = 'data:image/png;base64,' + png;
        drawLooks();
      } catch (e) {
        if (thumbKey() !== key) return;
      }
    }
  }
  function restartThumbs(delay) {
    if (S.thumbTimer) clearTimeout(S.thumbTimer);
    S.thumbTimer = delay ? setTimeout(function () { S.thumbTimer = 0; runThumbs(); }, delay) : 0;
    if (!delay) runThumbs();
  }

  // ---- looks -----------------------------------------------------------------------
  function drawProfiles() {
    var box = el('profiles');
    if (!S.profilesBuilt) {
      box.textContent = '';
      var seen = [];
      looks().forEach(function (l) { if (seen.indexOf(l.profile) < 0) seen.push(l.profile); });
      seen.forEach(function (name) {
        var b = document.createElement('button');
        b.type = 'button';
        b.textContent = String(name);
        b.addEventListener('click', function () { S.profile = name; drawLooks(); });
        b.__profile = name;
        box.appendChild(b);
      });
      S.profilesBuilt = true;
    }
    Array.prototype.forEach.call(box.children, function (b) { b.classList.toggle('on', b.__profile === S.profile); });
  }

  function drawLooks() {
    if (!S.specs) return;
    drawProfiles();
    var box = el('looks');
    box.textContent = '';
    looks().forEach(function (l, i) {
      if (l.profile !== S.profile) return;
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'fx-look' + (i === S.look && !S.userKey ? ' on' : '');
      b.title = String(l.description || '');
      b.setAttribute('data-look', String(i));
      if (S.thumbs[i]) {
        var img = document.createElement('img');
        img.src = S.thumbs[i];
        img.alt = '';
        b.appendChild(img);
      } else {
        var ph = document.createElement('div');
        ph.className = 'fx-thumb-empty' + (S.clip ? ' loading' : '');
        b.appendChild(ph);
      }
      var name = document.createElement('span');
      name.textContent = String(l.name);
      b.appendChild(name);
      b.addEventListener('click', function () { applyLook(i); });
      box.appendChild(b);
    });
    var cur = looks()[S.look];
    if (S.userKey) el('look-name').textContent = 'seu preset: ' + S.userKey;
    else if (cur) {
      el('look-name').textContent = String(cur.name).toLowerCase() === String(cur.profile).toLowerCase()
        ? String(cur.name) : cur.profile + ' · ' + cur.name;
    }
    el('look-desc').textContent = cur ? String(cur.description || '') : '';
  }

  function forgetUserPreset() {
    S.userKey = '';
    el('user-presets').selectedIndex = 0;
    el('preset-delete').hidden = true;
  }

  function applyLook(i) {
    var list = looks();
    if (!list.length) return;
    S.look = Math.max(0, Math.min(i, list.length - 1));
    forgetUserPreset();
    var p = copy(list[S.look].defaults || {});
    if (cfg.range && S.params) FX_RANGE_KEYS.forEach(function (k) { if (has(S.params, k)) p[k] = S.params[k]; });
    p.intensity = intensityValue();
    S.params = p;
    S.profile = list[S.look].profile;
    drawLooks();
    buildControls();
    preview(true);
  }

  // ---- controls --------------------------------------------------------------------
  function intensityValue() {
    var v = Number(el('intensity').value);
    return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
  }

  function setValue(c, v) {
    if (cfg.keyframes && animated(c.id)) {
      S.timeline.setAtFrame(c.id, v);
      return;
    }
    S.params[c.id] = v;
    preview(false);
  }

  // Animated controls show their value at the current frame, marked "◆ ".
  function showAnimated() {
    if (!cfg.keyframes || !S.timeline || !S.params) return;
    var at = Keyline.paramsAt(S.params, S.timeline.keys, frame());
    Object.keys(S.ctl).forEach(function (id) {
      var ctl = S.ctl[id];
      var on = animated(id);
      ctl.label.textContent = (on ? '◆ ' : '') + labelOf(ctl.c);
      ctl.label.classList.toggle('animated', on);
      ctl.show(on ? at[id] : S.params[id]);
    });
    var on = animated('intensity');
    el('intensity-label').textContent = (on ? '◆ ' : '') + 'Intensidade';
    var v = on ? at.intensity : S.params.intensity;
    el('intensity').value = String(v);
    el('intensity-n').value = on ? Number(v).toFixed(2) : fxFormat(v, false);
  }

  function widgetFor(c) {
    if (c.type === 'bool') {
      return [fxSwitch(!!S.params[c.id], function (on) { S.params[c.id] = on; preview(false); })];
    }
    if (c.type === 'choice' && cfg.choiceColor) {
      var sel = document.createElement('select');
      (Array.isArray(c.choices) ? c.choices : []).forEach(function (name, i) {
        var o = document.createElement('option');
        o.value = String(i);
        o.textContent = String(name);
        sel.appendChild(o);
      });
      sel.value = String(Number(S.params[c.id]) || 0);
      sel.addEventListener('change', function () { S.params[c.id] = Number(sel.value); preview(false); });
      return [sel];
    }
    if (c.type === 'color' && cfg.choiceColor) {
      var pick = document.createElement('input');
      pick.type = 'color';
      pick.value = (S.params[c.id] ? String(S.params[c.id]) : '#ffffff').toLowerCase();
      pick.addEventListener('input', function () { S.params[c.id] = pick.value.toUpperCase(); preview(false); });
      return [pick];
    }
    if (c.type === 'int' || c.type === 'float') {
      var sliderMax;
      if ((c.id === 'rangeStart' || c.id === 'rangeEnd') && S.clip) sliderMax = Math.max(0, frames() - 1);
      var w = fxNumberControl(c, function () { return Number(S.params[c.id]) || 0; },
        function (v) {
          setValue(c, v);
          if (FX_RANGE_KEYS.indexOf(c.id) >= 0) drawZone();
        }, sliderMax);
      S.ctl[c.id] = { c: c, show: w.show };
      return [w.slider, w.field];
    }
    return [];
  }

  function rangeTools() {
    var box = document.createElement('div');
    box.className = 'fx-range-tools';
    [['Início aqui', 'start'], ['Fim aqui', 'end'], ['Clipe todo', 'all']].forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'btn small';
      btn.textContent = b[0];
      btn.setAttribute('data-range', b[1]);
      btn.addEventListener('click', function () { rangeAction(b[1]); });
      box.appendChild(btn);
    });
    var hint = document.createElement('p');
    hint.className = 'fx-hint';
    hint.textContent = FX_RANGE_HINT;
    var wrap = document.createElement('div');
    wrap.appendChild(box);
    wrap.appendChild(hint);
    return wrap;
  }

  function rangeAction(which) {
    if (which !== 'all' && !S.clip) { toast('Escolha um vídeo primeiro.', true); return; }
    if (!S.params) return;
    var f = frame();
    if (which === 'start') {
      S.params.rangeOn = true;
      S.params.rangeStart = f;
      if (S.params.rangeEnd > 0 && S.params.rangeEnd < f) S.params.rangeEnd = 0;
    } else if (which === 'end') {
      S.params.rangeOn = true;
      S.params.rangeEnd = f;
      if (S.params.rangeStart > f) S.params.rangeStart = f;
    } else {
      S.params.rangeOn = false;
      ['rangeStart', 'rangeEnd', 'fadeIn', 'fadeOut'].forEach(function (k) { S.params[k] = 0; });
    }
    if (which !== 'all') S.open.Range = true;
    buildControls();
    preview(true);
  }

  function drawZone() {
    var zone = el('zone');
    var n = frames();
    if (!cfg.range || !S.params || !S.params.rangeOn || n < 2) { zone.hidden = true; return; }
    var a = Math.min(n - 1, Math.max(0, Number(S.params.rangeStart) || 0));
    var end = Number(S.params.rangeEnd) || 0;
    var b = end > 0 ? Math.min(n - 1, Math.max(a, end)) : n - 1;
    zone.style.left = (100 * a / (n - 1)) + '%';
    zone.style.width = Math.max(0.5, 100 * (b - a) / (n - 1)) + '%';
    zone.hidden = false;
  }

  function buildControls() {
    if (!S.specs || !S.params) return;
    var box = el('controls');
    box.textContent = '';
    S.ctl = {};
    var all = controlsList();
    (Array.isArray(S.specs.groups) ? S.specs.groups : []).forEach(function (g) {
      if (g === 'Look') return;
      var def = has(GROUP, g) ? GROUP[g] : null;
      var onKey = def ? def[1] : null;
      var toggle = null;
      if (onKey) {
        toggle = fxSwitch(!!S.params[onKey], function (on) {
          S.params[onKey] = on;
          sec.el.classList.toggle('off', !on);
          if (onKey === 'rangeOn') drawZone();
          preview(false);
        });
      }
      var sec = fxSection(def ? def[0] : String(g), cfg.remember ? !!S.open[g] : false, toggle);
      sec.el.setAttribute('data-group', String(g));
      if (onKey) sec.el.classList.toggle('off', !S.params[onKey]);
      sec.el.addEventListener('toggle', function () { S.open[g] = sec.el.open; });
      all.forEach(function (c) {
        if (c.group !== g || c.id === onKey) return;
        addRow(sec.body, c);
      });
      if (cfg.range && g === 'Range') sec.body.appendChild(rangeTools());
      box.appendChild(sec.el);
    });
    var mix = fxSection('Mistura e semente', cfg.remember ? !!S.open['Mistura e semente'] : false);
    mix.el.addEventListener('toggle', function () { S.open['Mistura e semente'] = mix.el.open; });
    all.forEach(function (c) { if (c.group === 'Look' && c.id !== 'intensity') addRow(mix.body, c); });
    box.appendChild(mix.el);
    var v = Number(S.params.intensity);
    el('intensity').value = String(Number.isFinite(v) ? v : 1);
    el('intensity-n').value = fxFormat(Number.isFinite(v) ? v : 1, false);
    drawZone();
    showAnimated();
  }

  function addRow(body, c) {
    var row = fxRow(labelOf(c), c.hint, widgetFor(c));
    row.setAttribute('data-id', c.id);
    body.appendChild(row);
    if (S.ctl[c.id]) S.ctl[c.id].label = row.querySelector('.fx-row-label');
  }

  function takeIntensity(raw) {
    var v = Number(raw);
    v = raw === '' || !Number.isFinite(v) ? 0 : Math.min(1, Math.max(0, v));
    if (!S.params) return;
    if (cfg.keyframes && animated('intensity')) {
      S.timeline.setAtFrame('intensity', v);
      return;
    }
    S.params.intensity = v;
    el('intensity').value = String(v);
    el('intensity-n').value = fxFormat(v, false);
    preview(false);
  }

  // ---- clip and frame ----------------------------------------------------------------
  function frameLabel() {
    el('frame-label').textContent = S.clip ? 'quadro ' + frame() + ' de ' + (frames() - 1) : 'quadro —';
  }

  async function pickClip() {
    var path;
    try {
      path = await invoke('dm_pick_video');
    } catch (e) {
      toast(e, true);
      return;
    }
    if (!path) return;
    el('clip-name').textContent = fxFileName(path);
    el('clip-info').textContent = 'lendo…';
    dock.clip(null);
    try {
      var info = await invoke(cfg.cmd + 'probe', { path: path });
      S.clip = { path: path, info: info };
      var fps = Number(info.fps) || 0;
      el('clip-info').textContent = fxClipDetails(info, false);
      dock.clip(info);
      var last = Math.max(0, (Number(info.frames) || 0) - 1);
      el('frame').max = String(last);
      el('frame').value = String(Math.min(last, Math.round(fps) || 24));
      frameLabel();
      dropCompare();
      if (S.timeline) S.timeline.reset();
      if (cfg.remember) buildControls();
      else drawZone();
      showAnimated();
      preview(true);
      restartThumbs(0);
    } catch (e) {
      // Nothing of the previous clip stays on screen under this one's error.
      S.clip = null;
      S.current = null;
      S.currentMsg = String(e);
      dropCompare();
      showMessage(S.currentMsg);
      if (S.thumbTimer) clearTimeout(S.thumbTimer);
      S.thumbTimer = 0;
      S.thumbs = {};
      S.thumbsFor = '';
      drawLooks();
      el('clip-info').textContent = String(e);
      frameLabel();
      drawZone();
      toast(e, true);
    }
  }

  function frameMoved() {
    frameLabel();
    if (S.timeline) S.timeline.draw();
    showAnimated();
    dropCompare();
    preview(false);
    restartThumbs(FX_THUMB_RESTART);
  }

  // ---- presets ------------------------------------------------------------------
  async function loadUserPresets() {
    try {
      var list = await invoke(cfg.cmd + 'presets');
      S.user = Array.isArray(list) ? list : [];
    } catch (e) {
      S.user = [];
    }
    var sel = el('user-presets');
    sel.textContent = '';
    var first = document.createElement('option');
    first.value = '';
    first.textContent = S.user.length ? '— presets salvos —' : 'nenhum preset salvo';
    sel.appendChild(first);
    S.user.forEach(function (p) {
      var o = document.createElement('option');
      o.value = p.name;
      o.textContent = String(p.name);
      sel.appendChild(o);
    });
    sel.value = S.user.some(function (p) { return p.name === S.userKey; }) ? S.userKey : '';
  }

  function choosePreset(name) {
    var entry = S.user.find(function (p) { return p.name === name; });
    if (!entry) return;
    var parsed = fxParsePreset(entry.json);
    if (!parsed) return;
    var list = looks();
    var i = list.findIndex(function (l) { return l.name === parsed.look; });
    if (i < 0) i = 0;
    S.look = i;
    S.params = Object.assign(copy(list[i] ? list[i].defaults || {} : {}), parsed);
    S.profile = list[i] ? list[i].profile : S.profile;
    S.userKey = entry.name;
    el('user-presets').value = entry.name;
    el('preset-name').value = entry.name;
    el('preset-delete').hidden = false;
    drawLooks();
    buildControls();
    preview(true);
  }

  function withName(name) { return fxPresetText(S.params, name); }

  async function presetSave() {
    var name = el('preset-name').value.trim();
    if (!name) {
      toast('Dê um nome ao preset.', true);
      el('preset-name').focus();
      return;
    }
    try {
      await invoke(cfg.cmd + 'preset_save', { name: name, json: withName(name) });
    } catch (e) {
      toast(e, true);
      return;
    }
    await loadUserPresets();
    S.userKey = fxStoredPreset(S.user, name) || '';
    el('user-presets').value = S.userKey;
    el('preset-delete').hidden = !S.userKey;
    drawLooks();
    toast('Preset "' + name + '" salvo.', false);
  }

  async function presetDelete() {
    if (!S.userKey) return;
    if (!window.confirm('Excluir o preset "' + S.userKey + '"?')) return;
    try {
      await invoke(cfg.cmd + 'preset_delete', { name: S.userKey });
    } catch (e) {
      toast(e, true);
      return;
    }
    S.userKey = '';
    el('preset-delete').hidden = true;
    await loadUserPresets();
    drawLooks();
    toast('Preset excluído.', false);
  }

  async function presetImport() {
    var name;
    try {
      name = await invoke(cfg.cmd + 'preset_import');
    } catch (e) {
      toast(e, true);
      return;
    }
    if (name == null) return;
    await loadUserPresets();
    var stored = fxStoredPreset(S.user, name);
    if (stored != null) choosePreset(stored);
    toast('Preset "' + name + '" importado.', false);
  }

  async function presetExport() {
    var cur = looks()[S.look];
    var name = el('preset-name').value.trim() || S.userKey || (cur ? String(cur.name) : '');
    try {
      if (await invoke('dm_preset_export', { name: name, json: withName(name) })) toast('Preset exportado.', false);
    } catch (e) {
      toast(e, true);
    }
  }

  // ---- state and start ------------------------------------------------------------
  var tool = fxTool({
    q: q, slug: cfg.slug, display: cfg.display, cmd: cfg.cmd,
    after: async function (t) {
      S.state = t.state;
      if (S.specs || S.specsLoading || !t.downloaded()) return;
      S.specsLoading = true;
      try {
        S.specs = await invoke(cfg.cmd + 'specs');
      } catch (e) {
        el('controls').textContent = String(e);
        return;
      } finally {
        S.specsLoading = false;
      }
      await loadUserPresets();
      if (cfg.keyframes && !S.timeline && typeof Keyline !== 'undefined') {
        S.timeline = Keyline.create({
          host: el('frame-label'),
          specs: controlsList,
          label: labelOf,
          getParams: function () { return S.params; },
          getFrame: frame,
          setFrame: function (f) {
            el('frame').value = String(f);
            el('frame').dispatchEvent(new Event('input'));
          },
          total: function () { return S.clip ? frames() : 1; },
          onChange: function () { showAnimated(); preview(false); }
        });
      }
      applyLook(S.look);
      if (S.timeline) S.timeline.refresh();
      restartThumbs(0);
    }
  });

  var dock = fxDock({
    q: q, display: cfg.display, clip: 'clipe',
    check: function () { return S.clip ? null : 'Escolha um clipe.'; },
    suggested: function (format) {
      var cur = looks()[S.look];
      var part = String(S.userKey || (cur ? cur.name : '')).toLowerCase().replace(/[^a-z0-9]+/g, '_');
      return fxStem(S.clip.path) + '_' + part + '.' + fxExtension(format);
    },
    start: function (out, format) {
      return invoke(cfg.cmd + 'render', { path: S.clip.path, params: JSON.stringify(mainParams()), sets: [],
        out: out, format: format });
    }
  });

  el('clip-pick').addEventListener('click', pickClip);
  el('frame').addEventListener('input', frameMoved);
  el('intensity').addEventListener('input', function () { takeIntensity(el('intensity').value); });
  el('intensity-n').addEventListener('change', function () { takeIntensity(el('intensity-n').value); });
  el('user-presets').addEventListener('change', function () {
    var v = el('user-presets').value;
    if (v) choosePreset(v);
  });
  el('preset-save').addEventListener('click', presetSave);
  el('preset-delete').addEventListener('click', presetDelete);
  el('preset-import').addEventListener('click', presetImport);
  el('preset-export').addEventListener('click', presetExport);
  el('preset-reset').addEventListener('click', function () { applyLook(S.look); });
  var cmp = el('compare');
  function hold() { S.holding = true; if (S.compare && S.compareFor === thumbKey()) showImage(S.compare); else showCompare(); }
  function release() {
    if (!S.holding) return;
    S.holding = false;
    // After a failed preview the original must not stay up as if it were the effect.
    if (S.current) showImage(S.current);
    else showMessage(S.currentMsg || '');
  }
  cmp.addEventListener('pointerdown', hold);
  cmp.addEventListener('pointerup', release);
  cmp.addEventListener('pointerleave', release);
  cmp.addEventListener('pointercancel', release);

  tool.refresh();
  var page = { S: S, tool: tool, applyLook: applyLook, preview: preview, runThumbs: runThumbs };
  return page;
}
