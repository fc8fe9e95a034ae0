// The effect renderers run as the pages run them, on clips of the sizes
// phones and editors hand over: every look of every tool on a 319x179 clip,
// a phone clip shown turned (179x319) and a 1079x1920 one, each output held
// against the clip it came from; a PNG sequence rendered again under its
// name; and a render whose ffmpeg fails, saying why.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "peer_tests.h"
#include "peerlib.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using peer::Json;
using vrn::test::EnvGuard;
using vrn::test::TempDir;

struct Tool {
  const char* slug;
  const char* program;
};
const Tool kTools[] = {{"datamosh", "dmrender"},
                       {"kinetto", "knrender"},
                       {"tessaro", "tsrender"},
                       {"glomara", "gmrender"},
                       {"striamo", "crrender"}};

void PrintTo(const Tool& t, std::ostream* os) { *os << t.slug; }

std::string renderer(const Tool& t) { return (fs::path(VRN_FX_PACKAGES) / t.slug / t.program).string(); }

// What the pages send for a tool with the effect off.
std::string plain_params(const Tool& t) {
  return std::string(R"({"format":"ovl-)") + t.slug + R"(-preset","version":1,"intensity":0})";
}

// The clips, the renderers' probe cache and no scenario or call log of
// another test: one folder for the whole file.
class Shared : public peertest::RenderFolder {
 public:
  Shared() { fs::create_directories(dir() / "clips"); }

  fs::path clip(const std::string& name, const std::vector<std::string>& args) {
    return peertest::made_by_ffmpeg(args, dir() / "clips" / name);
  }

  // 319x179, which H.264 in 4:2:0 cannot hold: stored 4:4:4, 8 frames at 25 fps.
  fs::path odd() {
    return clip("ímpar.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-frames:v", "8", "-vf",
                              "format=yuv444p,crop=319:179:0:0", "-pix_fmt", "yuv444p", "-c:v", "libx264", "-preset",
                              "ultrafast", "-crf", "12"});
  }
  // The same stored on its side with a rotation tag, as a phone held upright
  // writes it: shown 179 wide, 319 high.
  fs::path turned() {
    return clip("em pé.mp4", {"-i", odd().string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  }
  // 1079x1920, 4 frames.
  fs::path tall() {
    return clip("alto.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1080x1920:rate=25", "-frames:v", "4", "-vf",
                             "format=yuv444p,crop=1079:1920:0:0", "-pix_fmt", "yuv444p", "-c:v", "libx264", "-preset",
                             "ultrafast", "-crf", "12"});
  }
};
Shared* shared = nullptr;

// A renderer's run: its output lines and the last of them.
struct Lines {
  int code = -1;
  std::vector<std::string> lines;
  std::string last() const { return lines.empty() ? "" : lines.back(); }
};
Lines run_renderer(const std::vector<std::string>& argv) {
  auto r = peer::run(argv);
  Lines out;
  out.code = r.code;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > at) out.lines.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The job file of a run writing `out`: beside its folder, which then holds
// only what the renderer wrote.
fs::path params_file(const std::string& text, const fs::path& out) {
  const fs::path p = out.parent_path().parent_path() / (out.filename().string() + ".params.json");
  vrn::test::write_text(p, text);
  return p;
}

Lines render(const Tool& t, const fs::path& clip, const std::string& params, const fs::path& out,
             const std::string& format) {
  fs::create_directories(out.parent_path());
  return run_renderer({renderer(t), "render", clip.string(), "--params", params_file(params, out).string(), "--out",
                       out.string(), "--format", format});
}

Lines preview(const Tool& t, const fs::path& clip, const std::string& params, long long frame, const fs::path& out) {
  fs::create_directories(out.parent_path());
  return run_renderer({renderer(t), "preview", clip.string(), "--params", params_file(params, out).string(),
                       "--frame", std::to_string(frame), "--out", out.string(), "--maxw", "960"});
}

// The looks of a tool as its control list gives them (the datamosh tool's
// are its presets): name and the parameters a page sends for it.
std::vector<std::pair<std::string, std::string>> looks_of(const Tool& t) {
  auto r = peer::run({renderer(t), "specs"});
  std::vector<std::pair<std::string, std::string>> out;
  Json specs = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(specs.is_discarded()) << t.slug << ": " << r.out;
  if (specs.is_discarded()) return out;
  const Json& all = specs.contains("looks") ? specs["looks"] : specs["presets"];
  for (const auto& l : all) out.emplace_back(l["name"].get<std::string>(), l["defaults"].dump());
  EXPECT_FALSE(out.empty()) << t.slug;
  return out;
}

struct Size {
  int width = 0, height = 0;
  long long frames = 0;
};
Size size_of(const fs::path& p) {
  auto r = peer::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                      "stream=width,height,nb_read_packets", "-of", "json", p.string()});
  Size s;
  Json j = Json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return s;
  const Json& v = j["streams"][0];
  s.width = v.value("width", 0);
  s.height = v.value("height", 0);
  s.frames = std::atoll(v.value("nb_read_packets", "0").c_str());
  return s;
}

