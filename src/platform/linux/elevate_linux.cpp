// Elevation: the program runs itself as root, directly when it already is,
// else through pkexec (which asks the user through the desktop's agent).
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/elevate.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn::platform {

bool has_admin_rights() { return ::geteuid() == 0; }

std::optional<int> run_self_elevated(const std::vector<std::string>& args, std::string* error) {
  return run_elevated(current_exe(), args, error);
}

std::optional<int> run_elevated(const fs::path& exe, const std::vector<std::string>& args, std::string* error) {
  if (exe.empty()) {
    if (error) *error = last_os_error_text();
    return std::nullopt;
  }
  std::vector<std::string> argv;
  const bool direct = has_admin_rights();
  if (!direct) argv.push_back("pkexec");
  argv.push_back(exe.string());
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.pipe_stdout = false;
  opts.stderr_mode = SpawnOptions::Stderr::Discard;
  // The job copies into the hosts' folders: stopped half done it would leave
  // a plug-in half replaced. It finishes on its own in moments; through
  // pkexec the system would not let us stop it anyway.
  opts.ends_with_program = false;
  std::string err;
  auto child = spawn(argv, opts, &err);
  if (!child) {
    if (error) *error = err;
    return std::nullopt;
  }
  int code = child->wait();
  // pkexec: 126 when the user dismissed the prompt, 127 when not authorised
  // or it could not run the program. The elevated program never uses these.
  if (!direct && (code == 126 || code == 127)) {
    if (error) *error = "pkexec " + std::to_string(code);
    return std::nullopt;
  }
  return code;
}

std::optional<InvokingUser> InvokingUser::find(std::string* error) {
  InvokingUser u;
  u.uid_ = ::getuid();
  if (const char* v = std::getenv("PKEXEC_UID")) {
    std::string_view text(v);
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      if (error) *error = "PKEXEC_UID inválido: " + std::string(text);
      return std::nullopt;
    }
    u.uid_ = id;
  }
  u.other_ = u.uid_ != ::geteuid();
  if (!u.other_) return u;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(u.uid_, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    if (error) *error = "usuário desconhecido: " + std::to_string(u.uid_);
    return std::nullopt;
  }
  u.gid_ = pw.pw_gid;
  int n = 64;
  std::vector<gid_t> groups(n);
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) groups.resize(n);
  groups.resize(n);
  u.groups_.assign(groups.begin(), groups.end());
  return u;
}

// The file-system ids are the thread's own (the effective ids, and with them
// the right to switch back, stay untouched); the supplementary groups have no
// such twin and are switched for the process, which is single-threaded in
// the elevated mode.
InvokingUser::Scope::Scope(const InvokingUser& user) {
  if (!user.other_) {
    ok_ = true;
    return;
  }
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> saved(n > 0 ? n : 0);
  if (n < 0 || ::getgroups(n, saved.data()) < 0) return;
  saved_groups_.assign(saved.begin(), saved.end());
  std::vector<gid_t> groups(user.groups_.begin(), user.groups_.end());
  if (::setgroups(groups.size(), groups.data()) != 0) return;
  switched_ = true;
  ::setfsgid(user.gid_);
  ::setfsuid(user.uid_);
  // Both calls answer the previous id; asking with an invalid id reads the
  // current one back.
  ok_ = static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))) == user.uid_ &&
        static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1))) == user.gid_;
}

InvokingUser::Scope::~Scope() {
  if (!switched_) return;
  ::setfsuid(::geteuid());
  ::setfsgid(::getegid());
  std::vector<gid_t> groups(saved_groups_.begin(), saved_groups_.end());
  if (::setgroups(groups.size(), groups.data()) != 0) std::abort();  // never left half switched
}

}  // namespace vrn::platform
