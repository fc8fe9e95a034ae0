/*
 * Turns a page's call, a command name and a JSON text, into typed arguments, a run of the
 * command's body and one answer. invoke looks up the name, then runs the call on the calling
 * thread or posts it to a worker; run decodes the text and either runs the body there or hands it
 * to the blocking pool. Decoding goes from text to raw JSON, with the strings of Text arguments
 * kept aside as views, then through the command's argument table, where the first mismatch ends
 * it. An argument error becomes a false answer, while an exception from a body or a second answer
 * ends the process.
 */
#include "main/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <limits>

#include "main/fatal.h"
#include "main/strict_json.h"

namespace vrn {
namespace {

std::string unexpected(const Json& v) { return describe_json_value(v); }

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: {
      // Fixed notation can be long at both ends of the range: the largest double has 309 digits
      // before the point and the smallest about 324 after it, so 400 bytes hold either.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
      std::string s(buf, r.ptr);
      // A whole double prints without a point, 2.0 as 2, so ".0" is added to tell it from an
      // integer.
      if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos &&
          s.find("nan") == std::string::npos)
        s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string:
      // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default handler
      // would throw while an error is being described.
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

// For these types an absent key and a null both decode to null.
bool optional_type(ArgType t) { return t == ArgType::OptString || t == ArgType::OptJson || t == ArgType::OptText; }

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// Declared ahead because records and their fields decode each other recursively.
std::optional<std::string> decode_value(const ArgSpec& arg, const Json& v, Json& out,
                                        const std::string& at, const DuplicateKeys& dups);

// Copies only the fields the table lists, so unknown keys are dropped. `at` is the slash-joined
// path from the top argument, such as /items/0, and is what repeated keys are looked up by.
std::optional<std::string> decode_record(const ArgSpec& arg, const Json& v, Json& out,
                                         const std::string& at, const DuplicateKeys& dups) {
  std::string expected = arg.record_name.empty() ? "a map" : "struct " + arg.record_name;
  if (!v.is_object()) return invalid_type(v, expected);
  if (const std::string* d = dups.find(at)) return "duplicate field `" + *d + "`";
  out = Json::object();
  for (const auto& field : arg.fields) {
    auto it = v.find(field.key);
    // The fallback is tried before the optional rule, so an absent optional field that has one
    // gets it rather than null. It covers absence only: a null that is present goes on to the
    // checks below.
    if (it == v.end() && field.fallback) {
      out[field.key] = *field.fallback;
      continue;
    }
    if (it == v.end() || (it->is_null() && optional_type(field.type))) {
      if (optional_type(field.type)) {
        out[field.key] = nullptr;
        continue;
      }
      // Only absence counts as missing. A null in a required field reaches decode_value, which
      // refuses it as the wrong type.
      if (it == v.end()) return "missing field `" + field.key + "`";
    }
    Json decoded;
    if (auto err = decode_value(field, *it, decoded, at + "/" + field.key, dups)) return err;
    out[field.key] = std::move(decoded);
  }
  return std::nullopt;
}

// Checks one present value against its declared type. Integers are normalised on the way, so a
// body finds Int as int64_t and UInt or UInt32 as uint64_t however the reader stored them. After a
// refusal `out` may be partly filled, and the callers discard it.
std::optional<std::string> decode_value(const ArgSpec& arg, const Json& v, Json& out,
                                        const std::string& at, const DuplicateKeys& dups) {
  switch (arg.type) {
    case ArgType::String:
    case ArgType::OptString:
    case ArgType::Text:
    case ArgType::OptText:
      if (optional_type(arg.type) && v.is_null()) {
        out = nullptr;
        return std::nullopt;
      }
      if (!v.is_string()) return invalid_type(v, "a string");
      out = v;
      return std::nullopt;
    case ArgType::StringArray:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& item : v)
        if (!item.is_string()) return invalid_type(item, "a string");
      out = v;
      return std::nullopt;
    case ArgType::Int:
      // is_number_integer is true for unsigned values too, so they are excluded here and get their
      // own range check. A float such as 5.0 matches neither branch and is refused.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return std::nullopt;
      }
      if (v.is_number_unsigned()) {
        // One above 9223372036854775807 would turn negative in the cast below.
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return "invalid value: " + unexpected(v) + ", expected i64";
        out = static_cast<int64_t>(v.get<uint64_t>());
        return std::nullopt;
      }
      return invalid_type(v, "i64");
    case ArgType::UInt:
      if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return std::nullopt;
      }
      if (v.is_number_integer()) {
        // Cast unchecked, -1 would become 18446744073709551615.
        if (v.get<int64_t>() < 0) return "invalid value: " + unexpected(v) + ", expected u64";
        out = static_cast<uint64_t>(v.get<int64_t>());
        return std::nullopt;
      }
      return invalid_type(v, "u64");
    case ArgType::UInt32: {
      bool integer = v.is_number_integer();
      bool negative = integer && !v.is_number_unsigned() && v.get<int64_t>() < 0;
      if (!integer) return invalid_type(v, "u32");
      // 4294967295 passes; 4294967296 and -1 are invalid values rather than invalid types, since
      // both are integers.
      if (negative || v.get<uint64_t>() > 0xFFFFFFFFull) return "invalid value: " + unexpected(v) + ", expected u32";
      out = v.get<uint64_t>();
      return std::nullopt;
    }
    case ArgType::Number:
      if (!v.is_number()) return invalid_type(v, "f64");
      // Integers are accepted too and become doubles, so those beyond 2^53 may lose their last
      // digits.
      out = v.get<double>();
      return std::nullopt;
    case ArgType::Bool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      out = v;
      return std::nullopt;
    case ArgType::OptJson:
      // Taken in whatever shape the page sent; keys repeated inside it are not looked up.
      out = v;
      return std::nullopt;
    case ArgType::Record:
      return decode_record(arg, v, out, at, dups);
    case ArgType::RecordArray: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      out = Json::array();
      for (size_t i = 0; i < v.size(); ++i) {
        Json rec;
        // The index in the path ties a repeated key to its own element: the second record of
        // `items` is looked up as /items/1.
        if (auto err = decode_record(arg, v[i], rec, at + "/" + std::to_string(i), dups)) return err;
        out.push_back(std::move(rec));
      }
      return std::nullopt;
    }
  }
  return "unsupported argument type";
}

}  // namespace

