#pragma once
// The one place that knows the operating system. Everything above speaks in
// the program's own terms; the Linux implementation lives in linux/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::platform {

namespace fs = std::filesystem;

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts at s[i] (i < size),
// or 0 when the bytes there do not start one; `bad` then receives how many
// bytes the maximal ill-formed subpart spans (at least 1), which is what a
// lossy decoder replaces with one U+FFFD.
size_t utf8_sequence_at(std::string_view s, size_t i, size_t* bad = nullptr);

// ---- Environment and known folders ----------------------------------------
// The variable's value when it is set and holds valid UTF-8.
std::optional<std::string> env_var(const char* name);

enum class KnownFolder {
  LocalAppData,  // LOCALAPPDATA, else XDG_DATA_HOME or ~/.local/share
  RoamingAppData,  // APPDATA, else XDG_CONFIG_HOME or ~/.config
  ProgramFiles,  // ProgramW6432, else /opt
  SystemRoot,    // SystemRoot, else /
  Temp,          // TEMP, TMP, TMPDIR, else /tmp
  Runtime,       // where local sockets live: XDG_RUNTIME_DIR, else the temp folder
  Videos,        // the user's videos folder (XDG_VIDEOS_DIR of user-dirs.dirs), else home
  Home,          // HOME, else /
};
// Honours the Windows variable when it is set and not empty; otherwise the
// platform's own folder. Never fails; never creates anything.
fs::path known_folder(KnownFolder which);

// The platform's suffix of executable files ("" here, ".exe" on Windows).
std::string_view exe_suffix();
// The platform's own name in package requests ("linux", "windows").
std::string_view platform_name();
// Path of the running executable.
fs::path current_exe();

// ---- Errors ---------------------------------------------------------------
// "<system message> (os error <n>)", the form inserted into user messages.
std::string os_error_text(int code);
// The same for the calling thread's last error.
std::string last_os_error_text();

// ---- Processes ------------------------------------------------------------
struct ProcessInfo {
  int64_t pid = 0;
  int64_t parent = 0;
  std::string name;  // executable file name, as the process table shows it
};
// A snapshot of the running processes; unreadable entries are skipped.
// When VRN_PROCESS_SCOPE holds a process id, the snapshot holds only that
// process, its descendants and the processes started with the same
// VRN_PROCESS_SCOPE in their environment (hosts that a script opened and left
// running): tests see the hosts they start and none that run elsewhere on the
// machine (a local session, another test's).
std::vector<ProcessInfo> process_snapshot();
// True while the process exists and has not ended.
bool pid_alive(int64_t pid);
int64_t current_pid();
// When the process started, in the system's clock ticks since boot: with the
// process id it names one process, also once the id is given to another.
// None once it has ended (or cannot be read).
std::optional<uint64_t> process_start_time(int64_t pid);

// ---- The user's environment ----------------------------------------------
// What the program opens for the user (shell_open) is the user's, and starts
// with the environment the user has, not with one a launcher made for the
// program (a local session's fake machine, its servers, its keys). Such a
// launcher hands the user's environment over on the descriptor that
// VRN_USER_ENV_FD names: NAME=value entries, each ended by a NUL byte, read
// whole once as the program starts, before any thread; the variable is then
// unset and the descriptor closed. A descriptor that is no pipe or file is
// left alone. Without one the program's own environment is the user's.
void take_user_environment();
// The environment handed over; none when the program's own is the user's.
const std::optional<std::vector<std::string>>& user_environment();

// Shows a folder or opens an address with the desktop's handler, which runs
// apart from the program (SpawnOptions::apart), with the user's environment
// and in the user's home folder; does not wait for it. When the user's
// environment names no display (the program shows on one a launcher made for
// it alone, which the user cannot see), nothing is opened: the error says so,
// and the program's error output names the target for the user to open.
// Error: os_error_text.
std::optional<std::string> shell_open(const std::string& target);

}  // namespace vrn::platform
