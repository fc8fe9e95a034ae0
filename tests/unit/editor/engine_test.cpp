// Engine runs against the edrender peer: error texts, progress lines, floods,
// invalid text, crashes and cancels, and runs that overlap.
#include "editor/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "editor_fixture.h"

namespace fs = std::filesystem;
using namespace vrn;
using editor::RunKind;

namespace {

// The parser wants the lower-case word followed by a space, then takes the first two numbers it
// can read and skips words between them, so "feito 5 de 10 quadros" gives 5 and 10. Signs are
// accepted. A number too big for int64_t is passed over like a word, which is why the twenty-digit
// case yields 1 and 2. Fewer than two numbers, or a digit glued to the word, gives nullopt.
TEST(editor_engine_lines, ProgressLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"progress 5 10", std::pair<int64_t, int64_t>{5, 10}},
      {"progress feito 5 de 10 quadros", std::pair<int64_t, int64_t>{5, 10}},
      {"mixprogress 1 2", std::pair<int64_t, int64_t>{1, 2}},
      {"progress -3 +7", std::pair<int64_t, int64_t>{-3, 7}},
      {"progress 5", std::nullopt},
      {"progress", std::nullopt},
      {"progress5 10", std::nullopt},
      {"mixprogress5 10 20", std::nullopt},
      {"progress 99999999999999999999 1 2", std::pair<int64_t, int64_t>{1, 2}},
      {"Progress 1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(editor::parse_engine_progress(c.line), c.want) << c.line;
}

class editor_engine : public test::EditorMachine {
 protected:
  // The cancel flag belongs to the whole process, and tests below raise it. These runs go straight
  // to run_engine_stage instead of through a command, so the flag is lowered here first.
  void SetUp() override { editor::clear_editor_cancel(); }
  // No test creates x.ovd: with the default argument the outcome comes from the scenario or the
  // package folder, not from a project. Tests that need a real render pass the path from
  // make_edit.
  editor::RunResult preview_run(const std::string& project = "x.ovd") {
    return editor::run_engine_stage({"render", project, "--out", (dir / "p.mp4").string(), "--max-size", "960"},
                                    RunKind::Preview, sink);
  }
};

TEST_F(editor_engine, ErrorTexts) {
  struct Case {
    std::string scenario;
    bool ok;
    std::string error;
  };
  // The cases fix which text wins. A language-model error beats a plain error in either order, and
  // the last one is kept (b, not a), while among plain errors the first is kept. Exit code 0 makes
  // the run succeed whatever error lines came before. Without an error line the last stderr line
  // that is not blank is used, trimmed, and without that the generic text.
  const std::vector<Case> cases = {
      {"render error sem disco", false, "sem disco"},
      {"render error primeira\nrender error segunda", false, "primeira"},
      {"render error primeira\nrender llm-error contexto cheio", false, "modelo de linguagem: contexto cheio"},
      {"render llm-error a\nrender llm-error b\nrender error c", false, "modelo de linguagem: b"},
      {"render error ignorada\nrender fail 0", true, ""},
      {"render stderr primeira linha\nrender stderr   última linha  \nrender stderr  \nrender fail 4", false,
       "última linha"},
      {"render fail 4", false, "o Editor parou com erro"},
      {"render crash", false, "o Editor parou com erro"},
      {"* error argumentos", false, "argumentos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    scenario(c.scenario);
    auto r = preview_run();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // The last case applies to every engine command, so it is emptied before the unknown option is
  // tried; otherwise its text would hide the one expected here.
  scenario("");
  auto bad = editor::run_engine_stage({"render", "x.ovd", "--bogus"}, RunKind::Preview, sink);
  EXPECT_EQ(bad.error, "argumentos inválidos");
}

TEST_F(editor_engine, PackageTexts) {
  {
    test::EnvGuard none{"VRN_EDITOR_PAYLOAD", ""};
    EXPECT_EQ(preview_run().error, "Baixe o Editor primeiro (botão Baixar).");
  }
  fs::create_directories(dir / "pkg");
  // This guard lives to the end of the test, so the next two checks look in the same folder: first
  // without the program, then with it.
  test::EnvGuard empty{"VRN_EDITOR_PAYLOAD", (dir / "pkg").string()};
  EXPECT_EQ(preview_run().error, "pacote do Editor incompleto: falta o edrender");
  // The file is there but its mode 0644 has no execute bit, so the failure comes from starting it
  // and the system's error 13 appears in the text.
  test::write_text(dir / "pkg" / "edrender", "not a program");
  ::chmod((dir / "pkg" / "edrender").c_str(), 0644);
  EXPECT_EQ(preview_run().error, "não consegui rodar o Editor: Permission denied (os error 13)");
}

TEST_F(editor_engine, FloodsAndInvalidTextNeverBlockTheEngine) {
  const std::string project = make_edit("Enchente");
  // Making the edit has sent progress of its own. Without this the index below would not count
  // from the flood's first line.
  sink.clear();
  scenario("render flood 100000");
  auto r = preview_run(project);
  ASSERT_TRUE(r.ok) << r.error;
  auto events = progress();
  ASSERT_GE(events.size(), 100000u);
  // Index 99999 is the 100,000th event, and it must carry done 100000: a single dropped line would
  // shift a later one here.
  EXPECT_EQ(events[99999], (Json{{"stage", "previa"}, {"done", 100000}, {"total", 100000}, {"text", "Gerando a prévia"}}));

  sink.clear();
  scenario("render invalid-utf8");
  r = preview_run(project);
  ASSERT_TRUE(r.ok) << r.error;
  events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["done"], 2);  // the first line with two numbers that is valid text
  EXPECT_EQ(events[0]["total"], 4);
}

TEST_F(editor_engine, CancelStopsTheRunningStageAndTheStagesAfterIt) {
  const std::string project = make_edit("Cancelar");
  // Mid-run: the engine hangs after its first progress line.
  scenario("render hang");
  sink.clear();
  editor::RunResult r;
  // The run blocks until the engine ends, so it gets its own thread; r is read only after the
  // join.
  std::thread t([&] { r = preview_run(project); });
  ASSERT_TRUE(test::wait_for([&] { return !sink.payloads("ed-progress").empty(); }));
  editor::editor_cancel();
  t.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "cancelado");

  // Between stages: the cancel comes when transcription has ended and scoring
  // has not started; no later stage runs and no pronto event is sent.
  struct CancelOn : test::RecordingSink {
    // The cancel is raised inside the emit that announces scoring, before the event is recorded.
    // That places it exactly between two stages, with no timing involved.
    void emit(std::string_view event, std::string payload) override {
      if (payload.find("\"avaliando\"") != std::string::npos) editor::editor_cancel();
      RecordingSink::emit(event, std::move(payload));
    }
  } cancelling;
  scenario("");
  const size_t before = engine_calls().size();
  add_models();
  // The fixture's own call() always passes its plain sink, so this goes to test::call directly
  // with the cancelling one.
  auto a = test::call(table, "ed_edit",
                      Json{{"name", "Cancelar"}, {"files", {(test::editor_media() / "fala.mp4").string()}},
                           {"profile", "reels"}, {"target", 0}, {"goal", ""}, {"whisper", "small"}, {"llm", true},
                           {"cpu", false}}
                          .dump(),
                      &cancelling, &dialogs);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "cancelado");
  auto calls = engine_calls();
  // The log keeps growing through the test, hence the count taken before. One more entry,
  // "project", means transcription ran and the scoring engine was never started.
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back()[0], "project");
  for (const auto& p : cancelling.payloads("ed-progress")) EXPECT_EQ(p.find("pronto"), std::string::npos);

  // A cancel while nothing runs: the next preview clears it and runs.
  editor::editor_cancel();
  ASSERT_TRUE(call("ed_preview", {{"path", project}, {"captions", "nenhuma"}, {"sfx", "nenhum"}, {"color", true}}).ok);
}

