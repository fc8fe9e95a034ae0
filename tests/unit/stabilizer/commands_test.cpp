// The stabilizer's commands through the real dispatcher, the szrender peer
// and real clips: each verb's command line, the answers, the events, the
// decupador's batch and test renders, and cancelling across them.
#include <signal.h>

#include <future>
#include <regex>

#include "main/helpers.h"
#include "sz_fixture.h"

namespace vrn {
namespace {

using sztest::params_text;
using sztest::SzEnv;
using sztest::wait_for;
using test::call;
using test::RecordingSink;
using test::ScriptedDialogs;

// Collects six bits per character and writes a byte whenever eight or more are held. "/9j/" has
// the values 63, 61, 35 and 63, which regroup into the bytes ff d8 ff. It expects alphabet
// characters up to the first "=".
std::string b64_decode(const std::string& s) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, acc = 0;
  for (char c : s) {
    if (c == '=') break;
    acc = (acc << 6) | int(abc.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // After the second character 12 bits are held: the upper 8 are written and 4 stay for the
      // next byte. The mask drops the bits of bytes already written.
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The movie a render's --out was written for.
std::string movie_of(const std::string& written) {
  // For example "a.mov.parcial-12-3.mov" gives "a.mov". Text without that ending comes back
  // unchanged.
  return std::regex_replace(written, std::regex(R"(\.parcial-\d+-\d+\.mov$)"), "");
}

// The renders' files left beside their movies in a folder.
std::vector<std::string> partials_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty walk, and so an empty list,
  // instead of an exception.
  for (auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.path().filename().string().find(".parcial-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// The width ffprobe reads from a picture or movie.
int width_of(const fs::path& p) {
  // A file without streams counts as width 0, so a comparison fails with a readable value and not
  // with an exception from the lookup.
  Json j = sztest::probe_all(p);
  return j.contains("streams") && !j["streams"].empty() ? j["streams"][0].value("width", 0) : 0;
}

// Runs the verbs in the order a user would, then compares the recorded command lines with a full
// expected list. The order matters: sz_plan leaves the plan.json that the re-solve, the previews
// and the render read after it.
TEST(stabilizer_commands, each_verb_on_real_media_with_its_command_line) {
  SzEnv env;
  const auto table = command_table();
  RecordingSink sink;
  const std::string clip = env.shaky("tremido.mp4").string();
  const fs::path work = env.work();
  const fs::path stab = env.data() / "Rivivuzev/cache/stabtest";
  const std::string params = params_text();

  auto a = call(table, "sz_info", Json{{"path", clip}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"width":320,"height":180,"fps":25.0,"fpsNum":25,"fpsDen":1,"frames":100})");

  a = call(table, "sz_plan", Json{{"path", clip}, {"from", 10}, {"to", 90}, {"params", params}}.dump(), &sink);
  ASSERT_TRUE(a.ok) << a.json;
  // The answer is the plan file's own text, carried as a JSON string, so it must equal the file
  // byte for byte.
  EXPECT_EQ(a.value().get<std::string>(), test::read_text(work / "plan.json"));
  EXPECT_EQ(Json::parse(a.value().get<std::string>())["from"], 10);
  auto progress = sink.payloads("sz-progress");
  ASSERT_FALSE(progress.empty());
  // Progress counts frames of the stretch and not of the clip: 90 - 10 = 80, starting at 0.
  EXPECT_EQ(progress.front(), "[0,80]");
  EXPECT_EQ(progress.back(), "[80,80]");
  EXPECT_EQ(test::read_text(work / "params.json"), params);

  // These settings differ from the ones just measured, so finding them in params.json below proves
  // that the re-solve wrote the file itself.
  const std::string tripod = params_text(1, 1.5, 1, 1, 0.5);
  a = call(table, "sz_resolve", Json{{"params", tripod}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  // The re-solve changes plan.json in place, and its answer is again the text of that file.
  EXPECT_EQ(a.value().get<std::string>(), test::read_text(work / "plan.json"));
  EXPECT_EQ(test::read_text(work / "params.json"), tripod);

  // Both pictures at once; each answers its own JPEG.
  auto shot = std::async(std::launch::async, [&] {
    // The original is requested on another thread while this one asks for the stabilized picture,
    // so their renderers may start in either order.
    return call(table, "sz_preview", Json{{"path", clip}, {"frame", 50}, {"maxw", 200}, {"original", true}}.dump());
  });
  auto stabilized = call(table, "sz_preview", Json{{"path", clip}, {"frame", 50}, {"maxw", 200}, {"original", false}}.dump());
  auto original = shot.get();
  for (const auto* ans : {&original, &stabilized}) {
    ASSERT_TRUE(ans->ok) << ans->json;
    const std::string jpeg = b64_decode(ans->value().get<std::string>());
    ASSERT_GT(jpeg.size(), 100u);
    // A JPEG opens with its start marker ff d8, followed by the ff of the next marker.
    EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
  }
  // Each kind has a file of its own: prev_a.jpg for the original, prev_b.jpg for the stabilized
  // picture. Were they shared, one of these two comparisons would fail.
  EXPECT_EQ(b64_decode(original.value().get<std::string>()), test::read_text(work / "prev_a.jpg"));
  EXPECT_EQ(b64_decode(stabilized.value().get<std::string>()), test::read_text(work / "prev_b.jpg"));
  // The clip is 320 wide, so a width of 200 can only come from the requested limit.
  EXPECT_EQ(width_of(work / "prev_a.jpg"), 200);
  // If the "original" flag were lost on the way, both files would show the same picture.
  EXPECT_NE(test::read_text(work / "prev_a.jpg"), test::read_text(work / "prev_b.jpg"));

  // Accents in both the folder and the file name check that a path passes unchanged through the
  // JSON and the renderer's arguments.
  const fs::path out = env.dir() / "saída/estável.mov";
  fs::create_directories(out.parent_path());
  RecordingSink render_sink;
  a = call(table, "sz_render",
           Json{{"path", clip}, {"from", 10}, {"to", 90}, {"params", tripod}, {"out", out.string()}}.dump(),
           &render_sink);
  ASSERT_TRUE(a.ok) << a.json;
  // A render answers with its list of warnings, empty here because the plan was reliable enough to
  // apply.
  EXPECT_EQ(a.json, "[]");
  EXPECT_EQ(render_sink.payloads("sz-progress").back(), "[80,80]");
  Json p = sztest::probe_all(out);
  EXPECT_EQ(p["streams"][0]["profile"], "XQ");
  // The end of a stretch is exclusive: frames 10 to 89 are written, 80 in all.
  EXPECT_EQ(p["streams"][0]["nb_read_frames"], "80");

  // Neither folder of this path exists yet. The batch has to make them, whereas the folder for the
  // single render above was made by the test.
  const fs::path batch_out = env.dir() / "lote/nova pasta/a.mov";
  a = call(table, "sz_render_batch",
           Json{{"jobs", Json::array({{{"path", clip}, {"from", 10}, {"to", 40}, {"out", batch_out.string()}}})},
                {"params", params}}
               .dump(),
           &sink);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");

  a = call(table, "sz_test", Json{{"path", clip}, {"from", 10}, {"to", 40}, {"params", params}}.dump(), &sink);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string first_clip = a.value()["video"];
  a = call(table, "sz_test", Json{{"path", clip}, {"from", 10}, {"to", 40}, {"params", tripod}}.dump(), &sink);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string second_clip = a.value()["video"];
  EXPECT_EQ(width_of(second_clip), 640);
  // The folder keeps one test clip at a time: making the second removes the first.
  EXPECT_FALSE(fs::exists(first_clip));

  // Cuts off "test_", so "test_12" gives "12". The number is not known in advance, so it is read
  // from the answers and put into the expected command lines.
  const std::string n1 = fs::path(first_clip).stem().string().substr(5);
  const std::string n2 = fs::path(second_clip).stem().string().substr(5);
  // The list also fixes when work is saved. The page's render passes --plan while the batch's does
  // not, and the second test of the same stretch starts with "resolve" where the first had "plan".
  const Json expected = Json::array({
      Json::array({"info", clip}),
      Json::array({"plan", clip, "--from", "10", "--to", "90", "--params", (work / "params.json").string(), "--out",
                   (work / "plan.json").string()}),
      Json::array({"resolve", "--plan", (work / "plan.json").string(), "--params", (work / "params.json").string()}),
      // (the two previews are compared apart: they ran at once)
      Json::array({"render", clip, "--from", "10", "--to", "90", "--params", (work / "params.json").string(), "--out",
                   out.string(), "--plan", (work / "plan.json").string()}),
      Json::array({"render", clip, "--from", "10", "--to", "40", "--params", "<lote>/params.json", "--out",
                   batch_out.string()}),
      Json::array({"plan", clip, "--from", "10", "--to", "40", "--params", (stab / "params.json").string(), "--out",
                   (stab / "plan.json").string()}),
      Json::array({"proxy", clip, "--plan", (stab / "plan.json").string(), "--out",
                   (stab / ("test_" + n1 + ".mp4")).string(), "--maxw", "640"}),
      Json::array({"resolve", "--plan", (stab / "plan.json").string(), "--params", (stab / "params.json").string()}),
      Json::array({"proxy", clip, "--plan", (stab / "plan.json").string(), "--out",
                   (stab / ("test_" + n2 + ".mp4")).string(), "--maxw", "640"}),
  });
  Json seen = Json::array(), previews = Json::array();
  for (auto& r : env.runs()) {
    Json argv = r["argv"];
    // A render writes beside its movie: the movie's name, ".parcial-",
    // the process and a count, and the movie's extension again.
    if (argv[0] == "render") {
      // Counting from 0, argv[9] is the value after --out and argv[7] the one after --params.
      const std::string written = argv[9];
      EXPECT_TRUE(std::regex_match(written, std::regex(R"(.*\.mov\.parcial-\d+-\d+\.mov)"))) << written;
      // Once its form is checked, the varying name is replaced by the movie's, so the list can be
      // compared literally.
      argv[9] = movie_of(written);
      // A batch's parameters lie in a folder of its own, gone after it.
      const std::string params_file = argv[7];
      // Only a batch's file lies under this folder. The page's render keeps its work folder path,
      // which is compared as it stands.
      if (params_file.starts_with((env.data() / "Zarazeradu/batch/").string())) {
        EXPECT_TRUE(std::regex_match(params_file, std::regex(R"(.*/batch/lote\.tmp-\d+-\d+/params\.json)"))) << params_file;
        EXPECT_FALSE(fs::exists(fs::path(params_file).parent_path())) << params_file;
        argv[7] = "<lote>/params.json";
      }
    }
    (argv[0] == "preview" ? previews : seen).push_back(argv);
  }
  // Comparing whole lists checks the order and the count as well: one renderer started too often
  // would fail here.
  EXPECT_EQ(seen, expected);
  const Json preview_a = Json::array({"preview", clip, "--plan", (work / "plan.json").string(), "--frame", "50",
                                      "--out", (work / "prev_a.jpg").string(), "--maxw", "200", "--original"});
  const Json preview_b = Json::array({"preview", clip, "--plan", (work / "plan.json").string(), "--frame", "50",
                                      "--out", (work / "prev_b.jpg").string(), "--maxw", "200"});
  ASSERT_EQ(previews.size(), 2u);
  // The two requests overlapped, so either may have been recorded first.
  EXPECT_TRUE((previews[0] == preview_a && previews[1] == preview_b) ||
              (previews[0] == preview_b && previews[1] == preview_a))
      << previews.dump();
}

// The renderer's output is replaced by fixed text. Valid JSON is answered without the space around
// it and with its numbers as written (2.0 stays 2.0), a line starting with "error" becomes the
// failure even when good JSON follows, and empty output is a parse error.
TEST(stabilizer_commands, info_reads_the_renderers_json) {
  SzEnv env;
  const auto table = command_table();
  struct Case {
    const char* out;
    bool ok;
    const char* json;
  } cases[] = {
      {"\n  {\"width\":8,\"fps\":29.97,\"b\":[1,2.0]}  \n\n", true, R"({"width":8,"fps":29.97,"b":[1,2.0]})"},
      {"error sem vídeo\n{\"width\":8}\n", false, "\"sem vídeo\""},
      {"isto não é JSON\n", false,
       "\"parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'i'\""},
      {"", false, "\"parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal\""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path file = env.dir() / ("info" + std::to_string(i++));
    test::write_text(file, c.out);
    // The scenario makes the peer print this file for the info verb, so the path x.mp4 in the call
    // need not exist.
    env.scenario("info lines " + file.string() + "\n");
    auto a = call(table, "sz_info", R"({"path":"x.mp4"})");
    EXPECT_EQ(a.ok, c.ok) << c.out;
    EXPECT_EQ(a.json, c.json) << c.out;
  }
}

// Low reliability is not a failure: the plan succeeds, and the render writes the clip as it is and
// says so in a warning. A stretch that cannot be measured is an error, and it takes the earlier
// plan with it.
TEST(stabilizer_commands, a_flat_clip_is_written_as_shot_and_a_failed_plan_leaves_no_preview) {
  SzEnv env;
  const auto table = command_table();
  const std::string flat = env.flat("cinza.mp4").string();
  const fs::path out = env.dir() / "cinza.mov";
  auto a = call(table, "sz_plan", Json{{"path", flat}, {"from", 0}, {"to", 50}, {"params", params_text()}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(Json::parse(a.value().get<std::string>())["reliable"], false);
  a = call(table, "sz_render",
           Json{{"path", flat}, {"from", 0}, {"to", 50}, {"params", params_text()}, {"out", out.string()}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"(["não estabilizado: só 0% dos quadros têm fundo estável para medir"])");
  // The unstabilized movie still has the full length of the stretch.
  EXPECT_EQ(sztest::probe_all(out)["streams"][0]["nb_read_frames"], "50");

  // A measurement that fails deletes the plan first: the pictures fail too.
  a = call(table, "sz_plan", Json{{"path", flat}, {"from", 0}, {"to", 51}, {"params", params_text()}}.dump());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"trecho inválido: 0–51\"");
  // The successful measurement above had left a plan here. If it survived, the next previews would
  // show a correction for a stretch that was never measured.
  EXPECT_FALSE(fs::exists(env.work() / "plan.json"));
  // The original picture is tried as well, since its command line also names the plan and the
  // renderer reads it for both kinds.
  for (bool original : {true, false}) {
    a = call(table, "sz_preview", Json{{"path", flat}, {"frame", 3}, {"maxw", 720}, {"original", original}}.dump());
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value().get<std::string>(), "não consegui ler o plano: " + (env.work() / "plan.json").string());
  }
  // An integer with a fraction never reaches the body.
  a = call(table, "sz_plan", R"({"path":"x","from":12.0,"to":20,"params":"{}"})");
  ASSERT_FALSE(a.ok);
  // Only the name of the refused field is checked, not the wording around it.
  EXPECT_NE(a.json.find("from"), std::string::npos) << a.json;
}

// A render must recognise its source by the file and not by the text of the path, and it must
// refuse before it has changed anything or started a renderer.
TEST(stabilizer_commands, the_output_may_not_be_the_source) {
  SzEnv env;
  const auto table = command_table();
  const fs::path clip = env.shaky("fonte.mp4");
  fs::create_hard_link(clip, env.dir() / "outro nome.mp4");
  test::write_text(env.work() / "params.json", "antes");
  // Three ways to name one file: the same path, a hard link with another name, and a path with dot
  // segments. Comparing strings would catch only the first.
  for (const fs::path& out : {clip, env.dir() / "outro nome.mp4", env.dir() / "clips/../clips/fonte.mp4"}) {
    auto a = call(table, "sz_render",
                  Json{{"path", clip.string()}, {"from", 0}, {"to", 10}, {"params", "{}"}, {"out", out.string()}}.dump());
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value(), "O render não pode gravar por cima do clipe de origem.");
  }
  EXPECT_TRUE(env.runs().empty());
  // The marker text is still there, so the refusal comes before the parameters are written.
  EXPECT_EQ(test::read_text(env.work() / "params.json"), "antes");
  // The source still has its 100 frames, though the refused calls asked for 10.
  EXPECT_EQ(sztest::probe_all(clip)["streams"][0]["nb_read_frames"], "100");
}

// The scripted answers are used up in order, one per dialog, and an empty one stands for a
// cancelled dialog, which the command answers with null.
TEST(stabilizer_commands, the_dialogs) {
  const auto table = command_table();
  ScriptedDialogs dialogs;
  dialogs.push({"/clipes/a b.MTS"});
  dialogs.push({});
  dialogs.push({"/saida/x_stab.mov"});
  dialogs.push({});
  auto a = call(table, "sz_pick_video", "{}", nullptr, &dialogs);
  EXPECT_EQ(a.json, "\"/clipes/a b.MTS\"");
  a = call(table, "sz_pick_video", "{}", nullptr, &dialogs);
  EXPECT_EQ(a.json, "null");
  a = call(table, "sz_pick_output", R"({"suggested":"A001 pan_stab.mov"})", nullptr, &dialogs);
  EXPECT_EQ(a.json, "\"/saida/x_stab.mov\"");
  a = call(table, "sz_pick_output", R"({"suggested":""})", nullptr, &dialogs);
  EXPECT_EQ(a.json, "null");
  auto req = dialogs.requests();
  // A cancelled dialog was still opened, so it counts among the requests.
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[0].kind, "open");
  EXPECT_EQ(req[0].title, "Escolha um vídeo");
  ASSERT_EQ(req[0].filters.size(), 1u);
  EXPECT_EQ(req[0].filters[0].name, "Vídeo");
  EXPECT_EQ(req[0].filters[0].extensions,
            (std::vector<std::string>{"mp4", "mov", "m4v", "mxf", "mkv", "avi", "mts", "m2ts", "webm", "3gp"}));
  EXPECT_EQ(req[2].kind, "save");
  EXPECT_EQ(req[2].title, "Salvar o vídeo estabilizado");
  // Beside the video chosen last (the cancelled choice changed nothing),
  // as the effect pages' renders.
  EXPECT_EQ(req[2].start_folder, "/clipes");
  EXPECT_EQ(req[2].proposed_name, "A001 pan_stab.mov");
  ASSERT_EQ(req[2].filters.size(), 1u);
  EXPECT_EQ(req[2].filters[0].name, "QuickTime ProRes 4444 XQ");
  EXPECT_EQ(req[2].filters[0].extensions, std::vector<std::string>{"mov"});
  // An empty suggestion is handed to the dialog as it is; no name is made up for it.
  EXPECT_EQ(req[3].proposed_name, "");
}

// A command called on its own thread, as the window's pool would.
struct Pending {
  // A future from std::async waits in its destructor until the call returns. A test that makes a
  // renderer hang must therefore cancel or kill it before this object goes out of scope, or the
  // test hangs too.
  std::future<test::Answer> answer;
  Pending(const std::vector<CommandDef>& table, std::string name, std::string json, EventSink* sink) {
    // The name and the JSON are copied into the thread, but the table is held by reference and the
    // sink by pointer, so both must outlive the call.
    answer = std::async(std::launch::async, [&table, name, json, sink] { return call(table, name, json, sink); });
  }
};

// Pictures of one kind share one file (prev_b.jpg or prev_a.jpg): a request
// waits until the one before it of its kind has read its picture, so none
// answers another's frame; the other kind goes on meanwhile.
TEST(stabilizer_commands, pictures_of_one_kind_take_turns) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  // A copy under another name lets the scenario hang the previews of this clip alone, while those
  // of the first clip run normally.
  fs::copy_file(clip, env.dir() / "clips/espera.mp4");
  const std::string held = (env.dir() / "clips/espera.mp4").string();
  ASSERT_TRUE(
      call(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 100}, {"params", params_text()}}.dump()).ok);
  auto preview = [](const std::string& path, bool original) {
    return Json{{"path", path}, {"frame", 10}, {"maxw", 160}, {"original", original}}.dump();
  };
  // Filters the recorded runs by the clip in argv[1], which tells the held request from the
  // others.
  auto pictures_of = [&](const std::string& path) {
    std::vector<Json> out;
    for (auto& r : env.runs())
      if (r["argv"][0] == "preview" && r["argv"][1] == path) out.push_back(r);
    return out;
  };
  env.scenario("preview hang @espera\n");
  Pending first(table, "sz_preview", preview(held, false), nullptr);
  // The first request must have its renderer running before the second is sent; otherwise the
  // second could get the turn first.
  ASSERT_TRUE(wait_for([&] { return !pictures_of(held).empty(); }));
  Pending second(table, "sz_preview", preview(clip, false), nullptr);
  // The other kind is not held up, and by its answer the second picture of
  // the first kind has still not started.
  auto other = call(table, "sz_preview", preview(clip, true));
  ASSERT_TRUE(other.ok) << other.json;
  // The one run for this clip is the original picture just answered. A second would mean that the
  // waiting request had started early.
  EXPECT_EQ(pictures_of(clip).size(), 1u);
  // Waiting zero seconds only asks whether the answer is there yet.
  EXPECT_EQ(second.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ::kill(static_cast<pid_t>(pictures_of(held).front()["pid"].get<long>()), SIGKILL);
  // What the killed request answers does not matter here; it only has to end, so that its turn
  // passes on.
  first.answer.get();
  auto b = second.answer.get();
  ASSERT_TRUE(b.ok) << b.json;
  // The file now holds the second request's picture, since the first one's renderer was killed
  // before it finished.
  EXPECT_EQ(b64_decode(b.value().get<std::string>()), test::read_text(env.work() / "prev_b.jpg"));
  EXPECT_EQ(pictures_of(clip).size(), 2u);
}

// A batch answers null whatever happens to its jobs; each job that was begun reports its own
// result in an sz-batch-job event. A failed job does not stop the ones after it, a cancel does.
TEST(stabilizer_commands, a_batch_runs_its_jobs_until_a_cancel) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  const std::string missing = (env.dir() / "sumiu.mp4").string();
  auto job = [](const std::string& path, int from, int to, const std::string& out) {
    return Json{{"path", path}, {"from", from}, {"to", to}, {"out", out}, {"label", "ignorado"}};
  };
  const std::string o = (env.dir() / "Stabilizeds").string();
  // A missing source fails its job and the next one runs; the output's
  // folder is made; an output that is the source is refused.
  Json jobs = Json::array({job(missing, 0, 10, o + "/0.mov"), job(clip, 0, 20, o + "/novo/1.mov"),
                           job(clip, 0, 20, clip), job(clip, 20, 40, o + "/3.mov")});
  RecordingSink sink;
  auto a = call(table, "sz_render_batch", Json{{"jobs", jobs}, {"params", params_text()}}.dump(), &sink);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  auto done = sink.payloads("sz-batch-job");
  ASSERT_EQ(done.size(), 4u);
  // "index" is the job's place in the list, and a failed job reports in the same form as a good
  // one, with the reason in "error".
  EXPECT_EQ(done[0], R"({"index":0,"out":")" + o + R"(/0.mov","ok":false,"warn":null,"error":"não consegui ler o vídeo sumiu.mp4: o arquivo não existe."})");
  EXPECT_EQ(done[1], R"({"index":1,"out":")" + o + R"(/novo/1.mov","ok":true,"warn":null,"error":null})");
  EXPECT_EQ(done[2], R"({"index":2,"out":")" + clip +
                         R"(","ok":false,"warn":null,"error":"O render não pode gravar por cima do clipe de origem."})");
  EXPECT_EQ(done[3], R"({"index":3,"out":")" + o + R"(/3.mov","ok":true,"warn":null,"error":null})");
  EXPECT_EQ(sztest::probe_all(o + "/novo/1.mov")["streams"][0]["nb_read_frames"], "20");
  auto progress = sink.payloads("sz-batch-progress");
  // The payload is job, done and total. The total is twice the job's frames, because measuring and
  // rendering each go through them once: 20 frames give 40.
  EXPECT_NE(std::find(progress.begin(), progress.end(), "[1,40,40]"), progress.end());
  // Job 3 starts again from zero with a total of its own, although job 2 was refused in between.
  EXPECT_NE(std::find(progress.begin(), progress.end(), "[3,0,40]"), progress.end());

  // Five jobs, the second hangs until a cancel.
  env.scenario("render hang @segundo\n");
  jobs = Json::array();
  for (const char* name : {"primeiro", "segundo", "terceiro", "quarto", "quinto"})
    jobs.push_back(job(clip, 0, 10, o + "/" + name + ".mov"));
  RecordingSink five;
  Pending batch(table, "sz_render_batch", Json{{"jobs", jobs}, {"params", params_text()}}.dump(), &five);
  // Waits for progress of the second job, so that the cancel comes while its renderer hangs and
  // not between two jobs.
  ASSERT_TRUE(wait_for([&] { return !five.payloads("sz-batch-progress").empty() &&
                                    five.payloads("sz-batch-progress").back() == "[1,0,100]"; }));
  EXPECT_TRUE(call(table, "sz_cancel", "{}").ok);
  a = batch.answer.get();
  EXPECT_EQ(a.json, "null");
  done = five.payloads("sz-batch-job");
  // Two results for five jobs: the first finished, the second was cancelled, and the three that
  // never began send nothing.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], R"({"index":0,"out":")" + o + R"(/primeiro.mov","ok":true,"warn":null,"error":null})");
  EXPECT_EQ(done[1], R"({"index":1,"out":")" + o + R"(/segundo.mov","ok":false,"warn":null,"error":"cancelado"})");
  // Progress payloads begin with the job's index, so only jobs 0 and 1 may appear. Job results are
  // objects and are let through by their event name.
  for (const auto& [event, payload] : five.events())
    EXPECT_TRUE(payload.starts_with("[0,") || payload.starts_with("[1,") || event == "sz-batch-job") << payload;
  EXPECT_FALSE(fs::exists(o + "/terceiro.mov"));

  // An empty batch answers at once with no event.
  RecordingSink none;
  a = call(table, "sz_render_batch", R"({"jobs":[],"params":"{}"})", &none);
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(none.events().empty());
}

// Cancels through the command table the moment the first job's result is
// sent: between two jobs, when no renderer runs.
class CancelAfterFirstJob : public RecordingSink {
 public:
  // The table is kept by reference and has to outlive the sink.
  explicit CancelAfterFirstJob(const std::vector<CommandDef>& table) : table_(table) {}
  void emit(std::string_view event, std::string payload) override {
    // Read before the event is recorded; afterwards the list would no longer be empty and the
    // first result could not be told from later ones.
    const bool first = event == "sz-batch-job" && payloads("sz-batch-job").empty();
    // Recorded before the cancel, so the first job's result is in the list when the cancel runs.
    RecordingSink::emit(event, std::move(payload));
    // The cancel runs inside emit, within the batch's own call. It must therefore return without
    // waiting for that batch to end.
    if (first) call(table_, "sz_cancel", "{}");
  }

 private:
  const std::vector<CommandDef>& table_;
};

// With no renderer running there is no process to kill, so the batch itself has to remember the
// cancel and look at it before it starts the next job.
TEST(stabilizer_commands, a_cancel_between_two_jobs_stops_the_batch) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  const std::string o = (env.dir() / "Stabilizeds").string();
  Json jobs = Json::array();
  for (const char* name : {"um", "dois", "tres"})
    jobs.push_back(Json{{"path", clip}, {"from", 0}, {"to", 10}, {"out", o + "/" + name + ".mov"}});
  CancelAfterFirstJob sink(table);
  auto a = call(table, "sz_render_batch", Json{{"jobs", jobs}, {"params", params_text()}}.dump(), &sink);
  EXPECT_EQ(a.json, "null");
  auto done = sink.payloads("sz-batch-job");
  // The job that finished before the cancel keeps its good result, and the two left over report
  // nothing.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], R"({"index":0,"out":")" + o + R"(/um.mov","ok":true,"warn":null,"error":null})");
  for (const auto& p : sink.payloads("sz-batch-progress")) EXPECT_TRUE(p.starts_with("[0,")) << p;
  // No renderer started after the cancel.
  EXPECT_EQ(env.runs().size(), 1u);
  EXPECT_FALSE(fs::exists(o + "/dois.mov"));

  // The cancel does not outlive its batch: the next one runs whole.
  RecordingSink next;
  // Runs the two jobs the cancel had dropped. If the cancel were still remembered, this batch
  // would stop before its first result.
  a = call(table, "sz_render_batch", Json{{"jobs", Json::array({jobs[1], jobs[2]})}, {"params", params_text()}}.dump(), &next);
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(next.payloads("sz-batch-job").size(), 2u);
  EXPECT_TRUE(fs::exists(o + "/tres.mov"));
}

// A test clip needs a plan and a proxy. The plan is measured again only when the stretch changes
// or no finished measurement is left; with new settings alone it is re-solved. The list of verbs
// grows through the whole test and shows which way each call went.
TEST(stabilizer_commands, test_clips_measure_once_per_stretch) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  const fs::path stab = env.data() / "Rivivuzev/cache/stabtest";
  auto test_call = [&](int from, int to, const std::string& params, RecordingSink& sink) {
    return call(table, "sz_test", Json{{"path", clip}, {"from", from}, {"to", to}, {"params", params}}.dump(), &sink);
  };
  auto verbs = [&] {
    std::vector<std::string> v;
    for (auto& r : env.runs()) v.push_back(r["argv"][0]);
    return v;
  };

