// The viewer and playback: selection and stepping, the proxy video or the
// sample pictures, the metrics panel, the motion dial and the segment buttons.
// Uses viewing.js and the page's pieces.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var max = Math.max, min = Math.min;
  var ROWS = DC.ROWS, FLAGS = DC.FLAGS, S = DC.S, pct = DC.pct, rate = DC.rate, clipTc = DC.clipTc, clamp = DC.clamp,
      secs = DC.secs, frameAt = DC.frameAt;
  var parts = DC.parts, exMask = DC.exMask, flagsOf = DC.flagsOf, hooks = DC.hooks;
  var segButtonText = DC.segButtonText, viewerDetails = DC.viewerDetails, playInterval = DC.playInterval,
      sampleAtFrame = DC.sampleAtFrame, rowWord = DC.rowWord, dialOf = DC.dialOf;
  var bridge = P.bridge, setText = P.setText, make = P.make, curClip = P.curClip, curSample = P.curSample, E = P.E,
      loadThumb = P.loadThumb, retryThumbs = P.retryThumbs, dpr = P.dpr;
  var items = P.items;
  var drawTimeline = P.drawTimeline;

  // ---- selection and stepping
  function select(ci, si) {
    var c = S.clips[ci];
    if (!c || !c.a) return;
    if (S.playing === true) stopPlay();
    var changed = ci !== S.cur.c;
    S.cur = { c: ci, s: clamp(si | 0, 0, max(0, c.a.samples.length - 1)) };
    if (changed) {
      retryThumbs(c);
      clipChanged();
    }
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
    var a = c.a;
    var f = frameAt(a, video.currentTime);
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
  P.shownKey = '';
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
    P.shownKey = c && c.a ? S.cur.c + ':' + S.cur.s + ':' + c.path : '';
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
        // The middle of the sample's frame, at the clip's own times.
        var t = (secs(c.a, s.f) + secs(c.a, s.f + 1)) / 2;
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
    GROUPS.forEach(function (g) { setText(groupScores[g[0]], p ? decimalText(p[g[0]], 2) : '—'); });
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

  Object.assign(P, { select: select, clipChanged: clipChanged, step: step, stepClip: stepClip, stopPlay: stopPlay,
    togglePlay: togglePlay, renderViewerTexts: renderViewerTexts, renderViewer: renderViewer,
    renderSegButtons: renderSegButtons });
})(window.DC);
