// The rail's hover names and the rail drawer of narrow windows.
(function () {
  // Every rail entry names itself on hover: the icon-only rail shows no text,
  // and entries added later (the "em breve" ones) get their name too.
  var rail = document.getElementById('rail');
  function railTitles() {
    rail.querySelectorAll('.product').forEach(function (el) {
      if (el.title) return;
      var name = el.querySelector('.product-name');
      var text = (name || el).textContent.trim();
      if (text) el.title = text;
    });
  }
  if (rail) {
    railTitles();
    new MutationObserver(railTitles).observe(rail, { childList: true, subtree: true });
  }

  var body = document.body;
  function close() { body.classList.remove('rail-open'); }
  var toggle = document.getElementById('rail-toggle');
  if (toggle) toggle.addEventListener('click', function () { body.classList.toggle('rail-open'); });
  var veil = document.getElementById('rail-veil');
  if (veil) veil.addEventListener('click', close);
  var chip = document.getElementById('account-chip');
  if (chip) chip.addEventListener('click', close);
  document.querySelectorAll('.rail .product, .rail .rail-link').forEach(function (el) {
    el.addEventListener('click', close);
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') close();
  });
})();