  RecordingSink s1;
  auto a = test_call(10, 40, params_text(), s1);
  ASSERT_TRUE(a.ok) << a.json;
  Json r = a.value();
  const fs::path first = r["video"].get<std::string>();
  // The number is read from the first clip instead of being assumed; the later checks need only
  // that it rises by one with each test.
  const long n = std::stol(first.stem().string().substr(5));
  EXPECT_EQ(first, stab / ("test_" + std::to_string(n) + ".mp4"));
  Json plan = Json::parse(test::read_text(stab / "plan.json"));
  // Keys in byte order, plan values as they are.
  const Json whole{{"attenuation", plan["attenuation"]}, {"crop", plan["crop"]}, {"from", 10},
                   {"reliability", plan["reliability"]}, {"reliable", plan["reliable"]}, {"to", 40},
                   {"video", first.string()}};
  // Comparing the texts, and not the parsed values, also checks the order of the keys and the way
  // the numbers are written.
  EXPECT_EQ(a.json, whole.dump());
  // The expected text gets its key order from the JSON library, so this literal start fixes the
  // order independently of it.
  EXPECT_TRUE(a.json.starts_with(R"({"attenuation":)")) << a.json;
  auto p0 = s1.payloads("sz-test-progress");
  ASSERT_FALSE(p0.empty());
  // The first number is the phase, 0 for measuring and 1 for making the clip; then come done and
  // total, 40 - 10 = 30 frames.
  EXPECT_EQ(p0.front(), "[0,0,30]");
  EXPECT_EQ(p0.back(), "[1,30,30]");
  EXPECT_EQ(verbs(), (std::vector<std::string>{"plan", "proxy"}));

