// How every peer reads a clip, on clips made by ffmpeg as phones make them:
// tagged to be shown turned, of two rates joined, without sound; and what
// cannot be read, said in the user's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "peer_tests.h"
#include "peerlib_clip.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vrn::test::EnvGuard;
using vrn::test::TempDir;

class PeerClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path at(const std::string& name) { return *dir_ / name; }

  static fs::path make(const std::vector<std::string>& args, const std::string& name) {
    return peertest::made_by_ffmpeg(args, at(name));
  }

  // 640x360 at 30 fps for one second, with sound and a timecode.
  static fs::path plain() {
    return make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=48000", "-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                 "ultrafast", "-c:a", "aac", "-timecode", "01:00:00:00"},
                "plano.mp4");
  }
  static fs::path turned(int degrees) {
    return make({"-i", plain().string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(degrees)},
                "girado " + std::to_string(degrees) + ".mp4");
  }
  // 2 s at 30 fps, then 3 s at 15 fps, joined by the concat demuxer: 105
  // frames, the rate 30/1 as the file states it.
  static fs::path joined() {
    const fs::path a = make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "2", "-pix_fmt", "yuv420p",
                             "-c:v", "libx264", "-preset", "ultrafast"},
                            "parte30.mp4");
    const fs::path b = make({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=15", "-t", "3", "-pix_fmt", "yuv420p",
                             "-c:v", "libx264", "-preset", "ultrafast"},
                            "parte15.mp4");
    vrn::test::write_text(at("lista.txt"), "file '" + a.string() + "'\nfile '" + b.string() + "'\n");
    return make({"-f", "concat", "-safe", "0", "-i", at("lista.txt").string(), "-c", "copy"}, "juntado.mp4");
  }

  // Frames sparser than the rate the file states, as a screen recording or
  // a frame-selecting filter leaves them: at 15 fps, one frame in seven (9
  // frames over 3.8 s), in Matroska, which states the rate as the mean too.
  static fs::path thinned() {
    return make({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=15", "-t", "4.2", "-vf", "select='not(mod(n,7))'",
                 "-fps_mode", "vfr", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"},
                "ralo.mkv");
  }
  // At 60 fps, one second of every four: 120 frames over 5 s.
  static fs::path gapped() {
    return make({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=60", "-t", "5", "-vf", "select='lt(mod(t,4),1)'",
                 "-fps_mode", "vfr", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"},
                "lacunas.mp4");
  }
  // 30 frames 33 ms apart, each up to 10 ms late (0.99 s), in a WebM that
  // states its clock (1000/1) as its rate.
  static fs::path clocked() {
    return make({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-frames:v", "30", "-vf",
                 "settb=1/1000,setpts=N*33+mod(N*7\\,11)", "-fps_mode", "passthrough", "-enc_time_base", "1/1000",
                 "-r", "1000", "-c:v", "libvpx", "-b:v", "200k"},
                "relógio.webm");
  }

  // A screen recording in WebM, as browsers and screen recorders write one:
  // captured at `rate`, a frame kept only when the screen changed (about one
  // in seven), each stamped up to `late` ms after its moment on the clock of
  // a thousand ticks a second the file states as its rate.
  static fs::path captured(int rate, int late, const std::string& name) {
    return make({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=" + std::to_string(rate), "-t", "6", "-vf",
                 "select='lt(random(0),0.15)',settb=1/1000,setpts='PTS+floor(random(0)*" + std::to_string(late + 1) + ")'",
                 "-fps_mode", "passthrough", "-r", "1000", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"},
                name);
  }
  // A time-lapse: one frame every two seconds, 10 frames (20 s).
  static fs::path time_lapse() {
    return make({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=1/2", "-frames:v", "10", "-pix_fmt", "yuv420p", "-c:v",
                 "libx264", "-preset", "ultrafast"},
                "lapso.mp4");
  }

  // When each frame of a clip starts, as ffprobe itself gives its frames'
  // times, from the first frame.
  static std::vector<double> frame_times(const fs::path& clip) {
    auto r = peer::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time",
                        "-of", "csv=p=0", clip.string()});
    std::vector<double> t;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      if (nl > at) t.push_back(std::atof(r.out.substr(at, nl - at).c_str()));
      at = nl + 1;
    }
    for (size_t k = t.size(); k-- > 0;) t[k] -= t[0];
    return t;
  }

  static TempDir* dir_;
};
TempDir* PeerClips::dir_ = nullptr;

