// The effect kit's commands through the real dispatcher: dialogs, the folder
// shown after a render, and the arguments the pages send.
#include <fstream>
#include <map>

#include "fx_fixture.h"

namespace vrn {
namespace {

using fxtest::FxEnv;
using test::call;
using test::RecordingSink;
using test::ScriptedDialogs;

// Every effect command is in the table the program runs with; the cancel, the
// render slot's check and the folder opener answer on the main thread, the
// rest on the blocking pool.
TEST(fxkit_commands, all_effect_commands_are_registered) {
  // Keyed by name, so a command listed twice would keep only its last mode and work here.
  std::map<std::string, std::pair<Mode, Work>> table;
  for (const auto& c : command_table()) table[c.name] = {c.mode, c.work};
  std::vector<std::string> names = {"dm_pick_video", "dm_pick_output", "dm_open_folder", "dm_cancel",
                                    "dm_render_free", "dm_preset_export"};
  // Five prefixes times twelve verbs make 60 names, and the six listed above bring the total to
  // 66. An effect or verb added here has to move that count too.
  for (const char* p : {"dm", "kn", "ts", "gm", "cr"})
    for (const char* verb : {"state", "install", "download", "uninstall", "specs", "probe", "preview", "render",
                             "presets", "preset_save", "preset_delete", "preset_import"})
      names.push_back(std::string(p) + "_" + verb);
  ASSERT_EQ(names.size(), 66u);
  for (const auto& name : names) {
    auto it = table.find(name);
    ASSERT_NE(it, table.end()) << name;
    // Mode and work are checked as a pair: these three names must be Sync on Main, and the other
    // 63 Async on Pool. A command with only one half changed fails on the other.
    const bool main = name == "dm_cancel" || name == "dm_render_free" || name == "dm_open_folder";
    EXPECT_EQ(it->second.first, main ? Mode::Sync : Mode::Async) << name;
    EXPECT_EQ(it->second.second, main ? Work::Main : Work::Pool) << name;
  }
}

TEST(fxkit_commands, the_video_and_output_dialogs) {
  const auto table = command_table();
  ScriptedDialogs dialogs;
  // Answers are queued in the order the dialogs will open. The empty list stands for a dialog
  // closed without a choice, which the command reports as a successful null, not as an error.
  dialogs.push({"/clipes/a b.mov"});
  dialogs.push({});
  auto a = call(table, "dm_pick_video", "{}", nullptr, &dialogs);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "/clipes/a b.mov");
  a = call(table, "dm_pick_video", "{}", nullptr, &dialogs);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value().is_null());
  auto req = dialogs.requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].kind, "open");
  EXPECT_EQ(req[0].title, "Escolha um vídeo");
  ASSERT_EQ(req[0].filters.size(), 1u);
  EXPECT_EQ(req[0].filters[0].name, "Vídeo");
  EXPECT_EQ(req[0].filters[0].extensions, (std::vector<std::string>{"mp4", "mov", "m4v", "mkv", "avi", "mxf", "wmv"}));

  // The format is matched exactly, case included: "png" gives the PNG sequence, while "PNG", the
  // empty text and "mov" all fall to the MP4 filter.
  struct Case {
    const char* format;
    const char* filter;
    const char* ext;
  } cases[] = {
      {"png", "Sequência PNG", "png"}, {"prores", "QuickTime ProRes", "mov"}, {"mp4", "Vídeo MP4", "mp4"},
      {"PNG", "Vídeo MP4", "mp4"},     {"", "Vídeo MP4", "mp4"},                {"mov", "Vídeo MP4", "mp4"},
  };
  // A fresh set of dialogs keeps the save requests apart from the two above, but the start folder
  // expected below still comes from the "/clipes/a b.mov" picked there, so the order of the two
  // halves matters.
  ScriptedDialogs save;
  for (const auto& c : cases) {
    save.push({std::string("/saida/x.") + c.ext});
    a = call(table, "dm_pick_output", Json{{"suggested", "clip_tubo.mp4"}, {"format", c.format}}.dump(), nullptr, &save);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.value(), std::string("/saida/x.") + c.ext);
    auto r = save.requests().back();
    EXPECT_EQ(r.kind, "save");
    EXPECT_EQ(r.title, "Salvar o render");
    EXPECT_EQ(r.proposed_name, "clip_tubo.mp4");
    EXPECT_EQ(r.start_folder, "/clipes");  // the first time, the folder of the clip chosen above
    ASSERT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, c.filter) << c.format;
    EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{c.ext}) << c.format;
    // Wrapping "png" in a string compares the text; two bare char pointers would compare
    // addresses.
    EXPECT_EQ(r.filters[0].sequence, c.ext == std::string("png")) << c.format;
  }
  // An empty suggestion reaches the dialog unchanged, with no default name put in its place, and
  // closing the dialog gives null as for the video.
  save.push({});
  a = call(table, "dm_pick_output", R"({"suggested":"","format":"mp4"})", nullptr, &save);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value().is_null());
  EXPECT_EQ(save.requests().back().proposed_name, "");
}

