#pragma once
// Pictures and files the decupador page asks for besides the analyses: a
// frame of a clip, a thumbnail from the cache, the clip and folder dialogs
// with the footage walk, and saving an edit list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/command.h"

namespace vrn::dc {

// The frame as base64 JPEG, or the analyser's first error line.
Outcome frame(const std::string& path, int64_t frame, int64_t maxw);
// A thumbnail of a folder directly inside the cache.
Outcome thumb(const std::string& dir, int64_t index);
// True when `dir` names a folder directly inside `cache` ("\" and "/" alike,
// a trailing separator ignored, "." and ".." never a name).
bool is_cache_child(const std::string& dir, const std::string& cache);

Outcome pick_files(Dialogs& dialogs);
// {root, files}, and `refused`, the refusal naming the clips kept out, when
// some names under the folder are not text (the folder's own name not being
// text refuses the whole import).
Outcome pick_folder(Dialogs& dialogs);
// The video files under `root`, walked as the folder import does, sorted,
// without stabilised copies.
std::vector<std::string> footage_under(const std::string& root);
Outcome save(Dialogs& dialogs, const std::string& content, const std::string& name, const std::string& ext,
             const std::string& label);

}  // namespace vrn::dc
