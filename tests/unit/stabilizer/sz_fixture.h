#pragma once
// A data folder of its own, the stabilizer's payload (the szrender peer)
// behind VRN_STABILIZER_PAYLOAD, a scenario file and a call log, and clips
// made with ffmpeg at test time: a still texture seen through a window that
// moves by known sines (a shaky camera), and a flat colour.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "fx_fixture.h"
#include "stabilizer/runs.h"

namespace vrn::sztest {

namespace fs = std::filesystem;
using fxtest::run_out;
using fxtest::wait_for;
using test::EnvGuard;
using test::TempDir;

// Where the shaky clip's window stands at frame n (the crop filter rounds
// its expression; the texture is cropped in 4:4:4, so every pixel counts).
inline long shaky_x(long n) { return std::lround(80 + 20 * std::sin(n * 0.7)); }
inline long shaky_y(long n) { return std::lround(45 + 10 * std::cos(n * 0.5)); }

inline std::string params_text(int mode = 0, double smooth = 1.5, double strength = 1, int auto_crop = 1,
                               double max_crop = 0.15) {
  std::ostringstream s;
  s << R"({"format":"ovl-stabilizer-params","version":1,"mode":)" << mode << R"(,"smooth":)" << smooth
    << R"(,"strength":)" << strength << R"(,"rotation":1,"zoom":1,"autoCrop":)" << auto_crop << R"(,"maxCrop":)"
    << max_crop << "}";
  return s.str();
}

// The effect kit's test folder (data folder, scenario file, call log) with
// the stabilizer's payload behind VRN_STABILIZER_PAYLOAD.
class SzEnv : public fxtest::FxEnv {
 public:
  SzEnv() : payload_("VRN_STABILIZER_PAYLOAD", std::string(VRN_STABILIZER_PAYLOAD)) {}

  fs::path work() const { return dir() / "data/Zarazeradu/work"; }

  // Every process the peers logged: the renderers and their ffmpeg children.
  std::vector<long> pids() const {
    std::vector<long> out;
    for (auto& c : calls()) {
      if (c.contains("pid")) out.push_back(c["pid"].get<long>());
      if (c.contains("ffmpeg")) out.push_back(c["ffmpeg"].get<long>());
    }
    return out;
  }

  // The shaky clip: `frames` frames of 320x180 at `rate`, with a sine tone
  // when `audio`, tagged with `timecode` when given.
  fs::path shaky(const std::string& name, const std::string& rate = "25", int frames = 100, bool audio = false,
                 const std::string& timecode = "", const std::string& size = "320x180") {
    fs::path p = dir() / "clips" / name;
    if (fs::exists(p)) return p;
    int w = std::stoi(size), h = std::stoi(size.substr(size.find('x') + 1));
    // One frame of texture, looped: the source is not drawn again per frame.
    std::string texture = "testsrc2=size=" + std::to_string(w + 160) + "x" + std::to_string(h + 90) + ":rate=" + rate +
                          ":duration=0.01";
    std::string graph = "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,"
                        "setpts=N/(" + rate + ")/TB,format=yuv444p,crop=" + std::to_string(w) + ":" +
                        std::to_string(h) + ":x='80+20*sin(n*0.7)':y='45+10*cos(n*0.5)':exact=1,format=yuv420p[v]";
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", texture};
    if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]"});
    if (audio) argv.insert(argv.end(), {"-map", "1:a", "-c:a", name.ends_with(".mov") ? "pcm_s16le" : "aac", "-shortest"});
    argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast"});
    if (!timecode.empty()) argv.insert(argv.end(), {"-timecode", timecode});
    argv.push_back(p.string());
    make(argv, name);
    return p;
  }

  // A flat grey clip: nothing to measure.
  fs::path flat(const std::string& name, int frames = 50) {
    fs::path p = dir() / "clips" / name;
    if (!fs::exists(p))
      make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=gray:size=320x180:rate=25", "-frames:v",
            std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", p.string()},
           name);
    return p;
  }

 private:
  static void make(const std::vector<std::string>& argv, const std::string& name) {
    int code = -1;
    run_out(argv, &code);
    EXPECT_EQ(code, 0) << "ffmpeg could not make " << name;
  }
  EnvGuard payload_;
};

// What ffprobe says of a movie's streams and format.
inline Json probe_all(const fs::path& p) {
  std::string out = run_out({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of",
                             "json", p.string()});
  try {
    return Json::parse(out);
  } catch (...) {
    return Json::object();
  }
}

// Every frame of a video as 8-bit grey, one string of w·h bytes per frame.
inline std::vector<std::string> grey_frames(const fs::path& p, int w, int h) {
  std::string raw = run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::string> frames;
  const size_t n = size_t(w) * size_t(h);
  for (size_t at = 0; at + n <= raw.size(); at += n) frames.push_back(raw.substr(at, n));
  return frames;
}

// A process is gone once /proc no longer lists it or lists it as a zombie.
inline bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace vrn::sztest
