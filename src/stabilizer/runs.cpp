#include "stabilizer/runs.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "fxkit/render.h"
#include "fxkit/tools.h"
#include "live/text.h"
#include "main/helpers.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn {

namespace {

template <class T>
using R = FxResult<T>;

// The running renderers of streamed runs and the cancel generation. Each run
// owns and waits on its own child; the lock is held only to start and
// register one, to take one out and to kill them, never while waiting.
struct RunningRenderers {
  std::mutex mu;
  std::atomic<SzGeneration> generation{0};
  std::vector<std::shared_ptr<platform::Child>> children;
};
RunningRenderers STABILIZER_CHILDREN;

std::string arg(const fs::path& p) { return p.native(); }

}  // namespace

fs::path sz_work_dir() { return fx_work_dir(STABILIZER.slug); }

FxResult<fs::path> sz_renderer_path() {
  auto package = fx_package_dir(STABILIZER);
  if (!package) return R<fs::path>::fail("Baixe o Zarazeradu primeiro (aba Zarazeradu).");
  fs::path renderer = fx_renderer_path(STABILIZER, *package);
  struct stat st;
  if (::stat(renderer.c_str(), &st) != 0)
    return R<fs::path>::fail("pacote do Zarazeradu incompleto: falta o renderizador");
  return R<fs::path>::ok(std::move(renderer));
}

FxResult<fs::path> sz_write_params_in(const fs::path& folder, const std::string& text) {
  fs::path file = folder / "params.json";
  if (auto err = write_file_atomic(file, text)) return R<fs::path>::fail(*err);
  return R<fs::path>::ok(std::move(file));
}

FxResult<fs::path> sz_write_params(const std::string& text) { return sz_write_params_in(sz_work_dir(), text); }

std::vector<std::string> sz_args_info(const std::string& video) { return {"info", video}; }

std::vector<std::string> sz_args_plan(const std::string& video, int64_t from, int64_t to, const fs::path& params,
                                      const fs::path& plan) {
  return {"plan", video, "--from", std::to_string(from), "--to", std::to_string(to), "--params", arg(params),
          "--out", arg(plan)};
}

std::vector<std::string> sz_args_resolve(const fs::path& plan, const fs::path& params) {
  return {"resolve", "--plan", arg(plan), "--params", arg(params)};
}

std::vector<std::string> sz_args_preview(const std::string& video, const fs::path& plan, int64_t frame,
                                         const fs::path& picture, int64_t maxw, bool original) {
  std::vector<std::string> a{"preview", video, "--plan", arg(plan), "--frame", std::to_string(frame), "--out",
                             arg(picture), "--maxw", std::to_string(maxw)};
  if (original) a.push_back("--original");
  return a;
}

std::vector<std::string> sz_args_render(const std::string& video, int64_t from, int64_t to, const fs::path& params,
                                        const std::string& out, const std::optional<fs::path>& plan) {
  std::vector<std::string> a{"render", video, "--from", std::to_string(from), "--to", std::to_string(to),
                             "--params", arg(params), "--out", out};
  if (plan) a.insert(a.end(), {"--plan", arg(*plan)});
  return a;
}

std::vector<std::string> sz_args_proxy(const std::string& video, const fs::path& plan, const fs::path& clip) {
  return {"proxy", video, "--plan", arg(plan), "--out", arg(clip), "--maxw", "640"};
}

SzGeneration sz_note_generation() { return STABILIZER_CHILDREN.generation.load(); }

bool sz_cancelled_since(SzGeneration since) { return STABILIZER_CHILDREN.generation.load() != since; }

void sz_cancel_runs() {
  std::lock_guard lk(STABILIZER_CHILDREN.mu);
  STABILIZER_CHILDREN.generation.fetch_add(1);
  // A child that has already ended is not signalled (the process layer
  // knows), so no pid is ever reused here.
  for (auto& c : STABILIZER_CHILDREN.children) c->kill();
}

FxResult<SzWarnings> sz_run_renderer(const std::vector<std::string>& args, const SzProgress& progress,
                                     SzGeneration generation) {
  using W = R<SzWarnings>;
  auto renderer = sz_renderer_path();
  if (!renderer) return W::fail(renderer.error());
  std::vector<std::string> argv{arg(renderer.value())};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;

  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lk(STABILIZER_CHILDREN.mu);
    // Checked under the lock a cancel takes: once it has moved the
    // generation, no renderer of this run starts.
    if (STABILIZER_CHILDREN.generation.load() != generation) return W::fail("cancelado");
    std::string error;
    child = platform::spawn(argv, opts, &error);
    if (!child) return W::fail("não consegui rodar o Zarazeradu: " + error);
    STABILIZER_CHILDREN.children.push_back(child);
  }

  SzWarnings warnings;
  std::optional<std::string> last_error;
  // Read to the end, whatever the lines hold, so the renderer never blocks
  // on a full pipe.
  while (auto line = child->read_line()) {
    std::string_view l = *line;
    if (!platform::is_valid_utf8(l)) continue;
    if (l.starts_with("progress ")) {
      TokenCursor cursor(l.substr(9));
      auto done = next_int_token(cursor);
      auto total = done ? next_int_token(cursor) : std::nullopt;
      if (done && total && progress) progress(*done, *total);
    } else if (l.starts_with("warn ")) {
      warnings.emplace_back(l.substr(5));
    } else if (l.starts_with("error ")) {
      last_error = std::string(l.substr(6));
    }
  }
  {
    std::lock_guard lk(STABILIZER_CHILDREN.mu);
    auto& v = STABILIZER_CHILDREN.children;
    v.erase(std::remove(v.begin(), v.end(), child), v.end());
  }
  const int code = child->wait();
  if (sz_cancelled_since(generation)) return W::fail("cancelado");
  if (last_error) return W::fail(*last_error);
  if (code != 0) return W::fail("o Zarazeradu parou com erro");
  return W::ok(std::move(warnings));
}

FxResult<std::string> sz_collect_renderer(const std::vector<std::string>& args) {
  using S = R<std::string>;
  auto renderer = sz_renderer_path();
  if (!renderer) return S::fail(renderer.error());
  std::vector<std::string> argv{arg(renderer.value())};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;
  std::string error;
  auto child = platform::spawn(argv, opts, &error);
  if (!child) return S::fail(error);
  std::string out = live::utf8_lossy(child->read_all());
  (void)child->wait();  // the exit code of a collected run tells nothing
  for (size_t start = 0; start < out.size();) {
    size_t nl = out.find('\n', start);
    size_t end = nl == std::string::npos ? out.size() : nl;
    std::string_view line(out.data() + start, end - start);
    if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("error ")) return S::fail(std::string(line.substr(6)));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return S::ok(std::move(out));
}

std::mutex& sz_work_lock() {
  static std::mutex work;
  return work;
}

FxResult<SzWarnings> sz_render_file(const std::string& video, int64_t from, int64_t to, const std::string& params,
                                    const std::string& out, bool with_plan, const SzProgress& progress,
                                    SzGeneration generation) {
  using W = R<SzWarnings>;
  // The renderer would read and write one file and destroy the footage.
  if (same_file(video, out)) return W::fail("O render não pode gravar por cima do clipe de origem.");
  std::lock_guard turn(sz_work_lock());
  auto params_file = sz_write_params(params);
  if (!params_file) return W::fail(params_file.error());
  std::optional<fs::path> plan;
  if (with_plan) plan = sz_work_dir() / "plan.json";
  return sz_run_renderer(sz_args_render(video, from, to, params_file.value(), out, plan), progress, generation);
}

}  // namespace vrn
