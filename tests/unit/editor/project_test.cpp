// New edits, the project file's review changes and the outputs, against the
// engine peer with real media.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include "editor/edits.h"
#include "editor/engine.h"
#include "editor_fixture.h"
#include "main/app.h"
#include "platform/process.h"
#include "shell/asset_scope.h"

namespace fs = std::filesystem;
using namespace vrn;

namespace {

TEST(editor_names, StemsAndTargets) {
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"Minha edição", "Minha edição"},
      {"  Ação/cena:1?fim  ", "Ação-cena-1-fim"},
      {"?!.", "---"},
      {"   ", "Montagem"},
      {"", "Montagem"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {std::string(59, 'a') + " b", std::string(59, 'a') + " "},
      {"a\tb", "a-b"},
      {"vídeo_final-2 ½ ٣", "vídeo_final-2 ½ ٣"},
      {"emoji 😀 fim", "emoji - fim"},
      {std::string(65, 'x').replace(0, 2, "ç"), "ç" + std::string(59, 'x')},
  };
  for (const auto& [name, stem] : stems) EXPECT_EQ(editor::edit_file_stem(name), stem) << name;
  const std::vector<std::pair<double, std::string>> targets = {
      {60, "60"}, {90.5, "90.5"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {600, "600"}, {1.25e-5, "0.0000125"}};
  for (const auto& [v, text] : targets) EXPECT_EQ(editor::format_target(v), text) << v;
}

class editor_project : public test::EditorMachine {
 protected:
  void SetUp() override { editor::clear_editor_cancel(); }
  Json edit_args(std::vector<std::string> files, Json over = Json::object()) {
    Json a{{"name", "Minha edição"}, {"files", files}, {"profile", "reels"}, {"target", 0}, {"goal", ""},
           {"whisper", "turbo"}, {"llm", false}, {"cpu", false}};
    for (auto& [k, v] : over.items()) a[k] = v;
    return a;
  }
  Json load(const std::string& path) { return Json::parse(test::read_text(path)); }
};

TEST_F(editor_project, NewEditArgumentsAndEvents) {
  add_models();
  const std::string fala = (test::editor_media() / "fala.mp4").string();
  const std::string nar = (test::editor_media() / "narracao.wav").string();
  const fs::path folder = dir / "data" / "editor" / "projetos" / "Minha edição";
  std::string project = (folder / "Minha edição.ovd").string();

  auto a = call("ed_edit", edit_args({fala, nar}));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), project);
  EXPECT_EQ(engine_calls().back(),
            (std::vector<std::string>{"project", project, "--model", (models() / "ggml-large-v3-turbo-q5_0.bin").string(),
                                      "--profile", "reels", fala, nar}));
  EXPECT_EQ(stages(), (std::vector<std::string>{"transcrevendo", "pronto"}));
  auto p = progress();
  EXPECT_EQ(p.front(), (Json{{"stage", "transcrevendo"}, {"done", 0}, {"total", 1}, {"text", "Transcrevendo a fala"}}));
  EXPECT_EQ(p.back(), (Json{{"stage", "pronto"}, {"done", 1}, {"total", 1}, {"text", "Pronto para revisar"}}));
  bool source_line = false;
  for (const auto& e : p) source_line = source_line || e["text"] == "source fala.mp4";
  EXPECT_TRUE(source_line);

  // Scoring on, a target, a goal with spaces around it, the model name in
  // capitals. The name is taken by the edit before: this one gets its own.
  sink.clear();
  a = call("ed_edit", edit_args({nar}, {{"target", 60}, {"goal", "  só o essencial \n"}, {"whisper", "SMALL"},
                                        {"llm", true}, {"cpu", true}, {"profile", "podcast"}}));
  ASSERT_TRUE(a.ok) << a.json;
  project = (folder.parent_path() / "Minha edição 2" / "Minha edição 2.ovd").string();
  EXPECT_EQ(a.value(), project);
  auto calls = engine_calls();
  ASSERT_GE(calls.size(), 3u);
  const std::string turbo = (models() / "ggml-large-v3-turbo-q5_0.bin").string();
  const std::string llm = (models() / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf").string();
  EXPECT_EQ(calls[calls.size() - 3], (std::vector<std::string>{"project", project, "--model", turbo, "--profile", "podcast",
                                                               "--target", "60", "--goal", "só o essencial", "--cpu", nar}));
  EXPECT_EQ(calls[calls.size() - 2], (std::vector<std::string>{"score", project, "--llm", llm, "--profile", "podcast", "--cpu"}));
  EXPECT_EQ(calls[calls.size() - 1], (std::vector<std::string>{"analyze", project, "--profile", "podcast", "--target", "60"}));
  EXPECT_EQ(stages(), (std::vector<std::string>{"transcrevendo", "avaliando", "montando", "pronto"}));
  bool score_line = false;
  for (const auto& e : progress())
    score_line = score_line || (e["stage"] == "avaliando" && e["done"] == 1 && e["text"].get<std::string>().starts_with("score 1/2 "));
  EXPECT_TRUE(score_line);

  // Target 0 or below adds nothing; 90.5 is written as such.
  a = call("ed_edit", edit_args({nar}, {{"target", -5}, {"goal", "   "}}));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(engine_calls().back().size(), 7u);
  a = call("ed_edit", edit_args({nar}, {{"target", 90.5}}));
  EXPECT_EQ(engine_calls().back()[7], "90.5");
}

