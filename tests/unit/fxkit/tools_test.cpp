/*
 * Checks the tool descriptors, the lookup of a tool's package folder, the renderer check made on
 * that folder, and the per-tool work and presets folders. The lookup takes a finished download
 * under the data folder first and the tool's payload variable second. Environment variables and a
 * temporary folder stand in for a real installation, so an EnvGuard has to be alive while the
 * calls it steers are running.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fxkit/tools.h"
#include "main/helpers.h"
#include "test_support.h"

namespace vrn {
namespace {

using test::EnvGuard;
using test::TempDir;
using test::write_text;

// Sets a modification time in Unix seconds, so that a test can order folders by age without
// sleeping. The conversion through from_sys is needed because the file clock may count from
// another epoch than the system clock.
void set_mtime(const fs::path& p, int64_t secs) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             std::chrono::system_clock::time_point(std::chrono::seconds(secs))));
}

TEST(fxkit_tools, the_six_records) {
  struct Row {
    const ToolDescriptor& t;
    const char *slug, *display, *folder, *stem, *format, *env;
    bool ae;
  } rows[] = {
      {STRIAMO, "striamo", "Vodiduze", "Striamo", "crrender", "ovl-striamo-preset", "VRN_STRIAMO_PAYLOAD", true},
      {GLOMARA, "glomara", "Dari", "Glomara", "gmrender", "ovl-glomara-preset", "VRN_GLOMARA_PAYLOAD", true},
      {TESSARO, "tessaro", "Zevodorod", "Tessaro", "tsrender", "ovl-tessaro-preset", "VRN_TESSARO_PAYLOAD", true},
      {KINETTO, "kinetto", "Dururo Vuv", "Kinetto", "knrender", "ovl-kinetto-preset", "VRN_KINETTO_PAYLOAD", true},
      {DATAMOSH, "datamosh", "Vorideze", "Vorideze", "dmrender", "ovl-datamosh-preset", "VRN_DATAMOSH_PAYLOAD",
       true},
      {STABILIZER, "stabilizer", "Zarazeradu", "Zarazeradu", "szrender", "ovl-stabilizer-params",
       "VRN_STABILIZER_PAYLOAD", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.t.slug, r.slug);
    EXPECT_EQ(r.t.display_name, r.display);
    EXPECT_EQ(r.t.folder_name, r.folder);
    EXPECT_EQ(r.t.renderer_stem, r.stem);
    EXPECT_EQ(r.t.preset_format, r.format);
    EXPECT_EQ(r.t.payload_env, r.env);
    EXPECT_EQ(r.t.has_ae_plugin, r.ae) << r.slug;
    // The product folder of the host integration agrees with folder_name.
    EXPECT_EQ(product_dir(r.slug).filename(), r.folder);
  }
  // EFFECT_TOOLS is compared by position, so reordering it breaks this test even if the pairs stay
  // right. Event names are derived from the prefix, for example "dm" gives "dm-progress".
  const char* prefixes[] = {"dm", "kn", "ts", "gm", "cr"};
  const ToolDescriptor* tools[] = {&DATAMOSH, &KINETTO, &TESSARO, &GLOMARA, &STRIAMO};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(EFFECT_TOOLS[i].prefix, prefixes[i]);
    EXPECT_EQ(EFFECT_TOOLS[i].tool, tools[i]);
    EXPECT_EQ(EFFECT_TOOLS[i].progress_event, std::string(prefixes[i]) + "-progress");
  }
}

TEST(fxkit_tools, package_lookup_prefers_a_finished_download_over_the_variable) {
  TempDir t;
  EnvGuard data("VRN_DATA_DIR", t.path().string());
  fs::path over = t / "payload";
  fs::create_directories(over);
  std::string err;

  {
    // With neither a download nor the variable, the error asks for an installation; a folder that
    // lacks its renderer gets the other message, tested below.
    EnvGuard env("VRN_KINETTO_PAYLOAD", std::nullopt);
    EXPECT_EQ(fx_package_dir(KINETTO), std::nullopt);
    EXPECT_EQ(fx_check_package(KINETTO, &err), std::nullopt);
    EXPECT_EQ(err, "Baixe o Dururo Vuv primeiro (botão Instalar).");
  }
  {
    EnvGuard env("VRN_KINETTO_PAYLOAD", "");  // empty counts as unset
    EXPECT_EQ(fx_package_dir(KINETTO), std::nullopt);
  }
  // This guard lives to the end of the test, so the downloads made below have to win against a
  // variable that is still set.
  EnvGuard env("VRN_KINETTO_PAYLOAD", over.string());
  EXPECT_EQ(fx_package_dir(KINETTO), over);
  // The variable's folder holds no renderer yet.
  EXPECT_EQ(fx_check_package(KINETTO, &err), std::nullopt);
  EXPECT_EQ(err, "pacote do Dururo Vuv incompleto: falta o renderizador");
  write_text(over / "knrender", "x");
  EXPECT_EQ(fx_check_package(KINETTO, &err), over / "knrender");

  // A partial twin and a plain file never count; then the newest of two
  // finished versions wins, whatever their numbers, and beats the variable.
  fs::path d = t / "downloads/kinetto";
  fs::create_directories(d / "9.0.partial");
  write_text(d / "8.0.0", "file");
  EXPECT_EQ(fx_package_dir(KINETTO), over);
  fs::create_directories(d / "2.0.0");
  fs::create_directories(d / "1.0.0");
  set_mtime(d / "2.0.0", 1000);
  set_mtime(d / "1.0.0", 2000);
  // The partial folder is made the newest of the three on purpose: if the suffix were not
  // excluded, 3000 would beat 2000 and it would be chosen.
  set_mtime(d / "9.0.partial", 3000);
  EXPECT_EQ(fx_package_dir(KINETTO), d / "1.0.0");
  // Nothing is cached: the next lookup sees a newer download at once.
  set_mtime(d / "2.0.0", 2500);
  EXPECT_EQ(fx_package_dir(KINETTO), d / "2.0.0");
  // The choice by age comes before the renderer check, and there is no second try: 1.0.0 is not
  // considered, nor the variable's folder, although that one holds knrender.
  EXPECT_EQ(fx_check_package(KINETTO, &err), std::nullopt);  // no renderer in it
  EXPECT_EQ(err, "pacote do Dururo Vuv incompleto: falta o renderizador");
  // Adding an entry also renews the folder's own modification time, so 2.0.0 remains the newest.
  write_text(d / "2.0.0/knrender", "x");  // VERSION missing does not matter here
  EXPECT_EQ(fx_check_package(KINETTO, &err), d / "2.0.0/knrender");
}

TEST(fxkit_tools, a_stale_override_fails_the_renderer_check_and_a_folder_entry_passes) {
  TempDir t;
  EnvGuard data("VRN_DATA_DIR", t.path().string());
  EnvGuard env("VRN_STRIAMO_PAYLOAD", (t / "gone").string());
  std::string err;
  // The lookup hands back the variable's path although nothing exists there; the missing folder
  // shows up as a missing renderer in the check.
  EXPECT_EQ(fx_package_dir(STRIAMO), t / "gone");
  EXPECT_EQ(fx_check_package(STRIAMO, &err), std::nullopt);
  EXPECT_EQ(err, "pacote do Vodiduze incompleto: falta o renderizador");
  fs::create_directories(t / "gone/crrender");  // any entry of that name passes the check
  EXPECT_EQ(fx_check_package(STRIAMO, &err), t / "gone/crrender");
  // A link whose target is gone cannot be read.
  fs::remove(t / "gone/crrender");
  // The folder made above had to be removed first, since create_symlink fails on a name already in
  // use.
  fs::create_symlink(t / "nowhere", t / "gone/crrender");
  EXPECT_EQ(fx_check_package(STRIAMO, &err), std::nullopt);
}

TEST(fxkit_tools, work_and_presets_folders_are_made_on_every_call) {
  TempDir t;
  // Two levels are missing here, so the call has to create the parents too.
  fs::path data = t / "not/yet";
  EnvGuard env("VRN_DATA_DIR", data.string());
  // The argument is the slug, while the path uses the folder name: "datamosh" leads to "Vorideze".
  EXPECT_EQ(fx_work_dir("datamosh"), data / "Vorideze/work");
  EXPECT_TRUE(fs::is_directory(data / "Vorideze/work"));
  EXPECT_EQ(fx_presets_dir("tessaro"), data / "Tessaro/presets");
  EXPECT_TRUE(fs::is_directory(data / "Tessaro/presets"));
  // Removing the whole tree between two equal calls would expose a version that creates the folder
  // once and remembers it.
  fs::remove_all(data);
  EXPECT_EQ(fx_work_dir("datamosh"), data / "Vorideze/work");
  EXPECT_TRUE(fs::is_directory(data / "Vorideze/work"));
}

}  // namespace
}  // namespace vrn
