#pragma once
#include "main/command.h"
#include "main/dialog_folders.h"

namespace vrn::shell {

// The native file dialogs. The core calls them from worker threads; each
// call is carried to the main thread and blocks its caller until the user
// answers. Called on the main thread, the dialog runs in place. Each dialog
// starts where the user last chose a file with it (DialogFolders).
class GtkDialogs : public Dialogs {
 public:
  std::optional<std::string> open_file(const std::string& title, const std::vector<DialogFilter>& filters,
                                       const std::string& start_folder = {}) override;
  std::optional<std::vector<std::string>> open_files(const std::string& title,
                                                     const std::vector<DialogFilter>& filters) override;
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> save_file(const std::string& title, const std::vector<DialogFilter>& filters,
                                       const std::string& proposed_name, const std::string& first_folder = {}) override;
  void set_parent(void* gtk_window) { parent_ = gtk_window; }

 private:
  void* parent_ = nullptr;
  DialogFolders folders_;
};

}  // namespace vrn::shell