TEST_F(editor_project, NewEditRefusals) {
  const std::string nar = (test::editor_media() / "narracao.wav").string();
  auto a = call("ed_edit", edit_args({}));
  EXPECT_EQ(a.value(), "escolha pelo menos um vídeo ou áudio");
  a = call("ed_edit", edit_args({nar}));
  EXPECT_EQ(a.value(), "baixe o modelo de transcrição primeiro");
  add_models(false);
  a = call("ed_edit", edit_args({nar}, {{"llm", true}}));
  EXPECT_EQ(a.value(), "baixe o modelo de notas primeiro (ou desligue \"Escolher os melhores trechos\")");
  // The transcription ran and its project stays.
  EXPECT_TRUE(fs::exists(dir / "data" / "editor" / "projetos" / "Minha edição" / "Minha edição.ovd"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"transcrevendo"}));
  // An engine that says the model is not one.
  test::write_text(models() / "ggml-large-v3-turbo-q5_0.bin", "nada");
  a = call("ed_edit", edit_args({nar}));
  EXPECT_TRUE(a.value().get<std::string>().starts_with("modelo de transcrição inválido")) << a.json;
  // A file where the projects folder should be.
  add_models();
  fs::remove_all(dir / "data" / "editor" / "projetos");
  test::write_text(dir / "data" / "editor" / "projetos", "x");
  a = call("ed_edit", edit_args({nar}, {{"name", "Arquivo"}}));
  EXPECT_EQ(a.value(), "Not a directory (os error 20)");
}

// Every file under a folder, by its path inside it, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::read_text(e.path());
  return out;
}

// An edit never replaces another's project: a name already used gives the
// new edit the first free "<name> <n>", and the earlier edit, its preview and
// its pack stay byte for byte.
TEST_F(editor_project, EditsUnderOneNameEachKeepTheirOwnProject) {
  const fs::path projects = dir / "data" / "editor" / "projetos";
  const std::string first = make_edit("fala um", false, {(test::editor_media() / "fala.mp4").string()});
  ASSERT_EQ(first, (projects / "fala um" / "fala um.ovd").string());
  const Json options{{"captions", "leve"}, {"sfx", "nenhum"}, {"color", true}};
  Json args = options;
  args["path"] = first;
  ASSERT_TRUE(call("ed_preview", args).ok);
  ASSERT_TRUE(call("ed_pack", args).ok);
  const auto kept = tree(projects / "fala um");
  ASSERT_TRUE(kept.count("fala um.ovd") && kept.count("previa.mp4") && kept.count("pacote/montagem.json"));

  const std::string second = make_edit("fala um", false, {(test::editor_media() / "narracao.wav").string()});
  EXPECT_EQ(second, (projects / "fala um 2" / "fala um 2.ovd").string());
  EXPECT_EQ(load(second)["name"], "fala um 2");
  EXPECT_EQ(load(second)["sources"].size(), 1u);
  EXPECT_EQ(tree(projects / "fala um"), kept);
  // " 2" taken too, and a file standing where " 3" would be: " 4".
  test::write_text(projects / "fala um 3", "não é uma edição");
  EXPECT_EQ(make_edit("fala um"), (projects / "fala um 4" / "fala um 4.ovd").string());
  EXPECT_EQ(tree(projects / "fala um"), kept);
  EXPECT_EQ(test::read_text(projects / "fala um 3"), "não é uma edição");

  // Two edits under one name at once take two folders; the folders a
  // cancelled transcription left empty are free again.
  scenario("project hang");
  const size_t before = engine_calls().size();
  test::Answer a, b;
  std::thread ta([&] { a = call("ed_edit", edit_args({(test::editor_media() / "fala.mp4").string()}, {{"name", "juntas"}})); });
  std::thread tb([&] { b = call("ed_edit", edit_args({(test::editor_media() / "fala.mp4").string()}, {{"name", "juntas"}})); });
  ASSERT_TRUE(test::wait_for([&] { return engine_calls().size() >= before + 2; }));
  auto calls = engine_calls();
  std::set<std::string> made{calls[before][1], calls[before + 1][1]};
  EXPECT_EQ(made, (std::set<std::string>{(projects / "juntas" / "juntas.ovd").string(),
                                         (projects / "juntas 2" / "juntas 2.ovd").string()}));
  editor::editor_cancel();
  ta.join();
  tb.join();
  EXPECT_EQ(a.value(), "cancelado");
  EXPECT_EQ(b.value(), "cancelado");
  scenario("");
  EXPECT_EQ(make_edit("juntas"), (projects / "juntas" / "juntas.ovd").string());
}

