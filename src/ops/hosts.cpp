/*
 * Finds the installed host applications, compares their plug-in and panel files with the packaged
 * ones, and words the warning shown while a host runs. The After Effects search goes from folder
 * names under Program Files to a year, and from that year to the user's settings folder where the
 * panel belongs. The Resolve search takes its presence from the disk but its name and version from
 * the registry, so the two can disagree. Both hand their paths to installed_file_state, and the
 * functions share no state between calls.
 */
#include "ops/hosts.h"

#include <algorithm>
#include <charconv>

#include "ops/fingerprint.h"
#include "ops/paths.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace vrn {

// The digit check comes first, so signs after the optional "+", spaces and trailing text are
// refused. "+7" gives 7 and "007" gives 7; "", "+", "-1" and "4294967296" (one past the range)
// give none.
std::optional<uint32_t> parse_u32(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

nlohmann::ordered_json to_json(const AfterEffectsInstall& ae) {
  nlohmann::ordered_json j;
  j["name"] = ae.name;
  j["dir"] = ae.dir;
  j["plugin_path"] = ae.plugin_path;
  j["plugin_state"] = ae.plugin_state;
  j["panel_path"] = ae.panel_path;
  j["panel_state"] = ae.panel_state;
  return j;
}

nlohmann::ordered_json to_json(const ResolveInstall& r) {
  nlohmann::ordered_json j;
  j["found"] = r.found;
  j["name"] = r.name;
  j["version"] = r.version;
  j["ofx_state"] = r.ofx_state;
  j["panel_state"] = r.panel_state;
  return j;
}

fs::path ae_plugins_dir(const fs::path& install_dir) { return install_dir / "Support Files" / "Plug-ins"; }
fs::path ae_maker_plugin_dir(const fs::path& install_dir) { return ae_plugins_dir(install_dir) / "Ombrevale"; }

namespace {

constexpr std::string_view kAePrefix = "Adobe After Effects ";

// Follows links, and accepts whatever exists and is not a folder. A status error counts as no
// file.
bool is_file_like(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The current user's folder of an After Effects major version, if any.
std::optional<fs::path> per_user_version_dir(uint32_t year) {
  // Also catches the 0 that find_after_effects passes for a name without a plain year; without
  // this the unsigned subtraction below would wrap round to a huge version.
  if (year < 2000) return std::nullopt;
  uint32_t major = year - 2000;
  fs::path base = appdata_dir() / "Adobe" / "After Effects";
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  uint32_t best_minor = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.find('.');
    if (dot == std::string::npos) continue;
    std::string_view sv(name);
    auto major_part = sv.substr(0, dot);
    auto rest = sv.substr(dot + 1);
    // Only the second part counts as the minor number: "24.1.3" gives major 24 and minor 1. A name
    // with no dot, such as "24", was already skipped.
    auto minor_part = rest.substr(0, rest.find('.'));
    auto maj = parse_u32(major_part);
    auto min = parse_u32(minor_part);
    if (!maj || !min || *maj != major) continue;
    // Compared as numbers, so 24.10 wins over 24.9, which a text comparison would reverse.
    if (!best || *min > best_minor) {
      best = it->path();
      best_minor = *min;
    }
  }
  // With no matching folder the answer is a path that was not found in the listing, such as "24.0"
  // for 2024, so callers must not assume that it exists.
  if (!best) best = base / (std::to_string(major) + ".0");
  return best;
}

}  // namespace

std::vector<AfterEffectsInstall> find_after_effects(const fs::path& payload) {
  std::vector<AfterEffectsInstall> out;
  std::error_code ec;
  fs::directory_iterator it(program_files_dir() / "Adobe", ec);
  if (ec) return out;
  std::vector<fs::path> paths;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  // Directory listing order is unspecified; sorting the collected paths first gives the installs a
  // stable order.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& path : paths) {
    std::string name = path.filename().string();
    if (name.size() < 20 || !name.starts_with(kAePrefix)) continue;
    if (!is_file_like(path / "Support Files" / "AfterFX.exe")) continue;
    // "Adobe After Effects 2024" gives 2024. A suffix that is not wholly a number, such as
    // "(Beta)", gives 0: the install is still listed, but with an empty panel path.
    uint32_t year = parse_u32(std::string_view(name).substr(kAePrefix.size())).value_or(0);
    AfterEffectsInstall ae;
    ae.name = name;
    ae.dir = path.string();
    fs::path plugin = ae_maker_plugin_dir(path) / "ZezeRera.aex";
    ae.plugin_path = plugin.string();
    auto user = per_user_version_dir(year);
    fs::path panel;
    if (user) panel = *user / "Scripts" / "ScriptUI Panels" / "OVL Zeze Rera Status.jsx";
    ae.panel_path = panel.string();
    ae.plugin_state = installed_file_state(plugin, payload / "ZezeRera.aex");
    ae.panel_state = panel.empty() ? kStateMissing : installed_file_state(panel, payload / "OVL Zeze Rera Status.jsx");
    out.push_back(std::move(ae));
  }
  return out;
}

