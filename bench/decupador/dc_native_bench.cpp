// The decupador's native side against the usual tools:
//   1. the analyser's time per minute of 1080p footage with 1, 2 and 4 workers
//      against `ffmpeg -i <clip> -f null -` decoding the same minute;
//   2. a run of 500 clips found in the cache, per clip, against one stat() per
//      file.
// Usage: dc_native_bench [work folder, default /tmp/vrn-dc-bench]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "decupador/analyze.h"
#include "decupador/package.h"
#include "main/helpers.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures clip analysis against two yardsticks, a plain ffmpeg decode and a bare stat() per file.
// A generated one-minute clip is decoded for the baseline, then analysed under four names with 1,
// 2 and 4 jobs, each in its own data folder. The last part fills a cache by hand for 500 tiny
// files and times a run over them. The parts depend on their order: the ratios need the decode
// time, and the cached part reads a result left in data-1. The data folder and the analyser
// package are handed over through environment variables set before the calls.
class CountingSink : public vrn::EventSink {
 public:
  void emit(std::string_view, std::string) override { ++events; }
  std::atomic<long> events{0};
};

// Waits for the command and returns its result, which the caller compares with 0. A command that
// cannot be started ends the whole program.
int run(const std::vector<std::string>& argv) {
  std::string err;
  vrn::platform::SpawnOptions opts;
  // Nothing here reads the child's output, and a pipe that nobody drains can fill up and block the
  // child.
  opts.pipe_stdout = false;
  opts.stderr_mode = vrn::platform::SpawnOptions::Stderr::Discard;
  auto child = vrn::platform::spawn(argv, opts, &err);
  if (!child) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), err.c_str());
    std::exit(1);
  }
  return child->wait();
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/vrn-dc-bench");
  fs::create_directories(work);
  std::printf("machine: %u cores\n", std::thread::hardware_concurrency());

  // One minute of 1080p, made once and kept for the next run.
  const fs::path clip = work / "minute-1080p.mp4";
  if (!fs::exists(clip)) {
    std::printf("making %s ...\n", clip.c_str());
    if (run({"ffmpeg", "-v", "error", "-y", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libx264", "-preset",
             "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (work / "tmp.mp4").string()}) != 0)
      return 1;
    // The clip gets its final name only after ffmpeg succeeds, so an interrupted run leaves no
    // partial file that the exists check would accept next time.
    fs::rename(work / "tmp.mp4", clip);
  }

  // The start value is larger than any real timing, so the first run replaces it and the faster of
  // the two stays.
  double decode = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto t = Clock::now();
    run({"ffmpeg", "-v", "error", "-nostdin", "-i", clip.string(), "-f", "null", "-"});
    decode = std::min(decode, seconds_since(t));
  }
  std::printf("ffmpeg -i <minute of 1080p> -f null -: %.2f s\n", decode);

  const fs::path pkg = work / "pkg";
  fs::create_directories(pkg);
  // The work folder outlives a run, so copies left by an earlier one must be overwritten or the
  // copy would fail.
  fs::copy_file(VRN_DCANALYZE, pkg / "dcanalyze", fs::copy_options::overwrite_existing);
  fs::copy_file(fs::path(VRN_DC_PACKAGE) / "scene.bin", pkg / "scene.bin", fs::copy_options::overwrite_existing);
  ::setenv("VRN_DECUPADOR_PAYLOAD", pkg.c_str(), 1);
  ::unsetenv("VRN_PEER_SCENARIO");
  ::unsetenv("VRN_PEER_LOG");

  // Four minutes of footage (four names for one file) per run.
  const int clips = 4;
  for (unsigned jobs : {1u, 2u, 4u}) {
    const fs::path data = work / ("data-" + std::to_string(jobs));
    // Each job count starts with an empty data folder, so it cannot find analyses cached by an
    // earlier one.
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("VRN_DATA_DIR", data.c_str(), 1);
    std::vector<std::string> paths;
    for (int i = 0; i < clips; ++i) {
      fs::path p = data / ("clip" + std::to_string(i) + ".mp4");
      // Hard links give four names without copying the video; they need one file system, which
      // holds as both paths lie under the work folder.
      fs::create_hard_link(clip, p);
      paths.push_back(p.string());
    }
    CountingSink sink;
    auto t = Clock::now();
    vrn::dc::analyze(paths, 6, jobs, sink);
    const double total = seconds_since(t);
    // Each clip lasts one minute, so a total of 8 s over 4 clips is 2 s per minute; against a 4 s
    // decode that prints as 0.50 x.
    const double per_minute = total / clips;
    std::printf("analysis, step 6, jobs %u: %.2f s per minute of 1080p (%.2f x the decode)\n", jobs, per_minute,
                per_minute / decode);
  }

  // 500 clips whose analyses are in the cache.
  const fs::path data = work / "data-cached";
  fs::remove_all(data);
  fs::create_directories(data);
  ::setenv("VRN_DATA_DIR", data.c_str(), 1);
  const fs::path cache = vrn::dc_cache_dir();
  std::string error;
  const fs::path analyser = *vrn::dc::analyzer_path(&error);
  std::vector<std::string> paths;
  // The key must be built from the same path, step 6 and analyser as in the one-job run to find
  // its result. If the file cannot be read, the entries hold "{}" and the report shows 2 bytes
  // each.
  const std::string doc = vrn::read_file(data.parent_path() / "data-1" / "Rivivuzev" / "cache" /
                                         (vrn::dc::cache_key((data.parent_path() / "data-1" / "clip0.mp4").string(), 6,
                                                             analyser) +
                                          ".json"))
                              .value_or("{}");
  // These clips hold one byte and are no videos, so the timed run is meaningful only if the entry
  // stored under each key is found. Step and analyser therefore match the analyze call below.
  for (int i = 0; i < 500; ++i) {
    fs::path p = data / ("c" + std::to_string(i) + ".mp4");
    vrn::write_file_atomic(p, "x");
    paths.push_back(p.string());
    const std::string key = vrn::dc::cache_key(p.string(), 6, analyser);
    vrn::write_file_atomic(cache / (key + ".json"), doc);
  }
  double cached = 1e9, stats = 1e9;
  for (int round = 0; round < 5; ++round) {
    CountingSink sink;
    auto t = Clock::now();
    vrn::dc::analyze(paths, 6, 2, sink);
    cached = std::min(cached, seconds_since(t) / paths.size());
    t = Clock::now();
    struct stat st;
    long ok = 0;
    for (auto& p : paths) ok += ::stat(p.c_str(), &st) == 0;
    stats = std::min(stats, seconds_since(t) / paths.size());
    // A missing file would make the stat figure meaningless, so the run stops without a report.
    if (ok != 500) return 1;
  }
  std::printf("cached run of 500 clips (analysis of %zu bytes each): %.1f us per clip; stat: %.2f us per file (%.0f x)\n",
              doc.size(), cached * 1e6, stats * 1e6, cached / stats);
  return 0;
}
