// The window's idle state: while it is hidden or unfocused the body carries
// `idle`, and the styles pause the animations.
(function () {
  function idle() {
    var off = document.hidden || !document.hasFocus();
    document.body.classList.toggle('idle', off);
  }
  window.addEventListener('focus', idle);
  window.addEventListener('blur', idle);
  document.addEventListener('visibilitychange', idle);
  idle();
})();
