/*
 * Follows a command call from its JSON argument text to its one answer. The tests build a table of
 * CommandDef entries, give it to a Dispatcher or to test::call, and compare the answer's ok flag
 * and JSON. Arguments are decoded in table order, and a bad one refuses the call by name before
 * the body runs. Sync entries answer inside invoke; Async ones answer later, so the tests that
 * invoke them directly wait on promises or counters. The closing tests check the names, modes,
 * work kinds and arguments of the real command_table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "main/dispatcher.h"
#include "test_support.h"

namespace vrn {
namespace {

using test::RecordingSink;
using test::ScriptedDialogs;

// One command that takes every argument type, echoing what it decoded.
CommandDef all_types() {
  // The order of this list is the decoding order that the first-bad-argument test relies on. Point
  // is the name a value of the wrong type for rec is reported under. The body returns everything
  // it decoded, so a test can inspect the values.
  return {"all_types",
          Mode::Async,
          Work::Pool,
          {{"s", ArgType::String},
           {"os", ArgType::OptString},
           {"arr", ArgType::StringArray},
           {"i", ArgType::Int},
           {"u", ArgType::UInt},
           {"n", ArgType::Number},
           {"b", ArgType::Bool},
           {"j", ArgType::OptJson},
           {"rec", ArgType::Record, {{"x", ArgType::Int}, {"y", ArgType::String}}, "Point"}},
          [](const Args& a, CallContext&) { return Outcome::value(a.all()); }};
}

// Returns a complete, valid argument text with one value swapped for raw text: ("i", "12.0") turns
// "i":1 into "i":12.0. The value "<absent>" removes the key, and an empty key leaves the text as
// it is. Any other key must be one of those in base.
std::string valid_with(const std::string& key, const std::string& value) {
  Json base = {{"s", "a"}, {"os", "b"}, {"arr", {"x"}}, {"i", 1}, {"u", 2},
               {"n", 1.5}, {"b", true}, {"j", {{"k", 1}}}, {"rec", {{"x", 1}, {"y", "z"}}}};
  std::string text = base.dump();
  if (key.empty()) return text;
  // Replace the value textually so that forms like 12.0 and 1e3 reach the
  // decoder exactly as written.
  std::string needle = "\"" + key + "\":";
  // dump writes no blanks, so the key is directly followed by its colon. The opening quote in the
  // needle keeps s from matching inside "os".
  auto at = text.find(needle);
  auto start = at + needle.size();
  // Finds where the old value ends: at the first comma or closing bracket that is neither nested
  // nor inside a string. For rec, the comma between x and y is at depth 1 and is passed over.
  int depth = 0;
  size_t end = start;
  bool in_str = false;
  for (; end < text.size(); ++end) {
    char c = text[end];
    if (in_str) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++end;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 belongs to the outer object, which means the value was the
      // last one.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) break;
  }
  if (value == "<absent>") {
    // drop the key and its value, with one neighbouring comma
    size_t from = at, to = end;
    // Takes the comma after the pair or, for the last key, the one before it. Leaving either
    // behind would make the whole text invalid JSON and hide the missing-key error being tested.
    if (to < text.size() && text[to] == ',') ++to;
    else if (from > 0 && text[from - 1] == ',') --from;
    return text.substr(0, from) + text.substr(to);
  }
  return text.substr(0, start) + value + text.substr(end);
}

// value is raw JSON text or the "<absent>" marker. error holds only the part after the fixed
// "invalid args" prefix, which the test adds.
struct DecodeCase {
  const char* key;
  const char* value;
  const char* error;  // nullptr: accepted
};

TEST(core_dispatcher, decodes_each_type_exactly_as_the_page_sends_it) {
  // Kind and range are told apart: 12.0 is the wrong type for an integer although it is whole,
  // while 9223372036854775808, one past the largest i64, is an integer with an invalid value.
  // Numbers in messages are printed from the parsed value, so 1e3 shows as 1000.0. Null and
  // absence pass for the optional types only. A record refuses a repeat among its own fields but
  // ignores one inside a member it does not declare.
  const DecodeCase cases[] = {
      {"i", "12", nullptr},
      {"i", "12.0", "invalid type: floating point `12.0`, expected i64"},
      {"i", "1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"i", "-1", nullptr},
      {"i", "-9223372036854775808", nullptr},
      {"i", "9223372036854775807", nullptr},
      {"i", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i", "\"5\"", "invalid type: string \"5\", expected i64"},
      {"i", "null", "invalid type: null, expected i64"},
      {"u", "-1", "invalid value: integer `-1`, expected u64"},
      {"u", "18446744073709551615", nullptr},
      {"u", "9223372036854775808", nullptr},
      {"u", "2.5", "invalid type: floating point `2.5`, expected u64"},
      {"n", "3", nullptr},
      {"n", "true", "invalid type: boolean `true`, expected f64"},
      {"b", "1", "invalid type: integer `1`, expected a boolean"},
      {"b", "0", "invalid type: integer `0`, expected a boolean"},
      {"b", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"b", "false", nullptr},
      {"s", "null", "invalid type: null, expected a string"},
      {"s", "<absent>", "command all_types missing required key s"},
      {"s", "[]", "invalid type: sequence, expected a string"},
      {"os", "null", nullptr},
      {"os", "<absent>", nullptr},
      {"os", "7", "invalid type: integer `7`, expected a string"},
      {"arr", "[\"a\",1]", "invalid type: integer `1`, expected a string"},
      {"arr", "{}", "invalid type: map, expected a sequence"},
      {"j", "null", nullptr},
      {"j", "<absent>", nullptr},
      {"j", "[1,\"x\",null]", nullptr},
      {"rec", "{\"x\":1}", "missing field `y`"},
      {"rec", "{\"x\":1.5,\"y\":\"a\"}", "invalid type: floating point `1.5`, expected i64"},
      {"rec", "5", "invalid type: integer `5`, expected struct Point"},
      {"rec", "{\"x\":1,\"y\":\"a\",\"x\":2}", "duplicate field `x`"},
      {"rec", "{\"x\":1,\"y\":\"a\",\"z\":{\"q\":1,\"q\":2}}", nullptr},  // not a field of the record
  };
  std::vector<CommandDef> table{all_types()};
  for (const auto& c : cases) {
    // Names the row in each failure, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    auto a = test::call(table, "all_types", valid_with(c.key, c.value));
    if (!c.error) {
      EXPECT_TRUE(a.ok) << a.json;
      // An accepted row has no message to compare.
      continue;
    }
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value().get<std::string>(),
              std::string("invalid args `") + c.key + "` for command `all_types`: " + c.error);
  }
}

// The body echoes only declared arguments, so foo must be gone from the answer. 1 has to come back
// as an integer and 1.5 as a float; turning every number into a double would lose that difference.
TEST(core_dispatcher, decoded_values_keep_integer_and_float_apart_and_ignore_extra_keys) {
  std::vector<CommandDef> table{all_types()};
  auto base = Json::parse(valid_with("", ""));
  base["foo"] = "ignored";
  base["os"] = nullptr;
  auto a = test::call(table, "all_types", base.dump());
  ASSERT_TRUE(a.ok) << a.json;
  auto v = a.value();
  EXPECT_FALSE(v.contains("foo"));
  EXPECT_TRUE(v["os"].is_null());
  EXPECT_TRUE(v["j"].is_object());
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_TRUE(v["n"].is_number_float());
}

// At the top level a repeat is allowed and the last one wins, unlike inside a record, where it is
// refused. The text is edited directly because a Json object can hold a key only once.
TEST(core_dispatcher, a_repeated_top_level_key_takes_the_later_value) {
  std::vector<CommandDef> table{all_types()};
  auto text = valid_with("s", "\"first\"");
  text.insert(1, "\"s\":\"second\",");  // earlier in the text, so the original wins
  auto a = test::call(table, "all_types", text);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value()["s"], "first");
}

TEST(core_dispatcher, arguments_end_only_at_the_end_of_the_text) {
  // A NUL byte does not end the arguments: what follows makes them unreadable.
  std::vector<CommandDef> table{all_types()};
  // The explicit lengths keep the NUL bytes; built from the literal alone, each string would stop
  // at the first one.
  for (const std::string tail : {std::string("\0", 1), std::string("\0x", 2), std::string(" \0{}", 4)}) {
    auto a = test::call(table, "all_types", valid_with("", "") + tail);
    ASSERT_FALSE(a.ok) << testing::PrintToString(tail);
    // Unreadable text is treated as having no arguments at all, so the complaint is about s, the
    // first required entry in the table, and not about the syntax.
    EXPECT_EQ(a.value(), "invalid args `s` for command `all_types`: command all_types missing required key s");
  }
}

TEST(core_dispatcher, a_deep_call_full_of_repeated_keys_is_answered) {
  // Beside the declared arguments, arrays as deep as the reader allows around
  // an object that repeats one key 100 000 times; the record's own repeat is
  // still found.
  const size_t depth = kJsonMaxDepth - 2;  // the argument object and the repeating one
  // The argument object, these arrays and the repeating object add up to exactly kJsonMaxDepth
  // levels, so the value is as deep as it may be without being refused for depth.
  std::string extra(depth, '[');
  extra += "{";
  for (int i = 0; i < 100000; ++i) extra += R"("a":0,)";
  // The last member carries no comma, which closes the object as valid JSON, and then the arrays
  // close.
  extra += R"("a":1})" + std::string(depth, ']');
  std::vector<CommandDef> table{all_types()};
  // The record repeats x. The answer must name that repeat and not the 100000 repeats in the
  // undeclared extra member, which are no error.
  auto text = valid_with("rec", R"({"x":1,"y":"a","x":2})");
  text.insert(1, "\"extra\":" + extra + ",");
  auto a = test::call(table, "all_types", text);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "invalid args `rec` for command `all_types`: duplicate field `x`");
  // The same extra member beside a sound record: the call now succeeds, so the refusal above came
  // from the record alone.
  text = valid_with("", "");
  text.insert(1, "\"extra\":" + extra + ",");
  a = test::call(table, "all_types", text);
  // The message is cut to 200 characters so that a failure does not flood the log.
  ASSERT_TRUE(a.ok) << a.json.substr(0, 200);
  EXPECT_EQ(a.value()["rec"], Json({{"x", 1}, {"y", "z"}}));
}

// Any nesting can come from a page. Past the reader's bound a call is refused
// with the name of the member that went too deep, before anything copies or
// writes the value (a body 100 000 arrays deep for the studio's REST command
// used to overflow the stack and end the program), and the same dispatcher
// goes on answering.
TEST(core_dispatcher, a_member_nested_past_the_bound_is_refused_by_name) {
  const std::string arrays = test::nested(100000, "[", "]", "1");
  const std::string objects = test::nested(100000, R"({"a":)", "}", "null");
  // member is the name the refusal must carry: the outermost key whose value went too deep, not a
  // key further inside it.
  struct Case {
    const char* command;
    std::string args;
    const char* member;  // nullptr: decoded and run
  };
  // In the echo_json rows the argument object is level 1. 127 arrays below it reach 128 and pass;
  // 128 arrays reach 129 and are refused. With the extra {"k":...} object the count starts at 2,
  // so 126 further levels pass and 127 do not.
  const Case cases[] = {
      {"ol_rest", R"({"method":"POST","path":"/rest/v1/scenes","body":{"v":)" + arrays + "}}", "body"},
      {"ol_rest", R"({"method":"POST","path":"/rest/v1/scenes","body":)" + objects + "}", "body"},
      // A member no command reads, after the arguments.
      {"ol_rest", R"({"method":"GET","path":"/x","body":null,"pad":)" + arrays + "}", "pad"},
      // Where a long string is kept out of the reader, a deep value instead.
      {"ol_save_file", R"({"name":"a.json","data":)" + arrays + "}", "data"},
      // The argument object and the levels below it: 128 at most.
      {"echo_json", R"({"j":)" + test::nested(kJsonMaxDepth - 1, "[", "]", "") + "}", nullptr},
      {"echo_json", R"({"j":)" + test::nested(kJsonMaxDepth, "[", "]", "") + "}", "j"},
      {"echo_json", R"({"j":{"k":)" + test::nested(kJsonMaxDepth - 2, R"({"k":)", "}", "0") + "}}", nullptr},
      {"echo_json", R"({"j":{"k":)" + test::nested(kJsonMaxDepth - 1, R"({"k":)", "}", "0") + "}}", "j"},
  };
  // The real table is used so that the studio's commands are checked under their own declarations.
  // Their rows are all refused while decoding, so none of their bodies run. echo_json is added for
  // the rows that must be let through.
  auto table = command_table();
  table.push_back({"echo_json", Mode::Async, Work::Pool, {{"j", ArgType::OptJson}},
                   [](const Args& a, CallContext&) { return Outcome::value(a.all()); }});
  RecordingSink sink;
  ScriptedDialogs dialogs;
  // One dispatcher serves all rows, so damage done by one refusal would show in a later call.
  Dispatcher d(table, sink, dialogs);
  // Waits for the answer before returning. That keeps args and the promise, both used by
  // reference, alive for as long as the call needs them.
  auto call = [&](const char* name, const std::string& args) {
    std::promise<std::pair<bool, std::string>> done;
    EXPECT_TRUE(d.invoke(name, ArgsText::borrow(args), [&](bool ok, std::string json) {
      done.set_value({ok, std::move(json)});
    }));
    return done.get_future().get();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.substr(0, 80));
    auto [ok, json] = call(c.command, c.args);
    if (!c.member) {
      ASSERT_TRUE(ok) << json.substr(0, 200);
      // Compared as parsed values, so the formatting of the answer does not matter, only that the
      // full depth survived.
      EXPECT_EQ(Json::parse(json)["j"], Json::parse(c.args)["j"]);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(Json::parse(json), std::string("invalid args `") + c.member + "` for command `" + c.command +
                                       "`: recursion limit exceeded: more than 128 levels of nesting");
    }
    // After each row, refused or not, a small call must still be answered correctly.
    auto [still, answer] = call("echo_json", R"({"j":[1,{"a":2}]})");
    EXPECT_TRUE(still);
    EXPECT_EQ(answer, R"({"j":[1,{"a":2}]})");
  }
}

// Long strings (a file in base64) stay in the call's text as views instead of
// going through the JSON reader. Whatever the page sends, the command sees
// what the reader would have given it, and a refusal reads the same.
TEST(core_dispatcher, text_arguments_decode_as_the_reader_reads_strings) {
  // Builds the same command with either the view types or the plain string types. Everything else
  // is equal, so a difference between two answers can only come from how the text arguments were
  // decoded.
  auto command = [](ArgType text, ArgType opt) {
    return CommandDef{"save", Mode::Async, Work::Pool,
                      {{"name", ArgType::String}, {"data", text}, {"more", opt},
                       {"rec", ArgType::Record, {{"x", ArgType::Int}}, "Point"}},
                      [](const Args& a, CallContext&) {
                        // Starts from all decoded arguments, then replaces data and more with what
                        // the text accessors return. data_whole reads the same argument through
                        // str, so both ways of reading it enter the comparison.
                        Json out = a.all();
                        out["data"] = a.text("data").str();
                        auto more = a.opt_text("more");
                        // A missing more and a null one both end up as null.
                        out["more"] = more ? Json(more->str()) : Json();
                        out["data_whole"] = a.str("data");
                        return Outcome::value(out);
                      }};
  };
  std::vector<CommandDef> kept{command(ArgType::Text, ArgType::OptText)};
  // The plain variant is the reference: its strings go through the JSON reader.
  std::vector<CommandDef> plain{command(ArgType::String, ArgType::OptString)};
  // 1048579 bytes, three more than 1 MiB, so the length does not fall on a power of two.
  const std::string big((1 << 20) + 3, 'A');
  const std::string rec = R"("rec":{"x":1})";
  const std::vector<std::string> cases = {
      R"({"name":"a","data":"TWFu",)" + rec + "}",
      R"({"name":"a","data":")" + big + R"(","more":")" + big + "\"," + rec + "}",
      // Escapes of every kind, a pair for one code point, plain UTF-8.
      R"({"name":"a","data":"a\/b\\c\"d\b\f\n\r\t\u00e9\ud83d\ude00é€😀\u0000z",)" + rec + "}",
      // Runs of backslashes before a quote: the string goes on or ends.
      R"({"name":"a","data":"x\\\\\"y\\\\",)" + rec + "}",
      // Escapes spread over a long string: decoded in several pieces.
      R"({"name":"a","data":")" + big + R"(\u00e9)" + big.substr(0, 5000) + R"(\n)" + big + "\"," + rec + "}",
      " \n{ \"data\" : \"" + big + "\\/\" , \"name\":\"a\"\t,\"more\" : null ," + rec + " }\r\n",
      // Refused by the reader, so refused here with the same text.
      R"({"name":"a","data":"\ud800",)" + rec + "}",
      R"({"name":"a","data":"\udc00\ud800",)" + rec + "}",
      R"({"name":"a","data":"\x",)" + rec + "}",
      R"({"name":"a","data":"\u12g4",)" + rec + "}",
      "{\"name\":\"a\",\"data\":\"tab\there\"," + rec + "}",
      "{\"name\":\"a\",\"data\":\"\xC0\xAF\"," + rec + "}",
      "{\"name\":\"a\",\"data\":\"\xED\xA0\x80\"," + rec + "}",
      "{\"name\":\"a\",\"data\":\"\xF4\x90\x80\x80\"," + rec + "}",
      "{\"name\":\"a\",\"data\":\"\xE2\x82\"," + rec + "}",
      R"({"name":"a","data":"sem fim)",
      R"({"name":"a","data":"ok",)" + rec + "} {}",
      R"({"name":"a","data":"ok",)" + rec + "}]",
      std::string("{\"name\":\"a\",\"data\":\"ok\",") + rec + std::string("}\0", 2),
      "\xEF\xBB\xBF{\"name\":\"a\",\"data\":\"ok\"," + rec + "}",
      // Types: a number, null for a required text, a missing text.
      R"({"name":"a","data":5,)" + rec + "}",
      R"({"name":"a","data":null,)" + rec + "}",
      R"({"name":"a",)" + rec + "}",
      R"({"name":"a","data":"ok","more":["x"],)" + rec + "}",
      // Repeated keys: the later one wins, whichever kind each is.
      R"({"data":"primeiro","name":"a","data":"segundo",)" + rec + "}",
      R"({"data":"texto","name":"a","data":7,)" + rec + "}",
      R"({"data":7,"name":"a","data":"texto",)" + rec + "}",
      // A repeated field inside a record still refuses the record.
      R"({"name":"a","data":"ok","rec":{"x":1,"x":2}})",
      R"({"name":"a","d\u0061ta":"chave escrita com escape",)" + rec + "}",
      "[1,2]",
      "",
  };
  for (const auto& text : cases) {
    // Shortens the rows of a megabyte and more for the failure messages; the full text is still
    // what gets sent.
    const std::string shown = text.size() > 120 ? text.substr(0, 120) + "…" : text;
    auto a = test::call(kept, "save", text);
    auto b = test::call(plain, "save", text);
    // The ok flags are compared first, so a disagreement about accepting the text is reported with
    // both answers side by side.
    ASSERT_EQ(a.ok, b.ok) << shown << "\n" << a.json.substr(0, 300) << "\n" << b.json.substr(0, 300);
    ASSERT_EQ(a.json, b.json) << shown;
  }
}

// A fallback stands in only for an absent field. With {"s":"x"}, n becomes 5; with n given as -1
// the value is refused, not replaced; and s has no fallback, so leaving it out refuses the record.
TEST(core_dispatcher, record_fields_take_their_fallback_when_absent) {
  CommandDef cmd{"with_defaults", Mode::Sync, Work::Main,
                 {{"cfg", ArgType::Record, {{"n", ArgType::UInt32, {}, {}, Json(5)}, {"s", ArgType::String}}, "Cfg"}},
                 [](const Args& a, CallContext&) { return Outcome::value(a.raw("cfg")); }};
  std::vector<CommandDef> table{cmd};
  EXPECT_EQ(test::call(table, "with_defaults", R"({"cfg":{"s":"x"}})").value(), Json({{"n", 5}, {"s", "x"}}));
  EXPECT_EQ(test::call(table, "with_defaults", R"({"cfg":{"n":7}})").value(),
            "invalid args `cfg` for command `with_defaults`: missing field `s`");
  EXPECT_EQ(test::call(table, "with_defaults", R"({"cfg":{"n":-1,"s":"x"}})").value(),
            "invalid args `cfg` for command `with_defaults`: invalid value: integer `-1`, expected u32");
}

// The table lists i before u before b. With u and b both bad the answer names u; once i is bad
// too, it names i. The order in which the values were spoiled plays no part.
TEST(core_dispatcher, reports_the_first_bad_argument_in_table_order) {
  std::vector<CommandDef> table{all_types()};
  auto text = valid_with("u", "-1");
  auto j = Json::parse(text);
  j["b"] = 1;  // also bad, but later in the list
  auto a = test::call(table, "all_types", j.dump());
  EXPECT_NE(a.value().get<std::string>().find("`u`"), std::string::npos);
  j["i"] = "x";  // earlier than both
  a = test::call(table, "all_types", j.dump());
  EXPECT_NE(a.value().get<std::string>().find("`i`"), std::string::npos);
}

TEST(core_dispatcher, names_match_whole_and_exactly) {
  RecordingSink sink;
  ScriptedDialogs dialogs;
  int ran = 0;
  // The body counts its runs through a reference, so the test can show that a near miss in the
  // name does not reach it.
  std::vector<CommandDef> table{{"open_link", Mode::Sync, Work::Main, {}, [&](const Args&, CallContext&) {
                                   ++ran;
                                   return Outcome::null();
                                 }}};
  Dispatcher d(table, sink, dialogs);
  // A different case, a trailing blank, a prefix, a longer name and the empty name. For an unknown
  // name invoke returns false and leaves the responder uncalled, so the caller must look at the
  // result or it would wait for an answer that does not come.
  for (const char* bad : {"Open_link", "open_link ", "open_lin", "open_linkx", ""})
    EXPECT_FALSE(d.invoke(bad, "{}", [](bool, std::string) { FAIL() << "answered"; })) << bad;
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(Dispatcher::not_found_text("Open_link"), "Command Open_link not found");
}

TEST(core_dispatcher, sync_command_answers_before_invoke_returns) {
  RecordingSink sink;
  ScriptedDialogs dialogs;
  std::vector<CommandDef> table{{"flush_memory", Mode::Sync, Work::Main, {}, [](const Args&, CallContext&) {
                                   return Outcome::error("não deu");
                                 }}};
  Dispatcher d(table, sink, dialogs);
  std::optional<std::pair<bool, std::string>> got;
  // Empty argument text is accepted here, for a command that declares no arguments.
  ASSERT_TRUE(d.invoke("flush_memory", "", [&](bool ok, std::string j) { got.emplace(ok, j); }));
  // There is no waiting on purpose: the answer has to be in place by the time invoke returns.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first);
  // An error text is sent as a JSON string, hence the quotes around it.
  EXPECT_EQ(got->second, "\"não deu\"");
}

TEST(core_dispatcher, sync_answers_while_every_worker_is_busy_and_each_call_gets_one_answer) {
  RecordingSink sink;
  ScriptedDialogs dialogs;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  // Counts itself before it blocks, so started tells the test how many bodies are really running.
  // It then holds its thread until release is set.
  auto block = [&](const Args&, CallContext&) {
    ++started;
    std::unique_lock lk(mu);
    // The predicate makes the wait hold through spurious wake-ups and return at once for a body
    // that arrives after the release.
    cv.wait(lk, [&] { return release; });
    return Outcome::value(Json("slow"));
  };
  std::vector<CommandDef> table{
      {"slow_handler", Mode::Async, Work::Handler, {}, block},
      {"slow_pool", Mode::Async, Work::Pool, {}, block},
      {"quick", Mode::Async, Work::Pool, {}, [](const Args&, CallContext&) { return Outcome::value(Json(1)); }},
      {"now", Mode::Sync, Work::Main, {}, [](const Args&, CallContext&) { return Outcome::value(Json(2)); }}};
  // Four workers, fewer than the 20 pool calls, and the same number as the handler calls made
  // below.
  Dispatcher d(table, sink, dialogs, 4);
  std::atomic<int> answers{0};
  std::mutex amu;
  std::map<int, int> per_call;
  // Each call gets a responder with its own id, so a call answered twice cannot make up for one
  // that was not answered.
  auto responder = [&](int id) {
    // id is captured by value because it is a parameter that ends when responder returns; the
    // other captures refer to locals of the test.
    return [&, id](bool, std::string) {
      std::lock_guard lk(amu);
      // The map is updated before the counter, both under the lock, so once answers reaches 24
      // every entry is in place.
      per_call[id]++;
      answers++;
    };
  };
  int id = 0;
  // All 20 bodies must start although there are only four workers, which works only if pool bodies
  // run elsewhere. The four handler calls after them then hold the workers themselves.
  for (int i = 0; i < 20; ++i) d.invoke("slow_pool", "{}", responder(id++));    // bodies leave the workers
  while (started < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 4; ++i) d.invoke("slow_handler", "{}", responder(id++));  // every worker taken
  while (started < 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  bool now_answered = false;
  d.invoke("now", "{}", [&](bool ok, std::string j) { now_answered = ok && j == "2"; });
  // Checked before anything is released, so the sync command cannot have depended on a free
  // worker.
  EXPECT_TRUE(now_answered);

  {
    std::lock_guard lk(mu);
    // Set under mu, so that a body between testing the predicate and going to sleep cannot miss
    // the change.
    release = true;
  }
  cv.notify_all();
  // Sent after the release: its answer shows that the dispatcher takes new async work again once
  // the blocked calls are let go.
  std::promise<void> quick_done;
  d.invoke("quick", "{}", [&](bool, std::string) { quick_done.set_value(); });
  quick_done.get_future().wait();
  while (answers < 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lk(amu);
  // 20 pool calls and 4 handler calls make 24 ids. now and quick use responders of their own and
  // are not counted here.
  EXPECT_EQ(per_call.size(), 24u);
  for (auto [k, n] : per_call) EXPECT_EQ(n, 1) << k;
}

TEST(core_dispatcher, events_emitted_by_a_body_come_before_its_answer) {
  RecordingSink sink;
  ScriptedDialogs dialogs;
  std::vector<CommandDef> table{{"prog", Mode::Async, Work::Pool, {}, [](const Args&, CallContext& ctx) {
                                   // Emits [0,3], [1,3] and [2,3].
                                   for (int i = 0; i < 3; ++i) ctx.events.emit("x-progress", "[" + std::to_string(i) + ",3]");
                                   return Outcome::null();
                                 }}};
  Dispatcher d(table, sink, dialogs);
  std::promise<size_t> seen;
  // The events are counted inside the responder, at the moment of the answer. Counting them after
  // the wait would also pass if some arrived late.
  d.invoke("prog", "{}", [&](bool, std::string) { seen.set_value(sink.events().size()); });
  EXPECT_EQ(seen.get_future().get(), 3u);
  EXPECT_EQ(sink.payloads("x-progress").back(), "[2,3]");
}

TEST(core_dispatcher, command_table_has_unique_lower_snake_names) {
  auto table = command_table();
  std::set<std::string> names;
  for (const auto& c : table) {
    // insert reports false for a name already in the set, which is how a duplicate is found.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 5u);
    EXPECT_LE(c.name.size(), 24u);
    // Digits are left out of the allowed characters along with capitals.
    EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << c.name;
    // Holds in both directions: a sync command does its work on the main thread, and no async
    // command does.
    EXPECT_EQ(c.mode == Mode::Sync, c.work == Work::Main) << c.name;
  }
  EXPECT_TRUE(names.count("open_link"));
}

// The page's contract: every command with its mode, where its work runs and
// its arguments in decoding order. Types: s string, os optional string,
// as array of strings, i integer, u integer >= 0, n number, b boolean,
// oj optional JSON, rec record, recs array of records.
std::string type_code(const ArgSpec& a) {
  switch (a.type) {
    // A Text argument is a string to the page; only the core keeps it apart.
    case ArgType::String:
    case ArgType::Text: return "s";
    case ArgType::OptString:
    case ArgType::OptText: return "os";
    case ArgType::StringArray: return "as";
    case ArgType::Int: return "i";
    case ArgType::UInt: return "u";
    case ArgType::UInt32: return "u32";
    case ArgType::Number: return "n";
    case ArgType::Bool: return "b";
    case ArgType::OptJson: return "oj";
    // The fields of a single record are not spelled out, so a change inside set_config's record
    // does not show in its row.
    case ArgType::Record: return "rec";
    case ArgType::RecordArray: {
      std::string f;
      // Calls itself for each field and joins them with commas, giving for example
      // recs{path:s,from:i,to:i,out:s}.
      for (const auto& x : a.fields) f += (f.empty() ? "" : ",") + x.key + ":" + type_code(x);
      return "recs{" + f + "}";
    }
  }
  // A type without a case above yields a code that matches no expected row, so the contract test
  // fails until the type is given one.
  return "?";
}

TEST(core_dispatcher, command_table_matches_the_page_contract) {
  // A row is the mode letter, the work letter, then each argument as key:type in decoding order,
  // so "A P email:s password:s" is an async pool command with two strings. Reordering arguments in
  // the real table changes its row.
  std::map<std::string, std::string> expected = {
      {"open_link", "S M which:s"},
      {"get_state", "A H"}, {"get_runtime", "A H"}, {"report", "A H"}, {"open_logs", "S M"},
      {"install", "A P"}, {"uninstall", "A H"}, {"set_config", "S M config:rec"}, {"flush_memory", "S M"},
      {"list_comps", "A O"}, {"bench", "A O item:i from:i count:i"}, {"recent_events", "A H"},
      {"conflicts", "A H"},
      {"scripts_state", "A P"}, {"scripts_install", "A P id:s"}, {"scripts_uninstall", "A P id:s"},
      {"launcher_update_check", "A H"}, {"launcher_update_install", "A R"},
      {"account_state", "A P"}, {"account_login", "A P email:s password:s"},
      {"account_signup", "A P email:s password:s"}, {"account_recover", "A P email:s"},
      {"account_logout", "A P"}, {"community_products", "A P"}, {"community_reviews", "A P product:s"},
      {"community_save_review", "A P product:s rating:i title:s body:s name:s"},
      {"community_suggest", "A P kind:s message:s"}, {"community_my_suggestions", "A P"},
      {"dm_pick_video", "A P"}, {"dm_pick_output", "A P suggested:s format:s"},
      {"dm_preset_export", "A P name:s json:s"}, {"dm_open_folder", "S M path:s"}, {"dm_cancel", "S M"},
      {"dm_render_free", "S M"},
      {"dc_state", "A P"}, {"dc_download", "A P"}, {"dc_analyze", "A P paths:as every:i jobs:u"},
      {"dc_cancel", "S M"}, {"dc_frame", "A P path:s frame:i maxw:i"}, {"dc_thumb", "A P dir:s index:i"},
      {"dc_pick_files", "A P"}, {"dc_pick_folder", "A P"},
      {"dc_save", "A P content:s name:s ext:s label:s"}, {"dc_clear_cache", "A P"},
      {"sz_state", "A P"}, {"sz_download", "A P"}, {"sz_install", "A P"}, {"sz_uninstall", "A P"},
      {"sz_info", "A P path:s"}, {"sz_plan", "A P path:s from:i to:i params:s"},
      {"sz_resolve", "A P params:s"}, {"sz_preview", "A P path:s frame:i maxw:i original:b"},
      {"sz_render", "A P path:s from:i to:i params:s out:s"},
      {"sz_render_batch", "A P jobs:recs{path:s,from:i,to:i,out:s} params:s"},
      {"sz_test", "A P path:s from:i to:i params:s"}, {"sz_cancel", "S M"}, {"sz_pick_video", "A P"},
      {"sz_pick_output", "A P suggested:s"},
      {"ed_state", "A P"}, {"ed_download", "A P"}, {"ed_model_download", "A P id:s"},
      {"ed_edit", "A P name:s files:as profile:s target:n goal:s whisper:s llm:b cpu:b"},
      {"ed_load", "A P path:s"}, {"ed_restore", "A P path:s source:u t0:n t1:n on:b"},
      {"ed_set_view", "A P path:s source:u frameIn:i plan:s"},
      {"ed_preview", "A P path:s captions:s sfx:s color:b"},
      {"ed_render", "A P path:s out:s captions:s sfx:s color:b"},
      {"ed_pack", "A P path:s captions:s sfx:s color:b"}, {"ed_install_scripts", "A P"},
      {"ed_pick_media", "A P"}, {"ed_pick_project", "A P"}, {"ed_open_folder", "S M path:s"},
      {"ed_cancel", "S M"},
      {"ol_session", "A P"}, {"ol_rest", "A P method:s path:s body:oj prefer:os"},
      {"ol_save_video", "A P name:s data:s"}, {"ol_save_file", "A P name:s data:s"},
      {"ol_storage", "A P op:s path:s data:os contentType:os"},
  };
  // Adds the commands that the five tools share: seven without arguments and five with them,
  // twelve for each prefix. dm differs in preview and render, where it takes a, an optional b and
  // overlap in place of path.
  for (std::string p : {"dm", "kn", "ts", "gm", "cr"}) {
    for (const char* verb : {"state", "install", "download", "uninstall", "specs", "presets", "preset_import"})
      expected[p + "_" + verb] = "A P";
    expected[p + "_probe"] = "A P path:s";
    expected[p + "_preset_save"] = "A P name:s json:s";
    expected[p + "_preset_delete"] = "A P name:s";
    expected[p + "_preview"] = p == "dm" ? "A P a:s b:os params:s sets:as frame:i overlap:i maxw:i"
                                         : "A P path:s params:s sets:as frame:i maxw:i";
    expected[p + "_render"] = p == "dm" ? "A P a:s b:os params:s sets:as out:s format:s overlap:i"
                                        : "A P path:s params:s sets:as out:s format:s";
  }
  // 78 rows written out and 5 times 12 generated make 138. A key entered twice would be merged
  // silently by the map, and this count reveals it.
  ASSERT_EQ(expected.size(), 138u);

  std::map<std::string, std::string> actual;
  for (const auto& c : command_table()) {
    // Indexed by the numeric value of Work, so the letters must stay in the enum's order;
    // inserting or moving an enumerator there needs the same change here.
    static const char* kWork[] = {"M", "P", "H", "O", "R"};
    std::string row = std::string(c.mode == Mode::Sync ? "S" : "A") + " " + kWork[static_cast<int>(c.work)];
    for (const auto& a : c.args) row += " " + a.key + ":" + type_code(a);
    actual[c.name] = row;
  }
  // The tools' commands join the table as their areas are built; the shell's,
  // the account's and the host integration's are there already.
  for (const auto& [name, row] : actual) {
    // A command in the table must be in the contract with an identical row, whether it belongs to
    // a tool or not.
    auto it = expected.find(name);
    if (it == expected.end()) ADD_FAILURE() << "not in the contract: " << name;
    else EXPECT_EQ(row, it->second) << name;
  }
  for (const auto& [name, row] : expected) {
    // True when the first underscore is at index 2, as in sz_plan; in get_state it is at 3.
    // Commands with such a two-letter prefix may be absent, while every other name in the contract
    // must exist.
    bool tool = name.find('_') == 2;  // dm_, kn_, ..., dc_, sz_, ed_, ol_
    if (!tool && !actual.count(name)) ADD_FAILURE() << "missing " << name;
  }
}

}  // namespace
}  // namespace vrn
