// The decupador's two uses of the stabilizer: the batch that writes one
// stabilized movie per chosen segment before an export, and the test clip
// that shows one stretch as shot and stabilized side by side.
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "main/helpers.h"
#include "main/partials.h"
#include "platform/platform.h"
#include "stabilizer/commands.h"

namespace vrn {

namespace {

// The stretch whose measurement plan.json of the test folder holds
// ("path|from|to"), empty while none is known; and the next test clip's
// number. The key's lock is never held while a renderer runs.
struct TestMemory {
  std::mutex mu;
  std::string key;
};
TestMemory STABILIZER_TEST_KEY;
std::atomic<uint64_t> STABILIZER_TEST_COUNTER{0};

std::string triple(int64_t a, int64_t b, int64_t c) {
  return "[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "]";
}

}  // namespace

void sz_render_batch(const std::vector<SzBatchJob>& jobs, const std::string& params, EventSink& events) {
  const SzGeneration generation = sz_note_generation();
  if (jobs.empty()) return;
  // The batch's own parameter file, in a folder of its own: the page's
  // measurements, re-solves and renders never wait behind a batch.
  // Noted as partial while the batch runs, so a batch ended with the program
  // leaves nothing there.
  static std::atomic<unsigned> batches{0};
  const fs::path folder = sz_work_dir().parent_path() / "batch" /
                          ("lote.tmp-" + std::to_string(platform::current_pid()) + "-" + std::to_string(batches++));
  std::error_code ec;
  (void)note_partial(folder);
  fs::create_directories(folder, ec);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (sz_cancelled_since(generation)) break;
    const SzBatchJob& job = jobs[i];
    fs::create_directories(fs::path(job.out).parent_path(), ec);
    const int64_t index = static_cast<int64_t>(i);
    auto params_file = sz_write_params_in(folder, params);
    auto r = params_file
                 ? sz_render_into(job.path, job.from, job.to, params_file.value(), job.out, std::nullopt,
                                  [&](int64_t done, int64_t total) {
                                    events.emit("sz-batch-progress", triple(index, done, total));
                                  },
                                  generation)
                 : FxResult<SzWarnings>::fail(params_file.error());
    OJson result;
    result["index"] = index;
    result["out"] = job.out;
    result["ok"] = bool(r);
    result["warn"] = r && !r.value().empty() ? OJson(r.value().front()) : OJson(nullptr);
    result["error"] = r ? OJson(nullptr) : OJson(r.error());
    events.emit("sz-batch-job", to_json_text(result));
  }
  fs::remove_all(folder, ec);
  forget_partial(folder);
}

FxResult<Json> sz_test(const std::string& path, int64_t from, int64_t to, const std::string& params,
                       EventSink& events) {
  using J = FxResult<Json>;
  const SzGeneration generation = sz_note_generation();
  const fs::path folder = dc_cache_dir() / "stabtest";
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto params_file = sz_write_params_in(folder, params);
  if (!params_file) return J::fail(params_file.error());
  const fs::path plan = folder / "plan.json";
  const std::string key = path + "|" + std::to_string(from) + "|" + std::to_string(to);

  bool same;
  {
    std::lock_guard lk(STABILIZER_TEST_KEY.mu);
    same = STABILIZER_TEST_KEY.key == key;
  }
  struct stat st;
  if (same && ::stat(plan.c_str(), &st) == 0) {
    auto run = sz_collect_renderer(sz_args_resolve(plan, params_file.value()), generation);
    if (!run) return J::fail(run.error());
  } else {
    {
      std::lock_guard lk(STABILIZER_TEST_KEY.mu);
      STABILIZER_TEST_KEY.key.clear();
    }
    fs::remove(plan, ec);
    auto run = sz_run_renderer(sz_args_plan(path, from, to, params_file.value(), plan),
                               [&](int64_t done, int64_t total) { events.emit("sz-test-progress", triple(0, done, total)); },
                               generation);
    if (!run) return J::fail(run.error());
    std::lock_guard lk(STABILIZER_TEST_KEY.mu);
    STABILIZER_TEST_KEY.key = key;
  }

  // The earlier test clips; one still open elsewhere stays. A link goes as a
  // link, never followed.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 5 && name.starts_with("test_")) fs::remove(entry.path(), ec);
  }
  const uint64_t n = STABILIZER_TEST_COUNTER.fetch_add(1);
  const fs::path clip = folder / ("test_" + std::to_string(n) + ".mp4");
  auto proxy = sz_run_renderer(sz_args_proxy(path, plan, clip),
                               [&](int64_t done, int64_t total) { events.emit("sz-test-progress", triple(1, done, total)); },
                               generation);
  if (!proxy) {
    if (proxy.error().find("desconhecido") != std::string::npos)
      return J::fail("Atualize o Zarazeradu na aba dele para testar aqui (o teste chegou na versão 1.1.0).");
    return J::fail(proxy.error());
  }
  auto doc = fx_parse_document(fx_read_file(plan));
  if (!doc) return J::fail(doc.error());
  const OJson& p = doc.value();
  Json answer = Json::object();
  answer["video"] = Json(clip.string());
  for (const char* k : {"from", "to", "crop", "attenuation", "reliability", "reliable"})
    answer[k] = p.is_object() && p.contains(k) ? Json::parse(p[k].dump()) : Json(nullptr);
  return J::ok(std::move(answer));
}

}  // namespace vrn
