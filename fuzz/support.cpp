/*
 * Gives the fuzz targets a way to report a broken invariant, cut an input into fields, measure
 * JSON depth and keep files on disk. Failed disk steps go through the same abort, so the fuzzer
 * sees them as crashes too.
 */
#include "fuzz.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace vrn::fuzz {

void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

// The last piece keeps any further separators: "a=b=c" cut at "=" with max 2 gives "a" and "b=c".
// Empty input gives one empty piece, and pieces point into the caller's bytes.
std::vector<std::string_view> split(std::string_view data, std::string_view sep, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    size_t at = data.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(data.substr(0, at));
    data.remove_prefix(at + sep.size());
  }
  out.push_back(data);
  return out;
}

size_t json_nesting(std::string_view text) {
  size_t depth = 0, most = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escaped quote must not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer is ignored, or depth would wrap below zero.
      --depth;
    }
  }
  return most;
}

namespace {
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string base = (std::filesystem::temp_directory_path() / "vrn-fuzz-XXXXXX").string();
    // mkdtemp writes the real name over the X's in base.
    if (!::mkdtemp(base.data())) fail("mkdtemp", __FILE__, __LINE__);
    path = base;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

const std::filesystem::path& scratch() {
  // Made on first use and shared by later calls; abort skips its destructor, leaving the folder
  // behind.
  static Scratch s;
  return s.path;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("write_bytes", __FILE__, __LINE__);
}

}  // namespace vrn::fuzz
