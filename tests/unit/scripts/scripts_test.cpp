// The useful scripts against a fake machine: Program Files and the roaming
// folder in a temporary folder, the hosts recognised by their program files.
#include "scripts/scripts.h"

#include <gtest/gtest.h>

#include "main/build_settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vrn;

namespace {

// The tail of a successful install message, added after the last host's name; a removal's message
// goes without it.
const std::string kDone = ". Se o programa estiver aberto, feche e abra de novo.";

// Each test builds its machine from nothing: the temporary folder starts with no host in it, and a
// test adds those it needs with add_ae and add_resolve before it calls a command. The paths the
// helpers return are where the tests expect the scripts to land, so a change to the install
// folders has to be made here too.
class scripts_page : public ::testing::Test {
 protected:
  // Declared before the guards: members are initialised in this order, and the guards build their
  // values from it.
  test::TempDir dir;
  test::EnvGuard pf{"ProgramW6432", (dir / "pf").string()};
  test::EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
  // No test here creates this file.
  test::EnvGuard hive{"VRN_REGISTRY_HIVE", (dir / "no-hive.json").string()};
  std::vector<CommandDef> table = scripts_commands();

  // An install and, for a release with a year, the user's folder of its version.
  void add_ae(const std::string& name, const std::string& user_version = "") {
    // What the program file holds does not matter, its presence is what makes the host count as
    // installed.
    test::write_text(dir / "pf" / "Adobe" / name / "Support Files" / "AfterFX.exe", "x");
    // Without a version the host is installed but has no place for a script, so an install passes
    // over it.
    if (!user_version.empty()) fs::create_directories(dir / "appdata" / "Adobe" / "After Effects" / user_version);
  }
  void add_resolve() { test::write_text(dir / "pf" / "Blackmagic Design" / "DaVinci Resolve" / "Resolve.exe", "x"); }
  // The version is the per-user folder's name, such as 24.0 for the 2024 release, not the year in
  // the program's name.
  fs::path ae_script(const std::string& version) {
    return dir / "appdata" / "Adobe" / "After Effects" / version / "Scripts" / "ScriptUI Panels" / "Vudazeduraz.jsx";
  }
  // Resolve has a single place per user, with no version in its path.
  fs::path resolve_script() {
    return dir / "appdata" / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" / "Utility" /
           "Vudazeduraz.lua";
  }
  const EmbeddedScript& row() { return script_table().at(0); }
  test::Answer call(const std::string& name, const std::string& args = "{}") { return test::call(table, name, args); }
  // Gives one state per host, in the order the command lists them: the After Effects releases
  // first, then Resolve. It reads the first script alone, which is enough while the table has one
  // row.
  std::vector<std::string> states() {
    auto a = call("scripts_state");
    // EXPECT and not ASSERT, since ASSERT returns without a value and so works in void functions
    // only.
    EXPECT_TRUE(a.ok) << a.json;
    std::vector<std::string> out;
    // Keeps the answer alive for the loop, which walks references into it.
    const Json v = a.value();
    for (const auto& h : v.at(0).at("hosts")) out.push_back(h.at("state").get<std::string>());
    return out;
  }
};

TEST(scripts_table, EmbedsTheHostScriptsByteForByte) {
  const auto& rows = script_table();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.id, "organizador");
  EXPECT_EQ(r.name, "Vudazeduraz");
  EXPECT_EQ(r.version, "1.0.0");
  EXPECT_EQ(r.ae_file, "Vudazeduraz.jsx");
  EXPECT_EQ(r.resolve_file, "Vudazeduraz.lua");
  const fs::path src = build::kSourceDir;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole scripts.
  EXPECT_TRUE(r.ae_text == test::read_text(src / "hostscripts" / "Vudazeduraz.jsx"));
  EXPECT_TRUE(r.resolve_text == test::read_text(src / "hostscripts" / "Vudazeduraz.lua"));