// Stops at the first argument that fails, in table order, with `decoded` holding only those before
// it. A value that is not an object counts as having no keys, so it passes when every argument is
// optional. Unknown keys are ignored, and a key repeated at the top level is not refused here.
std::optional<std::string> decode_args(const CommandDef& cmd, const Json& object, Json& decoded,
                                       const DuplicateKeys& duplicates) {
  decoded = Json::object();
  for (const auto& arg : cmd.args) {
    std::optional<std::string> reason;
    auto it = object.is_object() ? object.find(arg.key) : object.end();
    if (!object.is_object() || it == object.end()) {
      if (optional_type(arg.type)) {
        decoded[arg.key] = nullptr;
        continue;
      }
      reason = "command " + cmd.name + " missing required key " + arg.key;
    } else {
      Json value;
      reason = decode_value(arg, *it, value, "/" + arg.key, duplicates);
      if (!reason) {
        decoded[arg.key] = std::move(value);
        continue;
      }
    }
    return "invalid args `" + arg.key + "` for command `" + cmd.name + "`: " + *reason;
  }
  return std::nullopt;
}

namespace {

bool text_arg(const CommandDef& cmd, std::string_view key) {
  for (const auto& a : cmd.args)
    if (a.key == key) return a.type == ArgType::Text || a.type == ArgType::OptText;
  return false;
}

// The argument object read as the JSON reader reads it, except that string
// members of Text arguments stay in the text: they are checked here and
// taken out of what the reader sees (a placeholder holds their place), so a
// long one is read once and never copied. Any text this cannot split the way
// the reader would is left whole to the reader.
Json read_args(const CommandDef& cmd, std::string_view text, DuplicateKeys& duplicates,
               std::map<std::string, TextArg, std::less<>>& texts, JsonRefusal& refusal) {
  const bool any_text = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgSpec& a) {
    return a.type == ArgType::Text || a.type == ArgType::OptText;
  });
  // Starts again from the full text, first dropping whatever an unfinished split has gathered.
  // Text the reader gives no value for becomes an empty object, so the page hears of a missing
  // key, not of bad syntax.
  auto whole = [&] {
    texts.clear();
    duplicates = DuplicateKeys();
    return parse_json_noting_duplicates(text, duplicates, &refusal).value_or(Json::object());
  };
  if (!any_text || !json_text_readable_whole(text)) return whole();
  auto members = scan_object_members(text);
  if (!members) return whole();
  // For {"name":"a","data":"QUJD"} with `data` a Text argument, `rest` ends as {"name":"a"} and
  // `texts` holds a view of QUJD.
  std::string rest = "{";
  for (const auto& m : *members) {
    if (text_arg(cmd, m.key)) {
      // A later member of the same key wins, as with the reader.
      texts.erase(m.key);
      // A Text member that is not a string stays in `rest`, so that decode_value can refuse it or
      // accept its null.
      if (m.is_string) {
        auto t = TextArg::from_literal(m.value);
        if (!t) return whole();
        texts.emplace(m.key, *t);
        continue;
      }
    }
    // `rest` is longer than its brace only once a member was kept, so members taken out leave no
    // stray comma.
    if (rest.size() > 1) rest += ',';
    rest.append(m.key_text).append(":").append(m.value);
  }
  rest += '}';
  // No refusal is requested here: if this read fails, whole() reads everything again and fills it.
  auto parsed = parse_json_noting_duplicates(rest, duplicates);
  if (!parsed) return whole();
  // The placeholder lets decode_args find a string under each key taken out. It also overwrites an
  // earlier non-string member of the same key left in `rest`, since the later one wins.
  for (const auto& [key, t] : texts) (*parsed)[key] = "";
  return std::move(*parsed);
}

}  // namespace

