// Labels worked out from the analyses: duplicate frames across the list, camera
// motion per sample, scene content and framing (DC_SCENES), the camera's name.
// Uses record.js.
(function (DC) {
  'use strict';
  var imul = Math.imul;
  var EVERY = DC.EVERY, MI = DC.MI, SOLID = DC.SOLID, MOVE_TXT = DC.MOVE_TXT, CAM_NAMES = DC.CAM_NAMES, S = DC.S,
      fileName = DC.fileName, num = DC.num, rate = DC.rate;

  // ------------------------------------------------------------ duplicates

  function popcount(x) {
    x -= (x >>> 1) & 0x55555555;
    x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
    x = (x + (x >>> 4)) & 0x0f0f0f0f;
    return imul(x, 0x01010101) >>> 24;
  }

  var HASH = /^[0-9a-fA-F]{16}$/;

  // Earlier hashes, looked up by five blocks of 13, 13, 13, 13 and 12 bits:
  // two hashes at most 4 bits apart agree exactly on at least one block.
  // Each distinct hash is kept once.
  function HashIndex() {
    this.blocks = [new Map(), new Map(), new Map(), new Map(), new Map()];
  }
  function hashBlocks(hi, lo) {
    return [
      hi >>> 19,
      (hi >>> 6) & 0x1fff,
      ((hi & 0x3f) << 7) | (lo >>> 25),
      (lo >>> 12) & 0x1fff,
      lo & 0xfff,
    ];
  }
  HashIndex.prototype.add = function (hi, lo) {
    var b = hashBlocks(hi, lo);
    var first = this.blocks[0].get(b[0]);
    if (first) {
      // An equal hash shares every block: the first block's list shows it.
      for (var k = 0; k < first.length; k += 2) if (first[k] === hi && first[k + 1] === lo) return;
    }
    for (var i = 0; i < 5; i++) {
      var list = this.blocks[i].get(b[i]);
      if (list) list.push(hi, lo);
      else this.blocks[i].set(b[i], [hi, lo]);
    }
  };
  HashIndex.prototype.near = function (hi, lo) {
    var b = hashBlocks(hi, lo);
    for (var i = 0; i < 5; i++) {
      var list = this.blocks[i].get(b[i]);
      if (!list) continue;
      for (var k = 0; k < list.length; k += 2) {
        if (popcount((list[k] ^ hi) >>> 0) + popcount((list[k + 1] ^ lo) >>> 0) <= 4) return true;
      }
    }
    return false;
  };

  // The samples' hashes as numbers, read once per analysis: high and low 32
  // bits, and whether the text was a hash at all.
  function hashesOf(clip) {
    var a = clip.a;
    if (clip.hashesOf === a) return clip.hashes;
    var ss = a.samples, n = ss.length;
    var h = { hi: new Uint32Array(n), lo: new Uint32Array(n), ok: new Uint8Array(n) };
    for (var i = 0; i < n; i++) {
      var t = ss[i].h;
      if (typeof t !== 'string' || !HASH.test(t)) continue;
      h.hi[i] = parseInt(t.slice(0, 8), 16);
      h.lo[i] = parseInt(t.slice(8), 16);
      h.ok[i] = 1;
    }
    clip.hashesOf = a;
    clip.hashes = h;
    return h;
  }

  // A sample is a duplicate when an earlier clip of the list holds a frame
  // within 4 bits of its hash; its own clip never counts, solid frames are
  // never duplicates but still count for later clips. A sample without a
  // readable hash has nothing to compare and is never a duplicate.
  function markDuplicates() {
    var earlier = new HashIndex();
    S.clips.forEach(function (clip) {
      if (!clip.a || !Array.isArray(clip.a.samples)) return;
      var ss = clip.a.samples, h = hashesOf(clip), n = ss.length;
      for (var i = 0; i < n; i++) {
        var s = ss[i];
        s.dup = h.ok[i] === 1 && !((s.fl | 0) & SOLID) && earlier.near(h.hi[i], h.lo[i]);
      }
      for (var j = 0; j < n; j++) if (h.ok[j]) earlier.add(h.hi[j], h.lo[j]);
    });
  }

  // -------------------------------------------------------------- motion

  function everyOf(a) {
    return a.every > 0 ? a.every : EVERY;
  }

  function moveLabels(clip) {
    var a = clip.a, ss = a.samples, n = ss.length;
    var fps = rate(a).fps;
    var out = new Array(n);
    for (var i = 0; i < n; i++) {
      var sc = ss[i].sc, c = 0, vx = 0, vy = 0, vz = 0, vr = 0;
      for (var k = Math.max(0, i - 2); k <= Math.min(n - 1, i + 2); k++) {
        if (k !== i && ss[k].sc !== sc) continue;
        var mv = ss[k].mv || [];
        vx += num(mv[0]);
        vy += num(mv[1]);
        vz += num(mv[2]);
        vr += num(mv[3]);
        c++;
      }
      vx = (vx / c) * fps;
      vy = (vy / c) * fps;
      vz = (vz / c) * fps;
      vr = (vr / c) * fps;
      var ax = Math.abs(vx) / 0.03, ay = Math.abs(vy) / 0.03, az = Math.abs(vz) / 0.025, ar = Math.abs(vr) / 0.02;
      var top = Math.max(ax, ay, az, ar);
      var lbl;
      if (top < 1) lbl = 'static';
      else if (num((ss[i].m || [])[MI.stab]) < 40 && ss[i].mc === 'handheld') lbl = 'hand';
      else if (ax === top) lbl = vx > 0 ? 'panL' : 'panR';
      else if (ay === top) lbl = vy > 0 ? 'tiltU' : 'tiltD';
      else if (az === top) lbl = vz > 0 ? 'zoomIn' : 'zoomOut';
      else lbl = vr > 0 ? 'rotR' : 'rotL';
      out[i] = lbl;
    }

    var shots = ss.map(function (x) { return x.sc; });
    return holdRuns(out, shots, Math.max(2, Math.ceil((0.5 * fps) / everyOf(a))));
  }

  // Hysteresis over labels: in three passes, a run (same label, same shot)
  // shorter than minRun takes the label of the longer neighbouring run of
  // its shot as the labels stand (the one before on equal length).
  function holdRuns(out, shots, minRun) {
    var n = out.length;
    for (var pass = 0; pass < 3; pass++) {
      var i0 = 0;
      while (i0 < n) {
        var e = i0 + 1;
        while (e < n && out[e] === out[i0] && shots[e] === shots[i0]) e++;
        if (e - i0 < minRun) {
          var prevLen = 0, nextLen = 0;
          if (i0 > 0 && shots[i0 - 1] === shots[i0]) {
            var b = i0 - 1;
            while (b > 0 && out[b - 1] === out[i0 - 1] && shots[b - 1] === shots[i0 - 1]) b--;
            prevLen = i0 - b;
          }
          if (e < n && shots[e] === shots[i0]) {
            var f = e + 1;
            while (f < n && out[f] === out[e] && shots[f] === shots[e]) f++;
            nextLen = f - e;
          }
          var to = null;
          if (prevLen && (!nextLen || prevLen >= nextLen)) to = out[i0 - 1];
          else if (nextLen) to = out[e];
          if (to !== null) for (var k = i0; k < e; k++) out[k] = to;
        }
        i0 = e;
      }
    }
    return out;
  }

  // --------------------------------------------------------------- scenes

  function sceneModel() {
    return typeof DC_SCENES === 'undefined' ? null : DC_SCENES;
  }

  function decodeVector(text) {
    if (typeof text !== 'string') return null;
    var bin;
    try {
      bin = atob(text);
    } catch (e) {
      return null;
    }
    if (bin.length !== 512) return null;
    var v = new Float64Array(512), len = 0;
    for (var i = 0; i < 512; i++) {
      var b = bin.charCodeAt(i);
      v[i] = b > 127 ? b - 256 : b;
      len += v[i] * v[i];
    }
    len = Math.sqrt(len) || 1;
    for (var j = 0; j < 512; j++) v[j] /= len;
    return v;
  }

  function bestLabel(table, v) {
    var best = null, top = -Infinity;
    Object.keys(table).forEach(function (label) {
      var t = table[label], d = 0;
      for (var i = 0; i < 512; i++) d += v[i] * (t[i] || 0);
      if (d > top) {
        top = d;
        best = label;
      }
    });
    return best;
  }

  // Content and framing per sample, from the analysis' scene vectors; decoded
  // once per clip entry and kept on it (null when the clip has none).
  function sceneLabels(clip) {
    if (clip.sceneOf === clip.a) return clip.scene;
    clip.sceneOf = clip.a;
    clip.scene = computeSceneLabels(clip.a);
    return clip.scene;
  }

  function computeSceneLabels(a) {
    var model = sceneModel();
    if (!model || !a || !a.scene || !Array.isArray(a.scene.e) || !a.scene.e.length) return null;
    var ss = a.samples, e = a.scene.e;
    var at = [], vecs = [];
    for (var i = 0; i < e.length && i < ss.length; i++) {
      if (e[i] == null) continue;
      var v = decodeVector(e[i]);
      if (!v) continue;
      at.push(i);
      vecs.push(v);
    }
    if (!vecs.length) return null;

    var labels = vecs.map(function (v, k) {
      var sum = Float64Array.from(v), sc = ss[at[k]].sc;
      [k - 1, k + 1].forEach(function (o) {
        if (o < 0 || o >= vecs.length || ss[at[o]].sc !== sc) return;
        for (var j = 0; j < 512; j++) sum[j] += vecs[o][j];
      });
      return { content: bestLabel(model.content || {}, sum), framing: bestLabel(model.framing || {}, sum) };
    });

    // Vector positions per shot, for samples whose nearest vector lies in
    // another shot.
    var byShot = new Map();
    at.forEach(function (idx, k) {
      var sc = ss[idx].sc;
      if (!byShot.has(sc)) byShot.set(sc, []);
      byShot.get(sc).push(k);
    });

    var out = new Array(ss.length), p = 0;
    for (var s = 0; s < ss.length; s++) {
      while (p < at.length && at[p] < s) p++;
      // p: first vector at or after s. Equal distance: the later one.
      var k;
      if (p === at.length) k = p - 1;
      else if (p === 0) k = 0;
      else k = s - at[p - 1] < at[p] - s ? p - 1 : p;
      if (ss[at[k]].sc !== ss[s].sc) {
        var own = byShot.get(ss[s].sc);
        if (own) {
          // Equal distance within the shot: the earlier one.
          var best = own[0];
          for (var q = 1; q < own.length; q++) {
            if (Math.abs(at[own[q]] - s) < Math.abs(at[best] - s)) best = own[q];
          }
          k = best;
        }
      }
      out[s] = labels[k];
    }
    return out;
  }

  function sceneText(label, move) {
    var out = [];
    if (label) out.push(label.content, label.framing);
    if (move && MOVE_TXT[move]) out.push(MOVE_TXT[move]);
    return out.length ? out.join(' · ') : 'TAKE';
  }

  function sceneRuns(clip) {
    var a = clip.a, ss = a.samples, frames = a.frames;
    if (!ss.length) return [{ inF: 0, outF: frames, text: 'TAKE' }];
    var labels = sceneLabels(clip);
    var runs = [];
    ss.forEach(function (s, i) {
      var text = sceneText(labels ? labels[i] : null, s.move || 'static');
      var last = runs[runs.length - 1];
      if (last && last.text === text) return;
      if (last) last.outF = s.f;
      runs.push({ inF: runs.length ? s.f : 0, outF: frames, text: text });
    });

    var minLen = 1.5 * rate(a).fps;
    var k = 0;
    while (k < runs.length && runs.length > 1) {
      var r = runs[k];
      if (r.outF - r.inF >= minLen) {
        k++;
        continue;
      }
      var prev = runs[k - 1], next = runs[k + 1], into;
      if (!prev) into = next;
      else if (!next) into = prev;
      else into = next.outF - next.inF > prev.outF - prev.inF ? next : prev;
      into.inF = Math.min(into.inF, r.inF);
      into.outF = Math.max(into.outF, r.outF);
      runs.splice(k, 1);
      k = Math.max(0, k - 1);
      for (var j = 1; j < runs.length; ) {
        if (runs[j].text === runs[j - 1].text) {
          runs[j - 1].inF = Math.min(runs[j - 1].inF, runs[j].inF);
          runs[j - 1].outF = Math.max(runs[j - 1].outF, runs[j].outF);
          runs.splice(j, 1);
        } else {
          j++;
        }
      }
    }
    return runs;
  }

  function segText(seg) {
    var clip = S.clips[seg.ci];
    var labels = clip ? sceneLabels(clip) : null;
    if (!labels) return sceneText(null, seg.move);
    var counts = new Map(), best = null, top = 0;
    for (var i = seg.first; i <= seg.last; i++) {
      var l = labels[i];
      if (!l) continue;
      var key = l.content + '\u0000' + l.framing;
      var c = (counts.get(key) || 0) + 1;
      counts.set(key, c);
      if (c > top) {
        top = c;
        best = l;
      }
    }
    return sceneText(best, seg.move);
  }

  function cameraName(clip) {
    var name = clip.name != null ? String(clip.name) : fileName(clip.path);
    for (var i = 0; i < CAM_NAMES.length; i++) {
      if (CAM_NAMES[i][0].test(name)) return CAM_NAMES[i][1];
    }
    var cam = clip.a && clip.a.camera;
    if (typeof cam === 'string' && cam) return cam.toUpperCase();
    return 'CÂMERA';
  }

  Object.assign(DC, { markDuplicates: markDuplicates, everyOf: everyOf, moveLabels: moveLabels, holdRuns: holdRuns,
    sceneLabels: sceneLabels, sceneText: sceneText, sceneRuns: sceneRuns, segText: segText, cameraName: cameraName });
})(window.DC);
