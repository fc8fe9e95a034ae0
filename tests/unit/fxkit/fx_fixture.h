#pragma once
// A data folder of its own, the renderer peer's packages behind the payload
// variables, a scenario file and a call log, and small clips made with
// ffmpeg at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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
        log_("VRN_PEER_LOG", (dir_ / "calls.jsonl").string()),
        cache_("XDG_CACHE_HOME", (dir_ / "cache").string()) {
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

  // A testsrc2 clip: 160x90 at `rate` with `frames` frames, named `name`;
  // with `sound`, a tone in AAC as long as the picture.
  fs::path clip(const std::string& name, const std::string& rate = "25", int frames = 100, bool sound = false,
                const std::string& source = "testsrc2") {
    fs::path p = dir_ / "clips" / name;
    if (!fs::exists(p)) {
      std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       source + "=size=160x90:rate=" + rate};
      if (sound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
      argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264",
                               "-preset", "ultrafast"});
      if (sound) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
      argv.push_back(p.string());
      int code = -1;
      run_out(argv, &code);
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
  EnvGuard data_, scenario_, log_, cache_;  // the renderer keeps what it probed in the cache folder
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

// Standard base64 (as previews come back) to bytes; "" for a bad character.
inline std::string decode64(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    auto pos = abc.find(c);
    if (pos == std::string::npos) return "";
    val = (val << 6) + int(pos);
    bits += 6;
    if (bits >= 0) {
      out += char((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// ffprobe's streams of a file: codec type, codec and duration (s) of each.
struct Stream {
  std::string type, codec;
  double duration = 0;
};
inline std::vector<Stream> streams(const fs::path& p) {
  std::string out = run_out({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,duration", "-of",
                             "json", p.string()});
  std::vector<Stream> r;
  try {
    const Json all = Json::parse(out);
    for (auto& s : all.at("streams"))
      r.push_back({s.value("codec_type", ""), s.value("codec_name", ""), std::atof(s.value("duration", "0").c_str())});
  } catch (...) {
  }
  return r;
}

// ffmpeg's signalstats of frame n of a picture or video (YAVG, SATMAX, ...),
// after `filter` (a crop, say) when given.
inline std::map<std::string, double> stats(const fs::path& p, long long n = 0, const std::string& filter = "") {
  std::string vf = "select='eq(n," + std::to_string(n) + ")'," + (filter.empty() ? "" : filter + ",") +
                   "signalstats,metadata=print:file=-";
  std::string out = run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-vf", vf, "-frames:v", "1", "-f", "null", "-"});
  std::map<std::string, double> r;
  size_t at = 0;
  while ((at = out.find("lavfi.signalstats.", at)) != std::string::npos) {
    at += 18;
    size_t eq = out.find('=', at), nl = out.find('\n', at);
    if (eq == std::string::npos || eq > nl) continue;
    r[out.substr(at, eq - at)] = std::atof(out.substr(eq + 1, nl - eq - 1).c_str());
  }
  return r;
}

// Frame n of a picture or video as RGB bytes.
inline std::string rgb(const fs::path& p, long long n = 0) {
  return run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-vf", "select='eq(n," + std::to_string(n) + ")'",
                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

// Several pictures as RGB bytes through one ffmpeg (its start costs more
// than a small picture's decoding).
inline std::vector<std::string> rgb_many(const std::vector<fs::path>& pictures, const fs::path& scratch) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  for (const auto& p : pictures) argv.insert(argv.end(), {"-i", p.string()});
  for (size_t i = 0; i < pictures.size(); ++i)
    argv.insert(argv.end(), {"-map", std::to_string(i) + ":v", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                             (scratch / ("rgb" + std::to_string(i) + ".raw")).string()});
  run_out(argv);
  std::vector<std::string> out;
  for (size_t i = 0; i < pictures.size(); ++i) {
    std::ifstream in(scratch / ("rgb" + std::to_string(i) + ".raw"), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// The mean absolute difference of two frames' RGB bytes (0: the same picture).
inline double distance(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
  return sum / double(a.size());
}

}  // namespace vrn::fxtest
