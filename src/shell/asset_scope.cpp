/*
 * Turns the path text of a page's request into a real file it may read, and a Range header into
 * the bytes to send. The functions share no state but build on each other's results: text is
 * decoded first, then resolved against the allowed folders, and a range is read once the file's
 * size is known. Callers should open the path that resolve_in_scope() returns, since that is the
 * one that was checked.
 */
#include "shell/asset_scope.h"

#include <charconv>
#include <system_error>

namespace vrn::shell {

namespace fs = std::filesystem;

namespace {
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `path` equals `root` or lies below it, by whole components.
bool within(const fs::path& path, const fs::path& root) {
  // Comparing components keeps neighbours apart: /home/u/video/a.mp4 is not within /home/u/vid,
  // although the text starts the same.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it, while
      // "%41" passes and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      c = static_cast<char>(h * 16 + l);
      i += 2;
    }
    // Catches a raw zero byte as well as "%00"; either would cut the path short once it is used as
    // a C string.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 give table indexes from 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<fs::path> resolve_in_scope(const std::string& decoded_path, const std::vector<fs::path>& roots) {
  return resolve_in_scope(decoded_path, roots, {});
}

std::optional<fs::path> resolve_in_scope(const std::string& decoded_path, const std::vector<fs::path>& roots,
                                         const std::vector<fs::path>& flat) {
  fs::path requested(decoded_path);
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links are followed before the scope test, so a link inside a root that leads outside it is
  // judged by where it ends. A missing file fails here.
  fs::path real = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  for (const auto& root : roots) {
    fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;  // a folder that does not exist yet holds nothing
    if (within(real, real_root)) return real;
  }
  // These folders are compared as given, unlike the roots, so one written through a link does not
  // match.
  for (const auto& folder : flat)
    if (real.parent_path() == folder) return real;
  return std::nullopt;
}

RangeResult parse_range(std::string_view h, unsigned long long size, ByteRange& out) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  h = trim(h);
  if (h.substr(0, 6) != "bytes=") return RangeResult::Whole;
  std::string_view ranges = trim(h.substr(6));
  if (ranges.find(',') != std::string_view::npos) return RangeResult::Whole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeResult::Whole;
  std::string_view a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  auto num = [](std::string_view s, unsigned long long& v) {
    if (s.empty()) return false;
    // from_chars takes no sign or leading space and reports overflow; the end check refuses
    // trailing text such as "5x".
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  unsigned long long first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!num(b, last)) return RangeResult::Whole;
    if (last == 0 || size == 0) return RangeResult::Unsatisfiable;
    // For "bytes=-200", a 1000-byte file gives 800 to 999, and a 150-byte file gives all of it, 0
    // to 149.
    out.first = last >= size ? 0 : size - last;
    out.last = size - 1;
    return RangeResult::Partial;
  }
  if (!num(a, first)) return RangeResult::Whole;
  if (b.empty()) {
    // Size 0 is kept apart because size - 1 would wrap round; the first >= size test below then
    // answers Unsatisfiable.
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!num(b, last) || last < first) return RangeResult::Whole;
    // An end past the file is cut back: "bytes=500-999" of 800 bytes becomes 500 to 799.
    if (last >= size) last = size == 0 ? 0 : size - 1;
  }
  if (first >= size) return RangeResult::Unsatisfiable;
  out.first = first;
  out.last = last;
  return RangeResult::Partial;
}

}  // namespace vrn::shell
