// Model downloads against the model-hub peer on loopback, and the editor's state.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "editor/engine.h"
#include "editor/folders.h"
#include "editor/models.h"
#include "editor_fixture.h"
#include "main/build_settings.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace vrn;

namespace {

// Answers are built around this label, and it must match the "what" text of the small model in
// ed_state.
const std::string kSmall = "Transcrição leve (PC sem placa de vídeo)";
const std::string kPaused = "download pausado: continua de onde parou na próxima vez";

class editor_models : public test::EditorMachine {
 protected:
  std::unique_ptr<platform::Child> hub;
  std::string bytes;  // the small model as the hub holds it
  test::EnvGuard hooks{"VRN_TEST_HOOKS", "1"};
  // Empty until the hub has told its port; destroying it after the test puts the variable back.
  std::optional<test::EnvGuard> hub_env;

  void SetUp() override {
    // The fixed seed gives the same bytes on every run. Being random, they show a piece written at
    // the wrong offset, which a repeated pattern could hide.
    std::mt19937 rng(7);
    bytes.resize(3'000'001);
    for (auto& c : bytes) c = static_cast<char>(rng());
    // Only the small model is put on the hub, which is what makes the request for "llm" in the
    // last test end in a 404.
    test::write_text(dir / "hub" / build::kModelHubWhisperOwner / "whisper.cpp" / "ggml-small-q5_1.bin", bytes);
    platform::SpawnOptions o;
    // The hub gets a scenario file of its own, apart from the engine peer's scenario.txt. Tests
    // rewrite it while the hub runs, so its behaviour can change between two downloads.
    o.env = {{"VRN_PEER_SCENARIO", (dir / "hub-scenario.txt").string()}};
    std::string err;
    // Port 0 lets the system choose a free port, so test programs running side by side do not
    // collide. The hub reports the choice in its first line.
    hub = platform::spawn({EDITOR_HUB_PEER, "--root", (dir / "hub").string(), "--port", "0", "--log",
                           (dir / "hub.log").string()},
                          o, &err);
    ASSERT_TRUE(hub) << err;
    auto ready = hub->read_line();
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("");
    // "ready " is six characters long, so "ready 40123" leaves "40123" for the address.
    hub_env.emplace("VRN_TEST_MODEL_HUB", "http://127.0.0.1:" + ready->substr(6));
    editor::clear_editor_cancel();
  }
  // The pointer is null when the spawn failed. Otherwise the hub is killed first, because it
  // serves until stopped, and then waited for so no dead process is left behind.
  void TearDown() override {
    if (hub) {
      hub->kill();
      hub->wait();
    }
  }
  void hub_scenario(const std::string& text) { test::write_text(dir / "hub-scenario.txt", text); }
  fs::path part() { return models() / "ggml-small-q5_1.bin.part"; }
  fs::path file() { return models() / "ggml-small-q5_1.bin"; }
  // The Range header of every request the hub saw ("" for none).
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    std::ifstream in(dir / "hub.log");
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line);
      out.push_back(j["range"].is_string() ? j["range"].get<std::string>() : "");
    }
    return out;
  }
  // Each payload is an array of model id, bytes done and total bytes.
  std::vector<Json> model_events() {
    std::vector<Json> out;
    for (const auto& p : sink.payloads("ed-model")) out.push_back(Json::parse(p));
    return out;
  }
  test::Answer download(const std::string& id = "small") { return call("ed_model_download", {{"id", id}}); }
};

