#pragma once
// Running the program itself with administrator rights.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vrn::platform {

// True when the process already has administrator rights.
bool has_admin_rights();

// Starts the running executable with `args` as administrator (directly when
// the process already has the rights, else through the system's elevation
// prompt: pkexec here) without a window, and waits for it with no time limit.
// The child's exit code; none when the elevation was refused or cancelled, or
// the program could not be started (`error` then holds the reason).
std::optional<int> run_self_elevated(const std::vector<std::string>& args, std::string* error);
// The same for another program (`exe`).
std::optional<int> run_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                std::string* error);

}  // namespace vrn::platform
