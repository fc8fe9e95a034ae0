#pragma once
// What the peers' tests share: media made with ffmpeg at test time, and a
// peer ended from outside while it works.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "peerlib.h"
#include "test_support.h"

namespace peertest {

// A test file's folder for its clips and outputs, which also holds the
// renderers' probe cache; no scenario or call log of another test is in
// force while it lasts.
class RenderFolder {
 public:
  RenderFolder()
      : cache_("XDG_CACHE_HOME", (dir_ / "cache").string()),
        scenario_("VRN_PEER_SCENARIO", std::nullopt),
        log_("VRN_PEER_LOG", std::nullopt) {}
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  vrn::test::TempDir dir_;
  vrn::test::EnvGuard cache_, scenario_, log_;
};

// `out`, made by ffmpeg with `args` before it, unless it is there already.
inline std::filesystem::path made_by_ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& out) {
  if (std::filesystem::exists(out)) return out;
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto r = peer::run(argv);
  EXPECT_EQ(r.code, 0) << out.filename() << ": " << r.err;
  return out;
}

// A command that must succeed: its output.
inline std::string ran(const std::vector<std::string>& argv, std::string* err = nullptr) {
  auto r = peer::run(argv);
  EXPECT_EQ(r.code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.out << r.err;
  if (err) *err = r.err;
  return r.out;
}

// Every frame of a file as 64x36 grey bytes.
inline std::vector<std::string> greys(const std::filesystem::path& file) {
  const std::string raw = ran({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-vf",
                               "scale=64:36,format=gray", "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
  std::vector<std::string> frames;
  for (size_t at = 0; at + 64 * 36 <= raw.size(); at += 64 * 36) frames.push_back(raw.substr(at, 64 * 36));
  return frames;
}

// Runs a peer and sends it `sig` at its first "progress <done> <total>" line
// with some work done and some left, calling `working` just before (the
// peer is then mid-work); waits for it to end. False when it ended first.
inline bool kill_once_under_way(const std::vector<std::string>& argv, int sig, const std::function<void()>& working = {}) {
  peer::Proc p = peer::spawn(argv);
  if (p.pid <= 0) return false;
  bool sent = false;
  peer::read_lines(p.out, [&](const std::string& line) {
    long long done = 0, total = 0;
    if (sent || std::sscanf(line.c_str(), "progress %lld %lld", &done, &total) != 2 || done <= 0 || done >= total) return;
    if (working) working();
    ::kill(p.pid, sig);
    sent = true;
  });
  peer::wait_proc(p.pid);
  return sent;
}

}  // namespace peertest
