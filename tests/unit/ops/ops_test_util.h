#pragma once
#include <sys/time.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "test_support.h"

namespace vrn::test {

// Sets a file's or folder's modification time to `secs` after the epoch.
inline void set_mtime(const fs::path& p, int64_t secs) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             std::chrono::system_clock::time_point(std::chrono::seconds(secs))));
}

// Runs a shell line and returns its standard output.
inline std::string sh(const std::string& line) {
  std::string err;
  auto c = platform::spawn({"/bin/sh", "-c", line}, {}, &err);
  if (!c) return "spawn failed: " + err;
  std::string out = c->read_all();
  c->wait();
  return out;
}

}  // namespace vrn::test
