// Timings of the stabilizer's renderer runs, driven by run.sh, which times
// the same work done by hand:
//
//   sz_bench measure <clip> <from> <to>   a measurement (verb plan) through the
//                                         streamed run
//   sz_bench flood                        a streamed run whose renderer floods
//                                         progress lines (the scenario says how many)
//   sz_bench render <clip> <from> <to> <out>
//                                         sz_render after the plan measured last
//   sz_bench preview <clip> <frame> <a|b> one sz_preview, 720 wide (a: as shot)
// Each prints "seconds=<s> progress=<n>".
#include <chrono>
#include <cstdio>
#include <string>

#include "stabilizer/commands.h"

namespace {
class CountingSink : public vrn::EventSink {
 public:
  void emit(std::string_view, std::string) override { ++count; }
  long count = 0;
};

const std::string kParams =
    R"({"format":"ovl-stabilizer-params","version":1,"mode":0,"smooth":1.5,"strength":1,"rotation":1,"zoom":1,"autoCrop":1,"maxCrop":0.15})";
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  long progress = 0;
  auto count = [&](int64_t, int64_t) { ++progress; };
  auto start = std::chrono::steady_clock::now();
  vrn::FxResult<vrn::SzWarnings> r = vrn::FxResult<vrn::SzWarnings>::fail("modo desconhecido");
  if (mode == "measure" && argc == 5) {
    auto params = vrn::sz_write_params(kParams);
    if (!params) r = vrn::FxResult<vrn::SzWarnings>::fail(params.error());
    else
      r = vrn::sz_run_renderer(vrn::sz_args_plan(argv[2], std::stoll(argv[3]), std::stoll(argv[4]), params.value(),
                                                 vrn::sz_work_dir() / "plan.json"),
                               count, vrn::sz_note_generation());
  } else if (mode == "flood") {
    r = vrn::sz_run_renderer({"render", "x"}, count, vrn::sz_note_generation());
  } else if (mode == "render" && argc == 6) {
    CountingSink sink;
    r = vrn::sz_render(argv[2], std::stoll(argv[3]), std::stoll(argv[4]), kParams, argv[5], sink);
    progress = sink.count;
  } else if (mode == "preview" && argc == 5) {
    auto p = vrn::sz_preview(argv[2], std::stoll(argv[3]), 720, std::string(argv[4]) == "a");
    r = p ? vrn::FxResult<vrn::SzWarnings>::ok({}) : vrn::FxResult<vrn::SzWarnings>::fail(p.error());
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "sz_bench %s: %s\n", mode.c_str(), r.error().c_str());
    return 1;
  }
  std::printf("seconds=%.3f progress=%ld\n", s, progress);
  return 0;
}
