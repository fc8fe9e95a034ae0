// Plug-in state, installation and removal on a fake machine: Program Files,
// the user's folders and the data folder all under one temporary folder; the
// elevated job runs the real program directly (the tests run with the
// rights it needs).
#include "fx_fixture.h"
#include "fxkit/plugins.h"
#include "live_fixture.h"
#include "ops/fileops.h"

namespace vrn {
namespace {

using live::testing::HostProcess;
using live::testing::LiveFolders;

// Checks how plug-in files get from a package into the host programs' folders, how installed
// copies are judged against that package, and how they are removed. SetUp gives each test its own
// package and two After Effects folders; a test then adds DaVinci Resolve, deletes package files
// or starts a host before it installs, asks for the state or removes. The package and host folders
// on disk are the state shared between those calls, so editing a file there changes what the next
// one answers. Results are checked as exact messages, as JSON and as files.
class fxkit_plugins : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from its root, and members initialize in
  // declaration order.
  LiveFolders f_;
  fs::path pf_ = f_.root() / "pf";
  fs::path pkg_ = f_.root() / "data/downloads/kinetto/1.2.0";
  fs::path ae24_ = pf_ / "Adobe/Adobe After Effects 2024";
  fs::path ae25_ = pf_ / "Adobe/Adobe After Effects 2025";
  fs::path ofx_ = pf_ / "Common Files/OFX/Plugins/Kinetto.ofx.bundle/Contents/Win64/Kinetto.ofx";
  // The tests expect the package under data/downloads, so a payload folder set in the caller's
  // environment must not take its place.
  test::EnvGuard payload_{"VRN_KINETTO_PAYLOAD", std::nullopt};

