/*
 * Picks the arguments after a switch, lists the folders for set-up, and keeps one process-wide
 * list of folders open to the page, guarded by a mutex and handed out as a copy.
 */
#include "main/entry.h"

#include <algorithm>
#include <mutex>

#include "main/app.h"
#include "main/helpers.h"

namespace vrn {

std::optional<std::vector<std::string>> elevated_args(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i)
    if (argv[i] == "--elevated-op") return std::vector<std::string>(argv.begin() + i + 1, argv.end());
  return std::nullopt;
}

std::vector<std::filesystem::path> setup_app() { return {dc_cache_dir(), product_dir("editor")}; }

namespace {
struct OpenFolders {
  std::mutex mu;
  std::vector<std::filesystem::path> folders;
};
OpenFolders& open_folders() {
  static OpenFolders o;
  return o;
}
}  // namespace

void open_folder_to_page(const std::filesystem::path& folder) {
  std::error_code ec;
  // The canonical form resolves links and dots, so two spellings of a folder are stored once. A
  // missing folder fails here and is silently ignored.
  auto real = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(real, ec)) return;
  auto& o = open_folders();
  std::lock_guard lock(o.mu);
  if (std::find(o.folders.begin(), o.folders.end(), real) == o.folders.end()) o.folders.push_back(real);
}

std::vector<std::filesystem::path> folders_open_to_page() {
  auto& o = open_folders();
  std::lock_guard lock(o.mu);
  return o.folders;
}

}  // namespace vrn
