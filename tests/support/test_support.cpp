/*
 * Builds the fixtures that the tests run on: recording and scripted doubles, scoped folders and
 * environment variables, a child process with reduced rights, and plain file helpers. The doubles
 * guard their state with a mutex and hand out copies, because commands may reach them from
 * dispatcher threads while a test looks on. The user helpers go in order: choose a user, give it
 * the files, then run the body as that user. The command helper ties the doubles together by
 * running a real dispatcher over them and blocking until the answer arrives.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "main/dispatcher.h"

namespace vrn::test {

namespace {
// Host detection sees only this test's own processes (and their children),
// never hosts that run elsewhere on the machine; a test that wants to see a
// stray process on purpose sets the variable itself. Linked with every test
// that uses this file's fixtures.
[[maybe_unused]] const bool g_own_process_scope = [] {
  ::setenv("VRN_PROCESS_SCOPE", std::to_string(::getpid()).c_str(), 1);
  // The value itself means nothing; initializing a constant is what gets the variable set during
  // static initialization.
  return true;
}();
}  // namespace

void RecordingSink::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lk(mu_);
  events_.emplace_back(std::string(event), std::move(payload_json));
}
std::vector<std::pair<std::string, std::string>> RecordingSink::events() const {
  std::lock_guard lk(mu_);
  // The copy is made under the lock, so the caller can walk it while other threads go on emitting.
  return events_;
}
void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<std::string> RecordingSink::payloads(std::string_view event) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [e, p] : events_)
    if (e == event) out.push_back(p);
  return out;
}

void ScriptedDialogs::push(std::vector<std::string> answer) {
  std::lock_guard lk(mu_);
  answers_.push_back(std::move(answer));
}
std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<std::string> ScriptedDialogs::next(Request r) {
  std::lock_guard lk(mu_);
  // The request is recorded before the queue is looked at, so a dialog nobody scripted still shows
  // up in requests(). It then gets an empty list, the same as a cancelled one.
  requests_.push_back(std::move(r));
  if (answers_.empty()) return {};
  auto a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}
std::optional<std::string> ScriptedDialogs::open_file(const std::string& title,
                                                      const std::vector<DialogFilter>& filters,
                                                      const std::string& start_folder) {
  auto a = next({"open", title, filters, "", start_folder});
  if (a.empty()) return std::nullopt;
  // Only the first path counts for a single-file dialog; further paths in the scripted answer are
  // dropped.
  return a.front();
}
std::optional<std::vector<std::string>> ScriptedDialogs::open_files(const std::string& title,
                                                                    const std::vector<DialogFilter>& filters) {
  auto a = next({"open_many", title, filters, ""});
  if (a.empty()) return std::nullopt;
  return a;
}
std::optional<std::string> ScriptedDialogs::pick_folder(const std::string& title) {
  auto a = next({"folder", title, {}, ""});
  if (a.empty()) return std::nullopt;
  return a.front();
}
std::optional<std::string> ScriptedDialogs::save_file(const std::string& title,
                                                      const std::vector<DialogFilter>& filters,
                                                      const std::string& proposed_name,
                                                      const std::string& first_folder) {
  auto a = next({"save", title, filters, proposed_name, first_folder});
  if (a.empty()) return std::nullopt;
  return a.front();
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "vrn-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) std::abort();
  path_ = made;
}
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one failed permission change from ending the loop, which stops
    // on ec. is_directory follows links, so the symlink test is what keeps the change away from a
    // link's target. Rights are added before the iterator steps on, which is when it opens the
    // folder.
    std::error_code pec;
    if (it->is_directory(pec) && !it->is_symlink(pec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, pec);
  }
  // The error code form is used because a destructor must not throw.
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate the pointer getenv gave. An unset
  // variable leaves old_ empty, so the destructor unsets it again instead of setting it to an
  // empty string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}
EnvGuard::~EnvGuard() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::optional<OrdinaryUser> ordinary_user() {
  if (::geteuid() != 0) return OrdinaryUser{::geteuid(), ::getegid()};
  passwd* pw = ::getpwnam("nobody");
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  return OrdinaryUser{pw->pw_uid, pw->pw_gid};
}

void give_to(const fs::path& path, const OrdinaryUser& user) {
  if (user.uid == ::geteuid()) return;
  auto own = [&](const fs::path& p) {
    // lchown changes a link itself, never what it points to, so files outside the tree keep their
    // owner.
    if (::lchown(p.c_str(), user.uid, user.gid) != 0) std::abort();
  };
  own(path);
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& e : fs::recursive_directory_iterator(path)) own(e.path());
}

std::optional<std::string> run_as(const OrdinaryUser& user, const std::function<std::string()>& body) {
  int fds[2];
  // Close-on-exec keeps the write end out of programs the body starts; one that outlived the child
  // would otherwise hold the pipe open and the read loop would not end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first and the user id last, since after setuid the process may no longer change
    // its groups.
    if (user.uid != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0 || ::geteuid() == 0))
      ::_exit(1);
    std::string out;
    // An exception must not unwind into the child's copy of the test runner, and _exit skips the
    // exit handlers and buffered output inherited from the parent.
    try {
      out = body();
    } catch (...) {
      ::_exit(1);
    }
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The pipe is drained before waitpid: a child with more text than the pipe holds blocks in
  // write, and waiting first would leave both stuck.
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Text from a child that failed or was killed midway is dropped, never returned as a partial
  // answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
std::map<std::string, std::string> read_env_file(const fs::path& p) {
  std::map<std::string, std::string> kv;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // Only one outer pair of quotes goes, so 'a b' becomes a b. The size test keeps a lone quote
    // from counting as both ends.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  return kv;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string nested(size_t levels, std::string_view open, std::string_view close, std::string_view inner) {
  std::string t;
  t.reserve(levels * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < levels; ++i) t += open;
  t += inner;
  for (size_t i = 0; i < levels; ++i) t += close;
  return t;
}

Answer call(const std::vector<CommandDef>& table, std::string_view name, const std::string& args_json,
            EventSink* sink, Dialogs* dialogs) {
  // Declared ahead of the dispatcher, so they are destroyed after it and its threads can still use
  // them.
  RecordingSink own_sink;
  ScriptedDialogs own_dialogs;
  Dispatcher d(table, sink ? *sink : own_sink, dialogs ? *dialogs : own_dialogs);
  std::promise<Answer> done;
  auto fut = done.get_future();
  // The dispatcher is gone (its threads joined) before the text is.
  bool handled = d.invoke(name, ArgsText::borrow(args_json),
                          [&](bool ok, std::string json) { done.set_value({ok, std::move(json)}); });
  // No answer is awaited for a name that was not handled; the text is dumped as a JSON string so
  // that value() parses it too.
  if (!handled) return {false, Json(Dispatcher::not_found_text(name)).dump()};
  return fut.get();
}

}  // namespace vrn::test
