// Clips whose frames come sparser than the rate their file states (a screen
// recording, a camera that dropped frames, a clip thinned by a filter), or
// whose file states a container's clock for a rate, through an effect
// renderer and the stabilizer as the pages run them. Each output is held
// against its clip: the rate it comes out at, how long it lasts, its sound,
// and every distinct picture of the clip present at the moment the clip
// shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "peer_tests.h"
#include "peerlib.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using peer::Json;
using peertest::greys;
using peertest::ran;

struct Sparse {
  const char* label;
  const char* name;
  const char* source;   // a lavfi picture at the rate it is captured at
  const char* seconds;
  std::vector<std::string> written;  // the frames kept and their times, the codecs
  const char* stated;   // the rate the file states
  long long num;        // the rate it is read at, frames per second
  long long frames;     // the frames the file holds
  bool held = false;    // read as a clip of constant rate, its pictures held on the grid
};
// 15 fps keeping one frame in seven, in Matroska (18 frames over 8 s); 60
// fps keeping one second in four (120 frames over 5 s); a screen recording
// in WebM as browsers write one, captured at 30 fps, a frame kept only when
// the screen changed (about one in seven, 39 frames over 8 s), each stamped
// up to 28 ms late on the clock the file states, a thousand ticks a second.
std::vector<std::string> h264_keeping(const std::string& keep) {
  return {"-vf",     "select='" + keep + "'", "-fps_mode", "vfr", "-pix_fmt", "yuv420p", "-c:v", "libx264",
          "-preset", "ultrafast",            "-c:a",      "aac"};
}
const Sparse kClips[] = {
    {"one_frame_in_seven_at_15", "ralo.mkv", "testsrc2=size=160x90:rate=15", "8.4", h264_keeping("not(mod(n,7))"), "15/1", 15, 18},
    {"one_second_in_four_at_60", "lacunas.mp4", "testsrc2=size=160x90:rate=60", "5", h264_keeping("lt(mod(t,4),1)"), "60/1", 60, 120},
    {"a_screen_recording_on_a_clock",
     "tela.webm",
     "testsrc2=size=160x90:rate=30",
     "8",
     {"-vf", "select='lt(random(0),0.15)',settb=1/1000,setpts='PTS+floor(random(0)*29)'", "-fps_mode", "passthrough", "-r",
      "1000", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"},
     "1000/1",
     30,
     39,
     true},
};
void PrintTo(const Sparse& s, std::ostream* os) { *os << s.name; }

// The clips and outputs of the whole file, in one folder.
class Folder : public peertest::RenderFolder {
 public:
  // The clip, with a tone as long as its picture's source.
  fs::path clip(const Sparse& s) {
    std::vector<std::string> args{"-f", "lavfi", "-i", s.source, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                  "-t", s.seconds};
    args.insert(args.end(), s.written.begin(), s.written.end());
    const fs::path made = peertest::made_by_ffmpeg(args, dir() / s.name);
    const auto stated = peer::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate",
                                   "-of", "csv=p=0", made.string()});
    EXPECT_EQ(stated.out, std::string(s.stated) + "\n") << s.name;
    return made;
  }
  // Every frame of the clip's capture, none left out, losslessly.
  fs::path capture(const Sparse& s) {
    return peertest::made_by_ffmpeg({"-f", "lavfi", "-i", s.source, "-t", s.seconds, "-c:v", "ffv1"},
                                    dir() / (std::string(s.name) + ".captura.mkv"));
  }
};
Folder* folder = nullptr;

class SparseClips : public ::testing::TestWithParam<Sparse> {
 protected:
  static void SetUpTestSuite() { folder = new Folder(); }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
};

// When each distinct picture of a file first shows, in seconds from its
// first frame: ffmpeg's mpdecimate drops every frame that repeats the one
// before it.
std::vector<double> distinct_times(const fs::path& file) {
  std::string err;
  ran({"ffmpeg", "-v", "info", "-nostdin", "-i", file.string(), "-map", "0:v:0", "-vf", "mpdecimate,showinfo",
       "-fps_mode", "passthrough", "-f", "null", "-"},
      &err);
  std::vector<double> t;
  for (size_t at = err.find("pts_time:"); at != std::string::npos; at = err.find("pts_time:", at + 9))
    t.push_back(std::atof(err.c_str() + at + 9));
  for (size_t k = t.size(); k-- > 0;) t[k] -= t[0];
  return t;
}

