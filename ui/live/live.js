// The Zeze Rera page (the live link): install, status, settings, compositions
// and events. Uses the shared helpers.
// Every text that comes from outside (composition names, log lines, errors,
// versions, host names) goes into the page as text, never as markup.

var state = null;   // the last get_state result
var busy = false;   // an install or uninstall runs
var comps = [];     // compositions of the last successful list_comps

var PROFILES = {
  balanced: { workers: 'auto', background: true, worker_idle_min: 5, cache_max_mb: 0, ram_reserve_gb: 0,
    playback_f16: true, main_prefetch: true, disk_cache: true, disk_cache_gb: 50 },
  lowram: { workers: '1', background: true, worker_idle_min: 2, cache_max_mb: 1024, ram_reserve_gb: 8,
    playback_f16: true, main_prefetch: false, disk_cache: true, disk_cache_gb: 50 },
  max: { workers: 'auto', background: true, worker_idle_min: 30, cache_max_mb: 4096, ram_reserve_gb: 4,
    playback_f16: true, main_prefetch: true, disk_cache: true, disk_cache_gb: 100 }
};

var PROFILE_HINTS = {
  balanced: 'Padrão: cópias do AE pela RAM e núcleos, cache em disco e folga automática de RAM.',
  lowram: 'Para 4K ou computadores com 16-32 GB que travam: 1 cópia do AE, menos frames na RAM, folga de 8 GB e sem pré-render no After Effects aberto. O cache em disco compensa ao reabrir.',
  max: 'Para máquinas com muita RAM: mais frames na RAM, cópias abertas por mais tempo e cache em disco de até 100 GB.',
  custom: 'Opções ajustadas à mão.'
};

var CONFIG_KEYS = ['workers', 'cache_max_mb', 'background', 'worker_idle_min', 'ram_reserve_gb',
  'playback_f16', 'main_prefetch', 'disk_cache', 'disk_cache_gb'];

function lvSetText(id, text, cls) {
  var el = $(id);
  if (!el) return;
  el.textContent = text;
  if (cls !== undefined) {
    el.classList.remove('ok', 'warn', 'err');
    if (cls) el.classList.add(cls);
  }
}

function summarize(st) {
  var states = [];
  (st.after_effects || []).forEach(function (ae) { states.push(ae.plugin_state); });
  if (st.resolve && st.resolve.found) states.push(st.resolve.ofx_state);
  if (!states.length) return 'sem-host';
  if (states.every(function (s) { return s === 'atualizado'; })) return 'atualizado';
  if (states.every(function (s) { return s === 'ausente'; })) return 'ausente';
  return 'parcial';
}

var HEADER = {
  atualizado: ['Instalado', 'badge', 'Reparar', null, 'dot ok'],
  parcial: ['Atualização disponível', 'badge warn', 'Atualizar', 'atualização disponível', 'dot warn'],
  ausente: ['Não instalado', 'badge off', 'Instalar', 'não instalado', 'dot '],
  'sem-host': ['After Effects não encontrado', 'badge warn', 'Instalar', 'sem After Effects', 'dot warn']
};

function renderHeader() {
  var sum = summarize(state);
  var h = HEADER[sum];
  var badge = $('badge-state');
  badge.textContent = h[0];
  badge.className = h[1];
  if (!busy) $('btn-install').textContent = h[2];
  $('btn-uninstall').disabled = busy || sum === 'ausente' || sum === 'sem-host';
  var meta = $('nav-meta');
  if (meta) meta.textContent = h[3] === null ? 'instalado · v' + state.payload_version : h[3];
  var dot = $('nav-dot');
  if (dot) dot.className = h[4];
  // No package yet: the pill keeps its dash rather than a bare "v".
  $('badge-version').textContent = state.payload_version ? 'pacote v' + state.payload_version : 'pacote —';
  var lv = $('launcher-version');
  if (lv) lv.textContent = 'Varnotto v' + state.launcher_version;
  var av = $('acc-version');
  if (av) av.textContent = 'v' + state.launcher_version;
}

function lvHostLine(name, sub, pills) {
  var row = document.createElement('div');
  row.className = 'lv-host';
  var text = document.createElement('div');
  var b = document.createElement('div');
  b.className = 'lv-host-name';
  b.textContent = name;
  var s = document.createElement('div');
  s.className = 'lv-host-sub';
  s.textContent = sub;
  text.appendChild(b);
  text.appendChild(s);
  var right = document.createElement('div');
  right.className = 'lv-host-pills';
  pills.forEach(function (p) { right.appendChild(p); });
  row.appendChild(text);
  row.appendChild(right);
  return row;
}

function lvStatePill(prefix, st) {
  var l = stateLabel(st);
  return pill(prefix + l[0], l[1]);
}

