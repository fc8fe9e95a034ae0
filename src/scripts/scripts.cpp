/*
 * Carries scripts as data linked into the program, copies them into the script folders of the host
 * programs found on this machine, reports whether each copy still matches, and removes them again.
 * A row of the static table is looked up by id, script_targets() turns it into one destination per
 * host place, and state, install and uninstall each walk that list. Nothing is remembered between
 * calls: hosts are searched for and files read again each time, so the answers follow the disk.
 * File errors go back to the caller as the path plus the system's text.
 */
#include "scripts/scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ops/hosts.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn {

namespace embedded {
// The arrays are declared without a bound, so sizeof cannot measure them here; each length comes
// as a symbol of its own.
extern const char kVudazeduraz_jsx[];
extern const std::size_t kVudazeduraz_jsx_size;
extern const char kVudazeduraz_lua[];
extern const std::size_t kVudazeduraz_lua_size;
}  // namespace embedded

namespace {

std::string failure(const fs::path& p, int err) { return p.string() + ": " + platform::os_error_text(err); }

// Writes the whole text, replacing what was there. Error: the errno.
int write_all(const fs::path& p, std::string_view text) {
  // O_TRUNC empties the file before the first write, so a later failure leaves it short. That is
  // why scripts_install() points this at the temporary sibling and not at the script itself.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO instead of looping without
    // progress. The error is taken before close(), which could overwrite errno.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close(), so its result counts as well.
  return ::close(fd) == 0 ? 0 : errno;
}

// The whole file; none when it cannot be read. A folder in the script's
// place is unreadable as a file (read() refuses it), not an empty script.
std::optional<std::string> read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

const std::vector<EmbeddedScript>& script_table() {
  // Built once on first use and kept until the program ends, so the row pointers from
  // script_by_id() stay valid.
  static const std::vector<EmbeddedScript> table = {
      {"organizador", "Vudazeduraz", "1.0.0", "Vudazeduraz.jsx",
       std::string_view(embedded::kVudazeduraz_jsx, embedded::kVudazeduraz_jsx_size), "Vudazeduraz.lua",
       std::string_view(embedded::kVudazeduraz_lua, embedded::kVudazeduraz_lua_size)},
  };
  return table;
}

// `error` must not be null; it is written only when no row matches.
const EmbeddedScript* script_by_id(std::string_view id, std::string* error) {
  for (const auto& row : script_table())
    if (row.id == id) return &row;
  *error = "script desconhecido: " + std::string(id);
  return nullptr;
}

std::vector<ScriptTarget> script_targets(const EmbeddedScript& row) {
  std::vector<ScriptTarget> out;
  if (!row.ae_file.empty()) {
    for (const auto& ae : find_after_effects({})) {
      // With an empty panel path the target would be a bare file name, resolved against the
      // working directory.
      if (ae.panel_path.empty()) continue;
      out.push_back({ae.name, fs::path(ae.panel_path).parent_path() / row.ae_file, "ae", row.ae_text});
    }
  }
  if (!row.resolve_file.empty() && find_resolve({}).found) {
    if (auto dir = resolve_utility_dir())
      out.push_back({"DaVinci Resolve", *dir / row.resolve_file, "resolve", row.resolve_text});
  }
  return out;
}

std::string script_file_state(const fs::path& path, std::string_view text) {
  auto bytes = read_whole(path);
  if (!bytes) return "ausente";
  // An empty file is readable, so beside a non-empty script it counts as "desatualizado", not
  // "ausente".
  return *bytes == text ? "atualizado" : "desatualizado";
}

// Staying in the same folder lets rename() replace the script in one step; it cannot move a file
// across file systems.
fs::path script_temp_sibling(const fs::path& path) {
  return path.parent_path() / with_extension(path.filename().string(), "ovltmp");
}

OJson scripts_state() {
  OJson list = OJson::array();
  for (const auto& row : script_table()) {
    OJson entry;
    entry["id"] = row.id;
    entry["name"] = row.name;
    entry["version"] = row.version;
    // Set before the loop so that a script with no host found still shows an empty array.
    entry["hosts"] = OJson::array();
    for (const auto& t : script_targets(row)) {
      OJson h;
      h["host"] = t.host;
      h["kind"] = t.kind;
      h["state"] = script_file_state(t.path, t.text);
      entry["hosts"].push_back(std::move(h));
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// Stops at the first place that fails. Places handled before it keep the new script, and a
// repeated call simply writes them again.
Outcome scripts_install(std::string_view id) {
  std::string err;
  const EmbeddedScript* row = script_by_id(id, &err);
  if (!row) return Outcome::error(err);
  const auto targets = script_targets(*row);
  if (targets.empty()) return Outcome::error("Nenhum After Effects nem DaVinci Resolve encontrado.");
  std::string hosts;
  for (const auto& t : targets) {
    const fs::path folder = t.path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Outcome::error(failure(folder, ec.value()));
    // A host may be reading the script right now: it sees the old text or
    // the new one, never half of it.
    const fs::path tmp = script_temp_sibling(t.path);
    if (int e = write_all(tmp, t.text)) return Outcome::error(failure(tmp, e));
    if (::rename(tmp.c_str(), t.path.c_str()) != 0) {
      // Saved first, because unlink() may change errno.
      int e = errno;
      ::unlink(tmp.c_str());
      return Outcome::error(failure(t.path, e));
    }
    hosts += (hosts.empty() ? "" : ", ") + t.host;
  }
  return Outcome::value(Json(std::string(row->name) + " instalado em " + hosts +
                             ". Se o programa estiver aberto, feche e abra de novo."));
}

Outcome scripts_uninstall(std::string_view id) {
  std::string err;
  const EmbeddedScript* row = script_by_id(id, &err);
  if (!row) return Outcome::error(err);
  for (const auto& t : script_targets(*row)) {
    struct stat st;
    // lstat() looks at the name itself, so a link whose target is gone still counts as present and
    // is removed.
    if (::lstat(t.path.c_str(), &st) != 0) continue;  // nothing there
    if (::unlink(t.path.c_str()) != 0) return Outcome::error(failure(t.path, errno));
  }
  return Outcome::value(Json(std::string(row->name) + " removido."));
}

std::vector<CommandDef> scripts_commands() {
  // The argument name must match the one the lambdas pass to a.str().
  const std::vector<ArgSpec> id_arg = {{"id", ArgType::String}};
  return {
      {"scripts_state", Mode::Async, Work::Pool, {},
       [](const Args&, CallContext&) { return Outcome::value(scripts_state()); }},
      {"scripts_install", Mode::Async, Work::Pool, id_arg,
       [](const Args& a, CallContext&) { return scripts_install(a.str("id")); }},
      {"scripts_uninstall", Mode::Async, Work::Pool, id_arg,
       [](const Args& a, CallContext&) { return scripts_uninstall(a.str("id")); }},
  };
}

}  // namespace vrn
