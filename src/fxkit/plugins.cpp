/*
 * Copies a tool's plug-ins into the video hosts found on the machine, removes them, and compares
 * what is installed with the downloaded package. The file names come from the descriptor's
 * folder_name through the two path functions, so state, install and uninstall address the same
 * files. Install and uninstall both ask the running-hosts guard first, then gather their file
 * operations and hand them over as one elevated job. Nothing is remembered between calls: hosts
 * and package are looked up afresh each time.
 */
#include "fxkit/plugins.h"

#include <sys/stat.h>

#include "account/backend.h"
#include "account/session.h"
#include "ops/download.h"
#include "ops/fileops.h"
#include "ops/fingerprint.h"
#include "ops/hosts.h"
#include "ops/paths.h"

namespace vrn {

using R = FxResult<std::string>;

nlohmann::ordered_json to_json(const ToolState& s) {
  // Made an array up front, so a machine without hosts gives [] and not null.
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  for (const auto& h : s.hosts) {
    nlohmann::ordered_json e;
    e["name"] = h.name;
    e["state"] = h.state;
    hosts.push_back(std::move(e));
  }
  nlohmann::ordered_json o;
  o["downloaded"] = s.downloaded;
  o["hosts"] = std::move(hosts);
  o["resolve_found"] = s.resolve_found;
  return o;
}

fs::path aex_plugin_file(const ToolDescriptor& tool, const fs::path& live_plugin_path) {
  return live_plugin_path.parent_path() / (std::string(tool.folder_name) + ".aex");
}

fs::path ofx_plugin_binary_path(const ToolDescriptor& tool) {
  const std::string name(tool.folder_name);
  return ofx_plugins_dir() / (name + ".ofx.bundle") / "Contents" / "Win64" / (name + ".ofx");
}

namespace {
fs::path packaged(const std::optional<fs::path>& package, const ToolDescriptor& tool, const char* ext) {
  // Without a package there is nothing to compare: an installed plug-in's
  // fingerprint check fails and it reads "desconhecido".
  return package ? *package / (std::string(tool.folder_name) + ext) : fs::path();
}
}  // namespace

ToolState fx_state(const ToolDescriptor& tool) {
  ToolState s;
  const auto package = fx_package_dir(tool);
  // After Effects installs come first in the list and Resolve last; a tool without an .aex lists
  // no After Effects at all.
  if (tool.has_ae_plugin)
    for (const auto& ae : find_after_effects({}))
      s.hosts.push_back(
          {ae.name, installed_file_state(aex_plugin_file(tool, ae.plugin_path), packaged(package, tool, ".aex"))});
  const ResolveInstall resolve = find_resolve({});
  s.resolve_found = resolve.found;
  if (resolve.found)
    s.hosts.push_back({resolve.name, installed_file_state(ofx_plugin_binary_path(tool), packaged(package, tool, ".ofx"))});
  s.downloaded = package ? read_version_file(*package) : "";
  return s;
}

// The order matters: guard, package files, hosts, and only then the copy, so a refusal by these
// checks leaves the hosts untouched.
FxResult<std::string> fx_install_hosts(const ToolDescriptor& tool, const fs::path& package) {
  if (auto busy = running_hosts_guard()) return R::fail(*busy);
  std::vector<fs::path> needed;
  if (tool.has_ae_plugin) needed.push_back(package / (std::string(tool.folder_name) + ".aex"));
  needed.push_back(package / (std::string(tool.folder_name) + ".ofx"));
  // The renderer is not copied to a host, but a package without it counts as incomplete.
  needed.push_back(fx_renderer_path(tool, package));
  for (const auto& file : needed) {
    struct stat st;
    // Stops at the first missing file and names that one alone.
    if (::stat(file.c_str(), &st) != 0) return R::fail("pacote incompleto: falta " + file.filename().string());
  }
  const std::vector<AfterEffectsInstall> aes = tool.has_ae_plugin ? find_after_effects({}) : std::vector<AfterEffectsInstall>{};
  const ResolveInstall resolve = find_resolve({});
  if (aes.empty() && !resolve.found)
    return R::fail(tool.has_ae_plugin ? "Nenhum After Effects nem DaVinci Resolve encontrado."
                                      : "DaVinci Resolve não encontrado.");
  std::vector<FileOp> ops;
  // needed[0] is the .aex only when the tool has one. Otherwise it is the .ofx, but then `aes` is
  // empty and this loop does not run.
  for (const auto& ae : aes) ops.push_back({needed[0], aex_plugin_file(tool, ae.plugin_path)});
  if (resolve.found)
    ops.push_back({package / (std::string(tool.folder_name) + ".ofx"), ofx_plugin_binary_path(tool)});
  if (auto err = run_elevated_ops(ops)) return R::fail(*err);
  // Two After Effects and Resolve give "2 After Effects e DaVinci Resolve"; Resolve alone gives
  // "DaVinci Resolve".
  std::string parts;
  if (!aes.empty()) parts = std::to_string(aes.size()) + " After Effects";
  if (resolve.found) parts += (parts.empty() ? "" : " e ") + std::string("DaVinci Resolve");
  return R::ok(std::string(tool.display_name) + " instalado em " + parts + ".");
}

FxResult<std::string> fx_uninstall_hosts(const ToolDescriptor& tool) {
  if (auto busy = running_hosts_guard()) return R::fail(*busy);
  std::vector<FileOp> ops;
  // An operation without a source is a removal.
  if (tool.has_ae_plugin)
    for (const auto& ae : find_after_effects({})) ops.push_back({std::nullopt, aex_plugin_file(tool, ae.plugin_path)});
  // Added without asking whether Resolve is found, so a plug-in left behind by a removed Resolve
  // is covered too and the job is never empty.
  ops.push_back({std::nullopt, ofx_plugin_binary_path(tool)});
  if (auto err = run_elevated_ops(ops)) return R::fail(*err);
  return R::ok("Plugins do " + std::string(tool.display_name) + " removidos.");
}

namespace {
PackageResult download(const ToolDescriptor& tool) {
  return download_package(account::require_backend(), account::session_path(), tool.slug);
}
}  // namespace

FxResult<std::string> fx_download_tool(const ToolDescriptor& tool) {
  auto pkg = download(tool);
  if (!pkg) return R::fail(pkg.error());
  return R::ok(std::string(tool.display_name) + " " + pkg.value().version + " pronto.");
}

// Installs from the folder this download returned. When the install is refused its message is
// passed on unchanged, and nothing here undoes the download.
FxResult<std::string> fx_install_tool(const ToolDescriptor& tool) {
  auto pkg = download(tool);
  if (!pkg) return R::fail(pkg.error());
  auto installed = fx_install_hosts(tool, pkg.value().folder);
  if (!installed) return installed;
  return R::ok(installed.value() + " (versão " + pkg.value().version + ")");
}

}  // namespace vrn
