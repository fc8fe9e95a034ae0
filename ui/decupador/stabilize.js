// Stabilization for the export and the test dialog: the stabilizer's parameter
// text, batch jobs and their outputs, progress and result texts, the test's
// stretch and size. Uses record.js and settings.js.
(function (DC) {
  'use strict';
  var max = Math.max, min = Math.min;
  var S = DC.S, round = DC.round, pad2 = DC.pad2, pct = DC.pct, mmss = DC.mmss, fileName = DC.fileName, num = DC.num,
      rate = DC.rate, clipTc = DC.clipTc, clamp = DC.clamp, timed = DC.timed, secs = DC.secs, frameAt = DC.frameAt;
  var minlenText = DC.minlenText;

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

  // A segment with a second of the clip on each side where the clip has it:
  // for a clip whose frames do not keep its rate, by their times.
  function handles(a, seg) {
    if (!timed(a)) {
      var handle = round(rate(a).fps);
      return { from: max(0, seg.inF - handle), to: min(a.frames, seg.outF + handle) };
    }
    var to = seg.outF, end = secs(a, seg.outF) + 1;
    while (to < a.frames && secs(a, to) < end - 1e-6) to++;
    return { from: frameAt(a, secs(a, seg.inF) - 1), to: to };
  }

  // One batch job per segment of `segs` (the page's list by default), k over
  // that whole list; each keeps its segment beside it.
  function stabJobs(segs) {
    return (segs || S.segs).map(function (seg, k) {
      var clip = S.clips[seg.ci], a = clip.a, ends = handles(a, seg);
      var folder = String(clip.root || '');
      var sep = folder.indexOf('\\') >= 0 ? '\\' : '/';
      var base = clip.name.replace(/\.[^.]*$/, '');
      return {
        path: clip.path,
        from: ends.from,
        to: ends.to,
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
  // every job has an ok result). For a batch the user stopped, the jobs that
  // were cancelled or never ran are not failures: only the others' errors.
  function batchFailures(n, results, stopped) {
    var out = [];
    for (var i = 0; i < n; i++) {
      var r = results[i];
      if (stopped && (!r || (!r.ok && r.error === 'cancelado'))) continue;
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
    var a = range.clip.a;
    return range.clip.name + ' · ' + (range.seg >= 0 ? 'trecho ' + (range.seg + 1) : 'em volta do cursor') + ' · ' +
      mmss(secs(a, range.from)) + '–' + mmss(secs(a, range.to));
  }

  // A test result's crop and note.
  function testCropText(r) {
    if (!r.reliable) return 'sem estabilizar';
    var c = num(r.crop);
    return c > 1.0005 ? 'corte ' + decimalText((1 - 1 / c) * 100, 1) + '%' : 'sem corte';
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

  Object.assign(DC, { TEST_MAX: TEST_MAX, TEST_AROUND: TEST_AROUND, stabParams: stabParams, safeName: safeName,
    stabJobs: stabJobs, stabOutputs: stabOutputs, stabAvailability: stabAvailability, smoothText: smoothText,
    maxCropText: maxCropText, batchProgress: batchProgress, batchFailures: batchFailures,
    batchDoneText: batchDoneText, testRange: testRange, testSize: testSize, testSubtitle: testSubtitle,
    testCropText: testCropText, testNote: testNote, testHint: testHint });
})(window.DC);
