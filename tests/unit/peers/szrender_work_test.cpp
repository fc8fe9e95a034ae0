// The stabilizer's renderer works in a folder of its own under the temporary
// folder: the folder goes with the run however the run ends, finished or
// ended from outside (the launcher's window closed kills it, a signal ends
// it), not at the next run.
#include <gtest/gtest.h>
#include <signal.h>

#include "peer_tests.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vrn::test::EnvGuard;
using vrn::test::TempDir;

std::vector<std::string> work_folders(const fs::path& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec))
    if (e.path().filename().string().rfind("szrender-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// Polls until the temporary folder holds no work folder, for a generous while.
bool no_work_folder(const fs::path& tmp) {
  for (int i = 0; i < 6000 && !work_folders(tmp).empty(); ++i) peer::sleep_ms(20);
  return work_folders(tmp).empty();
}

class SzrenderWork : public ::testing::Test {
 protected:
  SzrenderWork() { fs::create_directories(tmp()); }
  fs::path tmp() const { return dir_ / "tmp"; }

  // 200 frames of 960x540 with sound: its measurement and render take seconds.
  fs::path clip() {
    return peertest::made_by_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=960x540:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", "8", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                                    dir_ / "entrevista.mp4");
  }
  std::vector<std::string> render_argv() {
    vrn::test::write_text(dir_ / "params.json", R"({"format":"ovl-stabilizer-params","version":1})");
    return {(fs::path(VRN_STABILIZER_PAYLOAD) / "szrender").string(), "render", clip().string(), "--from", "0", "--to",
            "200", "--params", (dir_ / "params.json").string(), "--out", (dir_ / "estável.mov").string()};
  }

  TempDir dir_;
  EnvGuard tmpdir_{"TMPDIR", (dir_ / "tmp").string()}, scenario_{"VRN_PEER_SCENARIO", std::nullopt},
      log_{"VRN_PEER_LOG", std::nullopt};
};

TEST_F(SzrenderWork, a_run_ended_by_a_signal_mid_render_leaves_no_work_folder) {
  for (int sig : {SIGKILL, SIGTERM}) {
    std::vector<std::string> seen;
    ASSERT_TRUE(peertest::kill_once_under_way(render_argv(), sig, [&] { seen = work_folders(tmp()); }))
        << "the render ended on its own";
    ASSERT_EQ(seen.size(), 1u) << "no work folder while it worked";
    EXPECT_TRUE(no_work_folder(tmp())) << "signal " << sig << " left " << work_folders(tmp()).front();
  }
}

}  // namespace