TEST_F(PeerClips, a_clip_is_described_as_it_is_shown_and_as_long_as_it_lasts) {
  struct Case {
    fs::path clip;
    int width, height;
    long long frames;
    bool variable;
    double lasts;
  } cases[] = {
      {plain(), 640, 360, 30, false, 1.0},
      {turned(90), 360, 640, 30, false, 1.0},
      {turned(180), 640, 360, 30, false, 1.0},
      {turned(270), 360, 640, 30, false, 1.0},
      {joined(), 640, 360, 105, true, 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip.filename().string());
    peer::ClipFault fault = peer::ClipFault::no_frames;
    const auto read = peer::read_clip(c.clip.string(), {}, &fault);
    ASSERT_TRUE(read) << peer::clip_fault_words(fault);
    EXPECT_EQ(fault, peer::ClipFault::none);
    EXPECT_EQ(read->width, c.width);
    EXPECT_EQ(read->height, c.height);
    EXPECT_EQ(read->coded_width, 640);
    EXPECT_EQ(read->coded_height, 360);
    EXPECT_EQ(read->rate(), "30/1");
    EXPECT_EQ(read->frames, c.frames);
    EXPECT_TRUE(read->counted);
    EXPECT_EQ(read->variable(), c.variable);
    EXPECT_NEAR(read->duration(), c.lasts, 1e-3);
    EXPECT_EQ(read->codec, "h264");
    if (!c.variable) {
      EXPECT_EQ(read->timecode, "01:00:00:00");
      EXPECT_EQ(read->audio_channels, 1);
      EXPECT_EQ(read->audio_rate, 48000);
      EXPECT_TRUE(read->times.empty());
      EXPECT_NEAR(read->time_of(15), 0.5, 1e-9);
      EXPECT_EQ(read->frame_at(0.5), 15);
      continue;
    }
    EXPECT_FALSE(read->audio());
    EXPECT_EQ(read->timecode, "");
    // Every frame starts where ffprobe's decoder puts it, and the frame on
    // screen at any moment is the one that started last.
    const auto shown = frame_times(c.clip);
    ASSERT_EQ(shown.size(), 105u);
    ASSERT_EQ(read->times.size(), 106u);
    for (size_t k = 0; k < shown.size(); ++k) EXPECT_NEAR(read->time_of((long long)k), shown[k], 1e-4) << k;
    EXPECT_NEAR(read->time_of(60), 2.0, 1e-4);
    EXPECT_NEAR(read->time_of(80), 2.0 + 20 / 15.0, 1e-4);
    EXPECT_EQ(read->frame_at(2.0), 60);
    EXPECT_EQ(read->frame_at(2.5), 67);
    EXPECT_EQ(read->frame_at(1.999), 59);
    EXPECT_EQ(read->frame_at(-1), 0);
    EXPECT_EQ(read->frame_at(99), 104);
  }
}