// Frame n of a picture or video as RGB bytes at w x h (as a player shows it,
// turned upright).
std::string rgb(const fs::path& p, long long n, int w, int h) {
  return peer::run({"ffmpeg", "-v", "error", "-i", p.string(), "-vf",
                    "select='eq(n," + std::to_string(n) + ")',scale=" + std::to_string(w) + ":" + std::to_string(h),
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
      .out;
}

// The mean absolute difference of two pictures' bytes (0: the same).
double distance(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i])));
  return sum / double(a.size());
}
double brightness(const std::string& a) {
  double sum = 0;
  for (char c : a) sum += static_cast<unsigned char>(c);
  return a.empty() ? 0 : sum / double(a.size());
}

// A sequence's frames in its folder, by name.
std::vector<std::string> frames_in(const fs::path& folder, const std::string& stem) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(stem + "_", 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}
std::string frame_name(const std::string& stem, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "_%05d.png", n);
  return stem + buf;
}

class FxRenders : public ::testing::TestWithParam<Tool> {
 protected:
  static void SetUpTestSuite() { shared = new Shared(); }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
};

// Each look, as MP4 (the nearest even size: one pixel larger on each odd
// side), as a PNG sequence (the clip's own size) and as its preview (the
// PNG's frame). "The look" is measured against the render with the effect
// off: an output that is black, empty or the clip as it was fails.
TEST_P(FxRenders, every_look_renders_and_previews_a_319x179_clip_at_its_size) {
  const Tool& t = GetParam();
  const fs::path clip = shared->odd();
  const fs::path dir = shared->dir() / t.slug / "ímpar";
  const int k = 5;
  const fs::path off = dir / "sem efeito" / "q.png";
  ASSERT_EQ(render(t, clip, plain_params(t), off, "png").last(), "done " + off.string());
  const std::string plain = rgb(off.parent_path() / frame_name("q", k), 0, 319, 179);
  int i = 0;
  for (const auto& [name, look] : looks_of(t)) {
    const std::string tag = std::string(t.slug) + " · " + name;
    const fs::path at = dir / std::to_string(i++);
    const Lines png = render(t, clip, look, at / "q.png", "png");
    if (png.last() != "done " + (at / "q.png").string()) {
      ADD_FAILURE() << tag << ": " << png.last();
      continue;
    }
    EXPECT_EQ(frames_in(at, "q").size(), 8u) << tag;
    const Size first = size_of(at / "q_00000.png");
    EXPECT_EQ(first.width, 319) << tag;
    EXPECT_EQ(first.height, 179) << tag;
    const std::string frame = rgb(at / frame_name("q", k), 0, 319, 179);
    EXPECT_GT(distance(frame, plain), 1.0) << tag << ": the clip as it was";
    EXPECT_GT(brightness(frame), 20) << tag << ": black";

    const Lines mp4 = render(t, clip, look, at / "q.mp4", "mp4");
    EXPECT_EQ(mp4.last(), "done " + (at / "q.mp4").string()) << tag;
    const Size movie = size_of(at / "q.mp4");
    EXPECT_EQ(movie.width, 320) << tag;
    EXPECT_EQ(movie.height, 180) << tag;
    EXPECT_EQ(movie.frames, 8) << tag;
    // The movie's frame, back at the clip's size, is the look's (within what
    // H.264 changes), not the clip's.
    const std::string moved = rgb(at / "q.mp4", k, 319, 179);
    EXPECT_LT(distance(moved, frame), distance(moved, plain)) << tag;

    const Lines shot = preview(t, clip, look, k, at / "prévia.png");
    EXPECT_EQ(shot.code, 0) << tag << ": " << shot.last();
    const Size s = size_of(at / "prévia.png");
    EXPECT_EQ(s.width, 319) << tag;
    EXPECT_EQ(s.height, 179) << tag;
    EXPECT_LT(distance(rgb(at / "prévia.png", 0, 319, 179), frame), 0.5) << tag << ": not the render's frame";
  }
}