function renderHosts() {
  var list = $('hosts');
  list.textContent = '';
  var aes = state.after_effects || [];
  if (!aes.length) list.appendChild(lvHostLine('After Effects', 'não encontrado', [pill('ausente', 'off')]));
  aes.forEach(function (ae) {
    list.appendChild(lvHostLine(ae.name, 'Plug-in e painel de status',
      [lvStatePill('plug-in ', ae.plugin_state), lvStatePill('painel ', ae.panel_state)]));
  });
  var r = state.resolve || {};
  if (r.found) {
    list.appendChild(lvHostLine(r.name, r.version ? 'versão ' + r.version : '', [lvStatePill('efeito ', r.ofx_state)]));
  } else {
    list.appendChild(lvHostLine('DaVinci Resolve', 'não encontrado', [pill('ausente', 'off')]));
  }
}

function renderRuntime(rt) {
  if (!rt) return;
  if (!rt.ae_running) lvSetText('rt-ae', 'fechado', '');
  else if (rt.ae_service === 'ativo') lvSetText('rt-ae', 'aberto · Zeze Rera ativo', 'ok');
  else lvSetText('rt-ae', 'aberto · plug-in não carregado', 'warn');
  var res = !rt.resolve_running ? 'fechado' : rt.davinci_connected ? 'conectado ao After Effects' : 'aberto';
  lvSetText('rt-resolve', res, rt.davinci_connected ? 'ok' : '');
  var w = rt.workers;
  lvSetText('rt-workers', w === 0 ? 'parado' : w + (w === 1 ? ' cópia do AE ativa' : ' cópias do AE ativas'), w !== 0 ? 'ok' : '');
  lvSetText('rt-frames', rt.frames_served === 0 ? '—' : Number(rt.frames_served).toLocaleString('pt-BR'));
  $('rt-error').textContent = rt.last_error ? 'Último aviso do plug-in: ' + rt.last_error : '';
}

function currentProfile(cfg) {
  var names = ['balanced', 'lowram', 'max'];
  for (var i = 0; i < names.length; i++) {
    var p = PROFILES[names[i]];
    var same = CONFIG_KEYS.every(function (k) {
      return k === 'workers' ? String(cfg[k]) === p[k] : cfg[k] === p[k];
    });
    if (same) return names[i];
  }
  return 'custom';
}

function lvMarkSeg(id, value) {
  var buttons = $(id).querySelectorAll('button');
  for (var i = 0; i < buttons.length; i++) buttons[i].classList.toggle('on', buttons[i].getAttribute('data-v') === String(value));
}

function lvSwitch(id, on) {
  var el = $(id);
  el.classList.toggle('on', !!on);
  el.setAttribute('aria-checked', on ? 'true' : 'false');
}

function renderConfig(cfg) {
  if (!cfg) return;
  var prof = currentProfile(cfg);
  lvMarkSeg('seg-profile', prof);
  $('profile-hint').textContent = PROFILE_HINTS[prof];
  lvMarkSeg('seg-reserve', cfg.ram_reserve_gb);
  lvMarkSeg('seg-disk', cfg.disk_cache_gb);
  lvMarkSeg('seg-idle', cfg.worker_idle_min);
  lvMarkSeg('seg-cache', cfg.cache_max_mb);
  lvMarkSeg('seg-workers', cfg.workers);
  lvSwitch('sw-f16', cfg.playback_f16);
  lvSwitch('sw-prefetch', cfg.main_prefetch);
  lvSwitch('sw-disk', cfg.disk_cache);
  $('card-disk').classList.toggle('off', !cfg.disk_cache);
  var bg = cfg.background && cfg.workers !== '0';
  lvSwitch('sw-background', bg);
  $('card-background').classList.toggle('off', !bg);
}

function renderConflicts(list) {
  var box = $('conflicts');
  box.textContent = '';
  if (!list || !list.length) {
    box.hidden = true;
    return;
  }
  list.forEach(function (c) {
    var t = document.createElement('b');
    t.textContent = c.title;
    var d = document.createElement('p');
    d.textContent = c.detail;
    box.appendChild(t);
    box.appendChild(d);
  });
  box.hidden = false;
}

function refresh() {
  return invoke('get_state').then(function (st) {
    state = st;
    renderHeader();
    renderHosts();
    renderRuntime(state.runtime);
    renderConfig(state.config);
    invoke('conflicts').then(renderConflicts, function () {});
  }, function (e) {
    toast('Não foi possível ler o estado: ' + e, true);
  });
}

function saveConfig(patch, message) {
  if (!state || !state.config) return Promise.resolve();
  var next = {};
  CONFIG_KEYS.forEach(function (k) { next[k] = Object.prototype.hasOwnProperty.call(patch, k) ? patch[k] : state.config[k]; });
  return invoke('set_config', { config: next }).then(function () {
    state.config = next;
    renderConfig(next);
    toast(message || 'Salvo. Vale na hora.');
  }, function (e) {
    toast(e, true);
  });
}

