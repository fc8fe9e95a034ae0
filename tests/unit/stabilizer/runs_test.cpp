// The stabilizer's renderer runs against the szrender peer: the renderer
// lookup, the answer rules of both run kinds, cancelling by generation, and
// the peer's own work on real clips (measurement, solving, ProRes renders).
#include <algorithm>
#include <future>
#include <iostream>

#include "live/text.h"
#include "platform/platform.h"
#include "sz_fixture.h"

namespace vrn {
namespace {

using sztest::params_text;
using sztest::SzEnv;
using sztest::wait_for;
using test::EnvGuard;
using test::TempDir;

TEST(stabilizer_runs, renderer_lookup_has_its_own_texts) {
  TempDir dir;
  EnvGuard data("VRN_DATA_DIR", dir.path().string());
  {
    EnvGuard none("VRN_STABILIZER_PAYLOAD", std::nullopt);
    auto r = sz_renderer_path();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Baixe o Zarazeradu primeiro (aba Zarazeradu).");
    EXPECT_EQ(sz_run_renderer({"info", "x"}, {}, sz_note_generation()).error(), r.error());
    EXPECT_EQ(sz_collect_renderer({"info", "x"}).error(), r.error());
  }
  {
    EnvGuard empty("VRN_STABILIZER_PAYLOAD", "");
    EXPECT_EQ(sz_renderer_path().error(), "Baixe o Zarazeradu primeiro (aba Zarazeradu).");
  }
  fs::create_directories(dir / "pkg");
  EnvGuard pkg("VRN_STABILIZER_PAYLOAD", (dir / "pkg").string());
  EXPECT_EQ(sz_renderer_path().error(), "pacote do Zarazeradu incompleto: falta o renderizador");
  // A download wins over the payload folder.
  fs::create_directories(dir / "downloads/stabilizer/1.1.0");
  test::write_text(dir / "downloads/stabilizer/1.1.0/szrender", "");
  ASSERT_TRUE(sz_renderer_path());
  EXPECT_EQ(sz_renderer_path().value(), dir / "downloads/stabilizer/1.1.0/szrender");
  // A renderer that is there but cannot run: the system's text.
  auto streamed = sz_run_renderer({"info", "x"}, {}, sz_note_generation());
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), "não consegui rodar o Zarazeradu: " + platform::os_error_text(EACCES));
  EXPECT_EQ(sz_collect_renderer({"info", "x"}).error(), platform::os_error_text(EACCES));
}

TEST(stabilizer_runs, params_are_written_byte_for_byte) {
  SzEnv env;
  const std::string text = "{\"format\":\"ovl-stabilizer-params\", \"version\":1,\n \"smooth\":1.50}\xff";
  fs::create_directories(env.work());
  test::write_text(env.work() / "params.json", std::string(4096, 'x'));  // a longer earlier text is replaced whole
  auto r = sz_write_params(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), env.work() / "params.json");
  EXPECT_EQ(test::read_text(r.value()), text);
  // A folder that cannot hold it: the system's text.
  test::write_text(env.dir() / "file", "");
  auto bad = sz_write_params_in(env.dir() / "file", text);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("(os error"), std::string::npos) << bad.error();
}