std::string nesting_too_deep_text() {
  return "recursion limit exceeded: more than " + std::to_string(kJsonMaxDepth) + " levels of nesting";
}

std::optional<std::string> decode_call(const CommandDef& cmd, std::string_view args, Json& decoded,
                                       std::map<std::string, TextArg, std::less<>>& texts) {
  DuplicateKeys duplicates;
  JsonRefusal refusal;
  Json raw = read_args(cmd, args, duplicates, texts, refusal);
  // A member nested too deep was never built, so it would read as absent:
  // refused instead, by its name, as the reader's own fault.
  if (refusal.too_deep && !refusal.member.empty()) {
    texts.clear();
    return "invalid args `" + refusal.member + "` for command `" + cmd.name + "`: " + nesting_too_deep_text();
  }
  auto err = decode_args(cmd, raw, decoded, duplicates);
  // A refused call leaves no views behind for its caller to use.
  if (err) texts.clear();
  return err;
}

Dispatcher::Dispatcher(std::vector<CommandDef> table, EventSink& events, Dialogs& dialogs,
                       unsigned workers)
    : table_(std::move(table)), events_(events), dialogs_(dialogs) {
  // The keys of index_ are views of the names inside table_, so table_ must not change after this
  // loop. A repeated name ends the process at start-up.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (!index_.emplace(table_[i].name, i).second)
      fatal("comando repetido na tabela: " + table_[i].name);
  }
  blocking_ = std::make_unique<BlockingPool>();
  workers_ = std::make_unique<WorkerPool>(workers < 4 ? 4 : workers);
}

Dispatcher::~Dispatcher() {
  // Workers first: they may still hand bodies to the blocking pool.
  workers_.reset();
  blocking_.reset();
}

std::string Dispatcher::not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

const CommandDef* Dispatcher::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &table_[it->second];
}

namespace {
// Wraps the caller's responder so a second answer is a broken invariant.
Dispatcher::Responder once(Dispatcher::Responder r) {
  // std::function can be copied, so the flag is shared by all copies. exchange tests and sets in
  // one step: of two threads answering at once, just one gets through.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [r = std::move(r), used](bool ok, std::string json) {
    if (used->exchange(true)) fatal("resposta repetida a uma chamada");
    r(ok, std::move(json));
  };
}

// A body reports failure through its Outcome. One that throws ends the process, so its call is
// never answered.
Outcome run_body(const CommandDef& cmd, const Args& args, CallContext& ctx) {
  try {
    return cmd.body(args, ctx);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", cmd.name.c_str(), e.what());
    fatal("tarefa interrompida");
  } catch (...) {
    fatal("tarefa interrompida");
  }
}
}  // namespace

// For an unknown name `respond` is neither wrapped nor called. A Sync command is decoded on the
// calling thread and, unless its work is Pool, has answered before this returns; otherwise even
// the decoding happens on a worker.
bool Dispatcher::invoke(std::string_view name, ArgsText args, Responder respond) {
  const CommandDef* cmd = find(name);
  if (!cmd) return false;
  respond = once(std::move(respond));
  if (cmd->mode == Mode::Sync) {
    run(*cmd, std::move(args), std::move(respond));
  } else {
    workers_->post([this, cmd, args = std::move(args), respond = std::move(respond)]() mutable {
      run(*cmd, std::move(args), std::move(respond));
    });
  }
  return true;
}

void Dispatcher::run(const CommandDef& cmd, ArgsText text, Responder respond) {
  Json decoded;
  std::map<std::string, TextArg, std::less<>> texts;
  if (auto err = decode_call(cmd, text.text, decoded, texts)) {
    respond(false, to_json_text(Json(*err)));
    return;
  }
  // The owner moves in with the arguments because `texts` are views into the buffer it keeps
  // alive. Sharing lets the posted task outlive this frame.
  auto args = std::make_shared<Args>(std::move(decoded), std::move(texts), std::move(text.owner));
  if (cmd.work == Work::Pool) {
    // `cmd` refers to an entry of table_, which the destructor leaves in place until both pools
    // are reset. The context is built inside the task because one on this frame would be gone by
    // then.
    blocking_->post([this, &cmd, args, respond = std::move(respond)] {
      CallContext ctx{events_, dialogs_};
      Outcome out = run_body(cmd, *args, ctx);
      respond(out.ok, std::move(out.json));
    });
    return;
  }
  CallContext ctx{events_, dialogs_};
  Outcome out = run_body(cmd, *args, ctx);
  respond(out.ok, std::move(out.json));
}

}  // namespace vrn
