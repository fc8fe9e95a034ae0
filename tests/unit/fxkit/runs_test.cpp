// Short renderer runs against the real renderer peer.
#include <sys/stat.h>

#include <thread>

#include "fx_fixture.h"
#include "fxkit/runs.h"
#include "peerlib.h"

namespace vrn {
namespace {

using fxtest::decode64;
using fxtest::FxEnv;


// The PNG's width from its header.
int png_width(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return -1;
  auto b = [&](int i) { return static_cast<unsigned char>(png[i]); };
  return (b(16) << 24) | (b(17) << 16) | (b(18) << 8) | b(19);
}

TEST(fxkit_runs, what_a_short_run_answers_by_scenario) {
  FxEnv env;
  const std::string clip = env.clip("a.mp4").string();
  struct Case {
    const char* scenario;
    bool ok;
    std::string text;  // the error, or a piece of the output
  } cases[] = {
      {"", true, "\"frames\":100"},
      {"* error falhou\\r", false, "falhou"},        // CR before LF is not part of the text
      {"* error", false, ""},                         // "error " alone
      {"* error \\x20dois", false, " dois"},        // a second blank belongs to the text
      {"* line Error x", true, "\"frames\":100"},     // capital E: not an error line
      {"* line error:x", true, "\"frames\":100"},     // a colon instead of the blank
      {"* trailer error depois", false, "depois"},    // after a valid document, even with exit 0
      {"* two-errors primeiro|segundo", false, "primeiro"},
      {"* exit 3", false, "renderizador saiu com erro: "},
      {"* exit 3 stderr sem\\xffsaida", false, "renderizador saiu com erro: sem\xEF\xBF\xBDsaida"},
      {"* crash", false, "renderizador saiu com erro: "},
  };
  for (const auto& c : cases) {
    env.scenario(c.scenario);
    auto r = fx_run_renderer(KINETTO, {"info", clip});
    ASSERT_EQ(bool(r), c.ok) << c.scenario << ": " << (r ? r.value() : r.error());
    if (c.ok) EXPECT_NE(r.value().find(c.text), std::string::npos) << c.scenario << ": " << r.value();
    else EXPECT_EQ(r.error(), c.text) << c.scenario;
  }
}

TEST(fxkit_runs, documents_must_be_exactly_one_json_value) {
  FxEnv env;
  const std::string clip = env.clip("a.mp4").string();

  auto info = fx_probe(DATAMOSH, clip);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info.value(), nlohmann::ordered_json::parse(R"({"width":160,"height":90,"fps":25,"frames":100})"));

  env.scenario("* trailer mais texto");
  auto specs = fx_specs(KINETTO);
  ASSERT_FALSE(specs);
  EXPECT_TRUE(specs.error().starts_with("parse error at line ")) << specs.error();
  EXPECT_EQ(specs.error().find("json.exception"), std::string::npos) << specs.error();

  env.scenario("* trailer");  // a trailing line break alone is fine
  EXPECT_TRUE(fx_specs(KINETTO));

  env.scenario("specs bad-json");
  specs = fx_specs(KINETTO);
  ASSERT_FALSE(specs);
  EXPECT_NE(specs.error().find("line"), std::string::npos) << specs.error();
  EXPECT_NE(specs.error().find("column"), std::string::npos) << specs.error();

  // More than a pipe holds, read whole before the wait.
  env.scenario("specs big-json");
  specs = fx_specs(GLOMARA);
  ASSERT_TRUE(specs) << specs.error();
  EXPECT_GE(specs.value()["padding"].get<std::string>().size(), size_t(1) << 20);
  EXPECT_FALSE(specs.value()["looks"].empty());

  // Bytes that are not UTF-8 reach the page as U+FFFD.
  env.scenario("specs invalid-utf8");
  specs = fx_specs(STRIAMO);
  ASSERT_TRUE(specs) << specs.error();
  EXPECT_EQ(specs.value()["note"], "r\xEF\xBF\xBD" "d");

