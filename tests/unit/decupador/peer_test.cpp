// The analyser peer measures real clips: camera motion and its class, hard
// cuts and shots, solid frames, and writes the files the launcher serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "clips.h"
#include "main/helpers.h"
#include "platform/process.h"
#include "test_support.h"

namespace vrn {
namespace {

using test::Clip;
namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
};

Ran run(const std::vector<std::string>& argv) {
  std::string err;
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;
  auto child = platform::spawn(argv, opts, &err);
  if (!child) return {-1, err};
  Ran r;
  r.out = child->read_all();
  r.code = child->wait();
  return r;
}

class DcPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    for (auto [kind, name] : std::vector<std::pair<Clip, std::string>>{
             {Clip::Pan, "pan.mp4"}, {Clip::Shaky, "shaky.mp4"}, {Clip::Cut, "cut.mp4"},
             {Clip::Black, "black.mp4"}, {Clip::Ntsc, "ntsc.mov"}})
      test::make_clip(kind, dir_->path() / name);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Analyses one clip with the launcher's arguments; the analysis as JSON.
  static Json analyse(const std::string& clip, const std::string& tag, Ran* run_out = nullptr) {
    const fs::path d = dir_->path() / "out";
    fs::create_directories(d);
    Ran r = run({VRN_DCANALYZE, "analyze", (dir_->path() / clip).string(), "--out", (d / (tag + ".json")).string(), "--every",
                 "6", "--poster", (d / (tag + ".png")).string(), "--thumbs", (d / tag).string(), "--thumbw", "360",
                 "--thumbstep", "2", "--proxy", (d / (tag + ".mp4")).string(), "--proxyw", "640", "--scene",
                 std::string(VRN_DC_PACKAGE) + "/scene.bin"});
    if (run_out) *run_out = r;
    EXPECT_EQ(r.code, 0) << r.out;
    auto text = read_file(d / (tag + ".json"));
    if (!text) return Json();
    return Json::parse(*text);
  }
  static test::TempDir* dir_;
};
test::TempDir* DcPeer::dir_ = nullptr;

TEST_F(DcPeer, measures_camera_motion_cuts_and_solid_frames) {
  // A window moving right over a still picture: the content moves left, by
  // 2 of 160 pixels a frame, and nothing else moves.
  Json pan = analyse("pan.mp4", "pan");
  ASSERT_TRUE(pan.is_object());
  ASSERT_GE(pan["samples"].size(), 8u);
  for (const auto& s : pan["samples"]) {
    EXPECT_NEAR(s["mv"][0].get<double>(), -2.0 / 160, 0.002) << s.dump();
    EXPECT_NEAR(s["mv"][1].get<double>(), 0, 0.002) << s.dump();
    EXPECT_EQ(s["mc"], "pan") << s.dump();
    EXPECT_EQ(s["fl"].get<int>() & (16 | 32), 0) << s.dump();  // neither shaky nor a cut
  }

  Json shaky = analyse("shaky.mp4", "shaky");
  int shaky_flags = 0;
  for (const auto& s : shaky["samples"]) {
    EXPECT_EQ(s["mc"], "handheld") << s.dump();
    shaky_flags += (s["fl"].get<int>() & 16) ? 1 : 0;
  }
  EXPECT_GE(shaky_flags, int(shaky["samples"].size()) / 2);

  // The picture changes at frame 50: the first sample after it (54) opens shot 1.
  Json cut = analyse("cut.mp4", "cut");
  for (const auto& s : cut["samples"]) {
    const int64_t f = s["f"];
    EXPECT_EQ(s["sc"], f < 50 ? 0 : 1) << s.dump();
    EXPECT_EQ((s["fl"].get<int>() & 32) != 0, f == 54) << s.dump();
  }

  Json black = analyse("black.mp4", "black");
  ASSERT_FALSE(black["samples"].empty());
  for (const auto& s : black["samples"]) {
    EXPECT_EQ(s["fl"].get<int>() & 2, 2) << s.dump();  // solid
    EXPECT_EQ(s["mc"], "static");
    EXPECT_EQ(s["h"], "0000000000000000");
  }
}

