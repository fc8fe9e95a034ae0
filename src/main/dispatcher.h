#pragma once
// Routes every page call to its command: exact name match, argument decoding
// by the table's types, and the thread each command's work runs on.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "main/command.h"
#include "main/pools.h"
#include "main/strict_json.h"

namespace vrn {

// Decodes a page call's argument object by the command's argument list.
// `duplicates` names the objects in which the page repeated a key, with the
// first repeated key: a record refuses them. On failure returns the text the
// page receives.
std::optional<std::string> decode_args(const CommandDef& cmd, const Json& object, Json& decoded,
                                       const DuplicateKeys& duplicates = {});

// A call's argument text and what keeps it alive. The bridge hands over the
// page's message itself, so even a file in base64 is never copied on its way
// to the command.
struct ArgsText {
  std::shared_ptr<const void> owner;  // keeps `text` alive (none: see borrow)
  std::string_view text;

  ArgsText(std::string_view t) : ArgsText(std::string(t)) {}  // a copy
  ArgsText(const char* t) : ArgsText(std::string_view(t)) {}
  ArgsText(const std::string& t) : ArgsText(std::string_view(t)) {}
  ArgsText(std::string&& t) {
    auto s = std::make_shared<const std::string>(std::move(t));
    text = *s;
    owner = std::move(s);
  }
  // A view into a buffer that `keep` holds.
  ArgsText(std::shared_ptr<const void> keep, std::string_view t) : owner(std::move(keep)), text(t) {}
  // A view the caller keeps alive until the call is answered (the bodies
  // never read their arguments after answering).
  static ArgsText borrow(std::string_view t) { return ArgsText(std::shared_ptr<const void>(), t); }
};

// The reason an argument error gives for a member nested past kJsonMaxDepth.
std::string nesting_too_deep_text();

// Decodes a call's argument text by the command's argument list into
// `decoded` (and, for Text arguments, `texts`: views of `args`). A member
// nested past kJsonMaxDepth is refused with its name.
std::optional<std::string> decode_call(const CommandDef& cmd, std::string_view args, Json& decoded,
                                       std::map<std::string, TextArg, std::less<>>& texts);

class Dispatcher {
 public:
  // Called exactly once per handled call, on whichever thread finished the
  // work. `ok` false means `json` is the command's error value.
  using Responder = std::function<void(bool ok, std::string json)>;

  Dispatcher(std::vector<CommandDef> table, EventSink& events, Dialogs& dialogs,
             unsigned workers = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Must be called on the main thread. Returns false when the name is not a
  // command; the call is then left to the caller to refuse (not_found_text).
  bool invoke(std::string_view name, ArgsText args, Responder respond);

  static std::string not_found_text(std::string_view name);
  size_t size() const { return table_.size(); }
  const CommandDef* find(std::string_view name) const;

 private:
  void run(const CommandDef& cmd, ArgsText args, Responder respond);

  std::vector<CommandDef> table_;
  std::unordered_map<std::string_view, size_t> index_;
  EventSink& events_;
  Dialogs& dialogs_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<WorkerPool> workers_;
};

}  // namespace vrn
