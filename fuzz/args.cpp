// A page call's argument object, read as the dispatcher reads it: the lenient
// JSON reading that notes repeated keys and refuses nesting past its bound,
// then the decoding by the command's argument list. The commands below hold every argument type, nested records,
// record arrays and defaults; long strings kept as views of the text must
// decode as the whole reading does, and fail with the same text.
#include "fuzz.h"
#include "main/dispatcher.h"
#include "main/json_text.h"
#include "main/strict_json.h"

using vrn::ArgSpec;
using vrn::ArgType;
using vrn::Json;

namespace {

std::vector<vrn::CommandDef> commands() {
  ArgSpec inner{"inner", ArgType::Record, {{"x", ArgType::Number}, {"tags", ArgType::StringArray}}, "Inner"};
  ArgSpec cfg{"cfg",
              ArgType::Record,
              {{"name", ArgType::String},
               {"width", ArgType::UInt32},
               {"level", ArgType::Int, {}, {}, Json(3)},
               {"note", ArgType::OptString},
               {"on", ArgType::Bool, {}, {}, Json(true)},
               {"extra", ArgType::OptJson},
               inner},
              "Config"};
  ArgSpec items{"items", ArgType::RecordArray, {{"id", ArgType::String}, {"size", ArgType::UInt}}, "Item"};
  return {
      {"scalars", vrn::Mode::Sync, vrn::Work::Main,
       {{"s", ArgType::String}, {"o", ArgType::OptString}, {"a", ArgType::StringArray}, {"i", ArgType::Int},
        {"u", ArgType::UInt}, {"n", ArgType::Number}, {"b", ArgType::Bool}, {"j", ArgType::OptJson}},
       nullptr},
      {"records", vrn::Mode::Sync, vrn::Work::Main, {cfg, items, {"path", ArgType::OptString}}, nullptr},
      {"none", vrn::Mode::Sync, vrn::Work::Main, {}, nullptr},
      {"texts", vrn::Mode::Sync, vrn::Work::Main,
       {{"name", ArgType::String}, {"data", ArgType::Text}, {"more", ArgType::OptText}, cfg}, nullptr},
  };
}

// "texts" with its Text arguments read as plain strings: the whole reading
// that the kept views must agree with.
vrn::CommandDef as_strings(vrn::CommandDef cmd) {
  for (auto& a : cmd.args) {
    if (a.type == ArgType::Text) a.type = ArgType::String;
    if (a.type == ArgType::OptText) a.type = ArgType::OptString;
  }
  return cmd;
}

// The decoded value has the type its argument names, exactly.
bool typed(const ArgSpec& want, const Json& v);

bool record(const ArgSpec& want, const Json& v) {
  if (!v.is_object() || v.size() != want.fields.size()) return false;
  for (const auto& f : want.fields) {
    auto it = v.find(f.key);
    if (it == v.end() || !typed(f, *it)) return false;
  }
  return true;
}

bool typed(const ArgSpec& want, const Json& v) {
  using T = Json::value_t;
  switch (want.type) {
    case ArgType::String:
    case ArgType::Text: return v.is_string();
    case ArgType::OptString:
    case ArgType::OptText: return v.is_null() || v.is_string();
    case ArgType::StringArray:
      if (!v.is_array()) return false;
      for (const auto& s : v)
        if (!s.is_string()) return false;
      return true;
    case ArgType::Int: return v.type() == T::number_integer;
    case ArgType::UInt: return v.type() == T::number_unsigned;
    case ArgType::UInt32: return v.type() == T::number_unsigned && v.get<uint64_t>() <= 0xFFFFFFFFu;
    case ArgType::Number: return v.type() == T::number_float;
    case ArgType::Bool: return v.is_boolean();
    case ArgType::OptJson: return true;
    case ArgType::Record: return record(want, v);
    case ArgType::RecordArray:
      if (!v.is_array()) return false;
      for (const auto& r : v)
        if (!record(want, r)) return false;
      return true;
  }
  return false;
}

// The command bodies' accessors, which must never fail on decoded arguments.
void read_all(const vrn::CommandDef& cmd, const vrn::Args& args) {
  for (const auto& a : cmd.args) {
    switch (a.type) {
      case ArgType::String: (void)args.str(a.key); break;
      case ArgType::OptString: (void)args.opt_str(a.key); break;
      case ArgType::StringArray: (void)args.strings(a.key); break;
      case ArgType::Int: (void)args.i64(a.key); break;
      case ArgType::UInt: (void)args.u64(a.key); break;
      case ArgType::Number: (void)args.num(a.key); break;
      case ArgType::Bool: (void)args.boolean(a.key); break;
      case ArgType::OptJson: (void)args.opt_json(a.key); break;
      case ArgType::Text: (void)args.text(a.key).str(); break;
      case ArgType::OptText: (void)args.opt_text(a.key); break;
      default: (void)args.raw(a.key); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto table = commands();
  if (size == 0) return 0;
  const auto& cmd = table[data[0] % table.size()];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (cmd.name == "texts") {
    // Strings kept as views of the text decode to what the whole reading
    // gives, and fail with the same text.
    static const auto plain = as_strings(cmd);
    Json kept, whole;
    std::map<std::string, vrn::TextArg, std::less<>> texts, none;
    auto kept_err = vrn::decode_call(cmd, text, kept, texts);
    auto whole_err = vrn::decode_call(plain, text, whole, none);
    FUZZ_CHECK(kept_err == whole_err);
    if (kept_err) return 0;
    FUZZ_CHECK(none.empty());
    vrn::Args args(kept, texts, nullptr);
    for (const auto& [key, t] : texts) {
      FUZZ_CHECK(t.str() == whole[key].get<std::string>() && t.size() == whole[key].get<std::string>().size());
      kept[key] = args.str(key);
    }
    FUZZ_CHECK(kept == whole);
    return 0;
  }

  Json decoded;
  std::map<std::string, vrn::TextArg, std::less<>> texts;
  auto err = vrn::decode_call(cmd, text, decoded, texts);
  // A refusal for depth comes only from a text that nests past the bound, and
  // an object that is JSON but for its depth always gets one.
  const size_t nesting = vrn::fuzz::json_nesting(text);
  const bool too_deep = err && err->ends_with(": " + vrn::nesting_too_deep_text());
  if (too_deep) FUZZ_CHECK(nesting > vrn::kJsonMaxDepth);
  if (nesting > vrn::kJsonMaxDepth && vrn::json_text_readable_whole(text) && vrn::scan_object_members(text) &&
      nlohmann::json::accept(text))
    FUZZ_CHECK(too_deep);
  if (err) {
    FUZZ_CHECK(!err->empty());
    return 0;
  }
  FUZZ_CHECK(decoded.is_object() && decoded.size() == cmd.args.size());
  for (const auto& a : cmd.args) FUZZ_CHECK(decoded.contains(a.key) && typed(a, decoded[a.key]));
  try {
    read_all(cmd, vrn::Args(decoded));
  } catch (const std::exception&) {
    FUZZ_CHECK(!"an accessor threw on decoded arguments");
  }
  // Decoding is settled: decoded arguments decode to themselves.
  Json again;
  FUZZ_CHECK(!vrn::decode_args(cmd, decoded, again) && again == decoded);
  return 0;
}
