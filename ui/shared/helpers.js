// Helpers every page script uses, as globals: the core's commands, element
// lookup, state pills. Needs only the page bridge (window.__VRN__).

// Calls a core command. Resolves with its result, rejects with its error
// (a text, or an object for the studio's proxy commands).
function invoke(cmd, args) {
  return window.__VRN__.invoke(cmd, args === undefined ? {} : args);
}

function $(id) {
  return document.getElementById(id);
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
