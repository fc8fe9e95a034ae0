// Renders against the real renderer peer: the answer rules, progress events,
// the one slot of the five tools and cancelling.
#include <future>

#include "fx_fixture.h"
#include "fxkit/render.h"
#include "platform/platform.h"
#include "update/updater.h"

namespace vrn {
namespace {

using fxtest::FxEnv;
using fxtest::wait_for;
using test::RecordingSink;

const std::string kKnParams = R"({"format":"ovl-kinetto-preset","version":1,"intensity":1,"noise":0.2})";

// The clip is passed twice: first as an argument for the renderer's command line, then in the list
// of source files that the output must not overwrite. The empty list is for "--set" pairs, so
// these renders send none.
FxResult<std::string> render_kn(const std::string& clip, const std::string& out, EventSink& sink,
                                const std::string& format = "mp4", const std::string& params = kKnParams) {
  return fx_render(KINETTO, {clip}, {clip}, params, {}, out, format, "kn-progress", sink);
}

TEST(fxkit_render, progress_lines_by_position) {
  // The word counts only with its blank after it, so "progress" and "error:" are Other. Numbers
  // are taken by position and a bad one becomes 0 without shifting the next: "progress x 100"
  // gives 0 and 100. A value beyond int64_t is bad too, a missing total is 0, and a third number
  // is ignored. A line that is not UTF-8 is Other whatever it starts with.
  struct Case {
    const char* line;
    RenderLine::Kind kind;
    int64_t done, total;
  } cases[] = {
      {"progress 5 100", RenderLine::Progress, 5, 100}, {"progress 5", RenderLine::Progress, 5, 0},
      {"progress x 100", RenderLine::Progress, 0, 100}, {"progress 1.5 10", RenderLine::Progress, 0, 10},
      {"progress -3 +7", RenderLine::Progress, -3, 7},  {"progress 1 2 3", RenderLine::Progress, 1, 2},
      {"progress ", RenderLine::Progress, 0, 0},        {"progress   8 \t 9", RenderLine::Progress, 8, 9},
      {"progress 99999999999999999999 4", RenderLine::Progress, 0, 4},
      {"progress", RenderLine::Other, 0, 0},            {"Progress 1 2", RenderLine::Other, 0, 0},
      {"done", RenderLine::Other, 0, 0},                {"done ", RenderLine::Done, 0, 0},
      {"error ", RenderLine::Error, 0, 0},              {"error: x", RenderLine::Other, 0, 0},
      {"progress \xff 3", RenderLine::Other, 0, 0},     {"error \xff", RenderLine::Other, 0, 0},
  };
  for (const auto& c : cases) {
    RenderLine l = classify_render_line(c.line);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.done, c.done) << c.line;
    EXPECT_EQ(l.total, c.total) << c.line;
  }
  // Only the one blank after "error" is removed; the second blank and the trailing one belong to
  // the text.
  EXPECT_EQ(classify_render_line("error  dois ").text, " dois ");
}

TEST(fxkit_render, event_names_and_payloads) {
  RecordingSink sink;
  // Counts go out unchecked and unclipped: a negative one, and 9000000000, which needs more than
  // 32 bits.
  EXPECT_EQ(emit_pair_progress(sink, "sz-progress", -1, 9000000000), std::nullopt);
  EXPECT_EQ(emit_pair_progress(sink, "a/b:c_d-1", 0, 0), std::nullopt);
  // A blank, an empty name and letters outside ASCII each give an error back, and the size check
  // below proves that nothing was sent for them.
  EXPECT_NE(emit_pair_progress(sink, "kn progress", 1, 2), std::nullopt);
  EXPECT_NE(emit_pair_progress(sink, "", 1, 2), std::nullopt);
  EXPECT_NE(emit_pair_progress(sink, "ação", 1, 2), std::nullopt);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("sz-progress"), std::string("[-1,9000000000]")));
  EXPECT_EQ(events[1].second, "[0,0]");
}