function runAction(cmd) {
  if (busy) return;
  busy = true;
  var bi = $('btn-install'), bu = $('btn-uninstall');
  var texts = [bi.textContent, bu.textContent];
  bi.disabled = true;
  bu.disabled = true;
  (cmd === 'install' ? bi : bu).textContent = cmd === 'install' ? 'Instalando…' : 'Removendo…';
  return invoke(cmd).then(function (msg) { toast(msg); }, function (e) { toast(e, true); }).then(function () {
    bi.textContent = texts[0];
    bu.textContent = texts[1];
    bi.disabled = false;
    bu.disabled = false;
    busy = false;
    return refresh();
  });
}

function lvFps(v) {
  // Three decimals at most, no trailing zeros (30000/1001 -> 29,97).
  if (typeof v !== 'number' || !isFinite(v)) return '—';
  return decimalUpTo(v, 3);
}

function loadComps() {
  return invoke('list_comps').then(function (r) {
    comps = r.comps || [];
    var sel = $('bench-comp');
    var keep = sel.value;
    sel.textContent = '';
    comps.forEach(function (c) {
      var o = document.createElement('option');
      o.value = String(c.id);
      o.textContent = c.name + '  (#' + c.id + ') — ' + c.width + '×' + c.height + ', ' + lvFps(c.fps) + ' fps, ' + c.frames + ' frames';
      sel.appendChild(o);
    });
    if (comps.some(function (c) { return String(c.id) === keep; })) sel.value = keep;
    $('btn-bench').disabled = comps.length === 0;
    if (!comps.length) toast('O projeto aberto no After Effects não tem composições.');
  }, function (e) {
    comps = [];
    var sel = $('bench-comp');
    sel.textContent = '';
    var o = document.createElement('option');
    o.value = '';
    o.textContent = 'After Effects não disponível';
    sel.appendChild(o);
    $('btn-bench').disabled = true;
    toast(e, true);
  });
}

function lvMs(v) {
  return decimalText(v, v >= 100 ? 0 : 1);
}

function runBench() {
  var item = Number($('bench-comp').value);
  if (!item || isNaN(item)) return Promise.resolve();
  var btn = $('btn-bench');
  btn.disabled = true;
  btn.textContent = 'Medindo…';
  var from = parseInt($('bench-from').value, 10);
  if (isNaN(from)) from = 0;
  var count = Number($('bench-count').value);
  return invoke('bench', { item: item, from: from, count: count }).then(function (r) {
    var budget = r.comp_fps > 0 ? 1000 / r.comp_fps : 0;
    var cls = function (v) {
      if (!budget) return '';
      return v <= 0.8 * budget ? 'ok' : v <= 1.6 * budget ? 'warn' : 'err';
    };
    lvSetText('bm-fps', decimalText(r.fps_measured || 0, 1), r.comp_fps && r.fps_measured >= 0.97 * r.comp_fps ? 'ok' : 'warn');
    lvSetText('bm-p50', r.render_p50_ms ? lvMs(r.render_p50_ms) : '—', cls(r.render_p50_ms));
    lvSetText('bm-p95', r.render_p95_ms ? lvMs(r.render_p95_ms) : '—', cls(r.render_p95_ms));
    lvSetText('bm-budget', budget ? decimalText(budget, 1) : '—');
    $('bm-verdict').textContent = r.verdict;
    var meta = r.frames + ' frames em ' + r.width + '×' + r.height;
    if (r.from_cache) meta += ' · ' + r.from_cache + ' já estavam no cache do After Effects';
    meta += ' · medido no After Effects aberto, um frame por vez.';
    $('bm-meta').textContent = meta;
    $('bench-result').hidden = false;
  }, function (e) {
    toast(e, true);
  }).then(function () {
    btn.disabled = false;
    btn.textContent = 'Medir';
  });
}

function loadEvents() {
  return invoke('recent_events').then(function (list) {
    var box = $('events');
    box.textContent = '';
    if (!list.length) {
      var m = document.createElement('div');
      m.className = 'lv-muted';
      m.textContent = 'Sem eventos nas últimas 24 horas.';
      box.appendChild(m);
      return;
    }
    list.forEach(function (ev) {
      var row = document.createElement('div');
      row.className = 'lv-event ' + ev.kind;
      var t = document.createElement('span');
      t.className = 't';
      t.textContent = ev.time;
      var s = document.createElement('span');
      s.className = 'src';
      s.textContent = ev.source;
      var x = document.createElement('span');
      x.className = 'txt';
      x.textContent = ev.text;
      row.appendChild(t);
      row.appendChild(s);
      row.appendChild(x);
      box.appendChild(row);
    });
  }, function (e) {
    toast(e, true);
  });
}

