// Timings of the stabilizer's renderer runs, driven by run.sh, which times
// the same work done by hand:
//
//   sz_bench measure <clip> <from> <to>   a measurement (verb plan) through the
//                                         streamed run
//   sz_bench flood                        a streamed run whose renderer floods
//                                         progress lines (the scenario says how many)
// Each prints "seconds=<s> progress=<n>".
#include <chrono>
#include <cstdio>
#include <string>

#include "stabilizer/runs.h"

namespace {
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
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "sz_bench %s: %s\n", mode.c_str(), r.error().c_str());
    return 1;
  }
  std::printf("seconds=%.3f progress=%ld\n", s, progress);
  return 0;
}
