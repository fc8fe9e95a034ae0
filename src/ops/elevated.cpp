// The elevated side of a file-operation job. It runs as administrator on a
// job file that lies in a folder the user can write to, so it trusts the job
// only as far as the plug-in layout goes: destinations must lie under the
// hosts' plug-in folders, and the result goes only into the job's own folder.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "main/helpers.h"
#include "main/strict_json.h"
#include "ops/fileops.h"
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

// Writes the result into the job's own folder without following a link at
// the file's name.
void write_result(const fs::path& folder, const fs::path& name, const std::string& text) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dir);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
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
  fs::path job_path(args[0]);
  auto text = read_file(job_path);
  if (!text || !platform::is_valid_utf8(*text)) return 3;
  auto job = read_job(*text);
  if (!job) return 4;

  // The result goes only next to the job file, never anywhere else.
  std::error_code ec;
  fs::path folder = fs::canonical(fs::absolute(job_path, ec).parent_path(), ec);
  if (ec) return 4;
  fs::path name = job->result_path.filename();
  if (name.empty() || name == "." || name == ".." || !job->result_path.has_parent_path()) return 4;
  fs::path result_folder = fs::canonical(fs::absolute(job->result_path, ec).parent_path(), ec);
  if (ec || result_folder != folder) return 4;

  std::optional<std::string> error;
  for (const auto& op : job->ops)
    if (!is_plugin_destination(op.dst)) {
      error = "destino fora das pastas de plug-ins: " + op.dst.string();
      break;
    }
  if (!error) error = apply_file_ops(job->ops);
  write_result(folder, name, error ? *error : "ok");
  return error ? 1 : 0;
}

}  // namespace vrn