// The file states are computed whether or not Resolve.exe exists, so `found` has to be read
// alongside them.
ResolveInstall find_resolve(const fs::path& payload) {
  ResolveInstall r;
  r.found = is_file_like(program_files_dir() / "Blackmagic Design" / "DaVinci Resolve" / "Resolve.exe");
  r.name = "DaVinci Resolve";
  bool matched = false;
  // The second key is where 64-bit Windows keeps the entries of 32-bit installers. It is read only
  // if the first yields no match.
  for (const char* key : {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                          "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}) {
    auto uninstall = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, key);
    if (!uninstall) continue;
    for (const auto& sub_name : uninstall->subkey_names()) {
      auto sub = uninstall->open_subkey(sub_name);
      if (!sub) continue;
      auto display = sub->string_value("DisplayName");
      if (!display) continue;
      // Other products' entries can share the prefix, so names mentioning panels or keyboards are
      // passed over; otherwise their name and version could be reported as Resolve's.
      if (display->size() < 15 || !display->starts_with("DaVinci Resolve") ||
          display->find("Panels") != std::string::npos || display->find("Keyboard") != std::string::npos)
        continue;
      r.name = *display;
      r.version = sub->string_value("DisplayVersion").value_or("");
      matched = true;
      break;
    }
    // The inner break leaves only the subkey loop; this one keeps the second key from overwriting
    // the match.
    if (matched) break;
  }
  r.ofx_state = installed_file_state(live_link_ofx_path(), payload / "ZezeRera.ofx");
  r.panel_state = installed_file_state(resolve_live_link_script_path(), payload / "OVL Zeze Rera.lua");
  return r;
}

RunningHosts running_hosts() {
  RunningHosts h;
  for (const auto& p : platform::process_snapshot()) {
    std::string lower = p.name;
    // Shifts only A to Z ('R', 82, becomes 'r', 114). Other bytes pass unchanged, so the result
    // does not depend on the locale and UTF-8 names stay intact.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
    if (lower == "afterfx.exe") h.after_effects = true;
    if (lower == "resolve.exe") h.resolve = true;
  }
  return h;
}

std::optional<std::string> running_hosts_guard() { return hosts_guard_text(running_hosts()); }

std::optional<std::string> hosts_guard_text(const RunningHosts& h) {
  if (!h.after_effects && !h.resolve) return std::nullopt;
  std::string hosts;
  if (h.after_effects) hosts = "After Effects";
  // The joiner is added only when After Effects is already in the text, giving "After Effects e
  // DaVinci Resolve" for both.
  if (h.resolve) hosts += std::string(hosts.empty() ? "" : " e ") + "DaVinci Resolve";
  return "Feche " + hosts + " antes de continuar (os plugins ficam em uso).";
}

}  // namespace vrn