TEST_P(FxRenders, every_look_renders_a_turned_phone_clip_and_a_1079x1920_clip) {
  const Tool& t = GetParam();
  struct Case {
    const char* what;
    fs::path clip;
    int width, height;    // as shown
    int mp4w, mp4h;       // the MP4's even size
    int preview_w;        // at most 960 wide
    long long frames, k;  // the clip's frames, the one looked at
  };
  const Case cases[] = {{"em pé", shared->turned(), 179, 319, 180, 320, 179, 8, 5},
                        {"alto", shared->tall(), 1079, 1920, 1080, 1920, 960, 4, 2}};
  for (const auto& c : cases) {
    const fs::path dir = shared->dir() / t.slug / c.what;
    ASSERT_EQ(render(t, c.clip, plain_params(t), dir / "sem efeito" / "q.png", "png").code, 0) << c.what;
    const std::string plain = rgb(dir / "sem efeito" / frame_name("q", int(c.k)), 0, c.width, c.height);
    ASSERT_FALSE(plain.empty()) << c.what;
    int i = 0;
    for (const auto& [name, look] : looks_of(t)) {
      const std::string tag = std::string(t.slug) + " · " + name + " · " + c.what;
      const fs::path at = dir / std::to_string(i++);
      // The phone clip as MP4, the tall one as PNG: each through the size
      // rule of its format.
      if (c.width % 2) {
        EXPECT_EQ(render(t, c.clip, look, at / "q.mp4", "mp4").last(), "done " + (at / "q.mp4").string()) << tag;
        const Size m = size_of(at / "q.mp4");
        EXPECT_EQ(m.width, c.mp4w) << tag;
        EXPECT_EQ(m.height, c.mp4h) << tag;
        EXPECT_EQ(m.frames, c.frames) << tag;
      } else {
        EXPECT_EQ(render(t, c.clip, look, at / "q.png", "png").last(), "done " + (at / "q.png").string()) << tag;
        EXPECT_EQ(frames_in(at, "q").size(), size_t(c.frames)) << tag;
        const Size f = size_of(at / "q_00000.png");
        EXPECT_EQ(f.width, c.width) << tag;
        EXPECT_EQ(f.height, c.height) << tag;
      }
      const Lines shot = preview(t, c.clip, look, c.k, at / "prévia.png");
      EXPECT_EQ(shot.code, 0) << tag << ": " << shot.last();
      EXPECT_EQ(size_of(at / "prévia.png").width, c.preview_w) << tag;
      const std::string frame = rgb(at / "prévia.png", 0, c.width, c.height);
      EXPECT_GT(distance(frame, plain), 0.3) << tag << ": the clip as it was";
      EXPECT_GT(brightness(frame), 20) << tag << ": black";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(peers, FxRenders, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(info.param.slug); });

// ---- A PNG sequence under a name already used ------------------------------------

const Tool kCamera{"kinetto", "knrender"};

fs::path small_clip(TempDir& dir, const std::string& name, const std::string& source, int frames) {
  return peertest::made_by_ffmpeg({"-f", "lavfi", "-i", source + "=size=160x90:rate=25", "-frames:v",
                                   std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                                   "ultrafast"},
                                  dir / name);
}

std::map<std::string, std::string> fingerprints(const fs::path& folder, const std::string& stem) {
  std::map<std::string, std::string> out;
  for (const auto& n : frames_in(folder, stem)) out[n] = peer::sha256_file(folder / n);
  return out;
}

// A 30-frame sequence rendered as "seq.png", and a 12-frame clip of other
// pictures to render under that name again.
class FxSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(render(kCamera, small_clip(dir_, "trinta.mp4", "testsrc2", 30), plain_params(kCamera), out_, "png").last(),
              "done " + out_.string());
    before_ = fingerprints(folder(), "seq");
    ASSERT_EQ(before_.size(), 30u);
  }
  fs::path folder() const { return out_.parent_path(); }

  TempDir dir_;
  EnvGuard cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()}, scenario_{"VRN_PEER_SCENARIO", std::nullopt};
  const fs::path out_ = dir_ / "saída" / "seq.png";
  const fs::path twelve_ = small_clip(dir_, "doze.mp4", "smptebars", 12);
  std::map<std::string, std::string> before_;
};

