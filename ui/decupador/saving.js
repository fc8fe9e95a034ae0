// Saving an edit list through `dc_save`, and the export dialog's summary and
// warnings. Uses the two writers and edit-list.js.
(function (DC) {
  'use strict';
  var BEST = DC.BEST, S = DC.S, mmss = DC.mmss, fileName = DC.fileName, rate = DC.rate, rateText = DC.rateText, varies = DC.varies;
  var usedClips = DC.usedClips;
  var buildFcp7 = DC.buildFcp7;
  var buildFcpxml = DC.buildFcpxml;

  // ---------------------------------------------------------------- saving

  function exportName(text) {
    var s = String(text == null ? '' : text).trim();
    return s || 'Rivivuzev';
  }

  function exportFileName(name, fmt) {
    return name.replace(/[\\/:*?"<>|]+/g, '-') + (fmt === 'fcpxml' ? '.fcpxml' : '.xml');
  }

  // The arguments of `dc_save` for the dialog's fields. `outputs` (segment →
  // `StabilizedOutput`) stands in S.stab for this build only.
  function saveRequest(fmt, nameText, markers, gap, outputs) {
    var name = exportName(nameText);
    var xml = fmt === 'fcpxml';
    S.stab = outputs || null;
    try {
      return {
        content: xml ? buildFcpxml(name, markers, gap) : buildFcp7(name, markers, gap),
        name: exportFileName(name, fmt),
        ext: xml ? 'fcpxml' : 'xml',
        label: xml ? 'FCPXML' : 'FCP7 XML',
      };
    } finally {
      S.stab = null;
    }
  }

  // Builds and saves the edit list: the saved path, null when the user
  // cancelled, false when saving failed (the error is shown).
  function saveExport(fmt, nameText, markers, gap) {
    return saveDocument(saveRequest(fmt, nameText, markers, gap));
  }
  async function saveDocument(req) {
    var path;
    try {
      path = await invoke('dc_save', req);
    } catch (e) {
      toast(typeof e === 'string' ? e : (e && e.message) || String(e), true);
      return false;
    }
    if (!path) return null;
    toast('Exportado: ' + fileName(path));
    return path;
  }

  // The dialog's summary line for the current layout.
  function exportSummary() {
    var used = usedClips();
    if (S.layout === 'cuts') {
      var secs = 0;
      S.segs.forEach(function (s) { var a = S.clips[s.ci].a; secs += DC.secs(a, s.outF) - DC.secs(a, s.inF); });
      return S.segs.length + ' trechos de ' + used.length + ' clipes · ' + mmss(secs) +
        ' no total. Os arquivos originais continuam onde estão (o XML só aponta para eles).';
    }
    var best = S.segs.filter(function (s) { return s.score >= BEST; }).length;
    return used.length + ' clipes inteiros na trilha 1 · ' + best + ' trechos 80%+ na 3 · ' + (S.segs.length - best) +
      ' entre ' + S.thr + '% e 80% na 2 · o que é cada cena na 4 · câmera na 5 (as de texto vêm desligadas para não cobrir a imagem). ' +
      'Os arquivos originais continuam onde estão.';
  }

  // The dialog's warnings over the used clips, one line each.
  function exportChecks() {
    var used = usedClips(), lines = [];
    var noTc = used.filter(function (c) { return typeof c.a.timecode !== 'string' || !c.a.timecode; }).length;
    if (noTc) lines.push(noTc + ' clipe(s) sem timecode no arquivo: entram começando em 00:00:00:00.');
    var rates = [];
    used.forEach(function (c) {
      var t = rateText(rate(c.a));
      if (rates.indexOf(t) < 0) rates.push(t);
    });
    // Rates with a decimal comma are kept apart by semicolons: "25; 29,97".
    if (rates.length > 1) lines.push('Taxas de quadro misturadas (' + rates.join('; ') + '): a sequência usa a mais comum.');
    var vfr = used.filter(function (c) { return varies(c.a); });
    if (vfr.length) {
      lines.push(vfr.length + ' clipe(s) com taxa de quadros variável (' + vfr.map(function (c) { return c.name; }).join(', ') +
        '): confira o primeiro corte de cada um no editor.');
    }
    return lines;
  }

  Object.assign(DC, { exportName: exportName, exportFileName: exportFileName, saveRequest: saveRequest,
    saveExport: saveExport, saveDocument: saveDocument, exportSummary: exportSummary, exportChecks: exportChecks });
})(window.DC);