  // The same stretch with other settings: re-solved, not measured.
  RecordingSink s2;
  a = test_call(10, 40, params_text(1), s2);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value()["video"], (stab / ("test_" + std::to_string(n + 1) + ".mp4")).string());
  // An event of phase 0 would mean that the stretch had been measured again.
  for (auto& p : s2.payloads("sz-test-progress")) EXPECT_TRUE(p.starts_with("[1,")) << p;
  EXPECT_EQ(verbs(), (std::vector<std::string>{"plan", "proxy", "resolve", "proxy"}));
  EXPECT_FALSE(fs::exists(first));

  // One frame more: measured again; the clips before it are gone, also a
  // link (as a link: what it names stays).
  test::write_text(env.dir() / "guardado.mp4", "x");
  fs::create_symlink(env.dir() / "guardado.mp4", stab / "test_link.mp4");
  RecordingSink s3;
  a = test_call(10, 41, params_text(), s3);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value()["video"], (stab / ("test_" + std::to_string(n + 2) + ".mp4")).string());
  // Four runs came before, so the new pair has indexes 4 and 5.
  EXPECT_EQ(verbs().size(), 6u);
  EXPECT_EQ(verbs()[4], "plan");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(stab)) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"params.json", "plan.json", "test_" + std::to_string(n + 2) + ".mp4"}));
  EXPECT_TRUE(fs::exists(env.dir() / "guardado.mp4"));

  // A deleted test folder (the cache was cleared): measured again.
  fs::remove_all(stab);
  a = test_call(10, 41, params_text(), s3);
  ASSERT_TRUE(a.ok) << a.json;
  // Six runs came before, so index 6 is the first of this call. The stretch is the same as last
  // time, yet without its plan file there is nothing to re-solve.
  EXPECT_EQ(verbs()[6], "plan");

  // A cancelled measurement makes the next test of the stretch measure.
  env.scenario("plan hang\n");
  RecordingSink s4;
  Pending pending(table, "sz_test", Json{{"path", clip}, {"from", 10}, {"to", 42}, {"params", params_text()}}.dump(),
                  &s4);
  // Progress shows that the measurement is under way, so the cancel hits it and not the time
  // before it starts.
  ASSERT_TRUE(wait_for([&] { return !s4.payloads("sz-test-progress").empty(); }));
  call(table, "sz_cancel", "{}");
  EXPECT_EQ(pending.answer.get().json, "\"cancelado\"");
  env.scenario("");
  a = test_call(10, 42, params_text(), s4);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(verbs().back(), "proxy");
  // The stretch equals that of the cancelled call. Had that call counted as measured, "resolve"
  // would stand here.
  EXPECT_EQ(verbs()[verbs().size() - 2], "plan");

  // A renderer without the test verb.
  env.scenario("proxy unknown\n");
  a = test_call(10, 42, params_text(), s4);
  // The renderer's refusal of the verb is turned into advice to update it, and the call fails.
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "Atualize o Zarazeradu na aba dele para testar aqui (o teste chegou na versão 1.1.0).");

  // A plan without some keys: null for them, the others copied as they are.
  test::write_text(stab / "plan.json", R"({"from":10,"to":41.0,"reliable":"sim","extra":1})");
  // An empty file as the renderer's output lets "resolve" and "proxy" succeed without writing
  // anything. The plan put there by hand thus stays until the answer is built from it.
  const fs::path quiet = env.dir() / "vazio.txt";
  test::write_text(quiet, "");
  env.scenario("resolve lines " + quiet.string() + "\nproxy lines " + quiet.string() + "\n");
  a = test_call(10, 42, params_text(), s4);
  ASSERT_TRUE(a.ok) << a.json;
  // The values come from the plan and not from the call: "to" is 41.0 although 42 was asked for.
  // The key "extra" is left out.
  EXPECT_TRUE(a.json.starts_with(R"({"attenuation":null,"crop":null,"from":10,"reliability":null,"reliable":"sim","to":41.0,"video":")"))
      << a.json;
  test::write_text(stab / "plan.json", "[1,2]");
  a = test_call(10, 42, params_text(), s4);
  // A plan that is valid JSON but no object has none of the keys, so all of them are null and the
  // test still succeeds.
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(a.json.starts_with(R"({"attenuation":null,"crop":null,"from":null,"reliability":null,"reliable":null,"to":null,"video":")"))
      << a.json;
}

// Tells whether a run holds the turn at this moment. The answer means something only while the
// test keeps the holder hanging, or after the holder has answered.
bool work_files_taken() { return sz_work_turn().taken(); }

// params.json and plan.json of the work folder are one pair: a measurement, a
// re-solve or a render of the page holds the turn while its renderer runs, so
// an overlapping call can neither rewrite the parameters under it nor replace
// the plan it reads. A preview only reads the plan and a batch has files of
// its own: neither takes it.
TEST(stabilizer_commands, runs_that_share_the_work_files_take_turns) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  const std::string params = params_text(), tripod = params_text(1);
  // Leaves a plan in the work folder, which the render, the re-solve and the preview below depend
  // on.
  ASSERT_TRUE(call(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params}}.dump()).ok);
  auto runs_of = [&](const std::string& verb) {
    std::vector<Json> out;
    for (auto& r : env.runs())
      if (r["argv"][0] == verb) out.push_back(r);
    return out;
  };
  // Recorded runs add up over the test, so the count is taken before a command starts and the wait
  // is for one more. Just asking whether the verb has run would be satisfied by an earlier run.
  auto started = [&](const std::string& verb, size_t before) {
    return wait_for([&] { return runs_of(verb).size() > before; });
  };

  // A render at work: a re-solve meanwhile waits for its end.
  env.scenario("render hang\n");
  size_t before = runs_of("render").size();
  Pending render(table, "sz_render",
                 Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params},
                       {"out", (env.dir() / "o.mov").string()}}
                     .dump(),
                 nullptr);
  ASSERT_TRUE(started("render", before));
  EXPECT_TRUE(work_files_taken());
  Pending resolve(table, "sz_resolve", Json{{"params", tripod}}.dump(), nullptr);
  // The re-solve may write its own parameters only once it has the turn, so the file still holds
  // those of the hanging render.
  EXPECT_EQ(test::read_text(env.work() / "params.json"), params);
  EXPECT_TRUE(runs_of("resolve").empty());
  // The render ends by itself (its renderer dies): the re-solve follows.
  ::kill(static_cast<pid_t>(runs_of("render").back()["pid"].get<long>()), SIGKILL);
  // A renderer that dies without a message gives this general error, which differs from the text
  // of a cancel.
  EXPECT_EQ(render.answer.get().json, "\"o Zarazeradu parou com erro\"");
  auto solved = resolve.answer.get();
  ASSERT_TRUE(solved.ok) << solved.json;
  EXPECT_EQ(solved.value().get<std::string>(), test::read_text(env.work() / "plan.json"));
  // Now that it has had its turn, the re-solve has written its own parameters.
  EXPECT_EQ(test::read_text(env.work() / "params.json"), tripod);
  EXPECT_FALSE(work_files_taken());

  // A batch job does not take it, nor touch the page's parameters.
  before = runs_of("render").size();
  // The scenario still hangs every render, so this job stays at work while the turn is looked at.
  Pending batch(table, "sz_render_batch",
                Json{{"jobs", Json::array({{{"path", clip}, {"from", 0}, {"to", 20},
                                            {"out", (env.dir() / "lote/a.mov").string()}}})},
                     {"params", params}}
                    .dump(),
                nullptr);
  ASSERT_TRUE(started("render", before));
  EXPECT_FALSE(work_files_taken());
  // The batch was given other parameters than these; they went into its own folder and left the
  // page's file alone.
  EXPECT_EQ(test::read_text(env.work() / "params.json"), tripod);
  call(table, "sz_cancel", "{}");
  // The cancel shows in the job's event, not in the batch's answer.
  EXPECT_EQ(batch.answer.get().json, "null");

  // A re-solve holds it until its renderer ends; a preview holds only its
  // picture.
  for (const std::string verb : {"resolve", "preview"}) {
    env.scenario(verb + " hang\n");
    before = runs_of(verb).size();
    Pending collected(table, "sz_" + verb,
                      verb == "resolve" ? Json{{"params", tripod}}.dump()
                                        : Json{{"path", clip}, {"frame", 5}, {"maxw", 100}, {"original", false}}.dump(),
                      nullptr);
    ASSERT_TRUE(started(verb, before));
    // Expected to be taken for the re-solve and free for the preview, so one line checks both
    // sides of the rule.
    EXPECT_EQ(work_files_taken(), verb == "resolve") << verb;
    EXPECT_EQ(sz_picture_turn(false).taken(), verb == "preview") << verb;
    // The argument is the "original" flag: each kind of picture has its own turn, and that of the
    // originals stays free throughout.
    EXPECT_FALSE(sz_picture_turn(true).taken()) << verb;
    ::kill(static_cast<pid_t>(runs_of(verb).back()["pid"].get<long>()), SIGKILL);
    collected.answer.get();
    // A turn has to be given back when its run fails too, or every later run would wait for ever.
    EXPECT_FALSE(work_files_taken()) << verb;
    EXPECT_FALSE(sz_picture_turn(false).taken()) << verb;
  }

  // A measurement holds it from the parameters to its plan.
  env.scenario("plan hang\n");
  before = runs_of("plan").size();
  Pending measure(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params}}.dump(), nullptr);
  ASSERT_TRUE(started("plan", before));
  EXPECT_TRUE(work_files_taken());
  call(table, "sz_cancel", "{}");
  EXPECT_EQ(measure.answer.get().json, "\"cancelado\"");
  EXPECT_FALSE(work_files_taken());
  // The answer may come before the system has removed the process, so the check waits; no renderer
  // may be left behind.
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;
}

