#pragma once
// The Zeze Rera folder and its settings file, shared with the plug-ins.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "live/kv.h"
#include "main/command.h"

namespace vrn::live {

namespace fs = std::filesystem;

struct LiveLinkConfig {
  std::string workers = "auto";
  uint64_t cache_max_mb = 0;
  bool background = true;
  uint32_t worker_idle_min = 5;
  uint32_t ram_reserve_gb = 0;
  bool playback_f16 = true;
  bool main_prefetch = true;
  bool disk_cache = true;
  uint32_t disk_cache_gb = 50;
};

LiveLinkConfig default_live_link_config();
OJson to_ojson(const LiveLinkConfig& c);

// The folder the launcher and the plug-ins share (the data-directory override
// does not apply to it).
fs::path live_link_dir();
fs::path live_link_config_path();

// The settings over the defaults; never fails.
LiveLinkConfig read_live_link_config();

// The members of the page's settings record, with their defaults, and the
// settings read back from a record the dispatcher has decoded.
std::vector<ArgSpec> config_fields();
LiveLinkConfig config_from_args(const Json& decoded);

// The two synchronous commands' bodies. Error: the text to show.
std::optional<std::string> set_config(const LiveLinkConfig& config);
std::optional<std::string> flush_memory();

// Writes `text` to config.tmp beside config.txt and renames it over.
std::optional<std::string> replace_config_text(std::string_view text);

}  // namespace vrn::live
