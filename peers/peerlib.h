#pragma once
// What every stand-in for the maker's programs has in common: the scenario
// file tests use to make them misbehave, the call log tests read back, output
// lines that reach the launcher at once, and ffmpeg children that die with
// their peer.
//
// Scenario file (named by VRN_PEER_SCENARIO, read again at every start, so a
// test may rewrite it between steps). One rule a line, "#" starts a comment:
//
//   <verb|*> <action> [argument text] [@<text>]
//
// The rule applies to a run whose verb (the program's first argument, or the
// name the peer gives its run) is <verb>, or to any run for "*". With "@" it
// applies only when one of the run's arguments contains <text>; the condition
// runs from the first " @" to the end of the line. Rules keep file order.
//
// Call log (named by VRN_PEER_LOG): one JSON object a line, appended whole:
// {"tool":<program>,"argv":[...],...} for every run, {"ffmpeg":<pid>} for
// every ffmpeg child, and whatever else a peer records.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

struct Rule {
  std::string verb;    // "*" for every run
  std::string action;
  std::string arg;     // the rest of the line, trimmed ("" when none)
  std::string when;    // "" unless the line had " @<text>"

  // The argument split at white space.
  std::vector<std::string> words() const;
  // The argument as an integer, or `fallback` when it is not one.
  long long number(long long fallback = 0) const;
};

// Parses scenario text (exposed for tests of the format itself).
std::vector<Rule> parse_scenario(const std::string& text);

class Scenario {
 public:
  // Reads VRN_PEER_SCENARIO (none or an unreadable file: no rules) and keeps
  // the rules that apply to this run.
  Scenario(std::string verb, const std::vector<std::string>& argv);
  Scenario(std::string verb, const std::vector<std::string>& argv, const std::string& text);

  const std::vector<Rule>& rules() const { return rules_; }
  // The first applying rule with this action.
  const Rule* find(const std::string& action) const;
  bool has(const std::string& action) const { return find(action) != nullptr; }

 private:
  std::vector<Rule> rules_;
};

// Appends one record to VRN_PEER_LOG (nothing when unset).
void log_record(const Json& record);
void log_record(const OJson& record);
// {"tool":tool,"argv":argv} followed by the members of `extra`.
void log_call(const std::string& tool, const std::vector<std::string>& argv, OJson extra = OJson::object());

// Writes a line and its "\n" to standard output at once (no buffering).
void say(const std::string& line);
// Writes bytes to standard output as they are.
void say_raw(const std::string& bytes);
// "error <text>" and exit code `code`.
[[noreturn]] void fail(const std::string& text, int code = 1);

// SHA-256 of a file's bytes in lower-case hex; "" when unreadable.
std::string sha256_file(const fs::path& path);
std::string sha256_hex(const std::string& bytes);

// Writes a whole file through a sibling and a rename.
bool write_file_atomic(const fs::path& path, const std::string& bytes);
std::optional<std::string> read_file(const fs::path& path);

// A child on pipes of the peer's own, killed by the kernel when the peer dies
// (so a launcher that kills its renderer ends the ffmpeg under it too).
struct Proc {
  pid_t pid = -1;
  int out = -1;  // its standard output, or -1
  int err = -1;  // its standard error, or -1
};

struct SpawnOpts {
  fs::path cwd;               // empty: the peer's
  bool capture_out = true;    // else to the null device
  bool capture_err = false;   // else to the null device
};

// Starts argv (searched in PATH); pid -1 when it cannot start. The kernel
// sends the death signal when the thread that called this ends, not only the
// peer: the thread that starts a child waits for it (as run() does).
Proc spawn(const std::vector<std::string>& argv, const SpawnOpts& opts = {});
// Reads a descriptor to its end, line by line (without "\n"); closes it.
void read_lines(int fd, const std::function<void(const std::string&)>& on_line);
std::string read_all(int fd);
// Reads exactly `size` bytes (one decoded frame from a pipe, say); false at
// the end of the stream or on a read failure. Leaves the descriptor open.
bool read_exact(int fd, void* buf, size_t size);
// Waits for the child: its exit code, or 128 + signal.
int wait_proc(pid_t pid);

struct RunResult {
  int code = -1;  // -1: could not start
  std::string out;
  std::string err;
};
// Runs argv to its end, collecting both streams.
RunResult run(const std::vector<std::string>& argv, const SpawnOpts& opts = {});

// Runs ffmpeg with `args` after "ffmpeg", adding "-progress pipe:1
// -stats_period 0.2 -nostats" and calling on_frame(n) for every "frame=<n>"
// report. Standard error is kept (its last 64 KiB) for the failure text.
// Logs {"ffmpeg":<pid>}. Answers the exit code.
int run_ffmpeg(const std::vector<std::string>& args, const std::function<void(long long)>& on_frame,
               const fs::path& cwd = {}, std::string* err_tail = nullptr);

// The same, calling on_key(key, value) for every "key=value" line of ffmpeg's
// progress report (frame, out_time_us, progress, ...).
int run_ffmpeg_keys(const std::vector<std::string>& args,
                    const std::function<void(const std::string&, const std::string&)>& on_key,
                    const fs::path& cwd = {}, std::string* err_tail = nullptr);

// Paths a run is still writing (a sibling it renames at the end, its own work
// folder). A small process of its own removes them once this process has
// ended without keep(), however it ended: a launcher that kills its renderer
// finds no half-written file beside the output. Only one per process.
class Leftovers {
 public:
  Leftovers();
  ~Leftovers();  // without keep(), the paths go
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  // Adds a file or folder to remove.
  void add(const fs::path& path);
  // The run finished: the paths stay as they are.
  void keep();

 private:
  int pipe_ = -1;  // to the watcher; closes when this process ends
  pid_t watcher_ = -1;
};

// Sleeps for good (a hung program: the launcher has to kill it).
[[noreturn]] void hang();
void sleep_ms(long long ms);
// Waits while the scenario file holds a rule with `action` that applies to
// this run, reading the file again every 20 ms: a test keeps the run at a
// known point for as long as its checks take, however slow the machine, and
// lets it go on by taking the rule out.
void hold_while(const std::string& verb, const std::vector<std::string>& argv, const std::string& action = "hold");

// The program's own name without a directory or a platform suffix.
std::string program_name(const char* argv0);

// A file as the user knows it in a message: its name without the folder, as
// text (a byte that is not UTF-8 shows as U+FFFD, so the line stays text).
std::string shown_name(const std::string& path);

}  // namespace peer
