// The theme picker in the account view's "Aparência" card; the stored theme
// is read before the first paint by theme-boot.js.
(function () {
  var pick = document.getElementById('theme-pick');
  if (!pick) return;
  var buttons = Array.prototype.slice.call(pick.querySelectorAll('[data-theme]'));
  function current() {
    return document.documentElement.getAttribute('data-theme') || 'rosa';
  }
  function sync() {
    var cur = current();
    buttons.forEach(function (b) {
      b.setAttribute('aria-checked', b.getAttribute('data-theme') === cur ? 'true' : 'false');
    });
  }
  buttons.forEach(function (b) {
    b.addEventListener('click', function () {
      var key = b.getAttribute('data-theme');
      if (key === 'rosa') document.documentElement.removeAttribute('data-theme');
      else document.documentElement.setAttribute('data-theme', key);
      try { localStorage.setItem('vrn-theme', key); } catch (e) { /* lasts until the window closes */ }
      sync();
    });
  });
  sync();
})();
