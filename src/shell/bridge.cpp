#include "shell/bridge.h"

#include "main/command.h"
#include "main/json_text.h"

namespace vrn::shell {

namespace {
// Frames of another origin never get the bridge; a frame of our own inside
// the window (the light studio) shares the top window's bridge, so answers
// and events for every frame travel through the one channel of the view.
constexpr const char* kBridge = R"JS((function () {
  'use strict';
  if (location.protocol !== 'vrn:' || location.host !== 'app' || window.__VRN__) return;
  var define = function (name, value) {
    Object.defineProperty(window, name, { value: value, enumerable: false, configurable: false, writable: false });
  };
  if (window !== window.top) {
    try {
      var top = window.top.__VRN__;
      if (top && top.__forFrame) define('__VRN__', top.__forFrame(window));
    } catch (e) { /* another origin: no bridge */ }
    return;
  }
  var ASSET_BASE = %ASSET_BASE%;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vrn;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  // Call ids start at a random point, so an answer meant for an earlier
  // load of the page can never settle a call of this one.
  var nextId = Math.floor(Math.random() * 0x7fffffff) * 0x100000 + 1, nextListener = 1;
  var pending = new Map();
  var listeners = new Map();

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message || e));
        return;
      }
      post(text);
    });
  }

  function listen(event, handler) {
    var id = nextListener++;
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(id, handler);
    return Promise.resolve(function unlisten() {
      var s = listeners.get(event);
      if (s) s.delete(id);
    });
  }

  function convertFileSrc(path) {
    return ASSET_BASE + encodeURIComponent(String(path));
  }

  // Messages are handled strictly in order. After an answer the queue waits
  // two microtask turns, so code awaiting that answer runs before any later
  // event is dispatched, just as it ran after every earlier one.
  var queue = [];
  var pumping = false;
  function dispatch(m) {
    if (m.k === 'e') {
      var set = listeners.get(m.n);
      if (!set) return false;
      Array.from(set.values()).forEach(function (h) {
        try { h({ event: m.n, payload: m.p }); } catch (e) { console.error(e); }
      });
      return false;
    }
    var p = pending.get(m.id);
    if (!p) return false;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.v); else p.reject(m.v);
    return true;
  }
  async function pump() {
    pumping = true;
    while (queue.length) {
      var text = queue.shift();
      var m;
      try { m = JSON.parse(text); } catch (e) { continue; }
      if (dispatch(m)) { await null; await null; }
    }
    pumping = false;
  }
  define('__VRN_DELIVER__', function (batch) {
    for (var i = 0; i < batch.length; i++) queue.push(batch[i]);
    if (!pumping) pump();
  });

  function forFrame(win) {
    return Object.freeze({
      invoke: invoke,
      convertFileSrc: convertFileSrc,
      listen: function (event, h) {
        var p = listen(event, h);
        win.addEventListener('unload', function () { p.then(function (u) { u(); }); });
        return p;
      }
    });
  }
  var api = { invoke: invoke, listen: listen, convertFileSrc: convertFileSrc };
  Object.defineProperty(api, '__forFrame', { value: forFrame });
  define('__VRN__', Object.freeze(api));
})();
)JS";
}  // namespace

std::optional<PageCall> read_call(std::string_view message) {
  auto members = scan_object_members(message);
  if (!members) return std::nullopt;
  // Everything but the arguments is read as JSON; a later repeated member
  // wins, as it does for the reader.
  std::string rest = "{";
  std::string_view args = "{}";
  for (const auto& m : *members) {
    if (m.key == "args") {
      args = m.value;
      continue;
    }
    if (rest.size() > 1) rest += ',';
    rest.append(m.key_text).append(":").append(m.value);
  }
  rest += '}';
  Json msg = Json::parse(rest, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  if (id == msg.end() || !id->is_number_integer() || cmd == msg.end() || !cmd->is_string()) return std::nullopt;
  return PageCall{id->get<long long>(), cmd->get<std::string>(), args};
}

std::string bridge_script(const std::string& asset_base) {
  std::string s = kBridge;
  const std::string key = "%ASSET_BASE%";
  s.replace(s.find(key), key.size(), to_json_text(Json(asset_base)));
  return s;
}

std::string delivery_script(const std::string* messages, size_t count) {
  std::string s = "window.__VRN_DELIVER__&&window.__VRN_DELIVER__([";
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    // Each message goes in as a string and is parsed by the page: a message
    // that is not valid JSON then spoils only itself, never the batch.
    s += to_json_text(Json(messages[i]));
  }
  s += "]);";
  return s;
}

std::string answer_message(long long id, bool ok, const std::string& json) {
  return "{\"k\":\"r\",\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") + ",\"v\":" + json + "}";
}

std::string event_message(const std::string& name, const std::string& payload_json) {
  return "{\"k\":\"e\",\"n\":" + to_json_text(Json(name)) + ",\"p\":" +
         (payload_json.empty() ? std::string("null") : payload_json) + "}";
}

}  // namespace vrn::shell