TEST_F(DcPeer, writes_the_analysis_the_thumbnails_and_a_proxy_with_its_index_first) {
  Ran r;
  Json a = analyse("pan.mp4", "files", &r);
  // The time base as the file states it, and the audio.
  EXPECT_EQ(a["fpsNum"], 25);
  EXPECT_EQ(a["fpsDen"], 1);
  EXPECT_EQ(a["frames"], 50);
  EXPECT_EQ(a["width"], 160);
  EXPECT_EQ(a["audio"], 1);
  EXPECT_EQ(a["audioRate"], 48000);
  EXPECT_EQ(a["every"], 6);
  EXPECT_EQ(a["thumbStep"], 2);
  EXPECT_FALSE(a.contains("timecode"));
  const size_t n = a["samples"].size();
  ASSERT_EQ(n, 9u);  // frames 0, 6, ..., 48
  for (size_t i = 0; i < n; ++i) {
    const auto& s = a["samples"][i];
    EXPECT_EQ(s["f"], int64_t(i) * 6);
    ASSERT_EQ(s["m"].size(), 9u);
    for (const auto& m : s["m"]) EXPECT_TRUE(m.get<double>() >= 0 && m.get<double>() <= 100) << s.dump();
    EXPECT_EQ(s["h"].get<std::string>().size(), 16u);
  }
  // One scene vector per second of footage, 512 signed bytes each.
  ASSERT_EQ(a["scene"]["e"].size(), n);
  int vectors = 0;
  for (const auto& e : a["scene"]["e"])
    if (!e.is_null()) {
      ++vectors;
      EXPECT_EQ(e.get<std::string>().size(), 684u);  // base64 of 512 bytes
    }
  EXPECT_EQ(vectors, 2);
  // "progress <done> <total>" per sample.
  EXPECT_NE(r.out.find("progress 1 9\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("progress 9 9\n"), std::string::npos) << r.out;

  const fs::path d = dir_->path() / "out";
  std::vector<std::string> thumbs;
  for (const auto& e : fs::directory_iterator(d / "files")) thumbs.push_back(e.path().filename().string());
  std::sort(thumbs.begin(), thumbs.end());
  EXPECT_EQ(thumbs, (std::vector<std::string>{"000000.jpg", "000002.jpg", "000004.jpg", "000006.jpg", "000008.jpg"}));
  EXPECT_TRUE(fs::file_size(d / "files.png") > 0);

  Ran probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of", "csv=p=0",
                   (d / "files.mp4").string()});
  EXPECT_EQ(probe.out, "h264,640\naac\n");
  // Fast start: the index comes before the media data.
  auto bytes = read_file(d / "files.mp4").value_or("");
  ASSERT_NE(bytes.find("moov"), std::string::npos);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));

  // The same clip always gives the same analysis.
  analyse("pan.mp4", "again");
  EXPECT_EQ(read_file(d / "again.json"), read_file(d / "files.json"));
}

TEST_F(DcPeer, reads_the_time_base_and_timecode_of_an_ntsc_clip_without_audio) {
  Json a = analyse("ntsc.mov", "ntsc");
  EXPECT_EQ(a["fpsNum"], 30000);
  EXPECT_EQ(a["fpsDen"], 1001);
  EXPECT_NEAR(a["fps"].get<double>(), 29.97003, 1e-6);
  EXPECT_EQ(a["timecode"], "00:10:00;00");
  EXPECT_EQ(a["audio"], 0);
  EXPECT_FALSE(a.contains("audioRate"));
}

TEST_F(DcPeer, frame_writes_the_asked_frame_or_an_error_line) {
  const fs::path d = dir_->path();
  Ran ok = run({VRN_DCANALYZE, "frame", (d / "cut.mp4").string(), "--frame", "60", "--out",
                (d / "f60.jpg").string(), "--maxw", "120"});
  EXPECT_EQ(ok.code, 0) << ok.out;
  Ran probe = run({"ffprobe", "-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", (d / "f60.jpg").string()});
  EXPECT_EQ(probe.out, "120\n");
  Ran past = run({VRN_DCANALYZE, "frame", (d / "cut.mp4").string(), "--frame", "500", "--out",
                  (d / "f500.jpg").string(), "--maxw", "120"});
  EXPECT_EQ(past.code, 1);
  EXPECT_EQ(past.out.rfind("error ", 0), 0u) << past.out;
  Ran missing = run({VRN_DCANALYZE, "analyze", (d / "nada.mp4").string(), "--out", (d / "nada.json").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out.rfind("error ", 0), 0u) << missing.out;
  EXPECT_FALSE(fs::exists(d / "nada.json"));
}

// Every frame of a picture file as 64x36 grey bytes.
std::vector<std::string> greys(const fs::path& file) {
  Ran r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-vf", "scale=64:36,format=gray", "-fps_mode",
               "passthrough", "-f", "rawvideo", "-"});
  EXPECT_EQ(r.code, 0) << file;
  std::vector<std::string> frames;
  for (size_t at = 0; at + 64 * 36 <= r.out.size(); at += 64 * 36) frames.push_back(r.out.substr(at, 64 * 36));
  return frames;
}
double difference(const std::string& a, const std::string& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
  return s / double(a.size());
}

