#pragma once
// A data folder of its own, the renderer peer's packages behind the payload
// variables, a scenario file and a call log, and small clips made with
// ffmpeg at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "fxkit/tools.h"
#include "platform/process.h"
#include "test_support.h"

namespace vrn::fxtest {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

// Runs argv to its end; standard output, or "" when it cannot start.
inline std::string run_out(const std::vector<std::string>& argv, int* code = nullptr) {
  std::string err;
  auto c = platform::spawn(argv, {}, &err);
  if (!c) return "";
  std::string out = c->read_all();
  int rc = c->wait();
  if (code) *code = rc;
  return out;
}

// Polls `ready` until it holds or a generous limit passes.
inline bool wait_for(const std::function<bool()>& ready, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

class FxEnv {
 public:
  FxEnv()
      : data_("VRN_DATA_DIR", (dir_ / "data").string()),
        scenario_("VRN_PEER_SCENARIO", (dir_ / "scenario.txt").string()),
        log_("VRN_PEER_LOG", (dir_ / "calls.jsonl").string()) {
    for (const char* slug : {"datamosh", "kinetto", "tessaro", "glomara", "striamo"}) {
      std::string var = "VRN_" + upper(slug) + "_PAYLOAD";
      payloads_.push_back(std::make_unique<EnvGuard>(var, std::string(VRN_FX_PACKAGES) + "/" + slug));
    }
    fs::create_directories(dir_ / "clips");
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path data() const { return dir_ / "data"; }

  void scenario(const std::string& text) { test::write_text(dir_ / "scenario.txt", text); }

  // The call log's records, in order.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> runs() const {
    std::vector<Json> out;
    for (auto& c : calls())
      if (c.contains("tool")) out.push_back(c);
    return out;
  }

  // A testsrc2 clip: 160x90 at `rate` with `frames` frames, named `name`.
  fs::path clip(const std::string& name, const std::string& rate = "25", int frames = 100) {
    fs::path p = dir_ / "clips" / name;
    if (!fs::exists(p)) {
      int code = -1;
      run_out({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=" + rate, "-frames:v",
               std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", p.string()},
              &code);
      EXPECT_EQ(code, 0) << "ffmpeg could not make " << name;
    }
    return p;
  }

 private:
  static std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  TempDir dir_;
  EnvGuard data_, scenario_, log_;
  std::vector<std::unique_ptr<EnvGuard>> payloads_;
};

// ffprobe's view of a video: codec, profile, width, frame count.
struct Probed {
  std::string codec, profile;
  int width = 0, height = 0;
  long long frames = 0;
};
inline Probed ffprobe(const fs::path& p) {
  std::string out = run_out({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                             "stream=codec_name,profile,width,height,nb_read_frames", "-of", "json", p.string()});
  Probed r;
  try {
    Json j = Json::parse(out)["streams"][0];
    r.codec = j.value("codec_name", "");
    r.profile = j.value("profile", "");
    r.width = j.value("width", 0);
    r.height = j.value("height", 0);
    r.frames = std::atoll(j.value("nb_read_frames", "0").c_str());
  } catch (...) {
  }
  return r;
}

}  // namespace vrn::fxtest
