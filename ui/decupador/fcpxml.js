// The FCPXML 1.10 writer (Final Cut Pro, DaVinci Resolve), with exact times as
// BigInt fractions. Uses edit-list.js.
(function (DC) {
  'use strict';
  var TITLE_UID = DC.TITLE_UID, S = DC.S, rate = DC.rate, hostRate = DC.hostRate, tcToFrames = DC.tcToFrames, isDrop = DC.isDrop,
      hostFrames = DC.hostFrames;
  var layout = DC.layout, markerName = DC.markerName, markerNote = DC.markerNote, esc = DC.esc, fileUrl = DC.fileUrl,
      flat = DC.flat;

  // Exact times: fractions of seconds in BigInt, reduced.
  function gcd(a, b) {
    if (a < 0n) a = -a;
    if (b < 0n) b = -b;
    while (b) {
      var t = a % b;
      a = b;
      b = t;
    }
    return a;
  }
  function frac(n, d) {
    var g = gcd(n, d) || 1n;
    return { n: n / g, d: d / g };
  }
  function fAdd(x, y) { return frac(x.n * y.d + y.n * x.d, x.d * y.d); }
  function fTime(n, r) { return frac(BigInt(n) * BigInt(r.den), BigInt(r.num)); }
  function fText(x) {
    if (x.n === 0n) return '0s';
    return x.d === 1n ? x.n + 's' : x.n + '/' + x.d + 's';
  }
  function T(n, r) { return fText(fTime(n, r)); }

  function attrs(list) {
    return list.map(function (kv) { return ' ' + kv[0] + '="' + esc(kv[1]) + '"'; }).join('');
  }

  function buildFcpxml(name, markers, gap) {
    var L = layout(gap), sr = L.sr;
    var resources = [], formats = new Map(), assets = new Map(), effectId = null;
    var cuts = S.layout === 'cuts';

    function formatOf(r, W, H) {
      var key = r.num + '/' + r.den + ' ' + W + 'x' + H;
      var id = formats.get(key);
      if (!id) {
        id = 'r' + (formats.size + 1);
        formats.set(key, id);
        resources.push('<format' + attrs([['id', id], ['frameDuration', r.den + '/' + r.num + 's'], ['width', W], ['height', H]]) + '/>');
      }
      return id;
    }
    function assetOf(it) {
      // The format at the clip's own rate (a time-lapse's frame lasts its
      // 2 s), its times in the frames the editors count.
      var src = it.src, a = src.a, r = hostRate(a);
      var fmt = formatOf(rate(a), a.width, a.height);
      var key = (it.audio ? 'a ' : 'v ') + src.path;
      var asset = assets.get(key);
      if (!asset) {
        asset = { id: 'a' + (assets.size + 1), format: fmt };
        assets.set(key, asset);
        var base = src.name.replace(/\.[^.]*$/, '');
        var list = [['id', asset.id], ['name', base], ['start', T(tcToFrames(a.timecode, r), r)], ['duration', T(hostFrames(a), r)],
          ['hasVideo', '1'], ['format', fmt]];
        if (it.audio) {
          list.push(['hasAudio', '1'], ['audioSources', '1'], ['audioChannels', a.audio == null ? 2 : Math.min(2, Math.max(1, a.audio | 0))],
            ['audioRate', a.audioRate || 48000]);
        } else {
          list.push(['hasAudio', '0']);
        }
        resources.push(flat('<asset' + attrs(list) + '>' + '<media-rep' + attrs([['kind', 'original-media'], ['src', fileUrl(src.path, false)]]) + '/></asset>'));
      }
      return asset;
    }

    formatOf(sr, L.W, L.H);

    // The spine: track-1 items, with a gap before any that starts after the
    // end of the one before.
    var spine = [], end = 0;
    L.items.forEach(function (it) {
      if (it.trk !== 1) return;
      if (it.pos > end) spine.push({ gap: true, pos: end, len: it.pos - end, start: fTime(sr.tb * 3600, sr), kids: [] });
      var r = hostRate(it.src.a);
      spine.push({ it: it, pos: it.pos, len: it.len, start: fTime(tcToFrames(it.src.a.timecode, r) + it.inF, r), kids: [], asset: assetOf(it) });
      end = it.pos + it.len;
    });
    // Attached items: the spine element whose half-open span holds the
    // item's position, else the last one.
    function parentOf(pos) {
      for (var i = 0; i < spine.length; i++) {
        if (pos >= spine[i].pos && pos < spine[i].pos + spine[i].len) return spine[i];
      }
      return spine[spine.length - 1];
    }
    L.items.forEach(function (it) {
      if (it.trk !== 1) { var p = parentOf(it.pos); if (p) p.kids.push({ it: it }); }
    });
    L.titles.forEach(function (ti) { var p = parentOf(ti.pos); if (p) p.kids.push({ ti: ti }); });

    var titleNo = 0;
    function offsetIn(parent, pos) { return fText(fAdd(parent.start, fTime(pos - parent.pos, sr))); }
    function clipEl(it, asset, lane, offset, body) {
      var r = hostRate(it.src.a);
      var list = [['ref', asset.id]];
      if (lane) list.push(['lane', lane]);
      list.push(['offset', offset], ['name', it.src.name], ['start', T(tcToFrames(it.src.a.timecode, r) + it.inF, r)],
        ['duration', T(it.len, sr)], ['format', asset.format], ['tcFormat', isDrop(it.src.a) ? 'DF' : 'NDF']);
      return '<asset-clip' + attrs(list) + (body ? '>' + body + '</asset-clip>' : '/>');
    }
    function kidEl(parent, kid) {
      if (kid.it) return clipEl(kid.it, assetOf(kid.it), kid.it.trk - 1, offsetIn(parent, kid.it.pos), '');
      var ti = kid.ti;
      if (!effectId) {
        effectId = 'e' + (resources.length + 1);
        resources.push('<effect' + attrs([['id', effectId], ['name', 'Basic Title'], ['uid', TITLE_UID]]) + '/>');
      }
      var k = ++titleNo;
      return '<title' + attrs([['ref', effectId], ['enabled', '0'], ['lane', ti.trk - 1], ['offset', offsetIn(parent, ti.pos)], ['name', ti.text],
        ['start', '3600s'], ['duration', T(ti.len, sr)]]) + '>' +
        '<text><text-style ref="ts' + k + '">' + esc(ti.text) + '</text-style></text>' +
        '<text-style-def id="ts' + k + '"><text-style font="Helvetica" fontSize="42" fontColor="1 1 1 1"/></text-style-def></title>';
    }
    function markerEl(start, dur, seg) {
      return '<marker' + attrs([['start', start], ['duration', dur], ['value', markerName(seg)], ['note', markerNote(seg)]]) + '/>';
    }

    var lines = spine.map(function (sp) {
      var kids = sp.kids.map(function (kid) { return kidEl(sp, kid); }).join('');
      if (sp.gap) {
        return flat('<gap' + attrs([['name', 'Respiro'], ['offset', T(sp.pos, sr)], ['start', fText(sp.start)], ['duration', T(sp.len, sr)]]) +
          (kids ? '>' + kids + '</gap>' : '/>'));
      }
      var marks = '';
      if (markers && cuts && sp.it.seg) {
        marks = markerEl(fText(sp.start), T(1, hostRate(sp.it.src.a)), sp.it.seg);
      } else if (markers && !cuts) {
        L.marks.forEach(function (mk) {
          if (mk.pos >= sp.pos && mk.pos < sp.pos + sp.len) marks += markerEl(offsetIn(sp, mk.pos), T(1, sr), mk.seg);
        });
      }
      return flat(clipEl(sp.it, sp.asset, 0, T(sp.pos, sr), kids + marks));
    });

    return '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE fcpxml>\n<fcpxml version="1.10">\n' +
      '<resources>\n' + resources.join('\n') + '\n</resources>\n' +
      '<library><event name="Rivivuzev"><project' + attrs([['name', name]]) + '><sequence' +
      attrs([['format', 'r1'], ['duration', T(L.total, sr)], ['tcStart', T(sr.tb * 3600, sr)], ['tcFormat', 'NDF']]) + '><spine>\n' +
      lines.join('\n') + '\n</spine></sequence></project></event></library>\n</fcpxml>\n';
  }

  Object.assign(DC, { buildFcpxml: buildFcpxml });
})(window.DC);
