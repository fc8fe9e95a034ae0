/*
 * Reads, validates and rewrites the key=value settings that the launcher and the plug-ins share.
 * Reading lays the file's values over the built-in defaults, while both writers, set_config and
 * flush_memory, start from the map already on disk so that keys they do not handle survive. Both
 * end in replace_config_text, which needs the folder to exist, hence the directory creation before
 * it. The member names recur in the JSON, argument, reading and writing functions, so a new
 * setting has to be added to each.
 */
#include "live/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include "live/text.h"
#include "main/helpers.h"
#include "platform/platform.h"

namespace vrn::live {

LiveLinkConfig default_live_link_config() { return {}; }

OJson to_ojson(const LiveLinkConfig& c) {
  OJson j = OJson::object();
  j["workers"] = c.workers;
  j["cache_max_mb"] = c.cache_max_mb;
  j["background"] = c.background;
  j["worker_idle_min"] = c.worker_idle_min;
  j["ram_reserve_gb"] = c.ram_reserve_gb;
  j["playback_f16"] = c.playback_f16;
  j["main_prefetch"] = c.main_prefetch;
  j["disk_cache"] = c.disk_cache;
  j["disk_cache_gb"] = c.disk_cache_gb;
  return j;
}

fs::path live_link_dir() {
  return platform::known_folder(platform::KnownFolder::LocalAppData) / "Ombrevale" / "ZezeRera";
}

fs::path live_link_config_path() { return live_link_dir() / "config.txt"; }

// Starts from the defaults and replaces only what the file supplies, so a missing file yields the
// defaults unchanged. A number that does not parse also leaves its default: an unreadable
// cache_max_mb stays 0. The workers text is taken as found; its range is checked only in
// set_config.
LiveLinkConfig read_live_link_config() {
  KvMap map = read_kv_file(live_link_config_path());
  LiveLinkConfig c = default_live_link_config();
  auto get = [&](const char* key) -> const std::string* {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  if (auto v = get("workers")) c.workers = *v;
  if (auto v = get("cache_max_mb"))
    if (auto n = parse_unsigned(*v, 64)) c.cache_max_mb = *n;
  if (auto v = get("worker_idle_min"))
    if (auto n = parse_unsigned(*v, 32)) c.worker_idle_min = uint32_t(*n);
  if (auto v = get("ram_reserve_gb"))
    if (auto n = parse_unsigned(*v, 32)) c.ram_reserve_gb = uint32_t(*n);
  if (auto v = get("disk_cache_gb"))
    if (auto n = parse_unsigned(*v, 32)) c.disk_cache_gb = uint32_t(*n);
  // The fallbacks repeat the defaults in LiveLinkConfig and must change with them. config_flag
  // treats anything but "off" as on, so a value of "0" still gives true.
  c.background = config_flag(map, "background", true);
  c.playback_f16 = config_flag(map, "playback_f16", true);
  c.main_prefetch = config_flag(map, "main_prefetch", true);
  c.disk_cache = config_flag(map, "disk_cache", true);
  return c;
}

namespace {

// write may accept fewer bytes than offered, so the loop drops what went out and offers the rest:
// 10 bytes with 4 accepted leaves 6 for the next call. A call interrupted before writing (EINTR)
// is repeated.
std::optional<std::string> os_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::last_os_error_text();
    }
    bytes.remove_prefix(size_t(n));
  }
  return std::nullopt;
}

}  // namespace

std::vector<ArgSpec> config_fields() {
  // Every member may be left out; an absent one takes the plug-ins' default.
  const LiveLinkConfig d = default_live_link_config();
  return {{"workers", ArgType::String, {}, {}, Json(d.workers)},
          {"cache_max_mb", ArgType::UInt, {}, {}, Json(d.cache_max_mb)},
          {"background", ArgType::Bool, {}, {}, Json(d.background)},
          {"worker_idle_min", ArgType::UInt32, {}, {}, Json(d.worker_idle_min)},
          {"ram_reserve_gb", ArgType::UInt32, {}, {}, Json(d.ram_reserve_gb)},
          {"playback_f16", ArgType::Bool, {}, {}, Json(d.playback_f16)},
          {"main_prefetch", ArgType::Bool, {}, {}, Json(d.main_prefetch)},
          {"disk_cache", ArgType::Bool, {}, {}, Json(d.disk_cache)},
          {"disk_cache_gb", ArgType::UInt32, {}, {}, Json(d.disk_cache_gb)}};
}

