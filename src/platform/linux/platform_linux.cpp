#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/process.h"

namespace vrn::platform {

namespace {
fs::path non_empty_env_or(const char* name, const fs::path& fallback) {
  auto v = env_var(name);
  if (v && !v->empty()) return fs::path(*v);
  return fallback;
}

fs::path home() {
  auto h = env_var("HOME");
  return h && !h->empty() ? fs::path(*h) : fs::path("/");
}

// XDG_VIDEOS_DIR from user-dirs.dirs: "$HOME/<folder>" or an absolute path,
// in double quotes; none when the file or the line is missing (the desktop
// then has no videos folder of its own).
std::optional<fs::path> xdg_videos() {
  auto cfg = env_var("XDG_CONFIG_HOME");
  const fs::path file = (cfg && !cfg->empty() ? fs::path(*cfg) : home() / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_VIDEOS_DIR=\"";
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
    std::string v = line.substr(at + key.size());
    auto end = v.find('"');
    if (end == std::string::npos) continue;
    v.resize(end);
    if (v == "$HOME" || v == "$HOME/") return home();
    if (v.starts_with("$HOME/")) return home() / v.substr(6);
    if (v.starts_with("/")) return fs::path(v);
  }
  return std::nullopt;
}
}  // namespace

size_t utf8_sequence_at(std::string_view s, size_t i, size_t* bad) {
  // Well-formed only: no overlong forms, no surrogates, nothing past U+10FFFF.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (bad) *bad = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    if (bad) *bad = k + 1;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

fs::path known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::LocalAppData:
      return non_empty_env_or("LOCALAPPDATA", non_empty_env_or("XDG_DATA_HOME", home() / ".local/share"));
    case KnownFolder::RoamingAppData:
      return non_empty_env_or("APPDATA", non_empty_env_or("XDG_CONFIG_HOME", home() / ".config"));
    case KnownFolder::ProgramFiles:
      return non_empty_env_or("ProgramW6432", "/opt");
    case KnownFolder::SystemRoot:
      return non_empty_env_or("SystemRoot", "/");
    case KnownFolder::Temp:
      return non_empty_env_or("TEMP", non_empty_env_or("TMP", non_empty_env_or("TMPDIR", "/tmp")));
    case KnownFolder::Runtime:
      return non_empty_env_or("XDG_RUNTIME_DIR", known_folder(KnownFolder::Temp));
    case KnownFolder::Videos: {
      std::error_code ec;
      auto v = xdg_videos();
      return v && fs::is_directory(*v, ec) ? *v : home();
    }
    case KnownFolder::Home:
      return home();
  }
  return {};
}

std::string_view exe_suffix() { return ""; }
std::string_view platform_name() { return "linux"; }

fs::path current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::string os_error_text(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

namespace {
// True when the process was started with `entry` ("NAME=value") in its
// environment; unreadable environments (other users' processes) never match.
bool started_with(int64_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string var;
  while (std::getline(in, var, '\0'))
    if (var == entry) return true;
  return false;
}

// The processes of the scope set by VRN_PROCESS_SCOPE (see platform.h); the
// whole list when it is unset or holds no process id.
std::vector<ProcessInfo> limit_to_scope(std::vector<ProcessInfo> all) {
  auto v = env_var("VRN_PROCESS_SCOPE");
  if (!v || v->empty() || v->size() > 18 || v->find_first_not_of("0123456789") != std::string::npos) return all;
  const int64_t root = std::stoll(*v);
  const std::string tag = "VRN_PROCESS_SCOPE=" + *v;
  std::unordered_map<int64_t, int64_t> parent;
  for (const auto& p : all) parent[p.pid] = p.parent;
  auto descends = [&](int64_t pid) {
    // Bounded walk: the table is a snapshot, so a cycle read across a pid's
    // reuse must not loop.
    for (size_t steps = 0; pid > 0 && steps <= parent.size(); ++steps) {
      if (pid == root) return true;
      auto it = parent.find(pid);
      if (it == parent.end()) return false;
      pid = it->second;
    }
    return false;
  };
  std::vector<ProcessInfo> out;
  for (auto& p : all)
    if (descends(p.pid) || started_with(p.pid, tag)) out.push_back(std::move(p));
  return out;
}
}  // namespace

std::vector<ProcessInfo> process_snapshot() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info;
    info.pid = std::stoll(name);
    // The executable's own file name: a copy renamed to a host's name counts
    // as that host, as on Windows. Fall back to argv[0] for processes whose
    // exe link we may not read.
    std::error_code lec;
    fs::path exe = fs::read_symlink(it->path() / "exe", lec);
    if (!lec) {
      std::string f = exe.filename().string();
      const std::string deleted = " (deleted)";
      if (f.size() > deleted.size() && f.ends_with(deleted)) f.resize(f.size() - deleted.size());
      info.name = f;
    } else {
      std::ifstream cmd(it->path() / "cmdline", std::ios::binary);
      std::string arg0;
      std::getline(cmd, arg0, '\0');
      if (arg0.empty()) continue;
      info.name = fs::path(arg0).filename().string();
    }
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (std::getline(stat, line)) {
      auto close = line.rfind(')');
      if (close != std::string::npos) {
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        rest >> state >> info.parent;
        if (state == "Z") continue;
      }
    }
    out.push_back(std::move(info));
  }
  return limit_to_scope(std::move(out));
}

