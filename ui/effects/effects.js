// Effect pages: what the Vorideze page and the four look-based pages share.
// Uses the shared helpers and the account state (`acct`).
// The header with the package and plug-in state, the host list, the header
// actions, the preview scheduling and the render dock. Every text that comes
// from outside (host names, versions, file names, errors, control labels and
// preset names) goes into the page as text, never as markup.

var FX_PREVIEW_W = 960;
// The ProRes button shows only on a Mac.
var FX_IS_MAC = /mac/i.test(navigator.platform || navigator.userAgent || '');

// The backend's newest version of a product, from the account state.
function fxLatestVersion(slug) {
  var me = typeof acct !== 'undefined' && acct ? acct.me : null;
  var list = me && Array.isArray(me.products) ? me.products : [];
  for (var i = 0; i < list.length; i++) {
    if (list[i] && list[i].id === slug && list[i].latest_version != null) return String(list[i].latest_version);
  }
  return '';
}

// A number as the controls' number fields take it (with a point, as the
// field reads it): integers rounded, reals with at most three decimals and
// no trailing zeros or point.
function fxFormat(v, isInt) {
  if (isInt) return String(Math.round(v));
  var s = String(Number(Number(v).toFixed(3)));
  return s === '-0' ? '0' : s;
}

// The last part of a path, whichever separator it uses.
function fxFileName(path) {
  var s = String(path);
  return s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1);
}

