// The stabilization test dialog: the stretch around the cursor measured and
// rendered with the shared settings, rerun after a rest. Uses stabilize.js and
// dialogs.js.
(function (DC) {
  'use strict';
  var P = DC.page;
  if (!P) return;
  var S = DC.S, pct = DC.pct, num = DC.num, clamp = DC.clamp;
  var hooks = DC.hooks;
  var stabParams = DC.stabParams, testRange = DC.testRange, testSize = DC.testSize, testSubtitle = DC.testSubtitle,
      testCropText = DC.testCropText, testNote = DC.testNote, testHint = DC.testHint;
  var bridge = P.bridge, errText = P.errText, setText = P.setText, curClip = P.curClip, curSample = P.curSample,
      E = P.E;
  var stopPlay = P.stopPlay;
  var fadeIn = P.fadeIn, fadeOut = P.fadeOut, whileListening = P.whileListening, noop = P.noop,
      cancelStab = P.cancelStab, ST = P.ST, bindStabControls = P.bindStabControls,
      drawStabControls = P.drawStabControls;

  // ---- stabilization test
  var TS = { range: null, busy: false, again: false, timer: 0, open: false };
  var TE = {};
  ['sub', 'view', 'video', 'label-a', 'label-b', 'wait', 'wait-fill', 'wait-text', 'crop-text', 'note', 'mode', 'smooth',
    'smooth-v', 'crop', 'crop-v', 'use', 'hint', 'close'].forEach(function (id) { TE[id] = $('dc-st-' + id); });
  TE.modal = $('dc-st-modal');

  hooks.stabTestUpdate = function () {
    var c = curClip(), btn = E['stab-test'];
    btn.disabled = !(P.stabPresent && c && c.a);
    btn.title = P.stabPresent
      ? 'Mede o movimento do trecho atual e mostra o original e o estabilizado lado a lado (Zarazeradu)'
      : 'Baixe o Zarazeradu na aba dele para testar aqui.';
  };

  function showWait(f, text) {
    TE.wait.hidden = false;
    TE['wait-fill'].style.width = clamp(f, 0, 1) * 100 + '%';
    setText(TE['wait-text'], text);
  }
  function dropTestVideo() {
    var v = TE.video;
    v.pause();
    v.removeAttribute('src');
    v.load();
    v.hidden = true;
    TE['label-a'].hidden = true;
    TE['label-b'].hidden = true;
  }
  function renderTestControls() {
    drawStabControls(TE.mode, TE.smooth, TE['smooth-v'], TE.crop, TE['crop-v']);
    TE.smooth.disabled = ST.mode === 1;
    TE.use.disabled = ST.on || !TS.range || !TS.range.clip.root;
    setText(TE.use, ST.on ? 'Estabilização ligada na exportação' : 'Estabilizar na exportação');
    setText(TE.hint, testHint(TS.range));
  }

  hooks.openStabTest = function () {
    var c = curClip(), s = curSample();
    if (!c || !s) return;
    TS.range = testRange(S.cur.c, s.f);
    stopPlay();
    var size = testSize(c.a);
    TE.view.style.aspectRatio = 2 * size.w + 8 + ' / ' + size.h;
    setText(TE.sub, testSubtitle(TS.range));
    dropTestVideo();
    setText(TE['crop-text'], '—');
    TE['crop-text'].classList.remove('warn');
    setText(TE.note, '');
    renderTestControls();
    TS.open = true;
    fadeIn(TE.modal);
    runStabTest();
  };

  async function runStabTest() {
    if (!TS.range) return;
    if (TS.busy) {
      TS.again = true;
      cancelStab();
      return;
    }
    TS.busy = true;
    showWait(0, 'Medindo o movimento…');
    var range = TS.range, res = null, err = null;
    try {
      res = await whileListening({
        'sz-test-progress': function (p) {
          if (!Array.isArray(p)) return;
          var total = num(p[2]), f = total ? num(p[1]) / total : 0;
          if (num(p[0]) === 0) showWait(0.3 * f, 'Medindo o movimento ' + pct(f) + '%');
          else showWait(0.3 + 0.7 * f, 'Montando o teste ' + pct(f) + '%');
        },
      }, function () {
        return invoke('sz_test', { path: range.clip.path, from: range.from, to: range.to, params: stabParams(ST) });
      });
    } catch (e) {
      err = errText(e);
    }
    TS.busy = false;
    if (TS.again) {
      TS.again = false;
      runStabTest();
      return;
    }
    if (!TS.open) return;
    if (err != null) {
      showWait(0, err === 'cancelado' ? 'Cancelado.' : err);
      return;
    }
    res = res && typeof res === 'object' ? res : {};
    TE.wait.hidden = true;
    var v = TE.video, file = String(res.video);
    v.muted = true;
    v.loop = true;
    v.src = bridge ? bridge.convertFileSrc(file) : file;
    v.hidden = false;
    TE['label-a'].hidden = false;
    TE['label-b'].hidden = false;
    var played = v.play();
    if (played && played.catch) played.catch(noop);
    setText(TE['crop-text'], testCropText(res));
    TE['crop-text'].classList.toggle('warn', !res.reliable);
    setText(TE.note, testNote(res));
  }

  // A setting changed in the test: the test runs again once the changes
  // have rested for 250 ms.
  function testSettingChanged() {
    renderTestControls();
    clearTimeout(TS.timer);
    TS.timer = setTimeout(function () {
      TS.timer = 0;
      runStabTest();
    }, 250);
  }
  bindStabControls(TE.mode, TE.smooth, TE.crop, testSettingChanged);
  TE.use.addEventListener('click', function () {
    ST.on = true;
    toast('Estabilização ligada: os trechos saem estabilizados na exportação.');
    renderTestControls();
  });
  TE.close.addEventListener('click', function () {
    if (TS.busy) cancelStab();
    // Nothing more runs for a closed dialog.
    TS.again = false;
    clearTimeout(TS.timer);
    TS.timer = 0;
    dropTestVideo();
    TS.open = false;
    fadeOut(TE.modal);
  });

  Object.assign(P, { TS: TS, runStabTest: runStabTest });
})(window.DC);
