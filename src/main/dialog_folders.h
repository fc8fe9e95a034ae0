#pragma once
// Where the native file dialogs start. Each dialog (by its title and kind)
// starts in the folder where the user last chose a file with it, while that
// folder is still there; before that, in the folder its caller proposes for
// a first use; else in the user's videos folder, else the home folder. Never
// in the program's working folder, which means nothing to the user.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vrn {

// The path a save dialog's answer names: `chosen`, with "." and the first of
// `extensions` (the chosen filter's) added unless its name already ends in
// one of them, letter case aside. The editors' import dialogs and the file
// managers know a file by its extension, and a user often types only a name.
// No extensions, or the "*" pattern, leave `chosen` as it is.
std::string saved_file_path(const std::string& chosen, const std::vector<std::string>& extensions);

class DialogFolders {
 public:
  std::string start(const std::string& dialog, const std::string& first_use) const;
  // The user chose `path` (a file, or a folder in a folder dialog).
  void chosen(const std::string& dialog, const std::string& path, bool folder);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> last_;
};

// The folder of the clip a tool's page last opened, where that tool's save
// dialog starts the first time (its `first_use` above): a render goes beside
// its source until the user saves elsewhere.
class ClipFolder {
 public:
  void opened(const std::string& clip);
  std::string folder() const;

 private:
  mutable std::mutex mu_;
  std::string folder_;
};

}  // namespace vrn
