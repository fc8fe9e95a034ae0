/*
 * Gathers what the page and the text report show: installs found, package version, settings and
 * the state of running hosts. gather collects it all, and live_link_state and live_report only
 * format the result. live_status takes one process snapshot before it reads the instance and
 * status files and checks their pids against it, so files left by ended processes do not count.
 */
#include "live/status.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "live/config.h"
#include "live/kv.h"
#include "live/text.h"
#include "main/app_config.h"
#include "main/helpers.h"
#include "ops/hosts.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn::live {

namespace {

// Live pid test shared by instance and status files.
std::optional<uint64_t> live_pid(const KvMap& map, const std::unordered_set<int64_t>& running) {
  auto it = map.find("pid");
  if (it == map.end()) return std::nullopt;
  auto pid = parse_unsigned(it->second, 32);
  // Zero, unparsable and ended pids are all treated as no live process.
  if (!pid || *pid == 0 || !running.count(int64_t(*pid))) return std::nullopt;
  return pid;
}

// fn gets a temporary map, so pointers taken from it with find are good only during that call. A
// folder that cannot be opened means no calls.
template <typename Fn>
void each_file(const fs::path& dir, Fn fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    fn(read_kv_file(it->path()));
  }
}

const std::string* find(const KvMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

LiveStatus live_status() {
  LiveStatus s;
  std::unordered_set<int64_t> running;
  for (const auto& p : platform::process_snapshot()) {
    running.insert(p.pid);
    const std::string name = lower(p.name);
    if (name == "afterfx.exe") s.ae_running = true;
    if (name == "resolve.exe") s.resolve_running = true;
  }
  const fs::path dir = live_link_dir();
  each_file(dir / "instances", [&](const KvMap& m) {
    if (!live_pid(m, running)) return;
    auto role = find(m, "role");
    // Workers are only counted; any other live instance, even one without a role, marks the
    // service active.
    if (role && *role == "worker")
      s.workers += 1;
    else
      s.ae_service = "ativo";
  });
  each_file(dir / "status", [&](const KvMap& m) {
    if (!live_pid(m, running)) return;
    if (auto v = find(m, "davinci_connections"))
      if (auto n = parse_unsigned(*v, 32); n && *n != 0) s.davinci_connected = true;
    if (auto v = find(m, "frames_served")) {
      // Totals from several status files are added up, and an unparsable one adds 0. With the sum
      // 5 below the maximum and n = 10, 10 > 5 holds and the sum becomes the maximum.
      uint64_t n = parse_unsigned(*v, 64).value_or(0);
      // A total past the top stays at the top rather than wrap to a small one.
      s.frames_served = n > std::numeric_limits<uint64_t>::max() - s.frames_served
                            ? std::numeric_limits<uint64_t>::max()
                            : s.frames_served + n;
    }
    // Among several live files the last one listed that has the key wins.
    if (auto v = find(m, "idle_cache")) s.idle_cache = *v;
    // Starts negative so that an error without a readable age fails the age >= 0 test and is
    // dropped.
    double age = -1;
    if (auto v = find(m, "last_error_ms_ago"))
      if (auto f = parse_float(*v)) age = *f;
    auto err = find(m, "last_error");
    // Keeps an error only during its first minute: 59999 ms passes, 60000 does not. isfinite turns
    // away a NaN or infinity read from the file.
    if (err && !err->empty() && std::isfinite(age) && age >= 0 && age < 60000) s.last_error = *err;
  });
  return s;
}

OJson to_ojson(const LiveStatus& s) {
  OJson j = OJson::object();
  j["ae_running"] = s.ae_running;
  j["resolve_running"] = s.resolve_running;
  j["ae_service"] = s.ae_service;
  j["davinci_connected"] = s.davinci_connected;
  j["workers"] = s.workers;
  j["frames_served"] = s.frames_served;
  j["idle_cache"] = s.idle_cache;
  j["last_error"] = s.last_error;
  return j;
}

// Prefers the newest downloaded package; otherwise uses "payload" beside the executable, or
// relative to the current folder when the executable's path is unknown.
fs::path live_link_payload_dir() {
  if (auto newest = newest_download("zeze-rera")) return *newest;
  fs::path exe = platform::current_exe();
  return (exe.empty() ? fs::path() : exe.parent_path()) / "payload";
}

namespace {
struct Gathered {
  std::string launcher_version;
  std::string payload_version;
  std::vector<AfterEffectsInstall> ae;
  ResolveInstall resolve;
  LiveStatus runtime;
  LiveLinkConfig config;
};

Gathered gather() {
  Gathered g;
  g.launcher_version = AppConfig{}.version;
  // One payload folder serves the version and both host searches, so all three refer to the same
  // package.
  const fs::path payload = live_link_payload_dir();
  std::error_code ec;
  // No package at all: an empty version; "?" is for a package whose version
  // file cannot be read.
  g.payload_version = fs::is_directory(payload, ec) ? read_version_file(payload) : std::string();
  g.ae = find_after_effects(payload);
  g.resolve = find_resolve(payload);
  g.runtime = live_status();
  g.config = read_live_link_config();
  return g;
}

const char* tf(bool b) { return b ? "true" : "false"; }
}  // namespace

OJson live_link_state() {
  Gathered g = gather();
  OJson j = OJson::object();
  j["launcher_version"] = g.launcher_version;
  j["payload_version"] = g.payload_version;
  OJson ae = OJson::array();
  for (const auto& a : g.ae) ae.push_back(to_json(a));
  j["after_effects"] = std::move(ae);
  j["resolve"] = to_json(g.resolve);
  j["runtime"] = to_ojson(g.runtime);
  j["config"] = to_ojson(g.config);
  return j;
}

std::string live_report() {
  Gathered g = gather();
  std::string r;
  r += "Varnotto " + g.launcher_version + " — Zeze Rera " + g.payload_version + "\n";
  for (const auto& a : g.ae) r += a.name + ": plugin " + a.plugin_state + ", painel " + a.panel_state + "\n";
  r += g.resolve.name + " " + g.resolve.version + " (encontrado: " + tf(g.resolve.found) + "): OFX " +
       g.resolve.ofx_state + ", painel " + g.resolve.panel_state + "\n";
  const LiveStatus& s = g.runtime;
  r += std::string("AE aberto: ") + tf(s.ae_running) + " | serviço: " + s.ae_service +
       " | DaVinci conectado: " + tf(s.davinci_connected) + " | workers: " + std::to_string(s.workers) +
       " | frames entregues: " + std::to_string(s.frames_served) + " | cache ocioso: " + s.idle_cache + "\n";
  // live_status leaves last_error alone unless a recent one is found, and an empty text drops this
  // line from the report.
  if (!s.last_error.empty()) r += "Último erro: " + s.last_error + "\n";
  const LiveLinkConfig& c = g.config;
  r += "Config: workers=" + c.workers + " cache_max_mb=" + std::to_string(c.cache_max_mb) +
       " ram_reserve_gb=" + std::to_string(c.ram_reserve_gb) + " playback_f16=" + tf(c.playback_f16) +
       " main_prefetch=" + tf(c.main_prefetch) + " disk_cache=" + tf(c.disk_cache) +
       " disk_cache_gb=" + std::to_string(c.disk_cache_gb) + "\n";
  return r;
}

std::optional<std::string> open_logs() {
  const fs::path logs = live_link_dir() / "logs";
  std::error_code ec;
  // Creates the folder first, so there is one to open before any log has been written.
  fs::create_directories(logs, ec);
  return open_in_explorer(logs);
}

}  // namespace vrn::live