  // A flood on standard error keeps only its last 64 KiB.
  env.scenario("* stderr-flood 20000\n* exit 3");
  specs = fx_specs(STRIAMO);
  ASSERT_FALSE(specs);
  EXPECT_TRUE(specs.error().starts_with("renderizador saiu com erro: ")) << specs.error().substr(0, 80);
  EXPECT_LE(specs.error().size(), 64 * 1024 + 64u);
  EXPECT_NE(specs.error().find("fim do erro padrão"), std::string::npos);

  // A clip the renderer cannot read: its error line.
  env.scenario("");
  test::write_text(env.dir() / "clips/texto.mp4", "isto não é vídeo\n");
  info = fx_probe(KINETTO, (env.dir() / "clips/texto.mp4").string());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("não consegui ler o clipe texto.mp4")) << info.error();
}

TEST(fxkit_runs, clips_of_every_kind_are_described_exactly) {
  FxEnv env;
  struct Case {
    std::string name, rate;
    int frames;
    nlohmann::ordered_json fps;
  } cases[] = {
      {"c25.mp4", "25", 100, 25},
      {"c50.mp4", "50", 60, 50},
      {"ntsc.mp4", "30000/1001", 30, 30000.0 / 1001.0},
      {"um quadro ç.mp4", "25", 1, 25},
  };
  for (const auto& c : cases) {
    auto info = fx_probe(TESSARO, env.clip(c.name, c.rate, c.frames).string());
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    EXPECT_EQ(info.value()["frames"], c.frames) << c.name;
    EXPECT_EQ(info.value()["width"], 160) << c.name;
    EXPECT_NEAR(info.value()["fps"].get<double>(), c.fps.get<double>(), 1e-9) << c.name;
  }
}

TEST(fxkit_runs, package_and_start_failures) {
  FxEnv env;
  {
    test::EnvGuard none("VRN_DATAMOSH_PAYLOAD", std::nullopt);
    auto r = fx_specs(DATAMOSH);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Baixe o Vorideze primeiro (botão Instalar).");
  }
  // A renderer that lost its execute bit cannot be started.
  fs::path pkg = env.dir() / "pkg";
  fs::create_directories(pkg);
  fs::copy_file(fs::path(VRN_FX_PACKAGES) / "striamo/crrender", pkg / "crrender");
  fs::permissions(pkg / "crrender", fs::perms::owner_read | fs::perms::owner_write);
  test::EnvGuard payload("VRN_STRIAMO_PAYLOAD", pkg.string());
  auto r = fx_specs(STRIAMO);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "não consegui rodar o renderizador: Permission denied (os error 13)");
}

