#pragma once
// Putting the Zeze Rera plug-ins, panel and script into the hosts, and
// taking them out.
#include <filesystem>
#include <string>

namespace vrn::live {

struct InstallOutcome {
  bool ok = false;
  std::string text;  // the message for the page, or the error
};

// Installs from a package folder; refuses while a host runs.
InstallOutcome install_live_link(const std::filesystem::path& payload);
// Downloads the current "zeze-rera" release and installs it.
InstallOutcome install_command();
InstallOutcome uninstall_live_link();

}  // namespace vrn::live
