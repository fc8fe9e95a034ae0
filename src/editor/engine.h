#pragma once
// Runs of the editing engine (edrender): one child per run, its output read
// line by line into progress events and an error text, and the editor's
// cancel flag and child slot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/command.h"

namespace vrn::editor {

// Which lines of a run become `ed-progress` events.
enum class RunKind { Transcription, Scoring, Assembly, Retime, Preview, FinalRender, Pack };

struct RunResult {
  bool ok = false;
  std::string error;
};

// done and total of a "progress " or "mixprogress " line with two integers.
std::optional<std::pair<int64_t, int64_t>> parse_engine_progress(std::string_view line);

// Emits `ed-progress` {stage, done, total, text}; a failure to emit is ignored.
void report_editor_progress(EventSink& events, std::string_view stage, uint64_t done, uint64_t total,
                            std::string_view text);

// One engine run with these arguments (the first is the verb).
RunResult run_engine_stage(const std::vector<std::string>& args, RunKind kind, EventSink& events);

// The process-wide cancel flag: set by ed_cancel, cleared by the commands
// that start editor work.
void clear_editor_cancel();
bool editor_cancelled();
// Sets the flag, marks every running engine child as cancelled and kills it.
void editor_cancel();

}  // namespace vrn::editor
