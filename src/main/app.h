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

// Opens the main window and runs its event loop until it closes. Returns
// false with `error` set when the application cannot be started.
bool run_window(const AppConfig& config, std::string* error);

// The elevated file-operation job: every argument after "--elevated-op".
int run_elevated_job(const std::vector<std::string>& args);

}  // namespace vrn