TEST(fxkit_render, what_a_render_answers_by_scenario) {
  FxEnv env;
  const std::string clip = env.clip("a.mp4").string();
  const std::string out = (env.dir() / "out.mp4").string();
  // A "done " line wins over an earlier error, and of two errors the last is the answer, whereas
  // fx_run_renderer keeps the first. With neither line, exit 0 reads as a renderer that stopped
  // early, while a non-zero exit or a crash reads as a cancel.
  struct Case {
    const char* scenario;
    bool ok;
    const char* error;
  } cases[] = {
      {"render error-then-done", true, ""},
      {"render two-errors primeiro|segundo", false, "segundo"},
      {"render done-no-blank", false, "o renderizador parou sem terminar"},
      {"render exit0-no-done", false, "o renderizador parou sem terminar"},
      {"render exit 3", false, "Render cancelado."},
      {"render crash", false, "Render cancelado."},
      {"render error falhou\\r", false, "falhou"},
      {"render invalid-utf8", true, ""},
      {"render invalid-utf8 no-done", false, "válido"},
      {"render flood 3000", true, ""},
  };
  for (const auto& c : cases) {
    env.scenario(c.scenario);
    RecordingSink sink;
    auto r = render_kn(clip, out, sink);
    // The message picks value() or error() by the actual outcome, so a mismatch prints whichever
    // one the result holds.
    ASSERT_EQ(bool(r), c.ok) << c.scenario << ": " << (r ? r.value() : r.error());
    if (r) EXPECT_EQ(r.value(), out) << c.scenario;
    else EXPECT_EQ(r.error(), c.error) << c.scenario;
    // Both variants send the same two events, whether the render succeeds or fails: an unreadable
    // line is skipped without ending the reading of the ones after it.
    if (std::string(c.scenario).starts_with("render invalid-utf8"))
      EXPECT_EQ(sink.payloads("kn-progress"), (std::vector<std::string>{"[1,4]", "[4,4]"})) << c.scenario;
    // One event per line, in order: progress is neither merged nor dropped when it comes in fast.
    if (std::string(c.scenario) == "render flood 3000") {
      auto p = sink.payloads("kn-progress");
      ASSERT_EQ(p.size(), 3000u);
      EXPECT_EQ(p.front(), "[1,3000]");
      EXPECT_EQ(p.back(), "[3000,3000]");
    }
  }
  // The format goes out unchecked; the renderer refuses it.
  env.scenario("");
  RecordingSink sink;
  auto r = render_kn(clip, out, sink, "gif");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "formato desconhecido: gif");
}

TEST(fxkit_render, real_outputs_in_each_format) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  // 60 frames at 50 per second last 1.2 s, which is 30 frames at the 25 per second of clip A. The
  // overlap of 36 asked for below is therefore longer than B itself.
  const std::string b = env.clip("b50.mp4", "50", 60).string();
  RecordingSink sink;
  // The blank and the accent check that the path reaches the renderer as a single argument, as the
  // argv comparison below shows.
  const fs::path mp4 = env.dir() / "saída clip.mp4";
  auto r = render_kn(a, mp4.string(), sink);
  ASSERT_TRUE(r) << r.error();
  auto p = fxtest::ffprobe(mp4);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.frames, 100);
  EXPECT_EQ(p.width, 160);
  auto events = sink.payloads("kn-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "[0,100]");
  EXPECT_EQ(events.back(), "[100,100]");
  // The job file holds the page's text, and the command line is the Part's.
  const fs::path work = env.data() / "Kinetto/work";
  EXPECT_EQ(test::read_text(work / "render.json"), kKnParams);
  auto runs = env.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back()["argv"], Json({"render", a, "--params", (work / "render.json").string(), "--out",
                                       mp4.string(), "--format", "mp4"}));

  const fs::path mov = env.dir() / "t.mov";
  const std::string dm = R"({"format":"ovl-datamosh-preset","version":1,"intensity":1,"blockSize":8})";
  r = fx_render(DATAMOSH, {a, "--b", b, "--overlap", "36"}, {a, b}, dm, {}, mov.string(), "prores", "dm-progress",
                sink);
  ASSERT_TRUE(r) << r.error();
  p = fxtest::ffprobe(mov);
  EXPECT_EQ(p.codec, "prores");
  EXPECT_EQ(p.profile, "4444");
  EXPECT_EQ(p.frames, 100);  // 100 of A + 30 of B at A's rate − an overlap cut to 30
  EXPECT_EQ(sink.payloads("dm-progress").back(), "[100,100]");

  const fs::path seq = env.dir() / "seq/quadros.png";
  fs::create_directories(seq.parent_path());
  r = fx_render(DATAMOSH, {a}, {a}, dm, {"startFrame=10", "endFrame=20"}, seq.string(), "png", "dm-progress", sink);
  ASSERT_TRUE(r) << r.error();
  // The answer is the path as requested, although the images on disk carry a frame number before
  // the extension. Numbering starts at 0, so 100 frames end at quadros_00099.png.
  EXPECT_EQ(r.value(), seq.string());
  EXPECT_TRUE(fs::exists(env.dir() / "seq/quadros_00000.png"));
  EXPECT_TRUE(fs::exists(env.dir() / "seq/quadros_00099.png"));
  EXPECT_FALSE(fs::exists(env.dir() / "seq/quadros_00100.png"));
  runs = env.runs();
  const Json& argv = runs.back()["argv"];
  // The indexes below subtract from an unsigned size, which would wrap around on a shorter list.
  ASSERT_GE(argv.size(), 4u);
  // The sets close the command line, each with its own "--set" and in the order given: --set
  // startFrame=10 --set endFrame=20.
  EXPECT_EQ(argv[argv.size() - 4], "--set");
  EXPECT_EQ(argv[argv.size() - 3], "startFrame=10");
  EXPECT_EQ(argv[argv.size() - 1], "endFrame=20");
}

