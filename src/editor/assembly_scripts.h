#pragma once
// The editor's two assembly scripts: texts carried inside the launcher and
// written into DaVinci Resolve's Edit scripts folder and the per-user Scripts
// folder of every After Effects version, so the hosts can rebuild a pack.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrn::editor {

namespace fs = std::filesystem;

inline constexpr std::string_view kResolveScriptName = "Editor - Montar no DaVinci.lua";
inline constexpr std::string_view kAeScriptName = "Editor - Montar no After.jsx";

// The scripts' bytes as installed (the Lua one with Windows line ends).
std::string_view resolve_script_text();
std::string_view ae_script_text();

// <Resolve scripts>/Edit/<name>, where <Resolve scripts> is the parent of
// the utility scripts folder; none when that folder has no parent.
std::optional<fs::path> resolve_edit_scripts_path();

struct InstallAnswer {
  bool ok = false;
  std::string text;  // "Scripts instalados: ...", or the error
};
// DaVinci Resolve first (a failure there ends it with the system's text,
// before any After Effects write); then every After Effects version with a
// per-user folder, failures skipped.
InstallAnswer install_assembly_scripts();

}  // namespace vrn::editor
