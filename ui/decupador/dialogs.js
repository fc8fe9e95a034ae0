// What the export dialog and the stabilization test share: fading in and out,
// events while a run lasts, the stabilization controls. Uses the page's pieces.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var S = DC.S;
  var smoothText = DC.smoothText, maxCropText = DC.maxCropText;
  var bridge = P.bridge, setText = P.setText;

  // ---- the two dialogs: each fades in, and fades out before it hides
  var fadeTimers = new Map();
  function fadeIn(el) {
    clearTimeout(fadeTimers.get(el));
    el.hidden = false;
    void el.offsetWidth;
    el.classList.add('show');
  }
  function fadeOut(el) {
    el.classList.remove('show');
    clearTimeout(fadeTimers.get(el));
    fadeTimers.set(el, setTimeout(function () { el.hidden = true; }, 250));
  }
  // Hears each event of `listeners` (name → handler of the payload) from
  // before `call()` starts until it has answered; gives its answer.
  async function whileListening(listeners, call) {
    var offs = await Promise.all(Object.keys(listeners).map(function (name) {
      if (!bridge || !bridge.listen) return null;
      return Promise.resolve(bridge.listen(name, function (e) { listeners[name](e && e.payload); })).catch(function () { return null; });
    }));
    function stop() {
      offs.forEach(function (off) {
        if (typeof off !== 'function') return;
        try { off(); } catch (e) { /* already gone */ }
      });
    }
    try {
      return await call();
    } finally {
      stop();
    }
  }
  function noop() {}
  function cancelStab() { invoke('sz_cancel').then(null, noop); }
  function bindSlider(input, apply) {
    input.addEventListener('input', function () {
      var v = parseFloat(input.value);
      if (isFinite(v)) apply(v);
    });
  }
  // Clicks on the buttons of `box` that carry data-<key>: fn(their value).
  function onPick(box, key, fn) {
    box.addEventListener('click', function (e) {
      var b = e.target.closest('[data-' + key + ']');
      if (b) fn(b.dataset[key]);
    });
  }
  var ST = S.stabSettings;
  // The mode buttons and the two sliders, alike in both dialogs.
  function bindStabControls(mode, smooth, crop, changed) {
    onPick(mode, 'mode', function (m) { ST.mode = +m; changed(); });
    bindSlider(smooth, function (v) { ST.smooth = v; changed(); });
    bindSlider(crop, function (v) { ST.crop = v; changed(); });
  }
  function drawStabControls(mode, smooth, smoothValue, crop, cropValue) {
    mode.querySelectorAll('[data-mode]').forEach(function (b) { b.classList.toggle('on', +b.dataset.mode === ST.mode); });
    smooth.value = String(ST.smooth);
    setText(smoothValue, smoothText(ST.smooth));
    crop.value = String(ST.crop);
    setText(cropValue, maxCropText(ST.crop));
  }

  Object.assign(P, { fadeIn: fadeIn, fadeOut: fadeOut, whileListening: whileListening, noop: noop,
    cancelStab: cancelStab, onPick: onPick, ST: ST, bindStabControls: bindStabControls,
    drawStabControls: drawStabControls });
})(window.DC);
