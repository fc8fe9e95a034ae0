#pragma once
// New edits (ed_edit and its media dialog), the edit project file and its two
// review changes, and the three outputs (preview, video, pack).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/models.h"
#include "main/command.h"

namespace vrn::editor {

namespace fs = std::filesystem;

// The edit name's folder and file stem: letters and numbers of any script,
// spaces, "-" and "_" stay; anything else becomes "-"; trimmed; "Montagem"
// when empty; at most 60 characters.
std::string edit_file_stem(std::string_view name);
// The shortest decimal text that reads back the same number, never with an
// exponent (60, 90.5).
std::string format_target(double target);

struct EditRequest {
  std::string name;
  std::vector<std::string> files;
  std::string profile;
  double target = 0;
  std::string goal;
  std::string whisper;
  bool llm = false;
  bool cpu = false;
};
// Transcription, then (with llm) scoring and assembly; answers the project
// path. A name whose folder already holds an edit gives the first free
// "<stem> 2", "<stem> 3", … so no edit is ever made over another.
Answer run_edit(const EditRequest& req, EventSink& events);
// The chosen files (none when cancelled); an error naming any file whose name
// is not UTF-8, which could not come back from the page intact.
Outcome pick_media(Dialogs& dialogs);

struct ProjectAnswer {
  bool ok = false;
  Json value;         // the project
  std::string error;
};
// Standard JSON, nested at most 128 deep, nothing after the value.
ProjectAnswer load_edit_project(const fs::path& path);
// ed_load: the project, and the page may from then on play the files of its
// folder (the preview is written there, wherever the edit lies).
ProjectAnswer open_edit_project(const fs::path& path);
ProjectAnswer restore_cut(const fs::path& path, uint64_t source, double t0, double t1, bool on, EventSink& events);
ProjectAnswer set_view(const fs::path& path, uint64_t source, int64_t frame_in, const std::string& plan,
                       EventSink& events);
std::optional<std::string> pick_project(Dialogs& dialogs);

struct ExportOptions {
  std::string captions;
  std::string sfx;
  bool color = true;
};
// previa.mp4 beside the project, and beside it previa.json: the project file
// as the preview was made from it (none while a preview of other content is
// under way or failed).
Answer make_preview(const fs::path& project, const ExportOptions& o, EventSink& events);
Answer render_video(const fs::path& project, const std::string& out, const ExportOptions& o, EventSink& events);
Answer make_pack(const fs::path& project, const ExportOptions& o, EventSink& events);
// A folder in the file manager: the path itself when it is a folder, else its
// parent (a file is never handed to the desktop's opener). Error: the system's text.
std::optional<std::string> open_folder(const fs::path& path);

}  // namespace vrn::editor
