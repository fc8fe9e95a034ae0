// The home screen: a carousel of the rail's areas. Runs last, once the rail
// is complete; replaces showView with a version that knows the home mode.
(function () {
  var GROUPS = [
    { id: 'tools', kicker: 'Passe Varnotto', name: 'Ferramentas',
      desc: 'Ponte ao vivo After ↔ DaVinci, decupagem automática, edição com IA e estabilização.' },
    { id: 'creative', kicker: 'Bundle', name: 'Lumbrex',
      desc: 'Efeitos criativos para o After e o DaVinci: datamosh, câmera, timeshift, blob e scanline.' },
    { id: 'studio', kicker: 'Treino de luz', name: 'Orlumen',
      desc: 'Monte a luz em 3D, cumpra a trilha de missões, suba de nível e dispute os desafios da equipe.' },
    { id: 'scripts', kicker: 'After · DaVinci', name: 'Scripts úteis',
      desc: 'Atalhos que arrumam seus projetos sozinhos, como o Vudazeduraz por tipo e cor.' },
    { id: 'community', kicker: 'Ombrevale', name: 'Comunidade',
      desc: 'Sugira ideias para os próximos plugins, leia e escreva reviews.' }
  ];
  var KEY = 'vrn.hub';
  var rail = document.getElementById('rail');
  var stage = document.getElementById('hub-stage');
  var dots = document.getElementById('hub-dots');
  var body = document.body;

  function readState() {
    try {
      var v = JSON.parse(localStorage.getItem(KEY) || '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (e) {
      return {};
    }
  }
  function writeState(fields) {
    try {
      var cur = readState();
      Object.keys(fields).forEach(function (k) { cur[k] = fields[k]; });
      localStorage.setItem(KEY, JSON.stringify(cur));
    } catch (e) { /* not remembered */ }
  }

  // The base view switcher and the rail's click wiring belong to the
  // community script; until it provides them this page still navigates.
  if (typeof window.showView !== 'function') {
    window.showView = function (name) {
      document.querySelectorAll('.view').forEach(function (v) {
        v.classList.toggle('active', v.id === 'view-' + name);
      });
      document.querySelectorAll('.rail .product').forEach(function (b) {
        b.classList.toggle('active', b.getAttribute('data-view') === name);
      });
      var chip = document.getElementById('account-chip');
      if (chip) chip.classList.toggle('active', name === 'account');
      var main = document.getElementById('main');
      if (main) main.scrollTop = 0;
    };
    document.addEventListener('click', function (e) {
      var t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      var btn = t.closest('.rail .product[data-view]');
      if (btn) { showView(btn.getAttribute('data-view')); return; }
      var go = t.closest('[data-goto]');
      if (go) showView(go.getAttribute('data-goto'));
    });
  }

  var baseShow = window.showView;
  var idx = 0;
  var group = '';
  var lastWheel = 0;
  var lastSig = '';

  function navOf(id) { return rail.querySelector('nav[data-group="' + id + '"]'); }
  function items(id) {
    var nav = navOf(id);
    return nav ? Array.prototype.slice.call(nav.querySelectorAll('.product[data-view]')) : [];
  }
  function released(list) { return list.filter(function (b) { return !b.classList.contains('soon'); }); }

  function signature() {
    return GROUPS.map(function (g) {
      return items(g.id).map(function (b) {
        return b.getAttribute('data-view') + (b.classList.contains('soon') ? '*' : '');
      }).join(',');
    }).join('|');
  }

  function iconOf(btn) {
    var ico = btn && btn.querySelector('.ico');
    if (!ico) return null;
    // Copied as nodes: rail items may come from the backend, so their markup
    // is never turned back into HTML text.
    var copy = ico.cloneNode(true);
    copy.querySelectorAll('.dot, [id]').forEach(function (n) {
      if (n.classList.contains('dot')) n.remove(); else n.removeAttribute('id');
    });
    return copy;
  }

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  }

  function setGroup(id) {
    group = id;
    rail.querySelectorAll('[data-group]').forEach(function (n) {
      n.hidden = n.getAttribute('data-group') !== id;
    });
    if (id) writeState({ group: id });
  }

  function build() {
    stage.textContent = '';
    dots.textContent = '';
    GROUPS.forEach(function (g, i) {
      var all = items(g.id);
      var rel = released(all);
      var soon = all.length - rel.length;
      var card = el('button', 'hub-card');
      card.type = 'button';
      card.setAttribute('data-group', g.id);
      card.appendChild(el('span', 'hub-glow'));
      var icon = iconOf(rel[0] || all[0]);
      var iconBox = el('span', 'hub-icon');
      if (icon) iconBox.appendChild(icon);
      card.appendChild(iconBox);
      card.appendChild(el('span', 'kicker', g.kicker));
      card.appendChild(el('span', 'hub-name', g.name));
      card.appendChild(el('span', 'hub-desc', g.desc));
      var list = el('span', 'hub-items');
      rel.slice(0, 6).forEach(function (b) {
        var row = el('span', 'hub-item');
        var ic = iconOf(b);
        if (ic) row.appendChild(ic);
        var nm = b.querySelector('.product-name');
        row.appendChild(el('span', 'hub-item-name', nm ? nm.textContent : b.getAttribute('data-view')));
        list.appendChild(row);
      });
      card.appendChild(list);
      var foot = el('span', 'hub-foot');
      var count = (rel.length === 1 ? '1 item' : rel.length + ' itens') + (soon ? ' · ' + soon + ' em breve' : '');
      foot.appendChild(el('span', 'hub-count', count));
      foot.appendChild(el('span', 'hub-enter', 'Entrar →'));
      card.appendChild(foot);
      card.addEventListener('click', function () {
        if (i === idx) enter(g.id); else focus(i);
      });
      stage.appendChild(card);

      var dot = el('button', 'hub-dot');
      dot.type = 'button';
      dot.setAttribute('aria-label', g.name);
      dot.addEventListener('click', function () { focus(i); });
      dots.appendChild(dot);
    });
    layout();
  }

  function layout() {
    var n = GROUPS.length;
    Array.prototype.forEach.call(stage.children, function (card, i) {
      var d = i - idx;
      if (d > n / 2) d -= n;
      if (d < -n / 2) d += n;
      var a = Math.abs(d);
      card.style.setProperty('--d', String(d));
      card.style.setProperty('--a', String(Math.min(a, 2)));
      card.classList.toggle('on', d === 0);
      card.classList.toggle('far', a > 1);
      card.tabIndex = d === 0 ? 0 : -1;
      if (a > 1) card.setAttribute('aria-hidden', 'true'); else card.removeAttribute('aria-hidden');
    });
    Array.prototype.forEach.call(dots.children, function (dot, i) {
      dot.classList.toggle('on', i === idx);
    });
  }

  function focus(i) {
    idx = ((i % GROUPS.length) + GROUPS.length) % GROUPS.length;
    layout();
  }

  function enter(id) {
    var all = items(id);
    var last = readState()['last_' + id];
    var target = all.filter(function (b) { return b.getAttribute('data-view') === last; })[0] ||
      released(all)[0] || all[0];
    setGroup(id);
    body.classList.remove('hub-mode');
    if (target) target.click();
  }

  function areaOf(name) {
    var navs = rail.querySelectorAll('nav[data-group]');
    for (var i = 0; i < navs.length; i++) {
      var btns = navs[i].querySelectorAll('.product[data-view]');
      for (var j = 0; j < btns.length; j++) {
        if (btns[j].getAttribute('data-view') === name) return navs[i].getAttribute('data-group');
      }
    }
    return '';
  }

  window.showView = function (name) {
    if (name === 'hub') {
      body.classList.add('hub-mode');
      baseShow('hub');
      layout();
      requestAnimationFrame(function () { stage.focus({ preventScroll: true }); });
      return;
    }
    body.classList.remove('hub-mode');
    var area = areaOf(name);
    if (area) {
      if (area !== group) setGroup(area);
      var f = {};
      f['last_' + area] = name;
      writeState(f);
    } else if (!group) {
      setGroup('tools');
    }
    baseShow(name);
  };

  document.addEventListener('keydown', function (e) {
    if (!body.classList.contains('hub-mode')) return;
    var t = e.target;
    if (t && t.closest && t.closest('input, textarea, select')) return;
    if (e.key === 'ArrowLeft') { focus(idx - 1); e.preventDefault(); }
    else if (e.key === 'ArrowRight') { focus(idx + 1); e.preventDefault(); }
    else if (e.key === 'Enter') {
      if (t && t.closest && t.closest('.hub-card')) return;
      enter(GROUPS[idx].id);
      e.preventDefault();
    }
  });

  stage.addEventListener('wheel', function (e) {
    var v = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
    var now = performance.now();
    // Only a step taken holds the page still; an ignored event scrolls as usual.
    if (Math.abs(v) < 8 || now - lastWheel < 380) return;
    lastWheel = now;
    focus(v > 0 ? idx + 1 : idx - 1);
    e.preventDefault();
  }, { passive: false });

  document.getElementById('hub-prev').addEventListener('click', function () { focus(idx - 1); });
  document.getElementById('hub-next').addEventListener('click', function () { focus(idx + 1); });
  document.getElementById('rail-home').addEventListener('click', function () { showView('hub'); });

  var pendingCheck = 0;
  new MutationObserver(function () {
    if (pendingCheck) cancelAnimationFrame(pendingCheck);
    pendingCheck = requestAnimationFrame(function () {
      pendingCheck = 0;
      var sig = signature();
      if (sig !== lastSig) { lastSig = sig; build(); }
    });
  }).observe(rail, { childList: true, subtree: true });

  var stored = readState().group;
  var at = GROUPS.map(function (g) { return g.id; }).indexOf(stored);
  idx = at < 0 ? 0 : at;
  lastSig = signature();
  build();
  showView('hub');
  document.documentElement.removeAttribute('data-booting');
  // The moment the home screen is first drawn, for the start-up benchmark.
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      try { performance.mark('vrn-hub-painted'); } catch (e) { /* older engines */ }
    });
  });
})();
