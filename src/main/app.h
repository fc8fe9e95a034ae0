#pragma once
// What the process entry needs from the window shell.
#include <filesystem>
#include <string>
#include <vector>

#include "main/app_config.h"

namespace vrn {

// The local folders the page may read through the asset protocol, in the
// order they are added: the decupador's cache first, then the editor's folder.
std::vector<std::filesystem::path> setup_app();

// Folders whose own files (not their subfolders') the page may also read,
// added while the program runs: the folder of each edit the user opened,
// where its preview is written. A folder is kept as its real path when it is
// added; one that cannot be resolved is not added. Safe from any thread.
void open_folder_to_page(const std::filesystem::path& folder);
std::vector<std::filesystem::path> folders_open_to_page();

// Opens the main window and runs its event loop until it closes. Returns
// false with `error` set when the application cannot be started.
bool run_window(const AppConfig& config, std::string* error);

// The elevated file-operation job: every argument after "--elevated-op".
int run_elevated_job(const std::vector<std::string>& args);

}  // namespace vrn
