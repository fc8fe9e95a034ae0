#include "ops/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "main/helpers.h"
#include "main/strict_json.h"
#include "ops/fd.h"
#include "ops/fingerprint.h"
#include "ops/paths.h"
#include "platform/elevate.h"
#include "platform/platform.h"

namespace vrn {

namespace {

std::string err_text(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

// The copy's temporary sibling: the extension replaced by "ovltmp".
fs::path temp_sibling(const fs::path& dst) {
  return dst.parent_path() / with_extension(dst.filename().native(), "ovltmp");
}

// Copies what `in` holds (a file whose status is `st`) to `dst`.
std::optional<std::string> copy_descriptor(int in, const struct stat& st, const fs::path& dst) {
  // Never writes through a link standing at the target. Only the permission
  // bits are kept: the elevated job must never make a set-id copy.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) return platform::last_os_error_text();
  std::optional<std::string> err;
  bool fallback = false;
  // Each call moves at most what was asked for, and may move less: go on
  // until the end of the source. Both offsets advance, so the plain copy
  // below can take over where this one stopped.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      fallback = true;
      break;
    }
    if (n < 0) err = platform::last_os_error_text();
    if (n <= 0) break;
  }
  if (fallback) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = platform::last_os_error_text();
        break;
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = platform::last_os_error_text();
          break;
        }
        done += w;
      }
      if (err) break;
    }
  }
  ::fchmod(out, st.st_mode & 0777);
  if (::close(out) != 0 && !err) err = platform::last_os_error_text();
  return err;
}

std::optional<std::string> copy_file_bytes(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return platform::last_os_error_text();
  struct stat st {};
  std::optional<std::string> err;
  if (::fstat(in, &st) != 0)
    err = platform::last_os_error_text();
  else
    err = copy_descriptor(in, st, dst);
  ::close(in);
  return err;
}

// ---- Sources read under the elevated job's rules ------------------------------

// A failure while reading a source: a refusal is the whole error text, a
// system error is shown after the paths of the copy.
struct SourceError {
  std::string text;
  bool refusal = false;
};

struct OpenSource {
  Fd fd;
  struct stat st {};
};

SourceError refused(const char* what, const fs::path& shown) { return {what + shown.string(), true}; }

// Opens `name` (in the folder `at`, or a whole path with AT_FDCWD) as the
// invoking user. The entry is looked at before it is opened, so that a FIFO
// or a device is never opened at all; the opened descriptor is checked again.
std::variant<OpenSource, SourceError> open_source(const SourceRules& rules, int at, const char* name,
                                                  const fs::path& shown) {
  auto as_user = rules.user.act();
  if (!as_user.ok()) return refused("origem sem permissão de leitura para o usuário: ", shown);
  auto failed = [&]() -> SourceError {
    int e = errno;
    if (e == EACCES || e == EPERM) return refused("origem sem permissão de leitura para o usuário: ", shown);
    if (e == ELOOP) return refused("origem é um link: ", shown);
    return {platform::os_error_text(e), false};
  };
  auto kind = [&](const struct stat& st) -> std::optional<SourceError> {
    if (S_ISLNK(st.st_mode)) return refused("origem é um link: ", shown);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refused("origem não é um arquivo comum: ", shown);
    return std::nullopt;
  };
  OpenSource src;
  if (::fstatat(at, name, &src.st, AT_SYMLINK_NOFOLLOW) != 0) return failed();
  if (auto e = kind(src.st)) return *e;
  int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (S_ISDIR(src.st.st_mode) ? O_DIRECTORY : 0);
  src.fd = Fd(::openat(at, name, flags));
  if (src.fd.get() < 0) return failed();
  if (::fstat(src.fd.get(), &src.st) != 0) return failed();
  if (auto e = kind(src.st)) return *e;
  return src;
}

// The names in an open folder, read through a descriptor of its own.
std::variant<std::vector<std::string>, SourceError> folder_names(int dir) {
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    int e = errno;
    if (own >= 0) ::close(own);
    return SourceError{platform::os_error_text(e), false};
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e) return SourceError{platform::os_error_text(e), false};
  return names;
}