bool pid_alive(int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

int64_t current_pid() { return static_cast<int64_t>(::getpid()); }

std::optional<uint64_t> process_start_time(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The fields after the name, which may hold blanks and brackets itself:
  // the state is the first, the start time the twentieth.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 1; i <= 20 && rest >> field; ++i) {
    if (i == 1 && (field == "Z" || field == "X")) return std::nullopt;
    if (i == 20) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
      if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

namespace {
// True when `name` is an executable file in one of PATH's folders.
bool found_in_path(const std::string& name) {
  auto path = env_var("PATH");
  if (!path) return false;
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    fs::path dir = end > start ? fs::path(path->substr(start, end - start)) : fs::path(".");
    if (::access((dir / name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

namespace {
std::optional<std::vector<std::string>>& handed_environment() {
  static std::optional<std::vector<std::string>> env;
  return env;
}

// The value of NAME in NAME=value entries.
std::optional<std::string> entry(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& kv : env)
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
      return kv.substr(name.size() + 1);
  return std::nullopt;
}

// The user's home folder as their environment names it, else as the system
// knows the user.
fs::path home_in(const std::optional<std::string>& named) {
  std::error_code ec;
  if (named && !named->empty() && fs::is_directory(*named, ec)) return *named;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && fs::is_directory(pw->pw_dir, ec))
    return pw->pw_dir;
  return "/";
}
}  // namespace

void take_user_environment() {
  auto named = env_var("VRN_USER_ENV_FD");
  if (!named) return;
  ::unsetenv("VRN_USER_ENV_FD");
  int fd = -1;
  auto [end, ec] = std::from_chars(named->data(), named->data() + named->size(), fd);
  struct stat st {};
  // A terminal or a socket is nothing handed over: reading it would wait on the user.
  if (ec != std::errc() || end != named->data() + named->size() || fd < 3 || ::fstat(fd, &st) != 0 ||
      !(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)))
    return;
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, size_t(n));
  }
  ::close(fd);
  std::vector<std::string> env;
  size_t at = 0;
  while (at < all.size()) {
    size_t nul = all.find('\0', at);
    if (nul == std::string::npos) nul = all.size();
    std::string kv = all.substr(at, nul - at);
    if (kv.find('=') != std::string::npos && kv.front() != '=') env.push_back(std::move(kv));
    at = nul + 1;
  }
  handed_environment() = std::move(env);
}

const std::optional<std::vector<std::string>>& user_environment() { return handed_environment(); }

std::optional<std::string> shell_open(const std::string& target) {
  // The desktop's opener comes with xdg-utils; without it nothing can show a
  // folder or an address, which the user is told in words, not as a bare
  // "No such file or directory".
  if (!found_in_path("xdg-open"))
    return "Não há programa para abrir pastas e endereços neste computador: instale o pacote xdg-utils.";
  std::string err;
  SpawnOptions opts;
  opts.pipe_stdout = false;
  opts.stderr_mode = SpawnOptions::Stderr::Discard;
  // The opener may become the file manager or the browser itself: the
  // user's, not the program's. It runs apart, so neither the end of the
  // program nor a Ctrl-C in the terminal it was started from takes it along,
  // with the user's environment (no variable a launcher set for the program,
  // the local session's mark and keys among them) and in the user's home
  // folder, as what the user opens from their desktop would.
  opts.apart = true;
  if (const auto& user = user_environment()) {
    // Shown on the program's own display, which nobody sees, it would end
    // with that display; the user is told where it leads instead.
    if (!entry(*user, "DISPLAY") && !entry(*user, "WAYLAND_DISPLAY")) {
      const std::string words =
          "Não há tela sua onde abrir isto: a janela está numa tela virtual que só ela usa. Abra você mesmo: " + target;
      std::fprintf(stderr, "varnotto: %s\n", words.c_str());
      std::fflush(stderr);
      return words;
    }
    opts.base_env = *user;
    opts.cwd = home_in(entry(*user, "HOME"));
  } else {
    opts.env_remove = {"VRN_SESSION_OF"};
    opts.cwd = home_in(env_var("HOME"));
  }
  // A shell started from there takes PWD for where it is when PWD names it.
  opts.env = {{"PWD", opts.cwd.string()}};
  auto child = spawn({"xdg-open", target}, opts, &err);
  if (!child) return err;
  return std::nullopt;
}

}  // namespace vrn::platform
