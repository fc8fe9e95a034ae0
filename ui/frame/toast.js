// The frame's toast: one short message at a time at the bottom of the window
// (errors stay longer). Every page reports through it.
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