std::optional<SourceError> copy_source(const SourceRules& rules, int at, const char* name, const fs::path& shown,
                                       const fs::path& dst) {
  auto opened = open_source(rules, at, name, shown);
  if (auto* e = std::get_if<SourceError>(&opened)) return *e;
  auto& src = std::get<OpenSource>(opened);
  if (!S_ISDIR(src.st.st_mode)) {
    if (auto e = copy_descriptor(src.fd.get(), src.st, dst)) return SourceError{*e, false};
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return SourceError{err_text(ec), false};
  auto names = folder_names(src.fd.get());
  if (auto* e = std::get_if<SourceError>(&names)) return *e;
  for (const auto& n : std::get<std::vector<std::string>>(names))
    if (auto e = copy_source(rules, src.fd.get(), n.c_str(), shown / n, dst / n)) return e;
  return std::nullopt;
}

// The files below an open source folder with their fingerprints, read under
// the same rules as its copy.
bool source_files(const SourceRules& rules, int dir, const std::string& rel,
                  std::vector<std::pair<std::string, std::string>>& out) {
  auto names = folder_names(dir);
  if (!std::holds_alternative<std::vector<std::string>>(names)) return false;
  for (const auto& n : std::get<std::vector<std::string>>(names)) {
    std::string sub = rel.empty() ? n : rel + "/" + n;
    auto opened = open_source(rules, dir, n.c_str(), sub);
    if (!std::holds_alternative<OpenSource>(opened)) return false;
    auto& src = std::get<OpenSource>(opened);
    if (S_ISDIR(src.st.st_mode)) {
      if (!source_files(rules, src.fd.get(), sub, out)) return false;
      continue;
    }
    auto f = descriptor_fingerprint(src.fd.get());
    if (!f) return false;
    out.emplace_back(std::move(sub), std::move(*f));
  }
  return true;
}

std::optional<std::string> source_fingerprint(const SourceRules& rules, const fs::path& path) {
  auto opened = open_source(rules, AT_FDCWD, path.c_str(), path);
  if (!std::holds_alternative<OpenSource>(opened)) return std::nullopt;
  auto& src = std::get<OpenSource>(opened);
  if (!S_ISDIR(src.st.st_mode)) return descriptor_fingerprint(src.fd.get());
  std::vector<std::pair<std::string, std::string>> files;
  if (!source_files(rules, src.fd.get(), "", files)) return std::nullopt;
  return folder_fingerprint(std::move(files));
}

}  // namespace

bool in_prune_list(std::string_view name) {
  static constexpr std::string_view kPrune[] = {
      "Win64",           "Contents",           "Ombrevale",          "ZezeRera.ofx.bundle",
      "Vorideze.ofx.bundle", "Glomara.ofx.bundle", "Tessaro.ofx.bundle", "Striamo.ofx.bundle",
      "Kinetto.ofx.bundle",  "Zarazeradu.ofx.bundle",
  };
  for (auto n : kPrune)
    if (n == name) return true;
  return false;
}

std::optional<std::string> remove_path(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return err_text(ec);
  if (fs::is_directory(st))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
  if (ec) return err_text(ec);
  return std::nullopt;
}

std::optional<std::string> copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (fs::is_directory(src, ec)) {
    fs::create_directories(dst, ec);
    if (ec) return err_text(ec);
    fs::directory_iterator it(src, ec);
    if (ec) return err_text(ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return err_text(ec);
      std::error_code sec;
      auto st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_symlink(st) && fs::is_directory(it->path(), sec)) continue;  // never followed
      if (auto e = copy_tree(it->path(), dst / it->path().filename())) return e;
    }
    return std::nullopt;
  }
  return copy_file_bytes(src, dst);
}

std::optional<std::string> apply_file_ops(const std::vector<FileOp>& ops, const SourceRules* rules) {
  for (const auto& op : ops) {
    std::error_code ec;
    if (!op.src) {
      auto st = fs::symlink_status(op.dst, ec);
      if (!ec && fs::exists(st)) {
        if (auto e = remove_path(op.dst)) return op.dst.string() + ": " + *e;
      }
      fs::path folder = op.dst.parent_path();
      for (int i = 0; i < 3; ++i) {
        if (folder.empty() || folder == folder.root_path() || !in_prune_list(folder.filename().native())) break;
        if (::rmdir(folder.c_str()) != 0) break;  // not empty, or cannot be removed
        folder = folder.parent_path();
      }
      continue;
    }
    const fs::path& src = *op.src;
    fs::path parent = op.dst.parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return parent.string() + ": " + err_text(ec);
    }
    fs::path tmp = temp_sibling(op.dst);
    remove_path(tmp);
    if (rules) {
      if (auto e = copy_source(*rules, AT_FDCWD, src.c_str(), src, tmp))
        return e->refusal ? e->text : src.string() + " -> " + tmp.string() + ": " + e->text;
    } else if (auto e = copy_tree(src, tmp)) {
      return src.string() + " -> " + tmp.string() + ": " + *e;
    }
    auto st = fs::symlink_status(op.dst, ec);
    if (!ec && fs::is_directory(st)) fs::remove_all(op.dst, ec);
    if (::rename(tmp.c_str(), op.dst.c_str()) != 0) {
      auto e = platform::last_os_error_text();
      remove_path(tmp);
      return op.dst.string() + ": " + e + " (o programa está aberto?)";
    }
    auto a = rules ? source_fingerprint(*rules, src) : path_fingerprint(src);
    auto b = path_fingerprint(op.dst);
    if (!a || !b || *a != *b) return "verificação falhou em " + op.dst.string();
  }
  return std::nullopt;
}

