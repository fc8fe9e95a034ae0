/*
 * Carries the two assembly scripts as embedded bytes and installs them where DaVinci Resolve and
 * After Effects list their scripts. Both the ed_install_scripts command and make_pack call the
 * installer; make_pack ignores its answer, so a failed install does not fail a pack. Each run
 * writes the files again, replacing earlier copies.
 */
#include "editor/assembly_scripts.h"

#include <vector>

#include "main/helpers.h"
#include "ops/hosts.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn {
namespace embedded {
// The arrays are declared without a bound, so sizeof cannot measure them and each needs its size
// beside it.
extern const char kmontar_davinci_lua[];
extern const std::size_t kmontar_davinci_lua_size;
extern const char kmontar_after_jsx[];
extern const std::size_t kmontar_after_jsx_size;
}  // namespace embedded

namespace editor {

std::string_view resolve_script_text() {
  return {embedded::kmontar_davinci_lua, embedded::kmontar_davinci_lua_size};
}
std::string_view ae_script_text() { return {embedded::kmontar_after_jsx, embedded::kmontar_after_jsx_size}; }

std::optional<fs::path> resolve_edit_scripts_path() {
  auto utility = resolve_utility_dir();
  if (!utility || !utility->has_parent_path()) return std::nullopt;
  // With a utility folder of .../Scripts/Utility this gives .../Scripts/Edit/ followed by the
  // script's name.
  return utility->parent_path() / "Edit" / kResolveScriptName;
}

InstallAnswer install_assembly_scripts() {
  std::vector<std::string> places;
  // Having no Resolve path is not an error: that host is passed over and left out of the answer.
  if (auto target = resolve_edit_scripts_path()) {
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return {false, platform::os_error_text(ec.value())};
    // Through a sibling: a write cut short must never leave a broken script
    // for Resolve to run.
    if (auto err = write_file_atomic(*target, resolve_script_text())) return {false, *err};
    places.push_back("DaVinci (Workspace > Scripts > Edit)");
  }
  bool ae_written = false;
  for (const auto& ae : find_after_effects({})) {
    if (ae.panel_path.empty()) continue;
    // The panel sits in <version>/Scripts/ScriptUI Panels; scripts go one up.
    const fs::path scripts = fs::path(ae.panel_path).parent_path().parent_path();
    std::error_code ec;
    fs::create_directories(scripts, ec);
    // write_file_atomic returns an error text or nothing, so the negation means success. A folder
    // that could not be created shows up here as a failed write.
    if (!write_file_atomic(scripts / kAeScriptName, ae_script_text())) ae_written = true;
  }
  if (ae_written) places.push_back("After Effects (Arquivo > Scripts)");
  std::string text = "Scripts instalados: ";
  for (size_t i = 0; i < places.size(); ++i) text += (i ? ", " : "") + places[i];
  return {true, text + "."};
}

}  // namespace editor
}  // namespace vrn