// A rate a camera could have written is the clip's however sparse its frames
// come: the clip is read on that rate's grid with every frame at its own
// time, as long as it lasts. Only a container's clock gives way to the
// common rate nearest the frames' own. A quick look reads each as a full
// reading does.
TEST_F(PeerClips, a_rate_a_camera_writes_is_kept_however_sparse_the_frames) {
  struct Case {
    fs::path clip;
    std::string stated, rate;
    long long frames;
    double lasts;
  } cases[] = {
      {thinned(), "15/1", "15/1", 9, 8 * 7 / 15.0 + 1 / 15.0},
      {gapped(), "60/1", "60/1", 120, 5.0},
  };
  peer::ClipReading quick;
  quick.count = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip.filename().string());
    const auto stated = peer::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=r_frame_rate", "-of", "csv=p=0", c.clip.string()});
    ASSERT_EQ(stated.out, c.stated + "\n");
    const auto shown = frame_times(c.clip);
    ASSERT_EQ((long long)shown.size(), c.frames);
    for (const auto& how : {peer::ClipReading{}, quick}) {
      SCOPED_TRACE(how.count ? "counted" : "quick look");
      const auto read = peer::read_clip(c.clip.string(), how);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->rate(), c.rate);
      EXPECT_EQ(read->frames, c.frames);
      ASSERT_TRUE(read->variable());
      EXPECT_NEAR(read->duration(), c.lasts, 0.011);
      for (size_t k = 0; k < shown.size(); ++k) {
        EXPECT_NEAR(read->time_of((long long)k), shown[k], 1e-4) << k;
        EXPECT_EQ(read->frame_at(shown[k]), (long long)k);
      }
    }
  }
  // The frame on screen in a gap is the last one before it.
  const auto gaps = peer::read_clip(gapped().string());
  ASSERT_TRUE(gaps);
  EXPECT_EQ(gaps->frame_at(2.5), 59);
  EXPECT_EQ(gaps->frame_at(4.0), 60);
}

// A file that states a container's clock (WebM's 1000/1) is read on a
// grid, never at a rate its stamps' noise happens to fit: the rate its
// pictures were captured at where they sit on a camera's grid a few
// milliseconds off (a screen recorder's), else a whole rate a browser
// records at, the same for every recording one page made (VP8 and VP9, with
// and without Opus, 10 s and 30 s, a slide show): 30, as the page asked.
// Such a clip is a clip of constant rate: its frames are the grid's steps,
// from the first picture's to the end of the last one's, each picture in
// the step it was taken in; a capture's every picture has a step of its own
// however late its clock stamped it, and a browser's every picture that
// lasts a step or longer. A time-lapse's rate below one a second stays its
// own.
TEST_F(PeerClips, a_clip_on_a_containers_clock_is_read_at_the_rate_it_was_captured_at) {
  struct Case {
    fs::path clip;
    std::string rate;
    bool held, captured;  // a capture's pictures, one a step of its rate
  } cases[] = {
      {captured(30, 28, "tela30.webm"), "30/1", true, true},
      {captured(60, 8, "tela60.webm"), "60/1", true, true},
      {captured(24, 25, "tela24.webm"), "24/1", true, true},
      {clocked(), "30/1", true, true},
      {fs::path(VRN_BROWSER_CLIPS) / "pagina-vp8.webm", "30/1", true, false},
      {fs::path(VRN_BROWSER_CLIPS) / "pagina-vp8-opus.webm", "30/1", true, false},
      {fs::path(VRN_BROWSER_CLIPS) / "pagina-vp9.webm", "30/1", true, false},
      {fs::path(VRN_BROWSER_CLIPS) / "pagina-vp9-opus.webm", "30/1", true, false},
      {fs::path(VRN_BROWSER_CLIPS) / "pagina-vp8-30s.webm", "30/1", true, false},
      {fs::path(VRN_BROWSER_CLIPS) / "apresentacao.webm", "30/1", true, false},
      {time_lapse(), "1/2", false, true},
  };
  peer::ClipReading quick;
  quick.count = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip.filename().string());
    const auto stated = peer::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=r_frame_rate", "-of", "csv=p=0", c.clip.string()});
    ASSERT_EQ(stated.out, (c.held ? "1000/1" : c.rate) + "\n");
    const auto shown = frame_times(c.clip);
    for (const auto& how : {peer::ClipReading{}, quick}) {
      SCOPED_TRACE(how.count ? "counted" : "quick look");
      const auto read = peer::read_clip(c.clip.string(), how);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->rate(), c.rate);
      EXPECT_EQ(read->held, c.held);
      EXPECT_FALSE(read->variable());
      EXPECT_EQ(read->pictures(), (long long)shown.size());
      const double step = 1 / read->fps();
      EXPECT_NEAR(read->duration(), double(read->frames) * step, 1e-9);
      if (!c.held) {
        EXPECT_EQ(read->frames, (long long)shown.size());
        continue;
      }
      ASSERT_EQ(read->shots.size(), shown.size() + 1);
      long long shorter = 0, last = -1;
      for (size_t k = 0; k < shown.size(); ++k) {
        EXPECT_NEAR(read->shots[k], shown[k], 1e-4) << k;
        // Each picture lies within its step, which the clip's frames hold.
        const long long in = (long long)std::floor(shown[k] * read->fps() + read->phase);
        EXPECT_LT(in, read->frames) << k;
        EXPECT_GE(in, last) << k;
        last = in;
        if (k + 1 < shown.size() && shown[k + 1] - shown[k] < step) ++shorter;
      }
      EXPECT_NEAR(read->origin(), read->lead - read->phase * step, 1e-9);
      // The last picture's step ends the clip, or its packet does later.
      EXPECT_GE(read->duration(), read->shots[shown.size() - 1]);
      EXPECT_LE(read->left_out(), c.captured ? 0 : shorter);
    }
  }
}

