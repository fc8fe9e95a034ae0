// The footage tool's analysis record: the tables (measures, flags, presets,
// export targets), the page state `S`, small number and text helpers, and
// the clip's time base and timecodes. Uses nothing but the language and the
// shared number texts; starts DC.
(function (DC) {
  'use strict';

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

  function gcd(x, y) {
    while (y) {
      var t = x % y;
      x = y;
      y = t;
    }
    return x;
  }

  // A rate's fields: the exact fraction, in lowest terms, and how the
  // editors count it. Their timebase is a whole number of frames a second
  // (NTSC's counted at its rounded rate): a clip of a frame a second or more
  // is counted in its own frames; a slower one (a time-lapse: 1/2 is a frame
  // every 2 s) in frames of `num` a second, `per` of them to each of its own.
  function rateOf(n, d, vfr) {
    var g = gcd(n, d);
    n /= g;
    d /= g;
    var slow = n < d;
    return { num: n, den: d, tb: slow ? n : round(n / d), ntsc: !slow && d === 1001, fps: n / d, vfr: vfr, per: slow ? d : 1 };
  }

  // The clip's rate as its analysis states it. A rate from a fraction that
  // is no whole number nor NTSC's is a mean (a phone's) or a constant rate
  // written oddly, and snaps to the rate the editors would give it. A rate
  // below one frame a second is a time-lapse's, kept as its file states it;
  // without a usable fraction its frames last whole seconds.
  function rate(a) {
    var fn = a.fpsNum, fd = a.fpsDen;
    var n = fn, d = fd;
    var given = typeof fn === 'number' && typeof fd === 'number' && fn > 0 && fd > 0;
    if (given && n < d && Number.isInteger(n) && Number.isInteger(d)) {
      var slow = rateOf(n, d, false);
      if (slow.num <= 240) return slow;
    }
    if (!given || n / d < 1 || n / d > 240) {
      var fps = typeof a.fps === 'number' ? a.fps : NaN;
      if (fps > 0 && fps < 1) return rateOf(1, round(1 / fps), false);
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
    return rateOf(n, d, given && fd !== 1 && fd !== 1001);
  }

  // The rate the editors count a clip's frames at (hostFrame's unit): its
  // own, or a time-lapse's timebase.
  function hostRate(a) {
    var r = rate(a);
    return r.per === 1 ? r : rateOf(r.tb, 1, false);
  }

  // A rate as the texts show it: 25, 29,97, 0,5.
  function rateText(r) {
    return decimalUpTo(r.num / r.den, 3);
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

  function clamp(x, lo, hi) { return x < lo ? lo : x > hi ? hi : x; }

  // ------------------------------------------------------------- real time
  // A clip whose frames do not keep its rate (a phone's) carries their times:
  // times[f] is when frame f starts, in seconds from the first frame, and
  // times[frames] when the last one ends. Every time shown or written is the
  // clip's own moment; the editors conform such a clip to its rate, showing
  // at t seconds its frame round(t · rate).

  function timed(a) { return Array.isArray(a.times) && a.times.length === a.frames + 1; }

  // Whether a clip's frames really leave its rate (a phone's change of rate,
  // dropped frames), by their own times: a quarter of a frame off the rate's
  // grid. A rate written as an odd fraction says nothing of it.
  function varies(a) {
    if (!timed(a)) return false;
    var step = 1 / rate(a).fps;
    return a.times.some(function (t, f) { return Math.abs(t - f * step) >= step / 4; });
  }

  // When frame f starts, in seconds from the clip's first frame (f = frames:
  // when the clip ends).
  function secs(a, f) {
    return timed(a) ? a.times[clamp(f, 0, a.frames)] : f / rate(a).fps;
  }

  // Frame f as the editors count it, at hostRate(a).
  function hostFrame(a, f) {
    return timed(a) ? round(secs(a, f) * hostRate(a).fps) : f * rate(a).per;
  }

  // The frame on screen t seconds after the first.
  function frameAt(a, t) {
    if (!timed(a)) return Math.min(a.frames - 1, Math.floor(t * rate(a).fps));
    var lo = 0, hi = a.frames - 1;
    // A time read back from a rounded decimal still names its frame.
    while (lo < hi) {
      var mid = (lo + hi + 1) >> 1;
      if (a.times[mid] <= t + 1e-6) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // The timecode shown or written for frame f of a clip.
  function clipTc(a, f) {
    var r = rate(a);
    return framesToTc(tcToFrames(a.timecode, r) + hostFrame(a, f), r, isDrop(a));
  }

  Object.assign(DC, { EVERY: EVERY, M: M, MI: MI, ROWS: ROWS, FLAGS: FLAGS, SOLID: SOLID, DUPLICATE: DUPLICATE,
    PRESETS: PRESETS, MOVE_TXT: MOVE_TXT, CAM_NAMES: CAM_NAMES, TRACK: TRACK, BEST: BEST, APPS: APPS,
    TITLE_UID: TITLE_UID, UNREADABLE: UNREADABLE, defaultSettings: defaultSettings, S: S, round: round, pad2: pad2,
    pct: pct, mmss: mmss, fileName: fileName, num: num, rate: rate, hostRate: hostRate, rateText: rateText, tcToFrames: tcToFrames, framesToTc: framesToTc,
    isDrop: isDrop, clipTc: clipTc, clamp: clamp, timed: timed, varies: varies, secs: secs, hostFrame: hostFrame, frameAt: frameAt });
})((window.DC = {}));
