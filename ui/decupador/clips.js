// The clip list: one item per clip, kept and updated in place, with its small
// timeline. Uses the page's pieces and viewing.js.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var max = Math.max;
  var S = DC.S, pct = DC.pct, num = DC.num, clamp = DC.clamp;
  var clipDetails = DC.clipDetails, totalsText = DC.totalsText, firstSample = DC.firstSample;
  var setText = P.setText, make = P.make, E = P.E, fitCanvas = P.fitCanvas, themeColours = P.themeColours;
  var select;
  P.later(function () {
    select = P.select;
  });

  // ---- clip list: one item per clip, kept and updated in place
  var items = new Map();
  var shownItems = typeof IntersectionObserver === 'function' ? new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      var it = e.target.__dcItem;
      if (!it) return;
      it.visible = e.isIntersecting;
      if (it.visible && it.dirty) drawSmall(it);
    });
  }, { root: E.list }) : null;

  function makeItem(c) {
    var li = make('li', 'dc-item');
    var img = make('img', 'dc-poster', null, li);
    img.alt = '';
    var body = make('div', 'dc-item-body', null, li);
    var top = make('div', 'dc-item-top', null, body);
    var name = make('span', 'dc-item-name', null, top);
    var mean = make('span', 'dc-item-mean', null, top);
    var det = make('div', 'dc-item-details', null, body);
    var bar = make('div', 'dc-item-bar', null, body);
    make('div', null, null, bar);
    var cv = make('canvas', 'dc-item-tl', null, body);
    var it = {
      clip: c, li: li, img: img, name: name, mean: mean, det: det, bar: bar, cv: cv, poster: null, visible: !shownItems, dirty: true,
    };
    li.__dcItem = it;
    li.addEventListener('click', function () { clickClip(it.clip); });
    if (shownItems) shownItems.observe(li);
    return it;
  }
  function renderItem(c) {
    var it = items.get(c);
    if (!it) return;
    var det = clipDetails(c);
    var title = c.path + (c.status === 'erro' && c.error ? '\n' + c.error : '');
    var mean = c.a ? pct(c.mean) + '%' : '';
    var hit = !!(c.a && c.segs && c.segs.length);
    // The item's texts and marks change far less often than the scores:
    // the DOM is touched only when something it shows changed.
    var sig = [det, title, c.status, S.clips[S.cur.c] === c, mean, hit, c.progress, c.name].join('\u0000');
    if (it.sig !== sig || it.poster !== c.poster) {
      it.sig = sig;
      setText(it.name, c.name);
      setText(it.det, det);
      if (it.li.title !== title) it.li.title = title;
      it.li.classList.toggle('err', c.status === 'erro');
      it.li.classList.toggle('on', S.clips[S.cur.c] === c);
      if (it.poster !== c.poster) {
        it.poster = c.poster;
        if (c.poster) it.img.src = 'data:image/png;base64,' + c.poster;
        else it.img.removeAttribute('src');
      }
      it.img.classList.toggle('none', !c.poster);
      setText(it.mean, mean);
      it.mean.classList.toggle('hit', hit);
      it.bar.hidden = c.status !== 'analisando';
      if (!it.bar.hidden) it.bar.firstChild.style.width = pct(num(c.progress)) + '%';
      it.cv.hidden = !c.a;
    }
    it.dirty = true;
    if (it.visible) drawSmall(it);
  }
  function renderList() {
    var live = new Set(S.clips);
    items.forEach(function (it, c) {
      if (live.has(c)) return;
      if (shownItems) shownItems.unobserve(it.li);
      it.li.remove();
      items.delete(c);
    });
    var prev = null;
    S.clips.forEach(function (c) {
      var it = items.get(c);
      if (!it) {
        it = makeItem(c);
        items.set(c, it);
      }
      var want = prev ? prev.nextSibling : E.list.firstChild;
      if (want !== it.li) E.list.insertBefore(it.li, want);
      prev = it.li;
      renderItem(c);
    });
    E['list-empty'].hidden = S.clips.length > 0;
    setText(E.count, String(S.clips.length));
    setText(E.totals, totalsText(S.clips));
  }
  function clickClip(c) {
    var ci = S.clips.indexOf(c);
    if (ci < 0) return;
    if (c.a) select(ci, firstSample(c));
    else if (c.status === 'erro') toast('Erro: ' + (c.error || '?'), true);
    else toast('Ainda não analisado.');
  }

  // The list item's small timeline.
  function drawSmall(it) {
    var c = it.clip;
    if (!c.a) { it.dirty = false; return; }
    var g = fitCanvas(it.cv, 1);
    if (!g) return;
    it.dirty = false;
    var ctx = g.ctx, W = g.W, H = g.H, a = c.a, N = a.frames, ss = a.samples;
    var col = P.colours || (P.colours = themeColours());
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = '#1c1c22';
    ctx.fillRect(0, H - 3, W, 3);
    ctx.fillStyle = col.accent;
    (c.segs || []).forEach(function (s) {
      var x = (s.inF / N) * W;
      ctx.fillRect(x, H - 3, max(2, ((s.outF - s.inF) / N) * W), 3);
    });
    if (!ss.length) return;
    ctx.strokeStyle = col.muted;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (var i = 0; i < ss.length; i++) {
      var y = H - 4 - clamp((num(ss[i].score) - 0.3) / 0.7, 0, 1) * (H - 6);
      if (i === 0) ctx.moveTo(0, y);
      else ctx.lineTo((ss[i].f / N) * W, y);
    }
    ctx.stroke();
  }
  function drawAllSmall() {
    items.forEach(function (it) {
      it.dirty = true;
      if (it.visible) drawSmall(it);
    });
  }

  Object.assign(P, { items: items, renderItem: renderItem, renderList: renderList, drawAllSmall: drawAllSmall });
})(window.DC);