TEST(fxkit_render, an_output_that_is_an_input_clip_is_refused) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  const std::string b = env.clip("b.mp4").string();
  // A hard link is a second path to the same file, so comparing path strings would not catch it.
  fs::create_hard_link(a, env.dir() / "outro nome.mp4");
  RecordingSink sink;
  for (const std::string& out : {a, (env.dir() / "outro nome.mp4").string()}) {
    auto r = render_kn(a, out, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "O render não pode gravar por cima do clipe de origem.");
  }
  // The second clip of a transition is protected as well, not just the first.
  auto r = fx_render(DATAMOSH, datamosh_inputs(a, b, 10), {a, b}, "{}", {}, b, "mp4", "dm-progress", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O render não pode gravar por cima do clipe de origem.");
  // The refusal comes before the renderer starts, so no run is logged and the clip keeps its 100
  // frames.
  EXPECT_TRUE(env.runs().empty());
  EXPECT_EQ(fxtest::ffprobe(a).frames, 100);
}

// A render of kinetto that hangs with its output open, started on a thread.
struct HangingRender {
  // The sink must stay declared before the future. Members are destroyed in reverse order, and a
  // future from std::async waits in its destructor for its thread, which still writes to the sink.
  // The render does not end by itself, so a test has to stop it before this object goes away.
  RecordingSink sink;
  std::future<FxResult<std::string>> answer;

  HangingRender(FxEnv& env, const std::string& clip, const std::string& params) {
    env.scenario("render hang");
    // The strings are captured by value and the output path is built on the calling thread, so the
    // worker depends on none of the constructor's arguments. It does keep this object's address,
    // so the object must not move.
    answer = std::async(std::launch::async, [this, clip, params, out = (env.dir() / "h.mp4").string()] {
      return render_kn(clip, out, sink, "mp4", params);
    });
    // ASSERT_TRUE contains a return statement and cannot be used in a constructor. Waiting for two
    // events means the render is under way when the constructor returns.
    EXPECT_TRUE(wait_for([&] { return sink.payloads("kn-progress").size() >= 2; }));
  }
  // Blocks until the render ends, and can be called once only, since a future gives its result
  // away.
  FxResult<std::string> get() { return answer.get(); }
};

