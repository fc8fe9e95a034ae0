/*
 * Checks and trims UTF-8, lower-cases text, and reads numbers under rules stricter than the
 * library readers alone. The number readers share one pattern: take off the sign, check the shape
 * by hand, then let from_chars compute the value, so a refused shape gives nullopt and not a
 * partial read. The exception is truncated_i64, which turns a refusal into 0 by passing the result
 * of parse_float through saturate_i64. Utf8Checker is the one piece with state: its pieces must be
 * fed in order, and the verdict at the end counts bytes still waiting in the carry.
 */
#include "live/text.h"

#include "platform/platform.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace vrn::live {

namespace {
// The caller must pass a length n that utf8_sequence_at reported at i, because neither the bounds
// nor the lead byte are checked here. For example C2 A0 with n = 2 gives (0x02 << 6) | 0x20 =
// 0xA0.
char32_t decode_at(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i);
  if (n == 2) return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if (n == 3) return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only a is folded to lower case, so b must already be written in lower case, as "inf" and "nan"
// are below.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool is_valid_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

void Utf8Checker::feed(std::string_view piece) {
  // A failure is final: later pieces are ignored, and whatever they hold cannot make the text
  // valid again.
  if (!ok_) return;
  std::string joined;
  if (!carry_.empty()) {
    // The bytes held back go in front of the new piece. With "é" cut in two, C3 waits in the carry
    // and the next piece, starting with A9, is checked as C3 A9. The view then points into joined,
    // which therefore has to live until the loop ends.
    joined = carry_ + std::string(piece);
    piece = joined;
    carry_.clear();
  }
  for (size_t i = 0; i < piece.size();) {
    size_t bad;
    size_t n = platform::utf8_sequence_at(piece, i, &bad);
    if (n != 0) {
      i += n;
      continue;
    }
    // Ill-formed unless every byte left is a valid start of a longer one.
    if (i + bad >= piece.size() && piece.size() - i < 4 && bad == piece.size() - i &&
        static_cast<unsigned char>(piece[i]) >= 0xC2 && static_cast<unsigned char>(piece[i]) <= 0xF4) {
      // At most three bytes are kept, since a fourth would complete the longest sequence. The lead
      // range C2 to F4 in the test above matters because a stray continuation byte such as 80 in
      // last place must fail now and not wait for more.
      carry_ = std::string(piece.substr(i));
      return;
    }
    ok_ = false;
    return;
  }
}

std::string trim_ws(std::string_view s) {
  // Walk code points so a multi-byte space (U+00A0, U+3000 ...) is seen whole;
  // an ill-formed byte is never white space and ends the trimming there.
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t bad;
    size_t n = platform::utf8_sequence_at(s, begin, &bad);
    if (n == 0 || !u_hasBinaryProperty(UChar32(decode_at(s, begin, n)), UCHAR_WHITE_SPACE)) break;
    begin += n;
  }
  while (end > begin) {
    // Steps back over at most three continuation bytes to find where the last character starts.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t bad;
    size_t n = platform::utf8_sequence_at(s, start, &bad);
    // The sequence must end exactly at end. In the bytes 20 80 the walk back lands on the space,
    // whose length 1 stops short of the stray 80, so nothing is trimmed.
    if (n == 0 || start + n != end ||
        !u_hasBinaryProperty(UChar32(decode_at(s, start, n)), UCHAR_WHITE_SPACE))
      break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  // The root locale keeps "I" becoming "i" on a Turkish system too. The result can differ in
  // length from the input, so offsets into one don't fit the other.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view s, int bits) {
  // from_chars accepts no "+", so it is removed first; a second sign or a bare "+" then fails the
  // digit check.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // With bits = 8 the limit is 255, so "256" is refused. At 64 the test is skipped because
  // shifting by the full width is undefined, and from_chars has already refused larger values.
  if (bits < 64 && v > ((uint64_t(1) << bits) - 1)) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_strict_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // The negative side reaches one further: 9223372036854775808 is accepted after "-" only. That
  // magnitude has no positive int64_t to negate, so the minimum is returned directly.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  if (mag > limit) return std::nullopt;
  if (neg) return mag == limit ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
  return int64_t(mag);
}

std::optional<double> parse_float(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] with at least one digit, then an optional exponent.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but refuses "." and an empty text, including what is left of a bare
  // sign.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_start = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == exp_start) return std::nullopt;
    i = j;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars wants something before an exponent; "5." and ".5" are fine.
  std::string text(s);
  if (int_digits == 0) text.insert(0, "0");
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars leaves v untouched here and doesn't say which end was passed, so the text itself
  // has to tell.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small gives zero, as the standard reader does.
    bool big = false;
    size_t e = text.find_first_of("eE");
    std::string_view mant(text.data(), e == std::string::npos ? text.size() : e);
    long long exp = 0;
    if (e != std::string::npos) {
      std::string_view es(text.data() + e + 1, text.size() - e - 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
      for (char c : es) {
        exp = exp * 10 + (c - '0');
        // Stops long before the exponent could overflow; the sign of the sum below is already
        // settled at this size.
        if (exp > 100000) break;
      }
      if (eneg) exp = -exp;
    }
    // Position of the first significant digit relative to the point.
    long long lead = 0;
    size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<long long>(ip.size() - nz);
    } else if (dot != std::string_view::npos) {
      std::string_view fp = mant.substr(dot + 1);
      size_t fz = fp.find_first_not_of('0');
      lead = fz == std::string_view::npos ? -100000 : -static_cast<long long>(fz);
    }
    // The sum places the first significant digit: "1e400" has lead 1 and gives 401, so infinity,
    // while "0.001e-400" has lead -2 and gives -402, so zero.
    big = lead + exp > 0;
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  // The sign is put back last, so "-1e400" gives minus infinity and "-0" keeps its negative zero.
  return neg ? -v : v;
}

int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  // This literal rounds to 2^63 as a double, one past the largest int64_t, hence >= and not >. NaN
  // is handled earlier because it would fail both comparisons and reach a cast with no defined
  // result.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// "12.9" gives 12, "-12.9" gives -12 and "inf" gives the largest int64_t.
int64_t truncated_i64(std::string_view s) {
  auto v = parse_float(s);
  return v ? saturate_i64(*v) : 0;
}

}  // namespace vrn::live
