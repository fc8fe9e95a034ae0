// The stabilizer's package and plug-in commands against the local backend:
// a signed-in user downloads the published szrender package and installs
// its OFX plug-in into a fake DaVinci Resolve (ProgramW6432).
#include <random>

#include "account/account_commands.h"
#include "account/backend.h"
#include "live_fixture.h"
#include "ops/fileops.h"
#include "platform/platform.h"
#include "sz_fixture.h"

namespace vrn {
namespace {

using test::call;

// One run through the whole life of the plug-in, in which each step relies on the state left by
// the ones before: the state is read before there is a package, the account exists before the
// download succeeds, and the install is refused before the fake Resolve.exe is written. Moving a
// step changes the texts expected after it.
TEST(stabilizer_install, download_install_and_removal_in_resolve) {
  live::testing::LiveFolders f;
  set_elevated_executable_for_testing(VRN_BINARY);
  // With the variable unset, no payload folder can stand in for the package, so the renderer used
  // below has to come from the download.
  test::EnvGuard payload("VRN_STABILIZER_PAYLOAD", std::nullopt);
  auto env = test::read_env_file(VRN_BACKEND_ENV_FILE);
  // Indexing a missing key yields an empty string, so an absent or incomplete env file stops the
  // test here.
  ASSERT_FALSE(env["VRN_BACKEND_URL"].empty()) << "no backend fixture";
  test::write_text(f.root() / "data/backend.json",
                   Json{{"url", env["VRN_BACKEND_URL"]}, {"anon_key", env["VRN_BACKEND_ANON_KEY"]}}.dump());
  const auto table = command_table();

  // Without a package the state says so; not signed in, the account's text.
  auto a = call(table, "sz_state", "{}");
  EXPECT_EQ(a.json, R"({"downloaded":"","hosts":[],"resolve_found":false})");
  a = call(table, "sz_download", "{}");
  EXPECT_EQ(a.json, "\"faça login\"");

  // A random number in the address keeps repeated runs against the same backend from signing up
  // the same account twice.
  std::random_device rd;
  auto s = account::account_signup(account::require_backend(),
                                   "sz-" + std::to_string(rd() % 100000000) + "@teste.example.com", "senha-forte-123");
  ASSERT_TRUE(s) << s.error();
  // The package as the local session publishes it: the zip and VERSION.
  platform::SpawnOptions o;
  o.env = {{"VRN_GATEWAY_BIN", VRN_GATEWAY_BIN}};
  std::string err;
  auto pub = platform::spawn({VRN_SOURCE_DIR "/backend/ctl", "publish", VRN_BACKEND_STATE, "stabilizer", "1.1.0",
                              std::string(platform::platform_name()), VRN_STABILIZER_ZIP,
                              VRN_STABILIZER_PAYLOAD "/VERSION"},
                             o, &err);
  ASSERT_TRUE(pub) << err;
  // Output is drained before waiting, because a child blocked on a full pipe would not exit.
  pub->read_all();
  ASSERT_EQ(pub->wait(), 0) << pub->stderr_text();

  a = call(table, "sz_download", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Zarazeradu 1.1.0 pronto.");
  const fs::path pkg = f.root() / "data/downloads/stabilizer/1.1.0";
  EXPECT_EQ(test::read_text(pkg / "VERSION"), "1.1.0\n");
  // Unpacked with its execute bit: the renderer runs.
  auto info = call(table, "sz_info", R"({"path":"/não/existe.mp4"})");
  // This text is the renderer's own answer about a missing video; a renderer that could not be
  // started would give a different error.
  EXPECT_EQ(info.json, "\"não consegui ler o vídeo existe.mp4: o arquivo não existe.\"");

  a = call(table, "sz_install", "{}");
  EXPECT_EQ(a.json, "\"DaVinci Resolve não encontrado.\"");

  const fs::path pf = f.root() / "pf";
  const fs::path ofx = pf / "Common Files/OFX/Plugins/Zarazeradu.ofx.bundle/Contents/Win64/Zarazeradu.ofx";
  test::write_text(pf / "Blackmagic Design/DaVinci Resolve/Resolve.exe", "");
  // After Effects is present as a counterexample: the install must leave its folder alone, and the
  // state must list Resolve as the sole host.
  test::write_text(pf / "Adobe/Adobe After Effects 2025/Support Files/AfterFX.exe", "");
  a = call(table, "sz_install", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Zarazeradu instalado em DaVinci Resolve. (versão 1.1.0)");
  EXPECT_EQ(test::read_text(ofx), test::read_text(pkg / "Zarazeradu.ofx"));
  EXPECT_FALSE(fs::exists(pf / "Adobe/Adobe After Effects 2025/Support Files/Plug-ins"));
  a = call(table, "sz_state", "{}");
  EXPECT_EQ(a.json,
            R"({"downloaded":"1.1.0","hosts":[{"name":"DaVinci Resolve","state":"atualizado"}],"resolve_found":true})");

  {
    // The process lives until the end of this block, so the uninstall after it is no longer
    // refused.
    live::testing::HostProcess resolve(f.root() / "bin", "Resolve.exe");
    for (const char* cmd : {"sz_install", "sz_uninstall"}) {
      a = call(table, cmd, "{}");
      EXPECT_EQ(a.json, "\"Feche DaVinci Resolve antes de continuar (os plugins ficam em uso).\"") << cmd;
    }
    EXPECT_TRUE(fs::exists(ofx));
  }
  a = call(table, "sz_uninstall", "{}");
  EXPECT_EQ(a.json, "\"Plugins do Zarazeradu removidos.\"");
  // The whole bundle folder must go, not just the .ofx file inside it.
  EXPECT_FALSE(fs::exists(pf / "Common Files/OFX/Plugins/Zarazeradu.ofx.bundle"));
}

}  // namespace
}  // namespace vrn