// Clips as phones make them: stored on their side with a tag that turns them
// upright, and of two rates joined (2 s at 30 fps, then 3 s at 15 fps, 105
// frames). Each is described as it is shown, the second with its frames'
// times; its scene vectors come one per second of its own time, and a frame
// asked for by number is that frame.
TEST_F(DcPeer, phone_clips_are_described_as_shown_and_at_their_frames_own_times) {
  const fs::path d = dir_->path();
  auto ffmpeg = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y", "-nostdin"});
    Ran r = run(args);
    ASSERT_EQ(r.code, 0) << r.out;
  };
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", (d / "deitado.mp4").string()});
  ffmpeg({"-i", (d / "deitado.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", (d / "em pé.mp4").string()});
  std::string list;
  for (auto [rate, seconds] : {std::pair{30, 2}, std::pair{15, 3}}) {
    const fs::path part = d / ("parte" + std::to_string(rate) + ".mp4");
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=" + std::to_string(rate), "-t", std::to_string(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", part.string()});
    list += "file '" + part.string() + "'\n";
  }
  test::write_text(d / "partes.txt", list);
  ffmpeg({"-f", "concat", "-safe", "0", "-i", (d / "partes.txt").string(), "-c", "copy", (d / "celular.mp4").string()});

  Json up = analyse("em pé.mp4", "em-pe");
  EXPECT_EQ(up["width"], 180);
  EXPECT_EQ(up["height"], 320);
  EXPECT_FALSE(up.contains("times"));
  Ran poster = run({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                    (d / "out" / "em-pe.png").string()});
  EXPECT_EQ(poster.out, "180,320\n");

  Json phone = analyse("celular.mp4", "celular");
  EXPECT_EQ(phone["width"], 320);
  EXPECT_EQ(phone["fpsNum"], 30);
  EXPECT_EQ(phone["fpsDen"], 1);
  EXPECT_EQ(phone["frames"], 105);
  ASSERT_EQ(phone["times"].size(), 106u);
  EXPECT_EQ(phone["times"][60], 2.0);
  EXPECT_NEAR(phone["times"][80].get<double>(), 2 + 20 / 15.0, 1e-6);
  EXPECT_EQ(phone["times"][105], 5.0);
  int vectors = 0;
  for (const auto& e : phone["scene"]["e"]) vectors += e.is_null() ? 0 : 1;
  EXPECT_EQ(vectors, 5);

  const auto source = greys(d / "celular.mp4");
  ASSERT_EQ(source.size(), 105u);
  for (int n : {0, 45, 70, 80, 104}) {
    const fs::path jpg = d / ("celular-" + std::to_string(n) + ".jpg");
    Ran r = run({VRN_DCANALYZE, "frame", (d / "celular.mp4").string(), "--frame", std::to_string(n), "--out", jpg.string(),
                 "--maxw", "320"});
    ASSERT_EQ(r.code, 0) << r.out;
    const auto shown = greys(jpg);
    ASSERT_EQ(shown.size(), 1u);
    const double own = difference(shown[0], source[size_t(n)]);
    for (int other : {n - 1, n + 1})
      if (other >= 0 && other < 105) EXPECT_LT(own, 0.5 * difference(shown[0], source[size_t(other)])) << n << " " << other;
  }
  Ran past = run({VRN_DCANALYZE, "frame", (d / "celular.mp4").string(), "--frame", "105", "--out",
                  (d / "celular-past.jpg").string(), "--maxw", "320"});
  EXPECT_EQ(past.code, 1) << past.out;
}

