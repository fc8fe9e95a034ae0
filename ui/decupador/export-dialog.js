// The export dialog: targets, formats, layout and fields, the stabilized
// export through the stabilizer's batch, and saving. Uses saving.js,
// stabilize.js and dialogs.js.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var max = Math.max;
  var APPS = DC.APPS, S = DC.S, num = DC.num, clamp = DC.clamp;
  var hooks = DC.hooks;
  var saveRequest = DC.saveRequest, saveDocument = DC.saveDocument, exportSummary = DC.exportSummary,
      exportChecks = DC.exportChecks;
  var stabParams = DC.stabParams, stabJobs = DC.stabJobs, stabOutputs = DC.stabOutputs,
      stabAvailability = DC.stabAvailability, batchProgress = DC.batchProgress, batchFailures = DC.batchFailures,
      batchDoneText = DC.batchDoneText;
  var errText = P.errText, setText = P.setText, make = P.make, storeSettings = P.storeSettings;
  var refreshStab = P.refreshStab;
  var fadeIn = P.fadeIn, fadeOut = P.fadeOut, whileListening = P.whileListening, cancelStab = P.cancelStab,
      onPick = P.onPick, ST = P.ST, bindStabControls = P.bindStabControls, drawStabControls = P.drawStabControls;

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
    var av = stabAvailability(P.stabPresent);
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

  // "Fechar" during a stabilized export stops the batch and closes: the
  // export ends there, as cancelled, and nothing is saved. A cancel that
  // lands before the batch has begun is forgotten when it begins, so a job
  // heard working after it is stopped once more.
  // `stabJob` is the latest job heard working; `stabStop` the job that was
  // working when "Fechar" was pressed.
  var stabJob = -1, stabStop = null;
  // What runStab throws for a batch the user stopped without other failures.
  var STOPPED = {};
  X.close.addEventListener('click', function () {
    if (ST.busy) {
      if (!stabStop) stabStop = { job: stabJob };
      cancelStab();
    }
    fadeOut(X.modal);
  });

  // Runs the jobs through the stabilizer's batch; resolves to the results by
  // index, or rejects with the text of what failed (STOPPED when the user
  // stopped it and nothing else failed).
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
      throw stabStop ? STOPPED : errText(e);
    }
    var failed = batchFailures(n, results, !!stabStop);
    if (failed) throw failed;
    // Stopped as the last job ended: still no export.
    if (stabStop) throw STOPPED;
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
        failure = e;
      }
      ST.busy = false;
      X.export.disabled = false;
      if (failure === STOPPED) {
        toast('Estabilização: cancelado');
        return;
      }
      if (failure != null) {
        toast('Estabilização: ' + errText(failure), true);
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

  Object.assign(P, { runStab: runStab, doExport: doExport });
})(window.DC);
