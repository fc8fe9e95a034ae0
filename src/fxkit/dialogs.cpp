#include "fxkit/dialogs.h"

#include <filesystem>

#include "main/dialog_folders.h"
#include "main/helpers.h"

namespace vrn {

namespace {
std::optional<std::string> chosen(std::optional<std::string> answer) {
  // An empty answer names no file: the same as a cancel.
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

// The clip last chosen on an effect page: the first render's save dialog
// opens in its folder.
ClipFolder effect_clips;
}  // namespace

std::optional<std::string> dm_pick_video(Dialogs& dialogs) {
  auto path = chosen(dialogs.open_file("Escolha um vídeo", {{"Vídeo", {"mp4", "mov", "m4v", "mkv", "avi", "mxf", "wmv"}}}));
  if (path) effect_clips.opened(*path);
  return path;
}

std::optional<std::string> dm_pick_output(Dialogs& dialogs, const std::string& suggested, const std::string& format) {
  DialogFilter filter{"Vídeo MP4", {"mp4"}};
  if (format == "png") filter = {"Sequência PNG", {"png"}, true};
  else if (format == "prores") filter = {"QuickTime ProRes", {"mov"}};
  return chosen(dialogs.save_file("Salvar o render", {filter}, suggested, effect_clips.folder()));
}

std::optional<std::string> dm_open_folder(const std::string& path) {
  std::filesystem::path p(path);
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec)) {
    auto parent = p.parent_path();
    if (!parent.empty()) p = parent;
  }
  return open_in_explorer(p);
}

}  // namespace vrn
