// dc_download's body against the local backend: the analyser's package, as
// the local session publishes it, downloaded and unpacked whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "account/account_commands.h"
#include "account/backend.h"
#include "decupador/package.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "test_support.h"

namespace vrn {
namespace {

namespace fs = std::filesystem;

TEST(decupador_download, the_published_package_arrives_with_a_runnable_analyser) {
  test::TempDir t;
  // Set before any call below, so that backend.json and the downloaded package both land under the
  // temporary folder.
  test::EnvGuard data("VRN_DATA_DIR", (t.path() / "data").string());
  fs::create_directories(t.path() / "data");
  auto env = test::read_env_file(VRN_BACKEND_ENV_FILE);
  ASSERT_FALSE(env["VRN_BACKEND_URL"].empty()) << "no backend fixture";
  test::write_text(t.path() / "data/backend.json",
                   Json{{"url", env["VRN_BACKEND_URL"]}, {"anon_key", env["VRN_BACKEND_ANON_KEY"]}}.dump());
  // The slug names both the account and the published package. A random one, from 0 to 99999999,
  // keeps a rerun against the same backend state from meeting an earlier run's names.
  std::random_device rd;
  const std::string slug = "dctest-" + std::to_string(rd() % 100000000);

  // This has to come before the signup, because the refusal can only be seen while no session
  // exists.
  auto signed_out = dc::download(slug);
  EXPECT_FALSE(signed_out.ok);
  EXPECT_EQ(signed_out.json, "\"faça login\"");

  auto s = account::account_signup(account::require_backend(), slug + "@teste.example.com", "senha-forte-123");
  ASSERT_TRUE(s) << s.error();
  platform::SpawnOptions o;
  o.env = {{"VRN_GATEWAY_BIN", VRN_GATEWAY_BIN}};
  std::string err;
  auto pub = platform::spawn({VRN_SOURCE_DIR "/backend/ctl", "publish", VRN_BACKEND_STATE, slug, "1.0.0",
                              std::string(platform::platform_name()), VRN_DC_ZIP},
                             o, &err);
  ASSERT_TRUE(pub) << err;
  // Drain the output before waiting, since a child blocked on a full pipe would never exit.
  pub->read_all();
  ASSERT_EQ(pub->wait(), 0) << pub->stderr_text();

  auto r = dc::download(slug);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "\"Rivivuzev 1.0.0 pronto.\"");
  const fs::path pkg = t.path() / "data/downloads" / slug / "1.0.0";
  struct stat st;
  ASSERT_EQ(::stat((pkg / "dcanalyze").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions. Without the execute
  // bits, the spawn below could not run the unpacked analyser.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(test::read_text(pkg / "VERSION"), "1.0.0");
  auto child = platform::spawn({(pkg / "dcanalyze").string(), "scene-json", (pkg / "scene.bin").string()}, {}, &err);
  ASSERT_TRUE(child) << err;
  // Running the unpacked binary on its own scene.bin checks that both files came through usable,
  // not merely present.
  Json table = Json::parse(child->read_all());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(table["content"].size(), 11u);
  EXPECT_EQ(table["framing"].size(), 3u);
}

}  // namespace
}  // namespace vrn
