// Edits of the clips phones and apps hand over, measured in what the engine
// peer makes of them: a clip shot upright and tagged to be turned, a clip
// whose frames slow from 30 to 15 a second, a clip of an odd width, clips
// whose picture and sound start apart. Every
// output is compared with the source as a player shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "editor/engine.h"
#include "editor_fixture.h"
#include "media_check.h"

namespace fs = std::filesystem;
using namespace vrn;
using test::grey_frame;
using test::probe;
using test::psnr;
using test::stream;
using test::xnum;
using test::xpath;

namespace {

double number(const Json& j) { return j.is_string() ? std::atof(j.get<std::string>().c_str()) : j.get<double>(); }

// A stretch of the edit: where it sits in the edit and in its source, seconds.
struct Stretch {
  double at, from, to;
};

// The project's timeline at its sources' rates, as the page plays it.
std::vector<Stretch> stretches(const Json& project) {
  std::vector<Stretch> out;
  double at = 0;
  for (const auto& t : project["timeline"]) {
    const Json& src = project["sources"][t[0].get<size_t>()];
    const double fps = src["fpsNum"].get<double>() / src["fpsDen"].get<double>();
    const Stretch s{at, t[1].get<double>() / fps, t[2].get<double>() / fps};
    at += s.to - s.from;
    out.push_back(s);
  }
  return out;
}

// Where the source's moment `t` plays in the edit; -1 when it was cut.
double edit_moment(const Json& project, double t) {
  for (const auto& s : stretches(project))
    if (s.from <= t && t < s.to) return s.at + t - s.from;
  return -1;
}

class editor_phone_clips : public test::EditorMachine {
 protected:
  void SetUp() override { editor::clear_editor_cancel(); }
  Json load(const std::string& project) { return Json::parse(test::read_text(project)); }
  test::Answer render(const std::string& project, const fs::path& out) {
    return call("ed_render", {{"path", project}, {"out", out.string()}, {"captions", "nenhuma"}, {"sfx", "nenhum"},
                              {"color", false}});
  }
  fs::path pack(const std::string& project) {
    auto a = call("ed_pack", {{"path", project}, {"captions", "nenhuma"}, {"sfx", "nenhum"}, {"color", false}});
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? fs::path(a.value().get<std::string>()) : fs::path();
  }
};

TEST_F(editor_phone_clips, AnUprightPhoneClipGivesAnUprightPortraitEditInEveryOutput) {
  const fs::path clip = test::phone_clip("retrato.mp4");
  for (const std::string profile : {"reels", "vlog"}) {
    SCOPED_TRACE(profile);
    const std::string project = make_edit("Retrato " + profile, false, {clip.string()}, profile);
    ASSERT_FALSE(project.empty());
    const Json p = load(project);
    ASSERT_GE(p["timeline"].size(), 2u) << "the pause is cut";

    // The render: as large as the picture is shown, nothing to turn it again.
    const fs::path out = dir / ("retrato-" + profile + ".mp4");
    auto r = render(project, out);
    ASSERT_TRUE(r.ok) << r.json;
    const Json v = stream(probe(out), "video");
    ASSERT_EQ(v["width"], 360);
    ASSERT_EQ(v["height"], 640);
    EXPECT_TRUE(v.value("side_data_list", Json::array()).empty()) << v.dump();
    EXPECT_FALSE(stream(probe(out), "audio").is_null());
    // Upright and filling the frame: each stretch's middle frame is the
    // source's frame at that moment, as a player shows it.
    for (const auto& s : stretches(p)) {
      const double n = std::floor((s.at + (s.to - s.from) / 2) * 30);
      const std::string made = grey_frame(out, (n + 0.5) / 30);
      const std::string shot = grey_frame(clip, s.from + (n + 0.5) / 30 - s.at);
      ASSERT_EQ(made.size(), 360u * 640u);
      EXPECT_GT(psnr(made, shot, 360, 0, 640), 30) << "at " << n / 30;
    }

    // The preview the page plays.
    auto pv = call("ed_preview", {{"path", project}, {"captions", "nenhuma"}, {"sfx", "nenhum"}, {"color", false}});
    ASSERT_TRUE(pv.ok) << pv.json;
    const Json pvv = stream(probe(pv.value().get<std::string>()), "video");
    EXPECT_EQ(pvv["width"], 360);
    EXPECT_EQ(pvv["height"], 640);

    // The pack: the sequence and the file as the hosts will lay them out, and
    // the size the After Effects script makes its composition at.
    const fs::path packed = pack(project);
    const fs::path xml = packed / ("Retrato " + profile + ".xml");
    const std::string format = "/xmeml/sequence/media/video/format/samplecharacteristics";
    EXPECT_EQ(xnum(xml, format + "/width"), 360);
    EXPECT_EQ(xnum(xml, format + "/height"), 640);
    const std::string file = "//file[pathurl]/media/video/samplecharacteristics";
    EXPECT_EQ(xnum(xml, file + "/width"), 360);
    EXPECT_EQ(xnum(xml, file + "/height"), 640);
    const Json m = Json::parse(test::read_text(packed / "montagem.json"));
    EXPECT_EQ(m["sources"][0]["width"], 360);
    EXPECT_EQ(m["sources"][0]["height"], 640);
  }
}

TEST_F(editor_phone_clips, AVariableRateClipIsCutAtItsRealMomentsWithItsSoundInStep) {
  const fs::path clip = test::phone_clip("vfr.mp4");
  const std::string project = make_edit("Variavel", false, {clip.string()}, "vlog");
  ASSERT_FALSE(project.empty());
  const Json p = load(project);
  const Json& src = p["sources"][0];
  EXPECT_NEAR(src["duration"].get<double>(), 5.0, 0.05);
  EXPECT_EQ(src["fpsNum"], 30);
  EXPECT_EQ(src["fpsDen"], 1);
  // The pause before the beep is cut, so the beep's stretch starts in the
  // slow part, between two of its frames.
  bool pause = false;
  for (const auto& c : src["cuts"])
    if (c["kind"] == "pausa" && c["t1"].get<double>() > 3.6 && c["t1"].get<double>() < 3.8) pause = true;
  ASSERT_TRUE(pause) << src["cuts"].dump();
  const double beep_at = edit_moment(p, 3.8);
  ASSERT_GT(beep_at, 0);
  double length = 0;
  for (const auto& s : stretches(p)) length += s.to - s.from;

  const fs::path out = dir / "variavel.mp4";
  auto r = render(project, out);
  ASSERT_TRUE(r.ok) << r.json;
  const Json probed = probe(out);
  const Json v = stream(probed, "video"), a = stream(probed, "audio");
  ASSERT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(std::atoll(v["nb_read_frames"].get<std::string>().c_str()), std::llround(length * 30));
  EXPECT_NEAR(number(a["duration"]), number(v["duration"]), 0.045);

  // The flash: the source shows it for one frame of its slow part, 1/15 s,
  // which is two frames at 30 a second.
  const auto frames = test::grey_frames(out, 320, 180);
  std::vector<size_t> white;
  for (size_t n = 0; n < frames.size(); ++n)
    if (test::mean(frames[n]) > 200) white.push_back(n);
  ASSERT_EQ(white.size(), 2u);
  EXPECT_EQ(white[1], white[0] + 1);
  const double flash = double(white[0]) / 30;

  // The beep's onset: the first sample at half the beep's strength.
  const auto samples = test::sound(out);
  const size_t from = size_t(std::max(0.0, beep_at - 0.08) * 48000), to = size_t((beep_at + 0.15) * 48000);
  ASSERT_LT(to, samples.size());
  int peak = 0;
  for (size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(int(samples[i])));
  ASSERT_GT(peak, 1000);
  double beep = -1;
  for (size_t i = from; i < to && beep < 0; ++i)
    if (std::abs(int(samples[i])) > peak / 2) beep = double(i) / 48000;

  // Both at the source's moment, in the same frame.
  EXPECT_NEAR(beep, beep_at, 0.004);
  EXPECT_NEAR(flash, beep_at, 0.5 / 30 + 0.001);
  EXPECT_NEAR(flash, beep, 0.5 / 30 + 0.005);

  // The pack's list: the file as long as its picture plays, at its rate;
  // every clip within it, its in point the frame at its real start (frame =
  // time × rate).
  const fs::path packed = pack(project);
  const fs::path xml = packed / "Variavel.xml";
  const Json m = Json::parse(test::read_text(packed / "montagem.json"));
  const long long file_frames = xnum(xml, "//file[pathurl]/duration");
  EXPECT_EQ(file_frames, std::llround(number(stream(probe(clip), "video")["duration"]) * 30));
  const long long n = xnum(xml, "count(//video/track/clipitem)");
  ASSERT_EQ(size_t(n), m["clips"].size());
  for (long long i = 1; i <= n; ++i) {
    SCOPED_TRACE("clip " + std::to_string(i));
    const std::string item = "(//video/track/clipitem)[" + std::to_string(i) + "]";
    const Json& c = m["clips"][size_t(i - 1)];
    const long long in = xnum(xml, item + "/in"), out_ = xnum(xml, item + "/out");
    EXPECT_EQ(in, std::llround(c["in"].get<double>() * 30));
    EXPECT_NEAR(double(out_), c["out"].get<double>() * 30, 1);
    EXPECT_LE(out_, file_frames);
    EXPECT_EQ(xnum(xml, item + "/end") - xnum(xml, item + "/start"), out_ - in);
  }
  // The beep's stretch, in seconds, where it plays in the edit.
  bool found = false;
  for (const auto& c : m["clips"])
    if (c["in"].get<double>() <= 3.8 && 3.8 < c["out"].get<double>()) {
      found = true;
      EXPECT_NEAR(c["at"].get<double>() + 3.8 - c["in"].get<double>(), beep_at, 0.002);
    }
  EXPECT_TRUE(found);
}

// A clip whose picture and sound start apart: tardio.mp4, its picture 0.1 s
// after its sound, and som-tardio.mp4, its sound 0.1 s after its picture.
// Times count from the first picture, as hosts count frames: the pack's
// list, in both tracks, and montagem.json give the same cuts, the MP4 has
// every frame and every sound of a clip where they say, and no clip goes
// past its file.
TEST_F(editor_phone_clips, AClipWhosePictureAndSoundStartApartIsCutAtTheSameMomentsInTheMp4AndThePack) {
  struct Case {
    std::string clip;
    double picture, sound;  // where each starts in the file, seconds
  };
  for (const Case& k : {Case{"tardio.mp4", 0.1, 0}, Case{"som-tardio.mp4", 0, 0.1}}) {
    SCOPED_TRACE(k.clip);
    const fs::path clip = test::phone_clip(k.clip);
    const Json sp = probe(clip);
    ASSERT_NEAR(number(stream(sp, "video")["start_time"]), k.picture, 0.001);
    ASSERT_NEAR(number(stream(sp, "audio")["start_time"]), k.sound, 0.025);  // less the encoder's priming
    const std::string name = fs::path(k.clip).stem().string();
    const std::string project = make_edit(name, false, {clip.string()}, "vlog");
    ASSERT_FALSE(project.empty());
    const Json p = load(project);
    EXPECT_NEAR(p["sources"][0]["duration"].get<double>(), 4.5, 0.001) << "as long as its picture";
    ASSERT_EQ(p["timeline"].size(), 3u) << "both pauses are cut";

    const fs::path out = dir / (name + ".mp4");
    auto r = render(project, out);
    ASSERT_TRUE(r.ok) << r.json;
    const fs::path packed = pack(project);
    const fs::path xml = packed / (name + ".xml");
    const Json m = Json::parse(test::read_text(packed / "montagem.json"));

    // The list: the file as long as its picture, every clip inside it, the
    // sound's clips on the picture's, montagem.json on both.
    const long long n = xnum(xml, "count(//video/track/clipitem)");
    ASSERT_EQ(size_t(n), m["clips"].size());
    ASSERT_EQ(xnum(xml, "count(//audio/track/clipitem)"), n);
    std::vector<std::array<long long, 4>> items;  // start, end, in, out
    for (long long i = 1; i <= n; ++i) {
      SCOPED_TRACE("clip " + std::to_string(i));
      const std::string video = "(//video/track/clipitem)[" + std::to_string(i) + "]";
      const std::string audio = "(//audio/track/clipitem)[" + std::to_string(i) + "]";
      std::array<long long, 4> v{}, a{};
      int f = 0;
      for (const char* key : {"/start", "/end", "/in", "/out"}) {
        v[f] = xnum(xml, video + key);
        a[f++] = xnum(xml, audio + key);
      }
      EXPECT_EQ(a, v);
      EXPECT_EQ(xnum(xml, video + "/duration"), 135);
      EXPECT_EQ(xnum(xml, audio + "/duration"), 135);
      EXPECT_GE(v[2], 0);
      EXPECT_LE(v[3], 135) << "past its file";
      EXPECT_EQ(v[1] - v[0], v[3] - v[2]);
      const Json& c = m["clips"][size_t(i - 1)];
      EXPECT_EQ(v[0], std::llround(c["at"].get<double>() * 30));
      EXPECT_EQ(v[2], std::llround(c["in"].get<double>() * 30));
      EXPECT_EQ(v[3], std::llround(c["out"].get<double>() * 30));
      items.push_back(v);
    }
    EXPECT_EQ(xnum(xml, "count(//file[pathurl])"), 1);
    EXPECT_EQ(xnum(xml, "//file[pathurl]/duration"), 135);

    // The MP4's picture: each frame of a clip is the file's picture the list
    // names there (frame n of the file is grey 16 + 8 * (n mod 28)).
    const auto frames = test::grey_frames(out, 160, 90);
    ASSERT_EQ(long(frames.size()), items.back()[1]);
    for (const auto& it : items)
      for (long long f = it[0]; f < it[1]; ++f)
        ASSERT_NEAR(test::mean(frames[size_t(f)]), 16 + 8 * ((it[2] + f - it[0]) % 28), 3)
            << "frame " << f << " of the MP4, file frame " << it[2] + f - it[0];

    // The MP4's sound: every start and end of the tone inside a clip is
    // where the list puts that moment of the file. The tone's moments from
    // the first picture:
    const auto samples = test::sound(out);
    const double shift = k.sound - k.picture;
    struct Edge {
      double t;
      bool on;
    };
    int seen = 0;
    for (const Edge& e : {Edge{shift, true}, Edge{1.2 + shift, false}, Edge{2.2 + shift, true},
                          Edge{3.0 + shift, false}, Edge{3.8 + shift, true}}) {
      for (const auto& it : items) {
        const double in = double(it[2]) / 30, out_ = double(it[3]) / 30;
        if (e.t < in + 0.05 || e.t > out_ - 0.05) continue;
        ++seen;
        const double expected = double(it[0]) / 30 + e.t - in;
        SCOPED_TRACE("the tone " + std::string(e.on ? "starts" : "ends") + " at " + std::to_string(expected));
        // The MP4's edges are 0.2 s apart or more.
        const size_t from = size_t(std::max(0.0, expected - 0.08) * 48000), to = size_t((expected + 0.08) * 48000);
        ASSERT_LT(to, samples.size());
        // Loud on one side of the edge and quiet on the other: the first
        // loud sample after it, or the last one before it.
        double found = -1;
        for (size_t i = from; i < to; ++i)
          if (std::abs(int(samples[i])) > 4000) {
            if (e.on && found < 0) found = double(i) / 48000;
            if (!e.on) found = double(i + 1) / 48000;
          }
        EXPECT_NEAR(found, expected, 0.005);
      }
    }
    EXPECT_EQ(seen, k.sound > 0 ? 5 : 4);
  }

  // An edit at another rate (the first clip's, 25 fps): a clip that ends at
  // its file's end ends there in the list too, however the frames round.
  const std::string project =
      make_edit("Duas taxas", false, {test::phone_clip("pal.mp4").string(), test::phone_clip("tardio.mp4").string()});
  ASSERT_FALSE(project.empty());
  const fs::path xml = pack(project) / "Duas taxas.xml";
  const long long n = xnum(xml, "count(//clipitem)");
  EXPECT_EQ(n, 8) << "one clip of pal.mp4, three of tardio.mp4, in both tracks";
  bool ends = false;
  for (long long i = 1; i <= n; ++i) {
    const std::string item = "(//clipitem)[" + std::to_string(i) + "]";
    EXPECT_GE(xnum(xml, item + "/in"), 0) << i;
    EXPECT_LE(xnum(xml, item + "/out"), xnum(xml, item + "/duration")) << i;
    ends = ends || xnum(xml, item + "/out") == 135;
  }
  EXPECT_TRUE(ends) << "tardio.mp4's last clip ends with its file";
}

// A screen recording on a container's clock (a WebM's 1000/1), its frames
// kept only when the screen changed and each stamped up to 28 ms late: the
// edit runs at the rate it was captured at, and every frame of the MP4
// shows the capture's frame the list names there, held until the next one
// kept, so no picture is lost to a late stamp and none comes a frame early.
TEST_F(editor_phone_clips, AScreenRecordingOnAClockIsEditedInTheStepsItWasCapturedIn) {
  const fs::path clip = test::phone_clip("tela.webm");
  ASSERT_EQ(stream(probe(clip), "video")["r_frame_rate"], "1000/1");
  // Which capture frame each of the clip's frames is, by its grey (16 + 8 *
  // (n mod 28)), counted on from the one before.
  std::vector<long long> kept;
  for (const auto& picture : test::grey_frames(clip, 160, 90)) {
    const long long m = std::llround((test::mean(picture) - 16) / 8);
    long long n = kept.empty() ? m : kept.back() + 1;
    while (((n - m) % 28 + 28) % 28) ++n;
    kept.push_back(n);
  }
  ASSERT_GT(kept.size(), 40u);
  const std::string project = make_edit("Tela", false, {clip.string()}, "vlog");
  ASSERT_FALSE(project.empty());
  const Json p = load(project);
  EXPECT_EQ(p["sources"][0]["fpsNum"], 30);
  EXPECT_EQ(p["sources"][0]["fpsDen"], 1);
  ASSERT_GE(p["timeline"].size(), 2u) << "a pause is cut";

  const fs::path out = dir / "tela.mp4";
  auto r = render(project, out);
  ASSERT_TRUE(r.ok) << r.json;
  const fs::path xml = pack(project) / "Tela.xml";
  const long long n = xnum(xml, "count(//video/track/clipitem)");
  ASSERT_GE(n, 2);
  const auto frames = test::grey_frames(out, 160, 90);
  for (long long i = 1; i <= n; ++i) {
    const std::string item = "(//video/track/clipitem)[" + std::to_string(i) + "]";
    const long long start = xnum(xml, item + "/start"), end = xnum(xml, item + "/end"), in = xnum(xml, item + "/in");
    EXPECT_LE(xnum(xml, item + "/out"), xnum(xml, item + "/duration")) << "past its file";
    ASSERT_LE(size_t(end), frames.size());
    for (long long f = start; f < end; ++f) {
      // The last kept frame taken at or before the capture's step.
      const long long step = kept.front() + in + f - start;
      const long long shown = *(std::upper_bound(kept.begin(), kept.end(), step) - 1);
      ASSERT_NEAR(test::mean(frames[size_t(f)]), 16 + 8 * (shown % 28), 3)
          << "frame " << f << " of the MP4, the capture's frame " << step;
    }
  }
}

// Two cameras: the other camera shows a stretch only where it has a
// picture for the whole of it. One as long as the main camera takes the
// stretch it alternates to; one that ends first (1 s) leaves it to the main
// camera, and no item of the list runs past its file.
TEST_F(editor_phone_clips, AnotherCameraShowsOnlyStretchesItHasAPictureFor) {
  const fs::path main = test::phone_clip("tardio.mp4");
  struct Case {
    std::string name;
    fs::path angle;
    bool shown;
  } cases[] = {{"Duas cameras", test::phone_clip("som-tardio.mp4"), true}, {"Camera curta", test::phone_clip("pal.mp4"), false}};
  scenario("project multicam");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string project = make_edit(k.name, false, {main.string(), k.angle.string()}, "vlog");
    ASSERT_FALSE(project.empty());
    const Json p = load(project);
    ASSERT_EQ(p["timeline"].size(), 3u) << p["timeline"].dump();
    EXPECT_EQ(p["timeline"][1][3].get<long long>(), k.shown ? 1 : -1);
    const fs::path xml = pack(project) / (k.name + ".xml");
    const long long n = xnum(xml, "count(//video/track/clipitem)");
    ASSERT_EQ(n, 3);
    for (long long i = 1; i <= n; ++i) {
      const std::string item = "(//video/track/clipitem)[" + std::to_string(i) + "]";
      const long long in = xnum(xml, item + "/in"), out = xnum(xml, item + "/out");
      EXPECT_GE(in, 0) << i;
      const std::string file = xpath(xml, "string(" + item + "/file/@id)");
      EXPECT_LE(out, xnum(xml, "(//file[@id='" + file + "'])[1]/duration")) << i << ": past " << file;
      EXPECT_EQ(out - in, xnum(xml, item + "/end") - xnum(xml, item + "/start")) << i;
    }
  }
}

TEST_F(editor_phone_clips, AnOddSizedClipRendersToMp4AtTheNearestEvenSizeItFills) {
  const fs::path clip = test::phone_clip("impar.mp4");
  const std::string project = make_edit("Impar", false, {clip.string()});
  ASSERT_FALSE(project.empty());
  const fs::path out = dir / "impar.mp4";
  auto r = render(project, out);
  ASSERT_TRUE(r.ok) << r.json;
  const Json v = stream(probe(out), "video");
  const int W = v["width"], H = v["height"];
  EXPECT_EQ(W, 1080);
  EXPECT_EQ(H, 1920);
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  // The whole source in the whole frame, to its edges.
  const std::string made = grey_frame(out, 0.5 / 30), shot = grey_frame(clip, 0.5 / 30, std::to_string(W) + "x" + std::to_string(H));
  ASSERT_EQ(made.size(), size_t(W) * H);
  EXPECT_GT(psnr(made, shot, W, 0, H), 30);
  EXPECT_GT(psnr(made, shot, W, 0, 2), 25) << "top rows";
  EXPECT_GT(psnr(made, shot, W, H - 2, H), 25) << "bottom rows";
}

}  // namespace
