/*
 * Turns the plug-ins' log files into a short list of recent events for the page, and looks for
 * other plug-ins installed in the same hosts. recent_events lists the logs, reads the tails of the
 * newest ones, parses lines that begin with a time stamp, classifies each message and keeps the
 * last 40 by stamp. File times and the current time must share one scale, so both go through
 * to_file_time. A log that cannot be read adds no events instead of failing the list.
 */
#include "live/events.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "live/config.h"
#include "live/kv.h"
#include "live/text.h"
#include "platform/platform.h"

namespace vrn::live {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochGap = 11644473600LL;

// Converts to 100 ns ticks since 1970, then shifts: 1970-01-01 itself gives 116444736000000000.
int64_t to_file_time(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count() + kEpochGap * 10000000LL;
}

// One tick short of 86401 seconds, so an age of 86400 whole seconds, with any fraction, still
// passes.
constexpr int64_t kMaxAge = 864009999999LL;
constexpr size_t kFilesLooked = 6;
constexpr uint64_t kSourceTail = 4096;
constexpr uint64_t kEventTail = 262144;
constexpr size_t kMaxEvents = 40;

bool contains_any(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx; a cut in front of one would
// split a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

int64_t file_time_now() { return to_file_time(std::chrono::system_clock::now()); }

std::vector<LogFile> list_log_files(const std::filesystem::path& dir) {
  std::vector<LogFile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string low = lower(utf8_lossy(name));
    if (low.size() < 4 || !(low.starts_with("ae-") || low.starts_with("ofx-")) || !low.ends_with(".log")) continue;
    std::error_code tec;
    auto t = it->last_write_time(tec);
    if (tec) continue;
    auto sys = std::chrono::file_clock::to_sys(t);
    out.push_back({it->path(), name, to_file_time(sys)});
  }
  return out;
}

std::string read_log_tail(const std::filesystem::path& path, uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  // With n = 4096 and a 10000-byte file, reading starts at byte 5904. That can fall inside a
  // character, hence the lossy decoding at the end.
  if (size >= 0 && uint64_t(size) > n)
    in.seekg(std::streamoff(uint64_t(size) - n), std::ios::beg);
  else
    in.seekg(0, std::ios::beg);
  std::string bytes;
  char buf[65536];
  // A read error keeps what was read; never more than the tail asked for,
  // even when the file grows while it is read.
  while (bytes.size() < n) {
    in.read(buf, std::streamsize(std::min<uint64_t>(sizeof buf, n - bytes.size())));
    if (in.gcount() > 0) bytes.append(buf, size_t(in.gcount()));
    if (!in) break;
  }
  return utf8_lossy(bytes);
}

// Keeps reading after the needle is found, because the answer also depends on the rest of the file
// being valid UTF-8.
bool whole_file_mentions_worker(const std::filesystem::path& path) {
  static constexpr std::string_view kNeedle = "[worker";
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Utf8Checker utf8;
  bool found = false;
  std::string window;  // the last bytes of the previous piece, for a cut needle
  char buf[65536];
  while (true) {
    in.read(buf, sizeof buf);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string_view piece(buf, size_t(got));
    utf8.feed(piece);
    if (utf8.failed()) return false;
    if (!found) {
      window.append(piece);
      found = window.find(kNeedle) != std::string::npos;
      // Keeps the last 6 bytes, one less than the 7-byte needle: enough to complete a needle cut
      // between pieces, such as "[wor" then "ker".
      if (window.size() > kNeedle.size()) window.erase(0, window.size() - (kNeedle.size() - 1));
    }
    if (in.eof()) break;
  }
  if (in.bad()) return false;
  return found && utf8.valid_at_end();
}

// Expects text already lowered. The first matching group wins, so a message with both "lento" and
// "falha" is "err".
std::string event_kind(const std::string& low) {
  if (contains_any(low, {"erro", "falha", "falhou", "não abriu", "not found", "crash"})) return "err";
  if (contains_any(low, {"lento", "reiniciando", "não saiu", "sem resposta"})) return "warn";
  if (contains_any(low, {"pronto", "aegp loaded", "continuam valendo"})) return "ok";
  return "info";
}

std::vector<RecentEvent> recent_events(int64_t now) {
  std::vector<LogFile> files = list_log_files(live_link_dir() / "logs");
  // Newest first, so the limit of six goes to the latest files; those past the age limit still
  // count towards the six.
  std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.time > b.time; });
  std::vector<RecentEvent> events;
  for (size_t f = 0; f < files.size() && f < kFilesLooked; ++f) {
    const LogFile& file = files[f];
    if (now - file.time > kMaxAge) continue;
    std::string source;
    // The prefix decides for ofx logs. For others the short tail is tried before the whole file is
    // read, which spares the long scan when the marker is near the end.
    if (file.name.size() >= 4 && file.name.starts_with("ofx-"))
      source = "DaVinci Resolve";
    else if (read_log_tail(file.path, kSourceTail).find("[worker") != std::string::npos ||
             whole_file_mentions_worker(file.path))
      source = "Render em segundo plano";
    else
      source = "After Effects";
    const std::string text = read_log_tail(file.path, kEventTail);
    for (std::string_view line : split_lines(text)) {
      // A line such as "12:34:56.789 [t3] pronto" gives stamp "12:34:56.789", time "12:34:56" and,
      // once the bracketed tag is cut, text "pronto".
      if (line.size() < 14 || line[2] != ':') continue;
      // A stamp cut inside a character is no stamp.
      if (is_continuation(line[8]) || is_continuation(line[12])) continue;
      std::string message = trim_ws(line.substr(12));
      if (message.size() >= 2 && message.starts_with("[t")) {
        size_t close = message.find("] ");
        if (close != std::string::npos) message.erase(0, close + 2);
      }
      const std::string low = lower(message);
      // Tested before the event is stored, so these lines take none of the 40 places.
      if (contains_any(low, {"frame exact", "frame resampled", "diag ", "vram ociosa", "instance created",
                             "frame preview"}))
        continue;
      events.push_back({std::string(line.substr(0, 12)), std::string(line.substr(0, 8)), source, message,
                        event_kind(low)});
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const RecentEvent& a, const RecentEvent& b) { return a.stamp < b.stamp; });
  size_t first = events.size() > kMaxEvents ? events.size() - kMaxEvents : 0;
  // Walks backwards from the largest stamp. With 100 events first is 60, so the range covers
  // events 99 down to 60, which makes 40.
  std::vector<RecentEvent> out(events.rbegin(), events.rend() - std::ptrdiff_t(first));
  return out;
}

