// The elevated side of a file-operation job. It runs as administrator on a
// job file that lies in a folder the user can write to, so it trusts the job
// only as far as the plug-in layout goes: destinations must lie under the
// hosts' plug-in folders, sources are read with the user's own rights, and
// the result goes only into the job's own folder. That folder is opened once
// and everything in it is reached through that descriptor: the user may
// replace the folder by a link while the job runs, and nothing may then
// follow it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "main/helpers.h"
#include "main/strict_json.h"
#include "ops/fileops.h"
#include "ops/fd.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn {

namespace {

using Json = nlohmann::json;

// A record read from an object by key (others ignored) or from an array by
// position (exactly as many values as fields).
const Json* field(const Json& rec, const char* key, size_t index, size_t count, bool& bad) {
  if (rec.is_object()) {
    auto it = rec.find(key);
    return it == rec.end() ? nullptr : &*it;
  }
  if (rec.is_array()) {
    if (rec.size() != count) {
      bad = true;
      return nullptr;
    }
    return &rec[index];
  }
  bad = true;
  return nullptr;
}

struct Job {
  std::vector<FileOp> ops;
  fs::path result_path;
};

std::optional<Job> read_job(const std::string& text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::nullopt;
  bool bad = false;
  const Json* ops = field(*doc, "ops", 0, 2, bad);
  const Json* result = field(*doc, "result_path", 1, 2, bad);
  if (bad || !ops || !result || !ops->is_array() || !result->is_string()) return std::nullopt;
  Job job;
  job.result_path = result->get<std::string>();
  for (const auto& rec : *ops) {
    const Json* src = field(rec, "src", 0, 2, bad);
    const Json* dst = field(rec, "dst", 1, 2, bad);
    if (bad || !dst || !dst->is_string()) return std::nullopt;
    FileOp op;
    if (src && !src->is_null()) {
      if (!src->is_string()) return std::nullopt;
      op.src = fs::path(src->get<std::string>());
    }
    op.dst = dst->get<std::string>();
    job.ops.push_back(std::move(op));
  }
  return job;
}

// Absolute, without "." or ".." steps, and naming an entry: with a trailing
// separator the path stands for the folder itself, which may be a root.
bool clean_absolute(const fs::path& p) {
  if (!p.is_absolute() || !p.has_filename()) return false;
  for (const auto& c : p)
    if (c == "." || c == "..") return false;
  return true;
}

// True when `p` is strictly inside one of the plug-in roots under `pf`.
bool inside_roots(const fs::path& pf, const fs::path& p) {
  fs::path rel = p.lexically_relative(pf);
  if (rel.empty()) return false;
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(c.string());
  if (parts.empty() || parts[0] == "..") return false;
  if (parts.size() >= 5 && parts[0] == "Adobe" && parts[1].size() > 20 &&
      parts[1].starts_with("Adobe After Effects ") && parts[2] == "Support Files" && parts[3] == "Plug-ins")
    return true;
  if (parts.size() >= 4 && parts[0] == "Common Files" && parts[1] == "OFX" && parts[2] == "Plugins") return true;
  return false;
}

// The job's folder: a real folder (not a link) that belongs to the invoking
// user and that nobody else may write to. -1 when it is not.
int open_job_folder(const platform::InvokingUser& user, const fs::path& folder) {
  auto as_user = user.act();
  if (!as_user.ok()) return -1;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user.uid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(dir);
    return -1;
  }
  return dir;
}

// The job file: a regular file in the folder, read with the user's rights.
std::optional<std::string> read_job_file(const platform::InvokingUser& user, int dir, const fs::path& name) {
  auto as_user = user.act();
  if (!as_user.ok()) return std::nullopt;
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Makes the result as a new file in the job's folder, as the user would: a
// name already taken (by a link or anything else) is never written through.
void write_result(const platform::InvokingUser& user, int dir, const fs::path& name, const std::string& text) {
  auto as_user = user.act();
  if (!as_user.ok()) return;
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool is_plugin_destination(const fs::path& dst) {
  if (!clean_absolute(dst)) return false;
  fs::path pf = program_files_dir();
  if (!inside_roots(pf, dst)) return false;
  std::error_code ec;
  fs::path real_pf = fs::weakly_canonical(pf, ec);
  if (ec) return false;
  fs::path real_parent = fs::weakly_canonical(dst.parent_path(), ec);
  if (ec) return false;
  return inside_roots(real_pf, real_parent / dst.filename());
}

int elevated_op_main(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  auto user = platform::InvokingUser::find(nullptr);
  if (!user) return 3;
  std::error_code ec;
  fs::path job_path = fs::absolute(args[0], ec);
  if (ec || !job_path.has_filename()) return 3;
  fs::path folder = job_path.parent_path();
  Fd dir(open_job_folder(*user, folder));
  if (dir.get() < 0) return 3;
  auto text = read_job_file(*user, dir.get(), job_path.filename());
  if (!text || !platform::is_valid_utf8(*text)) return 3;
  auto job = read_job(*text);
  if (!job) return 4;

  // The result goes only next to the job file, never anywhere else.
  fs::path name = job->result_path.filename();
  if (name.empty() || name == "." || name == ".." || !job->result_path.has_parent_path()) return 4;
  fs::path result_folder = fs::absolute(job->result_path, ec).parent_path();
  if (ec || result_folder.lexically_normal() != folder.lexically_normal()) return 4;

  std::optional<std::string> error;
  for (const auto& op : job->ops)
    if (!is_plugin_destination(op.dst)) {
      error = "destino fora das pastas de plug-ins: " + op.dst.string();
      break;
    }
  SourceRules rules{*user};
  if (!error) error = apply_file_ops(job->ops, &rules);
  write_result(*user, dir.get(), name, error ? *error : "ok");
  return error ? 1 : 0;
}

}  // namespace vrn
