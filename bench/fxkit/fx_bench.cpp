// Timings of the effect kit's renderer runs, driven by run.sh, which times
// the renderer peer run by hand on the same data:
//
//   fx_bench render <clip> <out> [params] kn_render of a whole clip (with the
//                                         parameters of that file, when given)
//   fx_bench flood <clip> <out>           a render whose renderer floods progress
//                                         lines (the scenario file says how many)
//   fx_bench preview <clip> <frame>       one 960-px kn_preview
//   fx_bench presets datamosh <rounds>    dm_presets' body (list and answer text)
//   fx_bench state kinetto <rounds>       kn_state's body on the machine of the
//                                         environment (Program Files, data folder)
// Each prints "seconds=<s> events=<n>" (for the last two, per round).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fxkit/plugins.h"
#include "fxkit/presets.h"
#include "fxkit/render.h"
#include "fxkit/runs.h"

namespace {

// Counts events as the window's sink would receive them, payload text and all.
class CountingSink : public vrn::EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    bytes_ += payload.size();
    ++count_;
  }
  long count() const { return count_; }

 private:
  std::atomic<long> count_{0};
  std::atomic<size_t> bytes_{0};
};

// The same parameters as run.sh's: a look that works on every frame.
const std::string kParams =
    R"({"format":"ovl-kinetto-preset","version":1,"intensity":0.9,"toneOn":true,"contrast":1.2,"saturation":1.3,)"
    R"("lensOn":true,"vignette":0.5,"sensorOn":true,"noise":0.2})";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1], clip = argv[2], arg = argv[3];
  CountingSink sink;
  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  std::string error;
  if (mode == "render" || mode == "flood") {
    std::string params = kParams;
    if (argc > 4) {
      std::ifstream in(argv[4], std::ios::binary);
      params.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      start = std::chrono::steady_clock::now();
    }
    auto r = vrn::fx_render(vrn::KINETTO, {clip}, {clip}, params, {}, arg, "mp4", "kn-progress", sink);
    ok = bool(r);
    if (!r) error = r.error();
  } else if (mode == "presets" || mode == "state") {
    const int rounds = std::stoi(arg);
    size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      if (mode == "presets") bytes += vrn::serialize_preset_entries(vrn::fx_preset_list(clip)).size();
      else bytes += vrn::to_json(vrn::fx_state(vrn::KINETTO)).dump().size();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::printf("seconds=%.4f bytes=%zu\n", s, bytes / rounds);
    return 0;
  } else if (mode == "preview") {
    auto r = vrn::fx_preview(vrn::KINETTO, {clip}, kParams, {}, std::stoll(arg), 960);
    ok = bool(r);
    if (!r) error = r.error();
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "fx_bench %s: %s\n", mode.c_str(), error.c_str());
    return 1;
  }
  std::printf("seconds=%.3f events=%ld\n", s, sink.count());
  return 0;
}
