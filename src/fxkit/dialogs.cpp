#include "fxkit/dialogs.h"

#include <filesystem>

#include "main/helpers.h"

namespace vrn {

namespace {
std::optional<std::string> chosen(std::optional<std::string> answer) {
  // An empty answer names no file: the same as a cancel.
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}
}  // namespace

std::optional<std::string> dm_pick_video(Dialogs& dialogs) {
  return chosen(dialogs.open_file("Escolha um vídeo", {{"Vídeo", {"mp4", "mov", "m4v", "mkv", "avi", "mxf", "wmv"}}}));
}

std::optional<std::string> dm_pick_output(Dialogs& dialogs, const std::string& suggested, const std::string& format) {
  DialogFilter filter{"Vídeo MP4", {"mp4"}};
  if (format == "png") filter = {"Sequência PNG", {"png"}};
  else if (format == "prores") filter = {"QuickTime ProRes", {"mov"}};
  return chosen(dialogs.save_file("Salvar o render", {filter}, suggested));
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