// Frames sparser than the rate the file states (a screen recording, a clip
// thinned by a frame-selecting filter): 15 fps with one frame in seven kept
// (Matroska) and 60 fps with one second in four kept. Each is described at
// the rate its file states, with every frame and its own time, and its
// length counted at that rate is its file's; the proxy holds each frame
// once, at its own time. A screen recording in WebM, whose file states a
// clock of a thousand ticks a second (captured at 30 fps, a frame kept only
// when the screen changed, each stamped up to 28 ms late), is described as
// every tool reads it: at the rate it was captured at, constant, each
// picture held on its grid for as long as it shows, and its proxy so too,
// never repeated up to the rate the file states (a clock's thousand a
// second).
TEST_F(DcPeer, a_clip_whose_frames_come_sparser_than_its_rate_is_described_at_the_rate_its_file_states) {
  const fs::path d = dir_->path();
  struct Case {
    std::string name, rate, seconds;
    std::vector<std::string> written;  // the frames kept and their times, the codec
    long long num, frames;
    bool held = false;  // read on its grid: its frames are the grid's steps
  } cases[] = {
      {"ralo.mkv", "15", "8.4", {"-vf", "select='not(mod(n,7))'", "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast"}, 15, 18},
      {"lacunas.mp4", "60", "5", {"-vf", "select='lt(mod(t,4),1)'", "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast"}, 60, 120},
      {"tela.webm",
       "30",
       "8",
       {"-vf", "select='lt(random(0),0.15)',settb=1/1000,setpts='PTS+floor(random(0)*29)'", "-fps_mode", "passthrough",
        "-r", "1000", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"},
       30,
       39,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-nostdin", "-f", "lavfi", "-i",
                                  "testsrc2=size=160x90:rate=" + c.rate, "-t", c.seconds, "-pix_fmt", "yuv420p"};
    argv.insert(argv.end(), c.written.begin(), c.written.end());
    argv.push_back((d / c.name).string());
    Ran made = run(argv);
    ASSERT_EQ(made.code, 0) << made.out;
    // When each frame starts as ffprobe's decoder gives it, and how long the
    // file says it lasts.
    Ran shown = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "frame=best_effort_timestamp_time", "-of", "csv=p=0", (d / c.name).string()});
    std::vector<double> starts;
    for (size_t at = 0, nl; at < shown.out.size(); at = nl + 1) {
      nl = shown.out.find('\n', at);
      if (nl == std::string::npos) nl = shown.out.size();
      if (nl > at) starts.push_back(std::atof(shown.out.substr(at, nl - at).c_str()));
    }
    ASSERT_EQ((long long)starts.size(), c.frames);
    const double lasts = std::atof(run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                        (d / c.name).string()})
                                       .out.c_str());

    Json a = analyse(c.name, c.name);
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["fpsNum"], c.num);
    EXPECT_EQ(a["fpsDen"], 1);
    EXPECT_EQ(a["fps"], double(c.num));
    const Ran proxy = run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_packets,r_frame_rate", "-of", "csv=p=0", (d / "out" / (c.name + ".mp4")).string()});
    if (c.held) {
      // From the first picture's step to the end of the last one's, as
      // long as its file within a frame, at a constant rate.
      const long long steps = a["frames"].get<long long>();
      EXPECT_NEAR(double(steps), (lasts - starts[0]) * double(c.num), 1.0) << lasts << " s";
      EXPECT_FALSE(a.contains("times"));
      EXPECT_EQ(proxy.out, std::to_string(c.num) + "/1," + std::to_string(steps) + "\n");
      continue;
    }
    EXPECT_EQ(a["frames"], c.frames);
    ASSERT_EQ(a["times"].size(), size_t(c.frames + 1));
    for (size_t k = 0; k < starts.size(); ++k)
      EXPECT_NEAR(a["times"][k].get<double>(), starts[k] - starts[0], 1e-3) << k;
    // Counted at its rate as the editors conform it, the clip is as long as
    // its file, within a frame.
    const long long at_rate = std::llround(a["times"][size_t(c.frames)].get<double>() * double(c.num));
    EXPECT_NEAR(double(at_rate), lasts * double(c.num), 1.0) << lasts << " s";
    EXPECT_EQ(proxy.out.substr(proxy.out.find(',') + 1), std::to_string(c.frames) + "\n");
  }
}