TEST_F(FxSequence, rendered_again_under_its_name_it_leaves_only_the_new_frames) {
  // Files of other names, and of this name but not a frame's, are not the
  // sequence's.
  for (const char* other : {"seq_notas.png", "seq_0001.png", "seq_00001.jpg", "outra_00020.png", "seq.png"})
    vrn::test::write_text(folder() / other, "outro arquivo");

  ASSERT_EQ(render(kCamera, twelve_, plain_params(kCamera), out_, "png").last(), "done " + out_.string());
  const auto after = fingerprints(folder(), "seq");
  std::vector<std::string> names;
  for (int n = 0; n < 12; ++n) names.push_back(frame_name("seq", n));
  for (const char* other : {"seq_0001.png", "seq_00001.jpg", "seq_notas.png"}) names.push_back(other);
  std::sort(names.begin(), names.end());
  std::vector<std::string> left;
  for (const auto& [n, sum] : after) left.push_back(n);
  EXPECT_EQ(left, names);
  for (int n = 0; n < 12; ++n) EXPECT_NE(after.at(frame_name("seq", n)), before_.at(frame_name("seq", n))) << n;
  // The new frames are the twelve-frame clip's.
  EXPECT_LT(distance(rgb(folder() / frame_name("seq", 11), 0, 160, 90), rgb(twelve_, 11, 160, 90)), 3);
  EXPECT_EQ(vrn::test::read_text(folder() / "outra_00020.png"), "outro arquivo");
  EXPECT_EQ(vrn::test::read_text(folder() / "seq.png"), "outro arquivo");
}

TEST_F(FxSequence, a_render_killed_mid_way_leaves_the_earlier_sequence_whole) {
  // Read at the clip's own rate, the render is under way for half a second
  // at least: it is killed once ffmpeg reports a frame.
  vrn::test::write_text(dir_ / "cenário.txt", "render realtime\n");
  EnvGuard scenario("VRN_PEER_SCENARIO", (dir_ / "cenário.txt").string());
  const bool killed = peertest::kill_once_under_way(
      {renderer(kCamera), "render", twelve_.string(), "--params", params_file(plain_params(kCamera), out_).string(),
       "--out", out_.string(), "--format", "png"},
      SIGKILL);
  ASSERT_TRUE(killed) << "the render ended before it could be killed";
  // Its unfinished frames go (the renderer's remover takes them away): the
  // folder holds the earlier sequence, whole, and nothing else.
  const auto only_seq = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(folder(), ec), fs::directory_iterator()) == 30;
  };
  for (int i = 0; i < 3000 && !only_seq(); ++i) peer::sleep_ms(20);
  EXPECT_TRUE(only_seq());
  EXPECT_EQ(fingerprints(folder(), "seq"), before_);
}

// ---- A render that fails --------------------------------------------------------

// An ffmpeg that fails as a filter graph does, with its own words on its
// error output: the renderer's error line carries them.
TEST(peers_fx_failure, a_render_or_preview_whose_ffmpeg_fails_says_why) {
  TempDir dir;
  EnvGuard cache("XDG_CACHE_HOME", (dir / "cache").string()), scenario("VRN_PEER_SCENARIO", std::nullopt);
  const fs::path clip = small_clip(dir, "a.mp4", "testsrc2", 5);
  fs::create_directories(dir / "bin");
  vrn::test::write_text(dir / "bin" / "ffmpeg",
                        "#!/bin/sh\n"
                        "echo '[displace@f14 @ 0x56096abf3900] First input link source parameters (size 319x179) do not "
                        "match the corresponding second input link xmap parameters (319x179)' >&2\n"
                        "echo 'Error reinitializing filters!' >&2\n"
                        "exit 1\n");
  fs::permissions(dir / "bin" / "ffmpeg", fs::perms::owner_all);
  EnvGuard path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  const std::string why =
      "First input link source parameters (size 319x179) do not match the corresponding second input link xmap "
      "parameters (319x179)";
  EXPECT_EQ(render(kCamera, clip, plain_params(kCamera), dir / "saída" / "o.mp4", "mp4").last(),
            "error o ffmpeg parou com erro ao processar o.mp4: " + why);
  EXPECT_EQ(preview(kCamera, clip, plain_params(kCamera), 2, dir / "saída" / "p.png").last(),
            "error o ffmpeg parou com erro ao processar a.mp4: " + why);
}

}  // namespace
