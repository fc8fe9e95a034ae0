// Dispatcher throughput and child-process start latency.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "main/dispatcher.h"
#include "platform/process.h"

namespace {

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
                                       const std::string&) override {
    return {};
  }
};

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
BENCHMARK(BM_async_pool_call)->UseRealTime();
BENCHMARK(BM_async_handler_call)->UseRealTime();

void BM_child_first_line(benchmark::State& state) {
  for (auto _ : state) {
    std::string err;
    auto c = vrn::platform::spawn({"echo", "progress 0 1"}, {}, &err);
    auto line = c->read_line();
    benchmark::DoNotOptimize(line);
    state.PauseTiming();
    c->wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_child_first_line)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
