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

namespace {
const std::string kCannotAsk = "não foi possível pedir permissão de administrador: ";

// Why pkexec gave no exit code of the program, in the user's words: a prompt
// refused or cancelled, or one that could not be shown at all, naming what
// is missing. pkexec answers 126 when the user dismissed the prompt and 127
// for everything else, so what it wrote tells the cases apart.
std::string pkexec_answer(int code, const std::string& stderr_text) {
  if (code == 127 && stderr_text.find("No authentication agent found") != std::string::npos)
    return kCannotAsk +
           "nenhum agente de autenticação está em execução nesta sessão (instale o agente da sua área de "
           "trabalho, ou o pacote lxpolkit, e entre de novo na sessão)";
  if (code == 127 && stderr_text.find("Error getting authority") != std::string::npos)
    return kCannotAsk +
           "o serviço polkit não está em execução (instale o pacote polkitd, ou inicie o serviço se já estiver "
           "instalado)";
  return "permissão de administrador negada ou cancelada";
}
}  // namespace

std::optional<int> run_elevated(const fs::path& exe, const std::vector<std::string>& args, std::string* error) {
  if (exe.empty()) {
    if (error) *error = "não foi possível iniciar o processo elevado: " + last_os_error_text();
    return std::nullopt;
  }
  std::vector<std::string> argv;
  const bool direct = has_admin_rights();
  if (!direct) argv.push_back("pkexec");
  argv.push_back(exe.string());
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  opts.pipe_stdout = false;
  // pkexec says on standard error why it could not ask (the elevated program
  // writes there too, which does no harm).
  opts.stderr_mode = direct ? SpawnOptions::Stderr::Discard : SpawnOptions::Stderr::Collect;
  // The job copies into the hosts' folders: stopped half done it would leave
  // a plug-in half replaced. It finishes on its own in moments; through
  // pkexec the system would not let us stop it anyway.
  opts.ends_with_program = false;
  std::string err;
  auto child = spawn(argv, opts, &err);
  if (!child) {
    if (error) {
      if (direct)
        *error = "não foi possível iniciar o processo elevado: " + err;
      else if (err == os_error_text(ENOENT))
        *error = kCannotAsk + "o pkexec não está instalado (instale o pacote pkexec)";
      else
        *error = kCannotAsk + err;
    }
    return std::nullopt;
  }
  int code = child->wait();
  // The elevated program never exits with pkexec's own codes.
  if (!direct && (code == 126 || code == 127)) {
    if (error) *error = pkexec_answer(code, child->stderr_text());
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
