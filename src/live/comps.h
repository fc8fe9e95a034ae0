#pragma once
// The composition list and the speed test, asked of After Effects over the
// Zeze Rera pipe.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "live/kv.h"
#include "main/command.h"

namespace vrn::live {

struct CompInfo {
  int64_t id = 0;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  double fps = 0;
  int64_t frames = 0;
};

struct CompList {
  std::string project;
  std::vector<CompInfo> comps;
};

struct BenchResult {
  uint64_t frames = 0;
  double fps_measured = 0;
  double comp_fps = 0;
  double render_p50_ms = 0;
  double render_p95_ms = 0;
  uint64_t from_cache = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string verdict;
};

OJson to_ojson(const CompList& list);
OJson to_ojson(const BenchResult& r);

// What a thread body hands back: a value or an error text.
struct BodyResult {
  bool ok = false;
  OJson value;
  std::string error;
};

inline constexpr const char* kTooLateText = "o After Effects não respondeu a tempo";
inline constexpr const char* kNoCompText = "composição não encontrada no projeto aberto";

// Compositions of a reply to "list_comps", sorted by lower-cased name. Only
// indexes below `comps` that the reply carries keys for are read.
std::vector<CompInfo> comps_from_reply(const KvMap& reply);
double percentile(std::vector<double> values, double q);
std::string bench_verdict(const std::vector<double>& samples, double p50, double p95, double fps);
int64_t clamp_bench_count(int64_t count);

BodyResult list_comps_body(uint32_t pid, const std::string& project);
BodyResult bench_body(uint32_t pid, int64_t item, int64_t from, int64_t count);

// Runs `body` on a thread of its own and waits for its one result until
// `limit` after the start; the thread is left to finish on its own.
BodyResult run_with_deadline(std::function<BodyResult()> body, std::chrono::milliseconds limit);

}  // namespace vrn::live
