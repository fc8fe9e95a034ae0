#include "stabilizer/runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "fxkit/render.h"
#include "fxkit/tools.h"
#include "live/text.h"
#include "main/helpers.h"
#include "main/partials.h"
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

namespace {

// Every turn, for a cancel to wake the runs waiting for one.
struct Turns {
  std::mutex mu;
  std::vector<SzTurn*> all;
};
Turns& turns() {
  static Turns t;
  return t;
}

}  // namespace

SzTurn::SzTurn() {
  std::lock_guard lk(turns().mu);
  turns().all.push_back(this);
}

bool SzTurn::take(SzGeneration generation) {
  std::unique_lock lk(mu_);
  // The generation is read under the turn's lock, which a cancel takes to
  // wake the waiters after moving it: no wake-up is lost.
  while (taken_) {
    if (sz_cancelled_since(generation)) return false;
    free_.wait(lk);
  }
  if (sz_cancelled_since(generation)) return false;
  taken_ = true;
  return true;
}

void SzTurn::give() {
  {
    std::lock_guard lk(mu_);
    taken_ = false;
  }
  free_.notify_all();
}

bool SzTurn::taken() {
  std::lock_guard lk(mu_);
  return taken_;
}

SzTurn& sz_work_turn() {
  static SzTurn work;
  return work;
}

SzTurn& sz_picture_turn(bool original) {
  static SzTurn as_shot, stabilized;
  return original ? as_shot : stabilized;
}

void sz_cancel_runs() {
  {
    std::lock_guard lk(STABILIZER_CHILDREN.mu);
    STABILIZER_CHILDREN.generation.fetch_add(1);
    // A child that has already ended is not signalled (the process layer
    // knows), so no pid is ever reused here.
    for (auto& c : STABILIZER_CHILDREN.children) c->kill();
  }
  std::lock_guard lk(turns().mu);
  for (SzTurn* t : turns().all) {
    std::lock_guard tl(t->mu_);
    t->free_.notify_all();
  }
}

namespace {

// Starts the renderer and, with a generation, enters it in the set of
// running renderers under the lock a cancel takes: once a cancel has moved
// the generation, no renderer of that run starts.
FxResult<std::shared_ptr<platform::Child>> start_renderer(const std::vector<std::string>& args,
                                                           std::optional<SzGeneration> generation,
                                                           const std::string& start_error) {
  using C = R<std::shared_ptr<platform::Child>>;
  auto renderer = sz_renderer_path();
  if (!renderer) return C::fail(renderer.error());
  std::vector<std::string> argv{arg(renderer.value())};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;
  std::unique_lock lk(STABILIZER_CHILDREN.mu, std::defer_lock);
  if (generation) {
    lk.lock();
    if (STABILIZER_CHILDREN.generation.load() != *generation) return C::fail("cancelado");
  }
  std::string error;
  std::shared_ptr<platform::Child> child = platform::spawn(argv, opts, &error);
  if (!child) return C::fail(start_error + error);
  if (generation) STABILIZER_CHILDREN.children.push_back(child);
  return C::ok(std::move(child));
}

void forget(const std::shared_ptr<platform::Child>& child) {
  std::lock_guard lk(STABILIZER_CHILDREN.mu);
  auto& v = STABILIZER_CHILDREN.children;
  v.erase(std::remove(v.begin(), v.end(), child), v.end());
}

}  // namespace

FxResult<SzWarnings> sz_run_renderer(const std::vector<std::string>& args, const SzProgress& progress,
                                     SzGeneration generation) {
  using W = R<SzWarnings>;
  auto started = start_renderer(args, generation, "não consegui rodar o Zarazeradu: ");
  if (!started) return W::fail(started.error());
  const std::shared_ptr<platform::Child> child = started.value();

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
  forget(child);
  const int code = child->wait();
  if (sz_cancelled_since(generation)) return W::fail("cancelado");
  if (last_error) return W::fail(*last_error);
  if (code != 0) return W::fail("o Zarazeradu parou com erro");
  return W::ok(std::move(warnings));
}

FxResult<std::string> sz_collect_renderer(const std::vector<std::string>& args,
                                          std::optional<SzGeneration> generation) {
  using S = R<std::string>;
  auto started = start_renderer(args, generation, "");
  if (!started) return S::fail(started.error());
  const std::shared_ptr<platform::Child> child = started.value();
  std::string out = live::utf8_lossy(child->read_all());
  if (generation) forget(child);
  (void)child->wait();  // the exit code of a collected run tells nothing
  if (generation && sz_cancelled_since(*generation)) return S::fail("cancelado");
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

namespace {

// A new, empty file beside `out` for the renderer to write instead: its name
// is out's own followed by ".parcial-<pid>-<n>" and out's extension again, so
// the renderer still sees the kind of movie asked for. It is a noted partial
// until it is moved into place or removed, so the program's end takes it too.
FxResult<fs::path> partial_beside(const std::string& out) {
  auto partial = open_partial_beside(fs::path(out), "parcial", fs::path(out).extension().string());
  if (partial.fd < 0) return R<fs::path>::fail("não consegui gravar " + out + ": " + partial.error);
  ::close(partial.fd);
  return R<fs::path>::ok(std::move(partial.path));
}

}  // namespace

FxResult<SzWarnings> sz_render_into(const std::string& video, int64_t from, int64_t to, const fs::path& params_file,
                                    const std::string& out, const std::optional<fs::path>& plan,
                                    const SzProgress& progress, SzGeneration generation) {
  using W = R<SzWarnings>;
  // The renderer would read and write one file and destroy the footage.
  if (same_file(video, out)) return W::fail("O render não pode gravar por cima do clipe de origem.");
  // A render that is cancelled or fails must not cost the movie already
  // there: the renderer writes beside it, and only a whole movie replaces it.
  auto partial = partial_beside(out);
  if (!partial) return W::fail(partial.error());
  auto run = sz_run_renderer(sz_args_render(video, from, to, params_file, arg(partial.value()), plan), progress,
                             generation);
  if (run && ::rename(partial.value().c_str(), out.c_str()) != 0)
    run = W::fail("não consegui gravar " + out + ": " + platform::last_os_error_text());
  if (!run) ::unlink(partial.value().c_str());
  forget_partial(partial.value());
  return run;
}

FxResult<SzWarnings> sz_render_file(const std::string& video, int64_t from, int64_t to, const std::string& params,
                                    const std::string& out, bool with_plan, const SzProgress& progress,
                                    SzGeneration generation) {
  using W = R<SzWarnings>;
  if (same_file(video, out)) return W::fail("O render não pode gravar por cima do clipe de origem.");
  SzTurnHeld turn(sz_work_turn(), generation);
  if (!turn) return W::fail("cancelado");
  auto params_file = sz_write_params(params);
  if (!params_file) return W::fail(params_file.error());
  std::optional<fs::path> plan;
  if (with_plan) plan = sz_work_dir() / "plan.json";
  return sz_render_into(video, from, to, params_file.value(), out, plan, progress, generation);
}

}  // namespace vrn