// A re-solve whose renderer hangs holds the work files: the measurement and
// render behind it wait. One cancel ends the holder and every waiter, and
// afterwards a measurement and a render run at once.
TEST(stabilizer_commands, a_cancel_ends_a_hung_resolve_and_every_run_waiting_behind_it) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  const std::string stretch = Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()}}.dump();
  ASSERT_TRUE(call(table, "sz_plan", stretch).ok);
  env.scenario("resolve hang\npreview hang\ninfo hang\n");
  Pending resolve(table, "sz_resolve", Json{{"params", params_text(1)}}.dump(), nullptr);
  Pending picture(table, "sz_preview",
                  Json{{"path", clip}, {"frame", 5}, {"maxw", 100}, {"original", false}}.dump(), nullptr);
  // A clip that takes for ever to open is ended by the same cancel.
  Pending info(table, "sz_info", Json{{"path", clip}}.dump(), nullptr);
  // Four runs are the measurement above and the three that hang. Both turns must be held before
  // the next calls start, or one of those could get ahead of its intended holder.
  ASSERT_TRUE(wait_for([&] { return env.runs().size() >= 4 && work_files_taken() && sz_picture_turn(false).taken(); }));
  const fs::path out = env.dir() / "o.mov";
  auto render_args = Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()}, {"out", out.string()}}.dump();
  Pending measure(table, "sz_plan", stretch, nullptr);
  Pending render(table, "sz_render", render_args, nullptr);
  Pending second_picture(table, "sz_preview",
                         Json{{"path", clip}, {"frame", 6}, {"maxw", 100}, {"original", false}}.dump(), nullptr);
  // Nothing behind the hung runs has started a renderer.
  EXPECT_EQ(measure.answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Still four, so the measurement, the render and the second picture are all waiting without a
  // process of their own.
  EXPECT_EQ(env.runs().size(), 4u);
  EXPECT_EQ(call(table, "sz_cancel", "{}").json, "null");
  // Three of these calls had a renderer to kill and three were only waiting for a turn. The single
  // cancel must reach both sorts, with the same answer.
  for (auto* p : {&resolve, &picture, &info, &measure, &render, &second_picture})
    EXPECT_EQ(p->answer.get().json, "\"cancelado\"");
  EXPECT_FALSE(work_files_taken());
  EXPECT_FALSE(sz_picture_turn(false).taken());
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;

  env.scenario("");
  RecordingSink events;
  Pending again(table, "sz_plan", stretch, &events);
  // Sent while the measurement may still be running. Whichever gets the turn first, both have to
  // succeed, which shows that no turn was lost with the cancelled runs.
  Pending movie(table, "sz_render", render_args, nullptr);
  auto a = again.answer.get();
  ASSERT_TRUE(a.ok) << a.json;
  auto m = movie.answer.get();
  ASSERT_TRUE(m.ok) << m.json;
  EXPECT_EQ(sztest::probe_all(out)["streams"][0]["nb_read_frames"], "50");
  auto shot = call(table, "sz_preview", Json{{"path", clip}, {"frame", 5}, {"maxw", 100}, {"original", false}}.dump());
  EXPECT_TRUE(shot.ok) << shot.json;
}

