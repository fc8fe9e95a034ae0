// The clip timeline's geometry: lanes, positions of frames and values, film
// strip tiles, ruler ticks and the tip. Uses record.js, scores.js, viewing.js.
(function (DC) {
  'use strict';
  var max = Math.max, min = Math.min;
  var FLAGS = DC.FLAGS, round = DC.round, pct = DC.pct, clipTc = DC.clipTc, clamp = DC.clamp;
  var parts = DC.parts, score = DC.score, flagsOf = DC.flagsOf;
  var sampleAtFrame = DC.sampleAtFrame;

  // ---- timeline geometry

  var TLG = { gutter: 52, film: 34, gap: 4, ruler: 16 };
  var LANES = [
    { id: 'score', label: 'NOTA', h: 44 },
    { id: 'focus', label: 'FOCO', h: 24 },
    { id: 'exposure', label: 'EXPOS.', h: 24 },
    { id: 'motion', label: 'MOVIM.', h: 24 },
    { id: 'flags', label: 'MARC.', h: 14 },
  ];
  (function () {
    var y = TLG.film + TLG.gap;
    LANES.forEach(function (l) { l.top = y; y += l.h + 2; });
  })();
  var LANE = {};
  LANES.forEach(function (l) { LANE[l.id] = l; });
  var LANES_TOP = LANES[0].top;
  var LANES_END = LANE.flags.top + LANE.flags.h;
  var HARDCUT = 32;

  function tlX(f, W, N) { return TLG.gutter + (f / N) * (W - TLG.gutter); }

  // The sample under x on a timeline W wide.
  function tlSampleAt(a, x, W) {
    var frame = clamp((x - TLG.gutter) / (W - TLG.gutter), 0, 1) * a.frames;
    return sampleAtFrame(a.samples, frame);
  }

  // y of value v in a lane whose curve starts at `lo`.
  function tlY(v, lo, lane) {
    return lane.top + lane.h - 2 - clamp((v - lo) / (1 - lo), 0, 1) * (lane.h - 4);
  }

  // The film strip's tiles: x, width and the sample each shows.
  function tlTiles(W, samples) {
    var span = W - TLG.gutter;
    var n = max(1, Math.floor(span / ((TLG.film * 16) / 9)));
    var out = [];
    for (var k = 0; k < n; k++) {
      out.push({ x: TLG.gutter + (k * span) / n, w: span / n - 1, sample: min(samples - 1, Math.floor(((k + 0.5) / n) * samples)) });
    }
    return out;
  }

  // The ruler: frames and the alignment of their timecodes.
  function tlTicks(W, N) {
    var ticks = max(2, Math.floor((W - TLG.gutter) / 150));
    var out = [];
    for (var k = 0; k <= ticks; k++) {
      out.push({ frame: round((k / ticks) * (N - 1)), align: k === 0 ? 'left' : k === ticks ? 'right' : 'center' });
    }
    return out;
  }

  // The tip's left edge, kept 90 px from both ends.
  function tipLeft(x, W) { return max(90, min(W - 90, x)); }

  // The tip's lines for sample i of a clip.
  function tipLines(clip, i) {
    var a = clip.a, s = a.samples[i], p = parts(s.m);
    var lines = [clipTc(a, s.f) + '  nota ' + pct(typeof s.score === 'number' ? s.score : score(s.m)) + '%',
      'foco ' + decimalText(p.focus, 2) + ' · expo ' + decimalText(p.exposure, 2) + ' · mov ' + decimalText(p.motion, 2)];
    var fl = flagsOf(s) & ~HARDCUT;
    if (fl) {
      lines.push(FLAGS.filter(function (f) { return fl & f.bit; }).map(function (f) { return f.name.toLowerCase(); }).join(', '));
    }
    return lines;
  }

  Object.assign(DC, { TLG: TLG, LANES: LANES, LANE: LANE, LANES_TOP: LANES_TOP, LANES_END: LANES_END,
    HARDCUT: HARDCUT, tlX: tlX, tlSampleAt: tlSampleAt, tlY: tlY, tlTiles: tlTiles, tlTicks: tlTicks,
    tipLeft: tipLeft, tipLines: tipLines });
})(window.DC);