struct Stream {
  std::string rate;
  double video = 0, audio = -1;  // seconds; -1: no sound
  long long frames = 0;
};
Stream streams(const fs::path& file) {
  const Json j = Json::parse(ran({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                  "stream=codec_type,r_frame_rate,duration,nb_read_packets", "-of", "json", file.string()}),
                             nullptr, false);
  Stream s;
  for (const auto& st : j.value("streams", Json::array())) {
    const double seconds = std::atof(st.value("duration", "0").c_str());
    if (st.value("codec_type", "") == "video" && s.rate.empty()) {
      s.rate = st.value("r_frame_rate", "");
      s.video = seconds;
      s.frames = std::atoll(st.value("nb_read_packets", "0").c_str());
    } else if (st.value("codec_type", "") == "audio" && s.audio < 0) {
      s.audio = seconds;
    }
  }
  return s;
}

// How long a file's picture lasts: from its first frame to the end of its
// last, as ffprobe's decoder gives them (a frame without a duration, as a
// WebM's, ends where it starts).
double lasts(const fs::path& file) {
  const std::string rows = ran({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "frame=best_effort_timestamp_time,pkt_duration_time", "-of", "csv=p=0", file.string()});
  double first = -1, last = 0;
  for (size_t at = 0, nl; at < rows.size(); at = nl + 1) {
    nl = rows.find('\n', at);
    if (nl == std::string::npos) nl = rows.size();
    double start = 0, duration = 0;
    if (std::sscanf(rows.c_str() + at, "%lf,%lf", &start, &duration) < 1) continue;
    if (first < 0) first = start;
    last = start + duration;
  }
  return last - first;
}

// Which frame of `frames` a picture is: the nearest.
size_t nearest(const std::string& picture, const std::vector<std::string>& frames) {
  auto off = [&](const std::string& f) {
    double s = 0;
    for (size_t i = 0; i < f.size() && i < picture.size(); ++i) s += std::abs(int(uint8_t(f[i])) - int(uint8_t(picture[i])));
    return s;
  };
  size_t best = 0;
  for (size_t k = 1; k < frames.size(); ++k)
    if (off(frames[k]) < off(frames[best])) best = k;
  return best;
}
// Which of the capture's frames each frame of a file shows.
std::vector<size_t> captured_as(const fs::path& file, const std::vector<std::string>& capture) {
  std::vector<size_t> at;
  for (const auto& picture : greys(file)) at.push_back(nearest(picture, capture));
  return at;
}

// Which of the capture's frames each frame of an output of `frames` frames at
// the clip's rate should show: the last of the clip's frames taken by the
// capture's frame n from the first one's (a capture's clock stamps a frame
// up to most of a step late: it stays in its step, where the nearest step
// may be the next frame's).
std::vector<size_t> held_as(const std::vector<size_t>& kept, size_t frames) {
  std::vector<size_t> at;
  size_t k = 0;
  for (size_t n = 0; n < frames; ++n) {
    while (k + 1 < kept.size() && kept[k + 1] - kept[0] <= n) ++k;
    at.push_back(kept[k]);
  }
  return at;
}