  void SetUp() override {
    set_elevated_executable_for_testing(VRN_BINARY);
    // The padding is deliberate: the state must still report "1.2.0", so the version has to be
    // trimmed when read.
    test::write_text(pkg_ / "VERSION", " 1.2.0\n");
    test::write_text(pkg_ / "Kinetto.aex", "aex 1.2.0");
    test::write_text(pkg_ / "Kinetto.ofx", "ofx 1.2.0");
    test::write_text(pkg_ / "knrender", "renderer");
    test::write_text(ae24_ / "Support Files/AfterFX.exe", "");
    test::write_text(ae25_ / "Support Files/AfterFX.exe", "");
  }
  // Kept out of SetUp so that tests can also cover a machine without Resolve.
  void add_resolve() { test::write_text(pf_ / "Blackmagic Design/DaVinci Resolve/Resolve.exe", ""); }
  fs::path aex(const fs::path& ae, const char* name = "Kinetto") {
    return ae / "Support Files/Plug-ins/Ombrevale" / (std::string(name) + ".aex");
  }
  // Holds paths only: comparing two results shows entries added or removed, not contents rewritten
  // in place.
  std::string tree() {
    std::string out;
    for (auto& e : fs::recursive_directory_iterator(pf_)) out += e.path().string() + "\n";
    return out;
  }
  static Json state(const ToolDescriptor& tool) { return Json::parse(to_json(fx_state(tool)).dump()); }
};

TEST_F(fxkit_plugins, three_hosts_state_install_and_removal) {
  add_resolve();
  // Compared as one string, so the order of keys and hosts counts too: After Effects by year, then
  // Resolve at index 2.
  EXPECT_EQ(to_json(fx_state(KINETTO)).dump(),
            R"({"downloaded":"1.2.0","hosts":[{"name":"Adobe After Effects 2024","state":"ausente"},)"
            R"({"name":"Adobe After Effects 2025","state":"ausente"},{"name":"DaVinci Resolve","state":"ausente"}],)"
            R"("resolve_found":true})");

  auto r = fx_install_hosts(KINETTO, pkg_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "Dururo Vuv instalado em 2 After Effects e DaVinci Resolve.");
  EXPECT_EQ(test::read_text(aex(ae24_)), "aex 1.2.0");
  EXPECT_EQ(test::read_text(aex(ae25_)), "aex 1.2.0");
  EXPECT_EQ(test::read_text(ofx_), "ofx 1.2.0");
  for (auto& h : state(KINETTO)["hosts"]) EXPECT_EQ(h["state"], "atualizado");

  // A newer package makes the copies outdated; a lost package, unknown.
  test::write_text(pkg_ / "Kinetto.aex", "aex 1.3.0");
  // VERSION still says 1.2.0 and the new .aex has the same length, so neither can reveal the
  // change. Only the After Effects copy turns outdated, because the .ofx in the package is
  // untouched.
  auto s = state(KINETTO);
  EXPECT_EQ(s["hosts"][0]["state"], "desatualizado");
  EXPECT_EQ(s["hosts"][2]["state"], "atualizado");
  fs::remove_all(f_.root() / "data/downloads");
  s = state(KINETTO);
  EXPECT_EQ(s["downloaded"], "");
  for (auto& h : s["hosts"]) EXPECT_EQ(h["state"], "desconhecido");

  // Another tool's plug-ins are not this tool's.
  EXPECT_EQ(state(GLOMARA)["hosts"][0]["state"], "ausente");

  // The package is already deleted here, so removal has to work without it.
  auto u = test::call(command_table(), "kn_uninstall", "{}");
  ASSERT_TRUE(u.ok) << u.json;
  EXPECT_EQ(u.value(), "Plugins do Dururo Vuv removidos.");
  EXPECT_FALSE(fs::exists(aex(ae24_)));
  EXPECT_FALSE(fs::exists(pf_ / "Common Files/OFX/Plugins/Kinetto.ofx.bundle"));
  EXPECT_FALSE(fs::exists(ae24_ / "Support Files/Plug-ins/Ombrevale"));
}

TEST_F(fxkit_plugins, neither_host) {
  fs::remove_all(pf_ / "Adobe");
  auto s = state(KINETTO);
  EXPECT_TRUE(s["hosts"].empty());
  EXPECT_EQ(s["resolve_found"], false);
  auto r = fx_install_hosts(KINETTO, pkg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nenhum After Effects nem DaVinci Resolve encontrado.");
  // Removal still runs its job, and succeeds with nothing to remove.
  r = fx_uninstall_hosts(KINETTO);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "Plugins do Dururo Vuv removidos.");
}

TEST_F(fxkit_plugins, a_running_host_refuses_install_and_removal) {
  add_resolve();
  const std::string before = tree();
  {
    // The process runs from bin, outside pf_, so starting it leaves the compared tree alone. The
    // block keeps it alive for both refusals.
    HostProcess ae(f_.root() / "bin", "AfterFX.exe");
    auto r = fx_install_hosts(KINETTO, pkg_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Feche After Effects antes de continuar (os plugins ficam em uso).");
    // Refused even though this tool installs nothing into After Effects.
    r = fx_uninstall_hosts(STABILIZER);  // the stabilizer too
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Feche After Effects antes de continuar (os plugins ficam em uso).");
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(fxkit_plugins, an_incomplete_package_is_refused_before_the_hosts) {
  add_resolve();
  fs::remove(pkg_ / "Kinetto.ofx");
  auto r = fx_install_hosts(KINETTO, pkg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pacote incompleto: falta Kinetto.ofx");
  // With both files now missing, the message names the .aex, so that one is checked first.
  fs::remove(pkg_ / "Kinetto.aex");
  r = fx_install_hosts(KINETTO, pkg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pacote incompleto: falta Kinetto.aex");
  // SetUp never creates Common Files, so its absence shows that no OFX copy was begun.
  EXPECT_FALSE(fs::exists(pf_ / "Common Files"));
  // An installed OFX plug-in against a package that lacks it: unknown.
  test::write_text(ofx_, "old");
  EXPECT_EQ(state(KINETTO)["hosts"][2]["state"], "desconhecido");
  // Only VERSION missing: the version reads "?".
  fs::remove(pkg_ / "VERSION");
  // knrender is still in the folder, unlike the wholly deleted package, whose version reads as
  // empty.
  EXPECT_EQ(state(KINETTO)["downloaded"], "?");
}

TEST_F(fxkit_plugins, the_stabilizer_has_no_after_effects_plugin) {
  fs::path spkg = f_.root() / "data/downloads/stabilizer/2.0.0";
  test::write_text(spkg / "VERSION", "2.0.0");
  test::write_text(spkg / "Zarazeradu.ofx", "ofx sz");
  test::write_text(spkg / "szrender", "renderer");
  // Both After Effects folders exist, yet they do not count as hosts for this tool, so the error
  // is about Resolve alone.
  auto r = fx_install_hosts(STABILIZER, spkg);  // no .aex asked for
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DaVinci Resolve não encontrado.");
  add_resolve();
  r = fx_install_hosts(STABILIZER, spkg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "Zarazeradu instalado em DaVinci Resolve.");
  EXPECT_FALSE(fs::exists(aex(ae24_, "Zarazeradu")));
  EXPECT_EQ(test::read_text(pf_ / "Common Files/OFX/Plugins/Zarazeradu.ofx.bundle/Contents/Win64/Zarazeradu.ofx"),
            "ofx sz");
  auto s = state(STABILIZER);
  ASSERT_EQ(s["hosts"].size(), 1u);
  EXPECT_EQ(s["hosts"][0]["state"], "atualizado");
  EXPECT_EQ(s["downloaded"], "2.0.0");
}

}  // namespace
}  // namespace vrn
