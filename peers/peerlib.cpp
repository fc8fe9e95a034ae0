/*
 * Starts child programs tied to the life of the calling process, feeds it scripted behaviour from
 * a scenario file, and records what it did. Scenario text becomes rules that are filtered once, at
 * construction, so later lookups see just those for this run. run and run_ffmpeg both rest on
 * spawn: they drain the two pipes to their end and only then wait for the exit code. Output and
 * log records go straight to descriptors, so leaving through _Exit drops no buffered text.
 * Leftovers passes paths over a pipe to a forked watcher, which takes the end of that pipe as the
 * end of this process.
 */
#include "peerlib.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace peer {

namespace {

// Dropping "\r" as well lets a scenario file with CRLF line ends parse like one with plain "\n".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// A pipe may take only part of the data, so the loop goes on from where the last write stopped. An
// error other than EINTR drops the rest without telling the caller.
void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= size_t(w);
  }
}

}  // namespace

std::vector<std::string> Rule::words() const {
  std::vector<std::string> out;
  std::istringstream in(arg);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// strtoll stops at the first character that is no digit, so "250 ms" gives 250, while "ms" or a
// value out of range gives the fallback. errno is cleared first because strtoll sets it on
// overflow but does not reset it on success.
long long Rule::number(long long fallback) const {
  if (arg.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(arg.c_str(), &end, 10);
  if (errno || end == arg.c_str()) return fallback;
  return v;
}

std::vector<Rule> parse_scenario(const std::string& text) {
  std::vector<Rule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    Rule r;
    size_t at = t.find(" @");
    // The condition is cut off before the words are split, so it may hold spaces itself. "render
    // fail 3 @clip.mov" leaves when = "clip.mov" and "render fail 3", which then gives verb
    // "render", action "fail" and arg "3".
    if (at != std::string::npos) {
      r.when = t.substr(at + 2);
      t = trim(t.substr(0, at));
    }
    size_t sp = t.find_first_of(" \t");
    r.verb = t.substr(0, sp);
    if (sp == std::string::npos) continue;  // a verb alone says nothing
    t = trim(t.substr(sp));
    sp = t.find_first_of(" \t");
    r.action = t.substr(0, sp);
    if (sp != std::string::npos) r.arg = trim(t.substr(sp));
    rules.push_back(std::move(r));
  }
  return rules;
}

Scenario::Scenario(std::string verb, const std::vector<std::string>& argv)
    : Scenario(std::move(verb), argv, [] {
        const char* path = std::getenv("VRN_PEER_SCENARIO");
        if (!path || !*path) return std::string();
        return read_file(path).value_or("");
      }()) {}

// A rule with a condition needs its text inside at least one argument; a match spread over two
// arguments does not count.
Scenario::Scenario(std::string verb, const std::vector<std::string>& argv, const std::string& text) {
  for (auto& r : parse_scenario(text)) {
    if (r.verb != "*" && r.verb != verb) continue;
    if (!r.when.empty()) {
      bool hit = false;
      for (const auto& a : argv) hit = hit || a.find(r.when) != std::string::npos;
      if (!hit) continue;
    }
    rules_.push_back(std::move(r));
  }
}

// The pointer leads into rules_, so it must not outlive the Scenario. File order decides between
// rules with the same action.
const Rule* Scenario::find(const std::string& action) const {
  for (const auto& r : rules_)
    if (r.action == action) return &r;
  return nullptr;
}

namespace {
// Each call opens the file anew, so the lock also keeps threads of one process apart, and a record
// that takes several writes stays in one piece.
void append_log(const std::string& line) {
  const char* path = std::getenv("VRN_PEER_LOG");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Several peers (and their parallel runs) may share one log.
  ::flock(fd, LOCK_EX);
  std::string rec = line + "\n";
  write_all(fd, rec.data(), rec.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
}
}  // namespace

// Arguments and paths may hold bytes that are not UTF-8, on which the default dump throws; replace
// writes U+FFFD instead. The indent of -1 keeps the record on one line.
void log_record(const Json& record) {
  append_log(record.dump(-1, ' ', false, Json::error_handler_t::replace));
}
void log_record(const OJson& record) {
  append_log(record.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

void log_call(const std::string& tool, const std::vector<std::string>& argv, OJson extra) {
  OJson rec;
  rec["tool"] = tool;
  rec["argv"] = argv;
  // A member of extra named "tool" or "argv" overwrites the value set above.
  for (auto& [k, v] : extra.items()) rec[k] = v;
  log_record(rec);
}

void say(const std::string& line) {
  std::string l = line + "\n";
  write_all(1, l.data(), l.size());
}

void say_raw(const std::string& bytes) { write_all(1, bytes.data(), bytes.size()); }

// _Exit runs no destructors. A Leftovers still works then, because the kernel closes its pipe and
// the watcher sees the end of input.
void fail(const std::string& text, int code) {
  say("error " + text);
  std::_Exit(code);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) {
    // High half first: 0x3f gives 3 and then 15, so "3f".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_file(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? sha256_hex(*bytes) : "";
}

// An empty file gives an empty string, not nullopt, so callers can tell it from one that does not
// open.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file_atomic(const fs::path& path, const std::string& bytes) {
  // The temporary file sits in the same folder so that the rename stays within one file system,
  // and the process id in its name keeps parallel peers from writing to the same one.
  fs::path tmp = path;
  tmp += ".peer-" + std::to_string(::getpid()) + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename puts the file under
    // its final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// The status pipe tells whether exec worked. Its write end is close-on-exec, so a successful exec
// closes it and the parent reads 0 bytes; a failed chdir or exec sends errno through it first. The
// call therefore returns only once the outcome is known.
Proc spawn(const std::vector<std::string>& argv, const SpawnOpts& opts) {
  Proc p;
  if (argv.empty()) return p;
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  if (opts.capture_out && ::pipe2(out, O_CLOEXEC) != 0) return p;
  if (opts.capture_err && ::pipe2(err, O_CLOEXEC) != 0) return p;
  if (::pipe2(status, O_CLOEXEC) != 0) return p;
  // Built before the fork: the child of a peer with threads of its own only
  // execs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(127);  // the peer died before the line above
    // Copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 survive the exec
    // while the original pipe ends close.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(opts.capture_out ? out[1] : devnull, 1);
    ::dup2(opts.capture_err ? err[1] : devnull, 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) {
      int e = errno;
      write_all(status[1], reinterpret_cast<char*>(&e), sizeof e);
      std::_Exit(127);
    }
    ::execvp(args[0], args.data());
    int e = errno;
    write_all(status[1], reinterpret_cast<char*>(&e), sizeof e);
    std::_Exit(127);
  }
  ::close(status[1]);
  // While the parent held a write end, reading the matching pipe would never reach its end.
  if (opts.capture_out) ::close(out[1]);
  if (opts.capture_err) ::close(err[1]);
  if (pid < 0) {
    ::close(status[0]);
    if (opts.capture_out) ::close(out[0]);
    if (opts.capture_err) ::close(err[0]);
    return p;
  }
  int e = 0;
  ssize_t n;
  do n = ::read(status[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // The child is reaped here, since the caller gets no pid to wait for.
  if (n > 0) {  // exec failed
    ::waitpid(pid, nullptr, 0);
    if (opts.capture_out) ::close(out[0]);
    if (opts.capture_err) ::close(err[0]);
    // Set after the calls above, which may change errno; run_ffmpeg_keys turns it into its error
    // text.
    errno = e;
    return p;
  }
  p.pid = pid;
  p.out = opts.capture_out ? out[0] : -1;
  p.err = opts.capture_err ? err[0] : -1;
  return p;
}

// A line may be split over reads, so the unfinished part stays in buf. Chunks "fra" and
// "me=3\nfps" give "frame=3" and keep "fps" for the next round, or for the call after the loop if
// the stream ends there.
void read_lines(int fd, const std::function<void(const std::string&)>& on_line) {
  if (fd < 0) return;
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t start = 0, nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      std::string line = buf.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(line);
      start = nl + 1;
    }
    // Erased once per chunk rather than per line, so many short lines do not shift the buffer each
    // time.
    buf.erase(0, start);
  }
  if (!buf.empty()) on_line(buf);
  ::close(fd);
}

// A stream that ends partway gives false, with the bytes read so far already in buf.
bool read_exact(int fd, void* buf, size_t size) {
  auto* at = static_cast<char*>(buf);
  size_t got = 0;
  while (got < size) {
    ssize_t r = ::read(fd, at + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  if (fd < 0) return out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, size_t(n));
  }
  ::close(fd);
  return out;
}

// A child killed by SIGKILL (9) gives 137. The result is -1 when waitpid fails, as for a child
// already reaped.
int wait_proc(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

RunResult run(const std::vector<std::string>& argv, const SpawnOpts& opts_in) {
  SpawnOpts opts = opts_in;
  opts.capture_out = true;
  opts.capture_err = true;
  RunResult r;
  Proc p = spawn(argv, opts);
  if (p.pid < 0) return r;
  // Standard error on a thread of its own, so neither pipe can fill and stall.
  std::thread t([&] { r.err = read_all(p.err); });
  // The reader thread alone touches r.err until the join; this thread fills r.out meanwhile.
  r.out = read_all(p.out);
  t.join();
  r.code = wait_proc(p.pid);
  return r;
}

int run_ffmpeg(const std::vector<std::string>& args, const std::function<void(long long)>& on_frame,
               const fs::path& cwd, std::string* err_tail) {
  return run_ffmpeg_keys(
      args,
      [&](const std::string& key, const std::string& value) {
        if (key == "frame" && on_frame) on_frame(std::atoll(value.c_str()));
      },
      cwd, err_tail);
}

int run_ffmpeg_keys(const std::vector<std::string>& args,
                    const std::function<void(const std::string&, const std::string&)>& on_key,
                    const fs::path& cwd, std::string* err_tail) {
  // The progress report takes standard output, so args must not send media there.
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostats", "-progress", "pipe:1", "-stats_period", "0.2"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOpts opts;
  opts.cwd = cwd;
  opts.capture_out = true;
  opts.capture_err = true;
  Proc p = spawn(argv, opts);
  if (p.pid < 0) {
    if (err_tail) *err_tail = std::string("ffmpeg: ") + std::strerror(errno);
    return -1;
  }
  // Logged after spawn has returned a pid, so a failed start leaves no record.
  log_record(Json{{"ffmpeg", p.pid}});
  std::string err;
  std::thread t([&] {
    read_lines(p.err, [&](const std::string& l) {
      err += l + "\n";
      // Cuts by bytes, not lines, so the kept tail may begin in the middle of a line.
      if (err.size() > 65536) err.erase(0, err.size() - 65536);
    });
  });
  read_lines(p.out, [&](const std::string& l) {
    // Split at the first "=", so a value may contain more of them.
    size_t eq = l.find('=');
    if (eq != std::string::npos && on_key) on_key(l.substr(0, eq), l.substr(eq + 1));
  });
  t.join();
  int code = wait_proc(p.pid);
  if (err_tail) *err_tail = err;
  return code;
}

namespace {
// Removes a file or a folder tree; a folder that something is still writing
// into (an ffmpeg killed a moment ago) is tried again for a while.
void remove_path(const fs::path& p) {
  // At most 100 tries with 20 ms between them, about two seconds, then it gives up.
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    fs::remove_all(p, ec);
    // symlink_status does not follow links, so a dangling link still counts as present.
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    sleep_ms(20);
  }
}

// The watcher: reads records ended by a NUL byte (a path may hold any other
// byte): "+<path>" (add) and "k" (keep: exit); at the end of its input (the
// peer has ended) it removes what it was given.
[[noreturn]] void watch(int fd) {
  std::vector<std::string> paths;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = pending.find('\0')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Leaves at once, so paths received earlier stay too.
      if (line == "k") std::_Exit(0);
      if (!line.empty() && line[0] == '+') paths.push_back(line.substr(1));
    }
  }
  for (const auto& p : paths) remove_path(p);
  std::_Exit(0);
}
}  // namespace

Leftovers::Leftovers() {
  int fds[2];
  // Close-on-exec matters here: a child started later that inherited the write end would hide the
  // end of this process from the watcher.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing of the peer's stays open here: the launcher reads the peer's
    // output to its end, which must not wait for this process.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    // This also closes the watcher's own copy of the write end; with it open, its read would never
    // report the end of input.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != fds[0]) ::close(fd);
    watch(fds[0]);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  pipe_ = fds[1];
  watcher_ = pid;
}

Leftovers::~Leftovers() {
  // Closing comes first because the watcher runs until its input ends; waiting before that would
  // block forever unless keep() had been called.
  if (pipe_ >= 0) ::close(pipe_);
  if (watcher_ > 0) wait_proc(watcher_);
}

void Leftovers::add(const fs::path& path) {
  // Made absolute now, because the peer may change its working directory after the watcher was
  // forked.
  std::string line = "+" + fs::absolute(path).string();
  line += '\0';
  if (pipe_ >= 0) write_all(pipe_, line.data(), line.size());
}

void Leftovers::keep() {
  // The length is given because the record includes its closing NUL. The watcher exits on it, so
  // every add() must come before.
  if (pipe_ >= 0) write_all(pipe_, "k\0", 2);
}

void hang() {
  for (;;) ::pause();
}

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A missing or unreadable scenario file yields no rules, so it ends the wait as well.
void hold_while(const std::string& verb, const std::vector<std::string>& argv, const std::string& action) {
  while (Scenario(verb, argv).has(action)) sleep_ms(20);
}

std::string program_name(const char* argv0) {
  std::string name = fs::path(argv0 ? argv0 : "").filename().string();
  for (const char* suffix : {".exe", ".EXE"}) {
    size_t n = std::strlen(suffix);
    // The strict comparison keeps a program named just ".exe" from ending up with an empty name.
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
  }
  return name;
}

std::string shown_name(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte
    // such as 0x80 gives 0 and counts as broken.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= name.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // No overlong forms, surrogates or code points past U+10FFFF.
      const unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if ((len == 2 && c < 0xC2) || (len == 3 && c == 0xE0 && d < 0xA0) || (len == 3 && c == 0xED && d >= 0xA0) ||
          (len == 4 && c == 0xF0 && d < 0x90) || (len == 4 && (c > 0xF4 || (c == 0xF4 && d >= 0x90))))
        ok = false;
    }
    if (ok) {
      out.append(name, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so valid text after a broken byte survives: in "a\xE9b" the
      // 0xE9 announces three bytes, finds too few, and is replaced, while "b" is kept.
      ++i;
    }
  }
  return out;
}

}  // namespace peer
