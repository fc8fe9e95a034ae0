// What both edit-list writers share: the sequence's rate, size and layout of
// clips, titles and markers, the markers' texts, and XML text and file URLs.
// Uses record.js, scores.js and labels.js.
(function (DC) {
  'use strict';
  var TRACK = DC.TRACK, BEST = DC.BEST, S = DC.S, round = DC.round, pct = DC.pct, fileName = DC.fileName,
      num = DC.num, rate = DC.rate, hostRate = DC.hostRate, clipTc = DC.clipTc, timed = DC.timed, hostFrame = DC.hostFrame;
  var parts = DC.parts;
  var sceneRuns = DC.sceneRuns, segText = DC.segText, cameraName = DC.cameraName;

  // ------------------------------------------------------------ sequence

  // A source's length as the editors count its frames.
  function hostFrames(a) { return hostFrame(a, a.frames); }

  function usedClips() {
    return S.clips.filter(function (c) {
      return S.layout === 'cuts' ? c.segs && c.segs.length > 0 : !!c.a;
    });
  }

  // The rate a clip states that the most seconds of the used clips have. A
  // sequence's timebase is a whole number of frames a second: a time-lapse's
  // rate sets it only when no clip states one of a frame a second or more,
  // and then at the timebase the editors count that time-lapse in.
  function seqRate() {
    var groups = [];
    usedClips().forEach(function (c) {
      var r = rate(c.a);
      var g = groups.find(function (x) { return x.r.num === r.num && x.r.den === r.den; });
      if (!g) groups.push((g = { r: r, host: hostRate(c.a), frames: 0n }));
      g.frames += BigInt(hostFrame(c.a, c.a.frames));
    });
    if (!groups.length) return rate({ fpsNum: 24, fpsDen: 1 });
    // Seconds per rate compared exactly: frames·den/num.
    function longer(g, h) { return g.frames * BigInt(g.host.den) * BigInt(h.host.num) > h.frames * BigInt(h.host.den) * BigInt(g.host.num); }
    var best = groups[0];
    groups.slice(1).forEach(function (g) {
      var slow = g.r.per > 1, bestSlow = best.r.per > 1;
      if (slow !== bestSlow ? bestSlow : longer(g, best)) best = g;
    });
    return best.host;
  }

  function seqSize() {
    var groups = [];
    usedClips().forEach(function (c) {
      var g = groups.find(function (x) { return x.W === c.a.width && x.H === c.a.height; });
      if (!g) groups.push((g = { W: c.a.width, H: c.a.height, n: 0 }));
      g.n++;
    });
    if (!groups.length) return { W: 1920, H: 1080 };
    var best = groups[0];
    groups.forEach(function (g) { if (g.n > best.n) best = g; });
    return { W: best.W, H: best.H };
  }

  // round(f · sequence fps / clip fps), exactly, f counted at the clip's
  // hostRate cr; with `down`, the whole sequence frames that f source
  // frames fill (f is never negative here).
  function toSeq(f, cr, sr, down) {
    var q = BigInt(f) * BigInt(sr.num) * BigInt(cr.den);
    var d = BigInt(sr.den) * BigInt(cr.num);
    if (down) return Number(q / d);
    var twice = 2n * q + d, dd = 2n * d;
    var r = twice / dd;
    if (twice % dd !== 0n && twice < 0n) r -= 1n;
    return Number(r);
  }

  // Whether a movie of the clip's rate carries a timecode: one counts whole
  // frames a second (at most 255), in a whole rate or its NTSC kin, as the
  // stabilizer writes one. A time-lapse's stabilized movie carries none, and
  // hosts read it from 00:00:00:00.
  function countsTimecode(a) {
    var n = a.fpsNum, d = a.fpsDen;
    if (!(n > 0 && d > 0)) return true;
    var whole = Math.round(n / d);
    return whole >= 1 && whole <= 255 && (n === whole * d || (d === 1001 && n === whole * 1000));
  }

  // A segment's source and its in and out as the editors count that
  // source's frames. A stabilized movie holds the clip's frames from `from`
  // to `to` at their own times, counted from its first, and the timecode
  // the stabilizer gave it.
  function cutSource(seg) {
    var clip = S.clips[seg.ci];
    var out = S.stab && S.stab.get(seg);
    if (!out) {
      var own = clip.a;
      return { src: { path: clip.path, name: clip.name, a: own }, inF: hostFrame(own, seg.inF), outF: hostFrame(own, seg.outF) };
    }
    var tc = countsTimecode(clip.a) ? clipTc(clip.a, out.from) : '00:00:00:00';
    var a = Object.assign({}, clip.a, { frames: out.to - out.from, timecode: tc });
    if (timed(clip.a)) {
      var t0 = clip.a.times[out.from];
      a.times = clip.a.times.slice(out.from, out.to + 1).map(function (t) { return t - t0; });
    }
    return {
      src: { path: out.path, name: fileName(out.path), a: a },
      inF: hostFrame(a, seg.inF - out.from),
      outF: hostFrame(a, seg.outF - out.from),
    };
  }

  // How long a stretch of a clip lasts in sequence frames.
  function seqLength(a, inF, outF, cr, sr) {
    return toSeq(hostFrame(a, outF) - hostFrame(a, inF), cr, sr);
  }

  // Whether n sequence frames and f source frames last the same within
  // `tol` sequence frames.
  function within(n, f, cr, sr, tol) {
    var q = BigInt(f) * BigInt(sr.num) * BigInt(cr.den), d = BigInt(sr.den) * BigInt(cr.num);
    var x = BigInt(n) * d - q, t = BigInt(tol) * d;
    return x <= t && -x <= t;
  }

  // The source frames the file a cut points at holds from its in point on
  // (to its clip's end, or to a stabilized movie's).
  function framesLeft(c) { return hostFrames(c.src.a) - c.inF; }

  // A cut's length on the sequence: its own length rounded, yet never
  // reaching past the last frame of the file it points at. Only a cut
  // shorter than a frame is stretched to one.
  function cutLength(seg, c, cr, sr) {
    var a = S.clips[seg.ci].a;
    return Math.max(1, Math.min(seqLength(a, seg.inF, seg.outF, cr, sr), toSeq(framesLeft(c), cr, sr, true)));
  }

  // Where a cut lies over its whole clip, in sequence frames from the
  // clip's start, and how long it lasts. Its ends are its segment's, each
  // rounded to the nearest frame: it lies over its own place and names as
  // much media as it lasts. Its end stays inside the whole clip (whose
  // length was rounded down) where that keeps it within a frame of its
  // media; else it may end a frame past the clip, or a frame early where its
  // file ends before its end's frame, or, when its start was rounded down,
  // start a frame later. No start moves earlier and no end later than
  // rounded, so a cut right after another never overlaps it.
  function placeCut(seg, c, cr, sr, whole) {
    var a = S.clips[seg.ci].a, inH = hostFrame(a, seg.inF), outH = hostFrame(a, seg.outF);
    var room = toSeq(framesLeft(c), cr, sr, true), span = c.outF - c.inF;
    var start = toSeq(inH, cr, sr), end = toSeq(outH, cr, sr);
    var roundedDown = !within(start, inH, cr, sr, 0) && toSeq(inH, cr, sr, true) === start;
    var later = roundedDown ? start + 1 : start;
    var tries = [[start, Math.min(end, whole)], [start, end], [start, end - 1], [later, end]];
    for (var i = 0; i < tries.length; i++) {
      var pos = tries[i][0], len = tries[i][1] - pos;
      if (len >= 1 && len <= room && within(len, span, cr, sr, 1) && within(pos + len, outH, cr, sr, 1)) return { pos: pos, len: len };
    }
    return { pos: start, len: cutLength(seg, c, cr, sr) };
  }

  function layout(gapSec) {
    var sr = seqRate(), size = seqSize();
    var gap = round(num(gapSec) * sr.fps);
    var items = [], titles = [], marks = [], p = 0;
    var cuts = S.layout === 'cuts';
    if (cuts) {
      S.segs.forEach(function (seg, k) {
        if (k > 0 && gap > 0) p += gap;
        var clip = S.clips[seg.ci], cr = hostRate(clip.a), c = cutSource(seg);
        var len = cutLength(seg, c, cr, sr);
        items.push({ trk: 1, src: c.src, inF: c.inF, outF: c.outF, pos: p, len: len, audio: c.src.a.audio !== 0, seg: seg });
        marks.push({ pos: p, seg: seg });
        p += len;
      });
    } else {
      usedClips().forEach(function (clip, k) {
        if (k > 0 && gap > 0) p += gap;
        var a = clip.a, cr = hostRate(a);
        // Rounded down: a clip whose length is not a whole number of the
        // sequence's frames would otherwise end after its own last frame.
        var L = Math.max(1, toSeq(hostFrames(a), cr, sr, true));
        items.push({ trk: TRACK.whole, src: { path: clip.path, name: clip.name, a: a }, inF: 0, outF: hostFrame(a, a.frames), pos: p, len: L, audio: a.audio !== 0 });
        titles.push({ trk: TRACK.camera, text: cameraName(clip), pos: p, len: L, clip: k });
        sceneRuns(clip).forEach(function (run) {
          // Rounded at both ends, a run can reach a frame past its clip's
          // end: it is kept inside, at least a frame long.
          var pos = Math.min(p + seqLength(a, 0, run.inF, cr, sr), p + L - 1);
          var len = Math.min(Math.max(1, seqLength(a, run.inF, run.outF, cr, sr)), p + L - pos);
          titles.push({ trk: TRACK.scene, text: run.text, pos: pos, len: len, clip: k });
        });
        (clip.segs || []).forEach(function (seg) {
          var c = cutSource(seg), at = placeCut(seg, c, cr, sr, L), pos = p + at.pos;
          items.push({
            trk: seg.score >= BEST ? TRACK.best : TRACK.good, src: c.src, inF: c.inF, outF: c.outF, pos: pos,
            len: at.len, audio: false, seg: seg,
          });
          marks.push({ pos: pos, seg: seg });
        });
        p += L;
      });
      // Stable: Array.prototype.sort keeps equal elements in order.
      titles.sort(function (x, y) { return x.trk - y.trk || x.pos - y.pos; });
      // Equal neighbours join within their clip only: a title carried into
      // the next clip would outrun its parent clip in FCPXML and take the
      // next clip's first label with it.
      var joined = [];
      titles.forEach(function (t) {
        var prev = joined[joined.length - 1];
        if (prev && prev.trk === t.trk && prev.clip === t.clip && prev.text === t.text && t.pos <= prev.pos + prev.len + gap) {
          prev.len = Math.max(prev.len, t.pos + t.len - prev.pos);
        } else {
          joined.push(t);
        }
      });
      titles = joined.map(function (t) { return { trk: t.trk, text: t.text, pos: t.pos, len: t.len }; });
    }
    return { sr: sr, W: size.W, H: size.H, total: p, items: items, titles: titles, marks: marks, tracks: cuts ? 1 : 5 };
  }

  function markerName(seg) {
    return 'Nota ' + pct(seg.score) + '% · ' + segText(seg);
  }

  function markerNote(seg) {
    var ss = S.clips[seg.ci].a.samples, f = 0, e = 0, m = 0, n = 0;
    for (var i = seg.first; i <= seg.last; i++) {
      var p = parts(ss[i].m);
      f += p.focus;
      e += p.exposure;
      m += p.motion;
      n++;
    }
    n = n || 1;
    return 'Rivivuzev · foco ' + (f / n).toFixed(2) + ' · exposição ' + (e / n).toFixed(2) + ' · movimento ' + (m / n).toFixed(2);
  }

  // ------------------------------------------------------------ documents

  // Text for an XML document: the characters XML 1.0 cannot hold (C0
  // controls but tab, line feed and carriage return, U+FFFE, U+FFFF, lone
  // surrogates) are dropped, the markup characters escaped.
  var XML_BAD = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
  // Most values (numbers, names, times) hold none of these: they go as they are.
  var XML_ANY = /[&<>"\u0000-\u001F\uD800-\uDFFF\uFFFE\uFFFF]/;
  function esc(v) {
    if (typeof v === 'number') return String(v);
    var s = String(v);
    if (!XML_ANY.test(s)) return s;
    return s
      .replace(XML_BAD, '')
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  var URL_KEEP = /[A-Za-z0-9\-_.!~*'():]/;
  function encodePart(part) {
    var out = '';
    for (var i = 0; i < part.length; i++) {
      var c = part[i];
      if (URL_KEEP.test(c)) {
        out += c;
        continue;
      }
      var code = part.charCodeAt(i);
      if (code >= 0xd800 && code <= 0xdfff) {
        var lo = part.charCodeAt(i + 1);
        // A lone surrogate has no UTF-8 form: it is written as U+FFFD.
        if (code <= 0xdbff && lo >= 0xdc00 && lo <= 0xdfff) c = part.slice(i, ++i + 1);
        else c = '\uFFFD';
      }
      out += encodeURIComponent(c);
    }
    return out;
  }

  function fileUrl(path, host) {
    var p = String(path).replace(/\\/g, '/');
    if (p[0] !== '/') p = '/' + p;
    return (host ? 'file://localhost' : 'file://') + p.split('/').map(encodePart).join('/');
  }

  function tag(name, body) { return '<' + name + '>' + body + '</' + name + '>'; }
  // The string made one piece at once. A document is written from many
  // small pieces; left alone they stay a tree of pieces until the whole text
  // is joined, and keeping that tree costs the engine's collector more than
  // the writing itself. Each entry of a document is flattened when complete.
  function flat(s) {
    s.charCodeAt(0);
    return s;
  }
  function el(name, text) { return tag(name, esc(text)); }

  Object.assign(DC, { usedClips: usedClips, seqRate: seqRate, seqSize: seqSize, cutSource: cutSource, hostFrames: hostFrames,
    layout: layout, markerName: markerName, markerNote: markerNote, esc: esc, fileUrl: fileUrl, tag: tag,
    flat: flat, el: el });
})(window.DC);
