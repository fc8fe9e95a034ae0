/*
 * Decides where a file dialog starts and what path a save ends up with. DialogFolders remembers
 * one folder per dialog name: chosen records it after an answer and start offers it the next time.
 * ClipFolder keeps just the folder of the clip opened last. Each object guards its own state with
 * a mutex and hands out copies.
 */
#include "main/dialog_folders.h"

#include <filesystem>

#include "platform/platform.h"

namespace vrn {

namespace fs = std::filesystem;

namespace {
bool is_folder(const std::string& p) {
  // The error code overload makes a path that can't be read count as no folder instead of
  // throwing.
  std::error_code ec;
  return !p.empty() && fs::path(p).is_absolute() && fs::is_directory(p, ec);
}
bool same_ascii_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// With "mp4" allowed, "clip.MP4" stays as it is and "clip.v2" becomes "clip.v2.mp4". An empty or
// "*" entry allows every name, so nothing is added.
std::string saved_file_path(const std::string& chosen, const std::vector<std::string>& extensions) {
  if (extensions.empty() || chosen.empty()) return chosen;
  for (const auto& e : extensions)
    if (e.empty() || e == "*") return chosen;
  const std::string name = fs::path(chosen).filename().string();
  const auto dot = name.rfind('.');
  // A name whose only dot leads it (".mp4") has no extension.
  if (dot != std::string::npos && dot != 0 && name != "..") {
    const std::string current = name.substr(dot + 1);
    for (const auto& e : extensions)
      if (same_ascii_ignoring_case(current, e)) return chosen;
  }
  return chosen + "." + extensions.front();
}

std::string DialogFolders::start(const std::string& dialog, const std::string& first_use) const {
  {
    std::lock_guard lk(mu_);
    auto it = last_.find(dialog);
    // Checked again on each call, as the folder may have been deleted or its drive removed since;
    // the search then moves on to first_use, Videos and finally Home, which is returned unchecked.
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
  // A bare file name has no parent, and the folder remembered earlier is kept.
  if (where.empty()) return;
  std::lock_guard lk(mu_);
  last_[dialog] = where;
}

void ClipFolder::opened(const std::string& clip) {
  std::lock_guard lk(mu_);
  folder_ = fs::path(clip).parent_path().string();
}

std::string ClipFolder::folder() const {
  std::lock_guard lk(mu_);
  return folder_;
}

}  // namespace vrn