TEST_F(editor_engine, OverlappingRunsEachKeepTheirOwnChild) {
  const std::string project = make_edit("Juntos");
  // A slow preview while a review change re-times the edit: both succeed.
  scenario("render slow 2000");
  test::Answer preview, view;
  std::thread t([&] {
    preview = call("ed_preview", {{"path", project}, {"captions", "nenhuma"}, {"sfx", "nenhum"}, {"color", true}});
  });
  // make_edit has already logged engine calls, so back() has an entry to look at. Once it is
  // "render", the slow preview is under way and the view change truly overlaps it.
  ASSERT_TRUE(test::wait_for([&] { return engine_calls().back()[0] == "render"; }));
  view = call("ed_set_view", {{"path", project}, {"source", 0}, {"frameIn", 72}, {"plan", "zoom"}});
  t.join();
  ASSERT_TRUE(preview.ok) << preview.json;
  ASSERT_TRUE(view.ok) << view.json;
  EXPECT_EQ(preview.value(), (fs::path(project).parent_path() / "previa.mp4").string());
  // The key is the source index and the first frame joined by a colon: source 0 and frameIn 72
  // give "0:72".
  EXPECT_EQ(view.value()["viewOverrides"]["0:72"], "zoom");

  // A cancel while two runs hang stops both.
  scenario("render hang\nretimeline hang");
  const size_t before = engine_calls().size();
  std::thread a([&] {
    preview = call("ed_preview", {{"path", project}, {"captions", "nenhuma"}, {"sfx", "nenhum"}, {"color", true}});
  });
  std::thread b([&] { view = call("ed_set_view", {{"path", project}, {"source", 0}, {"frameIn", 72}, {"plan", "auto"}}); });
  // Both engines must have logged their call before the cancel. A command can clear a cancel
  // raised before it began, so one sent too early could miss the later run and leave it hanging.
  ASSERT_TRUE(test::wait_for([&] { return engine_calls().size() >= before + 2; }));
  editor::editor_cancel();
  a.join();
  b.join();
  EXPECT_EQ(preview.value(), "cancelado");
  EXPECT_EQ(view.value(), "cancelado");
}

}  // namespace