// What the renderer prints, the exit code, and what each run kind answers.
TEST(stabilizer_runs, output_lines_through_both_run_kinds) {
  SzEnv env;
  struct Case {
    const char* out;
    int code;
    const char* streamed;  // the error, or the warnings joined by "|" after "ok:"
    std::vector<std::string> progress;
    const char* collected;  // the error, or "ok"
  } cases[] = {
      {"error primeiro\nerror segundo\n", 1, "segundo", {}, "primeiro"},
      {"", 0, "ok:", {}, "ok"},
      {"", 1, "o Zarazeradu parou com erro", {}, "ok"},
      {"warn um\nwarn dois\n", 0, "ok:um|dois", {}, "ok"},
      {"warn um\nwarn dois\n", 2, "o Zarazeradu parou com erro", {}, "ok"},
      {"warn \n", 0, "ok:", {}, "ok"},
      {"warn \nwarn x\n", 0, "ok:|x", {}, "ok"},
      {"error \n", 0, "", {}, ""},
      {"warn a\r\nerror b\r\ndone\r\n", 0, "b", {}, "b"},
      {"warn \xff\xfe\nwarn ok\nerror \xc3\n", 0, "ok:ok", {}, "\xef\xbf\xbd"},
      {"progress 5\nprogress a 3 b 7\nprogress -1 +4\nprogress\t1 2\nProgress 1 2\n"
       "progress 99999999999999999999 3 x 4\nprogress 1.5 2 8\ndone\n",
       0, "ok:", {"3/7", "-1/4", "3/4", "2/8"}, "ok"},
      {"warn\nerror\nErro x\n error x\ndone\n", 0, "ok:", {}, "ok"},
      {"{\"a\":1}\nerror depois\n", 0, "depois", {}, "depois"},
      {"error sem fim de linha", 0, "sem fim de linha", {}, "sem fim de linha"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path file = env.dir() / ("out" + std::to_string(i++) + ".txt");
    test::write_text(file, c.out);
    env.scenario("* lines " + file.string() + "\n* exit " + std::to_string(c.code) + "\n");
    std::vector<std::string> progress;
    auto s = sz_run_renderer({"render", "x"},
                             [&](int64_t d, int64_t t) { progress.push_back(std::to_string(d) + "/" + std::to_string(t)); },
                             sz_note_generation());
    std::string streamed;
    if (s) {
      streamed = "ok:";
      for (size_t k = 0; k < s.value().size(); ++k) streamed += (k ? "|" : "") + s.value()[k];
    } else {
      streamed = s.error();
    }
    EXPECT_EQ(streamed, c.streamed) << c.out;
    EXPECT_EQ(progress, c.progress) << c.out;
    auto k = sz_collect_renderer({"resolve"});
    EXPECT_EQ(k ? std::string("ok") : k.error(), c.collected) << c.out;
    if (k) EXPECT_EQ(k.value(), live::utf8_lossy(c.out)) << c.out;
  }
}

// A run started on its own thread against a generation noted by the caller.
struct BgRun {
  std::future<FxResult<SzWarnings>> answer;
  std::atomic<int> progress{0};
  BgRun(std::vector<std::string> args, SzGeneration g) {
    answer = std::async(std::launch::async, [this, args, g] {
      return sz_run_renderer(args, [this](int64_t, int64_t) { ++progress; }, g);
    });
  }
  std::string get() {
    auto r = answer.get();
    return r ? "ok" : r.error();
  }
};

TEST(stabilizer_runs, cancel_ends_a_run_with_cancelado_even_after_an_error_line) {
  SzEnv env;
  const fs::path out = env.dir() / "erro-e-espera.txt";
  test::write_text(out, "progress 1 2\nerror falhou antes\n");
  env.scenario("render hang\nplan lines " + out.string() + "\nplan hang\n");
  for (const char* verb : {"render", "plan"}) {
    BgRun run({verb, "x"}, sz_note_generation());
    ASSERT_TRUE(wait_for([&] { return run.progress > 0; }));
    sz_cancel_runs();
    EXPECT_EQ(run.get(), "cancelado") << verb;
  }
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;
  // A cancel with nothing running changes nothing later.
  sz_cancel_runs();
  env.scenario("");
  auto r = sz_run_renderer({"info", env.flat("f.mp4").string()}, {}, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
}

TEST(stabilizer_runs, overlapping_runs_keep_their_own_exit_codes_and_one_cancel_ends_all) {
  SzEnv env;
  const fs::path warn = env.dir() / "warn.txt";
  test::write_text(warn, "warn só este\n");
  env.scenario("render hang @espera\nrender lines " + warn.string() + " @rapido\nrender exit 5 @falha\n");
  const SzGeneration g = sz_note_generation();
  BgRun slow({"render", "espera-1"}, g);
  ASSERT_TRUE(wait_for([&] { return slow.progress > 0; }));
  // Each run waits on its own child: the quick ones end while the slow one
  // runs, with their own results.
  auto quick = sz_run_renderer({"render", "rapido"}, {}, g);
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick.value(), SzWarnings{"só este"});
  auto failing = sz_run_renderer({"render", "falha"}, {}, g);
  EXPECT_EQ(failing.error(), "o Zarazeradu parou com erro");
  BgRun other({"render", "espera-2"}, g);
  ASSERT_TRUE(wait_for([&] { return other.progress > 0; }));
  sz_cancel_runs();
  EXPECT_EQ(slow.get(), "cancelado");
  EXPECT_EQ(other.get(), "cancelado");
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;
}

TEST(stabilizer_runs, a_cancel_right_after_the_start_always_ends_the_run) {
  SzEnv env;
  env.scenario("render hang\n");
  for (int i = 0; i < 25; ++i) {
    const SzGeneration g = sz_note_generation();
    BgRun run({"render", "x"}, g);
    sz_cancel_runs();
    EXPECT_EQ(run.get(), "cancelado") << i;
    // A run noted before the cancel starts no renderer after it.
    EXPECT_EQ(sz_run_renderer({"render", "x"}, {}, g).error(), "cancelado");
  }
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;
}

// ---- The peer's work on real clips ------------------------------------------

Json read_plan(const fs::path& p) { return Json::parse(test::read_text(p)); }

FxResult<SzWarnings> plan(SzEnv& env, const fs::path& video, int64_t from, int64_t to, const std::string& params,
                          std::vector<std::pair<int64_t, int64_t>>* progress = nullptr) {
  auto file = sz_write_params(params);
  EXPECT_TRUE(file);
  return sz_run_renderer(sz_args_plan(video.string(), from, to, file.value(), env.work() / "plan.json"),
                         [&](int64_t d, int64_t t) {
                           if (progress) progress->push_back({d, t});
                         },
                         sz_note_generation());
}

double mean_difference(const std::string& a, const std::string& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
  return a.empty() ? 0 : sum / double(a.size());
}

TEST(stabilizer_runs, the_measurement_follows_the_camera_and_the_solve_fits_the_crop) {
  SzEnv env;
  const fs::path clip = env.shaky("shaky.mp4");
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto r = plan(env, clip, 10, 90, params_text(), &progress);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().empty());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(int64_t(0), int64_t(80)));
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(80), int64_t(80)));
  Json p = read_plan(env.work() / "plan.json");
  EXPECT_EQ(p["from"], 10);
  EXPECT_EQ(p["to"], 90);
  EXPECT_EQ(p["width"], 320);
  EXPECT_EQ(p["height"], 180);
  EXPECT_EQ(p["fps"], 25.0);
  EXPECT_EQ(p["reliable"], true);
  EXPECT_GE(p["reliability"].get<double>(), 0.95);
  ASSERT_EQ(p["steps"].size(), 79u);
  ASSERT_EQ(p["corr"].size(), 80u);
  for (long k = 0; k < 79; ++k) {
    const long n = 10 + k;
    EXPECT_NEAR(p["steps"][k][0].get<double>(), sztest::shaky_x(n + 1) - sztest::shaky_x(n), 1.0) << k;
    EXPECT_NEAR(p["steps"][k][1].get<double>(), sztest::shaky_y(n + 1) - sztest::shaky_y(n), 1.0) << k;
  }
  // The default crop of 15 % is more than this motion needs: no attenuation,
  // and the zoom hides exactly the largest correction.
  double need = 0;
  for (auto& c : p["corr"])
    need = std::max({need, 2 * std::abs(c[0].get<double>()) / 320, 2 * std::abs(c[1].get<double>()) / 180});
  EXPECT_EQ(p["attenuation"], 1.0);
  EXPECT_NEAR(p["crop"].get<double>(), 1 / (1 - need), 1e-4);

  // A smaller largest crop scales the correction down to fit it.
  auto file = sz_write_params(params_text(0, 1.5, 1, 1, need / 4));
  ASSERT_TRUE(sz_collect_renderer(sz_args_resolve(env.work() / "plan.json", file.value())));
  Json q = read_plan(env.work() / "plan.json");
  EXPECT_EQ(q["steps"], p["steps"]);
  EXPECT_NEAR(q["attenuation"].get<double>(), 0.25, 1e-3);
  EXPECT_NEAR(q["crop"].get<double>(), 1 / (1 - need / 4), 1e-4);
  EXPECT_NEAR(q["corr"][40][0].get<double>(), p["corr"][40][0].get<double>() / 4, 1e-3);
  // Without the automatic crop, and with no strength: crop 1, attenuation 1.
  file = sz_write_params(params_text(0, 1.5, 1, 0));
  ASSERT_TRUE(sz_collect_renderer(sz_args_resolve(env.work() / "plan.json", file.value())));
  q = read_plan(env.work() / "plan.json");
  EXPECT_EQ(q["crop"], 1.0);
  EXPECT_EQ(q["attenuation"], 1.0);
  EXPECT_EQ(q["corr"][40], p["corr"][40]);
  file = sz_write_params(params_text(1, 1.5, 0));
  ASSERT_TRUE(sz_collect_renderer(sz_args_resolve(env.work() / "plan.json", file.value())));
  q = read_plan(env.work() / "plan.json");
  EXPECT_EQ(q["corr"][40], Json::array({0.0, 0.0}));
  EXPECT_EQ(q["crop"], 1.0);
}