// The file name without its last extension.
function fxStem(path) {
  var name = fxFileName(path);
  var dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function fxExtension(format) {
  return format === 'png' ? 'png' : format === 'prores' ? 'mov' : 'mp4';
}

// A user preset's JSON text as an object; null (after the error toast) when
// it does not parse to one.
function fxParsePreset(text) {
  try {
    var v = JSON.parse(text);
    if (v && typeof v === 'object' && !Array.isArray(v)) return v;
  } catch (e) { /* below */ }
  toast('Preset corrompido.', true);
  return null;
}

// The parameters as a preset's JSON text, under `name`.
function fxPresetText(params, name) {
  var p = JSON.parse(JSON.stringify(params || {}));
  p.name = name;
  return JSON.stringify(p);
}

// The listed user preset a save or import under `raw` wrote: the commands
// answer the name as typed or found, the file is named after the name rule
// (trimmed, only letters, numbers and " -_()." kept), and an existing file
// whose name differs only in case takes the write. Null when none is listed.
function fxStoredPreset(list, raw) {
  var name = String(raw == null ? '' : raw)
    .replace(/^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g, '')
    .replace(/[^\p{Alphabetic}\p{Nd}\p{Nl}\p{No} \-_().]/gu, '');
  var exact = list.find(function (p) { return p.name === name; });
  if (exact) return exact.name;
  var lower = name.toLowerCase();
  var other = list.find(function (p) { return p.name.toLowerCase() === lower; });
  return other ? other.name : null;
}

// How the plug-ins stand in the hosts: 'none' (no host), 'ok', 'partial',
// 'absent'.
function fxHostsKind(state) {
  var hosts = state && Array.isArray(state.hosts) ? state.hosts : [];
  if (!hosts.length) return 'none';
  if (hosts.every(function (h) { return h.state === 'atualizado'; })) return 'ok';
  if (hosts.some(function (h) { return h.state !== 'ausente'; })) return 'partial';
  return 'absent';
}

var FX_HEAD = {
  none: ['sem AE/Resolve (o Estúdio funciona)', 'badge off', 'dot'],
  ok: ['plugins instalados', 'badge', 'dot ok'],
  partial: ['instalação parcial', 'badge warn', 'dot warn'],
  absent: ['plugins não instalados', 'badge off', 'dot']
};

// One tool's header, host list, tabs and header actions. `opt`: q (the id
// prefix), slug, display, cmd (the command prefix with its underscore),
// after(tool) called after every refresh.
function fxTool(opt) {
  var q = opt.q;
  var tool = { state: null, outdated: false, busy: false };
  function el(name) { return $(q + '-' + name); }

  function renderHeader(st) {
    var kind = fxHostsKind(st);
    var h = FX_HEAD[kind];
    var badge = el('badge-state');
    badge.textContent = h[0];
    badge.className = h[1];
    var dot = el('nav-dot');
    if (dot) dot.className = h[2];
    var downloaded = st.downloaded ? String(st.downloaded) : '';
    var meta = el('nav-meta');
    if (meta) meta.textContent = downloaded ? 'Lumbrex · ' + downloaded : 'Lumbrex';
    el('need').hidden = !!downloaded;
    el('btn-uninstall').hidden = !(st.hosts || []).some(function (x) { return x.state !== 'ausente'; });
    var latest = fxLatestVersion(opt.slug);
    tool.outdated = !!(latest && downloaded && latest !== downloaded);
    var version = el('badge-version');
    version.className = tool.outdated ? 'pill warn' : 'pill';
    version.textContent = !downloaded ? 'não baixado'
      : tool.outdated ? 'pacote ' + downloaded + ' · nova ' + latest : 'pacote ' + downloaded;
    var install = el('btn-install');
    if (!install.disabled) {
      install.textContent = tool.outdated ? 'Atualizar o ' + opt.display
        : kind !== 'none' ? 'Instalar no AE e no Resolve' : 'Baixar o ' + opt.display;
    }
  }

  function renderHosts(st) {
    var list = el('hosts');
    list.textContent = '';
    var hosts = st.hosts || [];
    if (!hosts.length) {
      var none = document.createElement('div');
      none.className = 'fx-muted';
      none.textContent = 'Nenhum After Effects nem DaVinci Resolve encontrado.';
      list.appendChild(none);
      return;
    }
    hosts.forEach(function (x) {
      var row = document.createElement('div');
      row.className = 'fx-host';
      var name = document.createElement('span');
      name.textContent = x.name;
      var l = stateLabel(x.state);
      row.appendChild(name);
      row.appendChild(pill(l[0], l[1]));
      list.appendChild(row);
    });
  }

  tool.refresh = async function () {
    try {
      var st = await invoke(opt.cmd + 'state');
      tool.state = st;
      renderHeader(st);
      renderHosts(st);
    } catch (e) {
      // The header keeps its texts; the page works as without a package.
      tool.state = null;
    }
    if (opt.after) await opt.after(tool);
  };

  // The package that previews and renders need.
  tool.downloaded = function () { return !!(tool.state && tool.state.downloaded); };

  async function action(btn, busyText, cmd) {
    var old = btn.textContent;
    btn.disabled = true;
    btn.textContent = busyText;
    try {
      toast(await invoke(opt.cmd + cmd), false);
    } catch (e) {
      toast(e, true);
    }
    btn.disabled = false;
    btn.textContent = old;
    await tool.refresh();
  }

  el('btn-install').addEventListener('click', function () {
    var onlyDownload = !!tool.state && !(tool.state.hosts || []).length;
    action(this, onlyDownload ? 'Baixando…' : 'Instalando…', onlyDownload ? 'download' : 'install');
  });
  el('btn-download').addEventListener('click', function () { action(this, 'Baixando…', 'download'); });
  el('btn-uninstall').addEventListener('click', function () {
    if (!window.confirm('Remover os plugins do ' + opt.display +
      ' do After Effects e do DaVinci Resolve? O Estúdio continua funcionando.')) return;
    action(this, 'Removendo…', 'uninstall');
  });

  var view = $('view-' + opt.slug);
  view.querySelectorAll('[data-fxtab]').forEach(function (tab) {
    tab.addEventListener('click', function () {
      var key = tab.getAttribute('data-fxtab');
      view.querySelectorAll('[data-fxtab]').forEach(function (t) { t.classList.toggle('on', t === tab); });
      el('studio').hidden = key !== 'studio';
      el('plugins').hidden = key !== 'plugins';
      if (key === 'plugins') tool.refresh();
    });
  });
  var rail = document.querySelector('.rail .product[data-view="' + opt.slug + '"]');
  if (rail) rail.addEventListener('click', function () { tool.refresh(); });
  return tool;
}

// One preview at a time: a request while one is in flight only marks that
// one more is wanted, and that follow-up runs once, with the page's values of
// the moment it starts. `run` answers a promise, or nothing when there is
// nothing to preview.
function fxPreviewer(run) {
  var timer = 0, busy = false, again = false;
  async function fire() {
    timer = 0;
    if (busy) { again = true; return; }
    busy = true;
    try { await run(); } catch (e) { /* run shows its own errors */ }
    busy = false;
    if (again) { again = false; fire(); }
  }
  return {
    schedule: function (ms) {
      if (timer) clearTimeout(timer);
      timer = setTimeout(fire, ms);
    },
    now: function () {
      if (timer) clearTimeout(timer);
      fire();
    }
  };
}

// The render dock: format buttons, render, cancel, "Abrir pasta", progress
// and message. `opt`: q, display, clip (the word the message names the clip
// by), check() (a refusal text or nothing), suggested(format),
// start(out, format) (the render command's promise).
function fxDock(opt) {
  var q = opt.q;
  function el(name) { return $(q + '-' + name); }
  var dock = { format: 'mp4', lastOut: null, rendering: false };
  // A clip was picked (`info` its probe answer, nothing while it is read or
  // when it could not be): what the last render said belongs to another
  // clip, and the message tells what this one's render will be. A render
  // still running keeps its progress there.
  dock.clip = function (info) {
    if (dock.rendering) return;
    el('render-msg').textContent = fxRenderLine(info, opt.clip);
  };
  var buttons = el('format').querySelectorAll('[data-v]');
  buttons.forEach(function (b) {
    if (b.getAttribute('data-v') === 'prores' && !FX_IS_MAC) b.hidden = true;
    b.classList.toggle('on', b.getAttribute('data-v') === dock.format);
    b.addEventListener('click', function () {
      dock.format = b.getAttribute('data-v');
      buttons.forEach(function (o) { o.classList.toggle('on', o === b); });
    });
  });

  function idle() {
    dock.rendering = false;
    el('render').disabled = false;
    el('cancel').hidden = true;
    el('progress').hidden = true;
  }

  el('render').addEventListener('click', async function () {
    var refusal = opt.check();
    if (refusal) { toast(refusal, true); return; }
    var format = dock.format;
    var out;
    try {
      // One render at a time across the tools: another tool's render in
      // progress is said before the user chooses where to save.
      await invoke('dm_render_free');
      out = await invoke('dm_pick_output', { suggested: opt.suggested(format), format: format });
    } catch (e) {
      toast(e, true);
      return;
    }
    if (!out) return;
    dock.rendering = true;
    el('render').disabled = true;
    el('cancel').hidden = false;
    el('progress').hidden = false;
    el('progress').value = 0;
    el('open').hidden = true;
    el('render-msg').textContent = 'Renderizando…';
    var started = performance.now();
    try {
      await opt.start(out, format);
      dock.lastOut = out;
      el('open').hidden = false;
      var secs = decimalText((performance.now() - started) / 1000, 1);
      el('render-msg').textContent = 'Pronto em ' + secs + ' s: ' + fxFileName(out) +
        // A PNG render writes numbered frames beside the chosen name.
        (format === 'png' ? ' (quadros _00000.png…)' : '');
      toast('Render do ' + opt.display + ' pronto.', false);
    } catch (e) {
      el('render-msg').textContent = String(e);
      toast(e, true);
    }
    idle();
  });
  el('cancel').addEventListener('click', function () { invoke('dm_cancel').catch(function () {}); });
  el('open').addEventListener('click', function () {
    if (dock.lastOut) invoke('dm_open_folder', { path: dock.lastOut }).catch(function (e) { toast(e, true); });
  });

  var bridge = window.__VRN__;
  if (bridge && bridge.listen) {
    bridge.listen(q + '-progress', function (ev) {
      var p = ev && ev.payload;
      if (!dock.rendering || !Array.isArray(p) || !(p[1] > 0)) return;
      el('progress').value = p[0] / p[1];
      el('render-msg').textContent = 'Renderizando… quadro ' + p[0] + ' de ' + p[1] +
        ' (' + Math.round(100 * p[0] / p[1]) + '%)';
    });
  }
  idle();
  return dock;
}

// A slider and a number field for one numeric control. `c`: the control's
// entry (type, min, max, dmin, dmax); `sliderMax` overrides dmax; get() and
// set(v) read and write the value.
function fxNumberControl(c, get, set, sliderMax) {
  var isInt = c.type === 'int';
  var min = Number(c.min), max = Number(c.max);
  var dmin = c.dmin != null ? Number(c.dmin) : min;
  var dmax = sliderMax != null ? Number(sliderMax) : c.dmax != null ? Number(c.dmax) : max;
  var slider = document.createElement('input');
  slider.type = 'range';
  slider.min = String(dmin);
  slider.max = String(dmax);
  slider.step = isInt ? '1' : String((dmax - dmin) / 500);
  var field = document.createElement('input');
  field.type = 'number';
  field.min = String(min);
  field.max = String(max);
  field.step = isInt ? '1' : 'any';
  function show(v) {
    slider.value = String(v);
    field.value = fxFormat(v, isInt);
  }
  function take(raw, from) {
    var v = Number(raw);
    if (raw === '' || !Number.isFinite(v)) return;
    if (isInt) v = Math.round(v);
    if (Number.isFinite(min)) v = Math.max(min, v);
    if (Number.isFinite(max)) v = Math.min(max, v);
    set(v);
    if (from !== slider) slider.value = String(v);
    if (from !== field) field.value = fxFormat(v, isInt);
  }
  slider.addEventListener('input', function () { take(slider.value, slider); });
  field.addEventListener('change', function () { take(field.value, field); });
  show(get());
  return { slider: slider, field: field, show: show };
}

// A switch button for a boolean value.
function fxSwitch(on, onToggle) {
  var sw = document.createElement('button');
  sw.type = 'button';
  sw.className = 'switch';
  sw.setAttribute('role', 'switch');
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
  sw.addEventListener('click', function (e) {
    e.preventDefault();
    e.stopPropagation();
    var now = sw.getAttribute('aria-checked') !== 'true';
    sw.setAttribute('aria-checked', now ? 'true' : 'false');
    onToggle(now);
  });
  return sw;
}

// One control row: label (with its hint as tooltip) and widgets.
function fxRow(label, hint, widgets) {
  var row = document.createElement('div');
  row.className = 'fx-row';
  if (hint) row.title = String(hint);
  var name = document.createElement('span');
  name.className = 'fx-row-label';
  name.textContent = label;
  row.appendChild(name);
  var right = document.createElement('span');
  right.className = 'fx-row-widgets';
  widgets.forEach(function (w) { right.appendChild(w); });
  row.appendChild(right);
  return row;
}

// A collapsible section; `toggle` (optional) puts a switch in its title.
function fxSection(title, open, toggle) {
  var sec = document.createElement('details');
  sec.className = 'fx-sec';
  sec.open = !!open;
  var sum = document.createElement('summary');
  var t = document.createElement('span');
  t.textContent = title;
  sum.appendChild(t);
  if (toggle) sum.appendChild(toggle);
  sec.appendChild(sum);
  var body = document.createElement('div');
  body.className = 'fx-sec-body';
  sec.appendChild(body);
  return { el: sec, body: body };
}
