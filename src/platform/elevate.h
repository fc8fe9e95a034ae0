#pragma once
// Running the program itself with administrator rights.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vrn::platform {

// True when the process already has administrator rights.
bool has_admin_rights();

// Starts the running executable with `args` as administrator (directly when
// the process already has the rights, else through the system's elevation
// prompt: pkexec here) without a window, and waits for it with no time limit.
// The child's exit code; none when the elevation was refused or cancelled,
// could not be asked for (no pkexec, no agent to show the prompt, no polkit
// service), or the program could not be started. `error` then says which to
// the user, naming what to install when something is missing; a refused or
// cancelled prompt reads "permissão de administrador negada ou cancelada".
std::optional<int> run_self_elevated(const std::vector<std::string>& args, std::string* error);
// The same for another program (`exe`).
std::optional<int> run_elevated(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                std::string* error);

// The user an elevated run works for. Through the prompt that is whoever
// answered it (pkexec names them in PKEXEC_UID); a direct run works for the
// user who started it. While a `Scope` of it lives, this thread's file
// accesses are checked as that user (primary and supplementary groups
// included), so what the elevated side reads or makes on the user's behalf
// is what the user could read or make. Nothing is switched when the user is
// the process's own.
class InvokingUser {
 public:
  // None (with `error` set) when the prompt's user is not a number or is
  // unknown to the system.
  static std::optional<InvokingUser> find(std::string* error);

  uint32_t uid() const { return uid_; }

  class Scope {
   public:
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // False when the switch failed; the accesses then must not be made.
    bool ok() const { return ok_; }

   private:
    friend class InvokingUser;
    explicit Scope(const InvokingUser& user);
    bool switched_ = false;
    bool ok_ = false;
    std::vector<uint32_t> saved_groups_;
  };
  Scope act() const { return Scope(*this); }

 private:
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  std::vector<uint32_t> groups_;
  bool other_ = false;  // not the process's own user
};

}  // namespace vrn::platform