// The page reads the plan's text as JSON: a plan that is not an object (cut
// short, NaN) is an error of the command that wrote it, and every later run
// that reads it fails at once with the renderer's error.
TEST(stabilizer_commands, a_plan_that_cannot_be_read_is_an_error_and_never_a_hang) {
  // The peer writes a given text as its plan. Cut-off JSON, NaN and an empty file fail in the
  // parser; an array parses but is no object and has a message of its own.
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  const std::string stretch = Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()}}.dump();
  const std::string plan = (env.work() / "plan.json").string();
  struct Case {
    const char* verb;
    const char* text;
    const char* error;
  } cases[] = {
      {"plan", R"({"from":0,"to":50,"reliable":tr)", "O Zarazeradu gravou um plano ilegível: parse error"},
      {"resolve", R"({"from":0,"to":50,"reliable":true,"crop":NaN})", "O Zarazeradu gravou um plano ilegível: parse error"},
      {"plan", "[1,2]", "O Zarazeradu gravou um plano ilegível: não é um objeto JSON."},
      {"resolve", "", "O Zarazeradu gravou um plano ilegível: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.text);
    env.scenario(std::string(c.verb) + " plantext " + c.text + "\n");
    auto a = c.verb == std::string("plan") ? call(table, "sz_plan", stretch)
                                           : call(table, "sz_resolve", Json{{"params", params_text()}}.dump());
    ASSERT_FALSE(a.ok);
    // Only the start is compared, because the parser adds the position and the details after it.
    EXPECT_TRUE(a.value().get<std::string>().starts_with(c.error)) << a.json;
    // The error is found after the renderer has ended, and the turn must be given back on this way
    // out as well.
    EXPECT_FALSE(work_files_taken());
    env.scenario("");
    a = call(table, "sz_render",
             Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()},
                  {"out", (env.dir() / "o.mov").string()}}
                 .dump());
    // The text comes from the renderer and names the file, so the unreadable plan is still on disk
    // and was found there. A missing plan gives a different message.
    EXPECT_EQ(a.value(), "plano inválido: " + plan);
    a = call(table, "sz_preview", Json{{"path", clip}, {"frame", 5}, {"maxw", 100}, {"original", false}}.dump());
    EXPECT_EQ(a.value(), "plano inválido: " + plan);
  }
  // None of the failed renders left its unfinished file behind.
  EXPECT_TRUE(partials_in(env.dir()).empty());
}

