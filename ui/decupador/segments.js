// Segment choice: the stretches of each clip that pass the threshold, split at
// shots and motion, the best `max` per clip. Uses record.js, scores.js, labels.js.
(function (DC) {
  'use strict';
  var DUPLICATE = DC.DUPLICATE, S = DC.S, round = DC.round, rate = DC.rate, hostFrame = DC.hostFrame;
  var weighted = DC.weighted, weightSum = DC.weightSum, exMask = DC.exMask;
  var moveLabels = DC.moveLabels;

  // ------------------------------------------------------ segment choice

  function computeSegments() {
    var mask = exMask(), t = S.thr / 100;
    var w = S.w, w0 = w[0], w1 = w[1], w2 = w[2], wsum = weightSum(w), cam = S.cam;
    var all = [];
    S.clips.forEach(function (clip, ci) {
      clip.segs = [];
      clip.mean = 0;
      var a = clip.a;
      if (!a) return;
      var ss = a.samples, n = ss.length;
      // Lengths as the editors count the clip's frames, its real time.
      var minF = round(S.minlen * rate(a).fps);
      var sum = 0, okN = 0;
      for (var i = 0; i < n; i++) {
        var s = ss[i];
        s.score = weighted(s.m, w0, w1, w2, wsum, cam);
        s.ok = (((s.fl | 0) | (s.dup ? DUPLICATE : 0)) & mask) === 0;
        if (s.ok) {
          sum += s.score;
          okN++;
        }
      }
      clip.mean = okN ? sum / okN : 0;
      // Motion labels depend on the analysis alone: worked out once per
      // analysis, not on every slider input.
      if (clip.movesOf !== a) {
        var moves = moveLabels(clip);
        for (var m = 0; m < n; m++) ss[m].move = moves[m];
        clip.movesOf = a;
      }

      var cands = [];
      i = 0;
      while (i < n) {
        var si = ss[i];
        if (!si.ok || si.score < t) {
          i++;
          continue;
        }
        var j = i + 1, total = si.score;
        while (j < n) {
          var sj = ss[j];
          if (!sj.ok || sj.score < t || sj.sc !== si.sc || (S.splitMove && sj.move !== si.move)) break;
          total += sj.score;
          j++;
        }
        var outF = j < n ? ss[j].f : a.frames;
        if (hostFrame(a, outF) - hostFrame(a, si.f) >= minF) {
          cands.push({ ci: ci, inF: si.f, outF: outF, score: total / (j - i), first: i, last: j - 1, move: si.move });
        }
        i = j;
      }
      cands.sort(function (x, y) { return y.score - x.score || x.inF - y.inF; });
      clip.segs = cands.slice(0, S.max).sort(function (x, y) { return x.inF - y.inF; });
      Array.prototype.push.apply(all, clip.segs);
    });
    S.segs = all;
    return all;
  }

  Object.assign(DC, { computeSegments: computeSegments });
})(window.DC);