// A quick look reads only the streams; a clip whose mean rate is not its
// rate is counted all the same, as only its packets tell whether its frames
// keep the rate.
TEST_F(PeerClips, a_quick_look_counts_only_a_clip_that_may_not_keep_its_rate) {
  peer::ClipReading quick;
  quick.count = false;
  const auto steady = peer::read_clip(turned(90).string(), quick);
  ASSERT_TRUE(steady);
  EXPECT_FALSE(steady->counted);
  EXPECT_EQ(steady->width, 360);
  EXPECT_EQ(steady->frames, 30);  // the container's own count
  const auto variable = peer::read_clip(joined().string(), quick);
  ASSERT_TRUE(variable);
  EXPECT_TRUE(variable->counted);
  EXPECT_EQ(variable->frames, 105);
  EXPECT_TRUE(variable->variable());
}

// What was read is kept for the next run of the same program as long as the
// file is the same one: without ffprobe to ask, the clip is still read; a
// file written again under its name is read again.
TEST_F(PeerClips, what_was_read_is_kept_until_the_file_changes) {
  TempDir cache;
  EnvGuard home("XDG_CACHE_HOME", cache.path().string());
  const fs::path clip = at("guardado.mp4");
  fs::copy_file(joined(), clip, fs::copy_options::overwrite_existing);
  peer::ClipReading how;
  how.cache = "vrn-teste";
  const auto first = peer::read_clip(clip.string(), how);
  ASSERT_TRUE(first);
  ASSERT_TRUE(fs::exists(cache.path() / "vrn-teste" / "probes.json"));

  TempDir empty;
  peer::ClipFault fault = peer::ClipFault::none;
  {
    EnvGuard path("PATH", empty.path().string());
    const auto again = peer::read_clip(clip.string(), how, &fault);
    ASSERT_TRUE(again) << peer::clip_fault_words(fault);
    EXPECT_EQ(again->frames, 105);
    EXPECT_EQ(again->times, first->times);
    EXPECT_EQ(again->rate(), "30/1");
    // Nothing is kept without a folder to keep it in.
    EXPECT_FALSE(peer::read_clip(clip.string(), {}, &fault));
    EXPECT_EQ(fault, peer::ClipFault::no_ffprobe);
  }
  fs::copy_file(turned(90), clip, fs::copy_options::overwrite_existing);
  const auto replaced = peer::read_clip(clip.string(), how);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->frames, 30);
  EXPECT_EQ(replaced->width, 360);
  EXPECT_FALSE(replaced->variable());
}

