#pragma once
// File operations on the hosts' folders: copies put in place through an
// ".ovltmp" sibling and checked by fingerprint, removals that prune the
// plug-in layout's emptied folders, and the elevated job that runs such a
// list as administrator (the program itself with "--elevated-op <job.json>").
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevate.h"

namespace vrn {

namespace fs = std::filesystem;

struct FileOp {
  std::optional<fs::path> src;  // none: remove dst
  fs::path dst;
};

// How the elevated job reads what it copies: every source file and folder is
// opened as `user` (so only what that user may read is copied), never
// through a link, and only regular files and folders are taken. Others are
// refused with "origem é um link: <path>", "origem não é um arquivo comum:
// <path>" or "origem sem permissão de leitura para o usuário: <path>".
struct SourceRules {
  const platform::InvokingUser& user;
};

// Applies the operations in order; the error text of the first failure
// (operations before it stay done, those after it are not tried). With
// `rules`, sources are read under them; else as the process finds them.
std::optional<std::string> apply_file_ops(const std::vector<FileOp>& ops, const SourceRules* rules = nullptr);
// Copies a file, or a folder with everything in it (links to folders inside
// it are not copied: they could loop). Error: the system's text.
std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst);
// Removes a folder with everything in it, or a file (a link itself, never
// what it points to). Error: the system's text.
std::optional<std::string> remove_path(const fs::path& path);
// Folder names a removal may take away once they are empty.
bool in_prune_list(std::string_view name);

// The job file's text: one line, {"ops":[{"src":S,"dst":D},...],"result_path":R}.
std::string job_json_text(const std::vector<FileOp>& ops, const fs::path& result_path);

// Runs the operations as administrator in one job and waits for it. An empty
// list succeeds at once. Jobs of one process run one at a time, each in its
// own freshly made folder "varnotto-<pid>-<random>" under the temp folder.
// The elevated side accepts only destinations under the plug-in roots
// (`is_plugin_destination`), so callers put only those operations here.
// Without administrator rights, a list whose every change the user may
// already make (plug-in folders the user can write) runs here with the
// user's rights, under the same destination rule, and asks for nothing.
std::optional<std::string> run_elevated_ops(const std::vector<FileOp>& ops);

// The elevated side: every argument after "--elevated-op" (the first names
// the job file). Exit code 0 (all done), 1 (an operation failed, or a
// destination or source was refused; the text is in the result file), 2 (no
// job path), 3 (job file unreadable, not a regular file or not UTF-8, or its
// folder is a link, is not the invoking user's, or others may write to it),
// 4 (not a valid job, or a result path outside the job file's own folder).
// The result file is made anew: an existing one is left as it is.
int elevated_op_main(const std::vector<std::string>& args);

// True when `dst` lies strictly inside the plug-in folder of an After Effects
// install (<Program Files>/Adobe/Adobe After Effects */Support Files/Plug-ins)
// or inside the OFX plug-in folder (<Program Files>/Common Files/OFX/Plugins),
// both as written and with links resolved.
bool is_plugin_destination(const fs::path& dst);

// Tests point the elevated job at the real program instead of themselves.
void set_elevated_executable_for_testing(const fs::path& exe);

}  // namespace vrn
