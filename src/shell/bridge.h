#pragma once
#include <string>

namespace vrn::shell {

// The page's side of IPC, run at the start of every frame of the app's own
// origin before any page script: the global `__VRN__` with `invoke`,
// `listen` and `convertFileSrc`. `asset_base` is the asset server's base
// address (origin plus secret path).
std::string bridge_script(const std::string& asset_base);

// The script that hands a batch of queued messages (answers and events,
// each a JSON text, in the order they were queued) to the page.
std::string delivery_script(const std::string* messages, size_t count);

// Messages of the one ordered channel from the core to the page.
std::string answer_message(long long id, bool ok, const std::string& json);
std::string event_message(const std::string& name, const std::string& payload_json);

}  // namespace vrn::shell