// What a peer wrote counts only when it opens and holds what it should:
// ffmpeg saying it could not finish the file (and exiting 0), a file
// nothing opens, one without a picture, or frames and length other than
// asked are each said in the user's words.
TEST_F(PeerClips, what_a_peer_wrote_counts_only_when_it_opens_and_holds_what_it_should) {
  const fs::path movie = plain();
  const fs::path sound = make({"-f", "lavfi", "-i", "sine=duration=1"}, "som.m4a");
  const fs::path still = make({"-i", movie.string(), "-frames:v", "1", "-update", "1"}, "quadro.jpg");
  const fs::path screen = captured(30, 28, "tela30.webm");
  const auto read = peer::read_clip(screen.string());
  ASSERT_TRUE(read);
  const std::string bytes = peer::read_file(movie).value_or("");
  // Cut off before its index (at its end), as a movie whose trailer was
  // never written.
  ASSERT_GT(bytes.rfind("moov"), bytes.size() / 2);
  vrn::test::write_text(at("cortado.mp4"), bytes.substr(0, bytes.size() / 2));
  vrn::test::write_text(at("texto.mov"), "não é vídeo");
  const double frame = 1 / 30.0;
  struct Case {
    fs::path path;
    peer::Written expected;
    std::string err, fault;
  } cases[] = {
      {movie, {30, 1.0, frame}, "", ""},
      {movie, {0, 0, 0}, "", ""},
      {still, {1, 0, 0}, "", ""},
      {screen, {read->pictures(), read->duration(), frame}, "", ""},
      {movie, {30, 1.0, frame}, "[mov @ 0x1] fps 1000 is too large\nError writing trailer of o.mov: Invalid argument\n",
       "o ffmpeg não terminou de gravar o arquivo"},
      {movie, {60, 0, 0}, "", "o vídeo gravado ficou com 30 de 60 quadros"},
      {movie, {30, 2.0, frame}, "", "o vídeo gravado ficou com 1,0 s de 2,0 s"},
      {at("cortado.mp4"), {30, 1.0, frame}, "", "o arquivo gravado não abre"},
      {at("texto.mov"), {1, 0, 0}, "", "o arquivo gravado não abre"},
      {at("sumiu.mov"), {1, 0, 0}, "", "o arquivo gravado não abre"},
      {sound, {0, 0, 0}, "", "o arquivo gravado não tem imagem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " " + std::to_string(c.expected.frames));
    EXPECT_EQ(peer::written_fault(c.path.string(), c.expected, c.err), c.fault);
  }
}

TEST_F(PeerClips, what_is_no_clip_is_said_in_the_users_words) {
  const fs::path sound = make({"-f", "lavfi", "-i", "sine=duration=1"}, "só som.m4a");
  vrn::test::write_text(at("texto.mp4"), "não é vídeo");
  fs::create_directories(at("pasta.mp4"));
  struct Case {
    fs::path path;
    peer::ClipFault fault;
    const char* words;
  } cases[] = {
      {at("sumiu.mp4"), peer::ClipFault::missing, "o arquivo não existe"},
      {at("pasta.mp4"), peer::ClipFault::folder, "é uma pasta, não um vídeo"},
      {at("texto.mp4"), peer::ClipFault::not_video, "o arquivo não é um vídeo que eu consiga ler"},
      {sound, peer::ClipFault::no_picture, "o arquivo não tem imagem"},
  };
  for (const auto& c : cases) {
    peer::ClipFault fault = peer::ClipFault::none;
    EXPECT_FALSE(peer::read_clip(c.path.string(), {}, &fault)) << c.path;
    EXPECT_EQ(fault, c.fault) << c.path;
    EXPECT_EQ(peer::clip_fault_words(fault), c.words);
  }
}

}  // namespace