TEST(fxkit_commands, open_folder_shows_the_folder_or_the_parent) {
  test::TempDir t;
  fs::create_directories(t / "bin");
  fs::create_directories(t / "renders");
  test::write_text(t / "renders/r.mp4", "x");
  // A stand-in for the desktop's opener records what it was asked to show.
  test::write_text(t / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (t / "opened").string() + "\"\n");
  // The script needs its execute bit to be run, and its folder goes first in PATH so that it is
  // found before an installed xdg-open.
  fs::permissions(t / "bin/xdg-open", fs::perms::owner_all);
  test::EnvGuard path("PATH", (t / "bin").string() + ":" + std::string(std::getenv("PATH")));
  const auto table = command_table();
  // Paired by index with the list below: a file gives its parent, a folder itself, a file that no
  // longer exists still its parent, and the root itself.
  std::vector<std::string> asked = {(t / "renders/r.mp4").string(), (t / "renders").string(),
                                    (t / "renders/apagado.mp4").string(), "/"};
  std::vector<std::string> shown = {(t / "renders").string(), (t / "renders").string(), (t / "renders").string(),
                                    "/"};
  for (size_t i = 0; i < asked.size(); ++i) {
    auto a = call(table, "dm_open_folder", Json{{"path", asked[i]}}.dump());
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_TRUE(a.value().is_null());
    // The script's line may land after the command has answered. Waiting for i + 1 lines before
    // the next request keeps the record in the order asked, which the final comparison depends on.
    ASSERT_TRUE(fxtest::wait_for([&] {
      std::ifstream in(t / "opened");
      size_t n = 0;
      std::string l;
      while (std::getline(in, l)) ++n;
      return n == i + 1;
    }));
  }
  std::ifstream in(t / "opened");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, shown);

  // No opener at all: the platform's error text.
  test::EnvGuard nopath("PATH", (t / "nada").string());
  // PATH now names a folder that was never created, so xdg-open can't be found. The root does
  // exist, so the failure is the opener's and not the path's.
  auto a = call(table, "dm_open_folder", Json{{"path", "/"}}.dump());
  ASSERT_FALSE(a.ok);
  EXPECT_FALSE(a.value().get<std::string>().empty());
}

TEST(fxkit_commands, datamosh_clip_arguments_and_progress_through_the_dispatcher) {
  FxEnv env;
  const auto table = command_table();
  const std::string a = env.clip("a.mp4").string();
  // The parameters travel as JSON text inside a JSON string, so the request below quotes them a
  // second time.
  const std::string params = R"({"format":"ovl-datamosh-preset","version":1,"intensity":1})";
  // b left out, and b null: neither "--b" nor "--overlap" goes out.
  for (const char* b : {"", R"("b":null,)"}) {
    // Joined by hand so that b can be truly absent in the first pass and an explicit null in the
    // second.
    auto r = call(table, "dm_preview",
                  std::string("{\"a\":") + Json(a).dump() + "," + b + "\"params\":" + Json(params).dump() +
                      ",\"sets\":[],\"frame\":3,\"overlap\":36,\"maxw\":80}");
    ASSERT_TRUE(r.ok) << r.json;
    // With "--params" directly after the clip, no second clip stands between them.
    auto argv = env.runs().back()["argv"];
    EXPECT_EQ(argv[1], a);
    EXPECT_EQ(argv[2], "--params");
  }
  // overlap is required even without b; a fraction is no integer.
  auto r = call(table, "dm_preview", Json{{"a", a}, {"params", params}, {"sets", Json::array()}, {"frame", 3}, {"maxw", 80}}.dump());
  // The refusal has to name the argument at fault, so a failure for some other reason doesn't
  // pass.
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.json.find("overlap"), std::string::npos) << r.json;
  r = call(table, "kn_preview", Json{{"path", a}, {"params", "{}"}, {"sets", Json::array()}, {"frame", 2.5}, {"maxw", 80}}.dump());
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.json.find("frame"), std::string::npos) << r.json;

  // Five progress events are expected for this scenario, so one dropped or merged on the way to
  // the sink shows up in the count.
  env.scenario("render flood 5");
  RecordingSink sink;
  r = call(table, "gm_render", Json{{"path", a}, {"params", R"({"format":"ovl-glomara-preset","version":1})"}, {"sets", Json::array()}, {"out", "/tmp/x.mp4"}, {"format", "mp4"}}.dump(), &sink);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value(), "/tmp/x.mp4");
  EXPECT_EQ(sink.payloads("gm-progress").size(), 5u);

  // The render above has already answered, so this cancel finds that run finished and must still
  // succeed with null.
  auto c = call(table, "dm_cancel", "{}");
  EXPECT_TRUE(c.ok);
  EXPECT_TRUE(c.value().is_null());
}

}  // namespace
}  // namespace vrn
