// Rivivuzev (decupador) page: the clip's time base, the scores, the labels,
// the segment choice and the two edit-list writers. Everything below the page
// state is plain arithmetic over the analyses: nothing random, nothing native,
// so a slider can recompute it on every input event. The logic is reachable as
// `DC` (tests, other page scripts); the view's own wiring lives at the end and
// stops early when the page has no decupador view.
(function () {
  'use strict';

  // Built-ins used in the per-sample loops, held locally.
  var abs = Math.abs, max = Math.max, min = Math.min, imul = Math.imul;

  // ---------------------------------------------------------------- tables

  var EVERY = 6;

  // The nine measures, in the order of a sample's `m`.
  var M = ['sharp', 'detail', 'fstab', 'flex', 'flicker', 'luma', 'camera', 'subject', 'stab'];
  var MI = {};
  M.forEach(function (k, i) { MI[k] = i; });

  // Metrics panel rows: measure, group, row, word at 0, word at 100.
  var ROWS = [
    { key: 'sharp', group: 'focus', name: 'Nitidez', lo: 'suave', hi: 'nítido' },
    { key: 'detail', group: 'focus', name: 'Detalhe', lo: 'liso', hi: 'detalhado' },
    { key: 'fstab', group: 'focus', name: 'Foco estável', lo: 'procurando', hi: 'travado' },
    { key: 'flex', group: 'exposure', name: 'Latitude', lo: 'estourado', hi: 'flexível' },
    { key: 'flicker', group: 'exposure', name: 'Cintilação', lo: 'piscando', hi: 'estável' },
    { key: 'luma', group: 'exposure', name: 'Luminância', lo: 'escuro', hi: 'claro' },
    { key: 'camera', group: 'motion', name: 'Câmera', lo: 'parada', hi: 'andando' },
    { key: 'subject', group: 'motion', name: 'Na cena', lo: 'parado', hi: 'agitado' },
    { key: 'stab', group: 'motion', name: 'Estabilidade', lo: 'tremido', hi: 'suave' },
  ];

  // Flags in the order of the exclusion list.
  var FLAGS = [
    { bit: 1, id: 'clipping', name: 'Estouro (altas luzes)', hint: 'mais de 2% da imagem com algum canal no máximo', excludable: true },
    { bit: 64, id: 'duplicate', name: 'Duplicado', hint: 'quadro quase igual a outro clipe da lista', excludable: true },
    { bit: 2, id: 'solid', name: 'Cor sólida', hint: 'tela lisa (tampa da lente, preto, cartela)', excludable: true },
    { bit: 8, id: 'motionblur', name: 'Borrão de movimento', hint: 'pouca nitidez com a câmera andando rápido', excludable: true },
    { bit: 16, id: 'shaky', name: 'Tremido', hint: 'câmera mexendo com trancos', excludable: true },
    { bit: 4, id: 'lowlight', name: 'Pouca luz', hint: 'imagem escura e sem altas luzes', excludable: true },
    { bit: 32, id: 'hardcut', name: 'Corte de cena', hint: 'a imagem muda de uma vez: os trechos nunca atravessam um corte', excludable: false },
  ];
  var SOLID = 2;
  var DUPLICATE = 64;

  var PRESETS = {
    equilibrado: {
      name: 'Equilibrado', w: [0.34, 0.33, 0.33], cam: 'steady', thr: 70, minlen: 2, max: 3,
      ex: ['solid', 'motionblur', 'shaky'],
      hint: 'Material em geral: nítido, bem exposto e com câmera estável (parada ou movimento suave).',
    },
    entrevista: {
      name: 'Entrevista', w: [0.45, 0.35, 0.2], cam: 'still', thr: 70, minlen: 4, max: 2,
      ex: ['solid', 'motionblur', 'shaky', 'clipping'],
      hint: 'Pessoa falando para a câmera: foco e exposição pesam mais e a câmera parada é a melhor.',
    },
    social: {
      name: 'Redes sociais', w: [0.35, 0.25, 0.4], cam: 'moving', thr: 65, minlen: 1.5, max: 4,
      ex: ['solid', 'motionblur', 'shaky'],
      hint: 'Trechos curtos e com movimento: câmera andando conta a favor, tremido continua fora.',
    },
    limpeza: {
      name: 'Limpeza', w: [0.34, 0.33, 0.33], cam: 'steady', thr: 35, minlen: 1, max: 20,
      ex: ['solid', 'motionblur', 'shaky', 'duplicate'],
      hint: 'Só tira o lixo (tampa da lente, borrão, tremido) e deixa quase todo o resto.',
    },
  };

  var MOVE_TXT = {
    static: '',
    panL: 'PAN P/ ESQUERDA', panR: 'PAN P/ DIREITA',
    tiltU: 'TILT P/ CIMA', tiltD: 'TILT P/ BAIXO',
    zoomIn: 'ZOOM IN', zoomOut: 'ZOOM OUT',
    rotL: 'GIRO', rotR: 'GIRO',
    hand: 'CÂMERA NA MÃO',
  };

  // Camera models read from file names, tried in order, case ignored.
  var CAM_NAMES = [
    [/FX30/i, 'FX30'],
    [/FX3(?!\d)/i, 'FX3'],
    [/FX6/i, 'FX6'],
    [/FX9/i, 'FX9'],
    [/A6700/i, 'A6700'],
    [/A6400/i, 'A6400'],
    [/A6600/i, 'A6600'],
    [/A7S[ \t]*III|A7S3/i, 'A7S III'],
    [/A7[ \t]*IV|A7M4/i, 'A7 IV'],
    [/A7[ \t]*III|A7M3/i, 'A7 III'],
    [/ZV-?E1(?!\d)/i, 'ZV-E1'],
    [/BMPCC|BLACKMAGIC|URSA|POCKET[ \t]*\dK/i, 'BLACKMAGIC'],
    [/GOPR|^G[HX]\d{6}/i, 'GOPRO'],
    [/^DJI|OSMO|MAVIC/i, 'DJI'],
    [/IPHONE/i, 'IPHONE'],
    [/R5C|EOS[ \t]*R5/i, 'CANON R5'],
    [/GH6/i, 'GH6'],
    [/GH5/i, 'GH5'],
  ];

  // Edit list: video tracks and the score from which a segment is "best".
  var TRACK = { whole: 1, good: 2, best: 3, scene: 4, camera: 5 };
  var BEST = 0.8;

  // Export targets and their formats, in dialog order.
  var APPS = [
    { app: 'premiere', name: 'Premiere Pro', fmt: 'fcp7', label: 'FCP7 XML',
      hint: 'Arquivo > Importar no Premiere Pro (vira uma sequência com os trechos)' },
    { app: 'resolve', name: 'DaVinci Resolve', fmt: 'fcp7', label: 'FCP7 XML (recomendado)',
      hint: 'File > Import > Timeline, com "importar clipes para o Media Pool" ligado. Traz os marcadores com a nota.' },
    { app: 'resolve', name: 'DaVinci Resolve', fmt: 'fcpxml', label: 'FCPXML 1.10',
      hint: 'File > Import > Timeline. O Resolve não lê os marcadores do FCPXML.' },
    { app: 'fcp', name: 'Final Cut Pro', fmt: 'fcpxml', label: 'FCPXML 1.10',
      hint: 'Arquivo > Importar > XML no Final Cut Pro 10.6 ou mais novo' },
  ];

  var TITLE_UID = '.../Titles.localized/Bumper:Opener.localized/Basic Title.localized/Basic Title.moti';
  var UNREADABLE = 'resultado ilegível';

  // ------------------------------------------------------------ page state

  function defaultSettings() {
    var p = PRESETS.equilibrado;
    return {
      preset: 'equilibrado', thr: p.thr, minlen: p.minlen, max: p.max, w: p.w.slice(), cam: p.cam,
      ex: new Set(p.ex), splitMove: true, layout: 'tracks',
    };
  }

  // One object for the life of the page. `stab` maps a segment to its
  // stabilized output while an export with stabilization builds its document.
  var S = Object.assign({ clips: [], segs: [], stab: null }, defaultSettings());

  // ---------------------------------------------------------------- helpers

  // Nearest integer, halves up.
  function round(x) { return Math.floor(x + 0.5); }

  function pad2(n) { return n < 10 ? '0' + n : String(n); }

  function pct(v) { return round(100 * v); }

  // Seconds as MM:SS (whole minutes, then 0-59 seconds).
  function mmss(sec) {
    var s = round(sec);
    return pad2(Math.floor(s / 60)) + ':' + pad2(s % 60);
  }

  function fileName(path) {
    var s = String(path || '');
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i < 0 ? s : s.slice(i + 1);
  }

  function num(x) {
    x = +x;
    return x === x && isFinite(x) ? x : 0;
  }

  // ------------------------------------------------------------- time base

  function snapRate(f) {
    var r = round(f);
    return Math.abs(f - (r * 1000) / 1001) < 0.02 && Math.abs(f - r) > 0.01
      ? { num: r * 1000, den: 1001 }
      : { num: r, den: 1 };
  }

  function rate(a) {
    var fn = a.fpsNum, fd = a.fpsDen;
    var n = fn, d = fd;
    var given = typeof fn === 'number' && typeof fd === 'number' && fn > 0 && fd > 0;
    if (!given || n / d < 1 || n / d > 240) {
      var fps = typeof a.fps === 'number' ? a.fps : NaN;
      var r = round(fps);
      if (Math.abs(fps - (r * 1000) / 1001) < 0.01 && Math.abs(fps - r) > 0.005) {
        n = r * 1000;
        d = 1001;
      } else {
        n = r;
        d = 1;
      }
    }
    if (!((d === 1 && Number.isInteger(n)) || d === 1001)) {
      var s = snapRate(n / d);
      n = s.num;
      d = s.den;
    }
    return {
      num: n, den: d, tb: round(n / d), ntsc: d === 1001, fps: n / d,
      vfr: given && fd !== 1 && fd !== 1001,
    };
  }

  // Drop-frame counts: frames left out per minute, or 0 when the rate drops none.
  function dropOf(r) {
    if (!r.ntsc) return 0;
    return r.tb === 30 ? 2 : r.tb === 60 ? 4 : 0;
  }

  var TC = /^(\d+):(\d+):(\d+)([:;.])(\d+)$/;

  function tcToFrames(tc, r) {
    var m = TC.exec(tc == null ? '00:00:00:00' : String(tc));
    if (!m) return 0;
    var h = +m[1], mi = +m[2], s = +m[3], f = +m[5];
    var n = ((h * 60 + mi) * 60 + s) * r.tb + f;
    var d = dropOf(r);
    if (m[4] === ';' && d) {
      var t = h * 60 + mi;
      n -= d * (t - Math.floor(t / 10));
    }
    return n;
  }

  function framesToTc(n, r, drop) {
    var tb = r.tb;
    var d = dropOf(r);
    if (drop && d) {
      var p10 = tb * 600 - 9 * d, p1 = tb * 60 - d;
      var tens = Math.floor(n / p10), rem = n % p10;
      n += 9 * d * tens;
      if (rem > d) n += d * Math.floor((rem - d) / p1);
    }
    var fr = n % tb;
    var sec = Math.floor(n / tb) % 60;
    var min = Math.floor(n / (tb * 60)) % 60;
    var hr = Math.floor(n / (tb * 3600)) % 24;
    return pad2(hr) + ':' + pad2(min) + ':' + pad2(sec) + (drop ? ';' : ':') + pad2(fr);
  }

  function isDrop(a) {
    return typeof a.timecode === 'string' && a.timecode.indexOf(';') >= 0;
  }

  // The timecode shown or written for frame f of a clip.
  function clipTc(a, f) {
    var r = rate(a);
    return framesToTc(tcToFrames(a.timecode, r) + f, r, isDrop(a));
  }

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
  var hooks = { settingsChanged: function () { computeSegments(); } };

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
    return { a: a };
  }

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
        if (outF - si.f >= minF) {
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

  // ------------------------------------------------------------ sequence

  function usedClips() {
    return S.clips.filter(function (c) {
      return S.layout === 'cuts' ? c.segs && c.segs.length > 0 : !!c.a;
    });
  }

  function seqRate() {
    var groups = [];
    usedClips().forEach(function (c) {
      var r = rate(c.a);
      var g = groups.find(function (x) { return x.num === r.num && x.den === r.den; });
      if (!g) groups.push((g = { num: r.num, den: r.den, frames: 0n }));
      g.frames += BigInt(c.a.frames);
    });
    if (!groups.length) return rate({ fpsNum: 24, fpsDen: 1 });
    // Seconds per rate compared exactly: frames·den/num.
    var best = groups[0];
    groups.slice(1).forEach(function (g) {
      if (g.frames * BigInt(g.den) * BigInt(best.num) > best.frames * BigInt(best.den) * BigInt(g.num)) best = g;
    });
    return rate({ fpsNum: best.num, fpsDen: best.den });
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

  // round(f · sequence fps / clip fps), exactly.
  function toSeq(f, cr, sr) {
    var q = BigInt(f) * BigInt(sr.num) * BigInt(cr.den);
    var d = BigInt(sr.den) * BigInt(cr.num);
    var twice = 2n * q + d, dd = 2n * d;
    var r = twice / dd;
    if (twice % dd !== 0n && twice < 0n) r -= 1n;
    return Number(r);
  }

  function cutSource(seg) {
    var clip = S.clips[seg.ci];
    var out = S.stab && S.stab.get(seg);
    if (!out) {
      return { src: { path: clip.path, name: clip.name, a: clip.a }, inF: seg.inF, outF: seg.outF };
    }
    var a = Object.assign({}, clip.a, { frames: out.to - out.from, timecode: clipTc(clip.a, out.from) });
    return {
      src: { path: out.path, name: fileName(out.path), a: a },
      inF: seg.inF - out.from,
      outF: seg.outF - out.from,
    };
  }

  function layout(gapSec) {
    var sr = seqRate(), size = seqSize();
    var gap = round(num(gapSec) * sr.fps);
    var items = [], titles = [], marks = [], p = 0;
    var cuts = S.layout === 'cuts';
    if (cuts) {
      S.segs.forEach(function (seg, k) {
        if (k > 0 && gap > 0) p += gap;
        var clip = S.clips[seg.ci], cr = rate(clip.a), c = cutSource(seg);
        var len = Math.max(1, toSeq(seg.outF - seg.inF, cr, sr));
        items.push({ trk: 1, src: c.src, inF: c.inF, outF: c.outF, pos: p, len: len, audio: c.src.a.audio !== 0, seg: seg });
        marks.push({ pos: p, seg: seg });
        p += len;
      });
    } else {
      usedClips().forEach(function (clip, k) {
        if (k > 0 && gap > 0) p += gap;
        var a = clip.a, cr = rate(a);
        var L = Math.max(1, toSeq(a.frames, cr, sr));
        items.push({ trk: TRACK.whole, src: { path: clip.path, name: clip.name, a: a }, inF: 0, outF: a.frames, pos: p, len: L, audio: a.audio !== 0 });
        titles.push({ trk: TRACK.camera, text: cameraName(clip), pos: p, len: L });
        sceneRuns(clip).forEach(function (run) {
          titles.push({ trk: TRACK.scene, text: run.text, pos: p + toSeq(run.inF, cr, sr), len: Math.max(1, toSeq(run.outF - run.inF, cr, sr)) });
        });
        (clip.segs || []).forEach(function (seg) {
          var c = cutSource(seg), pos = p + toSeq(seg.inF, cr, sr);
          items.push({
            trk: seg.score >= BEST ? TRACK.best : TRACK.good, src: c.src, inF: c.inF, outF: c.outF, pos: pos,
            len: Math.max(1, toSeq(seg.outF - seg.inF, cr, sr)), audio: false, seg: seg,
          });
          marks.push({ pos: pos, seg: seg });
        });
        p += L;
      });
      // Stable: Array.prototype.sort keeps equal elements in order.
      titles.sort(function (x, y) { return x.trk - y.trk || x.pos - y.pos; });
      var joined = [];
      titles.forEach(function (t) {
        var prev = joined[joined.length - 1];
        if (prev && prev.trk === t.trk && prev.text === t.text && t.pos <= prev.pos + prev.len + gap) {
          prev.len = Math.max(prev.len, t.pos + t.len - prev.pos);
        } else {
          joined.push(t);
        }
      });
      titles = joined;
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
  function esc(v) {
    return String(v)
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
  function el(name, text) { return tag(name, esc(text)); }

  function fcp7Rate(r) { return tag('rate', el('timebase', r.tb) + el('ntsc', r.ntsc ? 'TRUE' : 'FALSE')); }

  function buildFcp7(name, markers, gap) {
    var L = layout(gap), sr = L.sr;
    var fileIds = new Map();
    var trackCount = {}, audioCount = 0;
    var numbered = L.items.map(function (it, k) {
      trackCount[it.trk] = (trackCount[it.trk] || 0) + 1;
      return { it: it, n: k + 1, clipIndex: trackCount[it.trk], audioIndex: it.audio ? ++audioCount : 0 };
    });

    function fileEl(src) {
      var id = fileIds.get(src.path);
      if (id) return '<file id="' + id + '"/>';
      id = 'file-' + (fileIds.size + 1);
      fileIds.set(src.path, id);
      var a = src.a, r = rate(a);
      var tc = typeof a.timecode === 'string' && a.timecode ? a.timecode : '00:00:00:00';
      var audio = '';
      if (a.audio !== 0) {
        var ch = a.audio == null ? 2 : Math.min(2, Math.max(1, a.audio | 0));
        audio = tag('audio', tag('samplecharacteristics', el('depth', 16) + el('samplerate', a.audioRate || 48000)) + el('channelcount', ch));
      }
      return '<file id="' + id + '">' + el('name', src.name) + el('pathurl', fileUrl(src.path, true)) + fcp7Rate(r) +
        el('duration', a.frames) +
        tag('timecode', fcp7Rate(r) + el('string', tc) + el('frame', tcToFrames(tc, r)) + el('displayformat', tc.indexOf(';') >= 0 ? 'DF' : 'NDF')) +
        tag('media', tag('video', tag('samplecharacteristics', fcp7Rate(r) + el('width', a.width) + el('height', a.height) +
          el('anamorphic', 'FALSE') + el('pixelaspectratio', 'square'))) + audio) +
        '</file>';
    }

    function common(x) {
      var it = x.it, src = it.src;
      return el('name', src.name) + el('enabled', 'TRUE') + el('duration', src.a.frames) + fcp7Rate(rate(src.a)) +
        el('start', it.pos) + el('end', it.pos + it.len) + el('in', it.inF) + el('out', it.outF);
    }

    function links(x) {
      return tag('link', el('linkclipref', 'clipitem-v' + x.n) + el('mediatype', 'video') + el('trackindex', x.it.trk) + el('clipindex', x.clipIndex)) +
        tag('link', el('linkclipref', 'clipitem-a' + x.n) + el('mediatype', 'audio') + el('trackindex', 1) + el('clipindex', x.audioIndex));
    }

    function track(open, entries) { return open + '\n' + entries.join('\n') + '\n</track>'; }

    var video = '';
    for (var t = 1; t <= L.tracks; t++) {
      var entries = numbered.filter(function (x) { return x.it.trk === t; }).map(function (x) {
        return '<clipitem id="clipitem-v' + x.n + '">' + common(x) + fileEl(x.it.src) + (x.it.audio ? links(x) : '') + '</clipitem>';
      });
      L.titles.forEach(function (ti, k) {
        if (ti.trk !== t) return;
        entries.push('<generatoritem id="title-' + (k + 1) + '">' + el('name', ti.text) + el('enabled', 'TRUE') + el('duration', ti.len) +
          fcp7Rate(sr) + el('start', ti.pos) + el('end', ti.pos + ti.len) + el('in', 0) + el('out', ti.len) +
          tag('effect', el('name', 'Text') + el('effectid', 'Text') + el('effectcategory', 'Text') + el('effecttype', 'generator') + el('mediatype', 'video') +
            tag('parameter', el('parameterid', 'str') + el('name', 'Text') + el('value', ti.text)) +
            tag('parameter', el('parameterid', 'fontsize') + el('name', 'Size') + el('value', 42)) +
            tag('parameter', el('parameterid', 'fontcolor') + el('name', 'Font Color') +
              tag('value', el('alpha', 255) + el('red', 255) + el('green', 255) + el('blue', 255)))) +
          '</generatoritem>');
      });
      video += track(t >= 4 ? '<track>' + el('enabled', 'FALSE') : '<track>', entries);
    }
    var audio = track('<track>', numbered.filter(function (x) { return x.it.audio; }).map(function (x) {
      return '<clipitem id="clipitem-a' + x.n + '">' + common(x) + fileEl(x.it.src) +
        tag('sourcetrack', el('mediatype', 'audio') + el('trackindex', 1)) + links(x) + '</clipitem>';
    }));

    var marks = markers ? L.marks.map(function (mk) {
      return tag('marker', el('comment', markerNote(mk.seg)) + el('name', markerName(mk.seg)) + el('in', mk.pos) + el('out', -1));
    }).join('') : '';

    return '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE xmeml>\n<xmeml version="5">\n' +
      '<sequence id="sequence-1">' + el('name', name) + el('duration', L.total) + fcp7Rate(sr) +
      tag('timecode', fcp7Rate(sr) + el('string', '01:00:00:00') + el('frame', sr.tb * 3600) + el('displayformat', 'NDF')) +
      marks +
      tag('media', tag('video', tag('format', tag('samplecharacteristics', fcp7Rate(sr) + el('width', L.W) + el('height', L.H) +
        el('anamorphic', 'FALSE') + el('pixelaspectratio', 'square'))) + video) + tag('audio', audio)) +
      '</sequence>\n</xmeml>\n';
  }

  // Exact times: fractions of seconds in BigInt, reduced.
  function gcd(a, b) {
    if (a < 0n) a = -a;
    if (b < 0n) b = -b;
    while (b) {
      var t = a % b;
      a = b;
      b = t;
    }
    return a;
  }
  function frac(n, d) {
    var g = gcd(n, d) || 1n;
    return { n: n / g, d: d / g };
  }
  function fAdd(x, y) { return frac(x.n * y.d + y.n * x.d, x.d * y.d); }
  function fTime(n, r) { return frac(BigInt(n) * BigInt(r.den), BigInt(r.num)); }
  function fText(x) {
    if (x.n === 0n) return '0s';
    return x.d === 1n ? x.n + 's' : x.n + '/' + x.d + 's';
  }
  function T(n, r) { return fText(fTime(n, r)); }

  function attrs(list) {
    return list.map(function (kv) { return ' ' + kv[0] + '="' + esc(kv[1]) + '"'; }).join('');
  }

  function buildFcpxml(name, markers, gap) {
    var L = layout(gap), sr = L.sr;
    var resources = [], formats = new Map(), assets = new Map(), effectId = null;
    var cuts = S.layout === 'cuts';

    function formatOf(r, W, H) {
      var key = r.num + '/' + r.den + ' ' + W + 'x' + H;
      var id = formats.get(key);
      if (!id) {
        id = 'r' + (formats.size + 1);
        formats.set(key, id);
        resources.push('<format' + attrs([['id', id], ['frameDuration', r.den + '/' + r.num + 's'], ['width', W], ['height', H]]) + '/>');
      }
      return id;
    }
    function assetOf(it) {
      var src = it.src, a = src.a, r = rate(a);
      var fmt = formatOf(r, a.width, a.height);
      var key = (it.audio ? 'a ' : 'v ') + src.path;
      var asset = assets.get(key);
      if (!asset) {
        asset = { id: 'a' + (assets.size + 1), format: fmt };
        assets.set(key, asset);
        var base = src.name.replace(/\.[^.]*$/, '');
        var list = [['id', asset.id], ['name', base], ['start', T(tcToFrames(a.timecode, r), r)], ['duration', T(a.frames, r)],
          ['hasVideo', '1'], ['format', fmt]];
        if (it.audio) {
          list.push(['hasAudio', '1'], ['audioSources', '1'], ['audioChannels', a.audio == null ? 2 : Math.min(2, Math.max(1, a.audio | 0))],
            ['audioRate', a.audioRate || 48000]);
        } else {
          list.push(['hasAudio', '0']);
        }
        resources.push('<asset' + attrs(list) + '>' + '<media-rep' + attrs([['kind', 'original-media'], ['src', fileUrl(src.path, false)]]) + '/></asset>');
      }
      return asset;
    }

    formatOf(sr, L.W, L.H);

    // The spine: track-1 items, with a gap before any that starts after the
    // end of the one before.
    var spine = [], end = 0;
    L.items.forEach(function (it) {
      if (it.trk !== 1) return;
      if (it.pos > end) spine.push({ gap: true, pos: end, len: it.pos - end, start: fTime(sr.tb * 3600, sr), kids: [] });
      var r = rate(it.src.a);
      spine.push({ it: it, pos: it.pos, len: it.len, start: fTime(tcToFrames(it.src.a.timecode, r) + it.inF, r), kids: [], asset: assetOf(it) });
      end = it.pos + it.len;
    });
    // Attached items: the spine element whose half-open span holds the
    // item's position, else the last one.
    function parentOf(pos) {
      for (var i = 0; i < spine.length; i++) {
        if (pos >= spine[i].pos && pos < spine[i].pos + spine[i].len) return spine[i];
      }
      return spine[spine.length - 1];
    }
    L.items.forEach(function (it) {
      if (it.trk !== 1) { var p = parentOf(it.pos); if (p) p.kids.push({ it: it }); }
    });
    L.titles.forEach(function (ti) { var p = parentOf(ti.pos); if (p) p.kids.push({ ti: ti }); });

    var titleNo = 0;
    function offsetIn(parent, pos) { return fText(fAdd(parent.start, fTime(pos - parent.pos, sr))); }
    function clipEl(it, asset, lane, offset, body) {
      var r = rate(it.src.a);
      var list = [['ref', asset.id]];
      if (lane) list.push(['lane', lane]);
      list.push(['offset', offset], ['name', it.src.name], ['start', T(tcToFrames(it.src.a.timecode, r) + it.inF, r)],
        ['duration', T(it.len, sr)], ['format', asset.format], ['tcFormat', isDrop(it.src.a) ? 'DF' : 'NDF']);
      return '<asset-clip' + attrs(list) + (body ? '>' + body + '</asset-clip>' : '/>');
    }
    function kidEl(parent, kid) {
      if (kid.it) return clipEl(kid.it, assetOf(kid.it), kid.it.trk - 1, offsetIn(parent, kid.it.pos), '');
      var ti = kid.ti;
      if (!effectId) {
        effectId = 'e' + (resources.length + 1);
        resources.push('<effect' + attrs([['id', effectId], ['name', 'Basic Title'], ['uid', TITLE_UID]]) + '/>');
      }
      var k = ++titleNo;
      return '<title' + attrs([['ref', effectId], ['enabled', '0'], ['lane', ti.trk - 1], ['offset', offsetIn(parent, ti.pos)], ['name', ti.text],
        ['start', '3600s'], ['duration', T(ti.len, sr)]]) + '>' +
        '<text><text-style ref="ts' + k + '">' + esc(ti.text) + '</text-style></text>' +
        '<text-style-def id="ts' + k + '"><text-style font="Helvetica" fontSize="42" fontColor="1 1 1 1"/></text-style-def></title>';
    }
    function markerEl(start, dur, seg) {
      return '<marker' + attrs([['start', start], ['duration', dur], ['value', markerName(seg)], ['note', markerNote(seg)]]) + '/>';
    }

    var lines = spine.map(function (sp) {
      var kids = sp.kids.map(function (kid) { return kidEl(sp, kid); }).join('');
      if (sp.gap) {
        return '<gap' + attrs([['name', 'Respiro'], ['offset', T(sp.pos, sr)], ['start', fText(sp.start)], ['duration', T(sp.len, sr)]]) +
          (kids ? '>' + kids + '</gap>' : '/>');
      }
      var marks = '';
      if (markers && cuts && sp.it.seg) {
        marks = markerEl(fText(sp.start), T(1, rate(sp.it.src.a)), sp.it.seg);
      } else if (markers && !cuts) {
        L.marks.forEach(function (mk) {
          if (mk.pos >= sp.pos && mk.pos < sp.pos + sp.len) marks += markerEl(offsetIn(sp, mk.pos), T(1, sr), mk.seg);
        });
      }
      return clipEl(sp.it, sp.asset, 0, T(sp.pos, sr), kids + marks);
    });

    return '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE fcpxml>\n<fcpxml version="1.10">\n' +
      '<resources>\n' + resources.join('\n') + '\n</resources>\n' +
      '<library><event name="Rivivuzev"><project' + attrs([['name', name]]) + '><sequence' +
      attrs([['format', 'r1'], ['duration', T(L.total, sr)], ['tcStart', T(sr.tb * 3600, sr)], ['tcFormat', 'NDF']]) + '><spine>\n' +
      lines.join('\n') + '\n</spine></sequence></project></event></library>\n</fcpxml>\n';
  }

  // ---------------------------------------------------------------- saving

  function exportName(text) {
    var s = String(text == null ? '' : text).trim();
    return s || 'Rivivuzev';
  }

  function exportFileName(name, fmt) {
    return name.replace(/[\\/:*?"<>|]+/g, '-') + (fmt === 'fcpxml' ? '.fcpxml' : '.xml');
  }

  // The arguments of `dc_save` for the dialog's fields.
  function saveRequest(fmt, nameText, markers, gap) {
    var name = exportName(nameText);
    var xml = fmt === 'fcpxml';
    return {
      content: xml ? buildFcpxml(name, markers, gap) : buildFcp7(name, markers, gap),
      name: exportFileName(name, fmt),
      ext: xml ? 'fcpxml' : 'xml',
      label: xml ? 'FCPXML' : 'FCP7 XML',
    };
  }

  // Builds and saves the edit list: the saved path, null when the user
  // cancelled, false when saving failed (the error is shown).
  async function saveExport(fmt, nameText, markers, gap) {
    var req = saveRequest(fmt, nameText, markers, gap);
    var path;
    try {
      path = await invoke('dc_save', req);
    } catch (e) {
      toast(typeof e === 'string' ? e : (e && e.message) || String(e), true);
      return false;
    }
    if (!path) return null;
    toast('Exportado: ' + fileName(path));
    return path;
  }

  // The dialog's summary line for the current layout.
  function exportSummary() {
    var used = usedClips();
    if (S.layout === 'cuts') {
      var secs = 0;
      S.segs.forEach(function (s) { secs += (s.outF - s.inF) / rate(S.clips[s.ci].a).fps; });
      return S.segs.length + ' trechos de ' + used.length + ' clipes · ' + mmss(secs) +
        ' no total. Os arquivos originais continuam onde estão (o XML só aponta para eles).';
    }
    var best = S.segs.filter(function (s) { return s.score >= BEST; }).length;
    return used.length + ' clipes inteiros na trilha 1 · ' + best + ' trechos 80%+ na 3 · ' + (S.segs.length - best) +
      ' entre ' + S.thr + '% e 80% na 2 · o que é cada cena na 4 · câmera na 5 (as de texto vêm desligadas para não cobrir a imagem). ' +
      'Os arquivos originais continuam onde estão.';
  }

  function rateText(r) {
    return (r.num / r.den).toFixed(3).replace(/\.?0+$/, '');
  }

  // The dialog's warnings over the used clips, one line each.
  function exportChecks() {
    var used = usedClips(), lines = [];
    var noTc = used.filter(function (c) { return typeof c.a.timecode !== 'string' || !c.a.timecode; }).length;
    if (noTc) lines.push(noTc + ' clipe(s) sem timecode no arquivo: entram começando em 00:00:00:00.');
    var rates = [];
    used.forEach(function (c) {
      var t = rateText(rate(c.a));
      if (rates.indexOf(t) < 0) rates.push(t);
    });
    if (rates.length > 1) lines.push('Taxas de quadro misturadas (' + rates.join(', ') + '): a sequência usa a mais comum.');
    var vfr = used.filter(function (c) { return rate(c.a).vfr; }).length;
    if (vfr) lines.push(vfr + ' clipe(s) de celular com taxa variável: confira o primeiro corte de cada um no editor.');
    return lines;
  }

  window.DC = {
    S: S, hooks: hooks, defaultSettings: defaultSettings,
    EVERY: EVERY, M: M, ROWS: ROWS, FLAGS: FLAGS, PRESETS: PRESETS, MOVE_TXT: MOVE_TXT, CAM_NAMES: CAM_NAMES,
    TRACK: TRACK, BEST: BEST, APPS: APPS,
    round: round, pct: pct, mmss: mmss, fileName: fileName,
    rate: rate, tcToFrames: tcToFrames, framesToTc: framesToTc, isDrop: isDrop, clipTc: clipTc,
    camPref: camPref, lumaFit: lumaFit, parts: parts, score: score, exMask: exMask, flagsOf: flagsOf, applyPreset: applyPreset,
    parseAnalysis: parseAnalysis,
    markDuplicates: markDuplicates, moveLabels: moveLabels, holdRuns: holdRuns, sceneLabels: sceneLabels, sceneText: sceneText,
    sceneRuns: sceneRuns, segText: segText, cameraName: cameraName,
    computeSegments: computeSegments,
    usedClips: usedClips, seqRate: seqRate, seqSize: seqSize, layout: layout, cutSource: cutSource,
    markerName: markerName, markerNote: markerNote, esc: esc, fileUrl: fileUrl,
    buildFcp7: buildFcp7, buildFcpxml: buildFcpxml,
    exportName: exportName, exportFileName: exportFileName, saveRequest: saveRequest, saveExport: saveExport,
    exportSummary: exportSummary, exportChecks: exportChecks,
  };

  // ------------------------------------------------------------------ view

  if (!document.getElementById('view-decupador')) return;
})();
