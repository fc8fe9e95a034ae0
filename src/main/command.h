#pragma once
// The shape of one IPC command and the context its body runs in.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/json_text.h"

namespace vrn {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Writes a value the way every answer and event payload is written: invalid
// UTF-8 from file names or child output is replaced, never thrown on.
std::string to_json_text(const Json& v);
std::string to_json_text(const OJson& v);

// Emits a named event to every web view. The payload is JSON text, already
// written in the field order its consumer expects.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  // The name chosen stands for numbered frames beside it ("<stem>_00000.<ext>"...),
  // never for a file of its own: replacing asks about those frames.
  bool sequence = false;
};

// Native file dialogs. Each call blocks its caller until the user answers;
// none answers "cancelled". An open dialog may be told which folder to start
// in; a save dialog which folder to start in the first time it is shown
// (afterwards it starts where the user last saved with it).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> open_file(const std::string& title,
                                               const std::vector<DialogFilter>& filters,
                                               const std::string& start_folder = {}) = 0;
  virtual std::optional<std::vector<std::string>> open_files(
      const std::string& title, const std::vector<DialogFilter>& filters) = 0;
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::string> save_file(const std::string& title,
                                               const std::vector<DialogFilter>& filters,
                                               const std::string& proposed_name,
                                               const std::string& first_folder = {}) = 0;
};

// What a command body needs from the window.
struct CallContext {
  EventSink& events;
  Dialogs& dialogs;
};

enum class ArgType {
  String,
  OptString,
  StringArray,
  Int,      // signed 64-bit
  UInt,     // unsigned 64-bit
  UInt32,   // unsigned 32-bit (record fields)
  Number,   // double
  Bool,
  OptJson,
  // A string that may be long (a file in base64): checked and decoded like
  // String, but kept as a view of the call's text; read with Args::text.
  Text,
  OptText,      // the same, or null
  Record,       // object; fields decoded by `fields`
  RecordArray,  // array of such objects
};

struct ArgSpec {
  std::string key;
  ArgType type;
  std::vector<ArgSpec> fields = {};  // Record / RecordArray only
  std::string record_name = {};      // named in type errors ("struct LiveLinkConfig")
  std::optional<Json> fallback = {};  // a record field's value when it is absent
};

// How the page's decoder names a JSON value in its type errors
// ("integer `5`", "floating point `12.0`", "string \"x\"", "map", ...).
std::string describe_json_value(const Json& v);

// Decoded arguments: each value has already been checked against its type, so
// the accessors cannot fail for a key that the command's table row names.
class Args {
 public:
  Args() = default;
  explicit Args(Json values) : v_(std::move(values)) {}
  // `texts`: the Text arguments kept as views of the call's text, which
  // `keep` holds alive for as long as these arguments live.
  Args(Json values, std::map<std::string, TextArg, std::less<>> texts, std::shared_ptr<const void> keep)
      : v_(std::move(values)), texts_(std::move(texts)), keep_(std::move(keep)) {}
  const std::string& str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  int64_t i64(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  double num(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<Json> opt_json(std::string_view key) const;
  const Json& raw(std::string_view key) const;  // records and record arrays
  // A Text (or String) argument without a copy; none for a null OptText.
  TextArg text(std::string_view key) const;
  std::optional<TextArg> opt_text(std::string_view key) const;
  const Json& all() const { return v_; }

 private:
  const std::string* kept_text(std::string_view key) const;

  Json v_;
  std::map<std::string, TextArg, std::less<>> texts_;
  std::shared_ptr<const void> keep_;
  // Text arguments read whole through str(), decoded once.
  mutable std::mutex whole_mu_;
  mutable std::map<std::string, std::string, std::less<>> whole_;
};

// A command's answer: the JSON text of its result, or its error (a JSON
// string for almost every command; an object for the studio proxies).
struct Outcome {
  bool ok = true;
  std::string json = "null";

  static Outcome value(const Json& v) { return {true, to_json_text(v)}; }
  static Outcome value(const OJson& v) { return {true, to_json_text(v)}; }
  static Outcome null() { return {true, "null"}; }
  static Outcome error(std::string_view text) { return {false, to_json_text(Json(std::string(text)))}; }
  static Outcome error_value(const OJson& v) { return {false, to_json_text(v)}; }
};

enum class Mode { Sync, Async };

// Where an asynchronous command's work runs.
enum class Work {
  Main,       // synchronous commands: on the calling (main) thread
  Pool,       // the growable blocking pool; the worker is freed at once
  Handler,    // on the runtime worker itself
  OwnThread,  // the body starts its own thread and waits on the worker
  Runtime,    // long asynchronous work that stays on the runtime
};

using Body = std::function<Outcome(const Args&, CallContext&)>;

struct CommandDef {
  std::string name;
  Mode mode;
  Work work;
  std::vector<ArgSpec> args;
  Body body;
};

// Every command of the program, gathered from the areas at build time.
std::vector<CommandDef> area_commands();
// The table the program runs with: the core's own commands plus the areas'.
std::vector<CommandDef> command_table();

}  // namespace vrn
