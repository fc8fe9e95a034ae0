// Zeze Rera status panel for After Effects (Window > OVL Zeze Rera Status.jsx).
// Shows what the plug-in reports in its status files: whether DaVinci Resolve
// is connected and how many frames it has served. Refreshes every 2 s.
(function (thisObj) {
  var root = $.getenv("LOCALAPPDATA") + "/Ombrevale/ZezeRera";

  function readStatus() {
    var out = { connected: false, frames: 0, files: 0 };
    var files = new Folder(root + "/status").getFiles("*.txt");
    for (var i = 0; i < files.length; i++) {
      var f = files[i];
      if (!f.open("r")) continue;
      out.files++;
      while (!f.eof) {
        var line = f.readln();
        var eq = line.indexOf("=");
        if (eq < 0) continue;
        var key = line.substring(0, eq), value = line.substring(eq + 1);
        if (key === "davinci_connections" && parseInt(value, 10) > 0) out.connected = true;
        if (key === "frames_served") out.frames += parseInt(value, 10) || 0;
      }
      f.close();
    }
    return out;
  }

  var panel = thisObj instanceof Panel ? thisObj : new Window("palette", "Zeze Rera", undefined, { resizeable: true });
  panel.orientation = "column";
  panel.alignChildren = ["fill", "top"];
  var state = panel.add("statictext", undefined, "verificando…");
  var frames = panel.add("statictext", undefined, "");

  function refresh() {
    var s = readStatus();
    state.text = s.files === 0 ? "Zeze Rera parado" : s.connected ? "DaVinci Resolve conectado" : "aguardando o DaVinci Resolve";
    frames.text = "frames servidos: " + s.frames;
  }
  refresh();
  app.scheduleTask("$.global.__ovlZezeRefresh && $.global.__ovlZezeRefresh()", 2000, true);
  $.global.__ovlZezeRefresh = refresh;
  if (panel instanceof Window) panel.show(); else panel.layout.layout(true);
})(this);
