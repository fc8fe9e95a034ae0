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

// The glow under the active tab of a tab bar (the Zeze Rera page's tabs):
// it slides to the active tab. Each bar is watched, so the glow follows
// every change of the active tab and every change of the bar's size (a
// resize, the view being shown) and never marks a tab the highlight left.
function tabGlow(root) {
  (root || document).querySelectorAll('.tabs').forEach(placeTabGlow);
}

function placeTabGlow(bar) {
  var active = bar.querySelector('.tab.active, .tab.on, .tab[aria-selected="true"]');
  var glow = bar.querySelector(':scope > .tab-glow');
  if (!glow && active) {
    glow = document.createElement('span');
    glow.className = 'tab-glow';
    glow.setAttribute('aria-hidden', 'true');
    bar.appendChild(glow);
  }
  if (!bar.__vrnGlowWatched) {
    bar.__vrnGlowWatched = true;
    new MutationObserver(function () { placeTabGlow(bar); })
      .observe(bar, { subtree: true, attributes: true, attributeFilter: ['class', 'aria-selected'] });
    if (window.ResizeObserver) new ResizeObserver(function () { placeTabGlow(bar); }).observe(bar);
  }
  if (!glow) return;
  if (!active) {
    glow.style.opacity = '0';
    return;
  }
  glow.style.opacity = active.offsetWidth ? '1' : '0';
  glow.style.transform = 'translateX(' + active.offsetLeft + 'px)';
  glow.style.width = active.offsetWidth + 'px';
}
tabGlow();
window.addEventListener('resize', function () { tabGlow(); });
