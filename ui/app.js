// Shared page helpers: every later script uses these globals.

// Calls a core command. Resolves with its result, rejects with its error
// (a text, or an object for the studio's proxy commands).
function invoke(cmd, args) {
  return window.__VRN__.invoke(cmd, args === undefined ? {} : args);
}

function $(id) {
  return document.getElementById(id);
}

var _toastTimer = null;
function toast(msg, isErr) {
  var el = $('toast');
  if (!el) return;
  el.textContent = String(msg);
  el.classList.toggle('err', !!isErr);
  el.classList.add('show');
  if (_toastTimer) clearTimeout(_toastTimer);
  _toastTimer = setTimeout(function () {
    el.classList.remove('show');
    _toastTimer = null;
  }, isErr ? 7000 : 3500);
}

function pill(text, kind) {
  var el = document.createElement('span');
  el.className = 'pill' + (kind ? ' ' + kind : '');
  el.textContent = String(text);
  return el;
}

// Install state -> [label, pill kind]. A state missing here shows as "?" off.
var STATE_LABEL = {
  atualizado: ['instalado', 'ok'],
  desatualizado: ['desatualizado', 'warn'],
  ausente: ['não instalado', 'off'],
  desconhecido: ['?', 'off']
};

function stateLabel(state) {
  return Object.prototype.hasOwnProperty.call(STATE_LABEL, state) ? STATE_LABEL[state] : ['?', 'off'];
}

// The area pages below come in at build time, each from its own part file.
//#include parts/live.js
//#include parts/account.js
//#include parts/auth.js
//#include parts/community.js
//#include parts/scripts.js
//#include parts/update.js
//#include parts/effects.js
//#include parts/fxlooks.js
