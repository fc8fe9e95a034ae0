// The tabs of the effect pages' side panel: one pane shows at a time.
(function () {
  document.querySelectorAll('.st-panel').forEach(function (panel) {
    var bar = panel.querySelector('.st-tabs');
    if (!bar) return;
    var tabs = Array.prototype.slice.call(bar.querySelectorAll('[data-sttab]'));
    tabs.forEach(function (tab, i) {
      if (i === 0) tab.classList.add('on');
      tab.addEventListener('click', function () {
        var key = tab.getAttribute('data-sttab');
        tabs.forEach(function (t) { t.classList.toggle('on', t === tab); });
        panel.querySelectorAll('.st-pane').forEach(function (pane) {
          pane.classList.toggle('on', pane.getAttribute('data-stpane') === key);
        });
        panel.scrollTop = 0;
      });
    });
  });
})();
