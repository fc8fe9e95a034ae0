/*
 * Asks a running After Effects for its compositions over the live pipe, times the rendering of
 * consecutive frames of one of them, and gives either result as JSON. Replies are flat key/value
 * maps; present_indexes and field pick the c<i>.<field> entries out of them for both jobs.
 * list_comps_body and bench_body each open their own connection and report failure through the
 * result's error text. run_with_deadline runs such a body on a separate thread and gives up
 * waiting when the limit passes.
 */
#include "live/comps.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "live/pipe_client.h"
#include "live/text.h"

namespace vrn::live {

OJson to_ojson(const CompList& list) {
  OJson comps = OJson::array();
  for (const auto& c : list.comps) {
    OJson j = OJson::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["width"] = c.width;
    j["height"] = c.height;
    j["fps"] = c.fps;  // a non-finite rate is written as null
    j["frames"] = c.frames;
    comps.push_back(std::move(j));
  }
  OJson j = OJson::object();
  j["project"] = list.project;
  j["comps"] = std::move(comps);
  return j;
}

OJson to_ojson(const BenchResult& r) {
  OJson j = OJson::object();
  j["frames"] = r.frames;
  j["fps_measured"] = r.fps_measured;
  j["comp_fps"] = r.comp_fps;
  j["render_p50_ms"] = r.render_p50_ms;
  j["render_p95_ms"] = r.render_p95_ms;
  j["from_cache"] = r.from_cache;
  j["width"] = r.width;
  j["height"] = r.height;
  j["verdict"] = r.verdict;
  return j;
}

namespace {

// A missing count and an unreadable one are the same to callers: an empty list, or the
// no-composition error in a bench.
std::optional<uint64_t> comp_count(const KvMap& reply) {
  auto it = reply.find("comps");
  if (it == reply.end()) return std::nullopt;
  return parse_unsigned(it->second, 64);
}

// The composition indexes below `n` that the reply names in a key of the
// form c<i>.<field>, i written the way the lookups write it. A peer's count
// alone never drives a loop or an allocation.
std::set<uint64_t> present_indexes(const KvMap& reply, uint64_t n) {
  // A set merges the several fields of one composition and yields numeric order, 2 before 10. With
  // comps=1000000 and the keys c0.id, c0.name and c2.id the result is {0, 2}.
  std::set<uint64_t> out;
  for (const auto& [key, value] : reply) {
    if (key.size() < 3 || key[0] != 'c') continue;
    size_t dot = key.find('.', 1);
    if (dot == std::string::npos || dot == 1) continue;
    std::string_view digits(key.data() + 1, dot - 1);
    // "c01.id" would parse as 1, but field() would then look for "c1.id"; such spellings, and a
    // leading plus, are skipped.
    if (digits.size() > 1 && digits[0] == '0') continue;
    if (digits[0] == '+') continue;
    auto i = parse_unsigned(digits, 64);
    if (i && *i < n) out.insert(*i);
  }
  return out;
}

// The pointer refers into `reply` and is good only while that map lives unchanged.
const std::string* field(const KvMap& reply, uint64_t i, const char* name) {
  auto it = reply.find("c" + std::to_string(i) + "." + name);
  return it == reply.end() ? nullptr : &it->second;
}

// An absent key reads as empty, so a reply without "ok" counts as a refusal.
std::string text_of(const KvMap& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : it->second;
}

}  // namespace

std::vector<CompInfo> comps_from_reply(const KvMap& reply) {
  std::vector<CompInfo> comps;
  auto n = comp_count(reply);
  if (!n) return comps;
  for (uint64_t i : present_indexes(reply, *n)) {
    CompInfo c;
    if (auto v = field(reply, i, "id")) c.id = truncated_i64(*v);
    if (auto v = field(reply, i, "name")) c.name = *v;
    if (auto v = field(reply, i, "width")) c.width = truncated_i64(*v);
    if (auto v = field(reply, i, "height")) c.height = truncated_i64(*v);
    if (auto v = field(reply, i, "fps")) c.fps = parse_float(*v).value_or(0.0);
    if (auto v = field(reply, i, "frames")) c.frames = truncated_i64(*v);
    comps.push_back(std::move(c));
  }
  // Sorts lower-cased names paired with their positions, so each name is lowered once. Equal names
  // keep index order: "beta", "Alpha", "alpha" come out as positions 1, 2, 0.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(comps.size());
  for (size_t i = 0; i < comps.size(); ++i) keys.emplace_back(lower(comps[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CompInfo> sorted;
  sorted.reserve(comps.size());
  for (const auto& k : keys) sorted.push_back(std::move(comps[k.second]));
  return sorted;
}

// Picks an actual sample by nearest rank, without interpolation. For ten values q = 0.95 gives
// 8.55, rounded to index 9, the largest; q = 0.5 gives 4.5, rounded to 5. Values must not be NaN,
// which would break the sort's ordering. The vector is a copy, so the caller's order stays.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  double index = std::round(q * double(values.size() - 1));  // halves away from zero
  size_t i = std::min(values.size() - 1, size_t(std::max(0.0, index)));
  return values[i];
}

std::string bench_verdict(const std::vector<double>& samples, double p50, double p95, double fps) {
  if (samples.empty())
    return "Todos os frames já estavam prontos no cache do After Effects. Rode de novo depois de editar a comp "
           "para medir o render real.";
  // A rate that is not a finite positive number gives the usual 24 fps budget.
  const double budget = fps > 0 && std::isfinite(fps) ? 1000.0 / fps : 41.7;
  // At 25 fps the budget is 40 ms: a p95 up to 32 ms is real time, a p50 up to 64 ms nearly so.
  // Beyond that a p50 of 100 ms gives 2.5, reported as 3; the factor is at least 2 here because
  // p50 already exceeds 1.6 budgets.
  if (p95 <= 0.8 * budget) return "Tempo real: o After Effects principal sozinho já acompanha o play.";
  if (p50 <= 1.6 * budget)
    return "Quase tempo real: com o render em segundo plano ligado e o projeto salvo, o play fica fluido.";
  const int64_t n = saturate_i64(std::ceil(p50 / budget));
  return "Comp pesada: cada frame custa ~" + std::to_string(n) +
         "x o tempo do play. O primeiro play fica lento e os seguintes saem da memória; mais cópias do AE (aba "
         "Desempenho) ou o modo Preview Leve no Resolve ajudam.";
}

int64_t clamp_bench_count(int64_t count) { return std::clamp<int64_t>(count, 4, 96); }

BodyResult list_comps_body(uint32_t pid, const std::string& project) {
  BodyResult out;
  auto conn = live_pipe_connect(pid, &out.error);
  if (!conn) return out;
  auto reply = live_request(*conn, {{"op", "list_comps"}}, 5000, &out.error);
  if (!reply) return out;
  if (text_of(*reply, "ok") != "1") {
    auto err = reply->find("error");
    out.error = err == reply->end() ? "o After Effects recusou o pedido" : err->second;
    return out;
  }
  out.ok = true;
  out.value = to_ojson(CompList{project, comps_from_reply(*reply)});
  return out;
}

BodyResult bench_body(uint32_t pid, int64_t item, int64_t from, int64_t count) {
  BodyResult out;
  auto conn = live_pipe_connect(pid, &out.error);
  if (!conn) return out;
  auto list = live_request(*conn, {{"op", "list_comps"}}, 5000, &out.error);
  if (!list) return out;
  auto n = comp_count(*list);
  if (!n || *n == 0) {
    out.error = kNoCompText;
    return out;
  }
  double fps = 0;
  int64_t frames = 0;
  // The list is asked for again to learn this item's rate and length. Ids are parsed strictly so
  // that a malformed one cannot match; if an id occurs twice, the last index wins.
  for (uint64_t i : present_indexes(*list, *n)) {
    auto id_text = field(*list, i, "id");
    if (!id_text) continue;
    auto id = parse_strict_i64(*id_text);
    if (!id || *id != item) continue;
    auto f = field(*list, i, "fps");
    fps = f ? parse_float(*f).value_or(0.0) : 0.0;
    auto fr = field(*list, i, "frames");
    frames = fr ? parse_strict_i64(*fr).value_or(0) : 0;
  }
  // An unknown item, an unreadable length and an empty composition all end here. Past this point
  // frames is at least 1, which the clamp below needs for a valid upper bound.
  if (frames <= 0) {
    out.error = kNoCompText;
    return out;
  }
  const int64_t start = std::clamp<int64_t>(from, 0, frames - 1);
  // Shortens the run at the composition's end: with 100 frames, from = 90 and count = 48, frames
  // 90 to 99 are rendered. A start past the end falls back to the last frame.
  const int64_t k = std::min(frames - start, count);
  // Started after connecting and listing, so the measured rate covers the render requests alone.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> samples;
  uint64_t cached = 0;
  int64_t width = 0, height = 0;
  for (int64_t f = start; f < start + k; ++f) {
    KvMap req{{"op", "render"},     {"item", std::to_string(item)}, {"frame", std::to_string(f)},
              {"alpha", "premul"},  {"depth", "native"},            {"unresponsive_ms", "2500"}};
    auto reply = live_request(*conn, std::move(req), 60000, &out.error);
    // One failed or refused frame ends the bench with an error; the times gathered so far are
    // dropped.
    if (!reply) return out;
    if (text_of(*reply, "ok") != "1") {
      out.error = text_of(*reply, "code") + ": " + text_of(*reply, "error");
      return out;
    }
    auto ms_it = reply->find("render_ms");
    std::optional<double> ms = ms_it == reply->end() ? std::nullopt : parse_float(ms_it->second);
    // A time that is not a finite number measures nothing: it counts like a
    // frame served from cache and never reaches the ordering below.
    if (!ms || !std::isfinite(*ms) || *ms < 2.0)
      ++cached;
    else
      samples.push_back(*ms);
    if (auto w = reply->find("width"); w != reply->end())
      if (auto v = parse_strict_i64(w->second)) width = *v;
    if (auto h = reply->find("height"); h != reply->end())
      if (auto v = parse_strict_i64(h->second)) height = *v;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  BenchResult r;
  // Cached frames count towards the total and the measured rate, but not towards the percentiles.
  r.frames = samples.size() + cached;
  // The floor of 1 ms keeps the division finite when the clock shows no elapsed time.
  r.fps_measured = double(r.frames) / std::max(elapsed, 0.001);
  r.comp_fps = fps;
  r.render_p50_ms = percentile(samples, 0.5);
  r.render_p95_ms = percentile(samples, 0.95);
  r.from_cache = cached;
  r.width = width;
  r.height = height;
  // With every frame cached both percentiles are 0; the samples go along so the verdict can tell
  // that case from a fast render.
  r.verdict = bench_verdict(samples, r.render_p50_ms, r.render_p95_ms, fps);
  out.ok = true;
  out.value = to_ojson(r);
  return out;
}

// The body cannot be stopped: past the limit its thread runs on and its result is discarded. It
// must therefore own all it uses and not refer to the caller's locals.
BodyResult run_with_deadline(std::function<BodyResult()> body, std::chrono::milliseconds limit) {
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<BodyResult> result;
    bool ended = false;
  };
  // Shared by the caller and the detached thread, so whichever finishes last frees it and a late
  // result still has somewhere to go.
  auto ch = std::make_shared<Channel>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::thread([ch, body = std::move(body)] {
    std::optional<BodyResult> r;
    try {
      r = body();
    } catch (...) {
      // The handler sees a thread that ended without a result.
    }
    std::lock_guard lock(ch->mu);
    ch->result = std::move(r);
    // Set even when the body threw, so the caller wakes at once instead of sitting out the limit;
    // with no result it then answers kTooLateText as well.
    ch->ended = true;
    ch->cv.notify_all();
  }).detach();
  std::unique_lock lock(ch->mu);
  // The predicate covers a body that finished before the wait began, as well as spurious wake-ups.
  ch->cv.wait_until(lock, deadline, [&] { return ch->ended; });
  if (ch->result) return std::move(*ch->result);
  BodyResult late;
  late.error = kTooLateText;
  return late;
}

}  // namespace vrn::live