TEST(stabilizer_runs, a_tripod_render_stands_still_and_keeps_no_black_border) {
  SzEnv env;
  const fs::path clip = env.shaky("shaky.mp4");
  const fs::path out = env.dir() / "tripé.mov";
  std::vector<int64_t> totals;
  auto r = sz_render_file(clip.string(), 0, 100, params_text(1, 1.5, 1, 1, 0.5), out.string(), false,
                          [&](int64_t, int64_t t) { totals.push_back(t); }, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().empty());
  // Measured first: the progress runs over twice the stretch.
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), 200);
  auto frames = sztest::grey_frames(out, 320, 180);
  ASSERT_EQ(frames.size(), 100u);
  for (size_t k = 0; k < frames.size(); ++k) {
    const std::string& f = frames[k];
    for (int x : {0, 1, 318, 319}) {
      double sum = 0;
      for (int y = 0; y < 180; ++y) sum += static_cast<unsigned char>(f[size_t(y) * 320 + x]);
      EXPECT_GT(sum / 180, 40) << "frame " << k << " column " << x;
    }
  }
  // Measured again, the rendered clip no longer moves.
  auto again = plan(env, out, 0, 100, params_text());
  ASSERT_TRUE(again) << again.error();
  Json p = read_plan(env.work() / "plan.json");
  std::vector<double> xs, ys;
  for (auto& s : p["steps"]) {
    xs.push_back(s[0].get<double>());
    ys.push_back(s[1].get<double>());
  }
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  EXPECT_EQ(xs[xs.size() / 2], 0.0);
  EXPECT_EQ(ys[ys.size() / 2], 0.0);
}

