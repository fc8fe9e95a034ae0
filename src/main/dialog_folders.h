#pragma once
// Where the native file dialogs start. Each dialog (by its title and kind)
// starts in the folder where the user last chose a file with it, while that
// folder is still there; before that, in the folder its caller proposes for
// a first use; else in the user's videos folder, else the home folder. Never
// in the program's working folder, which means nothing to the user.
#include <map>
#include <mutex>
#include <string>

namespace vrn {

class DialogFolders {
 public:
  std::string start(const std::string& dialog, const std::string& first_use) const;
  // The user chose `path` (a file, or a folder in a folder dialog).
  void chosen(const std::string& dialog, const std::string& path, bool folder);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> last_;
};

}  // namespace vrn
