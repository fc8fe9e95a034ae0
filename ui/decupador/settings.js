// The settings as stored (`dc.settings`, read back safely), the weight
// triangle's arithmetic, the sliders' texts and the exclusion list's counts.
// Uses record.js and scores.js.
(function (DC) {
  'use strict';
  var max = Math.max;
  var FLAGS = DC.FLAGS, PRESETS = DC.PRESETS, defaultSettings = DC.defaultSettings, S = DC.S, round = DC.round;
  var flagsOf = DC.flagsOf;

  // A stored settings object (`dc.settings`) over the defaults. Only a known
  // preset or "custom" makes it count at all; then each key replaces its
  // default only when it has the right type and lies in its control's range,
  // so an old or damaged value can never spread NaN into the scores.
  var CAMS = ['steady', 'still', 'moving'];
  function finiteIn(v, lo, hi) { return typeof v === 'number' && isFinite(v) && v >= lo && v <= hi; }
  function restoreSettings(raw) {
    var d = defaultSettings();
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return d;
    var preset = raw.preset;
    if (typeof preset !== 'string' || (preset !== 'custom' && !Object.prototype.hasOwnProperty.call(PRESETS, preset))) return d;
    d.preset = preset;
    if (finiteIn(raw.thr, 0, 100)) d.thr = raw.thr;
    if (finiteIn(raw.minlen, 0.5, 15)) d.minlen = raw.minlen;
    if (finiteIn(raw.max, 1, 20)) d.max = raw.max;
    if (Array.isArray(raw.w) && raw.w.length === 3 && raw.w.every(function (x) { return finiteIn(x, 0, Infinity); })) d.w = raw.w.slice();
    if (CAMS.indexOf(raw.cam) >= 0) d.cam = raw.cam;
    if (Array.isArray(raw.ex)) {
      d.ex = new Set(raw.ex.filter(function (id) {
        return typeof id === 'string' && FLAGS.some(function (f) { return f.id === id; });
      }));
    }
    if (typeof raw.splitMove === 'boolean') d.splitMove = raw.splitMove;
    if (raw.layout === 'tracks' || raw.layout === 'cuts') d.layout = raw.layout;
    return d;
  }

  // The settings as `dc.settings` holds them.
  function settingsRecord() {
    return {
      preset: S.preset, thr: S.thr, minlen: S.minlen, max: S.max, w: S.w.slice(), cam: S.cam,
      ex: Array.from(S.ex), splitMove: S.splitMove, layout: S.layout,
    };
  }

  // The weight triangle: corners in a 220 by 204 box.
  var TRI = { w: 220, h: 204, focus: [110, 14], motion: [12, 184], exposure: [208, 184] };

  function round2(x) { return round(x * 100) / 100; }

  // A point of the box as weights [focus, exposure, motion]: barycentric
  // coordinates, negatives as 0, over their sum, two decimals.
  function triWeights(x, y) {
    var A = TRI.focus, B = TRI.exposure, C = TRI.motion;
    var den = (B[1] - C[1]) * (A[0] - C[0]) + (C[0] - B[0]) * (A[1] - C[1]);
    var la = ((B[1] - C[1]) * (x - C[0]) + (C[0] - B[0]) * (y - C[1])) / den;
    var lb = ((C[1] - A[1]) * (x - C[0]) + (A[0] - C[0]) * (y - C[1])) / den;
    var lc = 1 - la - lb;
    var w = [max(0, la), max(0, lb), max(0, lc)];
    var sum = w[0] + w[1] + w[2] || 1;
    return w.map(function (v) { return round2(v / sum); });
  }

  // Where weights stand in the box: the corners' weighted mean (the middle
  // for three zero weights).
  function triPoint(w) {
    var sum = w[0] + w[1] + w[2];
    if (!(sum > 0)) {
      w = [1, 1, 1];
      sum = 3;
    }
    return {
      x: (w[0] * TRI.focus[0] + w[1] * TRI.exposure[0] + w[2] * TRI.motion[0]) / sum,
      y: (w[0] * TRI.focus[1] + w[1] * TRI.exposure[1] + w[2] * TRI.motion[1]) / sum,
    };
  }

  // The three percentages under the triangle.
  function weightPercents(w) {
    var sum = w[0] + w[1] + w[2];
    return w.map(function (v) { return sum > 0 ? round((100 * v) / sum) : 0; });
  }

  // "Duração mínima" and "Máximo por clipe" as the sliders show them.
  function minlenText(v) { return decimalText(v, 1) + ' s'; }
  function maxText(v) { return v >= 20 ? 'todos' : String(v); }

  // Samples of the analysed clips that carry each flag, by bit.
  function flagCounts(clips) {
    var counts = {};
    FLAGS.forEach(function (f) { counts[f.bit] = 0; });
    clips.forEach(function (c) {
      if (!c.a) return;
      var ss = c.a.samples;
      for (var i = 0; i < ss.length; i++) {
        var fl = flagsOf(ss[i]);
        if (!fl) continue;
        for (var k = 0; k < FLAGS.length; k++) if (fl & FLAGS[k].bit) counts[FLAGS[k].bit]++;
      }
    });
    return counts;
  }

  Object.assign(DC, { restoreSettings: restoreSettings, settingsRecord: settingsRecord, TRI: TRI,
    triWeights: triWeights, triPoint: triPoint, weightPercents: weightPercents, minlenText: minlenText,
    maxText: maxText, flagCounts: flagCounts });
})(window.DC);
