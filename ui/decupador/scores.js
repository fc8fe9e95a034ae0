// Scores of a sample from its measures and the page's weights, the exclusion
// mask and flags, presets, and the check of an arriving analysis. Uses record.js.
(function (DC) {
  'use strict';
  var abs = Math.abs, max = Math.max, min = Math.min;
  var MI = DC.MI, FLAGS = DC.FLAGS, DUPLICATE = DC.DUPLICATE, PRESETS = DC.PRESETS, UNREADABLE = DC.UNREADABLE,
      S = DC.S, rate = DC.rate;

  // ---------------------------------------------------------------- scores

  function camPref(pref, m) {
    var c = m[MI.camera];
    if (pref === 'still') return 100 - c;
    if (pref === 'moving') return Math.min(100, 1.6 * c);
    return 100 - Math.max(0, c - 60) * 2.5;
  }

  function lumaFit(luma) {
    return 100 - Math.min(100, Math.max(0, Math.abs(luma - 45) - 20) * 2.5);
  }

  function parts(m) {
    return {
      focus: (0.6 * m[0] + 0.15 * m[1] + 0.25 * m[2]) / 100,
      exposure: (0.5 * m[3] + 0.3 * m[4] + 0.2 * lumaFit(m[5])) / 100,
      motion: (0.7 * m[8] + 0.3 * camPref(S.cam, m)) / 100,
    };
  }

  // The score for weights w0, w1, w2 over their sum (a zero sum counts as
  // 1); the per-sample loop of computeSegments calls this without building
  // the parts.
  function weighted(m, w0, w1, w2, sum, cam) {
    var c = m[6];
    var pref = cam === 'still' ? 100 - c : cam === 'moving' ? min(100, 1.6 * c) : 100 - max(0, c - 60) * 2.5;
    var luma = 100 - min(100, max(0, abs(m[5] - 45) - 20) * 2.5);
    var focus = (0.6 * m[0] + 0.15 * m[1] + 0.25 * m[2]) / 100;
    var exposure = (0.5 * m[3] + 0.3 * m[4] + 0.2 * luma) / 100;
    var motion = (0.7 * m[8] + 0.3 * pref) / 100;
    return (w0 * focus + w1 * exposure + w2 * motion) / sum;
  }

  function weightSum(w) {
    var sum = w[0] + w[1] + w[2];
    return sum === 0 ? 1 : sum;
  }

  function score(m) {
    var w = S.w;
    return weighted(m, w[0], w[1], w[2], weightSum(w), S.cam);
  }

  function exMask() {
    var mask = 0;
    FLAGS.forEach(function (f) {
      if (f.excludable && S.ex.has(f.id)) mask |= f.bit;
    });
    return mask;
  }

  function flagsOf(s) {
    return (s.fl | 0) | (s.dup ? DUPLICATE : 0);
  }

  // The page stores the settings and redraws after a change; until it is
  // wired, a change only recomputes.
  var hooks = { settingsChanged: function () { DC.computeSegments(); } };

  function applyPreset(key) {
    var p = Object.prototype.hasOwnProperty.call(PRESETS, key) ? PRESETS[key] : null;
    if (!p) return false;
    S.preset = key;
    S.thr = p.thr;
    S.minlen = p.minlen;
    S.max = p.max;
    S.w = p.w.slice();
    S.cam = p.cam;
    S.ex = new Set(p.ex);
    hooks.settingsChanged();
    return true;
  }

  // ------------------------------------------------------- arriving results

  // The text of an arriving analysis as the clip's `a`, or the clip's error.
  // An analysis without a usable time base would spread NaN into every
  // timecode and the edit list, so it is refused like unreadable text.
  function validTimes(t, frames) {
    if (!Array.isArray(t) || t.length !== frames + 1) return false;
    for (var i = 0; i < t.length; i++) {
      if (typeof t[i] !== 'number' || !isFinite(t[i]) || (i > 0 && t[i] < t[i - 1])) return false;
    }
    return true;
  }

  function parseAnalysis(text) {
    var a;
    try {
      a = JSON.parse(text);
    } catch (e) {
      return { error: UNREADABLE };
    }
    if (!a || typeof a !== 'object' || Array.isArray(a)) return { error: UNREADABLE };
    if (!Number.isInteger(a.frames) || a.frames <= 0 || !Array.isArray(a.samples)) return { error: UNREADABLE };
    var r = rate(a);
    if (!(r.num > 0 && r.den > 0 && r.tb >= 1 && isFinite(r.fps))) return { error: UNREADABLE };
    // Frames' times that are not one rising time per frame and its end say
    // nothing: the clip is read at its rate.
    if ('times' in a && !validTimes(a.times, a.frames)) delete a.times;
    return { a: a };
  }

  Object.assign(DC, { camPref: camPref, lumaFit: lumaFit, parts: parts, weighted: weighted, weightSum: weightSum,
    score: score, exMask: exMask, flagsOf: flagsOf, hooks: hooks, applyPreset: applyPreset,
    parseAnalysis: parseAnalysis });
})(window.DC);
