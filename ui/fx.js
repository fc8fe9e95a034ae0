// Wordmarks drawn letter by letter, and the idle state of the window.
function vrnBuildWordmarks(root) {
  (root || document).querySelectorAll('.wordmark').forEach(function (el) {
    var text = el.getAttribute('data-text');
    if (text == null) return;
    el.textContent = '';
    el.setAttribute('aria-label', text);
    Array.from(text).forEach(function (ch, i) {
      var span = document.createElement('span');
      if (ch === ' ') {
        span.className = 'wm-space';
      } else {
        span.className = 'wm-letter';
        span.textContent = ch;
      }
      span.setAttribute('aria-hidden', 'true');
      span.style.setProperty('--i', String(i));
      el.appendChild(span);
    });
  });
}

(function () {
  vrnBuildWordmarks(document);
  function idle() {
    var off = document.hidden || !document.hasFocus();
    document.body.classList.toggle('idle', off);
  }
  window.addEventListener('focus', idle);
  window.addEventListener('blur', idle);
  document.addEventListener('visibilitychange', idle);
  idle();
})();
