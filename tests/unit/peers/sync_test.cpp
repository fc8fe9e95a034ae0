// A clip's sound stays with its picture in every tool that writes it, wherever
// each starts in the file: a camera's clip whose sound starts after its
// picture, clips whose picture starts after their sound (a MOV with PCM, an
// MP4 with AAC), and a stretch cut by stream copy whose first pictures lie
// before zero. Each carries a white flash and a tone that start together
// (or apart, by as much as the clip has them apart); every output is
// measured for where its tones lie against its flashes, which must be where
// they lie in the clip, as ffmpeg plays it.
//
// And recordings a browser page made (tests/fixtures/browser): an effect
// render shows every picture that lasted a step of the rate they are read
// at, and the stabilizer's movie of one runs at that rate, constant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "peer_tests.h"
#include "peerlib.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using peer::Json;
using peertest::greys;
using peertest::ran;

// When each flash and each tone of a file begins, in seconds, as ffmpeg
// plays it: both streams from the file's start.
struct Marks {
  std::vector<double> flashes, tones;
};
Marks marks(const fs::path& file) {
  Marks m;
  const auto shown = peer::run({"ffmpeg", "-nostdin", "-nostats", "-i", file.string(), "-map", "0:v:0", "-vf",
                                "scale=8:8,format=gray,showinfo", "-fps_mode", "passthrough", "-f", "null", "-"});
  bool lit = false;
  for (size_t at = shown.err.find("pts_time:"); at != std::string::npos; at = shown.err.find("pts_time:", at + 9)) {
    const double t = std::atof(shown.err.c_str() + at + 9);
    const size_t mean = shown.err.find("mean:[", at);
    const bool white = mean != std::string::npos && std::atoi(shown.err.c_str() + mean + 6) > 200;
    if (white && !lit) m.flashes.push_back(t);
    lit = white;
  }
  const auto heard = peer::run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:a:0", "-af",
                                "aresample=first_pts=0", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
  EXPECT_EQ(heard.code, 0) << file << ": " << heard.err;
  // A tone begins where a millisecond is loud after a tenth of a second of
  // quiet.
  const size_t n = heard.out.size() / 4, ms = 48;
  size_t quiet = 100;
  for (size_t i = 0; i + ms <= n; i += ms) {
    double power = 0;
    for (size_t j = i; j < i + ms; ++j) {
      float v;
      std::memcpy(&v, heard.out.data() + j * 4, 4);
      power += double(v) * v;
    }
    const bool loud = power / ms > 0.01;
    if (loud && quiet >= 100) m.tones.push_back(double(i) / 48000);
    quiet = loud ? 0 : quiet + 1;
  }
  return m;
}