TEST_F(editor_project, Dialogs) {
  dialogs.push({"/m/a.mp4", "/m/b.wav"});
  auto a = call("ed_pick_media");
  EXPECT_EQ(a.value(), Json::array({"/m/a.mp4", "/m/b.wav"}));
  dialogs.push({});
  EXPECT_EQ(call("ed_pick_media").value(), Json::array());
  dialogs.push({"/p/x.ovd"});
  EXPECT_EQ(call("ed_pick_project").value(), "/p/x.ovd");
  dialogs.push({});
  EXPECT_EQ(call("ed_pick_project").json, "null");
  auto r = dialogs.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, "open_many");
  EXPECT_EQ(r[0].title, "Escolha os vídeos e áudios");
  ASSERT_EQ(r[0].filters.size(), 1u);
  EXPECT_EQ(r[0].filters[0].name, "Vídeo e áudio");
  EXPECT_EQ(r[0].filters[0].extensions,
            (std::vector<std::string>{"mp4", "mov", "m4v", "mxf", "mkv", "avi", "mts", "m2ts", "webm", "3gp", "wav", "mp3",
                                      "m4a", "aac", "flac", "ogg"}));
  EXPECT_EQ(r[2].kind, "open");
  EXPECT_EQ(r[2].title, "Abrir edição");
  EXPECT_EQ(r[2].filters[0].name, "Edição do Editor");
  EXPECT_EQ(r[2].filters[0].extensions, std::vector<std::string>{"ovd"});
  EXPECT_EQ(r[2].start_folder, (dir / "data" / "editor" / "projetos").string());
}

// The page keeps chosen media by path as JSON text: a name that is not UTF-8
// would reach the engine changed, so the choice is refused, naming the file.
TEST_F(editor_project, MediaWhoseNamesAreNotTextAreRefusedByName) {
  const std::string tail = " Renomeie e importe de novo.";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/m/fala.mp4", "/m/tomada_\xe9.mov"}, "não consigo importar tomada_\xEF\xBF\xBD.mov: o nome não está em UTF-8."},
      {{"/m/f\xe9rias/a.wav", "/m/f\xe9rias/b.wav"},
       "não consigo importar 2 arquivos: o nome f\xEF\xBF\xBDrias não está em UTF-8."},
  };
  for (const auto& [chosen, refusal] : cases) {
    dialogs.push(chosen);
    auto a = call("ed_pick_media");
    EXPECT_FALSE(a.ok) << a.json;
    EXPECT_EQ(a.value(), refusal + tail);
  }
  dialogs.push({"/m/ação.mp4"});
  EXPECT_EQ(call("ed_pick_media").value(), Json::array({"/m/ação.mp4"}));
}

