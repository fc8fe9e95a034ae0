// The community pages: upcoming products, suggestions and reviews. Everything
// that comes from the backend (names, titles, texts, replies) is inserted as
// text, never as HTML: other users write it. Uses the shared helpers and the
// account state (`acct`).

// ---- shared bits -------------------------------------------------------------

var SOON_FALLBACK = [{
  id: 'em-breve-2',
  name: 'Plugin secreto #2',
  tagline: 'Pode ser a sua ideia: as sugestões mais pedidas viram os próximos plugins.',
  coming_soon: true
}];
var soon = SOON_FALLBACK.slice();
var sgKind = 'ideia';
var rvRating = 0;

var KIND_LABEL = { ideia: 'Ideia', plugin: 'Plugin novo', bug: 'Bug', outro: 'Outro' };
var SUGGESTION_STATUS = {
  nova: ['recebida', 'off'],
  lida: ['lida pela equipe', 'vio'],
  planejada: ['planejada', 'warn'],
  feita: ['feita!', 'ok'],
  descartada: ['não vai rolar', 'err']
};
var REVIEW_STATUS = {
  pendente: ['em análise', 'warn'],
  aprovada: ['publicada', 'ok'],
  rejeitada: ['não publicada', 'err']
};

function cmErr(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

function statusPill(table, status) {
  var s = status == null ? '' : String(status);
  var hit = Object.prototype.hasOwnProperty.call(table, s) ? table[s] : [s, 'off'];
  return pill(hit[0], hit[1]);
}

function signedIn() {
  return typeof acct !== 'undefined' && !!acct && !!acct.server && !!acct.logged_in;
}

function fmtDate(iso) {
  if (!iso) return '';
  var d = new Date(iso);
  if (isNaN(d.getTime())) return '';
  return d.toLocaleDateString('pt-BR', { day: '2-digit', month: 'short', year: 'numeric' });
}

function el(tag, cls, text) {
  var n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

var LOCK_SVG = '<svg viewBox="0 0 24 24"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/></svg>';

function lockIcon(cls) {
  var s = el('span', cls);
  s.innerHTML = LOCK_SVG;  // fixed markup of our own
  return s;
}

function logoImg() {
  var img = document.createElement('img');
  img.className = 'cm-logo';
  img.src = 'assets/logo-mark.png';
  img.alt = '';
  return img;
}

// ---- upcoming products -------------------------------------------------------

function renderSoon() {
  var nav = $('nav-soon'), navCreative = $('nav-soon-creative'), grid = $('soon-list');
  [nav, navCreative, grid].forEach(function (c) { if (c) c.replaceChildren(); });
  var n = 0;
  soon.forEach(function (p, i) {
    var id = String(p.id == null ? '' : p.id);
    var released = Array.prototype.some.call(document.querySelectorAll('.rail .product[data-view]'), function (b) {
      return b.getAttribute('data-view') === id && !b.classList.contains('soon');
    });
    if (released) return;
    n++;
    var name = p.name == null ? '' : String(p.name);
    var target = $('view-' + id) ? id : 'soon';
    var btn = el('button', 'product soon');
    btn.type = 'button';
    btn.setAttribute('data-view', target);
    btn.appendChild(lockIcon('ico'));
    var txt = el('span', 'product-text');
    txt.appendChild(el('span', 'product-name', name));
    btn.appendChild(txt);
    btn.appendChild(el('span', 'chip-soon', 'em breve'));
    var into = p.bundle_id === 'lumbrex' ? navCreative : nav;
    if (into) into.appendChild(btn);

    var card = el('div', 'soon-card glass card tilt');
    card.style.animation = 'rise 0.6s var(--ease-out, ease-out) ' + (0.1 + i * 0.08).toFixed(2) + 's both';
    card.appendChild(el('div', 'halo'));
    card.appendChild(lockIcon('soon-lock'));
    var h = el('h3', 'glitch', name);
    h.setAttribute('data-text', name);
    card.appendChild(h);
    card.appendChild(el('p', 'soon-tag', p.tagline ? String(p.tagline) : 'Em desenvolvimento.'));
    var chip = p.bundle_id === 'lumbrex' ? 'em breve · no Lumbrex'
      : p.kind === 'special' ? 'em breve · especial (vendido à parte)' : 'em breve · incluso no plano';
    card.appendChild(el('span', 'chip', chip));
    if (grid) grid.appendChild(card);
  });
  var more = el('div', 'soon-card glass card tilt soon-next');
  more.style.animation = 'rise 0.6s var(--ease-out, ease-out) ' + (0.1 + soon.length * 0.08).toFixed(2) + 's both';
  more.appendChild(el('div', 'halo'));
  more.appendChild(el('span', 'soon-plus', '+'));
  more.appendChild(el('h3', null, 'O próximo é seu?'));
  more.appendChild(el('p', 'soon-tag', 'Conta qual plugin faria diferença no seu dia. As ideias mais pedidas entram na fila.'));
  var go = el('button', 'btn small ghost', 'Mandar ideia');
  go.type = 'button';
  go.setAttribute('data-goto', 'suggest');
  more.appendChild(go);
  if (grid) grid.appendChild(more);
}

// The Vorideze (slug "datamosh") has its own page: never list it as upcoming.
function isReleasedDatamosh(p) {
  return p.id === 'datamosh' || String(p.name == null ? '' : p.name).toLowerCase().indexOf('vorideze') >= 0;
}

async function loadSoon() {
  try {
    var rows = await invoke('community_products');
    if (Array.isArray(rows)) {
      var keep = rows.filter(function (p) {
        return p && typeof p === 'object' && p.coming_soon === true && !isReleasedDatamosh(p);
      });
      if (keep.length > 0) soon = keep;
    }
  } catch (e) { /* the current list stays */ }
  renderSoon();
}

// ---- suggestions -----------------------------------------------------------------

function needAccount(container, what) {
  container.replaceChildren();
  var li = el('li', 'cm-need');
  li.appendChild(logoImg());
  var server = typeof acct !== 'undefined' && acct && acct.server;
  li.appendChild(el('span', null, server ? 'Entre na sua conta para ' + what + '.'
    : 'Disponível na versão com conta Varnotto (' + what + ').'));
  container.appendChild(li);
}

function mutedItem(list, text) {
  list.replaceChildren(el('li', 'muted', text));
}

async function loadSuggestions() {
  var list = $('sg-list');
  if (!signedIn()) { needAccount(list, 'mandar e acompanhar sugestões'); return; }
  var rows;
  try {
    rows = await invoke('community_my_suggestions');
  } catch (e) {
    mutedItem(list, cmErr(e));
    return;
  }
  if (!Array.isArray(rows) || rows.length === 0) {
    mutedItem(list, 'Nada por aqui ainda. A primeira ideia é sua!');
    return;
  }
  list.replaceChildren();
  rows.forEach(function (r, i) {
    var li = el('li', 'sg-item');
    li.style.animationDelay = (i * 0.04).toFixed(2) + 's';
    var head = el('div', 'sg-item-head');
    var kind = r.kind == null ? '' : String(r.kind);
    var label = Object.prototype.hasOwnProperty.call(KIND_LABEL, kind) ? KIND_LABEL[kind] : kind;
    head.appendChild(el('span', 'sg-meta', [label, fmtDate(r.created_at)].join(' · ')));
    head.appendChild(statusPill(SUGGESTION_STATUS, r.status));
    li.appendChild(head);
    li.appendChild(el('p', 'sg-msg', r.message == null ? '' : r.message));
    if (r.admin_note) li.appendChild(el('p', 'sg-note', 'Equipe Ombrevale: ' + r.admin_note));
    list.appendChild(li);
  });
}

// ---- reviews ---------------------------------------------------------------------

function starsEl(n, cls) {
  var wrap = el('span', 'stars' + (cls ? ' ' + cls : ''));
  var lit = Math.floor(Number(n) + 0.5);
  for (var k = 1; k <= 5; k++) wrap.appendChild(el('i', k <= lit ? 'on' : null, '★'));
  return wrap;
}

function fmtAverage(avg) {
  var v = Math.floor(Number(avg) * 10 + 0.5 + 1e-9) / 10;
  return decimalText(v, 1);
}

function markPicker(v, cls) {
  document.querySelectorAll('#rv-stars [data-v]').forEach(function (b) {
    b.classList.toggle(cls, Number(b.getAttribute('data-v')) <= v);
  });
}

// The first letter or digit of a name, upper-cased; a name that begins with
// a symbol does not get the symbol as its face.
function avatarLetter(name) {
  var m = /[\p{L}\p{N}]/u.exec(name);
  return m ? m[0].toUpperCase() : '?';
}

async function loadReviews() {
  var res = { list: null, stats: null, mine: null };
  if (typeof acct !== 'undefined' && acct && acct.server) {
    try {
      var got = await invoke('community_reviews', { product: 'zeze-rera' });
      if (got && typeof got === 'object') res = got;
    } catch (e) {
      toast(cmErr(e), true);
    }
  }
  var stats = res.stats && typeof res.stats === 'object' ? res.stats : null;
  $('rv-avg').textContent = stats ? fmtAverage(stats.average) : '—';
  // No average yet: a quiet dash, not a big bold bar.
  $('rv-avg').classList.toggle('none', !stats);
  $('rv-avg-stars').replaceChildren(starsEl(stats ? Number(stats.average) : 0, 'big'));
  var total = stats ? Number(stats.total) : 0;
  $('rv-total').textContent = !stats ? 'sem reviews ainda' : total === 1 ? total + ' review' : total + ' reviews';

  var mine = res.mine && typeof res.mine === 'object' ? res.mine : null;
  var st = $('rv-status');
  if (mine) {
    var hit = Object.prototype.hasOwnProperty.call(REVIEW_STATUS, String(mine.status)) ? REVIEW_STATUS[mine.status]
      : [mine.status == null ? '' : String(mine.status), 'off'];
    st.textContent = hit[0];
    st.className = 'pill ' + hit[1];
    st.hidden = false;
    rvRating = Number(mine.rating) || 0;
    $('rv-name').value = mine.display_name == null ? '' : String(mine.display_name);
    $('rv-title').value = mine.title == null ? '' : String(mine.title);
    $('rv-body').value = mine.body == null ? '' : String(mine.body);
    $('rv-send').textContent = 'Atualizar review';
  } else {
    st.hidden = true;
    var nameField = $('rv-name');
    if (!nameField.value && typeof acct !== 'undefined' && acct && acct.email) {
      nameField.value = Array.from(String(acct.email).split('@')[0]).slice(0, 40).join('');
    }
  }
  $('rv-reply').textContent = mine && mine.reply ? 'Resposta da equipe: ' + mine.reply : '';
  markPicker(rvRating, 'on');

  var list = $('rv-list');
  list.replaceChildren();
  var slot = $('rv-empty');
  slot.replaceChildren();
  var rows = Array.isArray(res.list) ? res.list : [];
  if (rows.length === 0) {
    // Said where the missing average is, not below the whole form.
    var empty = el('div', 'review-empty');
    empty.appendChild(logoImg());
    empty.appendChild(el('p', null, typeof acct !== 'undefined' && acct && acct.server
      ? 'Ainda não tem review publicada. Seja o primeiro!' : 'Reviews aparecem na versão com conta Varnotto.'));
    slot.appendChild(empty);
    return;
  }
  rows.forEach(function (r, i) {
    var card = el('article', 'review glass card tilt');
    card.style.animation = 'rise 0.5s var(--ease-out, ease-out) ' + (i * 0.05).toFixed(2) + 's both';
    var head = el('div', 'review-head');
    var name = r.display_name == null ? '' : String(r.display_name);
    head.appendChild(el('span', 'review-avatar', avatarLetter(name)));
    var who = el('div', 'review-who');
    who.appendChild(el('b', null, name));
    who.appendChild(el('span', 'review-date', fmtDate(r.created_at)));
    head.appendChild(who);
    head.appendChild(starsEl(r.rating, null));
    card.appendChild(head);
    if (r.title) card.appendChild(el('h3', 'review-title', r.title));
    card.appendChild(el('p', 'review-body', r.body == null ? '' : r.body));
    if (r.reply) card.appendChild(el('p', 'review-reply', 'Equipe Ombrevale: ' + r.reply));
    list.appendChild(card);
  });
}

// ---- wiring ------------------------------------------------------------------------

(function () {
  var kinds = $('sg-kind');
  kinds.addEventListener('click', function (e) {
    var b = e.target instanceof Element ? e.target.closest('[data-v]') : null;
    if (!b) return;
    sgKind = b.getAttribute('data-v');
    kinds.querySelectorAll('[data-v]').forEach(function (c) { c.classList.toggle('on', c === b); });
  });

  var text = $('sg-text');
  text.addEventListener('input', function () { $('sg-count').textContent = text.value.length + ' / 4000'; });
  $('sg-refresh').addEventListener('click', function () { loadSuggestions(); });

  $('sg-form').addEventListener('submit', async function (e) {
    e.preventDefault();
    if (!signedIn()) { toast('Entre na sua conta para mandar sugestões.', true); return; }
    var send = $('sg-send');
    send.disabled = true;
    try {
      var msg = await invoke('community_suggest', { kind: sgKind, message: text.value });
      toast(msg);
      text.value = '';
      $('sg-count').textContent = '0 / 4000';
      loadSuggestions();
    } catch (err) {
      toast(cmErr(err), true);
    } finally {
      send.disabled = false;
    }
  });

  var stars = $('rv-stars');
  stars.querySelectorAll('[data-v]').forEach(function (b) {
    var v = Number(b.getAttribute('data-v'));
    b.addEventListener('mouseenter', function () { markPicker(v, 'hover'); });
    b.addEventListener('mouseleave', function () { markPicker(0, 'hover'); });
    b.addEventListener('click', function () {
      rvRating = v;
      markPicker(v, 'on');
      stars.querySelectorAll('[data-v]').forEach(function (s) {
        var k = Number(s.getAttribute('data-v'));
        if (k > v) return;
        s.classList.remove('pop');
        void s.offsetWidth;  // restarts the animation
        s.style.animationDelay = ((k - 1) * 0.05).toFixed(2) + 's';
        s.classList.add('pop');
      });
    });
  });

  $('rv-form').addEventListener('submit', async function (e) {
    e.preventDefault();
    if (!signedIn()) { toast('Entre na sua conta para publicar uma review.', true); return; }
    var send = $('rv-send');
    send.disabled = true;
    try {
      await invoke('community_save_review', {
        product: 'zeze-rera', rating: rvRating,
        title: $('rv-title').value, body: $('rv-body').value, name: $('rv-name').value
      });
      toast('Review enviada! Ela aparece aqui depois de uma olhada rápida da equipe.');
      loadReviews();
    } catch (err) {
      toast(cmErr(err), true);
    } finally {
      send.disabled = false;
    }
  });

  renderSoon();
  loadSoon();
})();
