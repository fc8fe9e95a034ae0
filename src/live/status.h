#pragma once
// What runs and what is installed: the runtime status read from the process
// list and the plug-ins' instance and status files, the page's state and the
// support report.
#include <cstdint>
#include <filesystem>
#include <string>

#include "main/command.h"

namespace vrn::live {

struct LiveStatus {
  bool ae_running = false;
  bool resolve_running = false;
  std::string ae_service = "inativo";
  bool davinci_connected = false;
  uint32_t workers = 0;
  uint64_t frames_served = 0;
  std::string idle_cache;
  std::string last_error;
};

LiveStatus live_status();
OJson to_ojson(const LiveStatus& s);

// The newest downloaded "zeze-rera" package, else the "payload" folder
// beside the program (returned even when it does not exist).
std::filesystem::path live_link_payload_dir();

OJson live_link_state();
std::string live_report();
// Creates the logs folder (a failure ignored) and shows it.
std::optional<std::string> open_logs();

}  // namespace vrn::live
