// The view's shared pieces: the section and its elements (`E`), small DOM
// helpers, storage of "dc." names, clip lookups, thumbnails and canvases.
// Every other view file takes these from `DC.page`; nothing runs without the view.
(function (DC) {
  'use strict';
  if (!document.getElementById('view-decupador')) return;

  // Names a view file takes from files after it are bound once every view
  // file has run (`ready`, from wiring.js).
  var binders = [];
  var P = (DC.page = {
    later: function (bind) { binders.push(bind); },
    ready: function () { binders.splice(0).forEach(function (bind) { bind(); }); },
  });
  var max = Math.max;
  var S = DC.S, fileName = DC.fileName;
  var settingsRecord = DC.settingsRecord;
  var thumbIndex = DC.thumbIndex, Lru = DC.Lru;

  var view = $('view-decupador');
  var bridge = window.__VRN__ || null;
  function hasPackage() { return !!(S.state && S.state.downloaded); }

  function errText(e) { return typeof e === 'string' ? e : (e && e.message) || String(e); }
  function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
  // A new element with its class and text (as text, never markup), added to `parent`.
  function make(tag, cls, text, parent) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text != null) el.textContent = text;
    if (parent) parent.appendChild(el);
    return el;
  }
  function isActive() { return view.classList.contains('active'); }

  // ---- storage: "dc." names, JSON values; a failed read is the default,
  // a failed write is forgotten.
  function storeGet(name) {
    try {
      var t = localStorage.getItem('dc.' + name);
      return t == null ? undefined : JSON.parse(t);
    } catch (e) {
      return undefined;
    }
  }
  function storePut(name, value) {
    try { localStorage.setItem('dc.' + name, JSON.stringify(value)); } catch (e) { /* not remembered */ }
  }
  function storeSettings() { storePut('settings', settingsRecord()); }
  function storeClips() {
    storePut('clips', S.clips.map(function (c) { return { path: c.path, root: c.root }; }));
  }

  function newClip(path, root) {
    return {
      path: path, root: root || null, name: fileName(path), status: 'fila', progress: 0, a: null, poster: null,
      thumbs: null, proxy: null, error: null, segs: [], mean: 0,
    };
  }
  function clipOf(path) {
    for (var i = 0; i < S.clips.length; i++) if (S.clips[i].path === path) return S.clips[i];
    return null;
  }
  function curClip() { return S.cur.c >= 0 ? S.clips[S.cur.c] || null : null; }
  function curSample() {
    var c = curClip();
    return c && c.a && c.a.samples.length ? c.a.samples[S.cur.s] : null;
  }

  // ---- elements
  var E = {};
  ['btn-download', 'btn-files', 'btn-folder', 'btn-run', 'btn-export', 'version', 'status', 'progress', 'progress-fill',
    'picture', 'video', 'img', 'empty', 'hq', 'chips', 'title', 'details', 'score', 'tc', 'dial', 'dial-line', 'dial-dot',
    'dial-word', 'dial-pan', 'dial-tilt', 'dial-zoom', 'dial-rot', 'metrics', 'prev-clip', 'back', 'play', 'fwd',
    'next-clip', 'stab-test', 'tl-box', 'tl', 'tip', 'tip-img', 'tip-text', 'segs', 'count', 'clear', 'list',
    'list-empty', 'totals', 'presets', 'preset-hint', 'thr', 'thr-v', 'minlen', 'minlen-v', 'max', 'max-v', 'split',
    'tri', 'tri-point', 'w-focus', 'w-exposure', 'w-motion', 'ex', 'app'].forEach(function (id) {
    E[id] = $('dc-' + id);
  });

  // ---- thumbnails: data URLs by "<dir>|<index>", 400 at most; the timeline
  // keeps each one decoded once while it stays cached.
  var tileImages = new Map();
  var thumbCache = new Lru(400, function (key) { tileImages.delete(key); });
  var thumbPending = new Map();
  var thumbFailed = new Set();

  function thumbKey(clip, i) {
    var idx = thumbIndex(clip, i);
    return idx < 0 ? null : { key: clip.thumbs + '|' + idx, dir: clip.thumbs, index: idx };
  }
  // The data URL of sample i's thumbnail, or null when it has none.
  function loadThumb(clip, i) {
    var t = thumbKey(clip, i);
    if (!t || thumbFailed.has(t.key)) return Promise.resolve(null);
    var hit = thumbCache.get(t.key);
    if (hit) return Promise.resolve(hit);
    var p = thumbPending.get(t.key);
    if (p) return p;
    p = invoke('dc_thumb', { dir: t.dir, index: t.index }).then(function (b64) {
      var url = 'data:image/jpeg;base64,' + b64;
      thumbCache.set(t.key, url);
      return url;
    }, function () {
      thumbFailed.add(t.key);
      return null;
    }).then(function (url) {
      thumbPending.delete(t.key);
      return url;
    });
    thumbPending.set(t.key, p);
    return p;
  }
  function cachedThumb(clip, i) {
    var t = thumbKey(clip, i);
    return t ? thumbCache.get(t.key) || null : null;
  }

  // ---- canvases
  var dpr = function () { return window.devicePixelRatio || 1; };
  // Sizes a canvas to its box (device pixels, at least `minW` wide) and
  // answers its context scaled to CSS pixels, or null while not displayed.
  function fitCanvas(cv, minW) {
    var w = cv.clientWidth, h = cv.clientHeight;
    if (!w || !h) return null;
    var r = dpr();
    var pw = max(minW || 1, Math.round(w * r)), ph = max(1, Math.round(h * r));
    if (cv.width !== pw) cv.width = pw;
    if (cv.height !== ph) cv.height = ph;
    var ctx = cv.getContext('2d');
    if (!ctx) return null;
    ctx.setTransform(pw / w, 0, 0, ph / h, 0, 0);
    return { ctx: ctx, W: w, H: h };
  }

  // The theme's colours: each timeline draw reads them again, the list items
  // take what the last one read.
  P.colours = null;
  function themeColours() {
    var cs = getComputedStyle(document.documentElement);
    function v(name, fallback) {
      var t = cs.getPropertyValue(name).trim();
      return t || fallback;
    }
    var hue = parseFloat(v('--h', '262'));
    return {
      muted: v('--muted', '#8b8b96'), dim: v('--dim', '#5f5f6a'), hue: isFinite(hue) ? hue : 262,
      accent: v('--accent', '#8b5cf6'), ink: v('--accent-ink', '#c4b5fd'),
    };
  }
  function hueA(c, alpha) { return 'hsla(' + c.hue + ', 100%, 67%, ' + alpha + ')'; }

  Object.assign(P, { view: view, bridge: bridge, hasPackage: hasPackage, errText: errText, setText: setText,
    make: make, isActive: isActive, storeGet: storeGet, storePut: storePut, storeSettings: storeSettings,
    storeClips: storeClips, newClip: newClip, clipOf: clipOf, curClip: curClip, curSample: curSample, E: E,
    tileImages: tileImages, thumbCache: thumbCache, thumbFailed: thumbFailed, thumbKey: thumbKey,
    loadThumb: loadThumb, cachedThumb: cachedThumb, dpr: dpr, fitCanvas: fitCanvas, themeColours: themeColours,
    hueA: hueA });
})(window.DC);