TEST(fxkit_render, one_render_at_a_time_across_the_tools) {
  FxEnv env;
  // Ten seconds of clip read at its own rate: the first render is still
  // sending progress after the refusals.
  const std::string a = env.clip("long.mp4", "25", 250).string();
  env.scenario("render realtime");
  RecordingSink first_sink;
  // The lambda borrows env, a and first_sink, all declared before the future, so they outlive the
  // thread even when an assertion leaves the test early.
  auto first = std::async(std::launch::async, [&] {
    return render_kn(a, (env.dir() / "h.mp4").string(), first_sink);
  });
  ASSERT_TRUE(wait_for([&] { return first_sink.payloads("kn-progress").size() >= 2; }));
  // What a page asks before its save dialog.
  EXPECT_EQ(fx_render_refusal(), "Já tem um render em andamento.");
  const fs::path kn_job = env.data() / "Kinetto/work/render.json";
  RecordingSink other;
  // Another tool, and the same tool: refused before either writes its job.
  auto r = fx_render(TESSARO, {a}, {a}, R"({"format":"ovl-tessaro-preset","version":1})", {},
                     (env.dir() / "t.mp4").string(), "mp4", "ts-progress", other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Já tem um render em andamento.");
  EXPECT_FALSE(fs::exists(env.data() / "Tessaro/work/render.json"));
  // These params differ from kKnParams on purpose: had the refused call written its job file, the
  // comparison below would show it.
  r = render_kn(a, (env.dir() / "k.mp4").string(), other, "mp4", R"({"format":"ovl-kinetto-preset","version":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Já tem um render em andamento.");
  EXPECT_EQ(test::read_text(kn_job), kKnParams);
  EXPECT_TRUE(other.events().empty());
  // The running render's events go on.
  const size_t seen = first_sink.payloads("kn-progress").size();
  EXPECT_TRUE(wait_for([&] { return first_sink.payloads("kn-progress").size() > seen; }));

  fx_cancel_render();
  r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Render cancelado.");
  // The slot is free again.
  EXPECT_EQ(fx_render_refusal(), std::nullopt);
  env.scenario("render flood 3");
  r = render_kn(a, (env.dir() / "k.mp4").string(), other);
  EXPECT_TRUE(r) << r.error();
}

// A package folder whose name is not UTF-8 (a download placed by hand): the
// renderer is found and run by the folder's own bytes.
TEST(fxkit_render, a_package_folder_named_with_other_bytes_still_runs) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  // The byte 0xFF never occurs in valid UTF-8, so converting this path to text and back would name
  // another folder.
  const fs::path pkg = env.data() / "downloads/kinetto/1.0.0-\xff";
  fs::create_directories(pkg);
  fs::copy(fs::path(VRN_FX_PACKAGES) / "kinetto", pkg, fs::copy_options::recursive);
  std::string why;
  ASSERT_EQ(fx_check_package(KINETTO, &why), pkg / "knrender") << why;
  // The short runs must find the renderer in this folder too, not only the renders.
  auto specs = fx_specs(KINETTO);
  ASSERT_TRUE(specs) << specs.error();
  RecordingSink sink;
  env.scenario("render flood 3");
  auto r = render_kn(a, (env.dir() / "o.mp4").string(), sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sink.payloads("kn-progress").size(), 3u);
}

TEST(fxkit_render, a_cancel_ends_the_renderer_and_its_ffmpeg) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  // With no render running the cancel does nothing.
  fx_cancel_render();
  env.scenario("render realtime");
  RecordingSink sink;
  auto answer = std::async(std::launch::async, [&] { return render_kn(a, (env.dir() / "c.mp4").string(), sink); });
  // Real frames are flowing: a progress event past 0, and ffmpeg's pid logged.
  ASSERT_TRUE(wait_for([&] {
    // The event at 0 can come before any frame is made, so only a different payload counts.
    for (auto& p : sink.payloads("kn-progress"))
      if (p != "[0,100]") return true;
    return false;
  }));
  // The last logged pid is kept; 0 means that none was found, which the assertion below refuses
  // before the pid is used.
  int64_t ffmpeg = 0;
  for (auto& c : env.calls())
    if (c.contains("ffmpeg")) ffmpeg = c["ffmpeg"];
  ASSERT_GT(ffmpeg, 0);
  fx_cancel_render();
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Render cancelado.");
  // This polls because ffmpeg may take a moment longer to disappear than the answer takes to
  // arrive.
  EXPECT_TRUE(wait_for([&] { return !platform::pid_alive(ffmpeg); }));
}

TEST(fxkit_render, the_self_update_stops_a_running_render) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  HangingRender running(env, a, kKnParams);
  // The updater's default options must be wired to the same cancel as the page's, hence the same
  // answer.
  update::default_options().stop_render();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Render cancelado.");
}

}  // namespace
}  // namespace vrn