TEST_F(editor_project, ReviewChanges) {
  const std::string project = make_edit("Revisão");
  const Json before = load(project);
  // The engine's file: spaced out, its own keys; the launcher saves it compact, keys in order.
  ASSERT_TRUE(before.contains("engine"));
  auto restore = [&](double t0, double t1, bool on, uint64_t source = 0) {
    return call("ed_restore", {{"path", project}, {"source", source}, {"t0", t0}, {"t1", t1}, {"on", on}});
  };
  const Json cut = before["sources"][0]["cuts"][1];  // a pause
  const double t0 = cut["t0"], t1 = cut["t1"];
  auto a = restore(t0, t1, true);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value()["sources"][0]["restored"], Json::array({Json::array({t0, t1})}));
  // The re-timing brought the pause back into the timeline.
  EXPECT_GT(a.value()["timeline"].size(), before["timeline"].size() - 1);
  EXPECT_NE(a.value()["timeline"], before["timeline"]);
  // Again with times off by up to 0.005: one pair, not two.
  a = restore(t0 + 0.004, t1 - 0.004, true);
  EXPECT_EQ(a.value()["sources"][0]["restored"].size(), 1u);
  // Cut again: gone, and the engine's keys are all still there.
  a = restore(t0, t1, false);
  EXPECT_EQ(a.value()["sources"][0]["restored"], Json::array());
  EXPECT_EQ(a.value()["timeline"], before["timeline"]);
  EXPECT_EQ(a.value()["engine"], before["engine"]);
  EXPECT_EQ(a.value()["sources"][0]["utterances"], before["sources"][0]["utterances"]);

  // Bad entries of `restored` go at the next change of that source; integers stay integers.
  Json p = load(project);
  p["sources"][0]["restored"] = Json::parse(R"([[1, 2], "x", [3], [4, "5"], [6.5, 7], null])");
  test::write_text(project, p.dump(2));
  scenario("retimeline no-write");  // so the file is the launcher's own save
  a = restore(100, 101, false);
  EXPECT_EQ(a.value()["sources"][0]["restored"].dump(), "[[1,2],[6.5,7]]");
  scenario("");
  // Saved compact with keys in byte order.
  Json ordered = load(project);
  std::string text = test::read_text(project);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, ordered.dump(-1, ' ', false, Json::error_handler_t::replace));

  // A source that is not there, or not an object: refused, file untouched.
  const std::string bytes = test::read_text(project);
  a = restore(t0, t1, true, 5);
  EXPECT_EQ(a.value(), "fonte não encontrada");
  p = load(project);
  p["sources"].push_back(7);
  test::write_text(project, p.dump());
  const std::string with_number = test::read_text(project);
  a = restore(t0, t1, true, p["sources"].size() - 1);
  EXPECT_EQ(a.value(), "fonte não encontrada");
  EXPECT_EQ(test::read_text(project), with_number);
  test::write_text(project, bytes);

  // Views: a new key, "auto" on a key without a choice, and a root that is not an object.
  auto view = [&](int64_t frame, const std::string& plan) {
    return call("ed_set_view", {{"path", project}, {"source", 0}, {"frameIn", frame}, {"plan", plan}});
  };
  a = view(-3, "auto");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value()["viewOverrides"], Json::object());
  const int64_t seg = before["timeline"][0][1];
  a = view(seg, "zoom");
  EXPECT_EQ(a.value()["viewOverrides"], (Json{{"0:" + std::to_string(seg), "zoom"}}));
  EXPECT_EQ(a.value()["timeline"][0].size(), 7u);
  EXPECT_EQ(a.value()["timeline"][0][6], 1.5);
  a = view(seg, "auto");
  EXPECT_EQ(a.value()["viewOverrides"], Json::object());
  p = load(project);
  p.erase("viewOverrides");
  test::write_text(project, p.dump());
  a = view(1500, "angle");
  EXPECT_EQ(a.value()["viewOverrides"], (Json{{"0:1500", "angle"}}));
  test::write_text(project, "[1, 2]");
  EXPECT_EQ(view(0, "main").value(), "arquivo de edição inválido");
  EXPECT_EQ(test::read_text(project), "[1, 2]");
}