// Each member is fetched with at, so the record must hold all nine keys with the types
// config_fields declares.
LiveLinkConfig config_from_args(const Json& decoded) {
  LiveLinkConfig c;
  c.workers = decoded.at("workers").get<std::string>();
  c.cache_max_mb = decoded.at("cache_max_mb").get<uint64_t>();
  c.background = decoded.at("background").get<bool>();
  c.worker_idle_min = decoded.at("worker_idle_min").get<uint32_t>();
  c.ram_reserve_gb = decoded.at("ram_reserve_gb").get<uint32_t>();
  c.playback_f16 = decoded.at("playback_f16").get<bool>();
  c.main_prefetch = decoded.at("main_prefetch").get<bool>();
  c.disk_cache = decoded.at("disk_cache").get<bool>();
  c.disk_cache_gb = decoded.at("disk_cache_gb").get<uint32_t>();
  return c;
}

std::optional<std::string> replace_config_text(std::string_view text) {
  const fs::path target = live_link_config_path();
  // The temporary file sits in the same folder because rename replaces the target in one step only
  // within one file system; a reader then sees the old text or the new, not a half-written one.
  const fs::path tmp = target.parent_path() / "config.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::last_os_error_text();
  auto err = os_write_all(fd, text);
  // close can report an error that write did not; if both fail, the earlier text is kept. Either
  // way the rename is not reached.
  if (::close(fd) != 0 && !err) err = platform::last_os_error_text();
  if (err) return err;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return platform::last_os_error_text();
  return std::nullopt;
}

std::optional<std::string> set_config(const LiveLinkConfig& config) {
  const std::string workers = trim_ws(config.workers);
  // Accepts "auto" or one digit from 0 to 4, so "5" and "10" are refused before anything is
  // written.
  if (!(workers == "auto" || (workers.size() == 1 && workers[0] >= '0' && workers[0] <= '4')))
    return "valor de workers inválido";
  KvMap map = read_kv_file(live_link_config_path());
  auto onoff = [](bool b) { return std::string(b ? "on" : "off"); };
  map["workers"] = workers;
  // Numbers above a limit are lowered to it rather than refused: 100000 is stored as 65536.
  map["cache_max_mb"] = std::to_string(std::min<uint64_t>(config.cache_max_mb, 65536));
  map["background"] = onoff(config.background);
  map["worker_idle_min"] = std::to_string(std::min<uint32_t>(config.worker_idle_min, 240));
  map["ram_reserve_gb"] = std::to_string(std::min<uint32_t>(config.ram_reserve_gb, 64));
  map["playback_f16"] = onoff(config.playback_f16);
  map["main_prefetch"] = onoff(config.main_prefetch);
  map["disk_cache"] = onoff(config.disk_cache);
  map["disk_cache_gb"] = std::to_string(std::min<uint32_t>(config.disk_cache_gb, 4096));
  std::error_code ec;
  fs::create_directories(live_link_dir(), ec);
  if (ec) return platform::os_error_text(ec.value());
  // Values go back exactly as read: escapes another writer left stay escapes.
  std::string text;
  // write_kv_text would not do here: read_kv_file decodes nothing, so a stored %0A would come out
  // as %250A.
  for (const auto& [k, v] : map) text += k + "=" + v + "\n";
  return replace_config_text(text);
}

std::optional<std::string> flush_memory() {
  auto raw = read_file(live_link_config_path());
  std::string text = raw && is_valid_utf8(*raw) ? *raw : std::string();
  KvMap map = parse_kv_text(text);
  // A missing or unparsable counter counts as 0, so the first flush writes 1.
  int64_t n = 0;
  if (auto it = map.find("flush"); it != map.end())
    if (auto v = parse_strict_i64(it->second)) n = *v;
  // The plug-ins only look for a change: at the top of the range the counter
  // starts again rather than overflow.
  int64_t next = n == std::numeric_limits<int64_t>::max() ? 1 : n + 1;
  map["flush"] = std::to_string(next);
  std::error_code ec;
  fs::create_directories(live_link_dir(), ec);
  return replace_config_text(write_kv_text(map));
}

}  // namespace vrn::live
