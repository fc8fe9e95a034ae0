#include "main/dialog_folders.h"

#include <filesystem>

#include "platform/platform.h"

namespace vrn {

namespace fs = std::filesystem;

namespace {
bool is_folder(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::path(p).is_absolute() && fs::is_directory(p, ec);
}
}  // namespace

std::string DialogFolders::start(const std::string& dialog, const std::string& first_use) const {
  {
    std::lock_guard lk(mu_);
    auto it = last_.find(dialog);
    if (it != last_.end() && is_folder(it->second)) return it->second;
  }
  if (is_folder(first_use)) return first_use;
  std::string videos = platform::known_folder(platform::KnownFolder::Videos).string();
  if (is_folder(videos)) return videos;
  return platform::known_folder(platform::KnownFolder::Home).string();
}

void DialogFolders::chosen(const std::string& dialog, const std::string& path, bool folder) {
  fs::path p(path);
  std::string where = folder ? p.string() : p.parent_path().string();
  if (where.empty()) return;
  std::lock_guard lk(mu_);
  last_[dialog] = where;
}

}  // namespace vrn
