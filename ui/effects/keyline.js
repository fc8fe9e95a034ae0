// Keyline: a small keyframe editor under an effect page's frame slider. It
// animates numeric controls over the clip's frames, draws one control's
// curve on a strip, and hands the animation to the renderer as `keys`:
// { <control id>: { ease: bool, k: [[frame, value], ...] } }.
var Keyline = (function () {
  var PAD = 10;

  // The value of a track at a frame (frames between keys may be fractional).
  function valueAt(track, f) {
    if (!track || !Array.isArray(track.k) || !track.k.length) return null;
    var k = track.k;
    if (f <= k[0][0]) return k[0][1];
    if (f >= k[k.length - 1][0]) return k[k.length - 1][1];
    var i = 1;
    while (i < k.length && !(f <= k[i][0])) i++;
    var a = k[i - 1][0], va = k[i - 1][1], b = k[i][0], vb = k[i][1];
    var u = b > a ? (f - a) / (b - a) : 1;
    if (track.ease) u = u * u * (3 - 2 * u);
    return va + (vb - va) * u;
  }

  // A copy of the parameters with every animated control at its value there.
  function paramsAt(params, keys, frame) {
    var out = JSON.parse(JSON.stringify(params || {}));
    Object.keys(keys || {}).forEach(function (id) {
      var v = valueAt(keys[id], frame);
      if (v !== null) out[id] = v;
    });
    return out;
  }

  // The strip's geometry: w and h in CSS pixels, n frames.
  function xOf(f, n, w) { return PAD + f / Math.max(1, n - 1) * (w - 2 * PAD); }
  function frameOf(x, n, w) {
    var t = Math.min(1, Math.max(0, (x - PAD) / (w - 2 * PAD)));
    return Math.round(t * (n - 1));
  }
  function yOf(v, lo, hi, h) { return h - 8 - (v - lo) / ((hi - lo) || 1) * (h - 16); }
  function valueOf(y, lo, hi, h, isInt) {
    var v = lo + (1 - (y - 8) / (h - 16)) * (hi - lo);
    v = Math.min(hi, Math.max(lo, v));
    return isInt ? Math.round(v) : Math.round(v * 1000) / 1000;
  }

  function animatable(c) {
    return (c.type === 'float' || c.type === 'int') && c.group !== 'Range' && c.id !== 'seed';
  }
  function bounds(c) {
    var lo = c.dmin != null ? Number(c.dmin) : Number(c.min);
    var hi = c.dmax != null ? Number(c.dmax) : Number(c.max);
    return [lo, hi];
  }
  function color(name) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || '#ff4fa8';
  }

  function create(opt) {
    var keys = {};
    var selected = null;
    var drag = null;  // { pair, frame0 } while a key is dragged
    var scrubbing = false;

    var box = document.createElement('div');
    box.className = 'kl';
    var head = document.createElement('div');
    head.className = 'kl-head';
    var title = document.createElement('span');
    title.textContent = 'Keyframes';
    var select = document.createElement('select');
    var add = document.createElement('button');
    add.type = 'button';
    add.className = 'btn small';
    var ease = document.createElement('button');
    ease.type = 'button';
    ease.className = 'btn small';
    ease.textContent = 'Suave';
    var clear = document.createElement('button');
    clear.type = 'button';
    clear.className = 'btn small';
    clear.textContent = 'Limpar';
    var valueText = document.createElement('span');
    valueText.className = 'kl-value';
    [title, select, add, ease, clear, valueText].forEach(function (e) { head.appendChild(e); });
    var canvas = document.createElement('canvas');
    canvas.className = 'kl-strip';
    var hint = document.createElement('p');
    hint.className = 'kl-hint';
    hint.textContent = 'Duplo clique na faixa cria um keyframe (a altura é o valor) · arraste os ◆ · ' +
      'botão direito apaga · os sliders do controle animado gravam keyframe no quadro atual.';
    box.appendChild(head);
    box.appendChild(canvas);
    box.appendChild(hint);
    opt.host.parentNode.insertBefore(box, opt.host.nextSibling);

    function controls() { return (opt.specs() || []).filter(animatable); }
    function control(id) { return controls().find(function (c) { return c.id === id; }) || null; }
    function labelOf(c) { return opt.label ? opt.label(c) : String(c.label); }
    function total() { return Math.max(1, Number(opt.total()) || 1); }
    function frame() { return Number(opt.getFrame()) || 0; }
    function track(id) { return keys[id] && Array.isArray(keys[id].k) ? keys[id] : null; }
    function keyAt(id, f) {
      var t = track(id);
      if (!t) return -1;
      for (var i = 0; i < t.k.length; i++) if (t.k[i][0] === f) return i;
      return -1;
    }
    function animated(id) { var t = track(id); return !!t && t.k.length > 0; }
    function prune() {
      Object.keys(keys).forEach(function (id) { if (!animated(id)) delete keys[id]; });
    }
    function put(id, f, v) {
      if (!keys[id]) keys[id] = { ease: false, k: [] };
      var t = keys[id];
      var i = keyAt(id, f);
      if (i >= 0) t.k[i][1] = v;
      else t.k.push([f, v]);
      t.k.sort(function (x, y) { return x[0] - y[0]; });
    }

    function refill() {
      var list = controls();
      select.textContent = '';
      list.forEach(function (c) {
        var o = document.createElement('option');
        o.value = c.id;
        o.textContent = (animated(c.id) ? '◆ ' : '') + labelOf(c);
        select.appendChild(o);
      });
      var ids = list.map(function (c) { return c.id; });
      if (selected === null || ids.indexOf(selected) < 0) {
        selected = ids.indexOf('intensity') >= 0 ? 'intensity' : ids.length ? ids[0] : null;
      }
      select.value = selected === null ? '' : selected;
    }

    function size() {
      var r = canvas.getBoundingClientRect();
      return { w: r.width || canvas.clientWidth || 300, h: r.height || canvas.clientHeight || 74 };
    }

    function draw() {
      var s = size(), w = s.w, h = s.h;
      var dpr = window.devicePixelRatio || 1;
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
      var g = canvas.getContext && canvas.getContext('2d');
      var n = total(), f = frame();
      var c = selected !== null ? control(selected) : null;
      var params = opt.getParams() || {};
      var at = c ? paramsAt(params, keys, f)[c.id] : null;
      add.textContent = c && keyAt(c.id, f) >= 0 ? '◇ Tirar keyframe' : '◆ Keyframe aqui';
      ease.classList.toggle('on', !!(c && track(c.id) && track(c.id).ease));
      valueText.textContent = c ? labelOf(c) + ': ' + (at == null ? '' : c.type === 'int' ? String(Math.round(at)) : decimalText(at, 3)) : '';
      if (!g) return;
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.clearRect(0, 0, w, h);
      g.strokeStyle = color('--line-2');
      g.lineWidth = 1;
      for (var i = 0; i <= 10; i++) {
        var x = xOf(i * (n - 1) / 10, n, w);
        g.beginPath();
        g.moveTo(x, h);
        g.lineTo(x, h - 6);
        g.stroke();
      }
      g.fillStyle = color('--dim');
      Object.keys(keys).forEach(function (id) {
        if (id === selected) return;
        track(id).k.forEach(function (p) {
          g.beginPath();
          g.arc(xOf(p[0], n, w), h - 3, 1.6, 0, Math.PI * 2);
          g.fill();
        });
      });
      if (c) {
        var lb = bounds(c), lo = lb[0], hi = lb[1];
        g.lineWidth = 2;
        g.beginPath();
        if (animated(c.id)) {
          g.strokeStyle = color('--pink');
          var steps = Math.max(2, Math.round(w / 3));
          for (var j = 0; j <= steps; j++) {
            var fr = j * (n - 1) / steps;
            var y = yOf(valueAt(track(c.id), fr), lo, hi, h);
            if (j === 0) g.moveTo(xOf(fr, n, w), y);
            else g.lineTo(xOf(fr, n, w), y);
          }
        } else {
          g.strokeStyle = color('--line-2');
          var base = yOf(Number(params[c.id]) || 0, lo, hi, h);
          g.moveTo(xOf(0, n, w), base);
          g.lineTo(xOf(n - 1, n, w), base);
        }
        g.stroke();
        (track(c.id) ? track(c.id).k : []).forEach(function (p) {
          var r = drag && drag.pair === p ? 7 : 5.5;
          var side = 1.41 * r;
          g.save();
          g.translate(xOf(p[0], n, w), yOf(p[1], lo, hi, h));
          g.rotate(Math.PI / 4);
          g.fillStyle = color('--hot');
          g.strokeStyle = '#000';
          g.lineWidth = 1;
          g.fillRect(-side / 2, -side / 2, side, side);
          g.strokeRect(-side / 2, -side / 2, side, side);
          g.restore();
        });
      }
      g.strokeStyle = color('--hot');
      g.lineWidth = 1;
      var nx = xOf(f, n, w);
      g.beginPath();
      g.moveTo(nx, 0);
      g.lineTo(nx, h);
      g.stroke();
    }

    function change(noRefill) {
      prune();
      if (!noRefill) refill();
      draw();
      if (opt.onChange) opt.onChange();
    }

    function setAtFrame(id, v) {
      put(id, frame(), v);
      change();
    }

    function point(e) {
      var r = canvas.getBoundingClientRect();
      return { x: e.clientX - r.left, y: e.clientY - r.top };
    }
    function hit(p) {
      var c = selected !== null ? control(selected) : null;
      var t = c ? track(c.id) : null;
      if (!t) return null;
      var s = size(), n = total(), lb = bounds(c);
      for (var i = 0; i < t.k.length; i++) {
        var pair = t.k[i];
        if (Math.abs(xOf(pair[0], n, s.w) - p.x) <= 8 && Math.abs(yOf(pair[1], lb[0], lb[1], s.h) - p.y) <= 9) return pair;
      }
      return null;
    }
    function dragTo(p) {
      var c = control(selected);
      var t = track(selected);
      if (!c || !t || !drag) return;
      var s = size(), lb = bounds(c);
      var f = frameOf(p.x, total(), s.w);
      var other = t.k.some(function (x) { return x !== drag.pair && x[0] === f; });
      if (!other) drag.pair[0] = f;
      drag.pair[1] = valueOf(p.y, lb[0], lb[1], s.h, c.type === 'int');
      t.k.sort(function (x, y) { return x[0] - y[0]; });
      draw();
    }

    select.addEventListener('change', function () { selected = select.value || null; draw(); });
    add.addEventListener('click', function () {
      if (selected === null) return;
      var f = frame();
      var i = keyAt(selected, f);
      if (i >= 0) track(selected).k.splice(i, 1);
      else put(selected, f, paramsAt(opt.getParams() || {}, keys, f)[selected]);
      change();
    });
    ease.addEventListener('click', function () {
      if (selected === null) return;
      if (!keys[selected]) keys[selected] = { ease: false, k: [] };
      keys[selected].ease = !keys[selected].ease;
      change(true);
    });
    clear.addEventListener('click', function () {
      if (selected === null) return;
      delete keys[selected];
      change();
    });
    canvas.addEventListener('pointerdown', function (e) {
      if (e.button !== 0) return;
      var p = point(e);
      if (canvas.setPointerCapture) {
        try { canvas.setPointerCapture(e.pointerId); } catch (err) { /* no capture */ }
      }
      var pair = hit(p);
      if (pair) {
        drag = { pair: pair };
        draw();
      } else {
        scrubbing = true;
        opt.setFrame(frameOf(p.x, total(), size().w));
      }
    });
    canvas.addEventListener('pointermove', function (e) {
      if (drag) dragTo(point(e));
      else if (scrubbing) opt.setFrame(frameOf(point(e).x, total(), size().w));
    });
    function end() {
      scrubbing = false;
      if (!drag) return;
      drag = null;
      draw();
      if (opt.onChange) opt.onChange();
    }
    canvas.addEventListener('pointerup', end);
    canvas.addEventListener('pointercancel', end);
    canvas.addEventListener('dblclick', function (e) {
      var c = selected !== null ? control(selected) : null;
      if (!c) return;
      var p = point(e), s = size(), lb = bounds(c);
      put(c.id, frameOf(p.x, total(), s.w), valueOf(p.y, lb[0], lb[1], s.h, c.type === 'int'));
      change();
    });
    canvas.addEventListener('contextmenu', function (e) {
      e.preventDefault();
      var pair = hit(point(e));
      if (!pair) return;
      var t = track(selected);
      t.k.splice(t.k.indexOf(pair), 1);
      change();
    });
    if (typeof ResizeObserver === 'function') new ResizeObserver(function () { draw(); }).observe(canvas);

    var handle = {
      keys: keys,
      draw: draw,
      refresh: function () { refill(); draw(); },
      animated: animated,
      setAtFrame: setAtFrame,
      reset: function () {
        Object.keys(keys).forEach(function (id) { delete keys[id]; });
        refill();
        draw();
      }
    };
    return handle;
  }

  return {
    valueAt: valueAt, paramsAt: paramsAt, create: create,
    xOf: xOf, frameOf: frameOf, yOf: yOf, valueOf: valueOf, animatable: animatable
  };
})();