// A render that is cancelled or fails never costs the movie already at its
// output: it writes beside it and moves the whole movie into place.
TEST(stabilizer_commands, a_cancelled_or_failed_render_keeps_the_movie_already_there) {
  SzEnv env;
  const auto table = command_table();
  // With 1500 frames the render lasts long enough to be caught while it is writing.
  const std::string clip = env.shaky("longo.mp4", "25", 1500, false, "", "640x360").string();
  const fs::path out = env.dir() / "saída/A001_stab.mov";
  fs::create_directories(out.parent_path());
  auto render = [&](int to) {
    return Json{{"path", clip}, {"from", 0}, {"to", to}, {"params", params_text()}, {"out", out.string()}}.dump();
  };
  ASSERT_TRUE(call(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 20}, {"params", params_text()}}.dump()).ok);
  auto a = call(table, "sz_render", render(20));
  ASSERT_TRUE(a.ok) << a.json;
  // The whole movie is kept in memory, so that the later checks compare every byte and not just
  // the number of frames.
  const std::string earlier = test::read_text(out);
  ASSERT_EQ(sztest::probe_all(out)["streams"][0]["nb_read_frames"], "20");

  // A long render cancelled while ffmpeg writes its movie, after a plan of
  // the whole clip that corrects nothing (no measurement to wait for).
  Json still{{"from", 0}, {"to", 1500}, {"reliable", true}, {"reliability", 1.0}, {"crop", 1.0},
             {"attenuation", 1.0}, {"steps", Json::array()}, {"corr", Json::array()}, {"width", 640},
             {"height", 360}, {"fps", 25.0}};
  // There is one correction per frame but one step per pair of neighbouring frames: 1500
  // corrections and 1499 steps, hence the test on k.
  for (int k = 0; k < 1500; ++k) {
    if (k) still["steps"].push_back({0, 0});
    still["corr"].push_back({0, 0});
  }
  // Replaces the plan for 20 frames directly on disk; the render reads whatever plan lies in the
  // work folder.
  test::write_text(env.work() / "plan.json", still.dump());
  RecordingSink sink;
  Pending long_render(table, "sz_render", render(1500), &sink);
  // All three must hold: progress beyond the first report, an unfinished file, and bytes in it.
  // The list is tested for being empty before its first entry is used, so the wait can begin
  // before the file exists.
  ASSERT_TRUE(wait_for([&] {
    auto p = sink.payloads("sz-progress");
    return !p.empty() && p.back() != "[0,1500]" && !partials_in(out.parent_path()).empty() &&
           fs::file_size(partials_in(out.parent_path()).front()) > 0;
  }));
  call(table, "sz_cancel", "{}");
  EXPECT_EQ(long_render.answer.get().json, "\"cancelado\"");
  // The earlier movie is unchanged although the cancelled render had already written part of the
  // new one.
  EXPECT_EQ(test::read_text(out), earlier);
  EXPECT_TRUE(partials_in(env.dir()).empty());
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;

  // A render that fails.
  env.scenario("render error o disco encheu\n");
  a = call(table, "sz_render", render(1500));
  // The text after "error" in the renderer's output becomes the command's answer.
  EXPECT_EQ(a.json, "\"o disco encheu\"");
  EXPECT_EQ(test::read_text(out), earlier);
  EXPECT_TRUE(partials_in(env.dir()).empty());

  // A folder that cannot be written: said at once.
  env.scenario("");
  a = call(table, "sz_render",
           Json{{"path", clip}, {"from", 0}, {"to", 20}, {"params", params_text()},
                {"out", (env.dir() / "não existe/x.mov").string()}}
               .dump());
  // Unlike a batch, a single render does not make the missing folder. The system's own reason
  // follows the colon, so only the start is compared.
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.value().get<std::string>().starts_with("não consegui gravar " + (env.dir() / "não existe/x.mov").string() + ": "))
      << a.json;

  // A render that succeeds replaces the movie.
  ASSERT_TRUE(call(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 30}, {"params", params_text()}}.dump()).ok);
  a = call(table, "sz_render", render(30));
  ASSERT_TRUE(a.ok) << a.json;
  // 30 frames instead of the earlier 20 prove that the movie was really replaced.
  EXPECT_EQ(sztest::probe_all(out)["streams"][0]["nb_read_frames"], "30");
  EXPECT_TRUE(partials_in(env.dir()).empty());
}

