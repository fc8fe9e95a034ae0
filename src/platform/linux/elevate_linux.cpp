// Elevation: the program runs itself as root, directly when it already is,
// else through pkexec (which asks the user through the desktop's agent).
#include <unistd.h>

#include "platform/elevate.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn::platform {

bool has_admin_rights() { return ::geteuid() == 0; }

std::optional<int> run_self_elevated(const std::vector<std::string>& args, std::string* error) {
  return run_elevated(current_exe(), args, error);
}

std::optional<int> run_elevated(const fs::path& exe, const std::vector<std::string>& args, std::string* error) {
  if (exe.empty()) {
    if (error) *error = last_os_error_text();
    return std::nullopt;
  }
  std::vector<std::string> argv;
  const bool direct = has_admin_rights();
  if (!direct) argv.push_back("pkexec");
  argv.push_back(exe.string());
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.pipe_stdout = false;
  opts.stderr_mode = SpawnOptions::Stderr::Discard;
  std::string err;
  auto child = spawn(argv, opts, &err);
  if (!child) {
    if (error) *error = err;
    return std::nullopt;
  }
  int code = child->wait();
  // pkexec: 126 when the user dismissed the prompt, 127 when not authorised
  // or it could not run the program. The elevated program never uses these.
  if (!direct && (code == 126 || code == 127)) {
    if (error) *error = "pkexec " + std::to_string(code);
    return std::nullopt;
  }
  return code;
}

}  // namespace vrn::platform
