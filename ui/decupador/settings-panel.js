// The settings tab: presets, sliders, the weight triangle and the exclusion
// list. Uses settings.js and the page's pieces.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var FLAGS = DC.FLAGS, PRESETS = DC.PRESETS, S = DC.S;
  var applyPreset = DC.applyPreset;
  var TRI = DC.TRI, triWeights = DC.triWeights, triPoint = DC.triPoint, weightPercents = DC.weightPercents,
      minlenText = DC.minlenText, maxText = DC.maxText, flagCounts = DC.flagCounts;
  var setText = P.setText, make = P.make, storeSettings = P.storeSettings, E = P.E;
  var update = P.update, setCustom = P.setCustom;
  var drawTimeline = P.drawTimeline;

  // ---- settings
  var presetButtons = {};
  Object.keys(PRESETS).forEach(function (key) {
    var b = make('button', 'dc-preset', PRESETS[key].name, E.presets);
    b.type = 'button';
    b.dataset.preset = key;
    b.addEventListener('click', function () { applyPreset(key); });
    presetButtons[key] = b;
  });
  function renderPresets() {
    Object.keys(presetButtons).forEach(function (k) { presetButtons[k].classList.toggle('on', S.preset === k); });
    setText(E['preset-hint'], S.preset === 'custom' ? 'Personalizado: algum ajuste não bate com um preset.'
      : PRESETS[S.preset] ? PRESETS[S.preset].hint : '');
  }
  function renderParams() {
    if (String(S.thr) !== E.thr.value) E.thr.value = String(S.thr);
    if (String(S.minlen) !== E.minlen.value) E.minlen.value = String(S.minlen);
    if (String(S.max) !== E.max.value) E.max.value = String(S.max);
    setText(E['thr-v'], S.thr + '%');
    setText(E['minlen-v'], minlenText(S.minlen));
    setText(E['max-v'], maxText(S.max));
    E.split.setAttribute('aria-checked', S.splitMove ? 'true' : 'false');
  }
  [['thr', 'thr'], ['minlen', 'minlen'], ['max', 'max']].forEach(function (x) {
    E[x[0]].addEventListener('input', function () {
      var v = parseFloat(E[x[0]].value);
      if (!isFinite(v)) return;
      S[x[1]] = v;
      setCustom();
    });
  });
  E.split.addEventListener('click', function () {
    S.splitMove = !S.splitMove;
    storeSettings();
    update();
  });

  function renderWeights() {
    var pt = triPoint(S.w);
    E['tri-point'].setAttribute('cx', String(pt.x));
    E['tri-point'].setAttribute('cy', String(pt.y));
    var p = weightPercents(S.w);
    setText(E['w-focus'], p[0] + '%');
    setText(E['w-exposure'], p[1] + '%');
    setText(E['w-motion'], p[2] + '%');
  }
  var triPressed = false;
  function triAt(e) {
    var r = E.tri.getBoundingClientRect();
    if (!r.width || !r.height) return;
    var w = triWeights(((e.clientX - r.left) * TRI.w) / r.width, ((e.clientY - r.top) * TRI.h) / r.height);
    S.w = w;
    setCustom();
  }
  E.tri.addEventListener('pointerdown', function (e) {
    triPressed = true;
    try { E.tri.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
    e.preventDefault();
    triAt(e);
  });
  E.tri.addEventListener('pointermove', function (e) { if (triPressed) triAt(e); });
  function triRelease(e) {
    triPressed = false;
    try { E.tri.releasePointerCapture(e.pointerId); } catch (err) { /* released */ }
  }
  E.tri.addEventListener('pointerup', triRelease);
  E.tri.addEventListener('pointercancel', triRelease);

  var exRows = [];
  FLAGS.forEach(function (f) {
    var row = make('div', 'dc-ex-row', null, E.ex);
    row.dataset.flag = f.id;
    var text = make('div', 'dc-ex-text', null, row);
    make('div', 'dc-ex-name', f.name, text);
    make('div', 'dc-hint', f.hint, text);
    var count = make('span', 'dc-ex-count', null, row);
    count.title = 'amostras com esta marcação';
    var sw = null;
    if (f.excludable) {
      sw = make('button', 'switch', null, row);
      sw.type = 'button';
      sw.setAttribute('role', 'switch');
      sw.setAttribute('aria-label', f.name);
      sw.addEventListener('click', function () {
        if (S.ex.has(f.id)) S.ex.delete(f.id);
        else S.ex.add(f.id);
        setCustom();
      });
    } else {
      make('span', 'dc-always', 'sempre', row);
    }
    row.addEventListener('mouseenter', function () { S.hlFlag = f.bit; drawTimeline(); });
    row.addEventListener('mouseleave', function () { if (S.hlFlag === f.bit) { S.hlFlag = 0; drawTimeline(); } });
    exRows.push({ f: f, count: count, sw: sw });
  });
  // Flag counts depend on the analyses alone (and the duplicate marks made
  // when one arrives), not on the settings: worked out once per change.
  var countsOf = null, counts = null;
  function renderExclusions() {
    if (countsOf !== P.analysesVersion) {
      counts = flagCounts(S.clips);
      countsOf = P.analysesVersion;
    }
    exRows.forEach(function (r) {
      setText(r.count, String(counts[r.f.bit]));
      if (!r.sw) return;
      var on = S.ex.has(r.f.id);
      r.sw.setAttribute('aria-checked', on ? 'true' : 'false');
      var tip = on ? 'excluindo' : 'mantendo';
      if (r.sw.title !== tip) r.sw.title = tip;
    });
  }

  Object.assign(P, { renderPresets: renderPresets, renderParams: renderParams, renderWeights: renderWeights,
    renderExclusions: renderExclusions });
})(window.DC);