// An export stabilized again over the movies of an earlier one: cancelled
// while its first job writes, the earlier movies stay byte for byte.
TEST(stabilizer_commands, a_cancelled_batch_keeps_the_earlier_movies) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("longo.mp4", "25", 1500, false, "", "640x360").string();
  const std::string o = (env.dir() / "Stabilizeds").string();
  // The output names do not depend on the length, so the second batch aims at the movies the first
  // one made.
  auto jobs = [&](int to) {
    Json j = Json::array();
    for (const char* name : {"/A001_01_stab.mov", "/A001_02_stab.mov"})
      j.push_back(Json{{"path", clip}, {"from", 0}, {"to", to}, {"out", o + name}});
    return Json{{"jobs", j}, {"params", params_text()}}.dump();
  };
  RecordingSink first;
  ASSERT_EQ(call(table, "sz_render_batch", jobs(20), &first).json, "null");
  ASSERT_EQ(first.payloads("sz-batch-job").size(), 2u);
  // Both movies are kept, since the cancel must spare the one being replaced as well as the one
  // whose turn never came.
  const std::string one = test::read_text(o + "/A001_01_stab.mov"), two = test::read_text(o + "/A001_02_stab.mov");
  ASSERT_EQ(sztest::probe_all(o + "/A001_01_stab.mov")["streams"][0]["nb_read_frames"], "20");

  RecordingSink second;
  Pending batch(table, "sz_render_batch", jobs(400), &second);
  // Past the measurement (the first half of a job's progress), ffmpeg writes.
  ASSERT_TRUE(wait_for([&] {
    auto p = second.payloads("sz-batch-progress");
    // The total for 400 frames is 800, so a count above 400 means the measurement is over.
    // Cancelling any earlier would leave no half-written movie to test.
    return !p.empty() && Json::parse(p.back())[1].get<int>() > 400 && !partials_in(o).empty() &&
           fs::file_size(partials_in(o).front()) > 0;
  }, 300));
  call(table, "sz_cancel", "{}");
  EXPECT_EQ(batch.answer.get().json, "null");
  auto done = second.payloads("sz-batch-job");
  // Only the first job reports; the second was never begun.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Json::parse(done[0])["error"], "cancelado");
  EXPECT_EQ(test::read_text(o + "/A001_01_stab.mov"), one);
  EXPECT_EQ(test::read_text(o + "/A001_02_stab.mov"), two);
  EXPECT_TRUE(partials_in(env.dir()).empty());
  // The batch's own parameter folder is gone with it.
  EXPECT_FALSE(fs::exists(env.data() / "Zarazeradu/batch") && !fs::is_empty(env.data() / "Zarazeradu/batch"));
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;
}

