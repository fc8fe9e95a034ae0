#pragma once
// The editor's state, its package download and the resumable downloads of
// its models from the model hub.
#include <string>
#include <string_view>

#include "main/command.h"

namespace vrn::editor {

struct Answer {
  bool ok = false;
  std::string text;  // the notice on success, else the error
};

// EditorState: downloaded, models, projects, scripts, full_mp4.
OJson editor_state();

// Downloads one model into the models folder through "<file>.part", resuming
// from the part's size; `ed-model` [id, done, total] at most every 250 ms and
// once at the end. A second download of a model already downloading is
// refused. ed_cancel pauses it (within a second, also while nothing arrives).
Answer download_model(std::string_view id, EventSink& events);

// The "cortilo" package from the backend, then the assembly scripts.
Answer download_editor();

}  // namespace vrn::editor
