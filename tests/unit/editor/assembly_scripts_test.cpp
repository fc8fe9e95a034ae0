// Installing the assembly scripts into a fake machine: the roaming folder and
// Program Files in a temporary folder, After Effects recognised by its files.
#include "editor/assembly_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "editor/commands.h"
#include "main/build_settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vrn;

namespace {

class editor_scripts : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::EnvGuard pf{"ProgramW6432", (dir / "pf").string()};
  test::EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
  test::EnvGuard hive{"VRN_REGISTRY_HIVE", (dir / "no-hive.json").string()};
  std::vector<CommandDef> table = editor_commands();

  void add_ae(const std::string& name) {
    test::write_text(dir / "pf" / "Adobe" / name / "Support Files" / "AfterFX.exe", "x");
  }
  fs::path resolve_script() {
    return dir / "appdata" / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" / "Edit" /
           "Editor - Montar no DaVinci.lua";
  }
  fs::path ae_script(const std::string& version) {
    return dir / "appdata" / "Adobe" / "After Effects" / version / "Scripts" / "Editor - Montar no After.jsx";
  }
  test::Answer install() { return test::call(table, "ed_install_scripts", "{}"); }
};

TEST(editor_scripts_text, EmbedsTheHostScriptsByteForByte) {
  const fs::path src = build::kSourceDir;
  const std::string lua = test::read_text(src / "hostscripts" / "montar_davinci.lua");
  const std::string jsx = test::read_text(src / "hostscripts" / "montar_after.jsx");
  EXPECT_TRUE(editor::resolve_script_text() == lua);
  EXPECT_TRUE(editor::ae_script_text() == jsx);
  // Resolve's script carries Windows line ends, the After Effects one plain line feeds.
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < lua.size(); ++i)
    if (lua[i] == '\n') (i > 0 && lua[i - 1] == '\r' ? crlf : lf)++;
  EXPECT_GT(crlf, 100u);
  EXPECT_EQ(lf, 0u);
  EXPECT_EQ(jsx.find('\r'), std::string::npos);
}

TEST_F(editor_scripts, InstallsIntoResolveAndEveryAfterEffectsWithAUserFolder) {
  add_ae("Adobe After Effects 2025");
  add_ae("Adobe After Effects 2024");
  add_ae("Adobe After Effects Beta");  // no version: no per-user folder, no place
  fs::create_directories(dir / "appdata" / "Adobe" / "After Effects" / "24.6");
  auto a = install();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Scripts instalados: DaVinci (Workspace > Scripts > Edit), After Effects (Arquivo > Scripts).");
  EXPECT_TRUE(test::read_text(resolve_script()) == editor::resolve_script_text());
  EXPECT_TRUE(test::read_text(ae_script("24.6")) == editor::ae_script_text());
  EXPECT_TRUE(test::read_text(ae_script("25.0")) == editor::ae_script_text());
  EXPECT_EQ(editor::resolve_edit_scripts_path(), resolve_script());
  // Nothing else is left in the folders (no sibling of an interrupted write).
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir / "appdata"))
    if (e.is_regular_file()) ++n;
  EXPECT_EQ(n, 3u);
  // A second install replaces the files.
  test::write_text(resolve_script(), "velho");
  ASSERT_TRUE(install().ok);
  EXPECT_TRUE(test::read_text(resolve_script()) == editor::resolve_script_text());
}

TEST_F(editor_scripts, PlacesAndFailures) {
  // Only Resolve's place: no After Effects at all.
  auto a = install();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Scripts instalados: DaVinci (Workspace > Scripts > Edit).");

  // An After Effects folder that cannot be written is skipped without a place.
  add_ae("Adobe After Effects 2023");
  test::write_text(dir / "appdata" / "Adobe" / "After Effects" / "23.0", "um arquivo no lugar da pasta");
  a = install();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Scripts instalados: DaVinci (Workspace > Scripts > Edit).");

  // A file where Resolve's Edit folder should be ends it before After Effects.
  fs::remove(dir / "appdata" / "Adobe" / "After Effects" / "23.0");
  fs::remove_all(resolve_script().parent_path());
  test::write_text(resolve_script().parent_path(), "x");
  a = install();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(ae_script("23.0")));
}

}  // namespace