  std::string err;
  // The address is compared, not the contents: the lookup must hand back the table's own row and
  // not a copy.
  EXPECT_EQ(script_by_id("organizador", &err), &r);
  // Ids match by exact case, and a miss gives null and fills the error text.
  EXPECT_EQ(script_by_id("Organizador", &err), nullptr);
  EXPECT_EQ(err, "script desconhecido: Organizador");
  // The extension is replaced, not added to, and the folder stays the same, so the rename that
  // ends an install never crosses file systems.
  EXPECT_EQ(script_temp_sibling("/a/b/Vudazeduraz.jsx"), fs::path("/a/b/Vudazeduraz.ovltmp"));
}

TEST_F(scripts_page, InstallWritesEveryPlaceAndStateReadsThemBack) {
  add_ae("Adobe After Effects 2025", "25.0");
  add_ae("Adobe After Effects 2024", "24.0");
  add_ae("Adobe After Effects Beta");  // no per-user version folder: no place
  add_resolve();
  auto a = call("scripts_state");
  ASSERT_TRUE(a.ok) << a.json;
  // The whole text is compared, which fixes the order of keys and hosts: 2024 comes before 2025
  // although it was added after it, and the Beta is not listed at all.
  EXPECT_EQ(a.json,
            R"([{"id":"organizador","name":"Vudazeduraz","version":"1.0.0","hosts":[)"
            R"({"host":"Adobe After Effects 2024","kind":"ae","state":"ausente"},)"
            R"({"host":"Adobe After Effects 2025","kind":"ae","state":"ausente"},)"
            R"({"host":"DaVinci Resolve","kind":"resolve","state":"ausente"}]}])");

  a = call("scripts_install", R"({"id":"organizador"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Vudazeduraz instalado em Adobe After Effects 2024, Adobe After Effects 2025, DaVinci Resolve" +
                           kDone);
  EXPECT_TRUE(test::read_text(ae_script("24.0")) == row().ae_text);
  EXPECT_TRUE(test::read_text(ae_script("25.0")) == row().ae_text);
  EXPECT_TRUE(test::read_text(resolve_script()) == row().resolve_text);
  // An install writes to the sibling and renames it over the script, so no sibling may be left
  // after a success.
  EXPECT_FALSE(fs::exists(script_temp_sibling(ae_script("24.0"))));
  EXPECT_FALSE(fs::exists(script_temp_sibling(resolve_script())));
  EXPECT_EQ(states(), (std::vector<std::string>{"atualizado", "atualizado", "atualizado"}));

  // The per-user folder of the newest minor version is the one used.
  fs::create_directories(dir / "appdata" / "Adobe" / "After Effects" / "24.6");
  // The place for 2024 has moved from 24.0 to 24.6, where nothing was written yet, so it reads as
  // absent although the copy in 24.0 is still there. The 2025 release keeps its 25.0 folder and
  // its state.
  EXPECT_EQ(states(), (std::vector<std::string>{"ausente", "atualizado", "atualizado"}));
}

