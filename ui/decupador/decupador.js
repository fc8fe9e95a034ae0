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
  // stabilized output while an export with stabilization builds its document;
  // `stabSettings` are the stabilization settings both dialogs share (never
  // stored: a new page starts from these).
  // `cur` is the cursor (clip index, sample index); `playing` is 0, true
  // while the proxy plays, or the timer that steps samples; `hl`, `hlFlag`,
  // `hlSeg` and `hover` are what the timeline highlights.
  var S = Object.assign({
    state: null, clips: [], cur: { c: -1, s: 0 }, running: false, playing: 0, playFrame: null, viewerReq: 0,
    segs: [], app: 'premiere', fmt: 'fcp7', hl: null, hlFlag: 0, hlSeg: -1, hover: -1, stab: null,
    stabSettings: { on: false, mode: 0, smooth: 1.5, crop: 0.15, ready: false, busy: false },
  }, defaultSettings());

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
        return flat('<clipitem id="clipitem-v' + x.n + '">' + common(x) + fileEl(x.it.src) + (x.it.audio ? links(x) : '') + '</clipitem>');
      });
      L.titles.forEach(function (ti, k) {
        if (ti.trk !== t) return;
        entries.push(flat('<generatoritem id="title-' + (k + 1) + '">' + el('name', ti.text) + el('enabled', 'TRUE') + el('duration', ti.len) +
          fcp7Rate(sr) + el('start', ti.pos) + el('end', ti.pos + ti.len) + el('in', 0) + el('out', ti.len) +
          tag('effect', el('name', 'Text') + el('effectid', 'Text') + el('effectcategory', 'Text') + el('effecttype', 'generator') + el('mediatype', 'video') +
            tag('parameter', el('parameterid', 'str') + el('name', 'Text') + el('value', ti.text)) +
            tag('parameter', el('parameterid', 'fontsize') + el('name', 'Size') + el('value', 42)) +
            tag('parameter', el('parameterid', 'fontcolor') + el('name', 'Font Color') +
              tag('value', el('alpha', 255) + el('red', 255) + el('green', 255) + el('blue', 255)))) +
          '</generatoritem>'));
      });
      video += track(t >= 4 ? '<track>' + el('enabled', 'FALSE') : '<track>', entries);
    }
    var audio = track('<track>', numbered.filter(function (x) { return x.it.audio; }).map(function (x) {
      return flat('<clipitem id="clipitem-a' + x.n + '">' + common(x) + fileEl(x.it.src) +
        tag('sourcetrack', el('mediatype', 'audio') + el('trackindex', 1)) + links(x) + '</clipitem>');
    }));

    var marks = markers ? L.marks.map(function (mk) {
      return flat(tag('marker', el('comment', markerNote(mk.seg)) + el('name', markerName(mk.seg)) + el('in', mk.pos) + el('out', -1)));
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
        resources.push(flat('<asset' + attrs(list) + '>' + '<media-rep' + attrs([['kind', 'original-media'], ['src', fileUrl(src.path, false)]]) + '/></asset>'));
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
        return flat('<gap' + attrs([['name', 'Respiro'], ['offset', T(sp.pos, sr)], ['start', fText(sp.start)], ['duration', T(sp.len, sr)]]) +
          (kids ? '>' + kids + '</gap>' : '/>'));
      }
      var marks = '';
      if (markers && cuts && sp.it.seg) {
        marks = markerEl(fText(sp.start), T(1, rate(sp.it.src.a)), sp.it.seg);
      } else if (markers && !cuts) {
        L.marks.forEach(function (mk) {
          if (mk.pos >= sp.pos && mk.pos < sp.pos + sp.len) marks += markerEl(offsetIn(sp, mk.pos), T(1, sr), mk.seg);
        });
      }
      return flat(clipEl(sp.it, sp.asset, 0, T(sp.pos, sr), kids + marks));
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

  // The arguments of `dc_save` for the dialog's fields. `outputs` (segment →
  // `StabilizedOutput`) stands in S.stab for this build only.
  function saveRequest(fmt, nameText, markers, gap, outputs) {
    var name = exportName(nameText);
    var xml = fmt === 'fcpxml';
    S.stab = outputs || null;
    try {
      return {
        content: xml ? buildFcpxml(name, markers, gap) : buildFcp7(name, markers, gap),
        name: exportFileName(name, fmt),
        ext: xml ? 'fcpxml' : 'xml',
        label: xml ? 'FCPXML' : 'FCP7 XML',
      };
    } finally {
      S.stab = null;
    }
  }

  // Builds and saves the edit list: the saved path, null when the user
  // cancelled, false when saving failed (the error is shown).
  function saveExport(fmt, nameText, markers, gap) {
    return saveDocument(saveRequest(fmt, nameText, markers, gap));
  }
  async function saveDocument(req) {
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

  // ------------------------------------------------------ stabilization
  // The export can stabilize every chosen segment through the stabilizer's
  // batch before the list is written; the test dialog previews one stretch
  // with the same settings. Only clips imported with their folder qualify:
  // the movies go to "<folder>/Stabilizeds".

  var TEST_MAX = 15, TEST_AROUND = 8;

  // The parameter text the stabilizer reads, keys in this order.
  function stabParams(st) {
    return JSON.stringify({
      format: 'ovl-stabilizer-params', version: 1, mode: st.mode, smooth: st.smooth,
      strength: 1, rotation: 1, zoom: 1, autoCrop: 1, maxCrop: st.crop,
    });
  }

  // Characters no file name may hold, the drop-frame ";" among them: each
  // run becomes one hyphen.
  function safeName(text) { return String(text).replace(/[\\/:*?"<>|;]+/g, '-'); }

  function lastName(folder) {
    return fileName(String(folder).replace(/[\\/]+$/, ''));
  }

  // One batch job per segment of `segs` (the page's list by default), k over
  // that whole list; each keeps its segment beside it.
  function stabJobs(segs) {
    return (segs || S.segs).map(function (seg, k) {
      var clip = S.clips[seg.ci], a = clip.a, handle = round(rate(a).fps);
      var folder = String(clip.root || '');
      var sep = folder.indexOf('\\') >= 0 ? '\\' : '/';
      var base = clip.name.replace(/\.[^.]*$/, '');
      return {
        path: clip.path,
        from: max(0, seg.inF - handle),
        to: min(a.frames, seg.outF + handle),
        out: folder + sep + 'Stabilizeds' + sep + safeName(base) + '_' + pad2(k + 1) + '_' + safeName(clipTc(a, seg.inF)) + '_stab.mov',
        seg: seg,
      };
    });
  }

  // Segment → `StabilizedOutput` for the jobs' movies (a batch result's
  // `out` is its job's `out` unchanged).
  function stabOutputs(jobs) {
    var m = new Map();
    jobs.forEach(function (j) { m.set(j.seg, { path: j.out, from: j.from, to: j.to }); });
    return m;
  }

  // Whether the export may stabilize, with the block's hint: the clips with
  // segments must all have a folder, and the stabilizer must be present.
  function stabAvailability(present) {
    var used = S.clips.filter(function (c) { return c.segs && c.segs.length > 0; });
    if (!present) return { ready: false, hint: 'Baixe o Zarazeradu na aba dele para usar aqui.' };
    var loose = used.filter(function (c) { return !c.root; }).length;
    if (loose) {
      return { ready: false, hint: 'Só para clipes importados de uma pasta (+ Pasta): ' + loose + ' clipe(s) entraram avulsos.' };
    }
    var folders = [];
    used.forEach(function (c) { if (folders.indexOf(c.root) < 0) folders.push(c.root); });
    return {
      ready: used.length > 0,
      hint: 'ProRes 4444 XQ em ' + folders.map(function (f) { return lastName(f) + '/Stabilizeds'; }).join(', ') +
        ' · 1 s de folga em cada ponta · o XML usa os estabilizados.',
    };
  }

  function smoothText(v) { return minlenText(v); }
  function maxCropText(v) { return round(v * 100) + '%'; }

  // The batch's progress line for job i of n at done/total.
  function batchProgress(i, done, total, n) {
    var f = n ? (i + (total ? done / total : 0)) / n : 0;
    return { f: f, text: 'Estabilizando trecho ' + (i + 1) + '/' + n + ' · ' + pct(f) + '%' };
  }

  // What went wrong in a batch of n jobs, from its results by index ("" when
  // every job has an ok result).
  function batchFailures(n, results) {
    var out = [];
    for (var i = 0; i < n; i++) {
      var r = results[i];
      if (!r) out.push('trecho ' + (i + 1) + ': cancelado');
      else if (!r.ok) out.push('trecho ' + (i + 1) + ': ' + String(r.error));
    }
    return out.join(' · ');
  }

  function batchDoneText(n, results) {
    var w = 0;
    for (var i = 0; i < n; i++) if (results[i] && results[i].warn) w++;
    return n + ' trechos estabilizados' + (w ? ' · ' + w + ' sem estabilizar (cena sem fundo estável, saiu o original em ProRes)' : '');
  }

  // The stretch the test measures around frame f of clip ci: inside a
  // segment at most TEST_MAX seconds of it from the cursor (its end when the
  // cursor is too late), else TEST_AROUND seconds around the cursor.
  function testRange(ci, f) {
    var clip = S.clips[ci], a = clip.a, fps = rate(a).fps, most = round(TEST_MAX * fps);
    var segs = clip.segs || [];
    for (var k = 0; k < segs.length; k++) {
      var seg = segs[k];
      if (seg.inF <= f && f < seg.outF) {
        var from = seg.outF - seg.inF <= most ? seg.inF : max(seg.inF, min(f, seg.outF - most));
        return { clip: clip, seg: k, from: from, to: min(seg.outF, from + most) };
      }
    }
    var half = round((TEST_AROUND * fps) / 2);
    var start = clamp(f - half, 0, max(0, a.frames - 2 * half));
    return { clip: clip, seg: -1, from: start, to: min(a.frames, start + 2 * half) };
  }

  // The test view's size for a clip: at most 640 wide, both sides even.
  function testSize(a) {
    var w = min(640, a.width) & ~1;
    return { w: w, h: round((a.height * w) / a.width) & ~1 };
  }

  function testSubtitle(range) {
    var fps = rate(range.clip.a).fps;
    return range.clip.name + ' · ' + (range.seg >= 0 ? 'trecho ' + (range.seg + 1) : 'em volta do cursor') + ' · ' +
      mmss(range.from / fps) + '–' + mmss(range.to / fps);
  }

  // A test result's crop and note.
  function testCropText(r) {
    if (!r.reliable) return 'sem estabilizar';
    var c = num(r.crop);
    return c > 1.0005 ? 'corte ' + ((1 - 1 / c) * 100).toFixed(1).replace('.', ',') + '%' : 'sem corte';
  }
  function testNote(r) {
    if (!r.reliable) {
      return 'Só ' + pct(num(r.reliability)) + '% dos quadros têm fundo estável para medir (sujeito grande se mexendo, borrão): ' +
        'na exportação este trecho sai como está.';
    }
    var note = pct(num(r.reliability)) + '% dos quadros bem medidos.';
    if (typeof r.attenuation === 'number' && r.attenuation < 0.995) {
      note += ' A correção foi reduzida para ' + pct(r.attenuation) + '% para caber no corte máximo.';
    }
    return note;
  }

  function testHint(range) {
    if (!range) return '';
    if (!range.clip.root) {
      return 'Para estabilizar na exportação, importe o clipe pela + Pasta (os estabilizados vão para <pasta>/Stabilizeds).';
    }
    return 'Os ajustes valem para todos os trechos na exportação (ProRes 4444 XQ em ' + lastName(range.clip.root) + '/Stabilizeds).';
  }

  // ------------------------------------------------------- page arithmetic
  // What the view shows, worked out without the DOM (the view below only
  // puts it on screen).

  function clamp(x, lo, hi) { return x < lo ? lo : x > hi ? hi : x; }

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

  // The toolbar's status text and its percentage p: a clip counts 1 when
  // analysed or failed, its progress while running, 0 while queued.
  function runStatus(clips, running) {
    var total = clips.length, ok = 0, err = 0, sum = 0;
    clips.forEach(function (c) {
      if (c.status === 'ok') { ok++; sum += 1; }
      else if (c.status === 'erro') { err++; sum += 1; }
      else if (c.status === 'analisando') sum += num(c.progress);
    });
    if (!total) return { text: '', p: 0 };
    var p = round((100 * sum) / total);
    var text = running ? 'analisando ' + p + '% · ' + ok + '/' + total : ok + '/' + total + ' analisados';
    if (err) text += ' · ' + err + ' com erro';
    return { text: text, p: p };
  }

  // The details line of a clip list item.
  function clipDetails(clip) {
    if (clip.status === 'erro') return 'erro: ' + (clip.error ? String(clip.error) : '?');
    if (clip.status === 'analisando') return 'analisando ' + pct(num(clip.progress)) + '%';
    var a = clip.a;
    if (!a) return 'na fila';
    var out = '';
    var labels = sceneLabels(clip);
    var mid = labels ? labels[Math.floor(a.samples.length / 2)] : null;
    if (mid && mid.content) out += String(mid.content).toLowerCase() + ' · ';
    var n = clip.segs ? clip.segs.length : 0;
    return out + cameraName(clip) + ' · ' + mmss(a.frames / rate(a).fps) + ' · ' + n + (n === 1 ? ' trecho' : ' trechos') +
      ' · ' + a.height + 'p';
  }

  // The line under the list: segments and their length against the clips'.
  function totalsText(clips) {
    var n = 0, segSec = 0, clipSec = 0, any = false;
    clips.forEach(function (c) {
      if (!c.a) return;
      any = true;
      var fps = rate(c.a).fps;
      clipSec += c.a.frames / fps;
      (c.segs || []).forEach(function (s) { n++; segSec += (s.outF - s.inF) / fps; });
    });
    return any ? n + ' trechos · ' + mmss(segSec) + ' de ' + mmss(clipSec) : '';
  }

  // A segment button of the current clip (k counting from 0).
  function segButtonText(seg, k) {
    var fps = rate(S.clips[seg.ci].a).fps;
    return (k + 1) + ' · ' + segText(seg).toLowerCase() + ' · ' + mmss(seg.inF / fps) + '–' + mmss(seg.outF / fps) + ' · ' +
      pct(seg.score) + '%';
  }

  // The first sample of a clip's first segment, else 0.
  function firstSample(clip) {
    return clip.segs && clip.segs.length ? clip.segs[0].first : 0;
  }

  // The viewer's details: codec, size, rate and start timecode.
  function viewerDetails(a) {
    var r = rate(a);
    var codec = typeof a.codec === 'string' && a.codec ? a.codec.toUpperCase() : '?';
    return codec + ' · ' + a.width + '×' + a.height + ' · ' + (r.ntsc ? r.fps.toFixed(3) : String(r.tb)) + ' fps · ' + clipTc(a, 0);
  }

  // Milliseconds between two samples when playback steps without a proxy.
  function playInterval(a) {
    return clamp((1000 * everyOf(a)) / rate(a).fps, 80, 500);
  }

  // Index of the last sample whose frame is at most f (0 when none is).
  function sampleAtFrame(ss, f) {
    var lo = 0, hi = ss.length - 1, best = 0;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (ss[mid].f <= f) { best = mid; lo = mid + 1; } else hi = mid - 1;
    }
    return best;
  }

  // The thumbnail index of sample i, or -1 when the clip has no thumbnails.
  function thumbIndex(clip, i) {
    var step = clip.a && clip.a.thumbStep;
    if (!clip.thumbs || !(typeof step === 'number' && step > 0)) return -1;
    return Math.floor(i / step) * step;
  }

  // Least recently used first out; `onDrop` hears every key dropped.
  function Lru(limit, onDrop) {
    this.limit = limit;
    this.map = new Map();
    this.onDrop = onDrop || null;
  }
  Lru.prototype.get = function (key) {
    if (!this.map.has(key)) return undefined;
    var v = this.map.get(key);
    this.map.delete(key);
    this.map.set(key, v);
    return v;
  };
  Lru.prototype.has = function (key) { return this.map.has(key); };
  Lru.prototype.set = function (key, value) {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) {
      var old = this.map.keys().next().value;
      this.map.delete(old);
      if (this.onDrop) this.onDrop(old);
    }
  };
  Lru.prototype.clear = function () {
    var keys = Array.from(this.map.keys());
    this.map.clear();
    if (this.onDrop) keys.forEach(this.onDrop);
  };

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
      'foco ' + p.focus.toFixed(2) + ' · expo ' + p.exposure.toFixed(2) + ' · mov ' + p.motion.toFixed(2)];
    var fl = flagsOf(s) & ~HARDCUT;
    if (fl) {
      lines.push(FLAGS.filter(function (f) { return fl & f.bit; }).map(function (f) { return f.name.toLowerCase(); }).join(', '));
    }
    return lines;
  }

  // The metrics panel's word and value for a measure (the 100-end word from 50 up).
  function rowWord(row, v) {
    if (typeof v !== 'number' || !isFinite(v)) return '—';
    return (v >= 50 ? row.hi : row.lo) + ' ' + round(v);
  }

  var MC_TXT = { static: 'parada', pan: 'panorâmica', tilt: 'inclinação', zoom: 'zoom', rotate: 'rotação', handheld: 'na mão' };

  // The motion dial of a sample: the dot (box 100 by 100, centre 50, 50),
  // the class word and the four values.
  function dialOf(a, s) {
    var fps = rate(a).fps, mv = s.mv || [];
    var x = num(mv[0]), y = num(mv[1]), z = num(mv[2]), r = num(mv[3]);
    var k = 40 / 0.6;
    var mc = typeof s.mc === 'string' ? s.mc : '';
    return {
      dx: clamp(x * fps * k, -44, 44), dy: clamp(y * fps * k, -44, 44),
      word: Object.prototype.hasOwnProperty.call(MC_TXT, mc) ? MC_TXT[mc] : mc,
      pan: (x * fps * 100).toFixed(1) + '%/s', tilt: (y * fps * 100).toFixed(1) + '%/s',
      zoom: (z * fps * 100).toFixed(1) + '%/s', rot: ((r * fps * 180) / Math.PI).toFixed(1) + '°/s',
    };
  }

  // "Duração mínima" and "Máximo por clipe" as the sliders show them.
  function minlenText(v) { return Number(v).toFixed(1).replace('.', ',') + ' s'; }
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
    exportSummary: exportSummary, exportChecks: exportChecks, saveDocument: saveDocument,
    TEST_MAX: TEST_MAX, TEST_AROUND: TEST_AROUND, stabParams: stabParams, safeName: safeName, stabJobs: stabJobs,
    stabOutputs: stabOutputs, stabAvailability: stabAvailability, smoothText: smoothText, maxCropText: maxCropText,
    batchProgress: batchProgress, batchFailures: batchFailures, batchDoneText: batchDoneText, testRange: testRange,
    testSize: testSize, testSubtitle: testSubtitle, testCropText: testCropText, testNote: testNote, testHint: testHint,
    restoreSettings: restoreSettings, settingsRecord: settingsRecord, runStatus: runStatus, clipDetails: clipDetails,
    totalsText: totalsText, segButtonText: segButtonText, firstSample: firstSample, viewerDetails: viewerDetails,
    playInterval: playInterval, sampleAtFrame: sampleAtFrame, thumbIndex: thumbIndex, Lru: Lru,
    TRI: TRI, triWeights: triWeights, triPoint: triPoint, weightPercents: weightPercents,
    TLG: TLG, LANES: LANES, tlX: tlX, tlSampleAt: tlSampleAt, tlY: tlY, tlTiles: tlTiles, tlTicks: tlTicks,
    tipLeft: tipLeft, tipLines: tipLines, rowWord: rowWord, dialOf: dialOf, minlenText: minlenText, maxText: maxText,
    flagCounts: flagCounts,
  };

  // ------------------------------------------------------------------ view

  if (!document.getElementById('view-decupador')) return;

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

  // ---- header and package
  function latestVersion() {
    var me = typeof acct !== 'undefined' && acct ? acct.me : null;
    var list = me && Array.isArray(me.products) ? me.products : [];
    for (var i = 0; i < list.length; i++) {
      if (list[i] && list[i].id === 'decupador' && list[i].latest_version != null) return String(list[i].latest_version);
    }
    return '';
  }
  var downloading = false;
  function renderHeader() {
    var v = S.state && typeof S.state.downloaded === 'string' ? S.state.downloaded : '';
    var latest = latestVersion();
    var outdated = !!(v && latest && latest !== v);
    setText(E.version, !v ? 'não baixado' : outdated ? 'pacote ' + v + ' · nova ' + latest : 'pacote ' + v);
    E.version.className = outdated ? 'pill warn' : 'pill';
    var dl = E['btn-download'];
    dl.hidden = !!v && !outdated && !downloading;
    if (!downloading) setText(dl, outdated ? 'Atualizar o Rivivuzev' : 'Baixar o Rivivuzev');
    E['btn-files'].hidden = !v;
    E['btn-folder'].hidden = !v;
    var dot = $('dc-nav-dot');
    if (dot) dot.className = v ? 'dot ok' : 'dot';
  }
  // The stabilizer's package is asked for with ours: a failed answer counts
  // as no package.
  var stabPresent = false;
  function refreshStab() {
    return invoke('sz_state').then(function (st) { stabPresent = !!(st && st.downloaded); }, function () { stabPresent = false; });
  }
  function refreshState() {
    return Promise.all([
      invoke('dc_state').then(function (st) { S.state = st; }, function () { S.state = { downloaded: '' }; }),
      refreshStab(),
    ]).then(function () {
      renderHeader();
      hooks.stabTestUpdate();
    });
  }
  function download() {
    if (downloading) return;
    downloading = true;
    var btn = E['btn-download'];
    btn.disabled = true;
    setText(btn, 'Baixando…');
    invoke('dc_download').then(function (msg) { toast(msg); }, function (e) { toast(errText(e), true); }).then(function () {
      downloading = false;
      btn.disabled = false;
      return refreshState();
    }).then(function () {
      if (hasPackage()) run();
    });
  }

  // ---- the list
  function addPaths(paths, root) {
    var added = 0;
    paths.forEach(function (p) {
      if (typeof p !== 'string' || !p) return;
      var c = clipOf(p);
      if (c) {
        if (root && !c.root) c.root = root;
        return;
      }
      S.clips.push(newClip(p, root));
      added++;
    });
    storeClips();
    if (!added) return;
    toast(added + ' clipe(s) na lista.');
    update();
    if (hasPackage()) run();
  }
  function pickFiles() {
    invoke('dc_pick_files').then(function (paths) {
      if (Array.isArray(paths) && paths.length) addPaths(paths, null);
    }, function (e) { toast(errText(e), true); });
  }
  function pickFolder() {
    invoke('dc_pick_folder').then(function (r) {
      if (!r) return;
      var files = Array.isArray(r.files) ? r.files : [];
      if (!files.length) {
        toast('Nenhum vídeo nessa pasta.');
        return;
      }
      addPaths(files, typeof r.root === 'string' ? r.root : null);
    }, function (e) { toast(errText(e), true); });
  }
  function clearList() {
    if (S.running) {
      toast('Pare a análise antes de limpar a lista.', true);
      return;
    }
    stopPlay();
    S.clips = [];
    analysesVersion++;
    S.cur = { c: -1, s: 0 };
    S.hover = -1;
    S.hlSeg = -1;
    thumbFailed.clear();
    storePut('clips', []);
    storePut('paths', []);
    update();
    clipChanged();
  }

  // ---- analysis runs
  function run() {
    if (S.running) return;
    var todo = S.clips.filter(function (c) { return c.status === 'fila' || c.status === 'erro'; });
    if (!todo.length) return;
    if (!hasPackage()) {
      toast('Baixe o Rivivuzev primeiro.', true);
      return;
    }
    todo.forEach(function (c) {
      c.status = 'fila';
      c.progress = 0;
      c.error = null;
    });
    S.running = true;
    renderToolbar();
    renderList();
    invoke('dc_analyze', { paths: todo.map(function (c) { return c.path; }), every: EVERY, jobs: 2 })
      .then(null, function (e) { toast(errText(e), true); })
      .then(function () {
        S.running = false;
        S.clips.forEach(function (c) { if (c.status === 'analisando') c.status = 'fila'; });
        if (arrivals) flushArrivals();
        else update();
      });
  }
  function stopRun() {
    invoke('dc_cancel').then(null, function (e) { toast(errText(e), true); });
  }

  function onProgress(payload) {
    if (!Array.isArray(payload)) return;
    var c = clipOf(payload[0]);
    if (!c || c.status === 'ok') return;
    var done = num(payload[1]), total = num(payload[2]);
    c.status = 'analisando';
    c.progress = total ? done / total : 0;
    renderItem(c);
    renderToolbar();
  }

  // Results are taken at once; the recomputation over the whole list that
  // each one asks for is done once for the results that arrive together.
  var arrivals = null;
  // Counts every change of the list's analyses.
  var analysesVersion = 0;
  function onClip(r) {
    if (!r || typeof r !== 'object') return;
    var c = clipOf(r.path);
    if (!c) return;
    if (r.error != null) {
      c.status = r.error === 'cancelado' ? 'fila' : 'erro';
      c.error = String(r.error);
    } else {
      var got = parseAnalysis(typeof r.analysis === 'string' ? r.analysis : '');
      if (got.error) {
        c.status = 'erro';
        c.error = got.error;
      } else {
        c.a = got.a;
        c.poster = typeof r.poster === 'string' ? r.poster : null;
        c.thumbs = typeof r.thumbs === 'string' ? r.thumbs : null;
        c.proxy = typeof r.proxy === 'string' ? r.proxy : null;
        c.status = 'ok';
        c.error = null;
      }
    }
    if (!arrivals) {
      arrivals = [];
      setTimeout(flushArrivals, 0);
    }
    arrivals.push(c);
    renderItem(c);
    renderToolbar();
  }
  function flushArrivals() {
    if (!arrivals) return;
    var list = arrivals;
    arrivals = null;
    analysesVersion++;
    markDuplicates();
    computeSegments();
    if (S.cur.c < 0) {
      for (var i = 0; i < list.length; i++) {
        var ci = S.clips.indexOf(list[i]);
        if (ci >= 0 && list[i].a) {
          select(ci, firstSample(list[i]));
          break;
        }
      }
    }
    redraw();
  }

  // ---- the common update
  function update() {
    computeSegments();
    redraw();
  }
  function redraw() {
    renderPresets();
    renderParams();
    renderWeights();
    renderExclusions();
    renderToolbar();
    renderList();
    renderSegButtons();
    var c = curClip();
    if (!c || !c.a || shownKey !== S.cur.c + ':' + S.cur.s + ':' + c.path) renderViewer(false);
    else renderViewerTexts();
    drawTimeline();
  }
  hooks.settingsChanged = function () {
    storeSettings();
    update();
  };

  function setCustom() {
    S.preset = 'custom';
    storeSettings();
    update();
  }

  // ---- toolbar
  function renderToolbar() {
    var st = runStatus(S.clips, S.running);
    setText(E.status, st.text);
    E.progress.hidden = !S.running;
    E['progress-fill'].style.width = st.p + '%';
    var btn = E['btn-run'];
    var waiting = S.clips.some(function (c) { return c.status === 'fila' || c.status === 'erro'; });
    setText(btn, S.running ? 'Parar' : 'Analisar');
    btn.classList.toggle('primary', !S.running);
    btn.hidden = !S.running && !waiting;
    var n = S.segs.length;
    E['btn-export'].disabled = !n;
    setText(E['btn-export'], n ? 'Exportar ' + n + ' trechos' : 'Exportar');
  }

  // ---- clip list: one item per clip, kept and updated in place
  var items = new Map();
  var shownItems = typeof IntersectionObserver === 'function' ? new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      var it = e.target.__dcItem;
      if (!it) return;
      it.visible = e.isIntersecting;
      if (it.visible && it.dirty) drawSmall(it);
    });
  }, { root: E.list }) : null;

  function makeItem(c) {
    var li = make('li', 'dc-item');
    var img = make('img', 'dc-poster', null, li);
    img.alt = '';
    var body = make('div', 'dc-item-body', null, li);
    var top = make('div', 'dc-item-top', null, body);
    var name = make('span', 'dc-item-name', null, top);
    var mean = make('span', 'dc-item-mean', null, top);
    var det = make('div', 'dc-item-details', null, body);
    var bar = make('div', 'dc-item-bar', null, body);
    make('div', null, null, bar);
    var cv = make('canvas', 'dc-item-tl', null, body);
    var it = {
      clip: c, li: li, img: img, name: name, mean: mean, det: det, bar: bar, cv: cv, poster: null, visible: !shownItems, dirty: true,
    };
    li.__dcItem = it;
    li.addEventListener('click', function () { clickClip(it.clip); });
    if (shownItems) shownItems.observe(li);
    return it;
  }
  function renderItem(c) {
    var it = items.get(c);
    if (!it) return;
    var det = clipDetails(c);
    var title = c.path + (c.status === 'erro' && c.error ? '\n' + c.error : '');
    var mean = c.a ? pct(c.mean) + '%' : '';
    var hit = !!(c.a && c.segs && c.segs.length);
    // The item's texts and marks change far less often than the scores:
    // the DOM is touched only when something it shows changed.
    var sig = [det, title, c.status, S.clips[S.cur.c] === c, mean, hit, c.progress, c.name].join('\u0000');
    if (it.sig !== sig || it.poster !== c.poster) {
      it.sig = sig;
      setText(it.name, c.name);
      setText(it.det, det);
      if (it.li.title !== title) it.li.title = title;
      it.li.classList.toggle('err', c.status === 'erro');
      it.li.classList.toggle('on', S.clips[S.cur.c] === c);
      if (it.poster !== c.poster) {
        it.poster = c.poster;
        if (c.poster) it.img.src = 'data:image/png;base64,' + c.poster;
        else it.img.removeAttribute('src');
      }
      it.img.classList.toggle('none', !c.poster);
      setText(it.mean, mean);
      it.mean.classList.toggle('hit', hit);
      it.bar.hidden = c.status !== 'analisando';
      if (!it.bar.hidden) it.bar.firstChild.style.width = pct(num(c.progress)) + '%';
      it.cv.hidden = !c.a;
    }
    it.dirty = true;
    if (it.visible) drawSmall(it);
  }
  function renderList() {
    var live = new Set(S.clips);
    items.forEach(function (it, c) {
      if (live.has(c)) return;
      if (shownItems) shownItems.unobserve(it.li);
      it.li.remove();
      items.delete(c);
    });
    var prev = null;
    S.clips.forEach(function (c) {
      var it = items.get(c);
      if (!it) {
        it = makeItem(c);
        items.set(c, it);
      }
      var want = prev ? prev.nextSibling : E.list.firstChild;
      if (want !== it.li) E.list.insertBefore(it.li, want);
      prev = it.li;
      renderItem(c);
    });
    E['list-empty'].hidden = S.clips.length > 0;
    setText(E.count, String(S.clips.length));
    setText(E.totals, totalsText(S.clips));
  }
  function clickClip(c) {
    var ci = S.clips.indexOf(c);
    if (ci < 0) return;
    if (c.a) select(ci, firstSample(c));
    else if (c.status === 'erro') toast('Erro: ' + (c.error || '?'), true);
    else toast('Ainda não analisado.');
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

  var colours = null;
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

  // The list item's small timeline.
  function drawSmall(it) {
    var c = it.clip;
    if (!c.a) { it.dirty = false; return; }
    var g = fitCanvas(it.cv, 1);
    if (!g) return;
    it.dirty = false;
    var ctx = g.ctx, W = g.W, H = g.H, a = c.a, N = a.frames, ss = a.samples;
    var col = colours || (colours = themeColours());
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = '#1c1c22';
    ctx.fillRect(0, H - 3, W, 3);
    ctx.fillStyle = col.accent;
    (c.segs || []).forEach(function (s) {
      var x = (s.inF / N) * W;
      ctx.fillRect(x, H - 3, max(2, ((s.outF - s.inF) / N) * W), 3);
    });
    if (!ss.length) return;
    ctx.strokeStyle = col.muted;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (var i = 0; i < ss.length; i++) {
      var y = H - 4 - clamp((num(ss[i].score) - 0.3) / 0.7, 0, 1) * (H - 6);
      if (i === 0) ctx.moveTo(0, y);
      else ctx.lineTo((ss[i].f / N) * W, y);
    }
    ctx.stroke();
  }
  function drawAllSmall() {
    items.forEach(function (it) {
      it.dirty = true;
      if (it.visible) drawSmall(it);
    });
  }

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
    var col = (colours = themeColours());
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

  // ---- selection and stepping
  function select(ci, si) {
    var c = S.clips[ci];
    if (!c || !c.a) return;
    if (S.playing === true) stopPlay();
    var changed = ci !== S.cur.c;
    S.cur = { c: ci, s: clamp(si | 0, 0, max(0, c.a.samples.length - 1)) };
    if (changed) clipChanged();
    renderViewer(true);
    drawTimeline();
  }
  function clipChanged() {
    S.hlSeg = -1;
    S.hover = -1;
    E.tip.hidden = true;
    items.forEach(function (it, c) { it.li.classList.toggle('on', S.clips[S.cur.c] === c); });
    renderSegButtons();
    hooks.stabTestUpdate();
  }
  function analysedFrom(ci, d) {
    for (var i = ci + d; i >= 0 && i < S.clips.length; i += d) if (S.clips[i].a && S.clips[i].a.samples.length) return i;
    return -1;
  }
  // Moves d samples; past either end of the clip into the neighbouring
  // analysed clip. Answers whether the cursor moved.
  function step(d) {
    var c = curClip();
    if (!c || !c.a) return false;
    var s = S.cur.s + d, n = c.a.samples.length;
    if (s >= n) {
      var next = analysedFrom(S.cur.c, 1);
      if (next < 0) {
        if (S.cur.s === n - 1) return false;
        s = n - 1;
      } else {
        select(next, 0);
        return true;
      }
    } else if (s < 0) {
      var prev = analysedFrom(S.cur.c, -1);
      if (prev < 0) {
        if (S.cur.s === 0) return false;
        s = 0;
      } else {
        select(prev, S.clips[prev].a.samples.length - 1);
        return true;
      }
    }
    select(S.cur.c, s);
    return true;
  }
  function stepClip(d) {
    var to = S.cur.c < 0 ? -1 : analysedFrom(S.cur.c, d);
    if (to < 0) {
      if (S.playing) stopPlay();
      return;
    }
    select(to, 0);
  }

  // ---- playback
  var playStarted = false;
  function startPlay() {
    var c = curClip();
    if (!c || !c.a || !c.a.samples.length || S.playing) return;
    var video = E.video;
    if (c.proxy && !video.hidden) {
      S.playing = true;
      playStarted = false;
      E.img.hidden = true;
      cancelHq();
      if (S.cur.s >= c.a.samples.length - 1) video.currentTime = 0;
      var p = video.play();
      if (p && p.then) p.then(null, function () { if (S.playing === true) stopPlay(); });
      setText(E.play, '❚❚');
      requestAnimationFrame(playFrame);
    } else {
      S.playing = setTimeout(playTick, playInterval(c.a));
      setText(E.play, '❚❚');
    }
  }
  function playFrame() {
    if (S.playing !== true) return;
    var c = curClip(), video = E.video;
    if (!c || !c.a) { stopPlay(); return; }
    if (!video.paused) playStarted = true;
    // The cursor takes the position the video stopped at before playback
    // ends: a busy machine may draw no frame between the last sample and
    // the end.
    var over = video.ended || (playStarted && video.paused);
    var a = c.a, fps = rate(a).fps;
    var f = min(a.frames - 1, Math.floor(video.currentTime * fps));
    S.playFrame = f;
    var i = sampleAtFrame(a.samples, f);
    if (i !== S.cur.s) {
      S.cur.s = i;
      if (!over) renderViewerTexts();
    } else if (!over) {
      setText(E.tc, clipTc(a, f));
    }
    if (over) { stopPlay(); return; }
    drawTimeline();
    requestAnimationFrame(playFrame);
  }
  function playTick() {
    var c = curClip();
    if (!c || !c.a) { stopPlay(); return; }
    if (!step(1)) { stopPlay(); return; }
    if (!S.playing) return;
    S.playing = setTimeout(playTick, playInterval(curClip().a));
  }
  function stopPlay() {
    if (!S.playing) return;
    if (S.playing !== true) clearTimeout(S.playing);
    S.playing = 0;
    E.video.pause();
    S.playFrame = null;
    setText(E.play, '▶');
    renderViewer(false);
    drawTimeline();
  }
  function togglePlay() {
    if (S.playing) stopPlay();
    else startPlay();
  }

  // ---- the viewer
  var hqTimer = null;
  var shownKey = '';
  // A seek asked for before the video knew its length waits for it.
  var pendingSeek = null;
  E.video.addEventListener('loadedmetadata', function () {
    if (pendingSeek == null) return;
    var t = pendingSeek;
    pendingSeek = null;
    if (!S.playing) E.video.currentTime = t;
  });
  var pictureClip = null;
  function cancelHq() {
    if (hqTimer) clearTimeout(hqTimer);
    hqTimer = null;
    E.hq.hidden = true;
  }
  function renderViewerTexts() {
    var c = curClip(), s = curSample();
    setText(E.title, c ? c.name : 'Nenhum clipe');
    setText(E.details, c && c.a ? viewerDetails(c.a) : '');
    var passing = !!(s && s.ok && s.score >= S.thr / 100);
    setText(E.score, s && typeof s.score === 'number' ? pct(s.score) + '%' : '—');
    E.score.classList.toggle('pass', passing);
    var f = S.playing === true && S.playFrame != null ? S.playFrame : s ? s.f : null;
    setText(E.tc, c && c.a && f != null ? clipTc(c.a, f) : '');
    E.empty.hidden = !!s;
    renderDial(c, s);
    renderMetrics(s);
    renderChips(s);
  }
  function renderViewer(seek) {
    renderViewerTexts();
    var req = ++S.viewerReq;
    cancelHq();
    var c = curClip(), s = curSample(), video = E.video, img = E.img;
    shownKey = c && c.a ? S.cur.c + ':' + S.cur.s + ':' + c.path : '';
    if (!s) {
      img.hidden = true;
      video.hidden = true;
      if (video.getAttribute('src')) {
        video.pause();
        video.removeAttribute('src');
        video.load();
      }
      pictureClip = null;
      return;
    }
    var fps = rate(c.a).fps;
    pendingSeek = null;
    if (c.proxy) {
      var src = bridge ? bridge.convertFileSrc(c.proxy) : c.proxy;
      if (video.getAttribute('src') !== src) video.src = src;
      video.hidden = false;
      img.hidden = true;
      pictureClip = c;
      if (seek && !S.playing) {
        var t = (s.f + 0.5) / fps;
        if (video.readyState === 0) pendingSeek = t;
        else if (!(Math.abs(video.currentTime - t) <= 0.4 / fps)) video.currentTime = t;
      }
    } else {
      video.hidden = true;
      if (video.getAttribute('src')) {
        video.pause();
        video.removeAttribute('src');
        video.load();
      }
      if (pictureClip !== c) {
        if (c.poster) {
          img.src = 'data:image/png;base64,' + c.poster;
          img.hidden = false;
        } else {
          img.hidden = true;
        }
        pictureClip = c;
      }
      loadThumb(c, S.cur.s).then(function (url) {
        if (url && req === S.viewerReq) {
          img.src = url;
          img.hidden = false;
        }
      });
    }
    if (S.playing) return;
    var path = c.path, frame = s.f;
    hqTimer = setTimeout(function () {
      hqTimer = null;
      if (req !== S.viewerReq) return;
      E.hq.hidden = false;
      var w = clamp(Math.round(E.picture.clientWidth * dpr()), 480, 1600);
      invoke('dc_frame', { path: path, frame: frame, maxw: w }).then(function (b64) {
        if (req !== S.viewerReq || S.playing) return;
        img.src = 'data:image/jpeg;base64,' + b64;
        img.hidden = false;
      }, function () { /* the proxy or the thumbnail stays */ }).then(function () {
        if (req === S.viewerReq) E.hq.hidden = true;
      });
    }, c.proxy ? 700 : 450);
  }

  function renderDial(c, s) {
    E.dial.hidden = !s;
    if (!s) return;
    var d = dialOf(c.a, s);
    var x = 50 + d.dx, y = 50 + d.dy;
    E['dial-line'].setAttribute('x2', String(x));
    E['dial-line'].setAttribute('y2', String(y));
    E['dial-dot'].setAttribute('cx', String(x));
    E['dial-dot'].setAttribute('cy', String(y));
    setText(E['dial-word'], d.word);
    setText(E['dial-pan'], d.pan);
    setText(E['dial-tilt'], d.tilt);
    setText(E['dial-zoom'], d.zoom);
    setText(E['dial-rot'], d.rot);
  }

  // Metrics panel: three groups built once, filled per sample.
  var GROUPS = [['focus', 'Foco'], ['exposure', 'Exposição'], ['motion', 'Movimento']];
  var metricRows = [];
  var groupScores = {};
  GROUPS.forEach(function (g) {
    var box = make('div', 'dc-group', null, E.metrics);
    var head = make('div', 'dc-group-head', null, box);
    make('span', null, g[1], head);
    groupScores[g[0]] = make('b', null, null, head);
    ROWS.forEach(function (row, ri) {
      if (row.group !== g[0]) return;
      var r = make('div', 'dc-row', null, box);
      make('span', 'dc-row-name', row.name, r);
      var fill = make('i', null, null, make('span', 'dc-row-bar', null, r));
      metricRows.push({ ri: ri, fill: fill, word: make('span', 'dc-row-word', null, r) });
    });
    box.addEventListener('mouseenter', function () { S.hl = g[0]; drawTimeline(); });
    box.addEventListener('mouseleave', function () { if (S.hl === g[0]) { S.hl = null; drawTimeline(); } });
  });
  function renderMetrics(s) {
    var p = s ? parts(s.m) : null;
    GROUPS.forEach(function (g) { setText(groupScores[g[0]], p ? p[g[0]].toFixed(2) : '—'); });
    metricRows.forEach(function (r) {
      var v = s && Array.isArray(s.m) ? s.m[r.ri] : undefined;
      var ok = typeof v === 'number' && isFinite(v);
      r.fill.style.width = (ok ? clamp(v, 0, 100) : 0) + '%';
      setText(r.word, ok ? rowWord(ROWS[r.ri], v) : '—');
    });
  }
  function renderChips(s) {
    var box = E.chips;
    box.textContent = '';
    if (!s) return;
    var fl = flagsOf(s), mask = exMask();
    FLAGS.forEach(function (f) {
      if (!(fl & f.bit)) return;
      make('span', 'dc-chip' + (mask & f.bit ? ' ex' : ''), f.name, box);
    });
  }

  // ---- segment buttons of the current clip
  function renderSegButtons() {
    var box = E.segs, c = curClip();
    box.textContent = '';
    if (!c || !c.a) return;
    if (!c.segs || !c.segs.length) {
      make('p', 'dc-segs-none', 'nenhum trecho passou da nota mínima neste clipe', box);
      return;
    }
    c.segs.forEach(function (seg, k) {
      var b = make('button', 'dc-seg', segButtonText(seg, k), box);
      b.type = 'button';
      b.title = 'Ir para o início deste trecho';
      b.addEventListener('click', function () {
        var ci = S.clips.indexOf(c);
        if (ci >= 0) select(ci, seg.first);
      });
      b.addEventListener('mouseenter', function () { S.hlSeg = k; drawTimeline(); });
      b.addEventListener('mouseleave', function () { if (S.hlSeg === k) { S.hlSeg = -1; drawTimeline(); } });
    });
  }

  // ---- settings
  var presetButtons = {};
  Object.keys(PRESETS).forEach(function (key) {
    var b = make('button', 'dc-preset', PRESETS[key].name, E.presets);
    b.type = 'button';
    b.dataset.preset = key;
    b.addEventListener('click', function () { applyPreset(key); });
    presetButtons[key] = b;
  });
  function renderPresets() {
    Object.keys(presetButtons).forEach(function (k) { presetButtons[k].classList.toggle('on', S.preset === k); });
    setText(E['preset-hint'], S.preset === 'custom' ? 'Personalizado: algum ajuste não bate com um preset.'
      : PRESETS[S.preset] ? PRESETS[S.preset].hint : '');
  }
  function renderParams() {
    if (String(S.thr) !== E.thr.value) E.thr.value = String(S.thr);
    if (String(S.minlen) !== E.minlen.value) E.minlen.value = String(S.minlen);
    if (String(S.max) !== E.max.value) E.max.value = String(S.max);
    setText(E['thr-v'], S.thr + '%');
    setText(E['minlen-v'], minlenText(S.minlen));
    setText(E['max-v'], maxText(S.max));
    E.split.setAttribute('aria-checked', S.splitMove ? 'true' : 'false');
  }
  [['thr', 'thr'], ['minlen', 'minlen'], ['max', 'max']].forEach(function (x) {
    E[x[0]].addEventListener('input', function () {
      var v = parseFloat(E[x[0]].value);
      if (!isFinite(v)) return;
      S[x[1]] = v;
      setCustom();
    });
  });
  E.split.addEventListener('click', function () {
    S.splitMove = !S.splitMove;
    storeSettings();
    update();
  });

  function renderWeights() {
    var pt = triPoint(S.w);
    E['tri-point'].setAttribute('cx', String(pt.x));
    E['tri-point'].setAttribute('cy', String(pt.y));
    var p = weightPercents(S.w);
    setText(E['w-focus'], p[0] + '%');
    setText(E['w-exposure'], p[1] + '%');
    setText(E['w-motion'], p[2] + '%');
  }
  var triPressed = false;
  function triAt(e) {
    var r = E.tri.getBoundingClientRect();
    if (!r.width || !r.height) return;
    var w = triWeights(((e.clientX - r.left) * TRI.w) / r.width, ((e.clientY - r.top) * TRI.h) / r.height);
    S.w = w;
    setCustom();
  }
  E.tri.addEventListener('pointerdown', function (e) {
    triPressed = true;
    try { E.tri.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
    e.preventDefault();
    triAt(e);
  });
  E.tri.addEventListener('pointermove', function (e) { if (triPressed) triAt(e); });
  function triRelease(e) {
    triPressed = false;
    try { E.tri.releasePointerCapture(e.pointerId); } catch (err) { /* released */ }
  }
  E.tri.addEventListener('pointerup', triRelease);
  E.tri.addEventListener('pointercancel', triRelease);

  var exRows = [];
  FLAGS.forEach(function (f) {
    var row = make('div', 'dc-ex-row', null, E.ex);
    row.dataset.flag = f.id;
    var text = make('div', 'dc-ex-text', null, row);
    make('div', 'dc-ex-name', f.name, text);
    make('div', 'dc-hint', f.hint, text);
    var count = make('span', 'dc-ex-count', null, row);
    count.title = 'amostras com esta marcação';
    var sw = null;
    if (f.excludable) {
      sw = make('button', 'switch', null, row);
      sw.type = 'button';
      sw.setAttribute('role', 'switch');
      sw.setAttribute('aria-label', f.name);
      sw.addEventListener('click', function () {
        if (S.ex.has(f.id)) S.ex.delete(f.id);
        else S.ex.add(f.id);
        setCustom();
      });
    } else {
      make('span', 'dc-always', 'sempre', row);
    }
    row.addEventListener('mouseenter', function () { S.hlFlag = f.bit; drawTimeline(); });
    row.addEventListener('mouseleave', function () { if (S.hlFlag === f.bit) { S.hlFlag = 0; drawTimeline(); } });
    exRows.push({ f: f, count: count, sw: sw });
  });
  // Flag counts depend on the analyses alone (and the duplicate marks made
  // when one arrives), not on the settings: worked out once per change.
  var countsOf = null, counts = null;
  function renderExclusions() {
    if (countsOf !== analysesVersion) {
      counts = flagCounts(S.clips);
      countsOf = analysesVersion;
    }
    exRows.forEach(function (r) {
      setText(r.count, String(counts[r.f.bit]));
      if (!r.sw) return;
      var on = S.ex.has(r.f.id);
      r.sw.setAttribute('aria-checked', on ? 'true' : 'false');
      var tip = on ? 'excluindo' : 'mantendo';
      if (r.sw.title !== tip) r.sw.title = tip;
    });
  }

  // ---- the two dialogs: each fades in, and fades out before it hides
  var fadeTimers = new Map();
  function fadeIn(el) {
    clearTimeout(fadeTimers.get(el));
    el.hidden = false;
    void el.offsetWidth;
    el.classList.add('show');
  }
  function fadeOut(el) {
    el.classList.remove('show');
    clearTimeout(fadeTimers.get(el));
    fadeTimers.set(el, setTimeout(function () { el.hidden = true; }, 250));
  }
  // Hears each event of `listeners` (name → handler of the payload) from
  // before `call()` starts until it has answered; gives its answer.
  async function whileListening(listeners, call) {
    var offs = await Promise.all(Object.keys(listeners).map(function (name) {
      if (!bridge || !bridge.listen) return null;
      return Promise.resolve(bridge.listen(name, function (e) { listeners[name](e && e.payload); })).catch(function () { return null; });
    }));
    function stop() {
      offs.forEach(function (off) {
        if (typeof off !== 'function') return;
        try { off(); } catch (e) { /* already gone */ }
      });
    }
    try {
      return await call();
    } finally {
      stop();
    }
  }
  function noop() {}
  function cancelStab() { invoke('sz_cancel').then(null, noop); }
  function bindSlider(input, apply) {
    input.addEventListener('input', function () {
      var v = parseFloat(input.value);
      if (isFinite(v)) apply(v);
    });
  }
  // Clicks on the buttons of `box` that carry data-<key>: fn(their value).
  function onPick(box, key, fn) {
    box.addEventListener('click', function (e) {
      var b = e.target.closest('[data-' + key + ']');
      if (b) fn(b.dataset[key]);
    });
  }
  var ST = S.stabSettings;
  // The mode buttons and the two sliders, alike in both dialogs.
  function bindStabControls(mode, smooth, crop, changed) {
    onPick(mode, 'mode', function (m) { ST.mode = +m; changed(); });
    bindSlider(smooth, function (v) { ST.smooth = v; changed(); });
    bindSlider(crop, function (v) { ST.crop = v; changed(); });
  }
  function drawStabControls(mode, smooth, smoothValue, crop, cropValue) {
    mode.querySelectorAll('[data-mode]').forEach(function (b) { b.classList.toggle('on', +b.dataset.mode === ST.mode); });
    smooth.value = String(ST.smooth);
    setText(smoothValue, smoothText(ST.smooth));
    crop.value = String(ST.crop);
    setText(cropValue, maxCropText(ST.crop));
  }

  // ---- export dialog
  var X = {};
  ['apps', 'fmts', 'fmt-hint', 'layout', 'name', 'markers', 'gap', 'summary', 'checks', 'stab-on', 'stab-hint',
    'stab-controls', 'stab-mode', 'smooth', 'smooth-v', 'crop', 'crop-v', 'progress', 'progress-fill', 'progress-text',
    'close', 'export'].forEach(function (id) { X[id] = $('dc-xp-' + id); });
  X.modal = $('dc-export-modal');

  function renderExport() {
    X.apps.querySelectorAll('[data-app]').forEach(function (b) { b.classList.toggle('on', b.dataset.app === S.app); });
    X.fmts.textContent = '';
    APPS.forEach(function (x) {
      if (x.app !== S.app) return;
      var b = make('button', x.fmt === S.fmt ? 'on' : '', x.label, X.fmts);
      b.type = 'button';
      b.dataset.fmt = x.fmt;
    });
    var cur = APPS.find(function (x) { return x.app === S.app && x.fmt === S.fmt; });
    setText(X['fmt-hint'], cur ? cur.hint : '');
    X.layout.querySelectorAll('[data-layout]').forEach(function (b) { b.classList.toggle('on', b.dataset.layout === S.layout); });
    setText(X.summary, exportSummary());
    X.checks.textContent = '';
    exportChecks().forEach(function (line) { make('li', null, line, X.checks); });
    renderStabBlock();
  }
  function renderStabBlock() {
    var av = stabAvailability(stabPresent);
    ST.ready = av.ready;
    if (!ST.ready) ST.on = false;
    var sw = X['stab-on'];
    sw.disabled = !ST.ready;
    sw.setAttribute('aria-checked', ST.on ? 'true' : 'false');
    setText(X['stab-hint'], av.hint);
    X['stab-controls'].hidden = !ST.on;
    drawStabControls(X['stab-mode'], X.smooth, X['smooth-v'], X.crop, X['crop-v']);
  }
  function showStabProgress(f, text) {
    X['progress-fill'].style.width = clamp(f, 0, 1) * 100 + '%';
    setText(X['progress-text'], text);
  }

  hooks.openExport = function () {
    if (!S.segs.length) return;
    if (!ST.busy) X.progress.hidden = true;
    renderExport();
    fadeIn(X.modal);
    // Whether the stabilizer is there now (it may have been downloaded
    // since the view was shown).
    refreshStab().then(function () {
      if (!X.modal.hidden) renderStabBlock();
      hooks.stabTestUpdate();
    });
  };

  // "Fechar" during a stabilized export stops the batch instead. A cancel
  // that lands before the batch has begun is forgotten when it begins, so a
  // job heard working after it is stopped once more.
  // `stabJob` is the latest job heard working; `stabStop` the job that was
  // working when "Fechar" was pressed.
  var stabJob = -1, stabStop = null;
  X.close.addEventListener('click', function () {
    if (ST.busy) {
      if (!stabStop) stabStop = { job: stabJob };
      cancelStab();
      return;
    }
    fadeOut(X.modal);
  });

  // Runs the jobs through the stabilizer's batch; resolves to the results by
  // index, or rejects with the text of what failed.
  async function runStab(jobs, params) {
    var n = jobs.length, results = [];
    var start = batchProgress(0, 0, 0, n);
    showStabProgress(start.f, start.text);
    X.progress.hidden = false;
    try {
      await whileListening({
        'sz-batch-progress': function (p) {
          if (!Array.isArray(p)) return;
          var i = num(p[0]), line = batchProgress(i, num(p[1]), num(p[2]), n);
          showStabProgress(line.f, line.text);
          stabJob = max(stabJob, i);
          if (stabStop && i > stabStop.job) {
            stabStop.job = i;
            cancelStab();
          }
        },
        'sz-batch-job': function (r) {
          if (r && typeof r === 'object' && Number.isInteger(r.index) && r.index >= 0 && r.index < n) results[r.index] = r;
        },
      }, function () {
        return invoke('sz_render_batch', {
          jobs: jobs.map(function (j) { return { path: j.path, from: j.from, to: j.to, out: j.out }; }), params: params,
        });
      });
    } catch (e) {
      throw errText(e);
    }
    var failed = batchFailures(n, results);
    if (failed) throw failed;
    showStabProgress(1, batchDoneText(n, results));
    return results;
  }

  async function doExport() {
    var fmt = S.fmt, nameText = X.name.value, markers = X.markers.getAttribute('aria-checked') === 'true';
    var gap = num(parseFloat(X.gap.value));
    var req;
    // The list may have changed since the block was drawn (an analysis came
    // in): whether the export may stabilize is asked of it as it is now.
    if (!ST.busy) renderStabBlock();
    if (ST.on && ST.ready) {
      if (ST.busy) return;
      ST.busy = true;
      X.export.disabled = true;
      stabJob = -1;
      stabStop = null;
      var jobs, failure = null;
      try {
        // The list is written from the segments as they stand now: an
        // analysis that comes in during the batch recomputes the page's
        // segments, and must neither change the list nor part it from its
        // stabilized movies.
        jobs = stabJobs();
        req = saveRequest(fmt, nameText, markers, gap, stabOutputs(jobs));
        await runStab(jobs, stabParams(ST));
      } catch (e) {
        failure = errText(e);
      }
      ST.busy = false;
      X.export.disabled = false;
      if (failure != null) {
        toast('Estabilização: ' + failure, true);
        return;
      }
    } else {
      req = saveRequest(fmt, nameText, markers, gap);
    }
    var path = await saveDocument(req);
    if (path) fadeOut(X.modal);
  }

  onPick(X.apps, 'app', function (app) {
    S.app = app;
    if (!APPS.some(function (x) { return x.app === app && x.fmt === S.fmt; })) {
      S.fmt = APPS.find(function (x) { return x.app === app; }).fmt;
    }
    renderExport();
  });
  onPick(X.fmts, 'fmt', function (fmt) {
    S.fmt = fmt;
    renderExport();
  });
  onPick(X.layout, 'layout', function (layout) {
    S.layout = layout;
    storeSettings();
    renderExport();
  });
  X.markers.addEventListener('click', function () {
    X.markers.setAttribute('aria-checked', X.markers.getAttribute('aria-checked') === 'true' ? 'false' : 'true');
  });
  X['stab-on'].addEventListener('click', function () {
    if (ST.ready) ST.on = !ST.on;
    renderStabBlock();
  });
  bindStabControls(X['stab-mode'], X.smooth, X.crop, renderStabBlock);
  X.export.addEventListener('click', function () { doExport(); });

  // ---- stabilization test
  var TS = { range: null, busy: false, again: false, timer: 0, open: false };
  var TE = {};
  ['sub', 'view', 'video', 'label-a', 'label-b', 'wait', 'wait-fill', 'wait-text', 'crop-text', 'note', 'mode', 'smooth',
    'smooth-v', 'crop', 'crop-v', 'use', 'hint', 'close'].forEach(function (id) { TE[id] = $('dc-st-' + id); });
  TE.modal = $('dc-st-modal');

  hooks.stabTestUpdate = function () {
    var c = curClip(), btn = E['stab-test'];
    btn.disabled = !(stabPresent && c && c.a);
    btn.title = stabPresent
      ? 'Mede o movimento do trecho atual e mostra o original e o estabilizado lado a lado (Zarazeradu)'
      : 'Baixe o Zarazeradu na aba dele para testar aqui.';
  };

  function showWait(f, text) {
    TE.wait.hidden = false;
    TE['wait-fill'].style.width = clamp(f, 0, 1) * 100 + '%';
    setText(TE['wait-text'], text);
  }
  function dropTestVideo() {
    var v = TE.video;
    v.pause();
    v.removeAttribute('src');
    v.load();
    v.hidden = true;
    TE['label-a'].hidden = true;
    TE['label-b'].hidden = true;
  }
  function renderTestControls() {
    drawStabControls(TE.mode, TE.smooth, TE['smooth-v'], TE.crop, TE['crop-v']);
    TE.smooth.disabled = ST.mode === 1;
    TE.use.disabled = ST.on || !TS.range || !TS.range.clip.root;
    setText(TE.use, ST.on ? 'Estabilização ligada na exportação' : 'Estabilizar na exportação');
    setText(TE.hint, testHint(TS.range));
  }

  hooks.openStabTest = function () {
    var c = curClip(), s = curSample();
    if (!c || !s) return;
    TS.range = testRange(S.cur.c, s.f);
    stopPlay();
    var size = testSize(c.a);
    TE.view.style.aspectRatio = 2 * size.w + 8 + ' / ' + size.h;
    setText(TE.sub, testSubtitle(TS.range));
    dropTestVideo();
    setText(TE['crop-text'], '—');
    TE['crop-text'].classList.remove('warn');
    setText(TE.note, '');
    renderTestControls();
    TS.open = true;
    fadeIn(TE.modal);
    runStabTest();
  };

  async function runStabTest() {
    if (!TS.range) return;
    if (TS.busy) {
      TS.again = true;
      cancelStab();
      return;
    }
    TS.busy = true;
    showWait(0, 'Medindo o movimento…');
    var range = TS.range, res = null, err = null;
    try {
      res = await whileListening({
        'sz-test-progress': function (p) {
          if (!Array.isArray(p)) return;
          var total = num(p[2]), f = total ? num(p[1]) / total : 0;
          if (num(p[0]) === 0) showWait(0.3 * f, 'Medindo o movimento ' + pct(f) + '%');
          else showWait(0.3 + 0.7 * f, 'Montando o teste ' + pct(f) + '%');
        },
      }, function () {
        return invoke('sz_test', { path: range.clip.path, from: range.from, to: range.to, params: stabParams(ST) });
      });
    } catch (e) {
      err = errText(e);
    }
    TS.busy = false;
    if (TS.again) {
      TS.again = false;
      runStabTest();
      return;
    }
    if (!TS.open) return;
    if (err != null) {
      showWait(0, err === 'cancelado' ? 'Cancelado.' : err);
      return;
    }
    res = res && typeof res === 'object' ? res : {};
    TE.wait.hidden = true;
    var v = TE.video, file = String(res.video);
    v.muted = true;
    v.loop = true;
    v.src = bridge ? bridge.convertFileSrc(file) : file;
    v.hidden = false;
    TE['label-a'].hidden = false;
    TE['label-b'].hidden = false;
    var played = v.play();
    if (played && played.catch) played.catch(noop);
    setText(TE['crop-text'], testCropText(res));
    TE['crop-text'].classList.toggle('warn', !res.reliable);
    setText(TE.note, testNote(res));
  }

  // A setting changed in the test: the test runs again once the changes
  // have rested for 250 ms.
  function testSettingChanged() {
    renderTestControls();
    clearTimeout(TS.timer);
    TS.timer = setTimeout(function () {
      TS.timer = 0;
      runStabTest();
    }, 250);
  }
  bindStabControls(TE.mode, TE.smooth, TE.crop, testSettingChanged);
  TE.use.addEventListener('click', function () {
    ST.on = true;
    toast('Estabilização ligada: os trechos saem estabilizados na exportação.');
    renderTestControls();
  });
  TE.close.addEventListener('click', function () {
    if (TS.busy) cancelStab();
    // Nothing more runs for a closed dialog.
    TS.again = false;
    clearTimeout(TS.timer);
    TS.timer = 0;
    dropTestVideo();
    TS.open = false;
    fadeOut(TE.modal);
  });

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
})();