TEST(stabilizer_runs, a_render_is_prores_xq_of_the_stretch_with_its_audio_and_timecode) {
  SzEnv env;
  // 29.97 drop-frame: 01:00:00;00 plus 1800 frames is 01:01:00;02.
  const fs::path clip = env.shaky("ntsc.mov", "30000/1001", 1860, true, "01:00:00;00", "160x90");
  const fs::path out = env.dir() / "saída.mov";
  auto r = sz_render_file(clip.string(), 1800, 1830, params_text(), out.string(), false, {}, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  Json p = sztest::probe_all(out);
  ASSERT_TRUE(p.contains("streams")) << p.dump();
  bool video = false, audio = false;
  std::set<std::string> timecodes;
  for (auto& s : p["streams"]) {
    if (s.contains("tags") && s["tags"].contains("timecode")) timecodes.insert(s["tags"]["timecode"]);
    if (s["codec_type"] == "video") {
      video = true;
      EXPECT_EQ(s["codec_name"], "prores");
      EXPECT_EQ(s["profile"], "XQ");
      EXPECT_EQ(s["r_frame_rate"], "30000/1001");
      EXPECT_EQ(s["nb_read_frames"], "30");
      EXPECT_EQ(s["width"], 160);
    }
    if (s["codec_type"] == "audio") {
      audio = true;
      EXPECT_EQ(s["codec_name"], "pcm_s16le");
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 30 / (30000.0 / 1001), 0.03);
    }
  }
  EXPECT_TRUE(video && audio);
  EXPECT_EQ(timecodes, std::set<std::string>{"01:01:00;02"});
  EXPECT_EQ(p["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");

  // A source without audio or timecode: no audio stream, and 00:00:00:00
  // advanced by `from` at the rounded rate.
  const fs::path plain = env.shaky("plain.mp4");
  auto file = sz_write_params(params_text());
  ASSERT_TRUE(plan(env, plain, 25, 75, params_text()));
  r = sz_render_file(plain.string(), 25, 75, params_text(), out.string(), true, {}, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  p = sztest::probe_all(out);
  ASSERT_EQ(p["streams"].size(), 2u) << p.dump();  // the picture and its timecode track
  EXPECT_EQ(p["streams"][0]["nb_read_frames"], "50");
  EXPECT_EQ(p["streams"][0]["tags"]["timecode"], "00:00:01:00");
}

TEST(stabilizer_runs, a_flat_clip_is_written_as_shot_with_a_warning) {
  SzEnv env;
  const fs::path clip = env.flat("cinza.mp4");
  const fs::path out = env.dir() / "cinza.mov";
  auto r = sz_render_file(clip.string(), 0, 50, params_text(), out.string(), false, {}, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), SzWarnings{"não estabilizado: só 0% dos quadros têm fundo estável para medir"});
  EXPECT_EQ(sztest::probe_all(out)["streams"][0]["nb_read_frames"], "50");
  ASSERT_TRUE(plan(env, clip, 0, 50, params_text()));
  Json p = read_plan(env.work() / "plan.json");
  EXPECT_EQ(p["reliable"], false);
  EXPECT_EQ(p["reliability"], 0.0);
  EXPECT_EQ(p["crop"], 1.0);
  EXPECT_EQ(p["attenuation"], 1.0);
}

// The peer's scenarios for a stretch written as shot and for a failing job,
// each aimed at one output; the others render as usual.
TEST(stabilizer_runs, scenario_jobs_written_as_shot_or_failing) {
  SzEnv env;
  const fs::path clip = env.shaky("shaky.mp4");
  env.scenario("render unmeasured @um.mov\nplan unmeasured @um.json\nrender error o disco encheu @dois.mov\n");
  const std::string w = "não estabilizado: só 0% dos quadros têm fundo estável para medir";
  struct Case {
    const char* out;
    std::string answer;  // the error, or the warnings after "ok:"
  } cases[] = {{"um.mov", "ok:" + w}, {"dois.mov", "o disco encheu"}, {"tres.mov", "ok:"}};
  for (const auto& c : cases) {
    const fs::path out = env.dir() / c.out;
    auto r = sz_render_file(clip.string(), 10, 40, params_text(), out.string(), false, {}, sz_note_generation());
    std::string got = r ? "ok:" : r.error();
    if (r)
      for (const auto& x : r.value()) got += x;
    EXPECT_EQ(got, c.answer) << c.out;
    if (r) EXPECT_EQ(sztest::probe_all(out)["streams"][0]["nb_read_frames"], "30") << c.out;
    else EXPECT_FALSE(fs::exists(out)) << c.out;
  }
  // A measurement under "unmeasured" gives an unreliable plan.
  const fs::path params = sz_write_params(params_text()).value();
  ASSERT_TRUE(sz_run_renderer(sz_args_plan(clip.string(), 10, 40, params, env.dir() / "um.json"), {}, sz_note_generation()));
  Json p = read_plan(env.dir() / "um.json");
  EXPECT_EQ(p["reliable"], false);
  EXPECT_EQ(p["crop"], 1.0);
}

TEST(stabilizer_runs, the_renderer_refuses_what_it_cannot_do) {
  SzEnv env;
  const fs::path clip = env.shaky("shaky.mp4");
  const fs::path params = sz_write_params(params_text()).value();
  const fs::path plan_file = env.work() / "plan.json";
  test::write_text(env.dir() / "ruim.json", R"({"format":"ovl-stabilizer-preset","version":1})");
  test::write_text(env.dir() / "texto.json", "nem JSON");
  ASSERT_TRUE(plan(env, clip, 10, 40, params_text()));
  const std::string missing = (env.dir() / "não existe.mp4").string();
  const std::string out = (env.dir() / "o.mov").string();
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {sz_args_info(missing), "não consegui ler o vídeo não existe.mp4: o arquivo não existe."},
      {sz_args_plan(missing, 0, 20, params, plan_file), "não consegui ler o vídeo não existe.mp4: o arquivo não existe."},
      {sz_args_plan(clip.string(), 0, 101, params, plan_file), "trecho inválido: 0–101"},
      {sz_args_plan(clip.string(), 10, 11, params, plan_file), "trecho inválido: 10–11"},
      {sz_args_plan(clip.string(), -1, 20, params, plan_file), "trecho inválido: -1–20"},
      {sz_args_render(clip.string(), 90, 101, params, out, std::nullopt), "trecho inválido: 90–101"},
      {sz_args_plan(clip.string(), 0, 20, env.dir() / "ruim.json", plan_file), "parâmetros inválidos"},
      {sz_args_render(clip.string(), 0, 20, env.dir() / "texto.json", out, plan_file), "parâmetros inválidos"},
      {sz_args_render(clip.string(), 10, 41, params, out, plan_file), "o plano é de outro trecho; meça de novo"},
      {{"medir", clip.string()}, "verbo desconhecido: medir"},
      {{"render", clip.string(), "--from", "0", "--to", "dez"}, "número inválido em --to: dez"},
  };
  for (const auto& c : cases) {
    auto r = sz_run_renderer(c.args, {}, sz_note_generation());
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // An old renderer without the verb.
  env.scenario("proxy unknown\n");
  EXPECT_EQ(sz_run_renderer(sz_args_proxy(clip.string(), plan_file, env.dir() / "t.mp4"), {}, sz_note_generation())
                .error(),
            "verbo desconhecido: proxy");
}

// A video that cannot be read is named by its file name, never its folder,
// with what is wrong with it; a name that is not UTF-8 stays text.
TEST(stabilizer_runs, an_unreadable_video_is_named_by_its_file_name) {
  SzEnv env;
  const fs::path folder = env.dir() / "gravações do dia";
  fs::create_directories(folder / "pasta.mp4");
  test::write_text(folder / "texto.mp4", "não é vídeo");
  int code = -1;
  sztest::run_out({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", (folder / "só som.m4a").string()},
          &code);
  ASSERT_EQ(code, 0);
  test::write_text(folder / "latin1_\xe9.mp4", "x");
  const fs::path params = sz_write_params(params_text()).value();
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"sumiu.mp4", "não consegui ler o vídeo sumiu.mp4: o arquivo não existe."},
      {"pasta.mp4", "não consegui ler o vídeo pasta.mp4: é uma pasta, não um vídeo."},
      {"texto.mp4", "não consegui ler o vídeo texto.mp4: o arquivo não é um vídeo que eu consiga ler."},
      {"só som.m4a", "não consegui ler o vídeo só som.m4a: o arquivo não tem imagem."},
      {"latin1_\xe9.mp4", "não consegui ler o vídeo latin1_\xef\xbf\xbd.mp4: o arquivo não é um vídeo que eu consiga ler."},
  };
  for (const auto& c : cases) {
    const std::string video = (folder / c.name).string();
    for (const auto& args : {sz_args_info(video), sz_args_plan(video, 0, 20, params, env.dir() / "p.json"),
                             sz_args_render(video, 0, 20, params, (env.dir() / "o.mov").string(), std::nullopt)}) {
      auto r = sz_run_renderer(args, {}, sz_note_generation());
      ASSERT_FALSE(r) << c.name << " " << args[0];
      EXPECT_EQ(r.error(), c.error) << args[0];
    }
  }
}

