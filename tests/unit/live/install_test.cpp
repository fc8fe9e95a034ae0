/*
 * Installs and removes the plug-ins, the panel and the Resolve plug-in on a fake machine made of
 * folders, then checks the files and the exact message shown to the user. The fixture lays out a
 * complete 2.0.0 package and two After Effects; each test adds Resolve, breaks the package or
 * starts a host before calling install_live_link() or a command. Refusals are checked by comparing
 * the file tree before and after, or by looking for the files that must not have appeared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "live/install.h"
#include "live_fixture.h"
#include "main/command.h"
#include "ops/fileops.h"
#include "ops/hosts.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn::live {
namespace {

using testing::HostProcess;
using testing::LiveFolders;
namespace fs = std::filesystem;


class live_install : public ::testing::Test {
 protected:
  LiveFolders f_;
  fs::path pf_ = f_.root() / "pf";
  fs::path payload_ = f_.root() / "data/downloads/zeze-rera/2.0.0";
  fs::path ae24_ = pf_ / "Adobe/Adobe After Effects 2024";
  fs::path ae25_ = pf_ / "Adobe/Adobe After Effects 2025";
  fs::path ofx_ = pf_ / "Common Files/OFX/Plugins/ZezeRera.ofx.bundle/Contents/Win64/ZezeRera.ofx";
  fs::path lua_ = f_.root() / "roaming/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility/OVL Zeze Rera.lua";
  fs::path panel25_ = f_.root() / "roaming/Adobe/After Effects/25.1/Scripts/ScriptUI Panels/OVL Zeze Rera Status.jsx";

  // An After Effects open elsewhere on the machine: none of these tests may
  // see it.
  testing::StrayHost stray_{f_.root() / "elsewhere"};

  void SetUp() override {
    set_elevated_executable_for_testing(VRN_BINARY);
    test::write_text(payload_ / "VERSION", "2.0.0");
    test::write_text(payload_ / "ZezeRera.aex", "aex v2");
    test::write_text(payload_ / "ZezeRera.ofx", "ofx v2");
    test::write_text(payload_ / "OVL Zeze Rera Status.jsx", "jsx v2");
    test::write_text(ae24_ / "Support Files/AfterFX.exe", "");
    test::write_text(ae25_ / "Support Files/AfterFX.exe", "");
    fs::create_directories(f_.root() / "roaming/Adobe/After Effects/25.1");
  }
  // An empty Resolve.exe is enough for Resolve to count as installed.
  void add_resolve() { test::write_text(pf_ / "Blackmagic Design/DaVinci Resolve/Resolve.exe", ""); }
  fs::path plugin(const fs::path& ae) { return ae / "Support Files/Plug-ins/Ombrevale/ZezeRera.aex"; }

  // Every file under the fake machine, so a refused call can be shown to
  // have touched nothing.
  std::string tree() {
    // Lists paths only, so a file overwritten in place does not show here; tests that care read
    // the content as well. Anything below data/ is left out because the package lives there and
    // the tests change it themselves.
    std::string out;
    for (auto& e : fs::recursive_directory_iterator(f_.root()))
      if (e.path().string().find("/data/") == std::string::npos) out += e.path().string() + "\n";
    return out;
  }
};

TEST_F(live_install, two_after_effects_and_resolve_in_one_go) {
  add_resolve();
  test::write_text(lua_, "old script");
  auto r = install_live_link(payload_);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Zeze Rera instalado em 2 After Effects e no DaVinci Resolve.");
  EXPECT_EQ(test::read_text(plugin(ae24_)), "aex v2");
  EXPECT_EQ(test::read_text(plugin(ae25_)), "aex v2");
  EXPECT_EQ(test::read_text(ofx_), "ofx v2");
  EXPECT_EQ(test::read_text(panel25_), "jsx v2");  // 2024 has no user folder: no panel
  EXPECT_FALSE(fs::exists(lua_));

  // The page's state follows.
  auto state = test::call(command_table(), "get_state", "{}").value();
  EXPECT_EQ(state["payload_version"], "2.0.0");
  // Index 1 is After Effects 2025, the one that also has a panel.
  EXPECT_EQ(state["after_effects"][1]["plugin_state"], "atualizado");
  EXPECT_EQ(state["after_effects"][1]["panel_state"], "atualizado");
  EXPECT_EQ(state["resolve"]["ofx_state"], "atualizado");

  // Removal takes everything away and prunes the emptied plug-in folders.
  auto u = test::call(command_table(), "uninstall", "{}");
  ASSERT_TRUE(u.ok) << u.json;
  EXPECT_EQ(u.value(), "Zeze Rera removido.");
  // The Ombrevale folder was made by the install and goes once empty; the Plug-ins folder above it
  // belongs to the host and stays. The same holds for the OFX bundle and its Plugins folder.
  EXPECT_FALSE(fs::exists(plugin(ae24_).parent_path()));
  EXPECT_TRUE(fs::exists(ae24_ / "Support Files/Plug-ins"));
  EXPECT_FALSE(fs::exists(panel25_));
  EXPECT_FALSE(fs::exists(pf_ / "Common Files/OFX/Plugins/ZezeRera.ofx.bundle"));
  EXPECT_TRUE(fs::exists(pf_ / "Common Files/OFX/Plugins"));
}

TEST_F(live_install, one_after_effects_without_resolve_and_refusals_before_any_change) {
  fs::remove_all(ae24_);
  auto r = install_live_link(payload_);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Zeze Rera instalado em 1 After Effects.");
  // The package does hold the OFX file, but without Resolve it is not copied.
  EXPECT_FALSE(fs::exists(ofx_));

  // The package is checked for completeness before the first copy, so one missing file leaves the
  // tree as it was.
  fs::remove(payload_ / "OVL Zeze Rera Status.jsx");
  std::string before = tree();
  r = install_live_link(payload_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "pacote incompleto: falta OVL Zeze Rera Status.jsx");
  EXPECT_EQ(tree(), before);

  // The package is made whole again so that the call gets past that check and reaches the search
  // for After Effects. Having Resolve alone is not enough to install.
  test::write_text(payload_ / "OVL Zeze Rera Status.jsx", "jsx v2");
  fs::remove_all(pf_ / "Adobe");
  add_resolve();
  r = install_live_link(payload_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Nenhum After Effects encontrado em Program Files\\Adobe.");
  EXPECT_FALSE(fs::exists(ofx_));
}

TEST_F(live_install, a_running_host_refuses_both_commands) {
  ASSERT_TRUE(install_live_link(payload_).ok);
  // The package now differs from what is installed, so a copy made in spite of the refusal would
  // turn "aex v2" into "aex v3".
  test::write_text(payload_ / "ZezeRera.aex", "aex v3");
  const std::string before = tree();
  {
    HostProcess ae(f_.root() / "bin", "AfterFX.exe");
    auto r = install_live_link(payload_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Feche After Effects antes de continuar (os plugins ficam em uso).");
    // With a second host open the message names both, joined by "e".
    HostProcess resolve(f_.root() / "bin2", "Resolve.exe");
    auto u = test::call(command_table(), "uninstall", "{}");
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.value(), "Feche After Effects e DaVinci Resolve antes de continuar (os plugins ficam em uso).");
  }
  // Both folders lie under the root that tree() walks and were not there when the first listing
  // was taken, so they must go before the comparison.
  fs::remove_all(f_.root() / "bin");
  fs::remove_all(f_.root() / "bin2");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(test::read_text(plugin(ae25_)), "aex v2");
}

// Removing what was never installed is a success with the usual message, not an error.
TEST_F(live_install, uninstall_on_a_clean_machine_succeeds) {
  auto u = test::call(command_table(), "uninstall", "{}");
  ASSERT_TRUE(u.ok) << u.json;
  EXPECT_EQ(u.value(), "Zeze Rera removido.");
}

TEST_F(live_install, a_failing_direct_copy_stops_before_the_elevated_job) {
  // The panel's folder is a file: the panel copy fails, the plug-ins stay.
  fs::remove_all(f_.root() / "roaming/Adobe/After Effects/25.1");
  fs::create_directories(f_.root() / "roaming/Adobe/After Effects/25.1");
  // With a plain file named Scripts in the way, the folder "Scripts/ScriptUI Panels" cannot be
  // created. The panel is copied before the plug-ins, so this failure must leave both After
  // Effects without one.
  test::write_text(f_.root() / "roaming/Adobe/After Effects/25.1/Scripts", "not a folder");
  auto r = install_live_link(payload_);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("Scripts"), std::string::npos) << r.text;
  EXPECT_FALSE(fs::exists(plugin(ae24_)));
  EXPECT_FALSE(fs::exists(plugin(ae25_)));
}

// A user whose Program Files they may write themselves (the local session's
// fake machine) installs and removes with no elevation prompt at all.
TEST_F(live_install, a_user_who_may_write_program_files_needs_no_elevation) {
  auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << "no ordinary user to act as";
  add_resolve();
  // The user who runs the calls below must be able to enter and list the root folder.
  fs::permissions(f_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  // The prompt is a stand-in that notes each request and refuses it.
  const fs::path asked = f_.root() / "asked";
  // Exit code 126 is how pkexec reports that the authorization was dismissed. The arguments are
  // appended to a file, so the mere existence of that file tells that a prompt was asked for.
  test::write_text(f_.root() / "bin/pkexec", "#!/bin/sh\necho \"$*\" >> '" + asked.string() + "'\nexit 126\n");
  fs::permissions(f_.root() / "bin/pkexec", fs::perms::all);
  // Comes after the files above are written, so that they change owner too.
  test::give_to(f_.root(), *user);
  test::EnvGuard path("PATH", (f_.root() / "bin").string() + ":" + std::getenv("PATH"));
  set_elevated_executable_for_testing({});
  // The body runs as the other user in a child process and only its text comes back, which is why
  // success is judged by the message and the files.
  auto as_user = [&](const std::function<InstallOutcome()>& body) {
    return test::run_as(*user, [&] { return body().text; }).value_or("<the child failed>");
  };

  EXPECT_EQ(as_user([&] { return install_live_link(payload_); }),
            "Zeze Rera instalado em 2 After Effects e no DaVinci Resolve.");
  EXPECT_FALSE(fs::exists(asked));
  EXPECT_EQ(test::read_text(plugin(ae24_)), "aex v2");
  EXPECT_EQ(test::read_text(plugin(ae25_)), "aex v2");
  EXPECT_EQ(test::read_text(ofx_), "ofx v2");
  EXPECT_EQ(test::read_text(panel25_), "jsx v2");

  EXPECT_EQ(as_user([&] { return uninstall_live_link(); }), "Zeze Rera removido.");
  EXPECT_FALSE(fs::exists(asked));
  EXPECT_FALSE(fs::exists(plugin(ae25_).parent_path()));
  EXPECT_FALSE(fs::exists(pf_ / "Common Files/OFX/Plugins/ZezeRera.ofx.bundle"));

  // Program Files as it stands on a user's machine: only the prompt may write.
  fs::permissions(ae25_ / "Support Files/Plug-ins", fs::perms::owner_read | fs::perms::owner_exec);
  // One folder without write permission is enough to need the prompt. When it is refused, 2024
  // gets no plug-in either, although its own folder could be written.
  EXPECT_EQ(as_user([&] { return install_live_link(payload_); }), "permissão de administrador negada ou cancelada");
  EXPECT_TRUE(fs::exists(asked));
  EXPECT_FALSE(fs::exists(plugin(ae24_)));
  fs::permissions(ae25_ / "Support Files/Plug-ins", fs::perms::owner_all);
}

}  // namespace
}  // namespace vrn::live

namespace vrn::live {
namespace {

// A complete package already lies in the downloads folder and both hosts are present, yet the
// command stops at the sign-in: unlike install_live_link(), it does not fall back on what is on
// disk.
TEST_F(live_install, install_without_sign_in_fails_before_touching_the_hosts) {
  add_resolve();
  auto a = test::call(command_table(), "install", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "faça login");
  EXPECT_FALSE(fs::exists(plugin(ae25_)));
  EXPECT_FALSE(fs::exists(ofx_));
}

}  // namespace
}  // namespace vrn::live