// The footage tool's export runs a batch: meanwhile the stabilizer page
// measures, re-solves, previews and renders without waiting for it.
TEST(stabilizer_commands, the_pages_runs_do_not_wait_behind_a_batch) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  // The name after the at sign limits the hang to the batch's output folder "lote", so the page's
  // own render below runs for real.
  env.scenario("render hang @lote\n");
  RecordingSink export_sink;
  Pending batch(table, "sz_render_batch",
                Json{{"jobs", Json::array({{{"path", clip}, {"from", 0}, {"to", 20},
                                            {"out", (env.dir() / "lote/a.mov").string()}}})},
                     {"params", params_text(1, 3)}}
                    .dump(),
                &export_sink);
  // The batch has reported progress, so it is at work before the page's calls begin.
  ASSERT_TRUE(wait_for([&] { return !export_sink.payloads("sz-batch-progress").empty(); }));
  RecordingSink page;
  auto a = call(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()}}.dump(), &page);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(page.payloads("sz-progress").back(), "[50,50]");
  EXPECT_TRUE(call(table, "sz_resolve", Json{{"params", params_text(0, 2)}}.dump()).ok);
  EXPECT_TRUE(call(table, "sz_preview", Json{{"path", clip}, {"frame", 5}, {"maxw", 100}, {"original", true}}.dump()).ok);
  a = call(table, "sz_render",
           Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text(0, 2)},
                {"out", (env.dir() / "página.mov").string()}}
               .dump());
  ASSERT_TRUE(a.ok) << a.json;
  // The batch was given different settings. Finding the page's own here shows that the two did not
  // share the file.
  EXPECT_EQ(test::read_text(env.work() / "params.json"), params_text(0, 2));
  // The batch has still not ended, so none of the calls above can have waited for it.
  EXPECT_EQ(batch.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  call(table, "sz_cancel", "{}");
  EXPECT_EQ(batch.answer.get().json, "null");
  // The access with a check makes a missing event fail clearly instead of reading past the end of
  // the list.
  EXPECT_EQ(Json::parse(export_sink.payloads("sz-batch-job").at(0))["error"], "cancelado");
}

// The page's render and a test clip work in different folders and run side by side, yet a single
// cancel has to end both.
TEST(stabilizer_commands, one_cancel_ends_the_pages_render_and_a_test_at_once) {
  SzEnv env;
  const auto table = command_table();
  const std::string clip = env.shaky("tremido.mp4").string();
  ASSERT_TRUE(call(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()}}.dump()).ok);
  env.scenario("render hang\nplan hang\n");
  RecordingSink page, decupador;
  Pending render(table, "sz_render",
                 Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()},
                       {"out", (env.dir() / "o.mov").string()}}
                     .dump(),
                 &page);
  Pending test_clip(table, "sz_test", Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()}}.dump(),
                    &decupador);
  // Both must have reported progress first, so that the cancel finds two running renderers.
  ASSERT_TRUE(wait_for([&] {
    return !page.payloads("sz-progress").empty() && !decupador.payloads("sz-test-progress").empty();
  }));
  auto c = call(table, "sz_cancel", "{}");
  EXPECT_EQ(c.json, "null");
  EXPECT_EQ(render.answer.get().json, "\"cancelado\"");
  EXPECT_EQ(test_clip.answer.get().json, "\"cancelado\"");
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;
  // Nothing running: the cancel answers null and changes nothing later.
  EXPECT_EQ(call(table, "sz_cancel", "{}").json, "null");
  env.scenario("");
  // The cancel just before found nothing to end. Were it kept for later, this measurement would
  // answer that it was cancelled.
  auto a = call(table, "sz_plan", Json{{"path", clip}, {"from", 0}, {"to", 50}, {"params", params_text()}}.dump());
  EXPECT_TRUE(a.ok) << a.json;
}

}  // namespace
}  // namespace vrn
