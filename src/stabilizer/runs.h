#pragma once
// The stabilizer's renderer (szrender from its tool package) and the work
// files it shares with the launcher: the command line of each verb, the
// streamed run that reports progress, warnings and errors while it works and
// can be cancelled, and the collected run that is read once it has ended.
//
// Cancelling works by generation: every measurement, re-solve, preview,
// render, batch and test notes the generation when it starts; sz_cancel_runs
// moves it on, kills every running renderer and ends every wait for a turn.
// A run whose generation has moved starts no child and answers "cancelado",
// also when its renderer finished or printed an error line, while a cancel
// with nothing running changes nothing later.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fxkit/runs.h"

namespace vrn {

// The warnings ("warn" lines) of one streamed run, in order.
using SzWarnings = std::vector<std::string>;
using SzProgress = std::function<void(int64_t done, int64_t total)>;
using SzGeneration = uint64_t;

// <data>/Zarazeradu/work, created (with parents) on every call; a failure to
// create it is left for the next file operation to report.
fs::path sz_work_dir();

// The renderer of the stabilizer's package. Error: "Baixe o Zarazeradu
// primeiro (aba Zarazeradu)." or "pacote do Zarazeradu incompleto: falta o
// renderizador".
FxResult<fs::path> sz_renderer_path();

// Writes the page's parameter text byte for byte as params.json of `folder`
// (the work folder by default). Error: the system's text.
FxResult<fs::path> sz_write_params(const std::string& text);
FxResult<fs::path> sz_write_params_in(const fs::path& folder, const std::string& text);

// Each verb's arguments, in the renderer's order. Paths built here go in as
// their own bytes; the page's video and output paths as the page sent them.
std::vector<std::string> sz_args_info(const std::string& video);
std::vector<std::string> sz_args_plan(const std::string& video, int64_t from, int64_t to, const fs::path& params,
                                      const fs::path& plan);
std::vector<std::string> sz_args_resolve(const fs::path& plan, const fs::path& params);
std::vector<std::string> sz_args_preview(const std::string& video, const fs::path& plan, int64_t frame,
                                         const fs::path& picture, int64_t maxw, bool original);
std::vector<std::string> sz_args_render(const std::string& video, int64_t from, int64_t to, const fs::path& params,
                                        const std::string& out, const std::optional<fs::path>& plan);
std::vector<std::string> sz_args_proxy(const std::string& video, const fs::path& plan, const fs::path& clip);

// The generation a run is to be cancelled against.
SzGeneration sz_note_generation();
// True once a cancel came after `since` was noted.
bool sz_cancelled_since(SzGeneration since);
// Moves the generation on, kills every running renderer and wakes every run
// waiting for a turn; never waits.
void sz_cancel_runs();

// Runs the renderer with `args`, standard output read line by line as it
// comes ("progress " two numbers → `progress`, "warn " appended, "error " the
// last wins; other lines and lines that are not UTF-8 ignored), standard
// error discarded, no time limit. The answer, by the first rule that holds:
// "cancelado" once the generation has moved, the last error line, "o
// Zarazeradu parou com erro" for a non-zero exit, else the warnings. Start
// failures: the renderer check's texts, "não consegui rodar o Zarazeradu:
// <system text>".
FxResult<SzWarnings> sz_run_renderer(const std::vector<std::string>& args, const SzProgress& progress,
                                     SzGeneration generation);

// Runs the renderer to its end and answers its whole output, decoded with
// U+FFFD for invalid bytes; the first "error " line fails it whatever the
// exit code. A start failure answers the system's text alone. Without a
// generation it never enters the set of running renderers and cannot be
// cancelled; with one (a run that holds a turn, below) a cancel kills it and
// it answers "cancelado".
FxResult<std::string> sz_collect_renderer(const std::vector<std::string>& args,
                                          std::optional<SzGeneration> generation = std::nullopt);

// A set of files that one run at a time works with. Waiting for it ends with
// a cancel, and every run that holds it runs a renderer that the same cancel
// kills, so no turn outlives a cancel.
class SzTurn {
 public:
  SzTurn();
  SzTurn(const SzTurn&) = delete;
  SzTurn& operator=(const SzTurn&) = delete;
  // Waits for the turn; false, without it, once a cancel came after
  // `generation` was noted.
  bool take(SzGeneration generation);
  void give();
  // Whether a run holds it now (for tests).
  bool taken();

 private:
  friend void sz_cancel_runs();
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;
};

// Holds a turn for a scope once taken.
class SzTurnHeld {
 public:
  SzTurnHeld(SzTurn& turn, SzGeneration generation) : turn_(turn), held_(turn.take(generation)) {}
  ~SzTurnHeld() {
    if (held_) turn_.give();
  }
  explicit operator bool() const { return held_; }

 private:
  SzTurn& turn_;
  bool held_;
};

// The work folder's params.json and plan.json: each measurement, re-solve and
// render of the stabilizer's page holds it from writing the parameters to the
// end of its run (and the read of the plan).
SzTurn& sz_work_turn();
// One picture file (prev_a.jpg when `original`, else prev_b.jpg): a preview
// holds it from its run to the read of its picture.
SzTurn& sz_picture_turn(bool original);

// Renders the stretch [from, to) of `video` into `out` with the parameters
// already written to `params_file`: refuses an output that is the source ("O
// render não pode gravar por cima do clipe de origem."), runs "render" into a
// new file beside `out` (with --plan `plan` when given) and moves it into
// place once the render has succeeded. A failed or cancelled render removes
// that file, so an earlier `out` stays as it was.
FxResult<SzWarnings> sz_render_into(const std::string& video, int64_t from, int64_t to, const fs::path& params_file,
                                    const std::string& out, const std::optional<fs::path>& plan,
                                    const SzProgress& progress, SzGeneration generation);

// The page's render: holds the work turn, writes the parameter text to the
// work folder's params.json and renders with --plan and the work folder's
// plan.json when `with_plan`.
FxResult<SzWarnings> sz_render_file(const std::string& video, int64_t from, int64_t to, const std::string& params,
                                    const std::string& out, bool with_plan, const SzProgress& progress,
                                    SzGeneration generation);

}  // namespace vrn