// The effect renderer reads the clip at its stated rate by time, each frame
// held until the next: every frame of the clip shows in the output, on the
// frame of that rate it was taken in (a capture's clock stamps a frame up to
// most of a step late: it stays in its step, where the nearest step may be
// the next frame's), and picture and sound last as long as the clip.
TEST_P(SparseClips, an_effect_render_keeps_the_stated_rate_and_every_frame_at_its_time) {
  const Sparse& s = GetParam();
  const fs::path clip = folder->clip(s);
  const auto own = distinct_times(clip);
  ASSERT_EQ((long long)own.size(), s.frames);
  const std::string renderer = (fs::path(VRN_FX_PACKAGES) / "tessaro" / "tsrender").string();

  const Json info = Json::parse(ran({renderer, "info", clip.string()}), nullptr, false);
  EXPECT_EQ(info.value("fps", 0.0), double(s.num)) << info.dump();
  EXPECT_EQ(info.value("clip_frames", 0LL), s.frames) << info.dump();

  const fs::path params = folder->dir() / (std::string(s.name) + ".json");
  vrn::test::write_text(params, R"({"format":"ovl-tessaro-preset","version":1,"intensity":0})");
  const fs::path out = folder->dir() / (std::string(s.name) + ".efeito.mp4");
  ran({renderer, "render", clip.string(), "--params", params.string(), "--out", out.string(), "--format", "mp4"});
  const Stream o = streams(out);
  const double frame = 1.0 / double(s.num);
  EXPECT_EQ(o.rate, std::to_string(s.num) + "/1");
  EXPECT_NEAR(o.video, lasts(clip), frame);
  EXPECT_NEAR(o.audio, o.video, 0.05);
  EXPECT_EQ(distinct_times(out).size(), own.size());
  // Which frame of the capture each frame shows, by its picture: the
  // output's frame n shows the last of the clip's frames taken by the
  // capture's frame n from the first one's.
  const auto capture = greys(folder->capture(s));
  const auto kept = captured_as(clip, capture);
  ASSERT_EQ((long long)kept.size(), s.frames);
  const auto rendered = captured_as(out, capture);
  const auto held = held_as(kept, rendered.size());
  for (size_t n = 0; n < rendered.size(); ++n) EXPECT_EQ(rendered[n], held[n]) << "frame " << n;
}

// The stabilizer keeps the clip's frames and their times: the whole clip
// rendered is one frame out for each frame in, each at its moment, as long
// as the clip; and a preview of frame n is frame n. A clip held on a grid
// is a clip of constant rate: its movie runs at that rate, each picture in
// the step it was taken in, as the effect renders show it, and a preview
// of frame n (from a stretch that starts there too) shows the picture of
// step n.
TEST_P(SparseClips, the_stabilizer_keeps_every_frame_at_its_time_and_previews_each_by_its_number) {
  const Sparse& s = GetParam();
  const fs::path clip = folder->clip(s);
  const auto own = distinct_times(clip);
  ASSERT_EQ((long long)own.size(), s.frames);
  const std::string szrender = (fs::path(VRN_STABILIZER_PAYLOAD) / "szrender").string();

  const Json info = Json::parse(ran({szrender, "info", clip.string()}), nullptr, false);
  EXPECT_EQ(info.value("fps", 0.0), double(s.num)) << info.dump();
  const long long frames = info.value("frames", 0LL);
  if (s.held)
    EXPECT_NEAR(double(frames), lasts(clip) * double(s.num), 1.0) << info.dump();
  else
    EXPECT_EQ(frames, s.frames) << info.dump();
  EXPECT_EQ(info.contains("times"), !s.held) << info.dump();

  const std::string name = s.name, to = std::to_string(frames);
  const fs::path params = folder->dir() / (name + ".sz.json"), plan = folder->dir() / (name + ".plano.json");
  vrn::test::write_text(params, R"({"format":"ovl-stabilizer-params","version":1})");
  ran({szrender, "plan", clip.string(), "--from", "0", "--to", to, "--params", params.string(), "--out", plan.string()});
  const fs::path out = folder->dir() / (name + ".estavel.mov");
  ran({szrender, "render", clip.string(), "--from", "0", "--to", to, "--params", params.string(), "--plan", plan.string(),
       "--out", out.string()});
  const Stream o = streams(out);
  EXPECT_EQ(o.frames, frames);
  EXPECT_NEAR(lasts(out), lasts(clip), 1.0 / double(s.num));
  // Its timecode counts at the clip's rate, one of its frames a frame.
  const std::string timecode = ran({"ffprobe", "-v", "error", "-select_streams", "d:0", "-show_entries",
                                    "stream=codec_tag_string,avg_frame_rate", "-of", "csv=p=0", out.string()});
  long long tn = 0, td = 0;
  ASSERT_EQ(std::sscanf(timecode.c_str(), "tmcd,%lld/%lld", &tn, &td), 2) << timecode;
  EXPECT_EQ(tn, s.num * td) << timecode;
  EXPECT_NEAR(o.audio, o.video, 0.05);
  if (s.held) {
    EXPECT_EQ(o.rate, std::to_string(s.num) + "/1");
    const auto capture = greys(folder->capture(s));
    const auto held = held_as(captured_as(clip, capture), size_t(frames));
    const auto rendered = captured_as(out, capture);
    ASSERT_EQ(rendered.size(), held.size());
    for (size_t n = 0; n < held.size(); ++n) EXPECT_EQ(rendered[n], held[n]) << "frame " << n;
    for (long long n : {1LL, frames / 2, frames - 1}) {
      const fs::path jpg = folder->dir() / (name + ".quadro" + std::to_string(n) + ".jpg");
      const fs::path part = folder->dir() / (name + ".plano" + std::to_string(n) + ".json");
      ran({szrender, "plan", clip.string(), "--from", std::to_string(std::min(n, frames - 2)), "--to", to, "--params",
           params.string(), "--out", part.string()});
      ran({szrender, "preview", clip.string(), "--frame", std::to_string(n), "--plan", part.string(), "--original", "--maxw",
           "160", "--out", jpg.string()});
      const auto picture = greys(jpg);
      ASSERT_EQ(picture.size(), 1u);
      EXPECT_EQ(nearest(picture[0], capture), held[size_t(n)]) << "preview of frame " << n;
    }
    return;
  }
  const auto shown = distinct_times(out);
  ASSERT_EQ(shown.size(), own.size());
  for (size_t k = 0; k < own.size(); ++k) EXPECT_NEAR(shown[k], own[k], 1e-3) << "frame " << k;

  const auto source = greys(clip);
  ASSERT_EQ((long long)source.size(), s.frames);
  for (long long n : {1LL, s.frames / 2, s.frames - 1}) {
    const fs::path jpg = folder->dir() / (name + ".quadro" + std::to_string(n) + ".jpg");
    ran({szrender, "preview", clip.string(), "--frame", std::to_string(n), "--plan", plan.string(), "--original", "--maxw",
         "160", "--out", jpg.string()});
    const auto picture = greys(jpg);
    ASSERT_EQ(picture.size(), 1u);
    EXPECT_EQ(nearest(picture[0], source), size_t(n)) << "preview of frame " << n;
  }
}