TEST_F(scripts_page, StateComparesExactBytes) {
  add_ae("Adobe After Effects 2024", "24.0");
  add_resolve();
  ASSERT_TRUE(call("scripts_install", R"({"id":"organizador"})").ok);
  std::string crlf(row().ae_text);
  // Turns each LF into CRLF. Inserting at the newline pushes it one place on, so the search
  // resumes two places later: a newline at 5 becomes CR at 5 and LF at 6, and the next search
  // starts at 7. Resuming at 6 would find the same newline for ever.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  std::string one_byte(row().ae_text);
  // Flipping one bit always changes the byte and keeps the length, so a check of the size alone
  // would miss it.
  one_byte[one_byte.size() / 2] ^= 0x20;

  struct Case {
    const char* what;
    std::function<void()> alter;
    std::string state;
  };
  // A regular file with other bytes is out of date, even an empty one; no file, or a folder at
  // that path, is absent. The truncated case drops the first byte, not the last.
  const std::vector<Case> cases = {
      {"one byte changed", [&] { test::write_text(ae_script("24.0"), one_byte); }, "desatualizado"},
      {"line endings changed", [&] { test::write_text(ae_script("24.0"), crlf); }, "desatualizado"},
      {"one byte more", [&] { test::write_text(ae_script("24.0"), std::string(row().ae_text) + "\n"); }, "desatualizado"},
      {"truncated", [&] { test::write_text(ae_script("24.0"), std::string(row().ae_text.substr(1))); }, "desatualizado"},
      {"empty file", [&] { test::write_text(ae_script("24.0"), ""); }, "desatualizado"},
      {"the other host's text", [&] { test::write_text(ae_script("24.0"), std::string(row().resolve_text)); },
       "desatualizado"},
      {"removed", [&] { fs::remove(ae_script("24.0")); }, "ausente"},
      {"a folder in its place", [&] { fs::create_directories(ae_script("24.0")); }, "ausente"},
      {"the same text again", [&] { test::write_text(ae_script("24.0"), std::string(row().ae_text)); }, "atualizado"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the case before left, which may be a folder that a file could not be written
    // over. The error code keeps a failed removal from throwing.
    fs::remove_all(ae_script("24.0"), ec);
    c.alter();
    // The second state is Resolve's and must not move, since the cases touch the After Effects
    // copy alone.
    EXPECT_EQ(states(), (std::vector<std::string>{c.state, "atualizado"})) << c.what;
  }

  // The next install overwrites an edited copy.
  fs::remove_all(ae_script("24.0"));
  test::write_text(ae_script("24.0"), one_byte);
  ASSERT_TRUE(call("scripts_install", R"({"id":"organizador"})").ok);
  EXPECT_EQ(states(), (std::vector<std::string>{"atualizado", "atualizado"}));
}

TEST_F(scripts_page, UninstallRemovesAndToleratesNothingThere) {
  // An install with no host is an error, but a removal with none succeeds, with the same message
  // as a real one.
  auto a = call("scripts_uninstall", R"({"id":"organizador"})");  // no host at all
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Vudazeduraz removido.");

  add_ae("Adobe After Effects 2024", "24.0");
  add_resolve();
  a = call("scripts_uninstall", R"({"id":"organizador"})");  // hosts, nothing installed
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Vudazeduraz removido.");
  EXPECT_FALSE(fs::exists(ae_script("24.0").parent_path())) << "nothing is created by a removal";

  ASSERT_TRUE(call("scripts_install", R"({"id":"organizador"})").ok);
  // A neighbour the user put in the same folder must outlive the removal, which may delete the
  // script's file but not its folder.
  test::write_text(ae_script("24.0").parent_path() / "outro.jsx", "fica");
  a = call("scripts_uninstall", R"({"id":"organizador"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_FALSE(fs::exists(ae_script("24.0")));
  EXPECT_FALSE(fs::exists(resolve_script()));
  EXPECT_EQ(test::read_text(ae_script("24.0").parent_path() / "outro.jsx"), "fica");
  EXPECT_EQ(states(), (std::vector<std::string>{"ausente", "ausente"}));

  // Something that is not a file cannot be removed as one.
  fs::create_directories(ae_script("24.0") / "dentro");
  a = call("scripts_uninstall", R"({"id":"organizador"})");
  ASSERT_FALSE(a.ok);
  // The message is the path, then the system's text and number for the error; 21 is EISDIR on
  // Linux.
  EXPECT_EQ(a.value(), ae_script("24.0").string() + ": Is a directory (os error 21)");
}

TEST_F(scripts_page, WhichHostsGetAPlace) {
  auto a = call("scripts_install", R"({"id":"organizador"})");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "Nenhum After Effects nem DaVinci Resolve encontrado.");
  // With no host the script is still listed, with an empty list of hosts, so the state answers
  // where the install fails.
  EXPECT_EQ(call("scripts_state").json,
            R"([{"id":"organizador","name":"Vudazeduraz","version":"1.0.0","hosts":[]}])");

  // Resolve's folder without its program is not an install.
  fs::create_directories(dir / "pf" / "Blackmagic Design" / "DaVinci Resolve");
  // Two near misses at once: Resolve's folder without its program, and an After Effects without a
  // per-user version folder. Neither gives a place, so the error is the same as with nothing
  // installed.
  add_ae("Adobe After Effects Beta");
  a = call("scripts_install", R"({"id":"organizador"})");
  EXPECT_EQ(a.value(), "Nenhum After Effects nem DaVinci Resolve encontrado.");

  add_resolve();
  a = call("scripts_install", R"({"id":"organizador"})");
  ASSERT_TRUE(a.ok) << a.json;
  // The Beta is still installed but goes unnamed: the message lists the places written, not the
  // hosts found.
  EXPECT_EQ(a.value(), "Vudazeduraz instalado em DaVinci Resolve" + kDone);
}

TEST_F(scripts_page, IdsAndArguments) {
  for (const char* cmd : {"scripts_install", "scripts_uninstall"}) {
    auto a = call(cmd, R"({"id":"Organizador"})");
    ASSERT_FALSE(a.ok);
    // There is no host on this machine either, so getting this error from the install shows that
    // the id is checked before the hosts are looked for.
    EXPECT_EQ(a.value(), "script desconhecido: Organizador") << cmd;
    a = call(cmd, "{}");
    ASSERT_FALSE(a.ok) << cmd;
    // Only the mention of the missing argument is fixed, not the wording around it.
    EXPECT_NE(a.value().get<std::string>().find("id"), std::string::npos) << a.json;
    a = call(cmd, R"({"id":7})");
    EXPECT_FALSE(a.ok) << cmd;
  }
}

TEST_F(scripts_page, FailuresNameThePathAndKeepEarlierPlaces) {
  add_ae("Adobe After Effects 2024", "24.0");
  add_resolve();
  // Resolve's folder cannot be made: a file stands where a folder must be.
  test::write_text(dir / "appdata" / "Blackmagic Design", "um arquivo");
  auto a = call("scripts_install", R"({"id":"organizador"})");
  ASSERT_FALSE(a.ok);
  // rfind from position 0 tests for a prefix. The step that fails is making the folder, so the
  // path named is the folder's and not the script's.
  EXPECT_EQ(a.value().get<std::string>().rfind(resolve_script().parent_path().string() + ": ", 0), 0u) << a.json;
  EXPECT_NE(a.value().get<std::string>().find("(os error "), std::string::npos) << a.json;
  // After Effects comes first, so its copy is already in place when Resolve fails, and an install
  // does not roll back.
  EXPECT_TRUE(test::read_text(ae_script("24.0")) == row().ae_text) << "the place written before stays written";
  fs::remove(dir / "appdata" / "Blackmagic Design");

  // The rename cannot replace a folder: the sibling is removed again.
  fs::create_directories(resolve_script() / "dentro");
  a = call("scripts_install", R"({"id":"organizador"})");
  ASSERT_FALSE(a.ok);
  // The folders can be made this time and the last step fails, so the error names the script's own
  // path.
  EXPECT_EQ(a.value().get<std::string>().rfind(resolve_script().string() + ": ", 0), 0u) << a.json;
  EXPECT_FALSE(fs::exists(script_temp_sibling(resolve_script())));
  fs::remove_all(resolve_script());

  // A sibling left behind by an earlier failure is simply replaced.
  test::write_text(script_temp_sibling(resolve_script()), "resto de uma falha");
  a = call("scripts_install", R"({"id":"organizador"})");
  ASSERT_TRUE(a.ok) << a.json;
  // An exact match also shows that none of the leftover's text got into the script.
  EXPECT_TRUE(test::read_text(resolve_script()) == row().resolve_text);
  EXPECT_FALSE(fs::exists(script_temp_sibling(resolve_script())));
}

TEST(scripts_commands_table, RegisteredOnTheBlockingPool) {
  size_t found = 0;
  // This walks the program's full command table, not the fixture's own, to check how the commands
  // are registered there.
  for (const auto& c : command_table()) {
    if (c.name.rfind("scripts_", 0) != 0) continue;
    ++found;
    EXPECT_EQ(c.mode, Mode::Async) << c.name;
    EXPECT_EQ(c.work, Work::Pool) << c.name;
  }
  // The state, install and uninstall commands. The count keeps the loop from passing when it
  // matches nothing, and a new scripts_ command has to be counted here.
  EXPECT_EQ(found, 3u);
}

}  // namespace