TEST_F(editor_project, TwentyChangesAtOnceAreAllKept) {
  const std::string project = make_edit("Muitas");
  std::vector<std::thread> threads;
  std::vector<test::Answer> answers(20);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      answers[i] = call("ed_restore", {{"path", project}, {"source", 0}, {"t0", 100 + i}, {"t1", 100.5 + i}, {"on", true}});
    });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(load(project)["sources"][0]["restored"].size(), 20u);
  // No sibling left behind.
  for (auto& e : fs::directory_iterator(fs::path(project).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A cancel given while nothing ran (or left by an earlier run) never turns a
// later review change into "cancelado" after it was saved.
TEST_F(editor_project, AStaleCancelLeavesReviewChangesAlone) {
  const std::string project = make_edit("Parada");
  editor::editor_cancel();
  auto a = call("ed_restore", {{"path", project}, {"source", 0}, {"t0", 100}, {"t1", 101}, {"on", true}});
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value()["sources"][0]["restored"], Json::parse("[[100,101]]"));
  editor::editor_cancel();
  a = call("ed_set_view", {{"path", project}, {"source", 0}, {"frameIn", 24}, {"plan", "zoom"}});
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(load(project)["viewOverrides"], (Json{{"0:24", "zoom"}}));
}

TEST_F(editor_project, LoadingTheFile) {
  auto load_text = [&](const std::string& text) {
    test::write_text(dir / "p.ovd", text);
    return call("ed_load", {{"path", (dir / "p.ovd").string()}});
  };
  auto a = load_text(R"( {"b": 1, "a": [1.0, 2]} )");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"({"a":[1.0,2],"b":1})");
  EXPECT_TRUE(load_text(std::string(128, '[') + std::string(128, ']')).ok);
  const std::string where = (dir / "p.ovd").string() + ": ";
  a = load_text(std::string(129, '[') + std::string(129, ']'));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value(), where + "arquivo de edição inválido: mais de 128 níveis");
  // A damaged file: named, with where the reading stopped, in the user's words.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"{} x", "o arquivo de edição está danificado (linha 1, coluna 4)"},
      {"{\n  \"name\": \"Aula\",\n  \"sources\": [1, 2,, 3]\n}", "o arquivo de edição está danificado (linha 3, coluna 20)"},
      {"{\"nome\": \"ação\" \"x\"}", "o arquivo de edição está danificado (linha 1, coluna 19)"},
      {"{\"name\": \"Aula\",\n\"timeline\": [[0, 1", "o arquivo de edição termina no meio (linha 2, coluna 19)"},
      {"", "o arquivo de edição está vazio"},
      {" \n\t", "o arquivo de edição está vazio"},
      {"{\"a\": \"\xff\"}", "o arquivo de edição está danificado (linha 1, coluna 8)"},
  };
  for (const auto& [text, why] : damaged) {
    a = load_text(text);
    EXPECT_FALSE(a.ok) << text;
    EXPECT_EQ(a.value(), where + why) << text;
  }
  a = call("ed_load", {{"path", (dir / "nada.ovd").string()}});
  EXPECT_EQ(a.value(), (dir / "nada.ovd").string() + ": No such file or directory (os error 2)");
}

// The preview is written beside the edit, wherever the edit lies: opening an
// edit lets the page play the files of its folder, and nothing more.
TEST_F(editor_project, OpeningAnEditOpensItsFolderToThePage) {
  const fs::path away = dir / "longe" / "Aula";
  test::write_text(away / "Aula.ovd", R"({"name": "Aula", "sources": []})");
  test::write_text(away / "previa.mp4", "mp4");
  test::write_text(away / "sub" / "x.mp4", "mp4");
  test::write_text(dir / "longe" / "vizinho.mp4", "mp4");
  test::write_text(dir / "outra" / "lista.json", R"({"name": "não é uma edição"})");
  test::write_text(dir / "outra" / "segredo.txt", "x");
  test::write_text(dir / "quebrada" / "q.ovd", "{");
  test::write_text(dir / "quebrada" / "previa.mp4", "mp4");
  auto readable = [](const fs::path& p) {
    return shell::resolve_in_scope(p.string(), {}, folders_open_to_page()).has_value();
  };
  EXPECT_FALSE(readable(away / "previa.mp4"));
  // Not an edit, or an edit that does not read: nothing opens.
  EXPECT_TRUE(call("ed_load", {{"path", (dir / "outra" / "lista.json").string()}}).ok);
  EXPECT_FALSE(call("ed_load", {{"path", (dir / "quebrada" / "q.ovd").string()}}).ok);
  EXPECT_FALSE(readable(dir / "outra" / "segredo.txt"));
  EXPECT_FALSE(readable(dir / "quebrada" / "previa.mp4"));

  ASSERT_TRUE(call("ed_load", {{"path", (away / "Aula.ovd").string()}}).ok);
  EXPECT_TRUE(readable(away / "previa.mp4"));
  EXPECT_TRUE(readable(dir / "longe" / "Aula" / ".." / "Aula" / "previa.mp4"));
  EXPECT_FALSE(readable(away / "sub" / "x.mp4"));
  EXPECT_FALSE(readable(dir / "longe" / "vizinho.mp4"));
  // A link inside the folder to a file elsewhere reads as that file: refused.
  fs::create_symlink(dir / "outra" / "segredo.txt", away / "atalho.mp4");
  EXPECT_FALSE(readable(away / "atalho.mp4"));
}

