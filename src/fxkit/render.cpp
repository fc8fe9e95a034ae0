#include "fxkit/render.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "live/text.h"
#include "main/helpers.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn {

namespace {

// The one render slot of the five tools. `busy` is taken before the job file
// is written, so a refused render never touches the running one's files; the
// lock is held only to check and start, to take the child out, and to kill.
struct RenderSlot {
  std::mutex mu;
  bool busy = false;
  bool cancel_before_start = false;
  std::shared_ptr<platform::Child> child;
};
RenderSlot FX_CHILD;

constexpr const char* kRenderBusy = "Já tem um render em andamento.";

void release_slot() {
  std::lock_guard lk(FX_CHILD.mu);
  FX_CHILD.busy = false;
  FX_CHILD.cancel_before_start = false;
  FX_CHILD.child.reset();
}

// The first two pieces after "progress ", by position: a missing or
// unreadable piece counts 0 ("x 100" is [0, 100]).
void read_pair(std::string_view rest, int64_t& done, int64_t& total) {
  TokenCursor cursor(rest);
  auto first = cursor.next();
  auto second = first ? cursor.next() : std::nullopt;
  done = first ? live::parse_strict_i64(*first).value_or(0) : 0;
  total = second ? live::parse_strict_i64(*second).value_or(0) : 0;
}

// What stands at a path: a file the user chose to replace must come through
// a failed render whole, and anything else found there afterwards is what
// the renderer left.
struct Standing {
  bool exists = false;
  struct stat st {};
};
Standing standing(const std::string& path) {
  Standing s;
  s.exists = ::lstat(path.c_str(), &s.st) == 0;
  return s;
}
bool unchanged(const Standing& a, const Standing& b) {
  return a.exists == b.exists &&
         (!a.exists || (a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
                        a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec));
}

// A render that did not finish: a file at `out` that was not there before
// (or is no longer the file that was) is the renderer's partial output.
void remove_partial_output(const std::string& out, const Standing& before) {
  Standing now = standing(out);
  if (now.exists && S_ISREG(now.st.st_mode) && !unchanged(before, now)) ::unlink(out.c_str());
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

RenderLine classify_render_line(std::string_view line) {
  RenderLine r;
  // A line that is not UTF-8 means nothing; the lines after it still count.
  if (!platform::is_valid_utf8(line)) return r;
  if (line.starts_with("progress ")) {
    r.kind = RenderLine::Progress;
    read_pair(line.substr(9), r.done, r.total);
  } else if (line.starts_with("error ")) {
    r.kind = RenderLine::Error;
    r.text = line.substr(6);
  } else if (line.starts_with("done ")) {
    r.kind = RenderLine::Done;
    r.text = line.substr(5);
  }
  return r;
}

std::optional<std::string> emit_pair_progress(EventSink& events, std::string_view event, int64_t done,
                                              int64_t total) {
  bool ok = !event.empty();
  for (char c : event)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '/' || c == ':' || c == '_');
  if (!ok) return "only alphanumeric, '-', '/', ':', '_' permitted for event names";
  events.emit(event, "[" + std::to_string(done) + "," + std::to_string(total) + "]");
  return std::nullopt;
}

std::optional<std::string> fx_render_refusal() {
  std::lock_guard lk(FX_CHILD.mu);
  if (FX_CHILD.busy) return kRenderBusy;
  return std::nullopt;
}

void fx_cancel_render() {
  std::lock_guard lk(FX_CHILD.mu);
  if (FX_CHILD.child) FX_CHILD.child->kill();
  else if (FX_CHILD.busy) FX_CHILD.cancel_before_start = true;
}

FxResult<std::string> fx_render(const ToolDescriptor& tool, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& clips, const std::string& params,
                                const std::vector<std::string>& sets, const std::string& out,
                                const std::string& format, std::string_view event, EventSink& events) {
  using R = FxResult<std::string>;
  std::string error;
  auto renderer = fx_check_package(tool, &error);
  if (!renderer) return R::fail(error);
  for (const auto& clip : clips)
    if (same_file(clip, out)) return R::fail("O render não pode gravar por cima do clipe de origem.");
  {
    std::lock_guard lk(FX_CHILD.mu);
    if (FX_CHILD.busy) return R::fail(kRenderBusy);
    FX_CHILD.busy = true;
    FX_CHILD.cancel_before_start = false;
  }
  const Standing before = standing(out);
  const fs::path job = fx_work_dir(tool.slug) / "render.json";
  if (auto err = write_file_atomic(job, params)) {
    release_slot();
    return R::fail(*err);
  }
  std::vector<std::string> argv{renderer->native(), "render"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  argv.insert(argv.end(), {"--params", job.native(), "--out", out, "--format", format});
  for (const auto& s : sets) argv.insert(argv.end(), {"--set", s});
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;

  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lk(FX_CHILD.mu);
    if (FX_CHILD.cancel_before_start) {
      FX_CHILD.busy = false;
      FX_CHILD.cancel_before_start = false;
      return R::fail("Render cancelado.");
    }
    child = platform::spawn(argv, opts, &error);
    if (!child) {
      FX_CHILD.busy = false;
      return R::fail("não consegui rodar o renderizador: " + error);
    }
    FX_CHILD.child = child;
  }

  std::optional<std::string> last_error;
  bool done = false;
  while (auto line = child->read_line()) {
    RenderLine l = classify_render_line(*line);
    switch (l.kind) {
      case RenderLine::Progress: (void)emit_pair_progress(events, event, l.done, l.total); break;
      case RenderLine::Error: last_error = std::move(l.text); break;
      case RenderLine::Done: done = true; break;
      case RenderLine::Other: break;
    }
  }
  {
    std::lock_guard lk(FX_CHILD.mu);
    FX_CHILD.child.reset();
    FX_CHILD.busy = false;
  }
  // The wait runs without the lock, so a renderer that closed its output
  // and keeps running never holds up a cancel on the main thread.
  const int code = child->wait();
  if (done) return R::ok(out);
  remove_partial_output(out, before);
  if (last_error) return R::fail(*last_error);
  if (code != 0) return R::fail("Render cancelado.");
  return R::fail("o renderizador parou sem terminar");
}

}  // namespace vrn
