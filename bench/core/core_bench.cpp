// Dispatcher throughput, argument reading of deep texts full of repeated
// keys, and child-process start latency.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "main/dispatcher.h"
#include "platform/process.h"

namespace {

// Times three costs: dispatching tiny commands, reading large nested arguments, and starting a
// child process. Each call benchmark builds its own Dispatcher from the same command table, with a
// sink that drops events and dialogs that answer with nothing, then passes JSON text in and takes
// the reply in a callback. The asynchronous benchmarks wait for a whole batch of replies before
// the next iteration. The process benchmark goes straight to the platform layer.
class NullSink : public vrn::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};
class NoDialogs : public vrn::Dialogs {
 public:
  std::optional<std::string> open_file(const std::string&, const std::vector<vrn::DialogFilter>&, const std::string&) override {
    return {};
  }
  std::optional<std::vector<std::string>> open_files(const std::string&, const std::vector<vrn::DialogFilter>&) override {
    return {};
  }
  std::optional<std::string> pick_folder(const std::string&) override { return {}; }
  std::optional<std::string> save_file(const std::string&, const std::vector<vrn::DialogFilter>&,
                                       const std::string&, const std::string&) override {
    return {};
  }
};

// The three commands share one echo body and differ only in mode and place of work, so a gap
// between their timings comes from the dispatch path.
std::vector<vrn::CommandDef> table() {
  auto echo = [](const vrn::Args& a, vrn::CallContext&) { return vrn::Outcome::value(a.all()); };
  return {{"trivial_sync", vrn::Mode::Sync, vrn::Work::Main, {{"which", vrn::ArgType::String}}, echo},
          {"trivial_async", vrn::Mode::Async, vrn::Work::Pool, {{"which", vrn::ArgType::String}}, echo},
          {"trivial_handler", vrn::Mode::Async, vrn::Work::Handler, {{"which", vrn::ArgType::String}}, echo}};
}

void BM_sync_call(benchmark::State& state) {
  NullSink sink;
  NoDialogs dialogs;
  vrn::Dispatcher d(table(), sink, dialogs);
  for (auto _ : state) {
    d.invoke("trivial_sync", R"({"which":"conta"})", [](bool, std::string j) { benchmark::DoNotOptimize(j); });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_sync_call);

// Calls in flight at once, answered from the pools; measures sustained calls/s.
void async_calls(benchmark::State& state, const char* name) {
  NullSink sink;
  NoDialogs dialogs;
  vrn::Dispatcher d(table(), sink, dialogs);
  const int batch = 256;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int left = batch;
    for (int i = 0; i < batch; ++i)
      d.invoke(name, R"({"which":"conta"})", [&](bool, std::string) {
        // Replies may arrive on several threads, so the count drops under the lock. Notifying
        // while still holding it keeps the waiter from returning and destroying cv, a local of
        // this iteration, before notify_one is done.
        std::lock_guard lk(mu);
        if (--left == 0) cv.notify_one();
      });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
void BM_async_pool_call(benchmark::State& s) { async_calls(s, "trivial_async"); }
void BM_async_handler_call(benchmark::State& s) { async_calls(s, "trivial_handler"); }
// Wall time is used because the calling thread sleeps in the wait, and its own CPU time would
// leave out work done on other threads.
BENCHMARK(BM_async_pool_call)->UseRealTime();
BENCHMARK(BM_async_handler_call)->UseRealTime();

// A call whose arguments carry, beside the declared one, `bytes` of deep
// nesting with repeated keys: arrays nested half the text deep around an
// object that repeats one key over and over ("deep_repeats"), or objects that
// each repeat a key and hold the next ("repeats_at_every_level").
std::string deep_call(size_t bytes, bool every_level) {
  std::string head = R"({"which":"conta","extra":)";
  std::string body;
  if (every_level) {
    const std::string level = R"({"a":0,"a":0,"c":)";
    // The extra 1 pays for each level's closing brace: 17 + 1 = 18 bytes, so 40960 bytes give 2275
    // levels.
    size_t n = bytes / (level.size() + 1);
    for (size_t i = 0; i < n; ++i) body += level;
    body += "0" + std::string(n, '}');
  } else {
    // Opening and closing brackets take a quarter of the size each: 40960 bytes give 10240 of
    // both, leaving about 20480 for the repeated keys.
    size_t depth = bytes / 4;
    std::string repeats;
    while (repeats.size() + 6 < bytes / 2) repeats += R"("a":0,)";
    // The last pair has no comma, since JSON allows none before a closing brace.
    repeats += R"("a":0)";
    body = std::string(depth, '[') + "{" + repeats + "}" + std::string(depth, ']');
  }
  return head + body + "}";
}

void read_deep_call(benchmark::State& state, bool every_level) {
  NullSink sink;
  NoDialogs dialogs;
  vrn::Dispatcher d(table(), sink, dialogs);
  const std::string args = deep_call(size_t(state.range(0)) * 1024, every_level);
  for (auto _ : state) {
    // This is read straight after invoke, so the callback must have run by the time invoke
    // returns; the Sync command is what fits here.
    bool ok = false;
    d.invoke("trivial_sync", args, [&](bool o, std::string j) {
      ok = o;
      benchmark::DoNotOptimize(j);
    });
    if (!ok) state.SkipWithError("the call was refused");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * args.size()));
}
void BM_deep_repeats_call(benchmark::State& s) { read_deep_call(s, false); }
void BM_repeats_at_every_level_call(benchmark::State& s) { read_deep_call(s, true); }
BENCHMARK(BM_deep_repeats_call)->Arg(40)->Arg(160)->Arg(640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_repeats_at_every_level_call)->Arg(40)->Arg(160)->Arg(640)->Unit(benchmark::kMillisecond);

void BM_child_first_line(benchmark::State& state) {
  for (auto _ : state) {
    std::string err;
    auto c = vrn::platform::spawn({"echo", "progress 0 1"}, {}, &err);
    auto line = c->read_line();
    benchmark::DoNotOptimize(line);
    // Only the span from spawn to the first line counts; waiting for the child to exit is kept off
    // the clock.
    state.PauseTiming();
    c->wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_child_first_line)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// This defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
