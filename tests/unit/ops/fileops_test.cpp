/*
 * Runs lists of file operations against real files in a temporary folder. An operation with a
 * source copies it to the destination, and one with std::nullopt as source removes the
 * destination. apply_file_ops works through the list in order and gives std::nullopt on success or
 * the text of the failure that stopped it. The last tests cover what surrounds that list: the
 * plain copy of a large file, the JSON text of a job, and an elevated run with nothing to do.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ops/fileops.h"
#include "ops/fingerprint.h"
#include "ops_test_util.h"

namespace vrn {
namespace {

using test::EnvGuard;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(ops_fileops, copy_puts_files_and_folders_in_place_through_ovltmp) {
  TempDir t;
  write_text(t / "src/ZezeRera.aex", "v2");
  write_text(t / "dst/Ombrevale/ZezeRera.aex", "v1");
  // The temporary name replaces the extension, so ZezeRera.aex passes through ZezeRera.ovltmp. A
  // leftover under that name must neither stop the copy nor survive it.
  write_text(t / "dst/Ombrevale/ZezeRera.ovltmp", "left by an earlier attempt");
  write_text(t / "bundle/Contents/Win64/X.ofx", "ofx");
  write_text(t / "bundle/Contents/Info.plist", "plist");
  write_text(t / "old/stale", "must go");  // copying onto a folder replaces it whole
  fs::create_directories(t / "old/sub");

  // Three kinds of destination in one list: a file that exists, a folder that exists, and a path
  // whose parent folders are still to be made.
  EXPECT_EQ(apply_file_ops({{t / "src/ZezeRera.aex", t / "dst/Ombrevale/ZezeRera.aex"},
                            {t / "bundle", t / "old"},
                            {t / "src/ZezeRera.aex", t / "new/deep/noext"}}),
            std::nullopt);
  EXPECT_EQ(read_text(t / "dst/Ombrevale/ZezeRera.aex"), "v2");
  EXPECT_FALSE(fs::exists(t / "dst/Ombrevale/ZezeRera.ovltmp"));
  EXPECT_FALSE(fs::exists(t / "old/stale"));
  // Equal fingerprints mean the same relative file paths with the same contents. Empty folders add
  // nothing to a fingerprint, so this says nothing about old/sub.
  EXPECT_EQ(path_fingerprint(t / "old"), path_fingerprint(t / "bundle"));
  EXPECT_EQ(read_text(t / "new/deep/noext"), "v2");
  // A name without an extension gets .ovltmp appended, so this is where its temporary copy would
  // be left.
  EXPECT_FALSE(fs::exists(t / "new/deep/noext.ovltmp"));
}

TEST(ops_fileops, failures_stop_the_list_with_their_texts) {
  TempDir t;
  write_text(t / "a", "a");
  fs::create_directories(t / "folder");
  write_text(t / "folder/x", "x");
  write_text(t / "file-at-target", "f");
  write_text(t / "blocker", "a file where a folder is needed");

  // A folder cannot be renamed onto a file; the temporary copy is removed.
  auto e = apply_file_ops({{t / "folder", t / "file-at-target"}, {t / "a", t / "never"}});
  ASSERT_TRUE(e);
  // The rename is the step that fails here, and its text starts with the final destination, not
  // with the temporary name.
  EXPECT_TRUE(e->starts_with((t / "file-at-target").string() + ": ")) << *e;
  // Error 20 is ENOTDIR on Linux, which rename gives when a folder is to take the place of a file.
  EXPECT_TRUE(e->ends_with(" (os error 20) (o programa está aberto?)")) << *e;
  EXPECT_FALSE(fs::exists(t / "file-at-target.ovltmp"));
  EXPECT_FALSE(fs::exists(t / "never"));  // later operations are not tried

  e = apply_file_ops({{t / "a", t / "blocker/sub/b"}});
  ASSERT_TRUE(e);
  // The path named is the parent folder that could not be made, blocker/sub, as blocker is a file.
  EXPECT_TRUE(e->starts_with((t / "blocker/sub").string() + ": ")) << *e;

  e = apply_file_ops({{t / "missing", t / "out/m.aex"}});
  ASSERT_TRUE(e);
  // A failed copy names both ends, and the second is the temporary path: m.aex shows up as
  // m.ovltmp.
  EXPECT_EQ(*e, (t / "missing").string() + " -> " + (t / "out/m.ovltmp").string() +
                    ": No such file or directory (os error 2)");
}

TEST(ops_fileops, removal_prunes_only_the_plugin_layout) {
  TempDir t;
  fs::path plugins = t / "Support Files/Plug-ins";
  write_text(plugins / "Ombrevale/ZezeRera.aex", "z");
  write_text(plugins / "Ombrevale/Kinetto.aex", "k");
  EXPECT_EQ(apply_file_ops({{std::nullopt, plugins / "Ombrevale/ZezeRera.aex"}}), std::nullopt);
  EXPECT_TRUE(fs::exists(plugins / "Ombrevale/Kinetto.aex"));  // another plug-in keeps the folder
  EXPECT_EQ(apply_file_ops({{std::nullopt, plugins / "Ombrevale/Kinetto.aex"}}), std::nullopt);
  EXPECT_FALSE(fs::exists(plugins / "Ombrevale"));
  EXPECT_TRUE(fs::exists(plugins));  // "Plug-ins" is never pruned

  fs::path ofx = t / "OFX/Plugins/ZezeRera.ofx.bundle/Contents/Win64/ZezeRera.ofx";
  write_text(ofx, "o");
  EXPECT_EQ(apply_file_ops({{std::nullopt, ofx}}), std::nullopt);
  // Pruning climbs from Win64 through Contents to the bundle folder, then stops: OFX/Plugins stays
  // although it is empty by now.
  EXPECT_FALSE(fs::exists(t / "OFX/Plugins/ZezeRera.ofx.bundle"));
  EXPECT_TRUE(fs::exists(t / "OFX/Plugins"));

  // A destination that is not there still prunes the empty folders above it.
  fs::create_directories(t / "OFX/Plugins/Kinetto.ofx.bundle/Contents/Win64");
  EXPECT_EQ(apply_file_ops({{std::nullopt, t / "OFX/Plugins/Kinetto.ofx.bundle/Contents/Win64/Kinetto.ofx"}}),
            std::nullopt);
  EXPECT_FALSE(fs::exists(t / "OFX/Plugins/Kinetto.ofx.bundle"));

  // A link is removed itself, never what it points to.
  write_text(t / "keep/inside", "i");
  fs::create_directories(t / "links");
  fs::create_directory_symlink(t / "keep", t / "links/dirlink");
  EXPECT_EQ(apply_file_ops({{std::nullopt, t / "links/dirlink"}}), std::nullopt);
  EXPECT_TRUE(fs::exists(t / "keep/inside"));
}

TEST(ops_fileops, tree_copies_do_not_follow_folder_links) {
  TempDir t;
  write_text(t / "src/f", "f");
  // The link points at the folder that holds it, so a copy that followed it would go down without
  // end. The copy leaves the link out altogether.
  fs::create_directory_symlink(t / "src", t / "src/loop");
  EXPECT_EQ(apply_file_ops({{t / "src", t / "dst"}}), std::nullopt);
  EXPECT_TRUE(fs::exists(t / "dst/f"));
  EXPECT_FALSE(fs::exists(t / "dst/loop"));
}

// The kernel's in-place copy moves at most one gigabyte per call; a file past
// that must still arrive whole, its last bytes included.
TEST(ops_fileops, a_file_past_one_gigabyte_is_copied_whole) {
  TempDir t;
  // 1073741824 + 4096 = 1073745920 bytes, so a single call of at most one gigabyte would leave the
  // last 4096 bytes behind.
  const uintmax_t size = (uintmax_t(1) << 30) + 4096;
  {
    std::ofstream f(t / "big.bin", std::ios::binary);
    // Seeking past the end and writing four bytes gives the file its full length without writing
    // the gigabyte before them.
    f.seekp(std::streamoff(size - 4));
    f << "tail";
  }
  ASSERT_EQ(fs::file_size(t / "big.bin"), size);
  EXPECT_EQ(copy_tree(t / "big.bin", t / "copy.bin"), std::nullopt);
  ASSERT_EQ(fs::file_size(t / "copy.bin"), size);
  std::ifstream in(t / "copy.bin", std::ios::binary);
  in.seekg(std::streamoff(size - 4));
  std::string tail(4, '\0');
  in.read(tail.data(), 4);
  EXPECT_EQ(tail, "tail");
}

TEST(ops_fileops, job_file_is_one_exact_line) {
  std::vector<FileOp> ops = {{fs::path("C:\\pkg\\a \"q\".aex"), fs::path("/x/y")}, {std::nullopt, fs::path("/é")}};
  // Quotes and backslashes are escaped, é stays as UTF-8, and a removal is written with a null
  // source. The comparison is exact, so key order and the lack of spaces or a final newline count
  // too.
  EXPECT_EQ(job_json_text(ops, "/tmp/j/result.txt"),
            R"({"ops":[{"src":"C:\\pkg\\a \"q\".aex","dst":"/x/y"},{"src":null,"dst":"/é"}],"result_path":"/tmp/j/result.txt"})");
}

TEST(ops_fileops, empty_elevated_list_starts_nothing) {
  TempDir t;
  // TEMP names a folder that does not exist yet, so the check below notices if the call creates
  // it.
  EnvGuard temp("TEMP", (t / "tmp").string());
  set_elevated_executable_for_testing("/nonexistent/program");
  EXPECT_EQ(run_elevated_ops({}), std::nullopt);
  EXPECT_FALSE(fs::exists(t / "tmp"));
  // The override outlives this test's objects, so it is cleared by hand for the tests that run
  // after it in the same process.
  set_elevated_executable_for_testing({});
}

}  // namespace
}  // namespace vrn