// A time-lapse keeps its rate, below one a second, and its length through
// the stabilizer; a timecode cannot count its frames (it counts whole frames
// a second), so its movie carries none rather than one that runs at another
// speed than its picture.
TEST(TimeLapse, the_stabilizer_renders_it_whole_without_a_timecode) {
  peertest::RenderFolder folder;
  const fs::path clip =
      peertest::made_by_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=1/2", "-frames:v", "10", "-pix_fmt",
                                "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"},
                               folder.dir() / "lapso.mp4");
  const std::string szrender = (fs::path(VRN_STABILIZER_PAYLOAD) / "szrender").string();
  const Json info = Json::parse(ran({szrender, "info", clip.string()}), nullptr, false);
  EXPECT_EQ(info.value("fps", 0.0), 0.5) << info.dump();
  EXPECT_EQ(info.value("frames", 0LL), 10) << info.dump();
  const fs::path params = folder.dir() / "sz.json", out = folder.dir() / "lapso.estavel.mov";
  vrn::test::write_text(params, R"({"format":"ovl-stabilizer-params","version":1})");
  const std::string said = ran({szrender, "render", clip.string(), "--from", "0", "--to", "10", "--params", params.string(),
                                "--out", out.string()});
  EXPECT_NE(said.find("done"), std::string::npos) << said;
  const Stream o = streams(out);
  EXPECT_EQ(o.frames, 10);
  EXPECT_NEAR(lasts(out), 20.0, 1e-3);
  EXPECT_EQ(ran({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out.string()}),
            "video\n");
}

INSTANTIATE_TEST_SUITE_P(peers, SparseClips, ::testing::ValuesIn(kClips), [](const auto& info) {
  return std::string(info.param.label);
});

}  // namespace
