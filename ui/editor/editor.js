// The Editor page: package and models, a new edit, the engine's progress,
// the review of cuts and views over a preview player, and the two exports.
(function () {
  var railBtn = document.querySelector('.rail .product[data-view="cortilo"]');
  if (!railBtn || !$('ed-app')) return;

  var KIND = { pausa: 'Pausa', repeticao: 'Repetição', duracao: 'Duração', bastidor: 'Bastidor' };
  var STAGE = {
    previa: 'Gerando a prévia', transcrevendo: 'Transcrevendo', avaliando: 'Dando nota às falas (alguns minutos)',
    montando: 'Montando', mixando: 'Mixando o áudio', gravando: 'Gravando o vídeo',
    empacotando: 'Preparando o pacote', pronto: 'Pronto'
  };
  var VIEW = { main: 'Principal', zoom: 'Fechado (corte digital)', angle: 'Outra câmera' };
  var FILTERS = [['', 'Todos'], ['pausa', 'Pausas'], ['repeticao', 'Repetições'], ['bastidor', 'Bastidor'],
    ['duracao', 'Duração'], ['recuperado', 'Recuperados']];
  var DEFAULT_NAME = 'Minha edição';

  var st = null;
  var files = [];
  var project = null;
  var projectPath = '';
  var filter = '';
  var working = false;
  // Long runs under way: a preview may start while "Gravar MP4" waits in its
  // save dialog, so two can overlap; the page is busy until the last ends.
  var runs = 0;
  var segs = [];
  var total = 0;
  var selSeg = -1;
  var previewTimer = null;
  // The preview under way: the edit it is made for, and whether the page
  // still waits for it (an edit opened since, or a new edit begun, drops it).
  var previewBusy = null;
  var previewAgain = false;
  // Review changes whose answers are still to come, and the number of the
  // newest "Abrir edição": only its answer opens.
  var changing = 0;
  var loads = 0;
  // Edits changed in this run since their last preview came out (a change
  // whose preview was dropped or failed): the previa.mp4 beside them shows
  // them as they were. Beyond the run, the record beside the preview says so.
  var unpreviewed = {};
  var packDir = '';
  // Model downloads still running: id -> [done, total], so a redraw keeps them.
  var downloading = {};

  // ---- small helpers -------------------------------------------------------
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  function arr(v) { return Array.isArray(v) ? v : []; }
  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
  function errText(e) { return typeof e === 'string' ? e : (e && e.message) || String(e); }
  function baseName(p) { var parts = String(p).split(/[\\/]/); return parts[parts.length - 1]; }
  function dirName(p) {
    var s = String(p), i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i > 0 ? s.slice(0, i) : (i === 0 ? s.slice(0, 1) : s);
  }
  function stemOf(name) { var i = name.lastIndexOf('.'); return i > 0 ? name.slice(0, i) : name; }

  // "mm:ss.s"; tenths are rounded before the split, so 59.96 s is 01:00.0.
  function fmtShort(t) {
    var r = Math.round(Math.max(0, num(t)) * 10) / 10;
    var m = Math.floor(r / 60 + 1e-9);
    var s = r - m * 60;
    var ss = s.toFixed(1);
    if (ss.length < 4) ss = '0' + ss;
    return (m < 10 ? '0' : '') + m + ':' + ss;
  }
  // "<m> min <s> s" from 60 s up (rounded to whole seconds before the split), else "<s> s".
  function fmtLong(t) {
    var v = Math.max(0, num(t));
    if (v >= 60) {
      var r = Math.round(v);
      return Math.floor(r / 60) + ' min ' + (r % 60) + ' s';
    }
    return Math.round(v) + ' s';
  }
  function fmtSize(mb) { return mb >= 1000 ? decimalText(mb / 1000, 1) + ' GB' : mb + ' MB'; }

  function isAngle(src) { return !!(src && src.multicam && src.multicam.role === 'angle'); }
  function cameraOf(src) {
    if (!src) return '';
    if (typeof src.camera === 'string' && src.camera) return src.camera;
    if (src.multicam && typeof src.multicam.camera === 'string') return src.multicam.camera;
    return '';
  }
  function rateOf(src) {
    var n = src ? num(src.fpsNum) : 0, d = src ? num(src.fpsDen) : 0;
    return n && d ? n / d : 30;
  }
  // Brought back: some restored range overlaps the cut by more than 0 and by at least half of it.
  function isRestored(cut, src) {
    var a = num(cut.t0), b = num(cut.t1);
    return arr(src.restored).some(function (p) {
      if (!Array.isArray(p)) return false;
      var ov = Math.min(b, num(p[1])) - Math.max(a, num(p[0]));
      return ov > 0 && ov >= (b - a) / 2;
    });
  }
  function viewOf(t) {
    if (num(t[3]) >= 0 && typeof t[3] === 'number') return 'angle';
    var z = num(t[6]) || 1;
    return z > 1.01 ? 'zoom' : 'main';
  }
  function sources() { return project ? arr(project.sources) : []; }
  function options() {
    return { captions: $('ed-captions').value, sfx: $('ed-sfx').value, color: $('ed-color').checked };
  }

  // ---- state and models ----------------------------------------------------
  function modelRow(m) {
    var row = el('div', 'ed-model');
    row.dataset.model = m.id;
    row.appendChild(el('div', 'what', m.what));
    row.appendChild(el('div', 'size', fmtSize(num(m.mb))));
    var act = el('div', 'act');
    var bar = el('div', 'ed-mini');
    var fill = el('div');
    bar.appendChild(fill);
    bar.hidden = true;
    if (m.ready && !downloading[m.id]) {
      act.appendChild(pill('pronto', 'ok'));
    } else {
      var btn = el('button', 'btn small', 'Baixar');
      btn.type = 'button';
      btn.addEventListener('click', function () { downloadModel(m.id); });
      act.appendChild(btn);
      var d = downloading[m.id];
      if (d) {
        // Still downloading: the redraw shows it as such, never a second "Baixar".
        btn.disabled = true;
        btn.textContent = d[1] ? Math.round(d[0] / d[1] * 100) + '%' : 'Baixando…';
        bar.hidden = false;
        fill.style.width = (d[1] ? d[0] / d[1] * 100 : 0) + '%';
      }
    }
    row.appendChild(act);
    row.appendChild(bar);
    return row;
  }

  function refresh() {
    return invoke('ed_state').then(function (s) {
      st = s;
      var v = typeof s.downloaded === 'string' ? s.downloaded : '';
      $('ed-version').textContent = v ? 'pacote ' + v : 'não baixado';
      $('ed-download').hidden = !!v;
      var meta = $('ed-nav-meta');
      if (meta) meta.textContent = v ? 'edição automática · IA local' : 'baixar';
      var list = $('ed-models');
      list.textContent = '';
      arr(s.models).forEach(function (m) { list.appendChild(modelRow(m)); });
      updateButtons();
    }, function () { /* the state stays as it was */ });
  }

  function downloadModel(id) {
    if (downloading[id]) return;
    downloading[id] = [0, 0];
    var row = document.querySelector('.ed-model[data-model="' + id + '"]');
    if (row) {
      var btn = row.querySelector('button');
      btn.disabled = true;
      btn.textContent = 'Baixando…';
      row.querySelector('.ed-mini').hidden = false;
    }
    invoke('ed_model_download', { id: id }).then(function (msg) { toast(msg); }, function (e) { toast(errText(e), true); })
      .then(function () {
        delete downloading[id];
        refresh();
      });
  }

  function onModel(payload) {
    if (!Array.isArray(payload)) return;
    var id = payload[0], done = num(payload[1]), tot = num(payload[2]);
    if (downloading[id]) downloading[id] = [done, tot];
    var row = document.querySelector('.ed-model[data-model="' + id + '"]');
    if (!row) return;
    var bar = row.querySelector('.ed-mini');
    if (bar) bar.firstChild.style.width = (tot ? done / tot * 100 : 0) + '%';
    var btn = row.querySelector('button');
    if (btn && tot) btn.textContent = Math.round(done / tot * 100) + '%';
  }

  function modelReady(id) {
    return !!(st && arr(st.models).some(function (m) { return m.id === id && m.ready; }));
  }

  // A preview is no reason to hold a new edit or an export back: "Editar"
  // stops it, an export runs beside it.
  function otherWork() { return runs > (previewBusy ? 1 : 0); }

  function updateButtons() {
    var ready = !!(st && st.downloaded) && files.length > 0;
    $('ed-run').disabled = otherWork() || !ready;
    // Held back by work under way: the page says so instead of a dead button.
    $('ed-run-wait').hidden = !ready || !otherWork();
    $('ed-render').disabled = otherWork() || !project;
    $('ed-pack').disabled = otherWork() || !project;
    $('ed-cancel').hidden = !working;
  }

  // The preview under way belongs to an edit no longer shown: its answer is
  // dropped, the page stops waiting for it, and its run is stopped when
  // nothing else of the editor runs (a cancel stops every run and pauses
  // model downloads).
  function dropPreview() {
    if (previewTimer) clearTimeout(previewTimer);
    previewTimer = null;
    previewAgain = false;
    var run = previewBusy;
    if (!run) return;
    run.dropped = true;
    previewBusy = null;
    if (runs === 1 && !changing && !Object.keys(downloading).length) invoke('ed_cancel').catch(function () {});
    busy(false);
  }

  function busy(on, text) {
    if (on) {
      runs++;
      $('ed-status').textContent = text || '';
    } else {
      runs = Math.max(0, runs - 1);
    }
    working = runs > 0;
    $('ed-progress').hidden = !working;
    if (!working) {
      $('ed-status').textContent = '';
      $('ed-bar').style.width = '0';
      $('ed-progress').classList.remove('indeterminate');
    }
    updateButtons();
  }

  function onProgress(p) {
    if (!p || typeof p !== 'object') return;
    var stage = String(p.stage);
    // What a dropped preview still reports is not this page's work; beside an
    // export, the line follows the export.
    if (stage === 'previa' && (!previewBusy || runs > 1)) return;
    var done = num(p.done), tot = num(p.total);
    var bar = $('ed-progress');
    if (tot > 0) {
      bar.classList.remove('indeterminate');
      $('ed-bar').style.width = Math.min(100, done / tot * 100) + '%';
    } else {
      // The animation's own width, not the last run's share.
      $('ed-bar').style.width = '';
      bar.classList.add('indeterminate');
    }
    var label = Object.prototype.hasOwnProperty.call(STAGE, stage) ? STAGE[stage] : stage;
    if (tot > 0 && stage !== 'pronto') label += ' ' + Math.round(done / tot * 100) + '%';
    $('ed-status').textContent = label;
  }

  // ---- new edit ------------------------------------------------------------
  function renderFiles() {
    var list = $('ed-files');
    list.textContent = '';
    if (!files.length) {
      list.appendChild(el('li', 'empty', 'Nenhum arquivo. Vídeos e áudios entram na ordem da lista.'));
    }
    files.forEach(function (f, i) {
      var li = el('li');
      li.appendChild(el('span', 'n', i + 1));
      var name = el('span', 'name', baseName(f));
      name.title = f;
      li.appendChild(name);
      var x = el('button', '', '×');
      x.type = 'button';
      x.setAttribute('aria-label', 'Tirar da lista');
      x.addEventListener('click', function () {
        files.splice(i, 1);
        renderFiles();
      });
      li.appendChild(x);
      list.appendChild(li);
    });
    updateButtons();
  }

  function addFiles() {
    // A refusal (a name that could not come back intact) is said; a cancel is no choice.
    invoke('ed_pick_media').then(function (v) { return arr(v); }, function (e) {
      toast(errText(e), true);
      return [];
    }).then(function (chosen) {
      chosen.forEach(function (p) { if (files.indexOf(p) < 0) files.push(p); });
      if (chosen.length && $('ed-name').value === DEFAULT_NAME) $('ed-name').value = stemOf(baseName(chosen[0]));
      renderFiles();
    });
  }

  function runEdit() {
    var whisper = $('ed-whisper').value;
    if (!modelReady(whisper)) {
      toast('Baixe o modelo de transcrição (ao lado) antes.', true);
      return;
    }
    var llm = $('ed-llm').checked;
    if (llm && !modelReady('llm')) {
      toast('Baixe o modelo de notas (ao lado) ou desmarque "Escolher os melhores trechos".', true);
      return;
    }
    // The edit open until now is left: its preview is not waited for.
    dropPreview();
    busy(true, 'Começando');
    var name = $('ed-name').value || DEFAULT_NAME;
    invoke('ed_edit', {
      name: name, files: files.slice(), profile: $('ed-profile').value,
      target: Number($('ed-target').value), goal: $('ed-goal').value, whisper: whisper, llm: llm, cpu: false
    }).then(function (path) {
      // An earlier edit under the same name keeps its project: this one got
      // a name of its own, which the user is told.
      var got = stemOf(baseName(path));
      return openProject(path).then(function () {
        toast(got === name ? 'Edição pronta: revise os cortes e exporte.'
          : 'Edição pronta como "' + got + '": revise os cortes e exporte.');
      });
    }).catch(function (e) { toast(errText(e), true); }).then(function () { busy(false); });
  }

  // ---- review ----------------------------------------------------------------
  function openProject(path) {
    var n = ++loads;
    return invoke('ed_load', { path: path }).then(function (p) {
      if (n !== loads) return;  // another edit was opened meanwhile
      var same = path === projectPath;
      if (!same) dropPreview();
      project = p;
      projectPath = path;
      selSeg = -1;
      $('ed-form').hidden = true;
      $('ed-review').hidden = false;
      $('ed-pack-panel').hidden = true;
      renderReview();
      renderSizeNote();
      updateButtons();
      // The preview of this very edit under way shows when it is out.
      if (!same || !previewBusy) showOwnPreview(p, n);
    });
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  function renderSummary() {
    var length = 0, cutTime = 0, cuts = 0, recovered = 0;
    var count = { pausa: 0, repeticao: 0, bastidor: 0, duracao: 0 };
    var cams = [];
    sources().forEach(function (src) {
      if (!src || typeof src !== 'object') return;
      var cam = cameraOf(src);
      if (cam && cams.indexOf(cam) < 0) cams.push(cam);
      if (isAngle(src)) return;
      length += num(src.duration);
      arr(src.cuts).forEach(function (c) {
        if (!c || typeof c !== 'object') return;
        if (isRestored(c, src)) { recovered++; return; }
        cutTime += num(c.t1) - num(c.t0);
        cuts++;
        if (Object.prototype.hasOwnProperty.call(count, c.kind)) count[c.kind]++;
      });
    });
    var text = project.multicam ? 'Multicâmera (' + cams.join(' + ') + ') · ' : '';
    text += fmtLong(length) + ' → ' + fmtLong(Math.max(0, length - cutTime)) + ' · ' + plural(cuts, 'corte', 'cortes') +
      ' (' + [plural(count.pausa, 'pausa', 'pausas'), plural(count.repeticao, 'repetição', 'repetições'),
        count.bastidor + ' de bastidor', count.duracao + ' pela duração'].join(', ') + ')';
    if (recovered) text += ' · ' + plural(recovered, 'recuperado', 'recuperados');
    $('ed-summary').textContent = text;
  }

  function renderFilters() {
    var box = $('ed-filters');
    box.textContent = '';
    FILTERS.forEach(function (f) {
      var b = el('button', 'btn small' + (filter === f[0] ? ' on' : ''), f[1]);
      b.type = 'button';
      b.dataset.filter = f[0];
      b.addEventListener('click', function () {
        filter = f[0];
        renderReview();
      });
      box.appendChild(b);
    });
  }

  // A review change of the edit shown; its answer counts only while that
  // edit is still the one shown.
  function change(cmd, args, redraw) {
    var path = projectPath;
    args.path = path;
    changing++;
    // Saved even when its re-timing fails: the preview is to be made again.
    unpreviewed[path] = true;
    invoke(cmd, args).then(function (p) {
      if (path !== projectPath) return;
      project = p;
      redraw();
      makePreview();
    }, function (e) {
      if (path === projectPath) toast(errText(e), true);
    }).then(function () { changing--; });
  }

  function restoreCut(i, c, on) {
    change('ed_restore', { source: i, t0: num(c.t0), t1: num(c.t1), on: on }, renderReview);
  }

  function renderCuts() {
    var box = $('ed-cuts');
    box.textContent = '';
    var list = sources();
    var shown = list.filter(function (s) { return s && typeof s === 'object' && !isAngle(s); }).length;
    var any = false;
    list.forEach(function (src, i) {
      if (!src || typeof src !== 'object' || isAngle(src)) return;
      var rows = arr(src.cuts).filter(function (c) {
        if (!c || typeof c !== 'object') return false;
        var r = isRestored(c, src);
        if (filter === '') return true;
        if (filter === 'recuperado') return r;
        return !r && c.kind === filter;
      });
      if (!rows.length) return;
      any = true;
      if (shown > 1) box.appendChild(el('div', 'ed-group', baseName(src.path || '')));
      rows.forEach(function (c) {
        var restored = isRestored(c, src);
        var row = el('div', 'ed-cut' + (restored ? ' restored' : ''));
        var times = el('button', 'times', fmtShort(c.t0) + ' – ' + fmtShort(c.t1));
        times.type = 'button';
        times.addEventListener('click', function () { seekSource(i, num(c.t0)); });
        row.appendChild(times);
        var kind = String(c.kind);
        row.appendChild(restored ? pill('recuperado', 'ok')
          : pill(Object.prototype.hasOwnProperty.call(KIND, kind) ? KIND[kind] : kind, kind === 'duracao' ? 'warn' : 'off'));
        var reason = el('span', 'reason', typeof c.reason === 'string' ? c.reason : '');
        reason.title = reason.textContent;
        row.appendChild(reason);
        var b = el('button', 'btn small', restored ? 'Cortar de novo' : 'Recuperar');
        b.type = 'button';
        b.addEventListener('click', function () { restoreCut(i, c, !restored); });
        row.appendChild(b);
        box.appendChild(row);
      });
    });
    if (!any) box.appendChild(el('div', 'ed-empty', 'Nenhum corte neste filtro.'));
  }

  function renderReview() {
    $('ed-title').textContent = typeof project.name === 'string' && project.name ? project.name : 'Revisão';
    renderSummary();
    renderFilters();
    renderCuts();
    renderTimeline();
  }

  // ---- timeline and views -----------------------------------------------------
  function renderTimeline() {
    var list = sources();
    segs = [];
    var at = 0;
    arr(project && project.timeline).forEach(function (t) {
      if (!Array.isArray(t)) return;
      var src = list[t[0]];
      var rate = rateOf(src);
      var d = (num(t[2]) - num(t[1])) / rate;
      var camSrc = typeof t[3] === 'number' && t[3] >= 0 ? list[t[3]] : src;
      segs.push({ t: t, at: at, d: d, plan: viewOf(t), cam: cameraOf(camSrc), src: t[0], t0: num(t[1]) / rate, t1: num(t[2]) / rate });
      at += d;
    });
    total = at;
    if (selSeg >= segs.length) selSeg = -1;
    var box = $('ed-segs');
    box.textContent = '';
    if (total > 0) {
      segs.forEach(function (s, k) {
        var b = el('button', 'ed-seg ' + s.plan + (k === selSeg ? ' sel' : ''));
        b.type = 'button';
        b.style.left = (s.at / total * 100) + '%';
        b.style.width = (s.d / total * 100) + '%';
        b.title = fmtShort(s.at) + ' · ' + decimalText(s.d, 1) + ' s · ' + VIEW[s.plan] + (s.cam ? ' (' + s.cam + ')' : '');
        b.dataset.seg = String(k);
        b.addEventListener('click', function (ev) {
          ev.stopPropagation();
          selectSeg(k);
        });
        box.appendChild(b);
      });
    }
    renderView();
    updateTime();
  }

  function selectSeg(k) {
    selSeg = k;
    seek(segs[k].at + 0.01);
    renderTimeline();
  }

  function renderView() {
    var box = $('ed-view');
    box.textContent = '';
    if (selSeg < 0 || !segs[selSeg]) {
      box.hidden = true;
      return;
    }
    var s = segs[selSeg];
    box.hidden = false;
    box.appendChild(el('span', 'label', 'Trecho ' + (selSeg + 1) + ' · ' + fmtShort(s.at) + ' · ' + decimalText(s.d, 1) + ' s'));
    var plans = project.multicam ? ['main', 'zoom', 'angle'] : ['main', 'zoom'];
    var key = s.src + ':' + s.t[1];
    var overrides = project.viewOverrides && typeof project.viewOverrides === 'object' ? project.viewOverrides : {};
    if (Object.prototype.hasOwnProperty.call(overrides, key)) plans.push('auto');
    plans.forEach(function (plan) {
      var b = el('button', 'btn small' + (plan === s.plan ? ' on' : ''), plan === 'auto' ? 'Automático' : VIEW[plan]);
      b.type = 'button';
      b.dataset.plan = plan;
      b.addEventListener('click', function () {
        change('ed_set_view', { source: s.src, frameIn: s.t[1], plan: plan }, renderTimeline);
      });
      box.appendChild(b);
    });
  }

  // ---- player ----------------------------------------------------------------
  var video = $('ed-video');
  // The edit whose preview the player is trying, as it opens: when it has
  // none yet, one is made.
  var trying = null;

  // The player shows only the open edit's own preview, or nothing: emptied
  // of its source it would still paint the last picture of the edit before.
  function emptyPlayer() {
    trying = null;
    restoreAt = null;
    video.removeAttribute('src');
    video.load();
    video.style.visibility = 'hidden';
    updateTime();
  }
  // An emptied player stays hidden until the new preview has loaded.
  function play(url) {
    video.src = url + '?v=' + Date.now();
    video.load();
  }
  // An edit's preview lies beside its project file, and beside it the
  // project as the preview was made from it.
  function beside(path, name) {
    var s = String(path);
    return s.slice(0, Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1) + name;
  }
  // Two JSON values alike, whatever the order of their keys.
  function sameJson(a, b) {
    if (a === b) return true;
    if (!a || !b || typeof a !== 'object' || typeof b !== 'object' || Array.isArray(a) !== Array.isArray(b)) return false;
    var keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every(function (k) {
      return Object.prototype.hasOwnProperty.call(b, k) && sameJson(a[k], b[k]);
    });
  }
  // The edit just opened (as loaded by the n-th opening): the preview it
  // already has, once it is known to be made from the edit as it is; a new
  // one when it has none or was changed since, in this run or before.
  function showOwnPreview(opened, n) {
    emptyPlayer();
    $('ed-video-msg').hidden = true;
    var path = projectPath;
    if (unpreviewed[path]) {
      makePreview();
      return;
    }
    invoke('ed_load', { path: beside(path, 'previa.json') }).then(function (made) {
      return sameJson(made, opened);
    }, function () { return false; }).then(function (current) {
      // Opened again or left meanwhile, or changed or previewed since: that
      // takes care of the player.
      if (n !== loads || path !== projectPath || unpreviewed[path] || previewBusy) return;
      if (!current) {
        makePreview();
        return;
      }
      trying = path;
      play(window.__VRN__.convertFileSrc(beside(path, 'previa.mp4')));
    });
  }
  function loaded() { return !!video.getAttribute('src') && video.readyState > 0; }
  function updateTime() {
    var t = loaded() ? video.currentTime : 0;
    $('ed-playhead').style.left = (total > 0 ? Math.min(100, t / total * 100) : 0) + '%';
    $('ed-time').textContent = fmtShort(t) + ' / ' + fmtShort(total);
  }
  function seek(t) {
    if (!loaded()) return;
    video.currentTime = Math.max(0, Math.min(t, total));
    updateTime();
  }
  // The segment of that source nearest to the time (the first of equal ones).
  function seekSource(i, time) {
    var best = null, bestDist = Infinity;
    segs.forEach(function (s) {
      if (s.src !== i) return;
      var dist = time < s.t0 ? s.t0 - time : time > s.t1 ? time - s.t1 : 0;
      if (dist < bestDist) { best = s; bestDist = dist; }
    });
    if (best) seek(best.at + Math.max(0, Math.min(time - best.t0, best.d)));
  }
  function togglePlay() {
    if (!loaded()) return;
    if (video.paused) video.play().catch(function () {});
    else video.pause();
  }
  function follow() {
    updateTime();
    if (!video.paused) requestAnimationFrame(follow);
  }
  video.addEventListener('play', function () { $('ed-play').textContent = '❚❚'; requestAnimationFrame(follow); });
  video.addEventListener('pause', function () { $('ed-play').textContent = '▶'; updateTime(); });
  video.addEventListener('seeked', updateTime);
  video.addEventListener('loadedmetadata', updateTime);
  // A new preview goes back to where the one before was playing, and shows.
  var restoreAt = null;
  video.addEventListener('loadedmetadata', function () {
    trying = null;
    video.style.visibility = '';
    if (restoreAt === null) return;
    video.currentTime = Math.min(restoreAt, video.duration || 0);
    restoreAt = null;
    $('ed-video-msg').hidden = true;
    updateTime();
  });
  // A preview the player cannot open (unreadable, damaged) says so instead of
  // "Gerando a prévia…" for ever. An emptied player (another edit opened) is no failure.
  video.addEventListener('error', function () {
    if (!video.getAttribute('src')) return;
    if (trying !== null) {
      // No preview of its own yet (or none the player can open): made now.
      var mine = trying === projectPath;
      emptyPlayer();
      if (mine) makePreview();
      return;
    }
    restoreAt = null;
    var msg = $('ed-video-msg');
    msg.textContent = 'Não deu para mostrar a prévia: o vídeo gerado não abriu. Tente "Atualizar prévia".';
    msg.hidden = false;
    updateTime();
  });
  $('ed-play').addEventListener('click', togglePlay);
  document.addEventListener('keydown', function (ev) {
    if (ev.key !== ' ' || $('ed-review').hidden || !$('view-cortilo').classList.contains('active')) return;
    var tag = document.activeElement ? document.activeElement.tagName : '';
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'BUTTON') return;
    ev.preventDefault();
    togglePlay();
  });
  var strip = $('ed-strip');
  function stripSeek(ev) {
    var r = strip.getBoundingClientRect();
    if (r.width <= 0) return;
    seek(Math.max(0, Math.min(1, (ev.clientX - r.left) / r.width)) * total);
  }
  strip.addEventListener('pointerdown', function (ev) {
    if (ev.target.classList.contains('ed-seg')) return;
    stripSeek(ev);
    strip.setPointerCapture(ev.pointerId);
    function move(e) { stripSeek(e); }
    function up() {
      strip.removeEventListener('pointermove', move);
      strip.removeEventListener('pointerup', up);
      strip.removeEventListener('pointercancel', up);
    }
    strip.addEventListener('pointermove', move);
    strip.addEventListener('pointerup', up);
    strip.addEventListener('pointercancel', up);
  });

  // ---- preview -----------------------------------------------------------------
  function makePreview() {
    if (previewTimer) clearTimeout(previewTimer);
    previewTimer = setTimeout(function () {
      previewTimer = null;
      if (previewBusy) {
        previewAgain = true;
        return;
      }
      if (working) {
        setTimeout(makePreview, 1000);
        return;
      }
      if (!projectPath) return;
      var run = previewBusy = { path: projectPath, dropped: false };
      var msg = $('ed-video-msg');
      msg.textContent = 'Gerando a prévia…';
      msg.hidden = false;
      var keep = loaded() ? video.currentTime : 0;
      busy(true, 'Gerando a prévia');
      var o = options();
      // Only the edit shown gets its preview: an answer for another is dropped.
      var mine = function () { return !run.dropped && run.path === projectPath; };
      invoke('ed_preview', { path: run.path, captions: o.captions, sfx: o.sfx, color: o.color }).then(function (p) {
        // Out after every change so far: the edit's preview is up to date.
        if (!changing && !previewAgain) delete unpreviewed[run.path];
        if (!mine()) return;
        trying = null;
        restoreAt = keep;
        play(window.__VRN__.convertFileSrc(p));
      }, function (e) {
        if (!mine()) return;
        msg.textContent = 'Não deu para gerar a prévia: ' + errText(e);
        msg.hidden = false;
      }).then(function () {
        if (run.dropped) return;  // the page stopped waiting for it when it was dropped
        previewBusy = null;
        busy(false);
        if (previewAgain) {
          previewAgain = false;
          makePreview();
        }
      });
    }, 500);
  }

  // ---- exports -------------------------------------------------------------------
  // The MP4 has the size of the edit's first picture, and H.264 keeps only
  // even sizes: an odd side goes out one pixel larger, which the user is told
  // before recording.
  function renderSizeNote() {
    var line = $('ed-render-msg');
    var first = sources().filter(function (s) { return s && typeof s === 'object' && s.video === true; })[0];
    var w = first ? num(first.width) : 0, h = first ? num(first.height) : 0;
    var odd = w > 0 && h > 0 && Math.floor(w) === w && Math.floor(h) === h && (w % 2 === 1 || h % 2 === 1);
    line.textContent = odd ? 'O clipe tem ' + w + '×' + h + ' e o H.264 só grava medidas pares: o MP4 sai com ' +
      (w + w % 2) + '×' + (h + h % 2) + '.' : '';
    line.hidden = !odd;
  }

  function renderMp4() {
    var name = typeof project.name === 'string' && project.name ? project.name : 'edição';
    invoke('dm_pick_output', { suggested: name + '.mp4', format: 'mp4' }).catch(function () { return null; }).then(function (out) {
      if (!out) return;
      busy(true, 'Gravando');
      var o = options();
      return invoke('ed_render', { path: projectPath, out: out, captions: o.captions, sfx: o.sfx, color: o.color })
        .then(function () {
          toast('MP4 gravado.');
          invoke('ed_open_folder', { path: dirName(out) }).catch(function () {});
        }, function (e) { toast(errText(e), true); })
        .then(function () { busy(false); });
    });
  }

  function sendPack() {
    var path = projectPath;
    var name = typeof project.name === 'string' && project.name ? project.name : 'edição';
    busy(true, 'Preparando o pacote');
    var o = options();
    invoke('ed_pack', { path: path, captions: o.captions, sfx: o.sfx, color: o.color }).then(function (dir) {
      // Another edit is shown now: its panel is not this pack's.
      if (path !== projectPath) {
        toast('Pacote de "' + name + '" pronto.');
        return;
      }
      packDir = dir;
      $('ed-pack-panel').hidden = false;
      toast('Pacote pronto: veja os passos ao lado.');
    }, function (e) { toast(errText(e), true); }).then(function () { busy(false); });
  }

  // ---- wiring ------------------------------------------------------------------------
  $('ed-download').addEventListener('click', function () {
    var b = $('ed-download');
    b.disabled = true;
    b.textContent = 'Baixando…';
    invoke('ed_download').then(function (msg) { toast(msg); }, function (e) { toast(errText(e), true); }).then(function () {
      b.disabled = false;
      b.textContent = 'Baixar o Editor';
      refresh();
    });
  });
  $('ed-add').addEventListener('click', addFiles);
  $('ed-clear').addEventListener('click', function () {
    files = [];
    renderFiles();
  });
  $('ed-run').addEventListener('click', runEdit);
  $('ed-open').addEventListener('click', function () {
    invoke('ed_pick_project').catch(function () { return null; }).then(function (path) {
      if (path) openProject(path).catch(function (e) { toast(errText(e), true); });
    });
  });
  $('ed-new').addEventListener('click', function () {
    $('ed-form').hidden = false;
    $('ed-review').hidden = true;
  });
  $('ed-refresh-preview').addEventListener('click', makePreview);
  $('ed-render').addEventListener('click', renderMp4);
  $('ed-pack').addEventListener('click', sendPack);
  $('ed-pack-open').addEventListener('click', function () {
    invoke('ed_open_folder', { path: packDir }).catch(function (e) { toast(errText(e), true); });
  });
  $('ed-cancel').addEventListener('click', function () { invoke('ed_cancel').catch(function () {}); });
  railBtn.addEventListener('click', refresh);
  window.__VRN__.listen('ed-progress', function (e) { onProgress(e.payload); });
  window.__VRN__.listen('ed-model', function (e) { onModel(e.payload); });

  renderFiles();
  refresh();
})();
