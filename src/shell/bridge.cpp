/*
 * Turns the traffic between the web page and the core into text and back. The script in kBridge
 * posts calls and chooser requests as JSON, which read_call and read_pick decode; answer_message
 * and event_message make what goes back, and delivery_script wraps a batch of those for the page.
 * The page finds the promise to settle by the call's id, so an id read here has to come back
 * unchanged. Pending calls, listeners and the queue live in the page's script; the C++ functions
 * keep nothing between calls.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <cctype>

#include "main/helpers.h"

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
  // File inputs open the system's chooser through the core, with the input's
  // filters; the chosen files come back as File objects and the input gets
  // them with its "input" and "change" events, as from the browser's own
  // chooser (which the web view never shows while it is driven by
  // automation, and which would ignore filters by extension).
  var fileInputs = function (win, pickFiles) {
    var open = false;
    function choose(input) {
      if (open) return;
      open = true;
      pickFiles(input.accept, input.multiple).then(function (list) {
        if (!list) {
          input.dispatchEvent(new win.Event('cancel', { bubbles: true }));
          return;
        }
        return Promise.all(list.map(function (f) {
          return win.fetch(f.url).then(function (r) {
            if (!r.ok) throw new Error('não deu para ler ' + f.name);
            return r.blob();
          }).then(function (b) { return new win.File([b], f.name, { type: f.type, lastModified: f.modified }); });
        })).then(function (files) {
          var dt = new win.DataTransfer();
          files.forEach(function (f) { dt.items.add(f); });
          input.files = dt.files;
          input.dispatchEvent(new win.Event('input', { bubbles: true, composed: true }));
          input.dispatchEvent(new win.Event('change', { bubbles: true }));
        });
      }).catch(function (e) {
        win.alert(String(e && e.message || e));
      }).then(function () { open = false; });
    }
    win.addEventListener('click', function (ev) {
      var t = ev.target;
      if (!t || t.localName !== 'input' || t.type !== 'file' || t.disabled) return;
      ev.preventDefault();
      choose(t);
    }, true);
    var proto = win.HTMLInputElement && win.HTMLInputElement.prototype;
    var show = proto && proto.showPicker;
    if (show) {
      proto.showPicker = function () {
        if (this.type === 'file') { choose(this); return; }
        return show.apply(this, arguments);
      };
    }
  };
  if (window !== window.top) {
    try {
      var top = window.top.__VRN__;
      if (top && top.__forFrame) {
        define('__VRN__', top.__forFrame(window));
        fileInputs(window, top.__pickFiles);
      }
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

  // Answers the chosen files ({name, type, size, modified, url}) or null.
  function pickFiles(accept, multiple) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      post(JSON.stringify({ id: id, pick: { accept: String(accept || ''), multiple: Boolean(multiple) } }));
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
  Object.defineProperty(api, '__pickFiles', { value: pickFiles });
  fileInputs(window, pickFiles);
  define('__VRN__', Object.freeze(api));
})();
)JS";
}  // namespace

// Splits the message into its top-level members and rebuilds it without the arguments, so
// {"id":7,"cmd":"x","args":[1]} is parsed as {"id":7,"cmd":"x"}. Json::parse never sees the
// arguments. The result's args still points into the message, so the message's text must outlive
// the PageCall.
std::optional<PageCall> read_call(std::string_view message) {
  auto members = scan_object_members(message);
  if (!members) return std::nullopt;
  // Everything but the arguments is read as JSON; a later repeated member
  // wins, as it does for the reader.
  std::string rest = "{";
  // The default views a string literal, which lives as long as the program, so returning it is
  // valid although it is not part of the message.
  std::string_view args = "{}";
  for (const auto& m : *members) {
    if (m.key == "args") {
      args = m.value;
      continue;
    }
    // Tests what was written rather than the member's position: when "args" comes first it is
    // skipped, and a comma based on position would then lead the object.
    if (rest.size() > 1) rest += ',';
    // Only the colon is added here, so key_text has to bring its own quotes.
    rest.append(m.key_text).append(":").append(m.value);
  }
  rest += '}';
  // With exceptions turned off, bad text yields a discarded value, which is not an object, so the
  // next test covers both bad JSON and a wrong shape.
  Json msg = Json::parse(rest, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  // An id such as "7" or 1.5 is refused. The page starts its ids below 2^51, so they stay exact as
  // JavaScript numbers and fit a long long.
  if (id == msg.end() || !id->is_number_integer() || cmd == msg.end() || !cmd->is_string()) return std::nullopt;
  return PageCall{id->get<long long>(), cmd->get<std::string>(), args};
}

// The page's calls carry no "pick" and its chooser requests no "cmd", so each reader refuses the
// other's messages and they can be tried in either order.
std::optional<PickRequest> read_pick(std::string_view message) {
  Json msg = Json::parse(message, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  auto pick = msg.find("pick");
  if (id == msg.end() || !id->is_number_integer() || pick == msg.end() || !pick->is_object()) return std::nullopt;
  PickRequest r;
  r.id = id->get<long long>();
  // The two options are lenient, unlike the id: one that is absent or of the wrong type keeps its
  // default instead of refusing the request.
  if (auto a = pick->find("accept"); a != pick->end() && a->is_string()) r.accept = a->get<std::string>();
  if (auto m = pick->find("multiple"); m != pick->end() && m->is_boolean()) r.multiple = m->get<bool>();
  return r;
}

// Gathers extensions in the order first named, from both plain extensions and media types. For "
// .PNG, image/jpeg,.png" the tokens give png, then jpg and jpeg, then a png that is dropped as a
// duplicate.
std::vector<DialogFilter> accept_filters(std::string_view accept) {
  // The media types the pages use, and the families of "type/*".
  static const std::pair<std::string_view, std::vector<std::string>> kTypes[] = {
      {"image/jpeg", {"jpg", "jpeg"}},
      {"image/png", {"png"}},
      {"image/webp", {"webp"}},
      {"image/gif", {"gif"}},
      {"image/*", {"jpg", "jpeg", "png", "webp", "gif", "bmp", "avif"}},
      {"video/mp4", {"mp4", "m4v"}},
      {"video/*", std::vector<std::string>(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS))},
      {"audio/*", {"wav", "mp3", "m4a", "aac", "flac", "ogg", "opus"}},
      {"application/json", {"json"}},
      {"model/gltf-binary", {"glb"}},
      {"model/gltf+json", {"gltf"}},
  };
  std::vector<std::string> exts;
  auto add = [&](const std::string& e) {
    if (!e.empty() && std::find(exts.begin(), exts.end(), e) == exts.end()) exts.push_back(e);
  };
  size_t at = 0;
  // The bound includes the end, so an empty list or a trailing comma yields one last empty token,
  // which matches nothing. The final token sets the position to size + 1, which ends the loop.
  while (at <= accept.size()) {
    size_t comma = accept.find(',', at);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string token(accept.substr(at, comma - at));
    at = comma + 1;
    auto first = token.find_first_not_of(" \t\n\r\f");
    auto last = token.find_last_not_of(" \t\n\r\f");
    // A token of nothing but blanks has no first character to cut from; it becomes empty and is
    // ignored below.
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    // Media types then match in any case. The cast matters because tolower is undefined for
    // negative values, which the bytes of non-ASCII text can be.
    for (auto& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Extensions end up inside the chooser's "*.ext" patterns, so wildcards and path separators
    // are refused; ".*" would otherwise add "*", which the dialogs take as every file. A lone "."
    // is dropped, while ".tar.gz" gives "tar.gz".
    if (token.size() > 1 && token[0] == '.' && token.find_first_of("*?[]/\\") == std::string::npos) {
      add(token.substr(1));
      continue;
    }
    for (const auto& [type, list] : kTypes)
      if (token == type)
        for (const auto& e : list) add(e);
  }
  std::vector<DialogFilter> out;
  if (!exts.empty()) {
    std::string name = "Arquivos";
    // The extensions are spelled out in the visible name: png and jpg give "Arquivos .png, .jpg".
    for (size_t i = 0; i < exts.size(); ++i) name += (i ? ", ." : " .") + exts[i];
    out.push_back({name, exts});
  }
  // The GTK dialogs turn "*" into the bare pattern "*" rather than "*.*", so files without an
  // extension show as well.
  out.push_back({"Todos os arquivos", {"*"}});
  return out;
}

std::string bridge_script(const std::string& asset_base) {
  std::string s = kBridge;
  const std::string key = "%ASSET_BASE%";
  // The marker stands unquoted in the script, and the JSON text brings the quotes and escapes: abc
  // becomes "abc". Only the first marker is replaced, and if it were missing from kBridge, replace
  // would throw std::out_of_range.
  s.replace(s.find(key), key.size(), to_json_text(Json(asset_base)));
  return s;
}

std::string delivery_script(const std::string* messages, size_t count) {
  // The guard makes the script do nothing in a document where the bridge was not set up; the batch
  // is then dropped without an error.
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

// The json text is pasted in as it is, so it must be one complete value: 7, true and [1] give
// {"k":"r","id":7,"ok":true,"v":[1]}. An empty text would make the message unparsable, and the
// page would skip it and leave the promise pending. When ok is false, the value becomes the
// promise's rejection.
std::string answer_message(long long id, bool ok, const std::string& json) {
  return "{\"k\":\"r\",\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") + ",\"v\":" + json + "}";
}

// The name is plain text and gets quoted here, while the payload must already be JSON. An empty
// payload is allowed and becomes null, which answer_message does not do for its value.
std::string event_message(const std::string& name, const std::string& payload_json) {
  return "{\"k\":\"e\",\"n\":" + to_json_text(Json(name)) + ",\"p\":" +
         (payload_json.empty() ? std::string("null") : payload_json) + "}";
}

}  // namespace vrn::shell
