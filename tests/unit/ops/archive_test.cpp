/*
 * Unpacks small archives built by make_zip and checks what extract_zip leaves on disk; nullopt
 * means success, a value is the error. Two rules run through the tests: nothing may be written or
 * linked outside the target folder, and a refused archive leaves the target as it was. Links are
 * judged by where they really lead, through links from the archive as well as links already in the
 * folder, not by counting the parts of their text.
 */
#include <gtest/gtest.h>

#include "ops_test_util.h"
#include "platform/archive.h"
#include "zip_util.h"

namespace vrn {
namespace fs = std::filesystem;
namespace {

using test::make_zip;
using test::read_text;
using test::TempDir;
using test::ZipEntry;

TEST(ops_archive, unpacks_files_folders_and_inner_links) {
  TempDir t;
  fs::create_directories(t / "out");
  test::write_text(t / "out/a.txt", "old");
  // An entry is a name, its content, a link target and a folder flag. The link lib passes through
  // a second link: Versions/Current is A, so it ends at Versions/A/lib.
  make_zip(t / "p.zip", {{"./", "", "", true},
                         {"./a.txt", "new"},
                         {"bin/", "", "", true},
                         {"bin/tool", "#!/bin/sh\n"},
                         {"Versions/A/lib", "lib"},
                         {"Versions/Current", "", "A"},
                         {"lib", "", "Versions/Current/lib"},
                         {"bin/up", "", "../a.txt"},
                         {"ação/é.txt", "utf"}});
  ASSERT_EQ(platform::extract_zip(t / "p.zip", t / "out"), std::nullopt);
  EXPECT_EQ(read_text(t / "out/a.txt"), "new");  // replaced
  EXPECT_EQ(read_text(t / "out/bin/tool"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::is_symlink(t / "out/Versions/Current"));
  EXPECT_EQ(read_text(t / "out/lib"), "lib");
  EXPECT_EQ(read_text(t / "out/bin/up"), "new");
  EXPECT_EQ(read_text(t / "out/ação/é.txt"), "utf");
}

TEST(ops_archive, unsafe_entries_refuse_the_whole_archive) {
  struct Case {
    const char* what;
    // Each list starts with a harmless ok.txt, so an extractor that checked entries while writing
    // would leave it behind. In "made later", s/x/x/../.. looks as if it ended in s. But s/x is a
    // link to s itself, so the path stands in s, then out, then its parent, and y comes before the
    // link that causes this. "Going round" has no end: a is b/c, b is a, so a becomes a/c, then
    // b/c/c and so on.
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"dot-dot", {{"ok.txt", "x"}, {"../escape.txt", "bad"}}},
      {"inner dot-dot", {{"ok.txt", "x"}, {"a/../../escape.txt", "bad"}}},
      {"absolute", {{"ok.txt", "x"}, {"/tmp/escape-abs.txt", "bad"}}},
      {"backslash dot-dot", {{"ok.txt", "x"}, {"..\\escape.txt", "bad"}}},
      {"drive", {{"ok.txt", "x"}, {"C:escape.txt", "bad"}}},
      {"absolute link", {{"ok.txt", "x"}, {"etc", "", "/etc"}}},
      {"link up and out", {{"ok.txt", "x"}, {"sub/out", "", "../../"}}},
      {"link then write through it", {{"ok.txt", "x"}, {"d", "", "."}, {"e", "", "d/.."}}},
      // A link to the folder itself, walked through twice and climbed once:
      // each step looks harmless, the whole leads to the folder's parent.
      {"climb through a link to the folder", {{"ok.txt", "x"}, {"x", "", "."}, {"y", "", "x/x/.."}}},
      {"climb two levels", {{"ok.txt", "x"}, {"x", "", "."}, {"y", "", "x/x/x/../.."}}},
      {"climb through a chain of links", {{"ok.txt", "x"}, {"a", "", "b"}, {"b", "", "."}, {"y", "", "a/a/.."}}},
      {"climb through a link made later", {{"ok.txt", "x"}, {"y", "", "s/x/x/../.."}, {"s/x", "", "."}}},
      {"links going round", {{"ok.txt", "x"}, {"a", "", "b/c"}, {"b", "", "a"}}},
  };
  for (auto& c : cases) {
    TempDir t;
    // The target sits one level down, so a "../escape.txt" would land in root, where the test can
    // look for it and the temporary folder still contains it.
    fs::create_directories(t / "root/out");
    make_zip(t / "p.zip", c.entries);
    auto err = platform::extract_zip(t / "p.zip", t / "root/out");
    EXPECT_TRUE(err) << c.what;
    EXPECT_FALSE(fs::exists(t / "root/out/ok.txt")) << c.what << ": nothing is written";
    EXPECT_FALSE(fs::exists(t / "root/escape.txt")) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/escape-abs.txt"));
}

TEST(ops_archive, the_climb_fixture_really_leaves_the_folder) {
  // The same links made by hand: what the refused archive would have built.
  TempDir t;
  fs::create_directories(t / "root/out");
  fs::create_directory_symlink(".", t / "root/out/x");
  // Read as text, x/x/.. is just x. On disk x is the folder itself, so both steps stay in out and
  // the .. then leaves it for root.
  fs::create_directory_symlink("x/x/..", t / "root/out/y");
  EXPECT_EQ(fs::canonical(t / "root/out/y"), fs::canonical(t / "root"));
}

TEST(ops_archive, links_through_links_that_stay_inside_are_kept) {
  TempDir t;
  fs::create_directories(t / "out");
  // The link d shows why text alone does not do: c leads to sub/deeper, so c/.. is sub and the
  // target is sub/deeper/b.txt. Cancelling c against .. would give deeper/b.txt, which does not
  // exist.
  make_zip(t / "p.zip", {{"a.txt", "top"},
                         {"sub/deeper/b.txt", "deep"},
                         {"x", "", "."},
                         {"y", "", "x/x/a.txt"},
                         {"c", "", "sub/deeper"},
                         {"d", "", "c/../deeper/b.txt"},
                         {"sub/e", "", "../x/sub/deeper/b.txt"}});
  ASSERT_EQ(platform::extract_zip(t / "p.zip", t / "out"), std::nullopt);
  EXPECT_EQ(read_text(t / "out/y"), "top");
  EXPECT_EQ(read_text(t / "out/d"), "deep");
  EXPECT_EQ(read_text(t / "out/sub/e"), "deep");
}

TEST(ops_archive, a_link_may_not_climb_through_a_link_already_there) {
  struct Case {
    const char* what;
    // nullptr stands for an absolute link to the victim folder, whose path is known only at run
    // time.
    const char* old_link;  // in the folder before unpacking
    ZipEntry entry;
  } cases[] = {
      {"relative", "..", {"peek", "", "up/victim/secret.txt"}},
      {"absolute", nullptr, {"peek", "", "up/secret.txt"}},
      {"to the folder, then up", ".", {"peek", "", "up/up/../victim/secret.txt"}},
  };
  for (auto& c : cases) {
    TempDir t;
    fs::create_directories(t / "root/out");
    fs::create_directories(t / "root/victim");
    test::write_text(t / "root/victim/secret.txt", "secret");
    if (c.old_link) fs::create_directory_symlink(c.old_link, t / "root/out/up");
    else fs::create_directory_symlink(t / "root/victim", t / "root/out/up");
    make_zip(t / "p.zip", {{"ok.txt", "x"}, c.entry});
    // The archive holds no bad link by itself; its target escapes because of what "up" already is
    // on disk. In the third case up/up stays in out, .. reaches root, and victim lies beneath it.
    EXPECT_TRUE(platform::extract_zip(t / "p.zip", t / "root/out")) << c.what;
    EXPECT_FALSE(fs::exists(t / "root/out/ok.txt")) << c.what << ": nothing is written";
    // is_symlink looks at the link itself, whereas exists would follow it and miss one that leads
    // nowhere.
    EXPECT_FALSE(fs::is_symlink(t / "root/out/peek")) << c.what;
  }
}

TEST(ops_archive, a_link_the_archive_replaces_is_not_followed) {
  // "up" on disk climbs out, but the archive puts a folder in its place.
  TempDir t;
  fs::create_directories(t / "root/out");
  fs::create_directory_symlink("..", t / "root/out/up");
  // peek must be judged by the tree as it will be after unpacking. Judged by the present disk,
  // up/f.txt would lie outside and a valid archive would be refused.
  make_zip(t / "p.zip", {{"up/", "", "", true}, {"up/f.txt", "in"}, {"peek", "", "up/f.txt"}});
  ASSERT_EQ(platform::extract_zip(t / "p.zip", t / "root/out"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(t / "root/out/up"));
  EXPECT_EQ(read_text(t / "root/out/peek"), "in");
}

TEST(ops_archive, writes_never_go_through_a_link_already_there) {
  TempDir t;
  fs::create_directories(t / "out");
  fs::create_directories(t / "victim");
  fs::create_directory_symlink(t / "victim", t / "out/sub");
  make_zip(t / "p.zip", {{"sub/planted.txt", "bad"}});
  // The entry's name has no .. and is not absolute, so the link standing at out/sub is what has to
  // stop it.
  EXPECT_TRUE(platform::extract_zip(t / "p.zip", t / "out"));
  EXPECT_FALSE(fs::exists(t / "victim/planted.txt"));
}

TEST(ops_archive, not_a_zip) {
  TempDir t;
  fs::create_directories(t / "out");
  test::write_text(t / "p.zip", "this is not a zip file at all");
  EXPECT_TRUE(platform::extract_zip(t / "p.zip", t / "out"));
  // A file that cannot be opened is reported the same way as one with unusable content: as a
  // returned error.
  EXPECT_TRUE(platform::extract_zip(t / "missing.zip", t / "out"));
}

}  // namespace
}  // namespace vrn
