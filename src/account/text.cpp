/*
 * Trims and counts UTF-8 text by code point, and reads strict JSON records. The trimming decodes
 * one code point at a time and tests it against a fixed set of spaces, while the counting only
 * looks at byte patterns. parse_record feeds nlohmann's event parser into RecordSax, which
 * forwards events to the library's tree builder and returns false to stop the parse at a repeated
 * tracked key or too deep a nesting. Failures of the reading come back as nullopt, with no reason
 * given.
 */
#include "account/text.h"

#include <cstdint>
#include <set>
#include <vector>

#include "main/strict_json.h"

namespace vrn::account {
namespace {

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at i (valid UTF-8 assumed; a stray byte
// counts as itself) and returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
  // 0xE, so three.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below never
  // indexes past the view.
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

std::string trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    size_t n = decode_at(s, start, cp);
    if (!is_unicode_space(cp)) break;
    start += n;
  }
  // end follows the last character that is not a space, so inner spaces stay: for "a b " it goes
  // 1, 3 and remains 3.
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode_at(s, i, cp);
    i += n;
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are passed over, so "é" (C3 A9) counts once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

using OJson = nlohmann::ordered_json;

// A DOM builder that refuses a second occurrence of a tracked key in the
// top-level object, and nesting past the strict readers' bound; everything
// else is nlohmann's own builder.
class RecordSax {
 public:
  using number_integer_t = OJson::number_integer_t;
  using number_unsigned_t = OJson::number_unsigned_t;
  using number_float_t = OJson::number_float_t;
  using string_t = OJson::string_t;
  using binary_t = OJson::binary_t;

  // Copying an initializer_list does not copy its elements: the caller's array must outlive this
  // object.
  RecordSax(OJson& root, std::initializer_list<std::string_view> tracked) : dom_(root, false), tracked_(tracked) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t n) {
    // The stack holds one entry per open container, so its size is the current depth. Each start
    // must push and each end must pop, or both the limit and the top-level test in key() drift.
    if (top_is_object_.size() >= kJsonMaxDepth) return false;
    top_is_object_.push_back(true);
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // At depth 1 a key belongs to the outermost object; the same name in a nested object is not
    // compared.
    if (top_is_object_.size() == 1) {
      for (auto t : tracked_)
        if (k == t && !seen_.insert(k).second) return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    top_is_object_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (top_is_object_.size() >= kJsonMaxDepth) return false;
    top_is_object_.push_back(false);
    return dom_.start_array(n);
  }
  bool end_array() {
    top_is_object_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  nlohmann::detail::json_sax_dom_parser<OJson> dom_;
  std::initializer_list<std::string_view> tracked_;
  std::vector<bool> top_is_object_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

std::optional<OJson> parse_record(std::string_view text, std::initializer_list<std::string_view> tracked) {
  if (!json_text_readable_whole(text)) return std::nullopt;
  OJson root;
  RecordSax sax(root, tracked);
  try {
    // The final true makes anything but white space after the value an error. A handler that
    // returned false also ends here.
    if (!OJson::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

}  // namespace vrn::account
