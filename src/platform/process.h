#pragma once
// Child processes with piped output: argv only (never a shell), every
// descriptor of ours closed in the child, output read line by line. A child
// ends with the program, however the program ends (its window closed, a
// signal, a kill), unless it is started to outlive it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrn::platform {

struct SpawnOptions {
  std::filesystem::path cwd;                             // empty: inherit
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  bool pipe_stdout = true;
  enum class Stderr { Collect, Discard, Inherit } stderr_mode = Stderr::Collect;
  bool below_normal_priority = false;
  size_t stderr_keep = 64 * 1024;  // tail of stderr kept when collecting
  // False only for what the user keeps after the program has gone: the
  // desktop's opener (and the file manager or browser it becomes), the
  // program's own new version, an elevated file job that must not stop half
  // done.
  bool ends_with_program = true;
  // For what the user starts through the program but that is none of its
  // own (the browser or file manager the desktop's opener becomes): the
  // child runs in a session of its own, so no terminal's signal and nothing
  // sent to the program's process group reaches it, and it is started by a
  // go-between that ends at once, so it is not the program's child and no
  // walk down the program's processes finds it. Implies !ends_with_program.
  // The Child then stands for the go-between, already ended (wait() answers
  // 0, kill() does nothing); the pipes are the started program's.
  bool apart = false;
  // Variables left out of what the child inherits (`env` may still add them).
  std::vector<std::string> env_remove;
  // NAME=value entries the child starts from instead of the program's own
  // environment (`env` and `env_remove` still apply).
  std::optional<std::vector<std::string>> base_env;
};

class Child {
 public:
  ~Child();  // reaps in the background when still running; never kills
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int64_t pid() const { return pid_; }
  // Next line of standard output without its end of line ("\n" or "\r\n");
  // none at end of output.
  std::optional<std::string> read_line();
  // Everything left on standard output.
  std::string read_all();
  // Waits for the end; a child ended by a signal reads as 1.
  int wait();
  // Non-blocking: the exit code once it has ended.
  std::optional<int> try_wait();
  // Ends the child at once (SIGKILL). Safe to call from another thread.
  void kill();
  // Collected standard error (after wait()).
  std::string stderr_text();

 private:
  friend std::unique_ptr<Child> spawn(const std::vector<std::string>&, const SpawnOptions&,
                                      std::string*);
  Child() = default;
  struct Impl;
  int64_t pid_ = 0;
  std::shared_ptr<Impl> impl_;
};

// Starts argv[0] (searched in PATH when it has no slash). Null with `error`
// set to os_error_text when it cannot be started.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts,
                             std::string* error);

}  // namespace vrn::platform
