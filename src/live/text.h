#pragma once
// Text rules the Zeze Rera files and pipe share: lossy UTF-8, Unicode
// White_Space trimming, full lower-casing and the number forms the plug-ins
// write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "main/helpers.h"

namespace vrn::live {

bool is_valid_utf8(std::string_view s);
// Streams a text through the UTF-8 rules piece by piece: a character cut at
// the end of one piece is completed by the next.
class Utf8Checker {
 public:
  void feed(std::string_view piece);
  // Valid so far, and nothing left half-way at the end.
  bool valid_at_end() const { return ok_ && carry_.empty(); }
  bool failed() const { return !ok_; }

 private:
  bool ok_ = true;
  std::string carry_;
};
// Each ill-formed sequence (maximal subpart) becomes U+FFFD (the helper
// every tool shares).
using vrn::utf8_lossy;
// Trims characters with the Unicode White_Space property at both ends.
std::string trim_ws(std::string_view s);
// Full Unicode lower-casing, locale-independent.
std::string lower(std::string_view s);

// An optional "+" and one or more ASCII digits, within `bits` unsigned bits.
std::optional<uint64_t> parse_unsigned(std::string_view s, int bits);
// An optional "+" or "-" and one or more ASCII digits, within signed 64 bits.
std::optional<int64_t> parse_strict_i64(std::string_view s);
// The standard text form of a double: sign, digits with an optional point,
// optional exponent, or inf / infinity / nan in any case. No white space.
std::optional<double> parse_float(std::string_view s);
// parse_float cut towards zero and saturated to signed 64 bits; NaN and
// anything unreadable give 0.
int64_t truncated_i64(std::string_view s);
// Saturating cast for values computed here (NaN gives 0).
int64_t saturate_i64(double v);

}  // namespace vrn::live