// Shaky footage measured, rendered and measured again: the picture that
// jumped from frame to frame holds still. Colour bars and thin moving
// graphics give the detector's local vectors little to agree on (flat bars,
// edges that only tell one direction); the whole-frame shift measures them.
TEST(stabilizer_runs, shaky_footage_comes_out_steady) {
  SzEnv env;
  struct Case {
    fs::path clip;
    int w, h, frames;
    double most;  // the largest share of the source's frame difference left
  } cases[] = {
      // The graphics move on their own: held perfectly still, this picture
      // still changes by some 46 % of what the shaken one does.
      {env.bars("barras.mp4"), 960, 540, 200, 0.55},
      {env.shaky("textura.mp4"), 320, 180, 100, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip.filename().string());
    // Room enough to take the whole shake out.
    const std::string params = params_text(0, 1.5, 1, 1, 0.3);
    ASSERT_TRUE(plan(env, c.clip, 0, c.frames, params));
    Json p = read_plan(env.work() / "plan.json");
    EXPECT_EQ(p["reliable"], true);
    EXPECT_GE(p["reliability"].get<double>(), 0.9);
    EXPECT_EQ(p["attenuation"], 1.0);
    const fs::path out = env.dir() / (c.clip.stem().string() + "_stab.mov");
    auto r = sz_render_file(c.clip.string(), 0, c.frames, params, out.string(), true, {}, sz_note_generation());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r.value().empty());
    const double before = sztest::mean_frame_difference(c.clip, c.w, c.h);
    const double after = sztest::mean_frame_difference(out, c.w, c.h);
    std::cout << c.clip.filename() << ": mean frame difference " << before << " -> " << after << "\n";
    EXPECT_LT(after, c.most * before) << before << " -> " << after;
    // Measured again, the output's steps are small where the source's were
    // up to tens of pixels.
    ASSERT_TRUE(plan(env, out, 0, c.frames, params_text()));
    double source_motion = 0, output_motion = 0;
    for (auto& s : p["steps"]) source_motion += std::hypot(s[0].get<double>(), s[1].get<double>());
    const Json again = read_plan(env.work() / "plan.json");
    for (auto& s : again["steps"])
      output_motion += std::hypot(s[0].get<double>(), s[1].get<double>());
    EXPECT_LT(output_motion, 0.15 * source_motion) << source_motion << " -> " << output_motion;
  }
}

// Moving content is not camera motion: a camera that stands still over
// graphics that move (on its side with a rotation tag, and upright) is
// measured still, cut nothing, and written as it came, no less steady.
TEST(stabilizer_runs, a_still_camera_over_moving_content_is_left_as_it_is) {
  SzEnv env;
  struct Case {
    fs::path clip;
    int w, h;
  } cases[] = {{env.still_camera("tela deitada.mp4", true), 360, 640},
               {env.still_camera("tela.mp4", false), 640, 360}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip.filename().string());
    for (int mode : {0, 1}) {
      SCOPED_TRACE("mode " + std::to_string(mode));
      const std::string params = params_text(mode);
      ASSERT_TRUE(plan(env, c.clip, 0, 90, params));
      const Json p = read_plan(env.work() / "plan.json");
      EXPECT_EQ(p["width"], c.w);
      EXPECT_EQ(p["reliable"], true);
      EXPECT_EQ(p["crop"], 1.0);
      EXPECT_EQ(p["attenuation"], 1.0);
      double motion = 0;
      for (auto& st : p["steps"]) motion += std::hypot(st[0].get<double>(), st[1].get<double>());
      EXPECT_LT(motion, 2.0);
      const fs::path out = env.dir() / ("parada " + std::to_string(mode) + ".mov");
      auto r = sz_render_file(c.clip.string(), 0, 90, params, out.string(), true, {}, sz_note_generation());
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r.value().empty());
      // Frame for frame the source's picture, and no less steady.
      const auto source = sztest::grey_frames(c.clip, c.w, c.h);
      const auto written = sztest::grey_frames(out, c.w, c.h);
      ASSERT_EQ(written.size(), source.size());
      double worst = 0;
      for (size_t k = 0; k < source.size(); ++k) worst = std::max(worst, mean_difference(written[k], source[k]));
      EXPECT_LT(worst, 0.5);
      const double before = sztest::mean_frame_difference(c.clip, c.w, c.h);
      const double after = sztest::mean_frame_difference(out, c.w, c.h);
      EXPECT_LE(after, before + 0.02) << before << " -> " << after;
    }
  }
}

