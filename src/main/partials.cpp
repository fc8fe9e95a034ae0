#include "main/partials.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include "main/helpers.h"
#include "platform/platform.h"

namespace vrn {

namespace {

// The folder of the runs' lists in the data folder.
constexpr const char* kListsFolder = "parciais";

struct Ledger {
  std::mutex mu;
  std::set<std::string> live;  // noted and not yet gone
  bool ending = false;
  int list_fd = -1;            // this run's list, once the window mode started it
  fs::path list;
};
Ledger& ledger() {
  static Ledger* l = new Ledger();  // outlives every thread that may still note at exit
  return *l;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A file goes; a folder goes with everything in it; a link is only unlinked.
void remove_partial(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) fs::remove_all(p, ec);
  else ::unlink(p.c_str());
}

// A list's name: "<pid>-<start time>".
std::optional<std::pair<int64_t, uint64_t>> list_owner(const std::string& name) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  int64_t pid = 0;
  uint64_t start = 0;
  const char* b = name.data();
  auto [p1, e1] = std::from_chars(b, b + dash, pid);
  auto [p2, e2] = std::from_chars(b + dash + 1, b + name.size(), start);
  if (e1 != std::errc() || p1 != b + dash || e2 != std::errc() || p2 != b + name.size() || pid <= 0)
    return std::nullopt;
  return std::make_pair(pid, start);
}

bool ended(int64_t pid, uint64_t start) {
  auto now = platform::process_start_time(pid);
  return !now || *now != start;
}

// The paths a list still names. Each entry is "+" (noted) or "-" (gone)
// followed by the path and a NUL (a path holds none, and may hold line
// breaks); an entry cut short by a kill is dropped.
std::set<std::string> list_entries(const fs::path& list) {
  std::set<std::string> out;
  auto text = read_file(list);
  if (!text) return out;
  size_t start = 0;
  for (size_t nul; (nul = text->find('\0', start)) != std::string::npos; start = nul + 1) {
    if (nul <= start + 1) continue;
    std::string path = text->substr(start + 1, nul - start - 1);
    if ((*text)[start] == '+') out.insert(std::move(path));
    else if ((*text)[start] == '-') out.erase(path);
  }
  return out;
}

std::string entry(char kind, const std::string& path) { return kind + path + std::string(1, '\0'); }

std::string key_of(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

// Signals that end the program and that it can catch: the byte of the
// signal's number goes down a pipe to a thread that removes the partials.
int g_signal_pipe[2] = {-1, -1};
pid_t g_program = 0;

void on_ending_signal(int sig) {
  // A process forked from the program and not yet replaced by its program
  // ends as it would have.
  if (::getpid() != g_program) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void catch_ending_signals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  g_program = ::getpid();
  std::thread([] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    const int sig = b;
    end_partial_files();
    // Ends the program as the signal would have: its status tells the signal.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

bool own_partial_name(const fs::path& path, int64_t pid) {
  const std::string name = path.filename().string();
  // "<name>.<marker>-<pid>-<n>", then nothing or the target's extension.
  for (std::string_view marker : {".parcial-", ".tmp-"}) {
    const std::string key = std::string(marker) + std::to_string(pid) + "-";
    for (size_t at = name.find(key); at != std::string::npos; at = name.find(key, at + 1)) {
      if (at == 0) continue;
      size_t i = at + key.size(), digits = i;
      while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
      if (i > digits && (i == name.size() || name[i] == '.')) return true;
    }
  }
  // A package's download twin: <data>/downloads/<slug>/<version>.partial.
  if (name.size() > 8 && name.ends_with(".partial") && path.is_absolute()) {
    const fs::path downloads = fs::path(key_of(data_dir() / "downloads"));
    if (path.lexically_normal().parent_path().parent_path() == downloads) return true;
  }
  return false;
}

std::vector<fs::path> sweep_partials_of_ended_runs(const fs::path& folder, const fs::path& self) {
  struct List {
    fs::path file;
    int64_t pid;
    std::set<std::string> entries;
  };
  std::vector<List> ended_lists;
  std::set<std::string> kept;  // noted by runs still going
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (!self.empty() && file == self) continue;
    auto owner = list_owner(file.filename().string());
    if (!owner) continue;
    auto entries = list_entries(file);
    if (ended(owner->first, owner->second)) {
      ended_lists.push_back({file, owner->first, std::move(entries)});
    } else {
      kept.insert(entries.begin(), entries.end());
    }
  }
  std::vector<fs::path> removed;
  for (const auto& l : ended_lists) {
    for (const auto& e : l.entries) {
      const fs::path p(e);
      if (kept.count(e) || !own_partial_name(p, l.pid)) continue;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      remove_partial(p);
      removed.push_back(p);
    }
    ::unlink(l.file.c_str());
  }
  return removed;
}

bool note_partial(const fs::path& path) {
  const std::string key = key_of(path);
  Ledger& l = ledger();
  std::lock_guard lk(l.mu);
  if (l.ending) return false;
  if (!l.live.insert(key).second) return true;
  // Written before the partial exists: a kill right after its making still
  // finds it named. A list that cannot be written costs only the sweep.
  if (l.list_fd >= 0) (void)write_all(l.list_fd, entry('+', key));
  return true;
}

void forget_partial(const fs::path& path) {
  const std::string key = key_of(path);
  Ledger& l = ledger();
  std::lock_guard lk(l.mu);
  if (!l.live.erase(key) || l.list_fd < 0) return;
  // Nothing left to name: the list starts over, so it never grows with the
  // run's many small files. Otherwise the name is struck out: it may be a
  // file that was there before (a name that was taken), never to be removed.
  if (l.live.empty()) (void)!::ftruncate(l.list_fd, 0);
  else (void)write_all(l.list_fd, entry('-', key));
}

PartialBeside open_partial_beside(const fs::path& target, std::string_view marker, std::string_view suffix,
                                  unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  PartialBeside r;
  for (;;) {
    fs::path p = target;
    p += "." + std::string(marker) + "-" + std::to_string(platform::current_pid()) + "-" +
         std::to_string(counter++) + std::string(suffix);
    if (!note_partial(p)) {
      r.error = "o Varnotto está fechando";
      return r;
    }
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) {
      r.fd = fd;
      r.path = std::move(p);
      return r;
    }
    const int e = errno;
    forget_partial(p);
    if (e != EEXIST) {
      r.error = platform::os_error_text(e);
      return r;
    }
  }
}

void start_partial_files() {
  const fs::path folder = data_dir() / kListsFolder;
  const int64_t pid = platform::current_pid();
  const fs::path list = folder / (std::to_string(pid) + "-" +
                                  std::to_string(platform::process_start_time(pid).value_or(0)));
  (void)sweep_partials_of_ended_runs(folder, list);
  std::error_code ec;
  fs::create_directories(folder, ec);
  {
    Ledger& l = ledger();
    std::lock_guard lk(l.mu);
    l.list = list;
    l.list_fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // What was noted before the list existed is named in it too.
    if (l.list_fd >= 0)
      for (const auto& p : l.live) (void)write_all(l.list_fd, entry('+', p));
  }
  catch_ending_signals();
}

void end_partial_files() {
  Ledger& l = ledger();
  std::lock_guard lk(l.mu);
  if (l.ending) return;
  l.ending = true;
  const bool any = !l.live.empty();
  for (const auto& p : l.live) remove_partial(p);
  l.live.clear();
  if (l.list_fd >= 0) {
    ::close(l.list_fd);
    l.list_fd = -1;
    // A child still writing one of them as the program ends could make it
    // again: the list stays for the next start to check.
    if (!any) ::unlink(l.list.c_str());
  }
}

}  // namespace vrn
