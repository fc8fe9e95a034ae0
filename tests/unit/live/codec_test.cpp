/*
 * Pins down the key=value text format and the text helpers beneath it. write_kv_text and
 * parse_kv_text are a pair that escapes and decodes values, while read_kv_file trims white space
 * and leaves escapes as they stand, so the two readers can give different maps for the same bytes.
 * The rest covers the on/off flag rule, the number parsers, and the UTF-8 repair, lower-casing and
 * trimming.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "live/kv.h"
#include "live/text.h"
#include "test_support.h"

namespace vrn::live {
namespace {

TEST(live_codec, write_then_parse_gives_the_same_map) {
  // The hard values are those that already look like escapes: "%0A" has to be written as "%250A",
  // or it would come back as a line feed. An empty map and an empty key have to survive as well.
  const KvMap maps[] = {
      {},
      {{"a", "1"}},
      {{"pct", "100%"}, {"nl", "a\nb"}, {"cr", "a\rb"}, {"crlf", "x\r\ny"}},
      {{"esc", "%0A"}, {"esc2", "%250A"}, {"lower", "%0a%0d"}, {"trail", "%"}, {"dbl", "%%25"}},
      {{"eq", "a=b=c"}, {"sp", "  padded  "}, {"utf", "ação ✓ \xF0\x9F\x8E\xAC"}, {"", "empty key"}},
  };
  for (const auto& m : maps) EXPECT_EQ(parse_kv_text(write_kv_text(m)), m) << write_kv_text(m);
}

TEST(live_codec, writer_escapes_values_only_in_key_order) {
  KvMap m{{"b", "1%\r\n"}, {"B", "x"}, {"a", ""}, {"ab", "y"}};
  // Order is by byte, so "B" precedes "a", and "a" precedes its extension "ab". An empty value
  // still gets its line.
  EXPECT_EQ(write_kv_text(m), "B=x\na=\nab=y\nb=1%25%0D%0A\n");
  // Multi-byte keys sort by their bytes, after every ASCII key.
  KvMap u{{"é", "1"}, {"z", "2"}};
  EXPECT_EQ(write_kv_text(u), "z=2\né=1\n");
}

TEST(live_codec, parse_decodes_only_upper_case_escapes_in_order) {
  struct Case {
    const char* text;
    const char* value;
  };
  // Decoding is a single pass whose output is not scanned again: "%250A" becomes "%0A" and stops
  // there. "%25", "%0A" and "%0D" are the escapes that decode; "%41" and "%30" stay as text. One
  // CR before the LF belongs to the line end, so "a\r\r\n" keeps the first.
  const Case cases[] = {
      {"k=a%0Ab", "a\nb"},       {"k=a%0Db", "a\rb"},     {"k=%25", "%"},
      {"k=%250A", "%0A"},        {"k=%0a%0d", "%0a%0d"},  {"k=%41%2", "%41%2"},
      {"k=%25%30A", "%%30A"},    {"k= v =x", " v =x"},    {"k=a\r\n", "a"},
      {"k=a\r\r\n", "a\r"},     {"k=a\rb", "a\rb"},
  };
  for (const auto& c : cases) {
    KvMap m = parse_kv_text(c.text);
    // The count has to come before m["k"], which would insert an empty value for a missing key and
    // hide the failure.
    ASSERT_EQ(m.count("k"), 1u) << c.text;
    EXPECT_EQ(m["k"], c.value) << c.text;
  }
  // A last line ending in CR without LF keeps it.
  EXPECT_EQ(parse_kv_text("k=v\r")["k"], "v\r");
  // No "=": skipped; later duplicate wins; keys are not trimmed.
  KvMap m = parse_kv_text("# comment\n\nk=1\n k =2\nk=3\n");
  EXPECT_EQ(m, (KvMap{{"k", "3"}, {" k ", "2"}}));
}

TEST(live_codec, file_reader_trims_unicode_white_space_and_decodes_nothing) {
  test::TempDir dir;
  auto p = dir / "f.txt";
  // Tab, VT, FF, U+0085, U+00A0, U+2003 and U+3000 around key and value.
  test::write_text(p, "\t\v\f\xC2\x85 key \xC2\xA0= \xE2\x80\x83value%0A\xE3\x80\x80\r\nx=%250A\r\nnoeq\n k = 1 \n k=2\n");
  // Both " k " and " k" trim to "k", so the later value 2 replaces 1, whereas the untrimmed parser
  // below keeps " k " as a key of its own.
  KvMap m = read_kv_file(p);
  EXPECT_EQ(m, (KvMap{{"key", "value%0A"}, {"x", "%250A"}, {"k", "2"}}));
  // The same text parsed untrimmed keeps the spaces and decodes.
  KvMap raw = parse_kv_text(" k = 1 \nx=%250A");
  EXPECT_EQ(raw, (KvMap{{" k ", " 1 "}, {"x", "%0A"}}));
  // Zero-width space is not White_Space and stays.
  test::write_text(p, "a=\xE2\x80\x8Bv\xE2\x80\x8B");
  EXPECT_EQ(read_kv_file(p)["a"], "\xE2\x80\x8Bv\xE2\x80\x8B");
}

TEST(live_codec, file_reader_gives_nothing_for_missing_or_invalid_utf8) {
  test::TempDir dir;
  EXPECT_TRUE(read_kv_file(dir / "missing").empty());
  // One invalid byte discards the whole file, including the good line a=1 before it.
  test::write_text(dir / "bad", "a=1\nb=\xFF\n");
  EXPECT_TRUE(read_kv_file(dir / "bad").empty());
  EXPECT_TRUE(read_kv_file(dir.path()).empty());  // a folder
}

TEST(live_codec, config_flag_is_false_only_for_off_in_any_case) {
  KvMap m{{"a", "off"}, {"b", "OFF"}, {"c", "Off"}, {"d", "false"}, {"e", "0"}, {"f", ""}, {"g", "of"}};
  EXPECT_FALSE(config_flag(m, "a", true));
  EXPECT_FALSE(config_flag(m, "b", true));
  EXPECT_FALSE(config_flag(m, "c", true));
  // The default passed is false, so a true result proves that the present value decided. Even an
  // empty value counts as on; the default matters only when the key is absent.
  for (const char* k : {"d", "e", "f", "g"}) EXPECT_TRUE(config_flag(m, k, false)) << k;
  EXPECT_FALSE(config_flag(m, "absent", false));
  EXPECT_TRUE(config_flag(m, "absent", true));
}

TEST(live_text, number_forms) {
  EXPECT_EQ(parse_unsigned("+512", 64), 512u);
  EXPECT_EQ(parse_unsigned("4294967295", 32), 4294967295u);
  // The second argument is the width in bits: 4294967296 is 2^32, one too many for 32. Nothing is
  // trimmed, and a single leading plus is the only sign taken.
  for (const char* bad : {"", "+", "-1", "512 MB", " 1", "1 ", "4294967296", "0x10", "1.0", "++1"})
    EXPECT_FALSE(parse_unsigned(bad, 32)) << bad;
  EXPECT_EQ(parse_unsigned("18446744073709551615", 64), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(parse_unsigned("18446744073709551616", 64));
  EXPECT_EQ(parse_strict_i64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse_strict_i64("+9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(parse_strict_i64("9223372036854775808"));
  EXPECT_FALSE(parse_strict_i64("1e3"));
  EXPECT_FALSE(parse_strict_i64("-"));

  struct F {
    const char* text;
    double value;
  };
  // Out-of-range input is not an error: 1e400 becomes infinity and 1e-400 becomes 0. Digits may be
  // missing on one side of the point, but not on both.
  const F floats[] = {{"1.5", 1.5}, {"-2", -2}, {"+.5", 0.5}, {"5.", 5}, {"1e3", 1000},
                      {"1E-2", 0.01}, {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0},
                      {"Infinity", INFINITY}, {"-inf", -INFINITY}};
  for (const auto& f : floats) {
    auto v = parse_float(f.text);
    ASSERT_TRUE(v) << f.text;
    EXPECT_EQ(*v, f.value) << f.text;
  }
  // NaN is unequal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  for (const char* bad : {"", ".", "e3", "1e", "1e+", " 1", "1 ", "0x10", "nan(1)", "infin", "1,5", "--1"})
    EXPECT_FALSE(parse_float(bad)) << bad;

  // Goes through the float rules and then cuts toward zero, so "1e3" works here though
  // parse_strict_i64 refuses it. Values beyond the range stop at its ends; NaN and unreadable text
  // give 0.
  EXPECT_EQ(truncated_i64("1920.7"), 1920);
  EXPECT_EQ(truncated_i64("-3.9"), -3);
  EXPECT_EQ(truncated_i64("1e3"), 1000);
  EXPECT_EQ(truncated_i64("nan"), 0);
  EXPECT_EQ(truncated_i64("inf"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(truncated_i64("-1e300"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(truncated_i64("abc"), 0);
}

TEST(live_text, lossy_utf8_lower_and_trim) {
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A character cut short is one replacement; a surrogate is three.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  // ED may not be followed by A0 in UTF-8, so each byte is invalid on its own, while E2 82 is a
  // valid beginning and counts once.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Lower-casing can change the byte length: İ becomes an i plus a combining dot. In the next line
  // the sigma ends a word and so takes its final form.
  EXPECT_EQ(lower("ÇÃO FRAME EXACT İ"), "ção frame exact i\xCC\x87");
  EXPECT_EQ(lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(trim_ws("\xE3\x80\x80 x y\t\xC2\xA0"), "x y");
  EXPECT_EQ(trim_ws(" \xFF "), "\xFF");
  EXPECT_EQ(trim_ws("   "), "");
}

}  // namespace
}  // namespace vrn::live
