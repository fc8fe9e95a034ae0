#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/command.h"

namespace vrn::shell {

// The page's side of IPC, run at the start of every frame of the app's own
// origin before any page script: the global `__VRN__` with `invoke`,
// `listen` and `convertFileSrc`. `asset_base` is the asset server's base
// address (origin plus secret path).
std::string bridge_script(const std::string& asset_base);

// The script that hands a batch of queued messages (answers and events,
// each a JSON text, in the order they were queued) to the page.
std::string delivery_script(const std::string* messages, size_t count);

// One call as the page's bridge posts it: {"id", "cmd", "args"}. `args` is
// a view of the message's own text ("{}" when it has none), so a large
// argument is never copied or read here; the dispatcher reads it.
struct PageCall {
  long long id = 0;
  std::string cmd;
  std::string_view args;
};
// None when the message is not such a call.
std::optional<PageCall> read_call(std::string_view message);

// A file input's request for the system's chooser: {"id", "pick": {"accept",
// "multiple"}}. None when the message is not one.
struct PickRequest {
  long long id = 0;
  std::string accept;
  bool multiple = false;
};
std::optional<PickRequest> read_pick(std::string_view message);

// The chooser's filters for an input's "accept" list (".ext", "type/sub",
// "type/*"): one filter with every extension it names, then one for all
// files; only the latter when it names none.
std::vector<DialogFilter> accept_filters(std::string_view accept);

// Messages of the one ordered channel from the core to the page.
std::string answer_message(long long id, bool ok, const std::string& json);
std::string event_message(const std::string& name, const std::string& payload_json);

}  // namespace vrn::shell
