// Wordmarks drawn letter by letter: each letter its own span, so the frame's
// styles can animate them one after another (--i).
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

vrnBuildWordmarks(document);
