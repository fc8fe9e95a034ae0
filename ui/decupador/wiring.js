// The page's wiring: tabs, keys, buttons, fitting the window, and the start
// (stored settings and clips). Runs last of the view files; publishes `DC.view`.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var max = Math.max;
  var S = DC.S;
  var hooks = DC.hooks;
  var restoreSettings = DC.restoreSettings;
  var view = P.view, bridge = P.bridge, hasPackage = P.hasPackage, isActive = P.isActive, storeGet = P.storeGet,
      storePut = P.storePut, storeSettings = P.storeSettings, newClip = P.newClip, clipOf = P.clipOf, E = P.E,
      thumbCache = P.thumbCache, loadThumb = P.loadThumb;
  var refreshState = P.refreshState, download = P.download, addPaths = P.addPaths, pickFiles = P.pickFiles,
      pickFolder = P.pickFolder, clearList = P.clearList, run = P.run, stopRun = P.stopRun, onProgress = P.onProgress,
      onClip = P.onClip, flushArrivals = P.flushArrivals, update = P.update, redraw = P.redraw;
  var drawAllSmall = P.drawAllSmall;
  var drawTimeline = P.drawTimeline;
  var select = P.select, step = P.step, stepClip = P.stepClip, stopPlay = P.stopPlay, togglePlay = P.togglePlay;
  var runStab = P.runStab, doExport = P.doExport;
  var TS = P.TS, runStabTest = P.runStabTest;

  // Every view file has run: each takes the names it uses from files after it.
  P.ready();

  // ---- tabs
  var tabs = Array.prototype.slice.call(view.querySelectorAll('[data-dctab]'));
  function openTab(key) {
    tabs.forEach(function (t) { t.classList.toggle('on', t.getAttribute('data-dctab') === key); });
    view.querySelectorAll('[data-dcpane]').forEach(function (p) { p.classList.toggle('on', p.getAttribute('data-dcpane') === key); });
    if (key === 'clips') requestAnimationFrame(drawAllSmall);
  }
  tabs.forEach(function (t) {
    t.addEventListener('click', function () {
      var key = t.getAttribute('data-dctab');
      storePut('tab', key);
      openTab(key);
    });
  });

  // ---- keys
  function dialogOpen() {
    return ['dc-export-modal', 'dc-st-modal'].some(function (id) {
      var m = $(id);
      return m && !m.hidden;
    });
  }
  document.addEventListener('keydown', function (e) {
    if (!isActive() || dialogOpen() || e.ctrlKey || e.metaKey || e.altKey) return;
    var t = document.activeElement;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
    var k = e.key;
    if (k === 'ArrowRight') step(e.shiftKey ? 5 : 1);
    else if (k === 'ArrowLeft') step(e.shiftKey ? -5 : -1);
    else if (k === 'ArrowDown') stepClip(1);
    else if (k === 'ArrowUp') stepClip(-1);
    else if (k === ' ' || k === 'Spacebar') togglePlay();
    else return;
    e.preventDefault();
  });

  // ---- wiring
  E['btn-download'].addEventListener('click', download);
  E['btn-files'].addEventListener('click', pickFiles);
  E['btn-folder'].addEventListener('click', pickFolder);
  E['btn-run'].addEventListener('click', function () {
    if (S.running) stopRun();
    else run();
  });
  E['btn-export'].addEventListener('click', function () {
    if (S.segs.length) hooks.openExport();
  });
  E.clear.addEventListener('click', clearList);
  E['prev-clip'].addEventListener('click', function () { stepClip(-1); });
  E['next-clip'].addEventListener('click', function () { stepClip(1); });
  E.back.addEventListener('click', function () { step(-1); });
  E.fwd.addEventListener('click', function () { step(1); });
  E.play.addEventListener('click', togglePlay);
  E['stab-test'].addEventListener('click', function () { hooks.openStabTest(); });

  // The view fills the window without scrolling the page.
  function fit() {
    if (!isActive()) return;
    // Layout offsets, not the box on screen: the view's entrance animation
    // moves the box for a moment.
    var top = 0;
    for (var el = E.app; el; el = el.offsetParent) top += el.offsetTop;
    var main = $('main');
    if (main) top -= main.scrollTop;
    E.app.style.height = max(520, window.innerHeight - top - 14) + 'px';
  }
  function drawVisible() {
    fit();
    drawTimeline();
    drawAllSmall();
  }
  var wasActive = isActive();
  new MutationObserver(function () {
    var now = isActive();
    if (now && !wasActive) {
      var main = $('main');
      if (main) main.scrollTop = 0;
      refreshState();
      requestAnimationFrame(drawVisible);
    }
    wasActive = now;
  }).observe(view, { attributes: true, attributeFilter: ['class'] });
  window.addEventListener('resize', function () {
    if (isActive()) drawVisible();
  });

  // ---- start
  var stored = restoreSettings(storeGet('settings'));
  Object.keys(stored).forEach(function (k) { S[k] = stored[k]; });
  if (storeGet('tab') === 'settings') openTab('settings');
  if (bridge) {
    bridge.listen('dc-progress', function (e) { onProgress(e.payload); });
    bridge.listen('dc-clip', function (e) { onClip(e.payload); });
  }
  var list = storeGet('clips');
  var restored = [];
  if (Array.isArray(list)) {
    list.forEach(function (x) {
      if (x && typeof x.path === 'string' && x.path) restored.push([x.path, typeof x.root === 'string' && x.root ? x.root : null]);
    });
  } else {
    var paths = storeGet('paths');
    if (Array.isArray(paths)) paths.forEach(function (p) { if (typeof p === 'string' && p) restored.push([p, null]); });
  }
  restored.forEach(function (x) { if (!clipOf(x[0])) S.clips.push(newClip(x[0], x[1])); });
  update();
  refreshState().then(function () {
    if (S.clips.length && hasPackage()) run();
  });

  DC.view = {
    update: update, redraw: redraw, select: select, step: step, stepClip: stepClip, storeSettings: storeSettings,
    addPaths: addPaths, run: run, drawTimeline: drawTimeline, refreshState: refreshState, stopPlay: stopPlay,
    loadThumb: loadThumb, thumbCache: thumbCache, onClip: onClip, onProgress: onProgress, flush: flushArrivals,
    doExport: doExport, runStab: runStab, runStabTest: runStabTest, stabTest: TS,
  };
})(window.DC);
