/*
 * Puts the plug-ins and the panel into the hosts it finds, or removes them, by building two lists
 * of file operations and running them. The direct list covers panels and the Resolve script; the
 * elevated one covers the plug-in files. An entry without a source path means removal. Both
 * directions refuse while a host runs, and the direct list goes first, so an error in it ends the
 * work before the elevated one starts.
 */
#include "live/install.h"

#include <vector>

#include "account/backend.h"
#include "account/session.h"
#include "live/status.h"
#include "ops/download.h"
#include "ops/fileops.h"
#include "ops/hosts.h"
#include "ops/paths.h"

namespace vrn::live {

namespace {
InstallOutcome fail(std::string text) { return {false, std::move(text)}; }
}  // namespace

InstallOutcome install_live_link(const fs::path& payload) {
  if (auto busy = running_hosts_guard()) return fail(*busy);
  // All three files are checked before any operation is queued, so an incomplete package changes
  // nothing in the hosts.
  for (const char* file : {"ZezeRera.aex", "ZezeRera.ofx", "OVL Zeze Rera Status.jsx"}) {
    std::error_code ec;
    if (!fs::exists(payload / file, ec)) return fail(std::string("pacote incompleto: falta ") + file);
  }
  const auto installs = find_after_effects(payload);
  const ResolveInstall resolve = find_resolve(payload);
  if (installs.empty()) return fail("Nenhum After Effects encontrado em Program Files\\Adobe.");
  std::vector<FileOp> direct, elevated;
  for (const auto& ae : installs) {
    elevated.push_back({payload / "ZezeRera.aex", fs::path(ae.plugin_path)});
    // An install without a known panel path still gets the plug-in; only its panel is skipped.
    if (!ae.panel_path.empty()) direct.push_back({payload / "OVL Zeze Rera Status.jsx", fs::path(ae.panel_path)});
  }
  if (resolve.found) {
    elevated.push_back({payload / "ZezeRera.ofx", live_link_ofx_path()});
    // The Resolve script is no longer shipped: a copy left by an earlier
    // installation goes away.
    const fs::path script = resolve_live_link_script_path();
    std::error_code ec;
    if (fs::exists(script, ec)) direct.push_back({std::nullopt, script});
  }
  if (auto err = apply_file_ops(direct)) return fail(*err);
  if (auto err = run_elevated_ops(elevated)) return fail(*err);
  // With two installs and Resolve present this reads "Zeze Rera instalado em 2 After Effects e no
  // DaVinci Resolve."
  return {true, "Zeze Rera instalado em " + std::to_string(installs.size()) + " After Effects" +
                    (resolve.found ? " e no DaVinci Resolve." : ".")};
}

InstallOutcome install_command() {
  const account::Backend backend = account::load_backend();
  auto pkg = download_package(backend, account::session_path(), "zeze-rera");
  if (!pkg) return fail(pkg.error());
  InstallOutcome out = install_live_link(pkg.value().folder);
  if (!out.ok) return out;
  out.text += " (versão " + pkg.value().version + ")";
  return out;
}

// The payload folder only feeds find_after_effects here; nothing is copied from it. The Resolve
// plug-in and script are queued without looking for Resolve first.
InstallOutcome uninstall_live_link() {
  const fs::path payload = live_link_payload_dir();
  if (auto busy = running_hosts_guard()) return fail(*busy);
  std::vector<FileOp> direct, elevated;
  for (const auto& ae : find_after_effects(payload)) {
    elevated.push_back({std::nullopt, fs::path(ae.plugin_path)});
    if (!ae.panel_path.empty()) direct.push_back({std::nullopt, fs::path(ae.panel_path)});
  }
  elevated.push_back({std::nullopt, live_link_ofx_path()});
  direct.push_back({std::nullopt, resolve_live_link_script_path()});
  if (auto err = apply_file_ops(direct)) return fail(*err);
  if (auto err = run_elevated_ops(elevated)) return fail(*err);
  return {true, "Zeze Rera removido."};
}

}  // namespace vrn::live
