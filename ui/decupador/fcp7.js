// The FCP7 XML writer (Premiere Pro, DaVinci Resolve). Uses edit-list.js.
(function (DC) {
  'use strict';
  var hostRate = DC.hostRate, tcToFrames = DC.tcToFrames, hostFrames = DC.hostFrames;
  var layout = DC.layout, markerName = DC.markerName, markerNote = DC.markerNote, fileUrl = DC.fileUrl, tag = DC.tag,
      flat = DC.flat, el = DC.el;

  function fcp7Rate(r) { return tag('rate', el('timebase', r.tb) + el('ntsc', r.ntsc ? 'TRUE' : 'FALSE')); }

  function buildFcp7(name, markers, gap) {
    var L = layout(gap), sr = L.sr;
    var fileIds = new Map();
    var trackCount = {}, audioCount = 0;
    var numbered = L.items.map(function (it, k) {
      trackCount[it.trk] = (trackCount[it.trk] || 0) + 1;
      return { it: it, n: k + 1, clipIndex: trackCount[it.trk], audioIndex: it.audio ? ++audioCount : 0 };
    });

    function fileEl(src) {
      var id = fileIds.get(src.path);
      if (id) return '<file id="' + id + '"/>';
      id = 'file-' + (fileIds.size + 1);
      fileIds.set(src.path, id);
      var a = src.a, r = hostRate(a);
      var tc = typeof a.timecode === 'string' && a.timecode ? a.timecode : '00:00:00:00';
      var audio = '';
      if (a.audio !== 0) {
        var ch = a.audio == null ? 2 : Math.min(2, Math.max(1, a.audio | 0));
        audio = tag('audio', tag('samplecharacteristics', el('depth', 16) + el('samplerate', a.audioRate || 48000)) + el('channelcount', ch));
      }
      return '<file id="' + id + '">' + el('name', src.name) + el('pathurl', fileUrl(src.path, true)) + fcp7Rate(r) +
        el('duration', hostFrames(a)) +
        tag('timecode', fcp7Rate(r) + el('string', tc) + el('frame', tcToFrames(tc, r)) + el('displayformat', tc.indexOf(';') >= 0 ? 'DF' : 'NDF')) +
        tag('media', tag('video', tag('samplecharacteristics', fcp7Rate(r) + el('width', a.width) + el('height', a.height) +
          el('anamorphic', 'FALSE') + el('pixelaspectratio', 'square'))) + audio) +
        '</file>';
    }

    function common(x) {
      var it = x.it, src = it.src;
      return el('name', src.name) + el('enabled', 'TRUE') + el('duration', hostFrames(src.a)) + fcp7Rate(hostRate(src.a)) +
        el('start', it.pos) + el('end', it.pos + it.len) + el('in', it.inF) + el('out', it.outF);
    }

    function links(x) {
      return tag('link', el('linkclipref', 'clipitem-v' + x.n) + el('mediatype', 'video') + el('trackindex', x.it.trk) + el('clipindex', x.clipIndex)) +
        tag('link', el('linkclipref', 'clipitem-a' + x.n) + el('mediatype', 'audio') + el('trackindex', 1) + el('clipindex', x.audioIndex));
    }

    function track(open, entries) { return open + '\n' + entries.join('\n') + '\n</track>'; }

    var video = '';
    for (var t = 1; t <= L.tracks; t++) {
      var entries = numbered.filter(function (x) { return x.it.trk === t; }).map(function (x) {
        return flat('<clipitem id="clipitem-v' + x.n + '">' + common(x) + fileEl(x.it.src) + (x.it.audio ? links(x) : '') + '</clipitem>');
      });
      L.titles.forEach(function (ti, k) {
        if (ti.trk !== t) return;
        entries.push(flat('<generatoritem id="title-' + (k + 1) + '">' + el('name', ti.text) + el('enabled', 'TRUE') + el('duration', ti.len) +
          fcp7Rate(sr) + el('start', ti.pos) + el('end', ti.pos + ti.len) + el('in', 0) + el('out', ti.len) +
          tag('effect', el('name', 'Text') + el('effectid', 'Text') + el('effectcategory', 'Text') + el('effecttype', 'generator') + el('mediatype', 'video') +
            tag('parameter', el('parameterid', 'str') + el('name', 'Text') + el('value', ti.text)) +
            tag('parameter', el('parameterid', 'fontsize') + el('name', 'Size') + el('value', 42)) +
            tag('parameter', el('parameterid', 'fontcolor') + el('name', 'Font Color') +
              tag('value', el('alpha', 255) + el('red', 255) + el('green', 255) + el('blue', 255)))) +
          '</generatoritem>'));
      });
      video += track(t >= 4 ? '<track>' + el('enabled', 'FALSE') : '<track>', entries);
    }
    var audio = track('<track>', numbered.filter(function (x) { return x.it.audio; }).map(function (x) {
      return flat('<clipitem id="clipitem-a' + x.n + '">' + common(x) + fileEl(x.it.src) +
        tag('sourcetrack', el('mediatype', 'audio') + el('trackindex', 1)) + links(x) + '</clipitem>');
    }));

    var marks = markers ? L.marks.map(function (mk) {
      return flat(tag('marker', el('comment', markerNote(mk.seg)) + el('name', markerName(mk.seg)) + el('in', mk.pos) + el('out', -1)));
    }).join('') : '';

    return '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE xmeml>\n<xmeml version="5">\n' +
      '<sequence id="sequence-1">' + el('name', name) + el('duration', L.total) + fcp7Rate(sr) +
      tag('timecode', fcp7Rate(sr) + el('string', '01:00:00:00') + el('frame', sr.tb * 3600) + el('displayformat', 'NDF')) +
      marks +
      tag('media', tag('video', tag('format', tag('samplecharacteristics', fcp7Rate(sr) + el('width', L.W) + el('height', L.H) +
        el('anamorphic', 'FALSE') + el('pixelaspectratio', 'square'))) + video) + tag('audio', audio)) +
      '</sequence>\n</xmeml>\n';
  }

  Object.assign(DC, { buildFcp7: buildFcp7 });
})(window.DC);
