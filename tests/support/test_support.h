#pragma once
// Doubles of the window's interfaces and small fixtures shared by the tests.
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/command.h"

namespace vrn::test {

namespace fs = std::filesystem;

// Keeps every event with its exact payload text, in emission order.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override;
  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<std::string> payloads(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Answers dialogs from a queue, recording what each call asked for.
class ScriptedDialogs : public Dialogs {
 public:
  struct Request {
    std::string kind;  // "open", "open_many", "folder", "save"
    std::string title;
    std::vector<DialogFilter> filters;
    std::string proposed_name;
    std::string start_folder = {};  // an open dialog's; a save dialog's first-use folder
  };
  // Each answer is a list of paths; an empty list is a cancelled dialog.
  void push(std::vector<std::string> answer);
  std::vector<Request> requests() const;

  std::optional<std::string> open_file(const std::string& title, const std::vector<DialogFilter>& filters,
                                       const std::string& start_folder = {}) override;
  std::optional<std::vector<std::string>> open_files(const std::string& title,
                                                     const std::vector<DialogFilter>& filters) override;
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> save_file(const std::string& title, const std::vector<DialogFilter>& filters,
                                       const std::string& proposed_name, const std::string& first_folder = {}) override;

 private:
  std::vector<std::string> next(Request r);
  mutable std::mutex mu_;
  std::deque<std::vector<std::string>> answers_;
  std::vector<Request> requests_;
};

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) a variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An ordinary user for a test to act as: this process's own user when it
// has no administrator rights, else the system's "nobody" (none without one).
struct OrdinaryUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
std::optional<OrdinaryUser> ordinary_user();
// Gives a file, or a folder and everything in it, to the user (nothing to do
// when the user is this process's own).
void give_to(const fs::path& path, const OrdinaryUser& user);
// Runs `body` in a child process that has only the user's rights and answers
// the text it returned; none when the child could not take those rights or
// ended before answering. The child shares nothing with the test after it
// starts, so `body` reports through its text, never through assertions.
std::optional<std::string> run_as(const OrdinaryUser& user, const std::function<std::string()>& body);

void write_text(const fs::path& p, std::string_view text);
// KEY=VALUE lines of a shell env file (values may be single-quoted), such as
// the one the local backend writes when it starts.
std::map<std::string, std::string> read_env_file(const fs::path& p);
std::string read_text(const fs::path& p);

// `levels` times `open`, then `inner`, then `levels` times `close`: JSON
// nested as deep as a test needs ("[", "]", "1" gives [[[1]]] for 3).
std::string nested(size_t levels, std::string_view open, std::string_view close, std::string_view inner);

// Calls a command through a real dispatcher and waits for its one answer.
struct Answer {
  bool ok = false;
  std::string json;
  Json value() const { return Json::parse(json); }
};
Answer call(const std::vector<CommandDef>& table, std::string_view name, const std::string& args_json,
            EventSink* sink = nullptr, Dialogs* dialogs = nullptr);

}  // namespace vrn::test