std::string job_json_text(const std::vector<FileOp>& ops, const fs::path& result_path) {
  auto str = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\"ops\":[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i) out += ',';
    out += "{\"src\":";
    out += ops[i].src ? str(ops[i].src->string()) : "null";
    out += ",\"dst\":";
    out += str(ops[i].dst.string());
    out += '}';
  }
  out += "],\"result_path\":";
  out += str(result_path.string());
  out += '}';
  return out;
}

// ---- The launcher's side ----------------------------------------------------

namespace {

std::mutex g_job_mutex;  // one elevated job at a time in this process
std::mutex g_exe_mutex;
fs::path g_test_exe;

fs::path elevated_executable() {
  std::lock_guard lock(g_exe_mutex);
  return g_test_exe;
}

std::optional<std::string> write_new_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return platform::last_os_error_text();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = platform::last_os_error_text();
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return platform::last_os_error_text();
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// True when this process may change the folder's entries (add, rename,
// remove) with its own rights.
bool may_change_entries(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// True when this process may take away an entry (whose status is `entry`) of
// `folder`: a folder with the sticky bit keeps other users' entries.
bool may_take_away(const fs::path& folder, const struct stat& entry) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !may_change_entries(folder)) return false;
  if (!(st.st_mode & S_ISVTX)) return true;
  return entry.st_uid == ::geteuid() || st.st_uid == ::geteuid();
}

// True when a whole folder (never through links) can be emptied and removed.
bool may_empty_folder(const fs::path& folder) {
  if (!may_change_entries(folder)) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode) && !may_empty_folder(it->path())) return false;
  }
  return !ec;
}

// True when this process can already make the operation's every change with
// its own rights: put a copy in place (its nearest existing folder), replace
// or remove what stands at the destination, and prune the folders a removal
// empties.
bool may_apply_without_elevation(const FileOp& op) {
  if (!op.dst.is_absolute() || !op.dst.has_parent_path()) return false;
  const fs::path parent = op.dst.parent_path();
  fs::path existing = parent;
  std::error_code ec;
  while (!fs::exists(existing, ec)) {
    if (ec || !existing.has_parent_path() || existing == existing.parent_path()) return false;
    existing = existing.parent_path();
  }
  if (!fs::is_directory(existing, ec) || !may_change_entries(existing)) return false;
  struct stat st {};
  if (::lstat(op.dst.c_str(), &st) == 0) {
    if (!may_take_away(parent, st)) return false;
    if (S_ISDIR(st.st_mode) && !may_empty_folder(op.dst)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  if (op.src) return true;
  fs::path folder = parent;
  for (int i = 0; i < 3; ++i) {
    if (!folder.has_parent_path() || folder == folder.root_path() || !in_prune_list(folder.filename().native()))
      break;
    if (::lstat(folder.c_str(), &st) == 0 && !may_take_away(folder.parent_path(), st)) return false;
    folder = folder.parent_path();
  }
  return true;
}

}  // namespace

void set_elevated_executable_for_testing(const fs::path& exe) {
  std::lock_guard lock(g_exe_mutex);
  g_test_exe = exe;
}

std::optional<std::string> run_elevated_ops(const std::vector<FileOp>& ops) {
  if (ops.empty()) return std::nullopt;
  std::lock_guard job_lock(g_job_mutex);

  // Administrator rights only when a destination needs them: plug-in folders
  // the user may already change are changed without a prompt (the elevation
  // would also hand the work to a side that sees none of the user's
  // settings). The destinations keep the elevated side's rule. With the
  // rights already held, the job runs as always.
  if (!platform::has_admin_rights() &&
      std::all_of(ops.begin(), ops.end(), [](const FileOp& op) { return may_apply_without_elevation(op); })) {
    for (const auto& op : ops)
      if (!is_plugin_destination(op.dst)) return "destino fora das pastas de plug-ins: " + op.dst.string();
    return apply_file_ops(ops);
  }

  fs::path temp = platform::known_folder(platform::KnownFolder::Temp);
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return err_text(ec);
  // An unpredictable name made exclusively: nobody can prepare it in advance.
  std::string tmpl = (temp / ("varnotto-" + std::to_string(platform::current_pid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return platform::last_os_error_text();
  fs::path folder(tmpl);
  fs::path job = folder / "job.json";
  fs::path result = folder / "result.txt";
  if (auto e = write_new_file(job, job_json_text(ops, result))) return e;

  std::string why;
  std::optional<int> code;
  fs::path exe = elevated_executable();
  if (exe.empty())
    code = platform::run_self_elevated({"--elevated-op", job.string()}, &why);
  else
    code = platform::run_elevated(exe, {"--elevated-op", job.string()}, &why);
  // The job folder goes whatever the answer: a cancelled prompt must not
  // leave the list of paths behind in the temporary folder.
  auto text = code ? read_file(result) : std::nullopt;
  fs::remove_all(folder, ec);
  if (!code) return why;  // refused or cancelled, or why nobody could be asked, in words
  if (!text) return "o processo elevado não respondeu";
  std::string_view t = *text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (t == "ok") return std::nullopt;
  return *text;
}

}  // namespace vrn