TEST_F(editor_project, Outputs) {
  const std::string project = make_edit("Saídas");
  sink.clear();
  const fs::path folder = fs::path(project).parent_path();
  auto options = [](std::string captions, std::string sfx, bool color) {
    return Json{{"captions", captions}, {"sfx", sfx}, {"color", color}};
  };
  auto with = [&](Json a, const Json& o) {
    for (auto& [k, v] : o.items()) a[k] = v;
    return a;
  };
  auto probe_duration = [](const fs::path& f) {
    auto r = platform::spawn({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f.string()},
                             {}, nullptr);
    std::string out = r->read_all();
    r->wait();
    return std::atof(out.c_str());
  };
  Json p = load(project);
  double total = 0;
  for (const auto& t : p["timeline"]) total += (t[2].get<double>() - t[1].get<double>()) / 30.0;

  // The preview: a real MP4 as long as the timeline.
  auto a = call("ed_preview", with({{"path", project}}, options("nenhuma", "nenhum", true)));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), (folder / "previa.mp4").string());
  EXPECT_NEAR(probe_duration(folder / "previa.mp4"), total, 0.15);
  EXPECT_EQ(stages(), std::vector<std::string>{"previa"});

  // The video: the answer is `out` as given; sound mixed first, then the picture.
  sink.clear();
  const std::string out = (dir / "saida" / ".." / "final.mp4").string();
  fs::create_directories(dir / "saida");
  a = call("ed_render", with({{"path", project}, {"out", out}}, options("forte", "medio", false)));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), out);
  EXPECT_NEAR(probe_duration(out), total, 0.15);
  EXPECT_EQ(stages(), (std::vector<std::string>{"mixando", "gravando"}));
  EXPECT_EQ(engine_calls().back(), (std::vector<std::string>{"render", project, "--out", out, "--captions", "forte",
                                                             "--sfx", "medio", "--no-color"}));
  // Never over one of the edit's own files.
  a = call("ed_render", with({{"path", project}, {"out", (test::editor_media() / "." / "fala.mp4").string()}},
                             options("leve", "nenhum", true)));
  EXPECT_EQ(a.value(), "escolha outro arquivo: esse é um dos vídeos ou áudios da edição");

  // A failed pack installs nothing; a pack writes its files, the pointers and the scripts.
  const fs::path lua = dir / "appdata" / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" /
                       "Edit" / "Editor - Montar no DaVinci.lua";
  scenario("pack error disco cheio");
  a = call("ed_pack", with({{"path", project}}, options("leve", "nenhum", true)));
  EXPECT_EQ(a.value(), "disco cheio");
  EXPECT_FALSE(fs::exists(lua));
  scenario("");
  sink.clear();
  a = call("ed_pack", with({{"path", project}}, options("leve", "nenhum", true)));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), (folder / "pacote").string());
  EXPECT_EQ(stages(), std::vector<std::string>{"empacotando"});
  for (const char* f : {"montagem.json", "mixagem.wav", "legendas.srt", "Saídas.xml", "resolve.lua", "luts/fala.cube"})
    EXPECT_TRUE(fs::exists(folder / "pacote" / f)) << f;
  EXPECT_EQ(test::read_text(dir / "appdata" / "Ombrevale" / "Editor" / "ultima_montagem.txt"),
            (folder / "pacote" / "montagem.json").string() + "\n");
  EXPECT_TRUE(fs::exists(lua));
  Json m = Json::parse(test::read_text(folder / "pacote" / "montagem.json"));
  EXPECT_EQ(m["captionStyle"], "leve");
  EXPECT_FALSE(m["captions"].empty());
  EXPECT_NEAR(probe_duration(folder / "pacote" / "mixagem.wav"), total, 0.15);

  // The option arguments, as a table.
  scenario("* fail 0");  // the engine answers at once
  const std::vector<std::pair<Json, std::vector<std::string>>> table = {
      {options("nenhuma", "nenhum", true), {}},
      {options("nenhum", "nenhuma", true), {"--captions", "nenhum", "--sfx", "nenhuma"}},
      {options("medio", "forte", false), {"--captions", "medio", "--sfx", "forte", "--no-color"}},
      {options("nenhuma", "nenhum", false), {"--no-color"}},
  };
  for (const auto& [o, extra] : table) {
    ASSERT_TRUE(call("ed_preview", with({{"path", project}}, o)).ok);
    std::vector<std::string> want{"render", project, "--out", (folder / "previa.mp4").string(), "--max-size", "960"};
    want.insert(want.end(), extra.begin(), extra.end());
    EXPECT_EQ(engine_calls().back(), want) << o.dump();
  }
}

