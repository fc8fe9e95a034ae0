// The light studio lives in an inline frame; WebGL and path tracing are
// heavy, so the frame gets its page only when the rail entry is first used.
(function () {
  'use strict';
  var entry = document.querySelector('.product[data-view="orlumen"]');
  var frame = document.getElementById('orlumen-frame');
  if (!entry || !frame) return;
  entry.addEventListener('click', function () {
    if (!frame.getAttribute('src')) frame.setAttribute('src', 'orlumen/index.html');
  });
})();