function lvShowTab(name) {
  var tabs = $('lv-tabs').querySelectorAll('button');
  for (var i = 0; i < tabs.length; i++) tabs[i].classList.toggle('active', tabs[i].getAttribute('data-tab') === name);
  ['overview', 'performance', 'diagnostics'].forEach(function (n) {
    var p = $('tab-' + n);
    p.classList.toggle('active', n === name);
    p.hidden = n !== name;
  });
  if (name === 'diagnostics') {
    loadEvents();
    if (!comps.length && state && state.runtime && state.runtime.ae_running) loadComps();
  }
}

function lvSeg(id, fn) {
  $(id).addEventListener('click', function (e) {
    var b = e.target.closest('button[data-v]');
    if (!b || b.disabled) return;
    fn(b.getAttribute('data-v'));
  });
}

(function lvWire() {
  if (!$('view-live')) return;
  $('lv-tabs').addEventListener('click', function (e) {
    var b = e.target.closest('button[data-tab]');
    if (b) lvShowTab(b.getAttribute('data-tab'));
  });
  $('btn-install').addEventListener('click', function () { runAction('install'); });
  $('btn-uninstall').addEventListener('click', function () {
    if (window.confirm('Remover o Zeze Rera do After Effects e do DaVinci Resolve?')) runAction('uninstall');
  });
  lvSeg('seg-profile', function (v) {
    if (PROFILES[v]) saveConfig(PROFILES[v], 'Perfil aplicado. Vale na hora (o número de cópias do AE, quando elas abrirem de novo).');
  });
  lvSeg('seg-workers', function (v) {
    saveConfig({ workers: v, background: true }, 'Salvo. Vale quando as cópias do After Effects abrirem de novo (após fechar por inatividade ou Liberar memória).');
  });
  lvSeg('seg-idle', function (v) { saveConfig({ worker_idle_min: Number(v) }); });
  lvSeg('seg-cache', function (v) { saveConfig({ cache_max_mb: Number(v) }); });
  lvSeg('seg-reserve', function (v) { saveConfig({ ram_reserve_gb: Number(v) }); });
  lvSeg('seg-disk', function (v) { saveConfig({ disk_cache_gb: Number(v) }); });
  $('sw-background').addEventListener('click', function () {
    if (!state || !state.config) return;
    var c = state.config;
    var on = !(c.background && c.workers !== '0');
    var patch = { background: on };
    if (on && c.workers === '0') patch.workers = 'auto';
    saveConfig(patch, on ? 'Render em segundo plano ligado.' : 'Render em segundo plano desligado: as cópias do After Effects fecham em segundos.');
  });
  $('sw-f16').addEventListener('click', function () {
    if (state && state.config) saveConfig({ playback_f16: !state.config.playback_f16 });
  });
  $('sw-prefetch').addEventListener('click', function () {
    if (state && state.config) saveConfig({ main_prefetch: !state.config.main_prefetch });
  });
  $('sw-disk').addEventListener('click', function () {
    if (!state || !state.config) return;
    var on = !state.config.disk_cache;
    saveConfig({ disk_cache: on }, on ? 'Cache em disco ligado.' : 'Cache em disco desligado (o Render in Place continua gravando no disco).');
  });
  $('btn-flush').addEventListener('click', function () {
    invoke('flush_memory').then(function () {
      toast(state && state.runtime && state.runtime.resolve_running
        ? 'Pedido enviado: o Resolve libera a memória em até 2 s.' : 'Pedido registrado.');
    }, function (e) { toast(e, true); });
  });
  $('btn-comps').addEventListener('click', loadComps);
  $('btn-bench').addEventListener('click', runBench);
  $('btn-events').addEventListener('click', loadEvents);
  $('btn-report').addEventListener('click', function () {
    invoke('report').then(function (text) {
      $('report').textContent = text;
      var copied = navigator.clipboard && navigator.clipboard.writeText
        ? navigator.clipboard.writeText(text) : Promise.reject(new Error('sem área de transferência'));
      return copied.then(function () { toast('Relatório copiado.'); }, function () { toast('Relatório gerado abaixo.'); });
    }, function (e) { toast(e, true); });
  });
  $('btn-logs').addEventListener('click', function () {
    invoke('open_logs').then(function () {}, function (e) { toast(e, true); });
  });

  refresh();
  setInterval(function () {
    if (document.hidden || !state) return;
    invoke('get_runtime').then(function (rt) {
      state.runtime = rt;
      renderRuntime(rt);
    }, function () {});
  }, 2000);
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) refresh();
  });
})();
