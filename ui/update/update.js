// Launcher self-update: the rail chip, the manual checks and the download
// progress; also the page's link buttons and the rail's "Bug" button.

var lnUpdate = null;

function lnErrText(e) {
  return typeof e === 'string' ? e : (e && e.message) || String(e);
}

// The chip's label; made on first use when the rail's markup has none.
function lnChipLabel(text) {
  var label = $('launcher-update-text');
  var chip = $('launcher-update');
  if (!label && chip) {
    label = document.createElement('span');
    label.id = 'launcher-update-text';
    label.textContent = 'Atualizar o Varnotto';
    chip.replaceChildren(label);
  }
  if (label && text != null) label.textContent = text;
}

async function lnCheckUpdate(manual) {
  var offer;
  try {
    offer = await invoke('launcher_update_check', {});
  } catch (e) {
    if (manual) toast(lnErrText(e), true);
    return;
  }
  lnUpdate = offer || null;
  var chip = $('launcher-update');
  // While an install runs the chip shows its progress; a check must not
  // overwrite it.
  var busy = chip && chip.classList.contains('busy');
  if (chip && !busy) chip.hidden = !lnUpdate;
  if (lnUpdate) {
    if (chip && !busy) {
      lnChipLabel('Atualizar para v' + lnUpdate.version);
      chip.title = lnUpdate.notes
        ? 'Novidades: ' + lnUpdate.notes
        : 'Versão nova do Varnotto (você tem a ' + lnUpdate.current + ')';
    }
    if (!manual && typeof updCheck === 'function') updCheck();
  } else if (manual) {
    toast('O Varnotto já está na versão mais nova.');
  }
}

async function lnInstall() {
  var chip = $('launcher-update');
  var offer = lnUpdate;
  if (!offer || !chip || chip.disabled) return;
  var question = 'Atualizar o Varnotto para a versão ' + offer.version + '?';
  if (offer.notes) question += '\n\nNovidades: ' + offer.notes;
  question += '\n\nO Varnotto fecha e abre de novo sozinho. Renders do Vorideze em andamento são cancelados.';
  if (!window.confirm(question)) return;
  chip.disabled = true;
  chip.classList.add('busy');
  lnChipLabel('Baixando…');
  try {
    // On success the launcher ends and this call never answers.
    await invoke('launcher_update_install', {});
  } catch (e) {
    toast(lnErrText(e), true);
    chip.disabled = false;
    chip.classList.remove('busy');
    lnChipLabel('Atualizar para v' + offer.version);
  }
}

function lnOnProgress(ev) {
  var p = ev && ev.payload;
  if (!Array.isArray(p)) return;
  var done = p[0], total = p[1];
  if (done === 'instalando') lnChipLabel('Instalando…');
  else if (total) lnChipLabel('Baixando… ' + Math.round((100 * done) / total) + '%');
  else lnChipLabel('Baixando…');
}

(function lnWire() {
  lnChipLabel(null);
  var chip = $('launcher-update');
  if (chip) chip.addEventListener('click', lnInstall);
  var check = $('btn-check-update');
  if (check) check.addEventListener('click', function () { lnCheckUpdate(true); });
  var version = $('launcher-version');
  if (version) version.addEventListener('dblclick', function () { lnCheckUpdate(true); });
  var logs = $('btn-open-logs-acc');
  if (logs) {
    logs.addEventListener('click', function () {
      invoke('open_logs', {}).catch(function (e) { toast(lnErrText(e), true); });
    });
  }

  // Link buttons anywhere in the page, including ones added later.
  document.addEventListener('click', function (e) {
    var el = e.target && e.target.closest ? e.target.closest('[data-link]') : null;
    if (!el) return;
    e.preventDefault();
    invoke('open_link', { which: el.getAttribute('data-link') }).catch(function (err) {
      toast(lnErrText(err), true);
    });
  });

  var bug = $('btn-report-bug');
  if (bug) {
    bug.addEventListener('click', function () {
      if (typeof showView === 'function') showView('suggest');
      var chipBug = document.querySelector('#sg-kind [data-v="bug"], .sg-kind[data-v="bug"]');
      if (chipBug) chipBug.click();
      var text = $('sg-text');
      if (text) {
        if (!text.value) {
          text.placeholder =
            'O que você fez, o que esperava e o que aconteceu. Se for o Zeze Rera, cole o relatório da aba Diagnóstico.';
        }
        text.focus();
      }
    });
  }

  var bridge = window.__VRN__;
  if (bridge && bridge.listen) bridge.listen('launcher-update-progress', lnOnProgress);

  setTimeout(function () { lnCheckUpdate(false); }, 1500);
  setInterval(function () {
    if (!document.hidden) lnCheckUpdate(false);
  }, 6 * 60 * 60 * 1000);
})();
