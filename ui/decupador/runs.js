// The package header, adding clips, analysis runs and their arriving results,
// the common update and the toolbar. Uses the page's pieces and the pure files.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var EVERY = DC.EVERY, S = DC.S, num = DC.num;
  var hooks = DC.hooks, parseAnalysis = DC.parseAnalysis;
  var markDuplicates = DC.markDuplicates;
  var computeSegments = DC.computeSegments;
  var runStatus = DC.runStatus, firstSample = DC.firstSample;
  var hasPackage = P.hasPackage, errText = P.errText, setText = P.setText, storePut = P.storePut,
      storeSettings = P.storeSettings, storeClips = P.storeClips, newClip = P.newClip, clipOf = P.clipOf,
      curClip = P.curClip, E = P.E, thumbFailed = P.thumbFailed;
  var renderItem, renderList, drawTimeline, select, clipChanged, stopPlay, renderViewerTexts, renderViewer,
      renderSegButtons, renderPresets, renderParams, renderWeights, renderExclusions;
  P.later(function () {
    renderItem = P.renderItem; renderList = P.renderList; drawTimeline = P.drawTimeline; select = P.select;
    clipChanged = P.clipChanged; stopPlay = P.stopPlay; renderViewerTexts = P.renderViewerTexts;
    renderViewer = P.renderViewer; renderSegButtons = P.renderSegButtons; renderPresets = P.renderPresets;
    renderParams = P.renderParams; renderWeights = P.renderWeights; renderExclusions = P.renderExclusions;
  });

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
  // A newer release shows as soon as the account state names it, also while
  // this view is open; before our package state is known there is nothing to redraw.
  document.addEventListener('account-state', function () { if (S.state) renderHeader(); });
  // The stabilizer's package is asked for with ours: a failed answer counts
  // as no package.
  P.stabPresent = false;
  function refreshStab() {
    return invoke('sz_state').then(function (st) { P.stabPresent = !!(st && st.downloaded); }, function () { P.stabPresent = false; });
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
  // `refused` names the clips of the choice that could not come in; it is
  // said together with what did.
  function addPaths(paths, root, refused) {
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
    if (refused) toast((added ? added + ' clipe(s) na lista; ' : '') + refused, true);
    // Everything chosen was listed already: the user is told, not left guessing.
    if (!added && !refused) {
      toast(root ? 'Nada novo: os vídeos dessa pasta já estão na lista.' : 'Nada novo: esses vídeos já estão na lista.');
    }
    if (!added) return;
    if (!refused) toast(added + ' clipe(s) na lista.');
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
      var refused = typeof r.refused === 'string' ? r.refused : '';
      if (!files.length && !refused) {
        toast('Nenhum vídeo nessa pasta.');
        return;
      }
      addPaths(files, typeof r.root === 'string' ? r.root : null, refused);
    }, function (e) { toast(errText(e), true); });
  }
  function clearList() {
    if (S.running) {
      toast('Pare a análise antes de limpar a lista.', true);
      return;
    }
    stopPlay();
    S.clips = [];
    P.analysesVersion++;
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
  P.analysesVersion = 0;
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
    P.analysesVersion++;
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
    if (!c || !c.a || P.shownKey !== S.cur.c + ':' + S.cur.s + ':' + c.path) renderViewer(false);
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

  Object.assign(P, { refreshStab: refreshStab, refreshState: refreshState, download: download, addPaths: addPaths,
    pickFiles: pickFiles, pickFolder: pickFolder, clearList: clearList, run: run, stopRun: stopRun,
    onProgress: onProgress, onClip: onClip, flushArrivals: flushArrivals, update: update, redraw: redraw,
    setCustom: setCustom });
})(window.DC);
