#include <gtest/gtest.h>

#include "ops/fingerprint.h"
#include "ops_test_util.h"

namespace vrn {
namespace {

using test::TempDir;
using test::write_text;

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The folder fingerprint recomputed by the shell tools: every file's relative
// path and sha256sum, in byte order of the paths, run through sha256sum.
std::string shell_dir_fingerprint(const fs::path& dir) {
  return test::sh("cd '" + dir.string() +
                  "' && find . -type f | sed 's|^\\./||' | LC_ALL=C sort | while IFS= read -r f; do "
                  "printf '%s' \"$f\"; sha256sum \"$f\" | cut -c1-64 | tr -d '\\n'; done | sha256sum | cut -c1-64")
      .substr(0, 64);
}

TEST(ops_fingerprint, files_and_empty_things) {
  TempDir t;
  write_text(t / "empty", "");
  fs::create_directories(t / "emptydir/sub");
  EXPECT_EQ(path_fingerprint(t / "empty"), kEmpty);
  EXPECT_EQ(path_fingerprint(t / "emptydir"), kEmpty);
  write_text(t / "abc", "abc");
  EXPECT_EQ(path_fingerprint(t / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read chunk.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  write_text(t / "big", big);
  EXPECT_EQ(path_fingerprint(t / "big"), test::sh("sha256sum '" + (t / "big").string() + "'").substr(0, 64));
  EXPECT_EQ(path_fingerprint(t / "missing"), std::nullopt);
}

TEST(ops_fingerprint, folder_stream_matches_the_shell_recomputation) {
  TempDir t;
  fs::path d = t / "tree";
  write_text(d / "a.txt", "hello");
  // One folder: the five bytes "a.txt" then that file's 64 hex digits.
  Sha256 h;
  std::string fa = *path_fingerprint(d / "a.txt");
  h.update("a.txt", 5);
  h.update(fa.data(), 64);
  const std::string one = h.hex();
  EXPECT_EQ(dir_fingerprint(d), one);
  fs::create_directories(d / "empty");
  EXPECT_EQ(dir_fingerprint(d), one);  // empty folders add nothing

  // Byte order: "B.txt" < "a.txt", "sub.txt" < "sub/x"; deep files; UTF-8 names.
  write_text(d / "B.txt", "upper");
  write_text(d / "sub.txt", "1");
  write_text(d / "sub/x", "2");
  write_text(d / "sub/deeper/z y", "3");
  write_text(d / "ç/é.bin", std::string("\0\1\2", 3));
  EXPECT_EQ(dir_fingerprint(d), shell_dir_fingerprint(d));
  EXPECT_EQ(path_fingerprint(d), dir_fingerprint(d));

  // Moving a file into a subfolder changes the fingerprint.
  auto before = *dir_fingerprint(d);
  fs::create_directories(d / "moved");
  fs::rename(d / "B.txt", d / "moved/B.txt");
  EXPECT_NE(dir_fingerprint(d), before);
  EXPECT_EQ(dir_fingerprint(d), shell_dir_fingerprint(d));
}

TEST(ops_fingerprint, links_inside_a_walk_do_not_loop) {
  TempDir t;
  fs::path d = t / "tree";
  write_text(d / "f", "data");
  fs::create_directory_symlink(d, d / "loop");       // a cycle
  fs::create_symlink(d / "f", d / "file-link");      // a link to a file counts as the file
  std::vector<WalkEntry> entries;
  ASSERT_TRUE(walk_files(d, d, entries));
  ASSERT_EQ(entries.size(), 2u);
  auto fp = dir_fingerprint(d);
  ASSERT_TRUE(fp);
  // The top folder given as a link is followed.
  fs::create_directory_symlink(d, t / "top-link");
  EXPECT_EQ(path_fingerprint(t / "top-link"), fp);
}

TEST(ops_fingerprint, unreadable_parts_give_no_fingerprint) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads everything";
  TempDir t;
  write_text(t / "d/secret", "x");
  fs::permissions(t / "d/secret", fs::perms::none);
  EXPECT_EQ(dir_fingerprint(t / "d"), std::nullopt);
  fs::permissions(t / "d/secret", fs::perms::owner_all);
}

TEST(ops_fingerprint, install_states) {
  TempDir t;
  write_text(t / "pkg/a", "1");
  write_text(t / "inst/a", "1");
  write_text(t / "old/a", "0");
  fs::create_directories(t / "emptydir");
  write_text(t / "emptyfile", "");
  // A dangling link exists as an entry but its metadata cannot be read.
  fs::create_symlink(t / "nowhere", t / "dangling");
  struct Case {
    const char* installed;
    const char* packaged;
    const char* state;
  } cases[] = {
      {"none", "none", "ausente"},          {"inst/a", "none", "desconhecido"},
      {"inst/a", "pkg/a", "atualizado"},    {"old/a", "pkg/a", "desatualizado"},
      {"inst", "pkg", "atualizado"},        {"emptydir", "emptyfile", "atualizado"},
      {"dangling", "pkg/a", "ausente"},
  };
  for (auto c : cases)
    EXPECT_EQ(installed_file_state(t / c.installed, t / c.packaged), c.state) << c.installed << " " << c.packaged;
}

}  // namespace
}  // namespace vrn
