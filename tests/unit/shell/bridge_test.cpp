// The messages of the channel from the core to the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

using namespace vrn::shell;
using nlohmann::json;

TEST(shell_bridge, MessagesAreJsonTheirReaderCanTrust) {
  auto a = json::parse(answer_message(7, true, R"({"b":1,"a":[1,2]})"));
  EXPECT_EQ(a, json::parse(R"({"k":"r","id":7,"ok":true,"v":{"b":1,"a":[1,2]}})"));
  auto e = json::parse(answer_message(8, false, R"("falhou")"));
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["v"], "falhou");
  auto ev = json::parse(event_message("dc-progress\"x", R"([1,2])"));
  EXPECT_EQ(ev["n"], "dc-progress\"x");
  EXPECT_EQ(ev["p"], json::parse("[1,2]"));
  EXPECT_EQ(json::parse(event_message("x", ""))["p"], nullptr);
  // Field order of a payload is kept as the core wrote it.
  EXPECT_NE(event_message("x", R"({"z":1,"a":2})").find(R"("p":{"z":1,"a":2})"), std::string::npos);
}

TEST(shell_bridge, DeliveryQuotesEveryMessage) {
  // A message is handed over as a string, so one that is broken (or holds
  // script text) cannot break out of the batch.
  const std::string msgs[] = {R"({"k":"e","n":"a","p":1})", "not json", "</script>\u2028\"]);alert(1);//"};
  std::string s = delivery_script(msgs, 3);
  const std::string head = "window.__VRN_DELIVER__&&window.__VRN_DELIVER__(";
  ASSERT_EQ(s.substr(0, head.size()), head);
  ASSERT_EQ(s.substr(s.size() - 2), ");");
  auto arr = json::parse(s.substr(head.size(), s.size() - head.size() - 2));
  ASSERT_EQ(arr.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(arr[i], msgs[i]);
}

TEST(shell_bridge, ScriptCarriesTheAssetBaseAsAStringLiteral) {
  std::string s = bridge_script("http://127.0.0.1:4000/abc/");
  EXPECT_NE(s.find(R"(var ASSET_BASE = "http://127.0.0.1:4000/abc/";)"), std::string::npos);
  EXPECT_EQ(s.find("%ASSET_BASE%"), std::string::npos);
}

// A call from the page: its arguments stay a view of the message, read by
// no one here, whatever their size.
TEST(shell_bridge, CallsKeepTheirArgumentsAsTheyCame) {
  const std::string big(1 << 20, 'x');
  const std::string message = R"({"id":7,"cmd":"ol_save_video","args":{"name":"v.mp4","data":")" + big + R"("}})";
  auto call = read_call(message);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->cmd, "ol_save_video");
  EXPECT_EQ(call->args, R"({"name":"v.mp4","data":")" + big + R"("})");
  EXPECT_TRUE(call->args.data() >= message.data() && call->args.data() < message.data() + message.size());

  struct Case {
    std::string message;
    bool ok;
    std::string args;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"get_state"})", true, "{}"},
      {R"( { "args" : [1, "}"] , "cmd":"x", "id" : -3 } )", true, R"([1, "}"])"},
      {R"({"id":1,"cmd":"x","args":{"a":1},"args":{"b":"\"}"}})", true, R"({"b":"\"}"})"},
      {R"({"id":1,"cmd":"x","id":2})", true, "{}"},
      {R"({"id":1.5,"cmd":"x"})", false, ""},
      {R"({"id":"1","cmd":"x"})", false, ""},
      {R"({"id":1,"cmd":2})", false, ""},
      {R"({"cmd":"x"})", false, ""},
      {R"({"id":1,"cmd":"x","args":{"a":1})", false, ""},
      {R"({"id":1,"cmd":"x","args":{"a":"]})", false, ""},
      {R"({"id":1,"cmd":"x","args":[}]})", false, ""},
      {R"({"id":1,"cmd":"x"} x)", false, ""},
      {R"([{"id":1,"cmd":"x"}])", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto got = read_call(c.message);
    ASSERT_EQ(bool(got), c.ok) << c.message;
    if (got) EXPECT_EQ(got->args, c.args) << c.message;
  }
}

// A file input's "accept" list becomes the chooser's filters: the
// extensions it names, in order and once each, then all files.
TEST(shell_bridge, FileInputsGetTheirFiltersFromAccept) {
  auto filters = [](std::string_view accept) {
    std::vector<std::string> out;
    for (const auto& f : accept_filters(accept)) {
      std::string row = f.name + ":";
      for (const auto& e : f.extensions) row += " " + e;
      out.push_back(row);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(filters(".orlumen,.json"), (V{"Arquivos .orlumen, .json: orlumen json", "Todos os arquivos: *"}));
  EXPECT_EQ(filters(" .GLB , .fbx,.obj "), (V{"Arquivos .glb, .fbx, .obj: glb fbx obj", "Todos os arquivos: *"}));
  EXPECT_EQ(filters("image/jpeg,image/png,image/webp"),
            (V{"Arquivos .jpg, .jpeg, .png, .webp: jpg jpeg png webp", "Todos os arquivos: *"}));
  EXPECT_EQ(filters("image/png,.png,IMAGE/PNG"), (V{"Arquivos .png: png", "Todos os arquivos: *"}));
  // Nothing it can name: every file. A pattern is never taken for an extension.
  for (const char* none : {"", "  ", "application/x-desconhecido", ".*", "./x", ".", ",,"})
    EXPECT_EQ(filters(none), (V{"Todos os arquivos: *"})) << none;
}

TEST(shell_bridge, PickRequestsAreReadApartFromCalls) {
  auto p = read_pick(R"({"id":9,"pick":{"accept":".json","multiple":true}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 9);
  EXPECT_EQ(p->accept, ".json");
  EXPECT_TRUE(p->multiple);
  auto bare = read_pick(R"({"id":3,"pick":{}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->accept, "");
  EXPECT_FALSE(bare->multiple);
  for (const char* no : {R"({"id":1,"cmd":"x"})", R"({"pick":{}})", R"({"id":"1","pick":{}})", R"({"id":1,"pick":".json"})", "x"})
    EXPECT_FALSE(read_pick(no)) << no;
  EXPECT_FALSE(read_call(R"({"id":9,"pick":{"accept":""}})"));
}