TEST(fxkit_runs, preview_command_lines_and_images) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  const std::string b = env.clip("b50.mp4", "50", 60).string();
  const std::string params = R"({"format":"ovl-datamosh-preset","version":1,"intensity":1,"blockSize":8})";

  // Without clip B neither "--b" nor "--overlap" goes out; sets follow
  // "--maxw" in the page's order.
  auto png = fx_preview(DATAMOSH, datamosh_inputs(a, std::nullopt, 36), params, {"startFrame=3", "endFrame=9"}, 5, 120);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png_width(decode64(png.value())), 120);
  auto runs = env.runs();
  ASSERT_EQ(runs.size(), 1u);
  const fs::path work = env.data() / "Vorideze/work";
  std::vector<std::string> want = {"preview", a, "--params", (work / "preview.json").string(), "--frame", "5",
                                   "--out", (work / "preview.png").string(), "--maxw", "120", "--set",
                                   "startFrame=3", "--set", "endFrame=9"};
  EXPECT_EQ(runs[0]["argv"], Json(want));
  EXPECT_EQ(runs[0]["params"], params);  // the job file holds the page's text byte for byte
  EXPECT_EQ(test::read_text(work / "preview.json"), params);
  EXPECT_EQ(runs[0]["sha256"], peer::sha256_hex(decode64(png.value())));

  // A transition: B joins after A's clip argument; a narrow clip keeps its width.
  png = fx_preview(DATAMOSH, datamosh_inputs(a, b, 36), params, {}, 90, 960);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png_width(decode64(png.value())), 160);
  runs = env.runs();
  EXPECT_EQ(runs[1]["argv"][1], a);
  EXPECT_EQ(runs[1]["argv"][2], "--b");
  EXPECT_EQ(runs[1]["argv"][3], b);
  EXPECT_EQ(runs[1]["argv"][4], "--overlap");
  EXPECT_EQ(runs[1]["argv"][5], "36");

  // A negative frame goes out with its sign; the renderer's error comes back.
  auto bad = fx_preview(DATAMOSH, {a}, params, {}, -5, 960);
  ASSERT_FALSE(bad);
  EXPECT_EQ(env.runs().back()["argv"][5], "-5");
  EXPECT_TRUE(bad.error().starts_with("quadro fora do clipe")) << bad.error();

  // Exit 0 without an image: the file layer's text, never an older image.
  env.scenario("preview no-png");
  bad = fx_preview(DATAMOSH, {a}, params, {}, 5, 960);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "No such file or directory (os error 2)");

  // Params of another tool, and params that are not JSON: the renderer says so.
  env.scenario("");
  bad = fx_preview(KINETTO, {a}, params, {}, 5, 960);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("outra ferramenta"), std::string::npos) << bad.error();
  bad = fx_preview(KINETTO, {a}, "{not json", {}, 5, 960);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "os parâmetros do render não são um objeto JSON válido.");
}

TEST(fxkit_runs, intensity_zero_gives_the_source_frame) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  auto fx = fx_preview(KINETTO, {a}, R"({"format":"ovl-kinetto-preset","version":1,"intensity":0,"noise":1})", {}, 7, 960);
  ASSERT_TRUE(fx) << fx.error();
  fs::path mine = env.dir() / "mine.png", ref = env.dir() / "ref.png";
  test::write_text(mine, decode64(fx.value()));
  fxtest::run_out({"ffmpeg", "-v", "error", "-y", "-i", a, "-vf", "select='eq(n,7)'", "-frames:v", "1", ref.string()});
  auto raw = [](const fs::path& p) {
    return fxtest::run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  };
  std::string got = raw(mine), want = raw(ref);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(got == want);
}

TEST(fxkit_runs, overlapping_previews_of_one_tool_each_get_their_own_image) {
  FxEnv env;
  const std::string a = env.clip("a.mp4").string();
  // The renderer reads its job file only after a pause: without turns the
  // second request would overwrite the first one's job meanwhile.
  env.scenario("preview slow 400");
  const std::string p1 = R"({"format":"ovl-glomara-preset","version":1,"intensity":1,"boxColor":"#FF0000"})";
  const std::string p2 = R"({"format":"ovl-glomara-preset","version":1,"intensity":0})";
  FxResult<std::string> r1 = FxResult<std::string>::fail(""), r2 = FxResult<std::string>::fail("");
  std::thread t1([&] { r1 = fx_preview(GLOMARA, {a}, p1, {}, 20, 960); });
  std::thread t2([&] { r2 = fx_preview(GLOMARA, {a}, p2, {}, 40, 960); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1) << r1.error();
  ASSERT_TRUE(r2) << r2.error();
  std::map<std::string, Json> by_sha;
  for (auto& run : env.runs()) by_sha[run["sha256"].get<std::string>()] = run;
  auto check = [&](const std::string& png, const std::string& params, const char* frame) {
    auto it = by_sha.find(peer::sha256_hex(decode64(png)));
    ASSERT_NE(it, by_sha.end());
    EXPECT_EQ(it->second["params"], params);
    EXPECT_EQ(it->second["frame"], std::atoi(frame));
  };
  check(r1.value(), p1, "20");
  check(r2.value(), p2, "40");
  EXPECT_TRUE(r1.value() != r2.value());
}

}  // namespace
}  // namespace vrn
