// The clip timeline: film strip, score lanes, segments, flags and ruler drawn
// on a canvas, and the pointer (press selects, the tip follows). Uses
// timeline-geometry.js and the page's pieces.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var max = Math.max, min = Math.min;
  var S = DC.S, clipTc = DC.clipTc;
  var parts = DC.parts, score = DC.score, exMask = DC.exMask, flagsOf = DC.flagsOf;
  var TLG = DC.TLG, LANES = DC.LANES, LANE = DC.LANE, LANES_TOP = DC.LANES_TOP, LANES_END = DC.LANES_END,
      HARDCUT = DC.HARDCUT, tlSampleAt = DC.tlSampleAt, tlY = DC.tlY, tlTiles = DC.tlTiles, tlTicks = DC.tlTicks,
      tipLeft = DC.tipLeft, tipLines = DC.tipLines;
  var make = P.make, curClip = P.curClip, E = P.E, tileImages = P.tileImages, thumbFailed = P.thumbFailed,
      thumbKey = P.thumbKey, loadThumb = P.loadThumb, cachedThumb = P.cachedThumb, fitCanvas = P.fitCanvas,
      themeColours = P.themeColours, hueA = P.hueA;
  var select, stopPlay;
  P.later(function () {
    select = P.select; stopPlay = P.stopPlay;
  });

  // ---- the clip timeline
  var timelineQueued = false;
  function queueTimeline() {
    if (timelineQueued) return;
    timelineQueued = true;
    requestAnimationFrame(function () {
      timelineQueued = false;
      drawTimeline();
    });
  }
  // The decoded film-strip image for sample i, or null (then it is fetched
  // and the timeline redrawn once it is there).
  function tileImage(clip, i) {
    var t = thumbKey(clip, i);
    if (!t) return null;
    var img = tileImages.get(t.key);
    if (img) return img.complete && img.naturalWidth ? img : null;
    if (thumbFailed.has(t.key)) return null;
    var url = cachedThumb(clip, i);
    if (url) {
      img = new Image();
      img.onload = queueTimeline;
      img.src = url;
      tileImages.set(t.key, img);
      return null;
    }
    loadThumb(clip, i).then(function (u) { if (u) queueTimeline(); });
    return null;
  }

  function drawTimeline() {
    var cv = E.tl;
    var g = fitCanvas(cv, 200);
    if (!g) return;
    var ctx = g.ctx, W = g.W, H = g.H;
    var col = (P.colours = themeColours());
    ctx.clearRect(0, 0, W, H);
    var c = curClip();
    if (!c || !c.a) {
      ctx.fillStyle = col.muted;
      ctx.font = '12px "Geist", sans-serif';
      ctx.textAlign = 'left';
      ctx.fillText('A linha do tempo do clipe aparece aqui.', 12, H / 2 + 4);
      return;
    }
    var a = c.a, ss = a.samples, n = ss.length, N = a.frames;
    var G = TLG.gutter;
    function X(f) { return G + (f / N) * (W - G); }
    function end(i) { return i + 1 < n ? ss[i + 1].f : N; }

    // Film strip.
    if (n) {
      tlTiles(W, n).forEach(function (t) {
        var img = tileImage(c, t.sample);
        if (!img) {
          ctx.fillStyle = '#16161a';
          ctx.fillRect(t.x, 0, t.w, TLG.film);
          return;
        }
        var iw = img.naturalWidth, ih = img.naturalHeight;
        var sw = min(iw, (ih * t.w) / TLG.film);
        ctx.drawImage(img, (iw - sw) / 2, 0, sw, ih, t.x, 0, t.w, TLG.film);
      });
    }

    // Lanes.
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'left';
    ctx.font = '600 9.5px "Geist Mono", monospace';
    LANES.forEach(function (l) {
      var on = S.hl === l.id;
      ctx.fillStyle = '#0f0f13';
      ctx.fillRect(G, l.top, W - G, l.h);
      if (on) {
        ctx.fillStyle = hueA(col, 0.1);
        ctx.fillRect(G, l.top, W - G, l.h);
      }
      ctx.fillStyle = on ? col.ink : !S.hl || l.id === 'score' || l.id === 'flags' ? col.muted : col.dim;
      ctx.fillText(l.label, 4, l.top + l.h / 2);
    });
    ctx.textBaseline = 'alphabetic';

    // Segments.
    (c.segs || []).forEach(function (s, k) {
      var x = X(s.inF), w = max(2, X(s.outF) - x);
      ctx.fillStyle = hueA(col, S.hlSeg === k ? 0.32 : 0.14);
      ctx.fillRect(x, LANES_TOP, w, LANES_END - LANES_TOP);
      ctx.fillStyle = col.accent;
      ctx.fillRect(x, LANES_TOP, w, 2);
    });

    // Curves: steps drawn as rectangles (a stroked path of thousands of
    // corners costs the software canvas tens of milliseconds). Each pixel
    // column the curve passes gets one bar from the lowest to the highest
    // value it takes there; a hold across more columns is one bar between.
    function curve(values, lo, lane, colour, width) {
      if (!n) return;
      var h = width / 2, col = -1, top = 0, bottom = 0;
      function flush() {
        if (col >= 0) ctx.fillRect(col, top - h, 1, bottom - top + width);
        col = -1;
      }
      function take(c, y0, y1) {
        if (c !== col) {
          flush();
          col = c;
          top = y0;
          bottom = y1;
        } else {
          if (y0 < top) top = y0;
          if (y1 > bottom) bottom = y1;
        }
      }
      function hold(a, b, y) {
        var ca = Math.floor(a), cb = Math.ceil(b) - 1;
        take(ca, y, y);
        if (cb > ca + 1) {
          flush();
          ctx.fillRect(ca + 1, y - h, cb - ca - 1, width);
        }
        if (cb > ca) take(cb, y, y);
      }
      ctx.fillStyle = colour;
      var py = tlY(values[0], lo, lane);
      var x0 = X(ss[0].f);
      if (x0 > G) hold(G, x0, py);
      for (var i = 0; i < n; i++) {
        var y = tlY(values[i], lo, lane), xa = X(ss[i].f);
        take(Math.floor(xa), min(py, y), max(py, y));
        hold(xa, X(end(i)), y);
        py = y;
      }
      flush();
    }
    var sc = new Float64Array(n), fo = new Float64Array(n), ex = new Float64Array(n), mo = new Float64Array(n);
    for (var i = 0; i < n; i++) {
      var p = parts(ss[i].m);
      sc[i] = typeof ss[i].score === 'number' ? ss[i].score : score(ss[i].m);
      fo[i] = p.focus;
      ex[i] = p.exposure;
      mo[i] = p.motion;
    }
    curve(sc, 0.3, LANE.score, col.ink, 1.8);
    var ty = tlY(S.thr / 100, 0.3, LANE.score);
    ctx.strokeStyle = col.muted;
    ctx.lineWidth = 1;
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(G, ty);
    ctx.lineTo(W, ty);
    ctx.stroke();
    ctx.setLineDash([]);
    [['focus', fo], ['exposure', ex], ['motion', mo]].forEach(function (x) {
      var on = S.hl === x[0];
      curve(x[1], 0, LANE[x[0]], on ? col.ink : S.hl ? col.dim : col.muted, on ? 1.8 : 1.1);
    });

    // Flags and hard cuts.
    var mask = exMask(), hf = S.hlFlag | 0, fl = LANE.flags;
    for (var k = 0; k < n; k++) {
      var bits = flagsOf(ss[k]) & ~HARDCUT;
      if (!bits) continue;
      var x0 = X(ss[k].f);
      var excluded = (bits & mask) !== 0;
      ctx.fillStyle = hf ? (bits & hf ? '#ffd166' : excluded ? 'rgba(255,110,110,0.35)' : '#2a2a32')
        : excluded ? '#ff6e6e' : '#4a4a56';
      ctx.fillRect(x0, fl.top + 2, max(1.5, X(end(k)) - x0 - 0.5), fl.h - 4);
    }
    ctx.fillStyle = col.dim;
    for (var h = 0; h < n; h++) {
      if ((ss[h].fl | 0) & HARDCUT) ctx.fillRect(Math.round(X(ss[h].f)), LANES_TOP, 1, LANES_END - LANES_TOP);
    }

    // Ruler.
    ctx.fillStyle = col.muted;
    ctx.font = '10px "Geist Mono", monospace';
    tlTicks(W, N).forEach(function (t) {
      ctx.textAlign = t.align;
      ctx.fillText(clipTc(a, t.frame), t.align === 'left' ? G : t.align === 'right' ? W : X(t.frame), H - 3);
    });
    ctx.textAlign = 'left';

    // Hover and cursor.
    if (S.hover >= 0 && S.hover < n) {
      ctx.fillStyle = 'rgba(255,255,255,0.35)';
      ctx.fillRect(Math.round(X(ss[S.hover].f)), 0, 1, LANES_END);
    }
    var cf = S.playing === true && S.playFrame != null ? S.playFrame : n ? ss[S.cur.s].f : null;
    if (cf != null) {
      ctx.fillStyle = '#fff';
      ctx.fillRect(X(cf) - 1, 0, 2, LANES_END + 2);
    }
  }

  // Pointer on the timeline: press selects, the tip follows.
  var tlPressed = false;
  function tlPoint(e) {
    var r = E.tl.getBoundingClientRect();
    return { x: e.clientX - r.left, W: r.width };
  }
  function hideTip() {
    E.tip.hidden = true;
    if (S.hover !== -1) {
      S.hover = -1;
      drawTimeline();
    }
  }
  function showTip(c, i, x, W) {
    var lines = tipLines(c, i);
    var box = E['tip-text'];
    box.textContent = '';
    lines.forEach(function (t) { make('div', null, t, box); });
    E.tip.style.left = tipLeft(x, W) + 'px';
    E.tip.hidden = false;
    var img = E['tip-img'];
    var url = cachedThumb(c, i);
    img.hidden = !url;
    if (url) img.src = url;
    else {
      loadThumb(c, i).then(function (u) {
        if (u && S.hover === i && curClip() === c && !E.tip.hidden) {
          img.src = u;
          img.hidden = false;
        }
      });
    }
  }
  function tlMove(e) {
    var c = curClip();
    if (!c || !c.a || !c.a.samples.length) return;
    var pt = tlPoint(e);
    if (tlPressed) {
      var j = tlSampleAt(c.a, pt.x, pt.W);
      if (j !== S.cur.s) select(S.cur.c, j);
    }
    if (pt.x < TLG.gutter) {
      hideTip();
      return;
    }
    var i = tlSampleAt(c.a, pt.x, pt.W);
    if (i !== S.hover) {
      S.hover = i;
      drawTimeline();
    }
    showTip(c, i, pt.x, pt.W);
  }
  E.tl.addEventListener('pointerdown', function (e) {
    var c = curClip();
    if (!c || !c.a || !c.a.samples.length) return;
    try { E.tl.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
    tlPressed = true;
    stopPlay();
    var pt = tlPoint(e);
    select(S.cur.c, tlSampleAt(c.a, pt.x, pt.W));
    e.preventDefault();
  });
  E.tl.addEventListener('pointermove', tlMove);
  // Also when the pointer arrives without moving over it (a capture just
  // released).
  E.tl.addEventListener('pointerenter', function (e) { if (!tlPressed) tlMove(e); });
  function tlRelease(e) {
    tlPressed = false;
    try { E.tl.releasePointerCapture(e.pointerId); } catch (err) { /* released */ }
  }
  E.tl.addEventListener('pointerup', tlRelease);
  E.tl.addEventListener('pointercancel', tlRelease);
  E.tl.addEventListener('pointerleave', function () { if (!tlPressed) hideTip(); });

  Object.assign(P, { drawTimeline: drawTimeline });
})(window.DC);