OJson recent_events_json() {
  OJson list = OJson::array();
  for (const auto& e : recent_events(file_time_now())) {
    OJson j = OJson::object();
    j["time"] = e.time;
    j["source"] = e.source;
    j["text"] = e.text;
    j["kind"] = e.kind;
    list.push_back(std::move(j));
  }
  return list;
}

OJson conflicts_json() {
  namespace fs = std::filesystem;
  // The variable as it is, even empty (then relative to the current folder).
  auto var = platform::env_var("ProgramW6432");
  // On Windows ProgramW6432 names the 64-bit Program Files even for a 32-bit process; the known
  // folder serves when it is unset.
  const fs::path pf = var ? fs::path(*var) : platform::known_folder(platform::KnownFolder::ProgramFiles);
  OJson list = OJson::array();
  std::string names;
  std::error_code ec;
  fs::directory_iterator it(pf / "Adobe", ec);
  if (!ec) {
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code xec;
      // An error while testing one folder counts as not found, and the scan goes on to the next.
      if (fs::exists(it->path() / "Support Files" / "Plug-ins" / "Tethra.aex", xec)) {
        if (!names.empty()) names += ", ";
        names += utf8_lossy(it->path().filename().string());
      }
    }
  }
  if (!names.empty()) {
    OJson c = OJson::object();
    c["title"] = "Perimo Link instalado no After Effects";
    c["detail"] = "O Tethra.aex (" + names +
                  ") carrega em toda janela do After Effects, inclusive nas cópias que o Zeze Rera usa para "
                  "renderizar em segundo plano: cada uma abre um servidor e um anel de memória extra. Os dois "
                  "funcionam juntos, mas desinstalar o que não estiver em uso libera recursos.";
    list.push_back(std::move(c));
  }
  std::error_code oec;
  if (fs::exists(pf / "Common Files" / "OFX" / "Plugins" / "Tethra.ofx.bundle", oec)) {
    OJson c = OJson::object();
    c["title"] = "Gerador Perimo Link no DaVinci Resolve";
    c["detail"] = "O tethra.ofx também está instalado. Não interfere no Zeze Rera, mas carrega junto no Resolve.";
    list.push_back(std::move(c));
  }
  return list;
}

}  // namespace vrn::live
