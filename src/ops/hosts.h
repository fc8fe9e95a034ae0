#pragma once
// The host applications on this machine: After Effects installs under
// Program Files (with the current user's per-version folder), the DaVinci
// Resolve install and its entry in the installed-programs registry, and the
// guard that keeps plug-ins untouched while a host runs. Detection runs
// afresh on every call and never fails: unreadable places narrow the result.
//
// The hosts keep their Windows file names on every platform: an install is
// recognised by "Support Files/AfterFX.exe" (After Effects) and
// "Blackmagic Design/DaVinci Resolve/Resolve.exe" (Resolve) under Program
// Files, and a running host is a process whose executable file name is
// "AfterFX.exe" or "Resolve.exe" (compared without regard to case).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrn {

namespace fs = std::filesystem;

struct AfterEffectsInstall {
  std::string name;          // install folder's name
  std::string dir;           // install folder
  std::string plugin_path;   // <dir>/Support Files/Plug-ins/Ombrevale/ZezeRera.aex
  std::string plugin_state;  // against <payload>/ZezeRera.aex
  std::string panel_path;    // <per-user folder>/Scripts/ScriptUI Panels/OVL Zeze Rera Status.jsx, or ""
  std::string panel_state;   // against <payload>/OVL Zeze Rera Status.jsx ("ausente" when no panel path)
};

struct ResolveInstall {
  bool found = false;  // Resolve.exe exists
  std::string name;    // registry display name, else "DaVinci Resolve"
  std::string version; // registry display version, else ""
  std::string ofx_state;
  std::string panel_state;
};

// JSON records with the keys in field order.
nlohmann::ordered_json to_json(const AfterEffectsInstall& ae);
nlohmann::ordered_json to_json(const ResolveInstall& r);

// Every After Effects install, ascending by path. `payload` holds the Zeze
// Rera files the states are computed against (pass an empty path when only
// the paths matter).
std::vector<AfterEffectsInstall> find_after_effects(const fs::path& payload);
ResolveInstall find_resolve(const fs::path& payload);

// The plug-in folder of an After Effects install: <dir>/Support Files/Plug-ins.
fs::path ae_plugins_dir(const fs::path& install_dir);
// The maker's plug-in folder inside it (<...>/Plug-ins/Ombrevale).
fs::path ae_maker_plugin_dir(const fs::path& install_dir);

struct RunningHosts {
  bool after_effects = false;
  bool resolve = false;
};
// One process snapshot: which hosts run right now.
RunningHosts running_hosts();
// None when no host runs, else "Feche <hosts> antes de continuar (os plugins
// ficam em uso)." with "After Effects" and "DaVinci Resolve" joined by " e ".
std::optional<std::string> running_hosts_guard();
// The guard's answer for a given view of the running hosts.
std::optional<std::string> hosts_guard_text(const RunningHosts& running);

// Reads a whole unsigned 32-bit decimal number: an optional "+", digits only.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace vrn
