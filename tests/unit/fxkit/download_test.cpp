// A tool's download and install bodies against the local backend: a signed-in
// user downloads the renderer peer's real package and installs its plug-ins
// on a fake machine. The tool record gets a product name of its own, so no
// other test sees the release.
#include <random>

#include "account/account_commands.h"
#include "account/session.h"
#include "fx_fixture.h"
#include "fxkit/plugins.h"
#include "live_fixture.h"
#include "ops/fileops.h"
#include "platform/platform.h"

namespace vrn {
namespace {

TEST(fxkit_download, download_then_install_from_the_published_release) {
  live::testing::LiveFolders f;
  set_elevated_executable_for_testing(VRN_BINARY);
  auto env = test::read_env_file(VRN_BACKEND_ENV_FILE);
  ASSERT_FALSE(env["VRN_BACKEND_URL"].empty()) << "no backend fixture";
  test::write_text(f.root() / "data/backend.json",
                   Json{{"url", env["VRN_BACKEND_URL"]}, {"anon_key", env["VRN_BACKEND_ANON_KEY"]}}.dump());
  std::random_device rd;
  const std::string slug = "fxkit-" + std::to_string(rd() % 100000000);
  const ToolDescriptor tool{slug, "Dururo Teste", "Kinetto", "knrender", "ovl-kinetto-preset", "VRN_FXTEST_PAYLOAD",
                            true};

  // Not signed in: the account's text.
  auto r = fx_download_tool(tool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "faça login");

  auto s = account::account_signup(account::require_backend(), slug + "@teste.example.com", "senha-forte-123");
  ASSERT_TRUE(s) << s.error();
  const fs::path zip = fs::path(VRN_FX_PACKAGES) / "kinetto-1.0.0.zip";
  platform::SpawnOptions o;
  o.env = {{"VRN_GATEWAY_BIN", VRN_GATEWAY_BIN}};
  std::string err;
  auto pub = platform::spawn({VRN_SOURCE_DIR "/backend/ctl", "publish", VRN_BACKEND_STATE, slug, "1.0.0",
                              std::string(platform::platform_name()), zip.string()},
                             o, &err);
  ASSERT_TRUE(pub) << err;
  pub->read_all();
  ASSERT_EQ(pub->wait(), 0) << pub->stderr_text();

  r = fx_download_tool(tool);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "Dururo Teste 1.0.0 pronto.");
  const fs::path pkg = f.root() / "data/downloads" / slug / "1.0.0";
  EXPECT_EQ(fx_package_dir(tool), pkg);
  std::string why;
  auto renderer = fx_check_package(tool, &why);
  ASSERT_TRUE(renderer) << why;
  EXPECT_EQ(fxtest::run_out({renderer->string(), "specs"}).substr(0, 1), "{");  // unpacked with its execute bit

  // Neither host: the package is downloaded all the same, then refused.
  r = fx_install_tool(tool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nenhum After Effects nem DaVinci Resolve encontrado.");

  const fs::path pf = f.root() / "pf";
  test::write_text(pf / "Adobe/Adobe After Effects 2025/Support Files/AfterFX.exe", "");
  test::write_text(pf / "Blackmagic Design/DaVinci Resolve/Resolve.exe", "");
  r = fx_install_tool(tool);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "Dururo Teste instalado em 1 After Effects e DaVinci Resolve. (versão 1.0.0)");
  EXPECT_EQ(test::read_text(pf / "Adobe/Adobe After Effects 2025/Support Files/Plug-ins/Ombrevale/Kinetto.aex"),
            test::read_text(pkg / "Kinetto.aex"));
  EXPECT_EQ(test::read_text(pf / "Common Files/OFX/Plugins/Kinetto.ofx.bundle/Contents/Win64/Kinetto.ofx"),
            test::read_text(pkg / "Kinetto.ofx"));
  auto state = to_json(fx_state(tool));
  EXPECT_EQ(state["downloaded"], "1.0.0");
  for (auto& h : state["hosts"]) EXPECT_EQ(h["state"], "atualizado");
}

}  // namespace
}  // namespace vrn
