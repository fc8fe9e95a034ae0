// Which local files the asset protocol may hand out.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/asset_scope.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vrn::shell;

TEST(shell_scope, ResolvesOnlyRegularFilesInsideTheRoots) {
  vrn::test::TempDir tmp;
  // The temp directory may itself lie behind a symlink. Resolving it first keeps the roots free of
  // links, so a refused case below is refused for its own link or dot segments and not for the
  // base path.
  const fs::path base = fs::canonical(tmp.path());
  const fs::path cache = base / "data" / "cache", editor = base / "data" / "editor";
  fs::create_directories(cache / "sub");
  fs::create_directories(base / "data" / "cache2");
  vrn::test::write_text(cache / "sub" / "a.png", "a");
  vrn::test::write_text(base / "data" / "secret.txt", "s");
  vrn::test::write_text(base / "data" / "cache2" / "x", "x");
  fs::create_symlink(base / "data" / "secret.txt", cache / "out-link");
  fs::create_symlink(cache / "sub" / "a.png", cache / "in-link");
  fs::create_symlink(base / "data", cache / "dir-link");
  const std::vector<fs::path> roots = {cache, editor};  // editor does not exist yet

  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {(cache / "sub" / "a.png").string(), true},
      {(cache / "sub" / ".." / "sub" / "a.png").string(), true},
      {(cache / "in-link").string(), true},  // a link that stays inside
      {(cache / ".." / "secret.txt").string(), false},
      {(cache / "sub" / ".." / ".." / "secret.txt").string(), false},
      {(cache / "out-link").string(), false},
      {(cache / "dir-link" / "secret.txt").string(), false},
      {(base / "data" / "cache2" / "x").string(), false},  // shares the prefix "cache", not the folder
      {cache.string(), false},                             // a folder is not a file
      {(cache / "nao-existe").string(), false},
      {"sub/a.png", false},  // relative
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_in_scope(c.path, roots).has_value(), c.allowed) << c.path;

  // The editor's folder becomes readable once it exists.
  fs::create_directories(editor);
  // The same roots vector is passed again, so whether a root exists has to be judged on each call
  // and not once when the list is built.
  vrn::test::write_text(editor / "out.mp4", "v");
  EXPECT_TRUE(resolve_in_scope((editor / "out.mp4").string(), roots));
}

TEST(shell_scope, PercentDecodingIsDoneOnceAndRefusesBadEscapes) {
  EXPECT_EQ(percent_decode("%2Ftmp%2Fa%20b.png"), "/tmp/a b.png");
  EXPECT_EQ(percent_decode("%2e%2E"), "..");
  EXPECT_EQ(percent_decode("%252e"), "%2e");  // never decoded twice
  // Decoding works on bytes: %C3 and %A7 together are the UTF-8 form of one letter, ç.
  EXPECT_EQ(percent_decode("%C3%A7"), "\xC3\xA7");
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("%2"));
  EXPECT_FALSE(percent_decode("%zz"));
  // A zero byte would end the path early in C file functions, so an escaped one is refused rather
  // than decoded.
  EXPECT_FALSE(percent_decode("a%00b"));
  const std::string odd = "/tmp/ç é/[x]#?%&+.mp4";
  // The text holds a bare percent sign before "&", which would be a bad escape if left alone, and
  // a plus that must not come back as a space.
  EXPECT_EQ(percent_decode(percent_encode(odd)), odd);
  // The slash is escaped too, so a whole path fits in one segment of a URL.
  EXPECT_EQ(percent_encode(odd).find('/'), std::string::npos);
}

// Both ends are inclusive. A suffix counts from the end and is clamped: in 10 bytes, -3 gives 7 to
// 9 and -30 gives 0 to 9. Unsatisfiable is for a readable range that selects no byte, such as 10-
// of 10 bytes; a reversed, multiple, foreign or malformed range falls back to the whole file.
TEST(shell_scope, RangeHeaders) {
  struct Case {
    const char* header;
    unsigned long long size;
    RangeResult result;
    unsigned long long first, last;
  };
  const Case cases[] = {
      {"bytes=0-0", 10, RangeResult::Partial, 0, 0},
      {"bytes=2-5", 10, RangeResult::Partial, 2, 5},
      {"bytes=2-", 10, RangeResult::Partial, 2, 9},
      {"bytes=-3", 10, RangeResult::Partial, 7, 9},
      {"bytes=-30", 10, RangeResult::Partial, 0, 9},
      {"bytes=5-100", 10, RangeResult::Partial, 5, 9},
      {" bytes=1-2 ", 10, RangeResult::Partial, 1, 2},
      {"bytes=10-", 10, RangeResult::Unsatisfiable, 0, 0},
      {"bytes=-0", 10, RangeResult::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeResult::Unsatisfiable, 0, 0},
      {"bytes=5-2", 10, RangeResult::Whole, 0, 0},
      {"bytes=0-1,4-5", 10, RangeResult::Whole, 0, 0},
      {"items=0-1", 10, RangeResult::Whole, 0, 0},
      {"bytes=a-b", 10, RangeResult::Whole, 0, 0},
      {"bytes=", 10, RangeResult::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r;
    EXPECT_EQ(parse_range(c.header, c.size, r), c.result) << c.header;
    // The range is compared for partial answers alone; the zeros in the other rows are fillers.
    if (c.result == RangeResult::Partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}