// The wobbling clip turns by 0.04·sin(0.45·n) radians and zooms by
// 1 + 0.04·sin(0.3·n): the measurement finds both, and the render takes
// them out only when their switches are on.
TEST(stabilizer_runs, turn_and_zoom_are_corrected_when_their_switches_are_on) {
  SzEnv env;
  const fs::path clip = env.wobble("rola.mp4");
  auto with = [](int rotation, int zoom) {
    std::string t = params_text(0, 1.5, 1, 1, 0.3);
    t.replace(t.find("\"rotation\":1"), 12, "\"rotation\":" + std::to_string(rotation));
    t.replace(t.find("\"zoom\":1"), 8, "\"zoom\":" + std::to_string(zoom));
    return t;
  };
  ASSERT_TRUE(plan(env, clip, 0, 100, with(1, 1)));
  Json p = read_plan(env.work() / "plan.json");
  ASSERT_EQ(p["rz"].size(), 99u);
  EXPECT_GE(p["reliability"].get<double>(), 0.9);
  int turns = 0, zooms = 0;
  for (long k = 0; k < 99; ++k) {
    // The content turns clockwise by the angle's growth: the camera the
    // other way; the picture grows: the camera's field narrows.
    const double angle = -0.04 * (std::sin(0.45 * (k + 1)) - std::sin(0.45 * k));
    const double scale = std::log((1 + 0.04 * std::sin(0.3 * k)) / (1 + 0.04 * std::sin(0.3 * (k + 1))));
    turns += std::abs(p["rz"][k][0].get<double>() - angle) < 0.004;
    zooms += std::abs(p["rz"][k][1].get<double>() - scale) < 0.004;
  }
  EXPECT_GE(turns, 90);
  EXPECT_GE(zooms, 90);

  auto remeasured = [&](int rotation, int zoom) {
    const fs::path out = env.dir() / ("rola_" + std::to_string(rotation) + std::to_string(zoom) + ".mov");
    auto file = sz_write_params(with(rotation, zoom));
    EXPECT_TRUE(sz_collect_renderer(sz_args_resolve(env.work() / "plan.json", file.value())));
    auto r = sz_render_file(clip.string(), 0, 100, with(rotation, zoom), out.string(), true, {}, sz_note_generation());
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(plan(env, out, 0, 100, with(1, 1)));
    double turn = 0, zoom_sum = 0;
    const Json again = read_plan(env.work() / "plan.json");
    for (auto& s : again["rz"]) {
      turn += std::abs(s[0].get<double>());
      zoom_sum += std::abs(s[1].get<double>());
    }
    // The source's plan again, for the next render.
    EXPECT_TRUE(plan(env, clip, 0, 100, with(1, 1)));
    return std::make_pair(turn, zoom_sum);
  };
  double source_turn = 0, source_zoom = 0;
  for (auto& s : p["rz"]) {
    source_turn += std::abs(s[0].get<double>());
    source_zoom += std::abs(s[1].get<double>());
  }
  const auto both = remeasured(1, 1), neither = remeasured(0, 0), turn_only = remeasured(1, 0);
  EXPECT_LT(both.first, 0.25 * source_turn);
  EXPECT_LT(both.second, 0.25 * source_zoom);
  EXPECT_GT(neither.first, 0.7 * source_turn);
  EXPECT_GT(neither.second, 0.7 * source_zoom);
  EXPECT_LT(turn_only.first, 0.25 * source_turn);
  EXPECT_GT(turn_only.second, 0.7 * source_zoom);
}

