// Applies the stored theme before the first paint, so the page never
// flashes the default colours.
(function () {
  try {
    var t = localStorage.getItem('vrn-theme');
    if (t && t !== 'rosa') document.documentElement.setAttribute('data-theme', t);
  } catch (e) { /* storage unavailable: default theme */ }
})();
