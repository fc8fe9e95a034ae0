#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"

extern char** environ;

namespace vrn::platform {

struct Child::Impl {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  int status_code = 0;
  bool apart = false;
  int out_fd = -1;
  std::string out_buf;
  bool out_eof = false;
  std::thread err_reader;
  std::string err_text;
  std::mutex err_mu;

  int reap(bool block) {
    if (block) {
      // Wait without the lock, leaving the child a zombie, so that kill()
      // from another thread is never held up and never hits a reused pid.
      siginfo_t info;
      {
        std::lock_guard lk(mu);
        if (reaped) return status_code;
      }
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard lk(mu);
    if (reaped) return status_code;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return -1;
    reaped = true;
    status_code = (r > 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : 1;
    return status_code;
  }
  void join_err() {
    if (err_reader.joinable()) err_reader.join();
  }
  ~Impl() {
    if (out_fd >= 0) ::close(out_fd);
  }
};

namespace {

// A child is told to die with the program through its parent-death signal.
// Linux sends that signal when the thread that forked the child ends, not
// the process, and commands start children from pool threads that come and
// go (an idle blocking thread ends after a few seconds while the preview it
// started runs on). So every fork happens on this one thread, which lives as
// long as the process: a child then ends with the program and only with it.
//
// A process made by a fork without an exec (a test taking another user's
// rights) has none of its parent's threads: it gets a forker of its own.
class Forker {
 public:
  static Forker& instance() {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, &Forker::forget_in_child);
      return true;
    }();
    (void)registered;
    std::lock_guard lk(guard_);
    // Never destroyed: the thread waits on it until the process ends.
    if (!current_) current_ = new Forker();
    return *current_;
  }

  // fork() on the forker's thread; `in_child` runs in the new process and
  // must not return. -1 with errno set when there is no child.
  pid_t fork_with(const std::function<void()>& in_child) {
    if (!started_) {
      errno = start_error_;
      return -1;
    }
    std::lock_guard one(turn_);
    std::unique_lock lk(mu_);
    Request r{&in_child};
    request_ = &r;
    cv_.notify_all();
    cv_.wait(lk, [&] { return r.done; });
    errno = r.error;
    return r.pid;
  }

 private:
  struct Request {
    const std::function<void()>* in_child;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Forker() {
    // The thread takes no signal meant for the program, and it starts with
    // every signal blocked whichever thread asks first; children unblock
    // theirs before they run the program.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      start_error_ = e.code().value() ? e.code().value() : EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return request_ != nullptr; });
      Request& r = *request_;
      request_ = nullptr;
      lk.unlock();
      r.pid = ::fork();
      if (r.pid == 0) {
        (*r.in_child)();
        _exit(127);
      }
      r.error = errno;
      lk.lock();
      r.done = true;
      cv_.notify_all();
    }
  }

  // In a new process: the parent's forker has no thread here, and its
  // locks may have been held by a thread that is not here either.
  static void forget_in_child() {
    new (&guard_) std::mutex();
    current_ = nullptr;
  }

  static inline std::mutex guard_;  // constant-initialised: usable before any other start-up code
  static inline Forker* current_ = nullptr;

  bool started_ = false;
  int start_error_ = EAGAIN;
  std::mutex turn_;  // one request at a time
  std::mutex mu_;
  std::condition_variable cv_;
  Request* request_ = nullptr;
};

void close_all_from_3_on_exec() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < max && fd < 65536; ++fd) {
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}
}  // namespace

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts,
                             std::string* error) {
  if (argv.empty()) {
    if (error) *error = os_error_text(EINVAL);
    return nullptr;
  }
  // Everything the child touches is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<std::string_view> base;
  if (opts.base_env)
    base.assign(opts.base_env->begin(), opts.base_env->end());
  else
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  for (std::string_view kv : base) {
    auto named = [&](const std::string& k) {
      return kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=';
    };
    bool dropped = false;
    for (const auto& [k, v] : opts.env) dropped = dropped || named(k);
    for (const auto& k : opts.env_remove) dropped = dropped || named(k);
    if (!dropped) env_store.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& s : env_store) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::string cwd = opts.cwd.string();

  int exec_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    if (error) *error = last_os_error_text();
    return nullptr;
  }
  auto close_fd = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  auto fail = [&](int code) -> std::unique_ptr<Child> {
    close_fd(exec_pipe[0]);
    close_fd(exec_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
    if (error) *error = os_error_text(code);
    return nullptr;
  };
  if (opts.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  if (opts.stderr_mode == SpawnOptions::Stderr::Collect && pipe2(err_pipe, O_CLOEXEC) != 0)
    return fail(errno);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(errno);

  const pid_t parent = ::getpid();
  const bool apart = opts.apart;
  const bool ends_with_program = opts.ends_with_program && !apart;
  // Runs in the child, where only async-signal-safe calls are allowed.
  const std::function<void()> in_child = [&] {
    auto fail_in_child = [&](int e) {
      (void)!write(exec_pipe[1], &e, sizeof e);
      _exit(127);
    };
    if (ends_with_program) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);  // the program ended before the line above
    }
    if (apart) {
      // This process is the go-between: it leads a new session and ends as
      // soon as it has forked, so the program runs on in that session, no
      // leader of it (it can never take a terminal for its own) and with the
      // system for its parent. Its exec pipe stays open in the program until
      // the exec, so a failure there still reaches the caller.
      if (::setsid() < 0) fail_in_child(errno);
      pid_t p = ::_Fork();
      if (p < 0) fail_in_child(errno);
      if (p > 0) _exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_all_from_3_on_exec();
    if (opts.below_normal_priority) setpriority(PRIO_PROCESS, 0, 10);
    dup2(devnull, 0);
    dup2(opts.pipe_stdout ? out_pipe[1] : devnull, 1);
    if (opts.stderr_mode == SpawnOptions::Stderr::Collect) dup2(err_pipe[1], 2);
    else if (opts.stderr_mode == SpawnOptions::Stderr::Discard) dup2(devnull, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) fail_in_child(errno);
    signal(SIGPIPE, SIG_DFL);
    execvpe(cargv[0], cargv.data(), cenv.data());
    fail_in_child(errno);
  };
  pid_t pid = Forker::instance().fork_with(in_child);
  if (pid < 0) {
    int e = errno;
    ::close(devnull);
    return fail(e);
  }
  ::close(devnull);
  close_fd(exec_pipe[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  // The go-between has closed its end of the exec pipe by now: it ends at
  // once, whatever became of the program it started.
  int st = 0;
  if (apart || n == static_cast<ssize_t>(sizeof child_errno)) {
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) return fail(child_errno);

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->impl_ = std::make_shared<Child::Impl>();
  auto& impl = *child->impl_;
  impl.pid = pid;
  impl.apart = apart;
  if (apart) {
    impl.reaped = true;
    impl.status_code = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  impl.out_fd = out_pipe[0];
  if (err_pipe[0] >= 0) {
    int fd = err_pipe[0];
    size_t keep = opts.stderr_keep;
    auto state = child->impl_;
    // Drained on its own thread so a child that floods stderr never blocks
    // while we read its stdout.
    impl.err_reader = std::thread([fd, keep, state] {
      char buf[8192];
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        std::lock_guard lk(state->err_mu);
        state->err_text.append(buf, static_cast<size_t>(r));
        if (state->err_text.size() > keep * 2) state->err_text.erase(0, state->err_text.size() - keep);
      }
      ::close(fd);
      std::lock_guard lk(state->err_mu);
      if (state->err_text.size() > keep) state->err_text.erase(0, state->err_text.size() - keep);
    });
  }
  return child;
}

Child::~Child() {
  if (!impl_) return;
  auto impl = impl_;
  if (impl->out_fd >= 0) {
    ::close(impl->out_fd);
    impl->out_fd = -1;
  }
  // An apart child's go-between has ended, but the program it started may
  // hold the standard error we collect for as long as it runs.
  if (impl->reap(false) >= 0 && !(impl->apart && impl->err_reader.joinable())) {
    impl->join_err();
    return;
  }
  // Still running: leave it be, but make sure it never stays a zombie.
  std::thread([impl] {
    impl->reap(true);
    impl->join_err();
  }).detach();
}

std::optional<std::string> Child::read_line() {
  auto& s = *impl_;
  for (;;) {
    auto nl = s.out_buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = s.out_buf.substr(0, nl);
      s.out_buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (s.out_eof || s.out_fd < 0) {
      if (s.out_buf.empty()) return std::nullopt;
      std::string line = std::move(s.out_buf);
      s.out_buf.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buf[8192];
    ssize_t r = ::read(s.out_fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      s.out_eof = true;
      continue;
    }
    s.out_buf.append(buf, static_cast<size_t>(r));
  }
}

std::string Child::read_all() {
  auto& s = *impl_;
  while (!s.out_eof && s.out_fd >= 0) {
    char buf[8192];
    ssize_t r = ::read(s.out_fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.out_buf.append(buf, static_cast<size_t>(r));
  }
  s.out_eof = true;
  return std::exchange(s.out_buf, {});
}

int Child::wait() {
  int code = impl_->reap(true);
  impl_->join_err();
  return code;
}

std::optional<int> Child::try_wait() {
  int code = impl_->reap(false);
  if (code < 0) return std::nullopt;
  return code;
}

void Child::kill() {
  std::lock_guard lk(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

std::string Child::stderr_text() {
  std::lock_guard lk(impl_->err_mu);
  return impl_->err_text;
}

}  // namespace vrn::platform
