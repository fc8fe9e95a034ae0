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
