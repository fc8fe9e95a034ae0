// What the toolbar, the clip list and the viewer show, worked out without the
// DOM: status and details texts, playback steps, sample lookup, the thumbnail
// cache (Lru), the metrics' words and the motion dial. Uses record.js, labels.js.
(function (DC) {
  'use strict';
  var S = DC.S, round = DC.round, pct = DC.pct, mmss = DC.mmss, num = DC.num, rate = DC.rate, rateText = DC.rateText, clipTc = DC.clipTc,
      clamp = DC.clamp, secs = DC.secs;
  var everyOf = DC.everyOf, sceneLabels = DC.sceneLabels, segText = DC.segText, cameraName = DC.cameraName;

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
    return out + cameraName(clip) + ' · ' + mmss(secs(a, a.frames)) + ' · ' + n + (n === 1 ? ' trecho' : ' trechos') +
      ' · ' + sizeName(a);
  }

  // A picture's size as people name it, by its shorter side: a phone's
  // upright 1080×1920 is 1080p.
  function sizeName(a) {
    return Math.min(a.width, a.height) + 'p';
  }

  // The line under the list: segments and their length against the clips'.
  function totalsText(clips) {
    var n = 0, segSec = 0, clipSec = 0, any = false;
    clips.forEach(function (c) {
      if (!c.a) return;
      any = true;
      clipSec += secs(c.a, c.a.frames);
      (c.segs || []).forEach(function (s) { n++; segSec += secs(c.a, s.outF) - secs(c.a, s.inF); });
    });
    return any ? n + ' trechos · ' + mmss(segSec) + ' de ' + mmss(clipSec) : '';
  }

  // A segment button of the current clip (k counting from 0).
  function segButtonText(seg, k) {
    var a = S.clips[seg.ci].a;
    return (k + 1) + ' · ' + segText(seg).toLowerCase() + ' · ' + mmss(secs(a, seg.inF)) + '–' + mmss(secs(a, seg.outF)) + ' · ' +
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
    return codec + ' · ' + a.width + '×' + a.height + ' · ' + (r.ntsc ? decimalText(r.fps, 3) : rateText(r)) + ' fps · ' + clipTc(a, 0);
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
      pan: decimalText(x * fps * 100, 1) + '%/s', tilt: decimalText(y * fps * 100, 1) + '%/s',
      zoom: decimalText(z * fps * 100, 1) + '%/s', rot: decimalText((r * fps * 180) / Math.PI, 1) + '°/s',
    };
  }

  Object.assign(DC, { runStatus: runStatus, clipDetails: clipDetails, totalsText: totalsText,
    segButtonText: segButtonText, firstSample: firstSample, viewerDetails: viewerDetails,
    playInterval: playInterval, sampleAtFrame: sampleAtFrame, thumbIndex: thumbIndex, Lru: Lru, rowWord: rowWord,
    dialOf: dialOf });
})(window.DC);