// Beside its preview, an edit keeps the project file as the preview was made
// from it: whoever opens the edit later can tell a preview older than the
// edit, whatever became of the change's own preview.
TEST_F(editor_project, APreviewKeepsBesideItTheEditItWasMadeFrom) {
  const std::string project = make_edit("Registro");
  const fs::path record = fs::path(project).parent_path() / "previa.json";
  const Json preview{{"path", project}, {"captions", "nenhuma"}, {"sfx", "nenhum"}, {"color", true}};
  const Json cut = load(project)["sources"][0]["cuts"][1];
  auto restore = [&](bool on) {
    return call("ed_restore", {{"path", project}, {"source", 0}, {"t0", cut["t0"]}, {"t1", cut["t1"]}, {"on", on}});
  };
  auto a = call("ed_preview", preview);
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(test::read_text(record), test::read_text(project));

  // A failed run of the same edit: the preview there is still its own.
  scenario("render error disco cheio");
  EXPECT_EQ(call("ed_preview", preview).value(), "disco cheio");
  EXPECT_EQ(test::read_text(record), test::read_text(project));
  // Changed: the record is of the edit before, and a failed run of the
  // changed edit leaves none beside a preview that is not of it.
  const std::string made = test::read_text(record);
  ASSERT_TRUE(restore(true).ok);
  EXPECT_NE(test::read_text(project), made);
  EXPECT_EQ(test::read_text(record), made);
  EXPECT_EQ(call("ed_preview", preview).value(), "disco cheio");
  EXPECT_FALSE(fs::exists(record));

  // A change saved while a preview waits to begin: the record is the edit
  // as the run began, older than the edit, never newer.
  scenario("render hold");
  const std::string begun = test::read_text(project);
  const size_t calls = engine_calls().size();
  test::Answer held;
  std::thread t([&] { held = call("ed_preview", preview); });
  ASSERT_TRUE(test::wait_for([&] { return engine_calls().size() > calls && engine_calls().back()[0] == "render"; }));
  ASSERT_TRUE(restore(false).ok);
  scenario("");
  t.join();
  ASSERT_TRUE(held.ok) << held.json;
  EXPECT_EQ(test::read_text(record), begun);
  EXPECT_NE(test::read_text(project), begun);
  ASSERT_TRUE(call("ed_preview", preview).ok);
  EXPECT_EQ(test::read_text(record), test::read_text(project));
}

TEST_F(editor_project, OpenFolderNeverHandsAFileToTheOpener) {
  fs::create_directories(dir / "bin");
  test::write_text(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir / "opened.txt").string() + "\"\n");
  ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
  test::EnvGuard path{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")};
  test::write_text(dir / "out" / "video.mp4", "x");
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {dir / "out" / "video.mp4", dir / "out"},
      {dir / "out", dir / "out"},
      {dir / "out" / "sumiu.mp4", dir / "out"},
  };
  size_t n = 0;
  for (const auto& [given, opened] : cases) {
    auto a = call("ed_open_folder", {{"path", given.string()}});
    EXPECT_TRUE(a.ok) << a.json;
    ++n;
    ASSERT_TRUE(test::wait_for([&] {
      std::ifstream in(dir / "opened.txt");
      size_t lines = 0;
      for (std::string l; std::getline(in, l);) ++lines;
      return lines >= n;
    }));
  }
  std::ifstream in(dir / "opened.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{(dir / "out").string(), (dir / "out").string(), (dir / "out").string()}));
}

}  // namespace
