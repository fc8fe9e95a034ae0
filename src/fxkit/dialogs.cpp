#include "fxkit/dialogs.h"

#include <filesystem>
#include <mutex>

#include "main/helpers.h"

namespace vrn {

namespace {
std::optional<std::string> chosen(std::optional<std::string> answer) {
  // An empty answer names no file: the same as a cancel.
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

// The folder of the clip last chosen on an effect page: where the first
// render's save dialog opens.
std::mutex clip_mu;
std::string clip_folder;
}  // namespace

std::optional<std::string> dm_pick_video(Dialogs& dialogs) {
  auto path = chosen(dialogs.open_file("Escolha um vídeo", {{"Vídeo", {"mp4", "mov", "m4v", "mkv", "avi", "mxf", "wmv"}}}));
  if (path) {
    std::lock_guard lk(clip_mu);
    clip_folder = std::filesystem::path(*path).parent_path().string();
  }
  return path;
}

std::optional<std::string> dm_pick_output(Dialogs& dialogs, const std::string& suggested, const std::string& format) {
  DialogFilter filter{"Vídeo MP4", {"mp4"}};
  if (format == "png") filter = {"Sequência PNG", {"png"}};
  else if (format == "prores") filter = {"QuickTime ProRes", {"mov"}};
  std::string first;
  {
    std::lock_guard lk(clip_mu);
    first = clip_folder;
  }
  return chosen(dialogs.save_file("Salvar o render", {filter}, suggested, first));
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
