#pragma once
// A renderer tool's plug-ins in the hosts (an After Effects .aex per install
// when the tool has one, one OFX bundle for DaVinci Resolve), its package
// download and its state. Written over the descriptor alone, so the
// stabilizer's commands run the same bodies with its own record.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fxkit/runs.h"
#include "fxkit/tools.h"

namespace vrn {

struct ToolHost {
  std::string name;   // the After Effects install's folder name, or Resolve's display name
  std::string state;  // "atualizado", "desatualizado", "ausente" or "desconhecido"
};

struct ToolState {
  std::string downloaded;  // the package's VERSION text, "?" when unreadable, "" without a package
  std::vector<ToolHost> hosts;
  bool resolve_found = false;
};
// {"downloaded":..,"hosts":[{"name":..,"state":..}],"resolve_found":..}
nlohmann::ordered_json to_json(const ToolState& s);

// <folder of the install's Zeze Rera plug-in>/<folder_name>.aex
fs::path aex_plugin_file(const ToolDescriptor& tool, const fs::path& live_plugin_path);
// <Program Files>/Common Files/OFX/Plugins/<folder_name>.ofx.bundle/Contents/Win64/<folder_name>.ofx
fs::path ofx_plugin_binary_path(const ToolDescriptor& tool);

// Never fails: unreadable files show in the host states.
ToolState fx_state(const ToolDescriptor& tool);

// Copies the package's plug-ins into every host found, in one elevated job.
// Answers "<display_name> instalado em <parts>." or the first refusal: the
// running-hosts guard, "pacote incompleto: falta <file>", "Nenhum After
// Effects nem DaVinci Resolve encontrado." / "DaVinci Resolve não
// encontrado.", or the job's error.
FxResult<std::string> fx_install_hosts(const ToolDescriptor& tool, const fs::path& package);
// Removes the tool's plug-ins from every host in one elevated job (always
// run, also when nothing is installed). "Plugins do <display_name> removidos."
FxResult<std::string> fx_uninstall_hosts(const ToolDescriptor& tool);

// The command bodies: download the current release ("<display_name>
// <version> pronto."), and download then install ("<install message>
// (versão <version>)").
FxResult<std::string> fx_download_tool(const ToolDescriptor& tool);
FxResult<std::string> fx_install_tool(const ToolDescriptor& tool);

}  // namespace vrn
