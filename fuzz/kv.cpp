// The key=value text of the settings, instance and status files and the pipe
// messages, with the UTF-8 and number rules its values are read by.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "fuzz.h"
#include "live/kv.h"
#include "live/text.h"
#include "platform/platform.h"

namespace live = vrn::live;

namespace {

void check_utf8(std::string_view text) {
  bool valid = live::is_valid_utf8(text);
  FUZZ_CHECK(valid == vrn::platform::is_valid_utf8(text));
  // Fed in pieces, cut anywhere (inside a character too), the streaming
  // check agrees with the whole one.
  live::Utf8Checker checker;
  uint32_t state = static_cast<uint32_t>(text.size()) * 2654435761u + 1;
  for (size_t pos = 0; pos < text.size();) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % 7;
    checker.feed(text.substr(pos, n));
    pos += n;
  }
  FUZZ_CHECK(checker.valid_at_end() == valid);

  std::string lossy = live::utf8_lossy(text);
  FUZZ_CHECK(live::is_valid_utf8(lossy));
  if (valid) FUZZ_CHECK(lossy == text);
  std::string trimmed = live::trim_ws(text);
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(live::trim_ws(trimmed) == trimmed);
  if (valid) {
    FUZZ_CHECK(live::is_valid_utf8(trimmed));
    FUZZ_CHECK(live::is_valid_utf8(live::lower(text)));
  }
}

void check_numbers(const std::string& v) {
  if (auto i = live::parse_strict_i64(v)) {
    // Same value as the standard reader, which takes no "+".
    std::string_view s = v;
    if (s.size() > 1 && s[0] == '+' && s[1] >= '0' && s[1] <= '9') s.remove_prefix(1);
    int64_t ref = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), ref);
    FUZZ_CHECK(r.ec == std::errc() && r.ptr == s.data() + s.size() && ref == *i);
    FUZZ_CHECK(live::parse_strict_i64(std::to_string(*i)) == *i);
  }
  for (int bits : {8, 16, 32, 64})
    if (auto u = live::parse_unsigned(v, bits)) {
      FUZZ_CHECK(bits == 64 || *u < (uint64_t(1) << bits));
      FUZZ_CHECK(live::parse_unsigned(std::to_string(*u), bits) == *u);
    }
  if (auto f = live::parse_float(v)) {
    // Everything it takes the C reader takes whole too, and where that one
    // gives a normal number they agree.
    errno = 0;
    char* end = nullptr;
    double ref = std::strtod(v.c_str(), &end);
    FUZZ_CHECK(end == v.c_str() + v.size());
    if (errno == 0 && std::isnormal(ref)) FUZZ_CHECK(*f == ref);
    if (std::isnan(*f)) FUZZ_CHECK(live::truncated_i64(v) == 0);
  }
  (void)live::truncated_i64(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto lines = live::split_lines(text);
  size_t lfs = 0;
  for (char c : text) lfs += c == '\n';
  FUZZ_CHECK(lines.size() == lfs + 1);
  for (auto l : lines) FUZZ_CHECK(l.find('\n') == std::string_view::npos);

  // What is read writes back to a text that reads the same.
  live::KvMap map = live::parse_kv_text(text);
  for (const auto& [k, v] : map) FUZZ_CHECK(k.find('\n') == std::string::npos && k.find('=') == std::string::npos);
  FUZZ_CHECK(live::parse_kv_text(live::write_kv_text(map)) == map);
  for (const auto& [k, v] : map) check_numbers(v);

  check_utf8(text);

  // The file form: all of it valid UTF-8 or nothing, keys and values trimmed.
  auto path = vrn::fuzz::scratch() / "file.kv";
  vrn::fuzz::write_bytes(path, text);
  live::KvMap file = live::read_kv_file(path);
  if (!live::is_valid_utf8(text)) FUZZ_CHECK(file.empty());
  for (const auto& [k, v] : file) {
    FUZZ_CHECK(live::trim_ws(k) == k && live::trim_ws(v) == v);
    check_numbers(v);
  }
  return 0;
}
