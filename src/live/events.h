#pragma once
// The plug-ins' recent log events and the conflicting Tethra plug-ins.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "main/command.h"

namespace vrn::live {

struct LogFile {
  std::filesystem::path path;
  std::string name;
  int64_t time = 0;  // 100 ns units since 1601-01-01 UTC
};

struct RecentEvent {
  std::string stamp;  // ordering key only
  std::string time;
  std::string source;
  std::string text;
  std::string kind;
};

// Entries named ae-*.log or ofx-*.log (any case), in listing order.
std::vector<LogFile> list_log_files(const std::filesystem::path& dir);
// The last n bytes (all when shorter), lossily decoded; "" when unreadable.
std::string read_log_tail(const std::filesystem::path& path, uint64_t n);
// Whether the whole file is valid UTF-8 and holds "[worker", read in pieces.
bool whole_file_mentions_worker(const std::filesystem::path& path);
std::string event_kind(const std::string& lowered);
// Now as a file time (100 ns units since 1601).
int64_t file_time_now();

std::vector<RecentEvent> recent_events(int64_t now);
OJson recent_events_json();
OJson conflicts_json();

}  // namespace vrn::live
