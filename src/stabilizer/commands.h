#pragma once
// The bodies of the stabilizer's commands, which its page and the
// decupador's export dialog call: describing a video, measuring and
// re-solving a plan, the two preview pictures, the render of one stretch, the
// two file dialogs, and the decupador's batch and test renders.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/command.h"
#include "stabilizer/runs.h"

namespace vrn {

// The renderer's description of a video (`info`), passed on unchanged.
FxResult<nlohmann::ordered_json> sz_info(const std::string& path);

// Measures the stretch into a new plan.json (the old one deleted first) and
// answers its text; each progress line becomes "sz-progress" [done,total].
FxResult<std::string> sz_plan(const std::string& path, int64_t from, int64_t to, const std::string& params,
                              EventSink& events);
// Solves the measured plan again for new parameters; answers its text.
FxResult<std::string> sz_resolve(const std::string& params);
// One picture of the video at `frame` after the current plan (as shot when
// `original`), at most `maxw` wide, as base64 JPEG bytes.
FxResult<std::string> sz_preview(const std::string& path, int64_t frame, int64_t maxw, bool original);
// Renders the stretch after the plan the page shows; answers the warnings.
FxResult<SzWarnings> sz_render(const std::string& path, int64_t from, int64_t to, const std::string& params,
                               const std::string& out, EventSink& events);

// "Escolha um vídeo" with the footage tools' video list, and "Salvar o vídeo
// estabilizado" with `suggested` as the name, the first time in the folder
// of the video last chosen with sz_pick_video. None when cancelled.
std::optional<std::string> sz_pick_video(Dialogs& dialogs);
std::optional<std::string> sz_pick_output(Dialogs& dialogs, const std::string& suggested);

struct SzBatchJob {
  std::string path;
  int64_t from = 0, to = 0;
  std::string out;
};
// Renders each job in turn (each measures by itself), reporting
// "sz-batch-progress" [index,done,total] and one "sz-batch-job" per job that
// ran; a failed job does not stop the batch, a cancel does.
void sz_render_batch(const std::vector<SzBatchJob>& jobs, const std::string& params, EventSink& events);

// Measures (or, for the stretch measured last, re-solves) a stretch in the
// decupador cache's "stabtest" folder and writes a side-by-side test clip
// there; answers {attenuation, crop, from, reliability, reliable, to, video}.
FxResult<nlohmann::json> sz_test(const std::string& path, int64_t from, int64_t to, const std::string& params,
                                 EventSink& events);

}  // namespace vrn
