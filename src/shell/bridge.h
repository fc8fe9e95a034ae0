#pragma once
#include <optional>
#include <string>
#include <string_view>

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

// Messages of the one ordered channel from the core to the page.
std::string answer_message(long long id, bool ok, const std::string& json);
std::string event_message(const std::string& name, const std::string& payload_json);

}  // namespace vrn::shell
