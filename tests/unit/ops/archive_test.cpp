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
  };
  for (auto& c : cases) {
    TempDir t;
    fs::create_directories(t / "root/out");
    make_zip(t / "p.zip", c.entries);
    auto err = platform::extract_zip(t / "p.zip", t / "root/out");
    EXPECT_TRUE(err) << c.what;
    EXPECT_FALSE(fs::exists(t / "root/out/ok.txt")) << c.what << ": nothing is written";
    EXPECT_FALSE(fs::exists(t / "root/escape.txt")) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/escape-abs.txt"));
}

TEST(ops_archive, writes_never_go_through_a_link_already_there) {
  TempDir t;
  fs::create_directories(t / "out");
  fs::create_directories(t / "victim");
  fs::create_directory_symlink(t / "victim", t / "out/sub");
  make_zip(t / "p.zip", {{"sub/planted.txt", "bad"}});
  EXPECT_TRUE(platform::extract_zip(t / "p.zip", t / "out"));
  EXPECT_FALSE(fs::exists(t / "victim/planted.txt"));
}

TEST(ops_archive, not_a_zip) {
  TempDir t;
  fs::create_directories(t / "out");
  test::write_text(t / "p.zip", "this is not a zip file at all");
  EXPECT_TRUE(platform::extract_zip(t / "p.zip", t / "out"));
  EXPECT_TRUE(platform::extract_zip(t / "missing.zip", t / "out"));
}

}  // namespace
}  // namespace vrn
