#pragma once
// Partial files: what the program writes under a name of its own beside a
// file's final name (or a folder it fills) before moving it into place. Each
// is noted from before it exists until it is moved or removed, so that none
// outlives the program: the program removes them when it ends by itself or by
// a signal it can catch, and the next start removes those of a run that was
// killed. A run keeps its notes in a list of its own under the data folder,
// named by its process; a start removes only what the lists of ended runs
// name, only under the program's own partial names, and never what a running
// instance has noted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn {

namespace fs = std::filesystem;

// A new, empty file beside `target`, named "<target's name>.<marker>-<pid>-
// <n><suffix>" (n counts up within the run), made exclusively (never a file
// or link already there) with `mode` and noted. `fd` is its descriptor
// (close-on-exec); -1 with `error` set when it cannot be made, or when the
// program is ending.
struct PartialBeside {
  int fd = -1;
  fs::path path;
  std::string error;
};
PartialBeside open_partial_beside(const fs::path& target, std::string_view marker, std::string_view suffix,
                                  unsigned mode = 0644);

// Notes a partial file or folder before it is made. False when the program
// is ending: nothing new is begun then.
bool note_partial(const fs::path& path);
// The partial is gone: moved into place, or removed.
void forget_partial(const fs::path& path);

// Once, at the start of the program's window mode: removes what ended runs
// left noted, keeps this run's notes in a list of its own from now on, and
// removes them when SIGTERM, SIGINT or SIGHUP ends the program (which then
// ends as that signal would have ended it).
void start_partial_files();
// At the program's end: removes every partial still noted; nothing is noted
// after.
void end_partial_files();

// The start's sweep of the lists in `folder` (the data folder's): each list
// of a run that has ended is read, the partials it names removed, and the
// list deleted. `self` is this run's own list, never touched. Answers the
// partials removed.
std::vector<fs::path> sweep_partials_of_ended_runs(const fs::path& folder, const fs::path& self = {});
// Whether a path is one of the program's own partial names for the run of
// process `pid`, as the sweep requires.
bool own_partial_name(const fs::path& path, int64_t pid);

}  // namespace vrn