// Where the tones lie against the flashes: each tone against the flash
// nearest it, the middle of them (a stream-copy cut's first pictures, whose
// times ffmpeg guesses, may stand a little off).
double apart(const Marks& m) {
  std::vector<double> d;
  for (double t : m.tones) {
    double best = 1e9;
    for (double f : m.flashes)
      if (std::abs(t - f) < std::abs(best)) best = t - f;
    if (std::abs(best) < 0.9) d.push_back(best);
  }
  EXPECT_GE(d.size(), 2u) << "flashes and tones: " << m.flashes.size() << " " << m.tones.size();
  if (d.empty()) return 1e9;
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

struct Apart {
  const char* label;
  const char* name;
  double apart;  // where the tone lies against its flash in the clip
};
// v.mp4: 6 s at 25 fps with a white frame at 1, 3 and 5 s; tom.wav: a tone
// of 0.5 s at 1, 3 and 5 s.
const Apart kClips[] = {
    {"sound_half_a_second_after_the_picture", "som-depois.mp4", 0.5},
    {"picture_a_tenth_after_the_sound_in_a_mov", "imagem-depois.mov", -0.1},
    {"picture_half_a_second_after_the_sound", "imagem-depois.mp4", -0.5},
    {"cut_by_stream_copy_before_zero", "cortado.mkv", 0},
};
void PrintTo(const Apart& a, std::ostream* os) { *os << a.name; }

class Clips : public peertest::RenderFolder {
 public:
  fs::path make(const std::vector<std::string>& args, const std::string& name) {
    return peertest::made_by_ffmpeg(args, dir() / name);
  }
  fs::path clip(const std::string& name) {
    const std::string v = make({"-f", "lavfi", "-i",
                                "testsrc2=size=160x120:rate=25:duration=6,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
                                "enable='between(mod(t\\,2)\\,1\\,1.039)'",
                                "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "250"},
                               "v.mp4")
                              .string();
    const std::string tom =
        make({"-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*1000*t)*between(mod(t\\,2)\\,1\\,1.5)':s=48000:d=6"}, "tom.wav")
            .string();
    if (name == "som-depois.mp4")
      return make({"-i", v, "-itsoffset", "0.5", "-i", tom, "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac"}, name);
    if (name == "imagem-depois.mov")
      return make({"-i", tom, "-itsoffset", "0.1", "-i", v, "-map", "1:v", "-map", "0:a", "-c:v", "copy", "-c:a", "pcm_s16le"},
                  name);
    if (name == "imagem-depois.mp4")
      return make({"-i", tom, "-itsoffset", "0.5", "-i", v, "-map", "1:v", "-map", "0:a", "-c:v", "copy", "-c:a", "aac"}, name);
    const std::string together =
        make({"-i", v, "-i", tom, "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-shortest"}, "junto.mp4")
            .string();
    return make({"-ss", "1.3", "-i", together, "-c", "copy", "-avoid_negative_ts", "disabled", "-t", "4.5"}, name);
  }
};
Clips* clips = nullptr;

class InStep : public ::testing::TestWithParam<Apart> {
 protected:
  static void SetUpTestSuite() { clips = new Clips(); }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }
  // Where the tones lie against the flashes in the clip, as made.
  static double in_clip(const Apart& a) {
    const double d = apart(marks(clips->clip(a.name)));
    EXPECT_NEAR(d, a.apart, 0.025) << a.name;
    return d;
  }
};

constexpr double kFewMs = 0.008;

TEST_P(InStep, an_effect_render_keeps_the_sound_where_the_clip_has_it) {
  const Apart& a = GetParam();
  const double want = in_clip(a);
  const fs::path clip = clips->clip(a.name), out = clips->dir() / (std::string(a.name) + ".efeito.mp4");
  const fs::path params = clips->dir() / "kinetto.json";
  vrn::test::write_text(params, R"({"format":"ovl-kinetto-preset","version":1,"intensity":1,"toneOn":true,"saturation":0.5})");
  ran({(fs::path(VRN_FX_PACKAGES) / "kinetto" / "knrender").string(), "render", clip.string(), "--params", params.string(),
       "--out", out.string(), "--format", "mp4"});
  EXPECT_NEAR(apart(marks(out)), want, kFewMs);
}

TEST_P(InStep, the_stabilizer_keeps_the_sound_where_the_clip_has_it_from_any_frame) {
  const Apart& a = GetParam();
  const double want = in_clip(a);
  const fs::path clip = clips->clip(a.name);
  const std::string szrender = (fs::path(VRN_STABILIZER_PAYLOAD) / "szrender").string();
  const Json info = Json::parse(ran({szrender, "info", clip.string()}), nullptr, false);
  const long long frames = info.value("frames", 0LL);
  const fs::path params = clips->dir() / "sz.json";
  vrn::test::write_text(params, R"({"format":"ovl-stabilizer-params","version":1})");
  // The whole clip, and a stretch from its 20th frame (its first flash and
  // tone 0.2 s in).
  for (long long from : {0LL, 20LL}) {
    SCOPED_TRACE("from frame " + std::to_string(from));
    const fs::path out = clips->dir() / (std::string(a.name) + ".estavel" + std::to_string(from) + ".mov");
    const std::string said = ran({szrender, "render", clip.string(), "--from", std::to_string(from), "--to",
                                  std::to_string(frames), "--params", params.string(), "--out", out.string()});
    ASSERT_NE(said.find("done"), std::string::npos) << said;
    const Marks m = marks(out);
    EXPECT_NEAR(apart(m), want, kFewMs);
    ASSERT_FALSE(m.flashes.empty());
    EXPECT_NEAR(m.flashes[0], from == 0 ? 1.0 : 0.2, 0.001) << "the stretch starts at its frame";
  }
}

TEST_P(InStep, the_analysers_proxy_keeps_the_sound_where_the_clip_has_it) {
  const Apart& a = GetParam();
  const double want = in_clip(a);
  const fs::path clip = clips->clip(a.name), dir = clips->dir() / (std::string(a.name) + ".análise");
  fs::create_directories(dir);
  const std::string said = ran({VRN_DCANALYZE, "analyze", clip.string(), "--out", (dir / "a.json").string(), "--every", "6",
                                "--poster", (dir / "p.png").string(), "--proxy", (dir / "proxy.mp4").string(), "--proxyw",
                                "160"});
  ASSERT_NE(said.find("done"), std::string::npos) << said;
  EXPECT_NEAR(apart(marks(dir / "proxy.mp4")), want, kFewMs);
}

INSTANTIATE_TEST_SUITE_P(peers, InStep, ::testing::ValuesIn(kClips), [](const auto& info) {
  return std::string(info.param.label);
});

// ---- A browser's recordings ------------------------------------------------------

// When each distinct picture of a file first shows, in seconds from its
// first frame, and how long it shows.
std::vector<double> distinct_lengths(const fs::path& file) {
  const auto r = peer::run({"ffmpeg", "-nostdin", "-nostats", "-i", file.string(), "-map", "0:v:0", "-vf",
                            "mpdecimate,showinfo", "-fps_mode", "passthrough", "-f", "null",
                            "-"});
  std::vector<double> t;
  for (size_t at = r.err.find("pts_time:"); at != std::string::npos; at = r.err.find("pts_time:", at + 9))
    t.push_back(std::atof(r.err.c_str() + at + 9));
  std::vector<double> lengths;
  for (size_t k = 0; k + 1 < t.size(); ++k) lengths.push_back(t[k + 1] - t[k]);
  return lengths;
}

double differ(const std::string& a, const std::string& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return s / double(std::max<size_t>(1, a.size()));
}

// Every picture the page drew that the recording shows for a step of the
// rate it is read at or longer is in the effect render, and the renderer
// says how many shorter ones it leaves out, which the card tells the user.
// The analyser's still of a frame is the picture the render shows there.
TEST(BrowserRecordings, an_effect_render_shows_every_picture_that_lasted_a_step) {
  peertest::RenderFolder folder;
  // A look that changes no frame from the one before it (no grain), so
  // that a picture repeated stays one picture.
  const fs::path params = folder.dir() / "kinetto.json";
  vrn::test::write_text(params, R"({"format":"ovl-kinetto-preset","version":1,"intensity":1,"toneOn":true,"saturation":0.5})");
  const std::string renderer = (fs::path(VRN_FX_PACKAGES) / "kinetto" / "knrender").string();
  for (const char* name : {"pagina-vp8-opus.webm", "apresentacao.webm"}) {
    SCOPED_TRACE(name);
    const fs::path clip = fs::path(VRN_BROWSER_CLIPS) / name;
    const Json info = Json::parse(ran({renderer, "info", clip.string()}), nullptr, false);
    ASSERT_EQ(info.value("fps", 0.0), 30.0) << info.dump();
    const auto own = distinct_lengths(clip);
    long long lasting = 0;
    for (double d : own) lasting += d >= 1 / 30.0 - 1e-6;
    const fs::path out = folder.dir() / (std::string(name) + ".mp4");
    ran({renderer, "render", clip.string(), "--params", params.string(), "--out", out.string(), "--format", "mp4"});
    const auto shown = distinct_lengths(out);
    // The last picture has no length of its own in either.
    EXPECT_GE((long long)shown.size() + 1, lasting + 1);
    EXPECT_EQ((long long)shown.size() + 1, info.value("clip_frames", 0LL) - info.value("left_out", 0LL)) << info.dump();
    EXPECT_EQ(ran({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate", "-of",
                   "csv=p=0", out.string()}),
              "30/1\n");
    const auto frames = greys(out);
    ASSERT_EQ((long long)frames.size(), info.value("frames", 0LL));
    for (size_t n : {size_t(1), frames.size() / 3, frames.size() - 1}) {
      const fs::path jpg = folder.dir() / (std::string(name) + std::to_string(n) + ".jpg");
      ran({VRN_DCANALYZE, "frame", clip.string(), "--frame", std::to_string(n), "--out", jpg.string(), "--maxw", "160"});
      const auto still = greys(jpg);
      ASSERT_EQ(still.size(), 1u);
      size_t nearest = 0;
      for (size_t k = 1; k < frames.size(); ++k)
        if (differ(still[0], frames[k]) < differ(still[0], frames[nearest])) nearest = k;
      EXPECT_LT(differ(frames[nearest], frames[n]), 2.0) << "the still of frame " << n << " is frame " << nearest << "'s picture";
    }
  }
}

// The stabilizer's movie of a browser's recording runs at the rate it is read
// at, constant, as long as the recording, every step a frame.
TEST(BrowserRecordings, the_stabilizers_movie_runs_at_a_constant_rate) {
  peertest::RenderFolder folder;
  const fs::path clip = fs::path(VRN_BROWSER_CLIPS) / "pagina-vp9-opus.webm";
  const std::string szrender = (fs::path(VRN_STABILIZER_PAYLOAD) / "szrender").string();
  const Json info = Json::parse(ran({szrender, "info", clip.string()}), nullptr, false);
  EXPECT_EQ(info.value("fpsNum", 0LL), 30) << info.dump();
  EXPECT_EQ(info.value("fpsDen", 0LL), 1) << info.dump();
  const long long frames = info.value("frames", 0LL);
  const fs::path params = folder.dir() / "sz.json", out = folder.dir() / "estavel.mov";
  vrn::test::write_text(params, R"({"format":"ovl-stabilizer-params","version":1})");
  ran({szrender, "render", clip.string(), "--from", "0", "--to", std::to_string(frames), "--params", params.string(), "--out",
       out.string()});
  const Json streams = Json::parse(ran({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                        "stream=r_frame_rate,avg_frame_rate,nb_read_packets,duration", "-of", "json",
                                        out.string()}),
                                   nullptr, false);
  ASSERT_TRUE(streams.contains("streams") && !streams["streams"].empty()) << streams.dump();
  const Json& v = streams["streams"][0];
  EXPECT_EQ(v.value("r_frame_rate", ""), "30/1");
  EXPECT_EQ(v.value("avg_frame_rate", ""), "30/1");
  EXPECT_EQ(std::atoll(v.value("nb_read_packets", "0").c_str()), frames);
  EXPECT_NEAR(std::atof(v.value("duration", "0").c_str()), double(frames) / 30, 1e-3);
  // Every step a frame: no frame stands apart from the next by more than one.
  const auto r = peer::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
                            "csv=p=0", out.string()});
  std::vector<double> t;
  for (size_t at = 0, nl; at < r.out.size(); at = nl + 1) {
    nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > at) t.push_back(std::atof(r.out.substr(at, nl - at).c_str()));
  }
  std::sort(t.begin(), t.end());
  for (size_t k = 1; k < t.size(); ++k) EXPECT_NEAR(t[k] - t[k - 1], 1 / 30.0, 1e-3) << k;
}

}  // namespace
