/*
 * Checks the rules for names and places on disk: how a partial twin is named, which downloaded
 * package counts as newest, how a VERSION file is read, and where plug-ins and scripts belong.
 * Environment variables point the lookups at a temporary folder, and modification times are set by
 * hand so that the order never depends on how fast the test runs.
 */
#include <gtest/gtest.h>

#include "ops/paths.h"
#include "ops_test_util.h"

namespace vrn {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::write_text;

TEST(ops_paths, extension_and_twin_names_follow_path_rules) {
  struct Case {
    const char* name;
    const char* twin;
  } cases[] = {
      {"1.4.2", "1.4.partial"}, {"7", "7.partial"},      {".5", ".5.partial"},
      {"..5", "..partial"},     {"1.partial", "1.partial"}, {"a.", "a.partial"},
  };
  // The part after the last dot is replaced, so 1.4.2 becomes 1.4.partial. A dot that starts the
  // name begins no extension, so .5 gets the ending appended, while ..5 splits into "." and "5"
  // and becomes ..partial.
  for (auto c : cases) EXPECT_EQ(with_extension(c.name, "partial"), c.twin) << c.name;
  EXPECT_EQ(path_extension("1.0.partial"), "partial");
  EXPECT_EQ(path_extension(".partial"), std::nullopt);
  EXPECT_EQ(path_extension(".."), std::nullopt);
  EXPECT_EQ(path_extension("ZezeRera.aex"), "aex");
}

TEST(ops_paths, newest_download_is_by_time_first_listed_wins_ties_and_skips_partial) {
  TempDir t;
  EnvGuard data("VRN_DATA_DIR", t.path().string());
  EXPECT_EQ(newest_download("kinetto"), std::nullopt);  // no folder at all

  fs::path d = t / "downloads/kinetto";
  fs::create_directories(d / "1.0.partial");
  // Later than both real packages below, so the partial folder would win if it were not skipped.
  test::set_mtime(d / "1.0.partial", 5000);
  EXPECT_EQ(newest_download("kinetto"), std::nullopt);  // only a partial twin

  fs::create_directories(d / "1.0.0");
  fs::create_directories(d / "0.9.9");
  write_text(d / "2.0.0", "a plain file is never a package");
  test::set_mtime(d / "1.0.0", 1000);
  test::set_mtime(d / "0.9.9", 2000);
  test::set_mtime(d / "2.0.0", 9000);
  // 9000 belongs to a plain file and 5000 to a partial folder, which leaves 2000 against 1000.
  EXPECT_EQ(newest_download("kinetto"), d / "0.9.9");  // time, not version order

  // A link to a folder counts.
  fs::create_directories(t / "elsewhere");
  // Set on the target, and later than the 2000 of 0.9.9.
  test::set_mtime(t / "elsewhere", 3000);
  fs::create_directory_symlink(t / "elsewhere", d / "link");
  EXPECT_EQ(newest_download("kinetto"), d / "link");

  // Equal times: the entry listed first wins.
  fs::remove(d / "link");
  test::set_mtime(d / "1.0.0", 2000);
  std::optional<fs::path> first;
  // The order of a directory listing is unspecified, so the test lists the folder itself to learn
  // which of the two comes first.
  for (auto& e : fs::directory_iterator(d))
    if (!first && (e.path().filename() == "1.0.0" || e.path().filename() == "0.9.9")) first = e.path();
  EXPECT_EQ(newest_download("kinetto"), first);
}

TEST(ops_paths, read_version_file_trims_unicode_space_and_marks_unreadable) {
  TempDir t;
  // The literal with the no-break space is split in two because a hex escape takes in every hex
  // digit after it, and would swallow the 2 of "2.0".
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {
      {"  1.4.2\r\n", "1.4.2"},
      {"", ""},
      {"\xC2\xA0" "2.0 beta\xE2\x80\x83\n", "2.0 beta"},  // no-break and em space trimmed, inner kept
      {"1.0\xFF", "?"},                                  // not UTF-8
  };
  for (auto& c : cases) {
    write_text(t / "VERSION", c.content);
    EXPECT_EQ(read_version_file(t.path()), c.expected) << c.content;
  }
  // A missing file reads as "?", unlike an empty one, which reads as an empty version.
  fs::remove(t / "VERSION");
  EXPECT_EQ(read_version_file(t.path()), "?");
}

TEST(ops_paths, program_files_and_plugin_paths) {
  TempDir t;
  {
    // An empty variable counts as unset and gives /opt. The block ends this guard before the next
    // one sets the same variable.
    EnvGuard pf("ProgramW6432", "");
    EXPECT_EQ(program_files_dir(), fs::path("/opt"));
  }
  EnvGuard pf("ProgramW6432", (t / "pf").string());
  EnvGuard ad("APPDATA", (t / "roaming").string());
  EXPECT_EQ(live_link_ofx_path(),
            t / "pf/Common Files/OFX/Plugins/ZezeRera.ofx.bundle/Contents/Win64/ZezeRera.ofx");
  EXPECT_EQ(resolve_live_link_script_path(),
            t / "roaming/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility/OVL Zeze Rera.lua");
  EXPECT_EQ(resolve_utility_dir(), t / "roaming/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility");
  EXPECT_FALSE(fs::exists(t / "pf"));  // nothing is created
}

}  // namespace
}  // namespace vrn
