// What the engine peer's outputs hold, measured as the user would find them:
// captions, colour and sound effects in the rendered video, picture and sound
// of one length, the pack's edit list read back against ffprobe of its
// sources, and nothing left at or beside an output that was cancelled or
// failed. The edit is made of a 25 fps clip whose name has a space and an
// accent, and a sound-only file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "editor/engine.h"
#include "editor_fixture.h"
#include "media_check.h"

namespace fs = std::filesystem;
using namespace vrn;

namespace {

using test::grey_frame;
using test::probe;
using test::psnr;
using test::run;
using test::sound;
using test::stream;
using test::xnum;
using test::xpath;

// Mean colourfulness (max − min of a pixel's channels) and warmth (red − blue)
// of one frame, `at` seconds in.
std::pair<double, double> colour(const fs::path& f, double at) {
  const std::string rgb = run({"ffmpeg", "-v", "error", "-nostdin", "-ss", std::to_string(at), "-i", f.string(),
                               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  double chroma = 0, warm = 0;
  const size_t n = rgb.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const int r = uint8_t(rgb[3 * i]), g = uint8_t(rgb[3 * i + 1]), b = uint8_t(rgb[3 * i + 2]);
    chroma += std::max({r, g, b}) - std::min({r, g, b});
    warm += r - b;
  }
  return {chroma / double(n), warm / double(n)};
}

// RMS of what one sound has that the other has not, over [from, to) seconds.
double rms_apart(const std::vector<int16_t>& x, const std::vector<int16_t>& y, double from, double to) {
  size_t a = size_t(std::max(0.0, from) * 48000), b = std::min({x.size(), y.size(), size_t(to * 48000)});
  double sum = 0;
  for (size_t i = a; i < b; ++i) sum += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
  return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class editor_outputs : public test::EditorMachine {
 protected:
  std::optional<test::EnvGuard> tmp_env;
  fs::path clip, voice;
  std::string project;

  void SetUp() override {
    editor::clear_editor_cancel();
    (void)test::editor_media();  // made once, in the machine's own temporary folder
    // The engine's working folder, where the test can see it emptied.
    fs::create_directories(dir / "tmp");
    tmp_env.emplace("TMPDIR", (dir / "tmp").string());
    clip = dir / "material" / "tomada três.mp4";
    voice = dir / "material" / "narracao.wav";
    fs::create_directories(clip.parent_path());
    // The fixture's speech under a picture of mid tones at 25 a second (a
    // grade shows on footage, not on pure colour bars).
    const fs::path fala = test::editor_media() / "fala.mp4";
    const std::string length = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", fala.string()});
    int code = -1;
    run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=320x180:rate=25,hue=s=0.6,eq=contrast=0.75", "-i", fala.string(), "-map", "0:v", "-map", "1:a",
         "-t", length.substr(0, length.find('\n')), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         "-c:a", "copy", clip.string()},
        &code);
    ASSERT_EQ(code, 0);
    fs::copy_file(test::editor_media() / "fala.mp4.txt", clip.string() + ".txt");
    fs::copy_file(test::editor_media() / "narracao.wav", voice);
    fs::copy_file(test::editor_media() / "narracao.wav.txt", voice.string() + ".txt");
    project = make_edit("Aula", false, {clip.string(), voice.string()});
    ASSERT_FALSE(project.empty());
  }
  Json options(const std::string& captions, const std::string& sfx, bool color) {
    return {{"captions", captions}, {"sfx", sfx}, {"color", color}};
  }
  test::Answer render(const fs::path& out, const Json& o) {
    Json a = o;
    a["path"] = project;
    a["out"] = out.string();
    return call("ed_render", a);
  }
  test::Answer pack(const Json& o) {
    Json a = o;
    a["path"] = project;
    return call("ed_pack", a);
  }
  fs::path folder() { return fs::path(project).parent_path(); }
  // The edit's length in frames: its timeline's frames, all at 25 a second here.
  // The edit's length in frames at its rate, 25 a second: each timeline
  // segment counted in its source's frames (30 a second for sound alone).
  long long edit_frames() {
    const Json p = Json::parse(test::read_text(project));
    long long n = 0;
    for (const auto& t : p["timeline"]) {
      const Json& src = p["sources"][t[0].get<size_t>()];
      const double fps = src["fpsNum"].get<double>() / src["fpsDen"].get<double>();
      n += std::llround(double(t[2].get<long long>() - t[1].get<long long>()) * 25.0 / fps);
    }
    return n;
  }
};

TEST_F(editor_outputs, CaptionsColourAndSoundEffectsChangeTheRenderWhereTheyShould) {
  const fs::path out = dir / "saida";
  fs::create_directories(out);
  ASSERT_TRUE(pack(options("forte", "nenhum", false)).ok);
  const Json m = Json::parse(test::read_text(folder() / "pacote" / "montagem.json"));
  ASSERT_FALSE(m["captions"].empty());
  ASSERT_GE(m["clips"].size(), 3u);

  auto plain = render(out / "simples.mp4", options("nenhuma", "nenhum", false));
  ASSERT_TRUE(plain.ok) << plain.json;
  ASSERT_TRUE(render(out / "legendas.mp4", options("forte", "nenhum", false)).ok);
  ASSERT_TRUE(render(out / "cor.mp4", options("nenhuma", "nenhum", true)).ok);
  ASSERT_TRUE(render(out / "efeitos.mp4", options("nenhuma", "forte", false)).ok);

  // Picture and sound of one length, as many frames as the edit at its own rate.
  const Json p = probe(out / "simples.mp4");
  const Json v = stream(p, "video"), a = stream(p, "audio");
  EXPECT_EQ(v["r_frame_rate"], "25/1");
  EXPECT_EQ(std::atoll(v["nb_read_frames"].get<std::string>().c_str()), edit_frames());
  EXPECT_NEAR(std::atof(a["duration"].get<std::string>().c_str()), std::atof(v["duration"].get<std::string>().c_str()),
              0.045);

  // Captions: the lower part of the picture changes while a caption shows;
  // the upper part stays the picture it was.
  const int W = v["width"], H = v["height"];
  const Json& cap = m["captions"][0];
  const double t = (cap["t0"].get<double>() + cap["t1"].get<double>()) / 2;
  const std::string bare = grey_frame(out / "simples.mp4", t), captioned = grey_frame(out / "legendas.mp4", t);
  ASSERT_EQ(bare.size(), size_t(W) * H);
  ASSERT_EQ(captioned.size(), bare.size());
  EXPECT_LT(psnr(bare, captioned, W, H * 2 / 3, H), 22);
  EXPECT_GT(psnr(bare, captioned, W, 0, H / 2), 38);

  // Colour: the graded render is the source with more contrast; without it,
  // the first frame is the source's first kept frame.
  const Json first = Json::parse(test::read_text(project))["timeline"][0];
  const std::string source = grey_frame(clip, (first[1].get<double>() + 0.5) / 25);
  const std::string ungraded = grey_frame(out / "simples.mp4", 0.5 / 25), graded = grey_frame(out / "cor.mp4", 0.5 / 25);
  const double as_shot = psnr(source, ungraded, W, 0, H);
  EXPECT_GT(as_shot, 38);
  EXPECT_LT(psnr(source, graded, W, 0, H), as_shot - 8);
  const auto [chroma, warmth] = colour(out / "simples.mp4", 0.5 / 25);
  const auto [graded_chroma, graded_warmth] = colour(out / "cor.mp4", 0.5 / 25);
  EXPECT_GT(graded_chroma, chroma * 1.1);
  EXPECT_GT(graded_warmth, warmth + 4);

  // Sound effects: something added on every cut, the sound as it was away
  // from them (up to what the encoder makes of a different signal).
  const auto dry = sound(out / "simples.mp4"), wet = sound(out / "efeitos.mp4");
  ASSERT_EQ(dry.size(), wet.size());
  for (size_t k = 1; k < m["clips"].size(); ++k) {
    const double cut = m["clips"][k]["at"];
    EXPECT_GT(rms_apart(wet, dry, cut - 0.15, cut + 0.15), 250) << "cut at " << cut;
  }
  // Inside the longest clip, away from its cuts.
  double from = 0, to = 0;
  for (size_t k = 0; k < m["clips"].size(); ++k) {
    const double a = m["clips"][k]["at"], b = k + 1 < m["clips"].size() ? m["clips"][k + 1]["at"].get<double>() : m["duration"].get<double>();
    if (b - a > to - from) from = a, to = b;
  }
  ASSERT_GT(to - from, 0.8);
  EXPECT_LT(rms_apart(wet, dry, from + 0.3, to - 0.3), 150);
}

TEST_F(editor_outputs, ThePacksListReadsBackAgainstItsSources) {
  auto a = pack(options("leve", "nenhum", true));
  ASSERT_TRUE(a.ok) << a.json;
  const fs::path xml = folder() / "pacote" / "Aula.xml";
  int code = -1;
  run({"xmllint", "--noout", xml.string()}, &code);
  ASSERT_EQ(code, 0);
  // The sequence runs at the edit's own rate.
  EXPECT_EQ(xnum(xml, "/xmeml/sequence/rate/timebase"), 25);
  EXPECT_EQ(xpath(xml, "string(/xmeml/sequence/rate/ntsc)"), "FALSE");
  EXPECT_EQ(xnum(xml, "/xmeml/sequence/duration"), edit_frames());
  const Json m = Json::parse(test::read_text(folder() / "pacote" / "montagem.json"));
  EXPECT_EQ(m["fps"], Json::array({25, 1}));
  EXPECT_NEAR(m["duration"].get<double>(), edit_frames() / 25.0, 0.001);

  // Every file as ffprobe sees it: rate, frames, size, sound; its address
  // percent-encoded, naming the file itself.
  const Json pv = probe(clip), pa = probe(voice);
  const std::string video_file = xpath(xml, "string((//video/track/clipitem)[1]/file/@id)");
  const std::string full = "//file[@id='" + video_file + "'][pathurl]";
  const std::string url = xpath(xml, "string(" + full + "/pathurl)");
  EXPECT_NE(url.find("tomada%20tr%C3%AAs.mp4"), std::string::npos) << url;
  EXPECT_EQ(percent_decode(url), "file://localhost" + clip.string());
  EXPECT_EQ(xnum(xml, full + "/rate/timebase"), 25);
  EXPECT_EQ(xnum(xml, full + "/duration"), std::atoll(stream(pv, "video")["nb_read_frames"].get<std::string>().c_str()));
  EXPECT_EQ(xnum(xml, full + "/media/video/samplecharacteristics/width"), stream(pv, "video")["width"].get<long long>());
  EXPECT_EQ(xnum(xml, full + "/media/audio/samplecharacteristics/samplerate"),
            std::atoll(stream(pv, "audio")["sample_rate"].get<std::string>().c_str()));
  const std::string voice_file = "//file[pathurl][name='narracao.wav']";
  EXPECT_EQ(xpath(xml, "count(" + voice_file + "/media/video)"), "0");
  EXPECT_EQ(xnum(xml, voice_file + "/media/audio/channelcount"), stream(pa, "audio")["channels"].get<long long>());
  EXPECT_EQ(xnum(xml, voice_file + "/duration"),
            std::llround(std::atof(pa["format"]["duration"].get<std::string>().c_str()) * 25));

  // Every clip as long in the sequence as in its source and within it; the
  // sound runs without a gap, the picture leaves one where the sound has none.
  for (const std::string track : {"video", "audio"}) {
    const long long n = xnum(xml, "count(//" + track + "/track/clipitem)");
    ASSERT_GE(n, 2) << track;
    long long at = 0;
    for (long long i = 1; i <= n; ++i) {
      const std::string item = "(//" + track + "/track/clipitem)[" + std::to_string(i) + "]";
      const long long start = xnum(xml, item + "/start"), end = xnum(xml, item + "/end");
      const long long in = xnum(xml, item + "/in"), out = xnum(xml, item + "/out");
      const std::string id = xpath(xml, "string(" + item + "/file/@id)");
      SCOPED_TRACE(track + " clip " + std::to_string(i) + " of " + id);
      EXPECT_EQ(xnum(xml, item + "/rate/timebase"), 25);
      if (track == "audio") EXPECT_EQ(start, at);
      else EXPECT_GE(start, at);
      EXPECT_EQ(end - start, out - in);
      EXPECT_GE(in, 0);
      EXPECT_LE(out, xnum(xml, "//file[@id='" + id + "'][pathurl]/duration"));
      at = end;
    }
    if (track == "audio") EXPECT_EQ(at, edit_frames());
    else EXPECT_LE(at, edit_frames());
  }
  // Each file in full once, then by its id.
  EXPECT_EQ(xpath(xml, "count(//file[pathurl])"), "2");
}

TEST_F(editor_outputs, ACancelledOrFailedRunLeavesNothingAtOrBesideItsOutput) {
  const fs::path out = dir / "saida" / "aula.mp4";
  test::write_text(out, "o vídeo de ontem");
  test::write_text(out.parent_path() / "notas.txt", "x");
  const auto before = listing(out.parent_path());
  const Json o = options("forte", "forte", true);

  // Cancelled with the picture half made: the sound and the picture were
  // beside the output when the cancel came, and go with it.
  scenario("render hang-midway");
  sink.clear();
  test::Answer r;
  std::thread t([&] { r = render(out, o); });
  ASSERT_TRUE(test::wait_for([&] {
    for (const auto& e : progress())
      if (e["stage"] == "gravando") return true;
    return false;
  }));
  EXPECT_GT(listing(out.parent_path()).size(), before.size());
  editor::editor_cancel();
  t.join();
  EXPECT_EQ(r.value(), "cancelado");
  EXPECT_TRUE(test::wait_for([&] { return listing(out.parent_path()) == before && fs::is_empty(dir / "tmp"); }))
      << listing(out.parent_path()).size();
  EXPECT_EQ(test::read_text(out), "o vídeo de ontem");

  // Failed the same way, and with no output there before.
  fs::remove(out);
  scenario("render fail-midway");
  r = render(out, o);
  EXPECT_EQ(r.value(), "ffmpeg falhou ao gravar o vídeo");
  EXPECT_TRUE(test::wait_for([&] {
    auto now = listing(out.parent_path());
    return now.size() == before.size() - 1 && !now.count("aula.mp4") && fs::is_empty(dir / "tmp");
  }));

  // A pack that fails leaves the last pack as it was and nothing beside it.
  scenario("");
  ASSERT_TRUE(pack(o).ok);
  const std::string manifest = test::read_text(folder() / "pacote" / "montagem.json");
  const auto edit_before = listing(folder());
  fs::rename(voice, dir / "sumiu.wav");
  auto failed = pack(options("leve", "nenhum", true));
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(test::wait_for([&] { return listing(folder()) == edit_before && fs::is_empty(dir / "tmp"); }));
  EXPECT_EQ(test::read_text(folder() / "pacote" / "montagem.json"), manifest);
  fs::rename(dir / "sumiu.wav", voice);
  // And a pack made again over it replaces it whole.
  ASSERT_TRUE(pack(options("leve", "nenhum", true)).ok);
  EXPECT_EQ(listing(folder()), edit_before);
  EXPECT_EQ(Json::parse(test::read_text(folder() / "pacote" / "montagem.json"))["captionStyle"], "leve");
}

}  // namespace
