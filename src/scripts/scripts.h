#pragma once
// Small host scripts that the launcher carries and installs with one click
// into the current user's script folders of After Effects and DaVinci Resolve.
// Everything lives in the user's own folders, so no administrator rights are
// needed, and the scripts are written even while a host runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/command.h"

namespace vrn {

namespace fs = std::filesystem;

struct EmbeddedScript {
  std::string_view id;
  std::string_view name;
  std::string_view version;
  std::string_view ae_file;       // empty: no After Effects version
  std::string_view ae_text;
  std::string_view resolve_file;  // empty: no DaVinci Resolve version
  std::string_view resolve_text;
};

// The embedded table, in page order.
const std::vector<EmbeddedScript>& script_table();

// The row with exactly that id, else the error "script desconhecido: <id>".
const EmbeddedScript* script_by_id(std::string_view id, std::string* error);

struct ScriptTarget {
  std::string host;  // After Effects install name, or "DaVinci Resolve"
  fs::path path;     // the script file at that place
  std::string kind;  // "ae" or "resolve"
  std::string_view text;
};

// After Effects places first (install order, sorted by path), then DaVinci
// Resolve. Built afresh on every call.
std::vector<ScriptTarget> script_targets(const EmbeddedScript& row);

// "atualizado" when the file holds exactly `text`, "desatualizado" when it
// holds something else, "ausente" when it cannot be read.
std::string script_file_state(const fs::path& path, std::string_view text);

// The temporary sibling a script is written to before it replaces the file.
fs::path script_temp_sibling(const fs::path& path);

// One entry per table row: id, name, version and the state at each place.
OJson scripts_state();
// Answer text on success; error text otherwise.
Outcome scripts_install(std::string_view id);
Outcome scripts_uninstall(std::string_view id);

std::vector<CommandDef> scripts_commands();

}  // namespace vrn