TEST_F(editor_models, DownloadTable) {
  const std::string done = kSmall + " pronto (3 MB).";
  const uint64_t size = bytes.size();
  struct Case {
    std::string name;
    std::string scenario;
    std::optional<std::string> part;  // the .part before the call
    bool ok;
    std::string answer;               // exact, or a prefix when it ends with "…"
    std::vector<std::string> ranges;  // the Range of each request
    std::optional<uint64_t> part_after;  // size of the .part left on failure
  };
  // A true beginning of the file, so a resumed download can match the original. The no-range case
  // uses 1000 x's instead: they would spoil the result if the reply were appended to them.
  const std::string p1000 = bytes.substr(0, 1000);
  // A part of 3,000,001 bytes asks from its own end and gets a 416; the sizes agree, so it is
  // complete. With "extra" it is 3,000,006 bytes, the sizes differ, and a second request goes out
  // without Range. A body 100 bytes short leaves 2,999,901 in the part. Eight redirects make nine
  // requests counting the final one; with nine redirects there are also nine, because the last
  // redirect is not followed.
  const std::vector<Case> cases = {
      {"fresh", "", std::nullopt, true, done, {""}, {}},
      {"resume", "", p1000, true, done, {"bytes=1000-"}, {}},
      {"an empty part sends no Range", "", std::string(), true, done, {""}, {}},
      {"no range support restarts the file", "* no-range", std::string(1000, 'x'), true, done, {"bytes=1000-"}, {}},
      {"416 with the part's size is the whole file", "", bytes, true, done, {"bytes=3000001-"}, {}},
      {"another 416 starts over without Range", "", bytes + "extra", true, done, {"bytes=3000006-", ""}, {}},
      {"206 from another start empties the part", "* wrong-start", p1000, false,
       "não consegui baixar " + kSmall + " (o servidor mandou outro trecho)", {"bytes=1000-"}, 0},
      {"no length: any length is taken", "* no-length", std::nullopt, true, done, {""}, {}},
      {"206 without length takes its total from Content-Range", "* no-length", p1000, true, done, {"bytes=1000-"}, {}},
      {"a cut connection keeps what came", "* cut 5000", std::nullopt, false,
       "a conexão caiu (…", {""}, 5000},
      {"a body shorter than its range", "* short 100", p1000, false,
       "download incompleto: tente de novo (continua de onde parou)", {"bytes=1000-"}, size - 100},
      {"404", "* status 404", std::nullopt, false,
       "não consegui baixar " + kSmall + " (The requested URL returned error: 404)", {""}, {}},
      {"8 redirects are followed", "* redirects 8", std::nullopt, true, done, {"", "", "", "", "", "", "", "", ""}, {}},
      {"9 redirects are too many", "* redirects 9", std::nullopt, false, "não consegui baixar " + kSmall + " (…",
       {"", "", "", "", "", "", "", "", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished model from the case before would be answered as already downloaded, with no
    // request, and a leftover part would change the Range. The log goes too, so ranges() lists
    // this case alone.
    fs::remove_all(models());
    fs::remove(dir / "hub.log");
    sink.clear();
    hub_scenario(c.scenario);
    // An empty string still counts as a value and writes a part of zero bytes; only nullopt leaves
    // no part at all.
    if (c.part) test::write_text(part(), *c.part);
    auto a = download();
    EXPECT_EQ(a.ok, c.ok) << a.json;
    const std::string text = a.value().get<std::string>();
    // The ellipsis takes three bytes in UTF-8, so three are cut to get the prefix.
    if (c.answer.ends_with("…")) EXPECT_TRUE(text.starts_with(c.answer.substr(0, c.answer.size() - 3))) << text;
    else EXPECT_EQ(text, c.answer);
    EXPECT_EQ(ranges(), c.ranges);
    auto events = model_events();
    if (c.ok) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(test::read_text(file()) == bytes);
      EXPECT_FALSE(fs::exists(part()));
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), Json::array({"small", size, size}));
    } else {
      EXPECT_FALSE(fs::exists(file()));
      if (c.part_after) {
        ASSERT_TRUE(fs::exists(part()));
        EXPECT_EQ(fs::file_size(part()), *c.part_after);
        // What stays behind must be the real beginning of the file, since the next download
        // appends to it.
        EXPECT_TRUE(bytes.starts_with(test::read_text(part())));
      }
    }
    for (const auto& e : events) {
      EXPECT_EQ(e[0], "small");
      // The bound is the larger of the announced total and the real size, so an event whose total
      // is lower than the file, as can happen when no length was sent, does not fail the check.
      EXPECT_LE(e[1].get<uint64_t>(), std::max(e[2].get<uint64_t>(), size));
    }
  }
}

TEST_F(editor_models, ACutDownloadResumesWhereItStopped) {
  hub_scenario("* cut 5000");
  auto a = download();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(fs::file_size(part()), 5000u);
  hub_scenario("");
  a = download();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=5000-"}));
  EXPECT_TRUE(test::read_text(file()) == bytes);
  // Events of the resumed transfer count from the part's size, up to the whole.
  auto events = model_events();
  EXPECT_EQ(events.back(), Json::array({"small", bytes.size(), bytes.size()}));
  // A third call has nothing to do.
  a = download();
  EXPECT_EQ(a.value(), kSmall + " já está baixado.");
  // Still the two requests from before: the third call answered from the disk without asking the
  // hub.
  EXPECT_EQ(ranges().size(), 2u);
}

