// Zarazeradu (stabilizer) page: the package and its Resolve plug-in, a video
// measured by the renderer, the camera path, the picture as shot beside the
// stabilized one, the stretch to keep, the settings (re-solved at once,
// without measuring again) and the ProRes render. The pure parts (settings,
// parameter text, summary, timecodes, the camera path's points) are
// reachable as `SZ` for tests; the wiring runs only when the view exists.
var SZ = (function () {
  'use strict';

  var PRODUCT = 'stabilizer';
  var PREVIEW_W = 720;
  var DEF = { mode: 0, smooth: 1.5, strength: 1, rotation: true, zoom: true, autoCrop: true, maxCrop: 0.15 };
  var MODE_HINT = [
    'Suave: segue o movimento da câmera e tira só os trancos (bom para câmera na mão andando).',
    'Tripé: trava o enquadramento como se a câmera estivesse parada (bom para planos fixos feitos na mão).',
  ];
  var RESOLVE_DELAY = 120;
  var PREVIEW_DELAY = 90;
  var VIOLET = 'hsl(265 90% 72%)';

  // ------------------------------------------------------------ pure parts

  // DEF overwritten key by key with a stored object (anything else: DEF).
  function mergeParams(stored) {
    var p = {};
    Object.keys(DEF).forEach(function (k) { p[k] = DEF[k]; });
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
      Object.keys(stored).forEach(function (k) { p[k] = stored[k]; });
    }
    return p;
  }

  // The renderer's parameter file, keys in their fixed order.
  function paramText(p) {
    return JSON.stringify({
      format: 'ovl-stabilizer-params',
      version: 1,
      mode: p.mode,
      smooth: p.smooth,
      strength: p.strength,
      rotation: p.rotation ? 1 : 0,
      zoom: p.zoom ? 1 : 0,
      autoCrop: p.autoCrop ? 1 : 0,
      maxCrop: p.maxCrop,
    });
  }

  function pad2(n) {
    var s = String(n);
    return s.length < 2 ? '0' + s : s;
  }

  // How the timecodes count a clip's frames, as the decupador's edit lists
  // do: in whole frames a second, its rounded rate (never drop-frame); a
  // time-lapse (a frame every 2 s is 1/2 a second) at the numerator of its
  // rate in lowest terms, `per` of those to each of its own frames. From the
  // fraction the renderer describes, else from its rate alone (a
  // time-lapse's frames then last whole seconds).
  function counting(info) {
    var n = Number(info.fpsNum), d = Number(info.fpsDen), fps = Number(info.fps);
    if (!(Number.isInteger(n) && Number.isInteger(d) && n > 0 && d > 0)) {
      if (fps > 0 && fps < 1) {
        n = 1;
        d = Math.round(1 / fps);
      } else {
        n = Math.round(fps);
        d = 1;
      }
    }
    for (var a = n, b = d; b;) {
      var t = a % b;
      a = b;
      b = t;
    }
    n /= a;
    d /= a;
    if (n >= 1 && n < d) {
      // A timebase past 240 (1000/2001 a second) is none: whole seconds.
      if (n > 240) {
        d = Math.round(d / n);
        n = 1;
      }
      return { tb: n, per: d, fps: n };
    }
    var tb = Math.round(n / d);
    return { tb: tb >= 1 ? tb : 1, per: 1, fps: n / d };  // no rate at all would divide by zero
  }

  // Frame f of a clip as its timecode counts it: f itself (times `per` for
  // a time-lapse), or for a clip of variable rate (whose description gives
  // its frames' times) the frames its rate puts in the time up to frame f.
  function rateFrames(info, f, c) {
    var times = info.times;
    if (!Array.isArray(times) || !times.length) return f * c.per;
    var t = Number(times[Math.min(Math.max(f, 0), times.length - 1)]);
    return Math.round(t * c.fps) || 0;
  }

  // The timecode of frame f of a clip: its own start timecode as the clip's
  // frames count it, from 00:00:00:00 without one.
  function tcText(info, f) {
    if (!info) return '—';
    var c = counting(info), tb = c.tb;
    var m = /^(\d+):(\d+):(\d+)[:;.](\d+)$/.exec(typeof info.timecode === 'string' ? info.timecode : '');
    var start = m ? ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * tb + Number(m[4]) : 0;
    var n = start + rateFrames(info, f, c);
    return pad2(Math.floor(n / (tb * 3600)) % 24) + ':' + pad2(Math.floor(n / (tb * 60)) % 60) + ':' +
      pad2(Math.floor(n / tb) % 60) + ':' + pad2(n % tb);
  }

  // 25 → "25", 29.97002997 → "29,97".
  function fpsText(fps) {
    return decimalUpTo(fps, 3);
  }

  function baseName(path) {
    var s = String(path);
    var cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return cut < 0 ? s : s.slice(cut + 1);
  }

  // The file name without its last extension, then "_stab.mov".
  function suggestedName(path) {
    var name = baseName(path);
    var dot = name.lastIndexOf('.');
    return (dot > 0 ? name.slice(0, dot) : name) + '_stab.mov';
  }

  // The clip's size, rate and frames. A clip whose frames do not keep its
  // rate is said to vary, with the mean of its frames over their time, as
  // the effect pages say it.
  function metaText(info) {
    var size = ' · ' + info.width + '×' + info.height + ' · ';
    var times = info.times, n = Number(info.frames);
    var seconds = Array.isArray(times) && times.length === n + 1 ? Number(times[n]) - Number(times[0]) : 0;
    if (seconds > 0) {
      return size + 'taxa variável, média de ' + decimalText(n / seconds, 1) + ' qps · ' + n + ' quadros em ' + decimalText(seconds, 2) + ' s';
    }
    return size + fpsText(info.fps) + ' qps · ' + info.frames + ' quadros';
  }

  // The plan's summary: {crop, warn, note}.
  function summary(plan, info) {
    if (!plan) {
      return {
        crop: '—', warn: false,
        note: info ? '' : 'Abra um vídeo: o Zarazeradu mede o movimento da câmera e mostra o resultado antes de gravar.',
      };
    }
    var r = Math.round(Number(plan.reliability) * 100);
    if (plan.reliable === false) {
      return {
        crop: 'sem estabilizar', warn: true,
        note: 'Só ' + r + '% dos quadros têm fundo estável para medir (sujeito grande se mexendo, borrão): ' +
          'estabilizar pioraria. O render grava o trecho como está.',
      };
    }
    var crop = Number(plan.crop) > 1.0005
      ? 'corte ' + decimalText((1 - 1 / Number(plan.crop)) * 100, 1) + '%'
      : 'sem corte';
    var note = 'Trecho ' + tcText(info, plan.from) + ' – ' + tcText(info, plan.to) + ' · ' + r + '% dos quadros bem medidos.';
    if (Number(plan.attenuation) < 0.995) {
      note += ' A correção foi reduzida para ' + Math.round(Number(plan.attenuation) * 100) + '% para caber no corte máximo.';
    }
    return { crop: crop, warn: false, note: note };
  }

  // The raw camera path (from [0, 0], adding each step) and the stabilized
  // one (each raw point plus its correction), with their common scale.
  function pathPoints(plan) {
    var raw = [[0, 0]];
    var steps = plan && Array.isArray(plan.steps) ? plan.steps : [];
    steps.forEach(function (s) {
      var last = raw[raw.length - 1];
      raw.push([last[0] + Number(s[0]), last[1] + Number(s[1])]);
    });
    var corr = plan && Array.isArray(plan.corr) ? plan.corr : [];
    var mx = 0.0001;
    var stab = raw.map(function (q, k) {
      var c = corr.length ? corr[Math.min(k, corr.length - 1)] : [0, 0];
      var s = [q[0] + Number(c[0]), q[1] + Number(c[1])];
      mx = Math.max(mx, Math.abs(q[0]), Math.abs(q[1]), Math.abs(s[0]), Math.abs(s[1]));
      return s;
    });
    return { raw: raw, stab: stab, mx: mx };
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function storeGet(key) {
    try {
      var raw = window.localStorage.getItem(key);
      return raw == null ? null : JSON.parse(raw);
    } catch (e) {
      return null;
    }
  }

  function storeSet(key, value) {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
    } catch (e) { /* a storage that cannot be written remembers nothing */ }
  }

  var api = {
    PRODUCT: PRODUCT, PREVIEW_W: PREVIEW_W, DEF: DEF, MODE_HINT: MODE_HINT,
    mergeParams: mergeParams, paramText: paramText, tcText: tcText, fpsText: fpsText, metaText: metaText, summary: summary,
    pathPoints: pathPoints, suggestedName: suggestedName, baseName: baseName,
  };

  if (!document.getElementById('sz-app')) return api;

  // ------------------------------------------------------------ page state

  var S = {
    state: null,
    clip: null,          // {path, info}
    inF: 0,
    outF: 0,
    frame: 0,
    plan: null,
    p: mergeParams(storeGet('sz.params')),
    busy: false,
    pkgBusy: 0,
    req: 0,              // preview request number
    previewsAnswered: 0, // sz_preview answers received, shown or dropped
    shownA: null,        // the frame the picture as shot shows
    resolveTimer: 0,
    previewTimer: 0,
    // One re-solve in flight at a time; a change meanwhile runs one more.
    resolving: false,
    again: false,
    resolveWaiters: [],
    planEpoch: 0,        // moves on with every measurement: older re-solves are dropped
    // Changes made while busy, caught up with when it ends.
    settingsChanged: false,
    // Why the open clip has no plan: a measurement that was cancelled
    // ({cancelled: true}) or failed ({text}); null otherwise.
    unmeasured: null,
  };
  api.state = S;

  function latestVersion() {
    if (typeof acct === 'undefined' || !acct || !acct.logged_in || !acct.me) return null;
    var products = Array.isArray(acct.me.products) ? acct.me.products : [];
    for (var i = 0; i < products.length; i++) {
      var e = products[i];
      if (e && e.id === PRODUCT && e.latest_version) return String(e.latest_version);
    }
    return null;
  }

  function hostLabel(state) {
    return Object.prototype.hasOwnProperty.call(STATE_LABEL, state) ? STATE_LABEL[state][0] : String(state);
  }

  // ------------------------------------------------------------ header

  function drawHeader() {
    var st = S.state;
    var downloaded = st && st.downloaded ? String(st.downloaded) : '';
    var latest = latestVersion();
    var outdated = !!(latest && downloaded && latest !== downloaded);

    var version = $('sz-badge-version');
    version.textContent = downloaded ? 'pacote ' + downloaded + (outdated ? ' · nova ' + latest : '') : 'não baixado';
    version.className = 'badge' + (outdated ? ' warn' : downloaded ? '' : ' off');

    var meta = $('sz-nav-meta');
    if (meta) meta.textContent = downloaded ? 'passe · ' + downloaded : 'estabiliza a câmera';

    var plugins = $('sz-badge-plugins');
    var hosts = st && Array.isArray(st.hosts) ? st.hosts : [];
    plugins.hidden = !downloaded;
    var text, kind, dot;
    if (!hosts.length) {
      text = 'sem Resolve'; kind = 'off'; dot = '';
    } else if (hosts.every(function (h) { return h.state === 'atualizado'; })) {
      text = 'plugins instalados'; kind = ''; dot = 'ok';
    } else if (hosts.some(function (h) { return h.state !== 'ausente'; })) {
      text = 'instalação parcial'; kind = 'warn'; dot = 'warn';
    } else {
      text = 'plugins não instalados'; kind = 'off'; dot = '';
    }
    plugins.className = 'badge' + (kind ? ' ' + kind : '');
    plugins.textContent = '';
    var d = document.createElement('span');
    d.className = 'sz-dot' + (dot ? ' ' + dot : '');
    plugins.appendChild(d);
    plugins.appendChild(document.createTextNode(text));
    plugins.title = hosts.map(function (h) { return h.name + ': ' + hostLabel(h.state); }).join('\n');
    var navDot = $('sz-nav-dot');
    if (navDot) navDot.className = 'dot' + (downloaded && dot ? ' ' + dot : '');

    var dl = $('sz-btn-download');
    dl.hidden = !!downloaded && !outdated;
    if (!S.pkgBusy) dl.textContent = outdated ? 'Atualizar o Zarazeradu' : 'Baixar o Zarazeradu';
    $('sz-btn-install').hidden = !downloaded || !hosts.length ||
      hosts.every(function (h) { return h.state === 'atualizado'; });
    drawButtons();
  }

  function drawButtons() {
    var downloaded = S.state && S.state.downloaded;
    $('sz-open').disabled = !downloaded || S.busy;
    var r = $('sz-render');
    r.textContent = S.busy ? 'Cancelar' : 'Renderizar';
    // A clip whose measurement was cancelled or failed is measured again by
    // the render itself.
    r.disabled = !S.plan && !S.busy && !S.unmeasured;
    $('sz-measure').hidden = !S.unmeasured || S.busy;
  }

  function refreshState() {
    return invoke('sz_state').then(function (st) {
      S.state = st;
      drawHeader();
    }, function () {
      S.state = null;  // the header keeps what it shows
    });
  }

  function packageButton(btn, cmd, working) {
    btn.addEventListener('click', function () {
      if (btn.disabled) return;
      var label = btn.textContent;
      btn.disabled = true;
      btn.textContent = working;
      S.pkgBusy++;
      invoke(cmd).then(function (msg) {
        toast(msg, false);
      }, function (e) {
        toast(errText(e), true);
      }).then(function () {
        S.pkgBusy--;
        btn.textContent = label;
        btn.disabled = false;
        return refreshState();
      });
    });
  }

  // ------------------------------------------------------------ busy

  function setBusy(on, status) {
    S.busy = on;
    var bar = $('sz-progress');
    bar.hidden = !on;
    bar.value = 0;
    $('sz-status').textContent = on ? status : '';
    drawButtons();
  }

  function showProgress(label, done, total) {
    var f = total ? done / total : 0;
    $('sz-progress').value = f;
    $('sz-status').textContent = label + ' ' + Math.round(f * 100) + '%';
  }

  // Runs one of this page's own long calls with "sz-progress" heard only
  // while it runs.
  function withProgress(label, call) {
    var bridge = window.__VRN__;
    var listening = bridge && bridge.listen
      ? Promise.resolve(bridge.listen('sz-progress', function (ev) {
        var p = ev && ev.payload;
        if (S.busy && Array.isArray(p)) showProgress(label, Number(p[0]), Number(p[1]));
      })).catch(function () { return null; })
      : Promise.resolve(null);
    return listening.then(function (unlisten) {
      var stop = function () {
        if (typeof unlisten === 'function') {
          try { unlisten(); } catch (e) { /* already gone */ }
        }
      };
      return call().then(function (v) { stop(); return v; }, function (e) { stop(); throw e; });
    });
  }

  // When busy ends, whatever changed meanwhile is caught up with: another
  // stretch is measured; other settings are solved again.
  function afterBusy() {
    if (!S.clip || S.busy || !S.plan) return;
    if (S.plan.from !== S.inF || S.plan.to !== S.outF) {
      measure();
      return;
    }
    if (S.settingsChanged) {
      S.settingsChanged = false;
      resolveNow();
    }
  }

  // ------------------------------------------------------------ clip

  // An answer that is no JSON object would otherwise throw inside a promise
  // chain and leave the page busy for good.
  function parsePlan(text) {
    var plan;
    try {
      plan = JSON.parse(text);
    } catch (e) {
      throw 'O Zarazeradu gravou um plano ilegível.';
    }
    if (!plan || typeof plan !== 'object' || Array.isArray(plan)) throw 'O Zarazeradu gravou um plano ilegível.';
    return plan;
  }

  function openVideo() {
    if (S.busy) return;
    invoke('sz_pick_video').then(function (path) {
      if (!path) return;
      // Describing a long clip counts every packet: the page shows the work,
      // and its cancel button ends it.
      setBusy(true, 'Abrindo o vídeo…');
      return invoke('sz_info', { path: path }).then(function (info) {
        if (!info || typeof info !== 'object' || !(Number(info.frames) >= 0)) throw 'O Zarazeradu não descreveu o vídeo.';
        return info;
      }).then(function (info) {
        setBusy(false);
        S.clip = { path: path, info: info };
        S.inF = 0;
        S.outF = Number(info.frames);
        S.frame = 0;
        S.plan = null;
        S.unmeasured = null;
        S.shownA = null;
        $('sz-title').textContent = baseName(path);
        $('sz-meta').textContent = metaText(info);
        var slider = $('sz-frame');
        slider.max = String(Math.max(0, Number(info.frames) - 1));
        slider.value = '0';
        $('sz-img-a').hidden = true;
        $('sz-img-b').hidden = true;
        $('sz-empty-a').hidden = false;
        storeSet('sz.last', path);
        drawSummary();
        drawButtons();
        drawTc();
        drawPath();
        measure();
      }, function (e) {
        setBusy(false);
        var t = errText(e);
        if (t !== 'cancelado') toast(t, true);
      });
    }, function (e) {
      toast(errText(e), true);
    });
  }

  // Measures the stretch; the promise settles once the measurement has
  // ended, whatever its outcome.
  function measure() {
    if (!S.clip || S.busy) return Promise.resolve();
    clearTimeout(S.resolveTimer);
    S.resolveTimer = 0;
    S.settingsChanged = false;
    S.planEpoch++;
    S.unmeasured = null;
    setBusy(true, 'Medindo o movimento…');
    var clip = S.clip;
    var args = { path: clip.path, from: S.inF, to: S.outF, params: paramText(S.p) };
    return withProgress('Medindo', function () { return invoke('sz_plan', args); }).then(parsePlan).then(function (plan) {
      S.plan = plan;
    }, function (e) {
      S.plan = null;
      var t = errText(e);
      S.unmeasured = t === 'cancelado' ? { cancelled: true } : { text: t };
      if (t !== 'cancelado') toast(t, true);
    }).then(function () {
      setBusy(false);
      S.frame = Math.min(Math.max(S.frame, S.inF), Math.max(S.inF, S.outF - 1));
      $('sz-frame').value = String(S.frame);
      drawSummary();
      drawPath();
      requestPreview(true);
      afterBusy();
    });
  }

  // ------------------------------------------------------------ settings

  function drawSettings() {
    var p = S.p;
    document.querySelectorAll('#sz-mode [data-mode]').forEach(function (b) {
      var on = Number(b.getAttribute('data-mode')) === Number(p.mode);
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
    $('sz-mode-hint').textContent = MODE_HINT[Number(p.mode)] || '';
    var smooth = $('sz-smooth');
    smooth.value = String(p.smooth);
    smooth.disabled = Number(p.mode) === 1;
    $('sz-smooth-v').textContent = decimalText(p.smooth, 1) + ' s';
    $('sz-strength').value = String(p.strength);
    $('sz-strength-v').textContent = Math.round(Number(p.strength) * 100) + '%';
    $('sz-maxcrop').value = String(p.maxCrop);
    $('sz-maxcrop-v').textContent = Math.round(Number(p.maxCrop) * 100) + '%';
    $('sz-rotation').setAttribute('aria-checked', p.rotation ? 'true' : 'false');
    $('sz-zoom').setAttribute('aria-checked', p.zoom ? 'true' : 'false');
    $('sz-autocrop').setAttribute('aria-checked', p.autoCrop ? 'true' : 'false');
  }

  function changeSetting(key, value) {
    S.p[key] = value;
    storeSet('sz.params', S.p);
    drawSettings();
    clearTimeout(S.resolveTimer);
    S.resolveTimer = 0;
    if (S.busy) {
      S.settingsChanged = true;
      return;
    }
    if (!S.plan) return;
    S.resolveTimer = setTimeout(resolveNow, RESOLVE_DELAY);
  }

  // One sz_resolve at a time, always with the newest settings; only the
  // newest answer becomes the plan.
  function resolveNow() {
    clearTimeout(S.resolveTimer);
    S.resolveTimer = 0;
    if (!S.plan) return;
    if (S.resolving) {
      S.again = true;
      return;
    }
    S.resolving = true;
    S.again = false;
    var epoch = S.planEpoch;
    invoke('sz_resolve', { params: paramText(S.p) }).then(parsePlan).then(function (plan) {
      if (S.again || epoch !== S.planEpoch) return;
      S.plan = plan;
      drawSummary();
      drawPath();
      requestPreview(false);
    }, function (e) {
      if (epoch === S.planEpoch) toast(errText(e), true);
    }).then(function () {
      S.resolving = false;
      if (S.again) {
        resolveNow();
        return;
      }
      var waiters = S.resolveWaiters;
      S.resolveWaiters = [];
      waiters.forEach(function (w) { w(); });
    });
  }

  // Runs a pending re-solve now and waits until none is in flight.
  function settleResolves() {
    if (S.resolveTimer) resolveNow();
    if (!S.resolving) return Promise.resolve();
    return new Promise(function (done) { S.resolveWaiters.push(done); });
  }

  // ------------------------------------------------------------ summary and path

  function drawSummary() {
    var s = summary(S.plan, S.clip ? S.clip.info : null);
    var crop = $('sz-crop');
    crop.textContent = s.crop;
    crop.classList.toggle('warn', s.warn);
    var note = s.note;
    if (S.clip && !S.plan && S.unmeasured) {
      note = S.unmeasured.cancelled
        ? 'A medição foi cancelada: meça de novo para ver o resultado (o render também mede antes de gravar).'
        : 'A medição não terminou: ' + String(S.unmeasured.text).replace(/[.\s]+$/, '') +
          '. Meça de novo para tentar outra vez.';
    }
    $('sz-note').textContent = note;
    drawButtons();
  }

  function drawTc() {
    $('sz-tc').textContent = tcText(S.clip ? S.clip.info : null, S.frame);
  }

  function drawPath() {
    var cv = $('sz-path');
    var d = window.devicePixelRatio || 1;
    var W = Math.round(cv.clientWidth * d);
    var H = Math.round(cv.clientHeight * d);
    if (!W || !H) return;
    cv.width = W;
    cv.height = H;
    var g = cv.getContext('2d');
    g.clearRect(0, 0, W, H);
    if (!S.clip) return;
    var N = Number(S.clip.info.frames);
    var X = function (f) { return f / Math.max(1, N) * W; };

    g.fillStyle = 'rgba(255, 255, 255, 0.04)';
    g.fillRect(X(S.inF), 0, X(S.outF) - X(S.inF), H);

    var lanes = [0.27 * H, 0.73 * H];
    g.strokeStyle = 'rgba(255, 255, 255, 0.08)';
    g.lineWidth = d;
    lanes.forEach(function (cy) {
      g.beginPath();
      g.moveTo(0, cy);
      g.lineTo(W, cy);
      g.stroke();
    });

    if (S.plan && Array.isArray(S.plan.steps)) {
      var pts = pathPoints(S.plan);
      var from = Number(S.plan.from) || 0;
      [['rgba(255, 255, 255, 0.35)', pts.raw], [VIOLET, pts.stab]].forEach(function (line) {
        g.strokeStyle = line[0];
        g.lineWidth = 1.5 * d;
        [0, 1].forEach(function (c) {
          g.beginPath();
          line[1].forEach(function (q, k) {
            var x = X(from + k);
            var y = lanes[c] - q[c] / pts.mx * (H / 4) * 0.9;
            if (k) g.lineTo(x, y);
            else g.moveTo(x, y);
          });
          g.stroke();
        });
      });
    }

    g.fillStyle = 'rgba(255, 255, 255, 0.45)';
    g.font = 10 * d + 'px "Geist Mono", monospace';
    g.textBaseline = 'top';
    g.fillText('horizontal', 6 * d, lanes[0] - H / 4 + 4 * d);
    g.fillText('vertical', 6 * d, lanes[1] - H / 4 + 4 * d);

    g.fillStyle = VIOLET;
    g.fillRect(X(S.inF) - d, 0, 2 * d, H);
    g.fillRect(X(S.outF) - d, 0, 2 * d, H);
    g.fillStyle = '#fff';
    g.fillRect(X(S.frame) - d / 2, 0, d, H);
  }

  // ------------------------------------------------------------ pictures

  function requestPreview(both) {
    clearTimeout(S.previewTimer);
    S.previewTimer = setTimeout(function () {
      S.previewTimer = 0;
      runPreview(both);
    }, PREVIEW_DELAY);
  }

  function runPreview(both) {
    if (!S.clip) return;
    var n = ++S.req;
    drawTc();
    drawPath();
    $('sz-empty-a').hidden = true;
    if (!S.plan) return;
    $('sz-hq').hidden = false;
    var frame = S.frame;
    var path = S.clip.path;
    var imgA = $('sz-img-a');
    var imgB = $('sz-img-b');
    var needA = both || imgA.hidden || S.shownA !== frame;
    var show = function (img, isA) {
      return function (b64) {
        if (n !== S.req) return;
        img.src = 'data:image/jpeg;base64,' + b64;
        img.hidden = false;
        if (isA) S.shownA = frame;
      };
    };
    var fail = function (e) {
      if (n === S.req) $('sz-status').textContent = errText(e);
    };
    var ask = function (original, img) {
      return invoke('sz_preview', { path: path, frame: frame, maxw: PREVIEW_W, original: original })
        .then(show(img, original), fail)
        .then(function () { S.previewsAnswered++; });
    };
    var calls = [ask(false, imgB)];
    if (needA) calls.push(ask(true, imgA));
    Promise.all(calls).then(function () {
      if (n === S.req) $('sz-hq').hidden = true;
    });
  }

  // ------------------------------------------------------------ frame, stretch, render

  function setFrame(f) {
    S.frame = f;
    $('sz-frame').value = String(f);
    drawTc();
    drawPath();
    requestPreview(true);
  }

  function mark(which) {
    if (!S.clip) return;
    if (which === 'in') S.inF = Math.min(S.frame, S.outF - 2);
    else S.outF = Math.max(S.frame + 1, S.inF + 2);
    drawPath();
    measure();
  }

  function render() {
    if (S.busy) {
      invoke('sz_cancel').catch(function () { /* nothing to stop */ });
      return;
    }
    if (!S.clip || (!S.plan && !S.unmeasured)) return;
    var clip = S.clip;
    invoke('sz_pick_output', { suggested: suggestedName(clip.path) }).then(function (out) {
      if (!out) return;
      // The render follows the plan shown: a pending re-solve runs first, and
      // a stretch left unmeasured is measured now.
      var planned = S.plan ? settleResolves() : S.clip === clip ? measure() : Promise.resolve();
      return planned.then(function () {
        if (S.busy || !S.plan || S.clip !== clip) return;
        setBusy(true, 'Gravando…');
        var args = { path: clip.path, from: S.inF, to: S.outF, params: paramText(S.p), out: out };
        return withProgress('Gravando', function () { return invoke('sz_render', args); }).then(function (warns) {
          if (Array.isArray(warns) && warns.length) {
            toast('Gravado sem estabilizar: ' + String(warns[0]).replace(/^não estabilizado: /, ''), false);
          } else {
            toast('Gravado: ' + baseName(out), false);
          }
        }, function (e) {
          var t = errText(e);
          if (t === 'cancelado') toast('Render cancelado.', false);
          else toast(t, true);
        }).then(function () {
          setBusy(false);
          afterBusy();
        });
      });
    }, function (e) {
      toast(errText(e), true);
    });
  }

  // ------------------------------------------------------------ wiring

  packageButton($('sz-btn-download'), 'sz_download', 'Baixando…');
  packageButton($('sz-btn-install'), 'sz_install', 'Instalando…');
  $('sz-open').addEventListener('click', openVideo);
  $('sz-render').addEventListener('click', render);
  $('sz-measure').addEventListener('click', function () { measure(); });
  $('sz-mark-in').addEventListener('click', function () { mark('in'); });
  $('sz-mark-out').addEventListener('click', function () { mark('out'); });
  $('sz-frame').addEventListener('input', function () {
    if (!S.clip) return;
    setFrame(Number($('sz-frame').value));
  });
  $('sz-path').addEventListener('click', function (e) {
    if (!S.clip) return;
    var r = $('sz-path').getBoundingClientRect();
    if (!r.width) return;
    var N = Number(S.clip.info.frames);
    var f = Math.round((e.clientX - r.left) / r.width * N);
    setFrame(Math.min(Math.max(f, 0), Math.max(0, N - 1)));
  });
  document.querySelectorAll('#sz-mode [data-mode]').forEach(function (b) {
    b.addEventListener('click', function () { changeSetting('mode', Number(b.getAttribute('data-mode'))); });
  });
  [['sz-smooth', 'smooth'], ['sz-strength', 'strength'], ['sz-maxcrop', 'maxCrop']].forEach(function (s) {
    $(s[0]).addEventListener('input', function () { changeSetting(s[1], Number($(s[0]).value)); });
  });
  [['sz-rotation', 'rotation'], ['sz-zoom', 'zoom'], ['sz-autocrop', 'autoCrop']].forEach(function (s) {
    $(s[0]).addEventListener('click', function () { changeSetting(s[1], !S.p[s[1]]); });
  });
  var rail = document.querySelector('.rail .product[data-view="stabilizer"]');
  if (rail) {
    rail.addEventListener('click', function () {
      refreshState();
      // A canvas has a size only once its view shows.
      requestAnimationFrame(drawPath);
    });
  }
  window.addEventListener('resize', drawPath);

  api.refresh = refreshState;
  drawSettings();
  drawSummary();
  refreshState();

  return api;
})();