// What the page shows under a clip that could not be analysed: one short
// Portuguese sentence that names the file by its name, never the decoder's
// English or the whole path.
TEST_F(DcPeer, error_lines_are_short_sentences_that_name_the_file) {
  const fs::path d = dir_->path() / "errors";
  fs::create_directories(d);
  auto ffmpeg = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y", "-nostdin"});
    Ran r = run(args);
    ASSERT_EQ(r.code, 0);
  };
  test::write_text(d / "notas.mp4", "isto é texto, não vídeo\n");
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:a", "aac", (d / "só som.mp4").string()});
  // Two frames at 0.3 a second (6.7 s), and two at 25: neither gives two samples.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=3/10", "-frames:v", "2", "-c:v", "libx264", "-pix_fmt",
          "yuv420p", (d / "lento.mp4").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-frames:v", "2", "-c:v", "libx264", "-pix_fmt",
          "yuv420p", (d / "dois.mp4").string()});
  fs::create_directories(d / "pasta.mp4");
  const std::string latin1 = "tomada_\xe9.mp4";  // a name that is not UTF-8
  test::write_text(d / latin1, "nada");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notas.mp4", "notas.mp4 não é um vídeo ou está danificado"},
      {"nada.mp4", "não encontrei nada.mp4"},
      {"só som.mp4", "só som.mp4 não tem imagem"},
      {"lento.mp4", "lento.mp4 é curto demais para analisar (2 quadros)"},
      {"dois.mp4", "dois.mp4 é curto demais para analisar (2 quadros)"},
      {"pasta.mp4", "pasta.mp4 é uma pasta, não um vídeo"},
      {latin1, "tomada_\xEF\xBF\xBD.mp4 não é um vídeo ou está danificado"},
  };
  for (const auto& [clip, line] : cases) {
    const fs::path json = d / (clip + ".json");
    Ran r = run({VRN_DCANALYZE, "analyze", (d / clip).string(), "--out", json.string(), "--every", "6", "--poster",
                 (d / (clip + ".png")).string(), "--thumbs", (d / (clip + ".t")).string(), "--proxy",
                 (d / (clip + ".proxy.mp4")).string()});
    EXPECT_EQ(r.code, 1) << clip;
    EXPECT_EQ(r.out, "error " + line + "\n") << clip;
    EXPECT_FALSE(fs::exists(json)) << clip;
  }
  // A time-lapse of a frame every 5 s, and one of 3 frames every 10 s, are
  // analysed at their own rates, as long as they last.
  for (const auto& [name, rate, frames] : {std::tuple{"cinco.mp4", "1/5", 16}, std::tuple{"lapso.mp4", "3/10", 40}}) {
    SCOPED_TRACE(name);
    ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=size=160x90:rate=") + rate, "-frames:v", std::to_string(frames), "-c:v",
            "libx264", "-pix_fmt", "yuv420p", (d / name).string()});
    const fs::path json = d / (std::string(name) + ".json");
    Ran r = run({VRN_DCANALYZE, "analyze", (d / name).string(), "--out", json.string(), "--every", "6"});
    EXPECT_EQ(r.code, 0) << r.out;
    const Json a = Json::parse(read_file(json).value_or("{}"));
    EXPECT_EQ(std::to_string(a.value("fpsNum", 0)) + "/" + std::to_string(a.value("fpsDen", 0)), rate);
    EXPECT_EQ(a.value("frames", 0), frames);
  }
  // One step a frame: two frames make two samples, and the clip is analysed.
  Ran two = run({VRN_DCANALYZE, "analyze", (d / "dois.mp4").string(), "--out", (d / "dois-1.json").string(), "--every", "1"});
  EXPECT_EQ(two.code, 0) << two.out;
  EXPECT_EQ(Json::parse(read_file(d / "dois-1.json").value_or("{}"))["samples"].size(), 2u);

  Ran frame = run({VRN_DCANALYZE, "frame", (d / "notas.mp4").string(), "--frame", "3", "--out", (d / "f.jpg").string(),
                   "--maxw", "120"});
  EXPECT_EQ(frame.out, "error notas.mp4 não é um vídeo ou está danificado\n");
}

}  // namespace
}  // namespace vrn