// A phone's portrait clip: 320x180 coded, shown 180x320.
TEST(stabilizer_runs, a_rotated_clip_is_described_and_worked_on_upright) {
  SzEnv env;
  const fs::path clip = env.portrait("retrato.mp4");
  auto info = sz_collect_renderer(sz_args_info(clip.string()));
  ASSERT_TRUE(info) << info.error();
  Json i = Json::parse(info.value());
  EXPECT_EQ(i["width"], 180);
  EXPECT_EQ(i["height"], 320);
  ASSERT_TRUE(plan(env, clip, 0, 100, params_text()));
  Json p = read_plan(env.work() / "plan.json");
  EXPECT_EQ(p["width"], 180);
  EXPECT_EQ(p["height"], 320);
  EXPECT_EQ(p["reliable"], true);
  // The source's camera moves 20 px across and 10 px down the coded frame:
  // upright, the larger sway is vertical.
  double across = 0, down = 0;
  for (auto& s : p["steps"]) {
    across += std::abs(s[0].get<double>());
    down += std::abs(s[1].get<double>());
  }
  EXPECT_GT(down, 1.5 * across);
  const fs::path out = env.dir() / "retrato.mov";
  auto r = sz_render_file(clip.string(), 0, 100, params_text(), out.string(), true, {}, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  Json o = sztest::probe_all(out);
  EXPECT_EQ(o["streams"][0]["width"], 180);
  EXPECT_EQ(o["streams"][0]["height"], 320);
  EXPECT_FALSE(o["streams"][0].contains("side_data_list")) << o.dump();
  EXPECT_LT(sztest::mean_frame_difference(out, 180, 320), 0.3 * sztest::mean_frame_difference(clip, 180, 320));
}

// Sizes H.264 in 4:2:0 cannot take (a clip cropped to 319x179, stored
// 4:4:4): measured, previewed, rendered to ProRes at its own size and
// steadier, its test clip an MP4 of even size.
TEST(stabilizer_runs, an_odd_sized_clip_is_stabilized_at_its_own_size) {
  SzEnv env;
  const fs::path clip = env.dir() / "clips" / "impar.mp4";
  int code = -1;
  sztest::run_out({"ffmpeg", "-v", "error", "-y", "-i", env.shaky("textura.mp4").string(), "-vf", "format=yuv444p,crop=319:179:0:0",
                 "-pix_fmt", "yuv444p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", clip.string()},
                &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(plan(env, clip, 0, 100, params_text(0, 1.5, 1, 1, 0.3)));
  const Json p = read_plan(env.work() / "plan.json");
  EXPECT_EQ(p["width"], 319);
  EXPECT_EQ(p["reliable"], true);
  const fs::path picture = env.dir() / "quadro.jpg";
  ASSERT_TRUE(sz_collect_renderer(sz_args_preview(clip.string(), env.work() / "plan.json", 50, picture, 720, false)));
  EXPECT_EQ(sztest::probe_all(picture)["streams"][0]["width"], 318);
  const fs::path out = env.dir() / "impar_stab.mov";
  auto r = sz_render_file(clip.string(), 0, 100, params_text(0, 1.5, 1, 1, 0.3), out.string(), true, {},
                          sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  const Json o = sztest::probe_all(out);
  EXPECT_EQ(o["streams"][0]["width"], 319);
  EXPECT_EQ(o["streams"][0]["height"], 179);
  EXPECT_EQ(o["streams"][0]["nb_read_frames"], "100");
  const double before = sztest::mean_frame_difference(clip, 319, 179);
  const double after = sztest::mean_frame_difference(out, 319, 179);
  EXPECT_LT(after, 0.3 * before) << before << " -> " << after;
  const fs::path side = env.dir() / "teste.mp4";
  ASSERT_TRUE(sz_run_renderer(sz_args_proxy(clip.string(), env.work() / "plan.json", side), {}, sz_note_generation()));
  const Json t = sztest::probe_all(side);
  EXPECT_EQ(t["streams"][0]["width"], 636);
  EXPECT_EQ(t["streams"][0]["height"], 178);
  EXPECT_EQ(t["streams"][0]["nb_read_frames"], "100");
}

double stream_duration(const Json& probe, const std::string& type) {
  for (auto& s : probe["streams"])
    if (s["codec_type"] == type) return std::stod(s["duration"].get<std::string>());
  return -1;
}

// A phone's clip, on its side and at a variable rate (2 s at 30 fps, 3 s at
// 15 fps): described upright with its frames' times; each stretch written
// frame for frame from its own first frame, as long as the source's stretch
// lasts, with its sound as long; the pictures and the timecode at the
// frames' own times; stabilized, it comes out steadier.
TEST(stabilizer_runs, a_phone_clip_of_variable_rate_keeps_its_frames_times_and_sound) {
  SzEnv env;
  const fs::path clip = env.phone("celular.mp4");
  auto info = sz_collect_renderer(sz_args_info(clip.string()));
  ASSERT_TRUE(info) << info.error();
  const Json i = Json::parse(info.value());
  EXPECT_EQ(i["width"], 180);
  EXPECT_EQ(i["height"], 320);
  EXPECT_EQ(i["frames"], 105);
  ASSERT_EQ(i["times"].size(), 106u);
  EXPECT_EQ(i["times"][0], 0.0);
  EXPECT_NEAR(i["times"][30].get<double>(), 1.0, 1e-4);
  EXPECT_NEAR(i["times"][60].get<double>(), 2.0, 1e-4);
  EXPECT_NEAR(i["times"][80].get<double>(), 2.0 + 20 / 15.0, 1e-4);
  EXPECT_NEAR(i["times"][105].get<double>(), 4.966667, 1e-4);
  // A clip whose frames follow its rate is described as before.
  auto steady = sz_collect_renderer(sz_args_info(env.shaky("fixo.mp4").string()));
  ASSERT_TRUE(steady);
  EXPECT_FALSE(Json::parse(steady.value()).contains("times"));

  auto time_of = [&](int f) { return i["times"][size_t(f)].get<double>(); };
  const auto source = sztest::grey_frames(clip, 180, 320);
  ASSERT_EQ(source.size(), 105u);
  env.scenario("render unmeasured\n");
  struct Stretch {
    int from, to;
    const char* timecode;
  } stretches[] = {{0, 105, "00:00:00:00"}, {40, 100, "00:00:01:10"}, {70, 105, "00:00:02:20"}};
  for (const auto& s : stretches) {
    SCOPED_TRACE(std::to_string(s.from) + "-" + std::to_string(s.to));
    const fs::path out = env.dir() / ("como está " + std::to_string(s.from) + ".mov");
    auto r = sz_render_file(clip.string(), s.from, s.to, params_text(), out.string(), false, {}, sz_note_generation());
    ASSERT_TRUE(r) << r.error();
    const auto frames = sztest::grey_frames(out, 180, 320);
    ASSERT_EQ(frames.size(), size_t(s.to - s.from));
    for (size_t k = 0; k < frames.size(); ++k)
      EXPECT_LT(mean_difference(frames[k], source[size_t(s.from) + k]), 2.5) << "frame " << k;
    const Json p = sztest::probe_all(out);
    const double lasts = time_of(s.to) - time_of(s.from);
    EXPECT_NEAR(stream_duration(p, "video"), lasts, 1 / 15.0 + 1e-3);
    EXPECT_NEAR(stream_duration(p, "audio"), lasts, 1 / 15.0 + 1e-3);
    EXPECT_EQ(p["streams"][0]["tags"]["timecode"], s.timecode);
  }
  env.scenario("");

  // The picture as shot at frame 80 is the source's frame 80.
  const fs::path params = sz_write_params(params_text()).value();
  ASSERT_TRUE(plan(env, clip, 0, 105, params_text()));
  const fs::path picture = env.dir() / "quadro.jpg";
  ASSERT_TRUE(sz_collect_renderer(sz_args_preview(clip.string(), env.work() / "plan.json", 80, picture, 720, true)));
  const auto shown = sztest::grey_frames(picture, 180, 320);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_LT(mean_difference(shown[0], source[80]), 4.0);
  EXPECT_GT(mean_difference(shown[0], source[79]), 8.0);

  // The test clip: both pictures upright side by side, frame for frame.
  const fs::path side = env.dir() / "teste.mp4";
  ASSERT_TRUE(sz_run_renderer(sz_args_proxy(clip.string(), env.work() / "plan.json", side), {}, sz_note_generation()));
  const Json t = sztest::probe_all(side);
  EXPECT_EQ(t["streams"][0]["width"], 360);
  EXPECT_EQ(t["streams"][0]["height"], 320);
  EXPECT_EQ(t["streams"][0]["nb_read_frames"], "105");

  // Stabilized: as long as the source, and steadier.
  const Json plan_json = read_plan(env.work() / "plan.json");
  EXPECT_EQ(plan_json["reliable"], true);
  const fs::path out = env.dir() / "celular_stab.mov";
  auto r = sz_render_file(clip.string(), 0, 105, params_text(), out.string(), true, {}, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  const Json p = sztest::probe_all(out);
  EXPECT_EQ(p["streams"][0]["nb_read_frames"], "105");
  EXPECT_NEAR(stream_duration(p, "video"), time_of(105), 1 / 15.0 + 1e-3);
  EXPECT_NEAR(stream_duration(p, "audio"), time_of(105), 1 / 15.0 + 1e-3);
  const double before = sztest::mean_frame_difference(clip, 180, 320);
  const double after = sztest::mean_frame_difference(out, 180, 320);
  EXPECT_LT(after, 0.3 * before) << before << " -> " << after;
}

TEST(stabilizer_runs, every_sound_track_keeps_its_bit_depth) {
  SzEnv env;
  const fs::path clip = env.two_tracks("duas faixas.mov");
  const fs::path out = env.dir() / "duas faixas_stab.mov";
  auto r = sz_render_file(clip.string(), 25, 75, params_text(), out.string(), false, {}, sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> audio;
  const Json streams = sztest::probe_all(out)["streams"];
  for (auto& s : streams)
    if (s["codec_type"] == "audio") {
      audio.push_back(s["codec_name"].get<std::string>() + "@" + s["sample_rate"].get<std::string>());
      EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 2.0, 0.03);
    }
  EXPECT_EQ(audio, (std::vector<std::string>{"pcm_s24le@48000", "pcm_s16le@44100"}));
}

// A jolt of ten flat frames in a steady pan of 3 px a frame: the steps into,
// through and out of it are not measured, count against the reliability and
// are filled from the pan around them, so a tripod render does not carry the
// jolt into every later frame.
TEST(stabilizer_runs, steps_not_measured_are_filled_from_their_neighbours) {
  SzEnv env;
  const fs::path clip = env.gap("solavanco.mp4");
  ASSERT_TRUE(plan(env, clip, 0, 100, params_text()));
  Json p = read_plan(env.work() / "plan.json");
  ASSERT_EQ(p["measured"].size(), 99u);
  int unmeasured = 0;
  for (long k = 0; k < 99; ++k) {
    const bool jolt = k >= 39 && k <= 49;
    if (!jolt) EXPECT_EQ(p["measured"][k], true) << k;
    unmeasured += p["measured"][k] == false;
    EXPECT_NEAR(p["steps"][k][0].get<double>(), 3.0, 0.6) << k;
    EXPECT_NEAR(p["steps"][k][1].get<double>(), 0.0, 0.6) << k;
  }
  EXPECT_GE(unmeasured, 10);
  EXPECT_NEAR(p["reliability"].get<double>(), (99.0 - unmeasured) / 99.0, 1e-6);
  // Held still: the last frames stand where the first ones stood.
  const fs::path out = env.dir() / "solavanco.mov";
  auto r = sz_render_file(clip.string(), 0, 100, params_text(1, 1.5, 1, 0), out.string(), false, {},
                          sz_note_generation());
  ASSERT_TRUE(r) << r.error();
  auto frames = sztest::grey_frames(out, 320, 180);
  ASSERT_EQ(frames.size(), 100u);
  auto difference = [&](size_t a, size_t b) {
    double sum = 0;
    int n = 0;
    // The middle of the picture, which the pan keeps in view throughout.
    for (int y = 40; y < 140; ++y)
      for (int x = 130; x < 200; ++x, ++n)
        sum += std::abs(int(static_cast<unsigned char>(frames[a][size_t(y) * 320 + x])) -
                        int(static_cast<unsigned char>(frames[b][size_t(y) * 320 + x])));
    return sum / n;
  };
  EXPECT_LT(difference(10, 30), 6);
  EXPECT_LT(difference(10, 80), 6);
  EXPECT_LT(difference(30, 90), 6);
}

TEST(stabilizer_runs, a_cancelled_render_takes_its_ffmpeg_with_it) {
  SzEnv env;
  const fs::path clip = env.shaky("longo.mp4", "25", 1500, false, "", "640x360");
  // A plan of the whole clip that corrects nothing: the render starts its
  // ffmpeg at once.
  Json plan_json{{"from", 0}, {"to", 1500}, {"reliable", true}, {"reliability", 1.0}, {"crop", 1.0},
                 {"attenuation", 1.0}, {"steps", Json::array()}, {"corr", Json::array()}, {"width", 640},
                 {"height", 360}, {"fps", 25.0}};
  for (int k = 0; k < 1500; ++k) {
    if (k) plan_json["steps"].push_back({0, 0});
    plan_json["corr"].push_back({0, 0});
  }
  test::write_text(env.work() / "plan.json", plan_json.dump());
  const SzGeneration g = sz_note_generation();
  std::atomic<int64_t> done{0};
  auto answer = std::async(std::launch::async, [&] {
    return sz_render_file(clip.string(), 0, 1500, params_text(), (env.dir() / "o.mov").string(), true,
                          [&](int64_t d, int64_t) { done = d; }, g);
  });
  // The render's ffmpeg is at work once it has reported a frame.
  ASSERT_TRUE(wait_for([&] { return done > 0; }));
  std::vector<long> ffmpegs;
  for (auto& c : env.calls())
    if (c.contains("ffmpeg")) ffmpegs.push_back(c["ffmpeg"].get<long>());
  ASSERT_EQ(ffmpegs.size(), 1u);
  sz_cancel_runs();
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelado");
  for (long pid : env.pids()) EXPECT_TRUE(wait_for([&] { return sztest::process_gone(pid); })) << pid;
}

}  // namespace
}  // namespace vrn
