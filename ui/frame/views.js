// The view switcher: which section shows, which rail entry is lit, and the
// clicks on rail entries and on anything that names a view (data-goto).
// Uses the community pages' loaders and the live page's tab glow by name.

function showView(name) {
  document.querySelectorAll('.view').forEach(function (v) {
    v.classList.toggle('active', v.id === 'view-' + name);
  });
  document.querySelectorAll('.rail .product').forEach(function (b) {
    b.classList.toggle('active', b.getAttribute('data-view') === name);
  });
  var chip = $('account-chip');
  if (chip) chip.classList.toggle('active', name === 'account');
  var main = $('main');
  if (main) main.scrollTop = 0;
  if (name === 'suggest') loadSuggestions();
  else if (name === 'reviews') loadReviews();
  else if (name === 'live' && typeof tabGlow === 'function') requestAnimationFrame(function () { tabGlow(); });
}

document.addEventListener('click', function (e) {
  var t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  var btn = t.closest('.rail .product[data-view]');
  if (btn) { showView(btn.getAttribute('data-view')); return; }
  var go = t.closest('[data-goto]');
  if (go) { showView(go.getAttribute('data-goto')); return; }
  var tab = t.closest('#view-live .tab');
  if (tab) {
    var live = $('view-live');
    if (live && !live.classList.contains('active')) showView('live');
  }
});