TEST_F(editor_models, CancelPausesAStalledTransferAndASecondCallIsRefused) {
  hub_scenario("* stall 65536");
  test::Answer first;
  std::thread t([&] { first = download(); });
  // On an error file_size returns the largest possible value, which would pass the comparison
  // while the part does not exist yet; the check of ec rules that out.
  ASSERT_TRUE(test::wait_for([&] {
    std::error_code ec;
    return fs::file_size(part(), ec) >= 65536 && !ec;
  }));
  // The same model again while it downloads: refused, nothing written.
  auto second = download();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value(), kSmall + " já está sendo baixado.");
  // The refusal comes before any request, so the hub has seen just the first one.
  EXPECT_EQ(ranges().size(), 1u);
  // Nothing arrives any more; the cancel still pauses it.
  editor::editor_cancel();
  t.join();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.value(), kPaused);
  // The pause keeps every byte that arrived, and the next Range starts exactly there.
  EXPECT_EQ(fs::file_size(part()), 65536u);
  // The next download clears the flag and resumes.
  hub_scenario("");
  auto again = download();
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(ranges().back(), "bytes=65536-");
}

TEST_F(editor_models, ProgressEventsCarryTheTotal) {
  hub_scenario("* rate 2000000");  // about 1.5 s for the file
  auto a = download();
  ASSERT_TRUE(a.ok) << a.json;
  auto events = model_events();
  // At that rate the transfer lasts long enough for more than one event, so the loop can check
  // that the count never goes back.
  ASSERT_GE(events.size(), 2u);
  uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e[2], bytes.size());
    EXPECT_GE(e[1].get<uint64_t>(), last);
    last = e[1].get<uint64_t>();
  }
}

TEST_F(editor_models, UnknownAndMissingModelsAndState) {
  // Ids are matched with case, so "Small" is not "small".
  auto a = download("Small");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "modelo desconhecido");
  a = download("llm");  // not on the hub
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "não consegui baixar Notas das falas (escolhe os melhores trechos) (The requested URL returned error: 404)");

  // The state: the package from VRN_EDITOR_PAYLOAD, one model ready, no scripts yet.
  test::write_text(models() / "ggml-small-q5_1.bin", "lmgg");
  fs::create_directories(models() / "ggml-large-v3-turbo-q5_0.bin");  // a folder is not a model
  auto st = call("ed_state");
  ASSERT_TRUE(st.ok) << st.json;
  // The whole text is compared, so the order of the keys and of the models is part of what is
  // fixed here.
  EXPECT_EQ(st.json,
            R"J({"downloaded":"1.0.0","models":[)J"
            R"J({"id":"turbo","what":"Transcrição (recomendada)","mb":574,"ready":false},)J"
            R"J({"id":"small","what":"Transcrição leve (PC sem placa de vídeo)","mb":190,"ready":true},)J"
            R"J({"id":"llm","what":"Notas das falas (escolhe os melhores trechos)","mb":2497,"ready":false}],)J"
            R"J("projects":")J" + (dir / "data" / "editor" / "projetos").string() +
                R"J(","scripts":false,"full_mp4":true})J");
  ASSERT_TRUE(call("ed_install_scripts").ok);
  EXPECT_TRUE(call("ed_state").value()["scripts"].get<bool>());

  // No package at all; an empty models variable is ignored.
  test::EnvGuard no_payload{"VRN_EDITOR_PAYLOAD", ""};
  test::EnvGuard empty_models{"VRN_EDITOR_MODELS", ""};
  st = call("ed_state");
  EXPECT_EQ(st.value()["downloaded"], "");
  // With the variable empty the default folder is used again, where the small model, index 1, was
  // written above.
  EXPECT_TRUE(st.value()["models"][1]["ready"].get<bool>());
  // It covers the empty value set just before. The folder holds no models, so the small one stops
  // being ready although its file is still in the default place.
  test::EnvGuard other_models{"VRN_EDITOR_MODELS", (dir / "outros").string()};
  EXPECT_FALSE(call("ed_state").value()["models"][1]["ready"].get<bool>());
}

}  // namespace
