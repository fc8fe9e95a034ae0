#pragma once
// Whole-video renders of the five effect tools: one at a time across all of
// them (the slot FX_CHILD), progress lines turned into "<prefix>-progress"
// events as they arrive, and a cancel that kills the running renderer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fxkit/runs.h"
#include "main/command.h"

namespace vrn {

// Writes <work>/render.json, runs "render <inputs> --params .. --out ..
// --format .. [--set ..]..." and answers `out` once a "done " line was seen.
// Otherwise: the last "error " line, "Render cancelado." for any other non-zero
// exit (a cancel included), else "o renderizador parou sem terminar"; a file
// the renderer left at `out` goes, one that stood there before stays. Refusals
// before anything starts: the package check, "Já tem um render em
// andamento.", "O render não pode gravar por cima do clipe de origem.", the
// job file's write error, "não consegui rodar o renderizador: <system text>".
// `clips` are the input clips among `inputs` (an output that is one of them
// is refused).
FxResult<std::string> fx_render(const ToolDescriptor& tool, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& clips, const std::string& params,
                                const std::vector<std::string>& sets, const std::string& out,
                                const std::string& format, std::string_view event, EventSink& events);

// The same file by name, or by device and inode when both exist (a hard
// link, another spelling): a render must not write over its own source.
bool same_file(const std::string& a, const std::string& b);

// "Já tem um render em andamento." while an effect render holds the slot,
// else nothing: a page asks before it asks the user where to save. The
// render itself still refuses a slot taken in between.
std::optional<std::string> fx_render_refusal();

// Kills the running effect render, if any. Safe from any thread; never waits.
void fx_cancel_render();

// Emits `event` with the payload "[done,total]". Error: a name outside
// letters, digits, "-", "/", ":" and "_".
std::optional<std::string> emit_pair_progress(EventSink& events, std::string_view event, int64_t done, int64_t total);

// What a renderer's output line means to a render.
struct RenderLine {
  enum Kind { Other, Progress, Error, Done } kind = Other;
  int64_t done = 0, total = 0;  // Progress
  std::string text;             // Error, Done
};
RenderLine classify_render_line(std::string_view line);

}  // namespace vrn
