#pragma once
// Clip analysis runs: each clip is analysed by the package's analyser into
// the cache (or found there), up to four at once; progress, each clip's
// result and the end of the run reach the page as events.
#include <cstdint>
#include <string>
#include <vector>

#include "main/command.h"

namespace vrn::dc {

// The sampling step in frames: 1 below 2, 120 above 120.
uint64_t clamp_every(int64_t every);
// The number of workers: 1 for 0, else at most 4.
unsigned clamp_jobs(uint64_t jobs);

// Emits dc-progress [path, done, total] and one dc-clip per clip a worker
// took, then dc-finished null. Returns when no analyser of the run is left.
void analyze(const std::vector<std::string>& paths, int64_t every, uint64_t jobs, EventSink& events);

}  // namespace vrn::dc
