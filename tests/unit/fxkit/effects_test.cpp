// What the five renderers do to the picture and the sound, through the kit's
// preview and render against the renderer peer: each control changes the
// frames as its label says, a module's switch turns it off, intensity 0 is
// the source, keyframes and ramps act frame by frame in renders as in
// previews, the clip's sound comes along, and a render that does not finish
// leaves the output folder as it was.
#include <algorithm>
#include <cstring>
#include <future>

#include "fx_fixture.h"
#include "fxkit/render.h"
#include "fxkit/runs.h"
#include "peerlib.h"

namespace vrn {
namespace {

using fxtest::distance;
using fxtest::decode64;
using fxtest::FxEnv;
using fxtest::stats;
using fxtest::wait_for;
using test::RecordingSink;


// The page's parameters: the tool's format and version and `members`.
std::string params(const ToolDescriptor& tool, const std::string& members) {
  return "{\"format\":\"" + std::string(tool.preset_format) + "\",\"version\":1" +
         (members.empty() ? "" : "," + members) + "}";
}

// One preview, kept as a PNG file.
fs::path preview(FxEnv& env, const ToolDescriptor& tool, const std::string& clip, const std::string& members,
                 long long frame, const std::string& name, const std::vector<std::string>& sets = {}) {
  auto png = fx_preview(tool, {clip}, params(tool, members), sets, frame, 960);
  EXPECT_TRUE(png) << name << ": " << (png ? "" : png.error());
  fs::path file = env.dir() / (name + ".png");
  test::write_text(file, png ? decode64(png.value()) : "");
  return file;
}

enum class Expect { Same, Differs, Grey, Brighter, Darker, Warmer, Repeats, Moves };

// What the checks read of a frame's RGB bytes.
struct Look {
  double luma = 0, warmth = 0, colour = 0;  // means of luma, red minus blue, the largest channel gap
};
Look look(const std::string& rgb) {
  Look l;
  const size_t n = rgb.size() / 3;
  if (n == 0) return l;
  for (size_t i = 0; i < n; ++i) {
    const int r = static_cast<unsigned char>(rgb[i * 3]), g = static_cast<unsigned char>(rgb[i * 3 + 1]),
              b = static_cast<unsigned char>(rgb[i * 3 + 2]);
    l.luma += 0.299 * r + 0.587 * g + 0.114 * b;
    l.warmth += r - b;
    l.colour = std::max<double>(l.colour, std::max({std::abs(r - g), std::abs(g - b), std::abs(r - b)}));
  }
  l.luma /= double(n);
  l.warmth /= double(n);
  return l;
}

struct Case {
  const ToolDescriptor* tool;
  const char* members;
  Expect expect;
  const char* what;
};

// Previews each case at frame 12 of a testsrc2 clip (and, where the check is
// between frames, frame 13 too) and checks what it did to the frame.
void check_cases(const Case* cases, size_t count) {
  FxEnv env;
  const std::string clip = env.clip("a.mp4").string();
  const long long frame = 12;
  const std::string src = fxtest::rgb(clip, frame);
  const std::string src_next = fxtest::rgb(clip, frame + 1);
  const Look before = look(src);
  ASSERT_FALSE(src.empty());
  // Every preview first (and, where the check is between frames, the next
  // frame's), then all their pixels through one ffmpeg.
  std::vector<fs::path> shots;
  std::vector<size_t> next_of(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    // The scanline tool draws its lines unless told not to.
    const std::string members =
        std::string(R"("intensity":1,"seed":7,)") +
        (c.tool == &STRIAMO && !std::strstr(c.members, "lineStrength") ? R"("lineStrength":0,)" : "") + c.members;
    shots.push_back(preview(env, *c.tool, clip, members, frame, "shot" + std::to_string(i)));
    if (c.expect == Expect::Repeats || c.expect == Expect::Moves) {
      next_of[i] = shots.size();
      shots.push_back(preview(env, *c.tool, clip, members, frame + 1, "next" + std::to_string(i)));
    }
  }
  const std::vector<std::string> pixels = fxtest::rgb_many(shots, env.dir());
  size_t k = 0;
  for (size_t i = 0; i < count; ++i, ++k) {
    const Case& c = cases[i];
    const std::string& got = pixels[k];
    const Look after = look(got);
    const double d = distance(got, src);
    switch (c.expect) {
      case Expect::Same:
        EXPECT_EQ(d, 0) << c.what;
        break;
      case Expect::Differs:
        EXPECT_GT(d, 2) << c.what;
        break;
      case Expect::Grey:
        EXPECT_LE(after.colour, 3) << c.what;
        break;
      case Expect::Brighter:
        EXPECT_GT(after.luma, before.luma + 2) << c.what;
        break;
      case Expect::Darker:
        EXPECT_LT(after.luma, before.luma - 2) << c.what;
        break;
      case Expect::Warmer:
        EXPECT_GT(after.warmth, before.warmth + 5) << c.what;
        break;
      case Expect::Repeats:
      case Expect::Moves: {
        // Against the next frame: a camera that holds its frames repeats
        // it; grain, snow and shake change between frames that the source
        // has nearly alike.
        const double between = distance(pixels[++k], got);
        if (c.expect == Expect::Repeats) {
          EXPECT_GT(distance(src_next, src), 0) << c.what;
          EXPECT_EQ(between, 0) << c.what;
        } else {
          EXPECT_GT(d, 2) << c.what;
          EXPECT_GT(between, distance(src_next, src) + 2) << c.what;
        }
        break;
      }
    }
  }
}

TEST(fxkit_effects, every_camera_control_changes_the_frame_as_its_label_says) {
  // Module by module; a module that is off does nothing.
  const Case cases[] = {
      {&KINETTO, R"("toneOn":true,"saturation":0)", Expect::Grey, "saturation 0"},
      {&KINETTO, R"("toneOn":false,"saturation":0,"exposure":2)", Expect::Same, "tone switched off"},
      {&KINETTO, R"("toneOn":true,"exposure":1.5)", Expect::Brighter, "exposure"},
      {&KINETTO, R"("toneOn":true,"shadows":1)", Expect::Darker, "crushed shadows"},
      {&KINETTO, R"("toneOn":true,"highlights":1)", Expect::Brighter, "blown highlights"},
      {&KINETTO, R"("toneOn":true,"contrast":2)", Expect::Differs, "contrast"},
      {&KINETTO, R"("toneOn":true,"temperature":1)", Expect::Warmer, "temperature"},
      {&KINETTO, R"("toneOn":true,"tint":1)", Expect::Differs, "tint"},
      {&KINETTO, R"("lensOn":true,"fisheye":1)", Expect::Differs, "fisheye"},
      {&KINETTO, R"("lensOn":true,"zoom":1.6)", Expect::Differs, "zoom in"},
      {&KINETTO, R"("lensOn":true,"zoom":0.6)", Expect::Darker, "zoom out: black border"},
      {&KINETTO, R"("lensOn":true,"aberration":1)", Expect::Differs, "aberration"},
      {&KINETTO, R"("lensOn":true,"vignette":1)", Expect::Darker, "vignette"},
      {&KINETTO, R"("lensOn":true,"edgeBlur":1)", Expect::Differs, "edge blur"},
      {&KINETTO, R"("lensOn":true,"circular":true)", Expect::Darker, "circular"},
      {&KINETTO, R"("flashOn":true,"flash":2,"flashSize":0.8)", Expect::Differs, "flash"},
      {&KINETTO, R"("sensorOn":true,"sensorWidth":40)", Expect::Differs, "small sensor"},
      {&KINETTO, R"("sensorOn":true,"crop43":true)", Expect::Darker, "4:3 crop"},
      {&KINETTO, R"("sensorOn":true,"noise":1)", Expect::Moves, "noise"},
      {&KINETTO, R"("sensorOn":true,"chromaNoise":1)", Expect::Moves, "colour noise"},
      {&KINETTO, R"("sensorOn":true,"sharpen":2)", Expect::Differs, "sharpen"},
      {&KINETTO, R"("compressOn":true,"quality":5)", Expect::Differs, "quality"},
      {&KINETTO, R"("compressOn":true,"chroma":2)", Expect::Differs, "chroma"},
      {&KINETTO, R"("tapeOn":true,"interlace":true)", Expect::Differs, "interlace"},
      {&KINETTO, R"("tapeOn":true,"bleed":1)", Expect::Differs, "bleed"},
      {&KINETTO, R"("tapeOn":true,"jitter":1)", Expect::Moves, "jitter"},
      {&KINETTO, R"("tapeOn":true,"dropouts":1)", Expect::Brighter, "dropouts"},
      {&KINETTO, R"("webcamOn":true,"fps":5)", Expect::Repeats, "webcam frame rate"},
      {&KINETTO, R"("webcamOn":true,"autoExposure":true)", Expect::Differs, "auto exposure"},
      {&KINETTO, R"("stampOn":true,"stampStyle":2)", Expect::Differs, "date stamp"},
      {&KINETTO, R"("textureOn":true,"dust":1)", Expect::Darker, "dust"},
  };
  check_cases(cases, std::size(cases));
}

TEST(fxkit_effects, every_control_of_the_other_tools_changes_the_frame_as_its_label_says) {
  const Case cases[] = {
      // Timeshift.
      {&TESSARO, R"("shutterOn":true,"leak":1,"highlightBias":0.2,"streak":60)", Expect::Brighter, "shutter leak"},
      {&TESSARO, R"("ghostOn":true,"ghostOpacity":1,"ghostOffset":30,"ghostFrame":0)", Expect::Differs, "ghost"},
      {&TESSARO, R"("ghostOn":false,"ghostOpacity":1,"ghostOffset":30)", Expect::Same, "ghost switched off"},
      {&TESSARO, R"("striaOn":true,"striation":1)", Expect::Brighter, "striations"},
      {&TESSARO, R"("phaseOn":true,"phaseDrift":1,"flicker":0,"weave":0)", Expect::Differs, "phase"},
      {&TESSARO, R"("phaseOn":true,"phaseDrift":0,"flicker":0,"weave":1)", Expect::Differs, "weave"},
      {&TESSARO, R"("filmOn":true,"halation":0,"warmth":1,"contrast":1,"grain":0)", Expect::Warmer, "film warmth"},
      {&TESSARO, R"("filmOn":true,"halation":1,"warmth":0,"contrast":1,"grain":0)", Expect::Brighter, "halation"},
      {&TESSARO, R"("filmOn":true,"halation":0,"warmth":0,"contrast":1,"grain":1)", Expect::Moves, "grain"},
      // Blob: what it finds is drawn; the background goes dark.
      {&GLOMARA, R"("threshold":0.5,"boxOn":true,"boxColor":"#FF00FF","boxWidth":3)", Expect::Differs, "boxes"},
      {&GLOMARA, R"("threshold":0.5,"textOn":true,"textSize":12)", Expect::Differs, "texts"},
      {&GLOMARA, R"("threshold":0.5,"markerOn":true,"markerSize":8)", Expect::Differs, "markers"},
      {&GLOMARA, R"("threshold":0.5,"linkOn":true,"linkWidth":3)", Expect::Differs, "lines"},
      {&GLOMARA, R"("threshold":0.5)", Expect::Same, "nothing to draw"},
      {&GLOMARA, R"("bgOn":true,"bgDim":1,"bgColor":"#000000")", Expect::Darker, "background"},
      {&GLOMARA, R"("detectMode":1,"threshold":0.05,"boxOn":true)", Expect::Differs, "boxes on what moves"},
      // Scanline.
      {&STRIAMO, R"("signal":0)", Expect::Differs, "antenna signal"},
      {&STRIAMO, R"("signal":3)", Expect::Same, "RGB signal"},
      {&STRIAMO, R"("snow":1)", Expect::Moves, "snow"},
      {&STRIAMO, R"("shake":1)", Expect::Moves, "shake"},
      {&STRIAMO, R"("bar":1)", Expect::Darker, "hum bar"},
      {&STRIAMO, R"("roll":1)", Expect::Differs, "roll"},
      {&STRIAMO, R"("lineSpacing":4,"lineStrength":1,"lineColor":"#000000")", Expect::Darker, "scanlines"},
      {&STRIAMO, R"("maskType":2,"maskStrength":1)", Expect::Darker, "phosphor mask"},
      {&STRIAMO, R"("curvature":1)", Expect::Darker, "curvature"},
      {&STRIAMO, R"("glass":1)", Expect::Brighter, "glass"},
      {&STRIAMO, R"("saturation":0)", Expect::Grey, "scanline saturation 0"},
      {&STRIAMO, R"("tintColor":"#FF8000")", Expect::Warmer, "tint"},
  };
  check_cases(cases, std::size(cases));
}

TEST(fxkit_effects, intensity_scales_the_mix_and_zero_is_the_source) {
  FxEnv env;
  const std::string clip = env.clip("a.mp4").string();
  const std::string src = fxtest::rgb(clip, 12);
  struct Case {
    const ToolDescriptor* tool;
    const char* members;
  } cases[] = {
      {&KINETTO, R"("toneOn":true,"saturation":0,"exposure":1)"},
      {&TESSARO, R"("filmOn":true,"contrast":0.2)"},
      {&GLOMARA, R"("bgOn":true,"bgDim":1,"boxOn":true)"},
      {&STRIAMO, R"("saturation":0,"lineStrength":1)"},
      {&DATAMOSH, R"("amount":1,"frameHold":8,"blockSize":8,"hAmount":1)"},
  };
  // Intensity 0, 0.5 and 1, and intensity 1 with "mix" 1 (the original back).
  std::vector<fs::path> shots;
  for (const auto& c : cases)
    for (const char* k : {R"("intensity":0)", R"("intensity":0.5)", R"("intensity":1)", R"("intensity":1,"mix":1)"})
      shots.push_back(
          preview(env, *c.tool, clip, std::string(c.members) + "," + k, 12, "mix" + std::to_string(shots.size())));
  const auto pixels = fxtest::rgb_many(shots, env.dir());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const double none = distance(pixels[i * 4], src), half = distance(pixels[i * 4 + 1], src),
                 full = distance(pixels[i * 4 + 2], src), mixed = distance(pixels[i * 4 + 3], src);
    EXPECT_EQ(none, 0) << cases[i].tool->slug;
    EXPECT_GT(half, 1) << cases[i].tool->slug;
    EXPECT_GT(full, half + 1) << cases[i].tool->slug;
    EXPECT_EQ(mixed, 0) << cases[i].tool->slug;
  }
}

TEST(fxkit_effects, renders_evaluate_keys_per_frame_exactly_as_previews) {
  FxEnv env;
  const std::string clip = env.clip("c60.mp4", "25", 60).string();
  RecordingSink sink;
  // Contrast keyed from flat to strong, and the ghost's frame from the one
  // before to the one after: a PNG render's frames are the previews' images.
  const std::string members =
      R"("intensity":1,"filmOn":true,"halation":0,"warmth":0,"grain":0,"ghostOn":true,"ghostOpacity":0.6,)"
      R"("ghostOffset":8,"keys":{"contrast":{"ease":false,"k":[[0,0.2],[59,2.5]]},)"
      R"("ghostFrame":{"ease":true,"k":[[0,-1],[40,1]]}})";
  const fs::path seq = env.dir() / "seq" / "quadro.png";
  fs::create_directories(seq.parent_path());
  auto r = fx_render(TESSARO, {clip}, {clip}, params(TESSARO, members), {}, seq.string(), "png", "ts-progress", sink);
  ASSERT_TRUE(r) << r.error();
  for (long long n : {5, 30, 55}) {
    fs::path shot = preview(env, TESSARO, clip, members, n, "key" + std::to_string(n));
    char name[32];
    std::snprintf(name, sizeof name, "quadro_%05lld.png", n);
    EXPECT_EQ(test::read_text(shot), test::read_text(seq.parent_path() / name)) << "frame " << n;
  }
  // The spread of light and dark follows the key: flat early, strong late.
  auto spread = [](const std::map<std::string, double>& s) { return s.at("YHIGH") - s.at("YLOW"); };
  const auto early = stats(seq.parent_path() / "quadro_00005.png"),
             late = stats(seq.parent_path() / "quadro_00055.png");
  EXPECT_LT(spread(early), spread(stats(clip, 5)) - 20);
  EXPECT_GT(spread(late), spread(stats(clip, 55)) + 10);
}

TEST(fxkit_effects, the_range_and_its_ramps_act_frame_by_frame) {
  FxEnv env;
  const std::string clip = env.clip("c60.mp4", "25", 60).string();
  RecordingSink sink;
  // The background darkened to black between frames 10 and 50, brought in
  // over 8 frames and out over 8.
  const std::string members =
      R"("intensity":1,"bgOn":true,"bgDim":1,"bgColor":"#000000","rangeOn":true,"rangeStart":10,"rangeEnd":50,)"
      R"("fadeIn":8,"fadeOut":8)";
  const fs::path seq = env.dir() / "r" / "f.png";
  fs::create_directories(seq.parent_path());
  auto r = fx_render(GLOMARA, {clip}, {clip}, params(GLOMARA, members), {}, seq.string(), "png", "gm-progress", sink);
  ASSERT_TRUE(r) << r.error();
  auto frame = [&](long long n) {
    char name[32];
    std::snprintf(name, sizeof name, "f_%05lld.png", n);
    return seq.parent_path() / name;
  };
  auto luma = [&](long long n) { return look(fxtest::rgb(frame(n))).luma; };
  EXPECT_EQ(distance(fxtest::rgb(frame(9)), fxtest::rgb(clip, 9)), 0);    // before the range: the source
  EXPECT_EQ(distance(fxtest::rgb(frame(51)), fxtest::rgb(clip, 51)), 0);  // after it
  // The ramp's first frame is darker than the source, lighter than the
  // middle of the ramp, which is lighter than the full effect; and out again.
  EXPECT_LT(luma(10), look(fxtest::rgb(clip, 10)).luma - 2);
  EXPECT_GT(luma(10), luma(14) + 2);
  EXPECT_GT(luma(14), luma(30) + 2);
  EXPECT_GT(luma(50), luma(46) + 2);
}

TEST(fxkit_effects, scanlines_darken_every_other_pair_of_rows) {
  FxEnv env;
  const std::string clip = env.clip("a.mp4").string();
  fs::path shot = preview(env, STRIAMO, clip, R"("intensity":1,"lineSpacing":4,"lineStrength":1,"lineColor":"#000000")",
                          12, "rows");
  // One value per row: the rows of the lines are far darker than the others.
  std::string rows = fxtest::run_out({"ffmpeg", "-v", "error", "-i", shot.string(), "-vf",
                                      "scale=1:90:flags=area,format=gray", "-f", "rawvideo", "-"});
  ASSERT_EQ(rows.size(), 90u);
  double lines = 0, others = 0;
  for (size_t y = 0; y < rows.size(); ++y) (y % 4 < 2 ? lines : others) += static_cast<unsigned char>(rows[y]);
  EXPECT_LT(lines * 3, others) << lines << " " << others;
}

TEST(fxkit_effects, datamosh_drags_the_picture_where_it_runs) {
  FxEnv env;
  const std::string a = env.clip("a.mp4", "25", 60, true).string();
  const std::string b = env.clip("b.mp4", "50", 60, true, "mandelbrot").string();
  RecordingSink sink;
  const std::string members = R"("intensity":1,"amount":0.8,"persistence":0.7,"blockSize":8,"frameHold":6,"seed":3)";
  // One clip: the source up to the start frame, moshed after it.
  const fs::path out = env.dir() / "mosh.mp4";
  auto r = fx_render(DATAMOSH, {a}, {a}, params(DATAMOSH, members), {"startFrame=20", "endFrame=50"}, out.string(),
                     "mp4", "dm-progress", sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fxtest::ffprobe(out).frames, 60);
  const double clean = distance(fxtest::rgb(out, 12), fxtest::rgb(a, 12));
  const double moshed = distance(fxtest::rgb(out, 40), fxtest::rgb(a, 40));
  EXPECT_LT(clean, 8);  // what the render's own compression changes
  EXPECT_GT(moshed, 3 * clean + 10);
  // Progress of both passes, in order, ending at the whole.
  auto events = sink.payloads("dm-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "[60,60]");
  int64_t before = -1;
  for (const auto& e : events) {
    int64_t done = std::atoll(e.c_str() + 1);
    EXPECT_GE(done, before) << e;
    before = done;
  }
  // The preview of a frame inside is the render's frame (within the
  // render's own compression).
  fs::path shot = preview(env, DATAMOSH, a, members, 40, "dm40", {"startFrame=20", "endFrame=50"});
  EXPECT_LT(distance(fxtest::rgb(shot), fxtest::rgb(out, 40)), 8);

  // A into B: A, then B's motion dragging A's last picture, then B.
  const fs::path tr = env.dir() / "trans.mov";
  r = fx_render(DATAMOSH, datamosh_inputs(a, b, 30), {a, b}, params(DATAMOSH, members), {}, tr.string(), "prores",
                "dm-progress", sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fxtest::ffprobe(tr).frames, 60);  // 60 of A + 30 of B at A's rate − 30
  EXPECT_LT(distance(fxtest::rgb(tr, 20), fxtest::rgb(a, 20)), 8);
  EXPECT_GT(distance(fxtest::rgb(tr, 55), fxtest::rgb(a, 55)), 30);
}

TEST(fxkit_effects, renders_carry_the_clips_sound) {
  FxEnv env;
  const std::string a = env.clip("som.mp4", "25", 50, true).string();
  const std::string b = env.clip("b.mp4", "50", 60, true, "mandelbrot").string();
  const std::string mute = env.clip("mudo.mp4", "25", 50).string();
  ASSERT_EQ(fxtest::streams(a).size(), 2u);
  RecordingSink sink;
  struct Case {
    const ToolDescriptor* tool;
    std::vector<std::string> inputs, clips;
    const char* format;
    const char* file;
    const char* codec;  // "" : no sound
    double seconds;
  } cases[] = {
      {&KINETTO, {a}, {a}, "mp4", "k.mp4", "aac", 2},
      {&TESSARO, {a}, {a}, "prores", "t.mov", "pcm_s16le", 2},
      {&STRIAMO, {mute}, {mute}, "mp4", "s.mp4", "", 2},
      {&DATAMOSH, {a}, {a}, "mp4", "d.mp4", "aac", 2},
      {&DATAMOSH, datamosh_inputs(a, b, 30), {a, b}, "prores", "dt.mov", "pcm_s16le", 2},
      {&GLOMARA, {a}, {a}, "mp4", "g.mp4", "aac", 2},
  };
  for (const auto& c : cases) {
    const fs::path out = env.dir() / c.file;
    auto r = fx_render(*c.tool, c.inputs, c.clips, params(*c.tool, R"("intensity":1)"), {}, out.string(), c.format,
                       "x-progress", sink);
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    std::string codec;
    double seconds = 0;
    for (const auto& s : fxtest::streams(out))
      if (s.type == "audio") {
        codec = s.codec;
        seconds = s.duration;
      }
    EXPECT_EQ(codec, c.codec) << c.file;
    if (*c.codec) EXPECT_NEAR(seconds, c.seconds, 0.1) << c.file;
  }
  // A transition's sound is A's up to the cut, then B's: a 440 Hz tone, then
  // B's own tone (a clip of another pitch).
  const std::string b880 = env.dir() / "clips/b880.mp4";
  fxtest::run_out({"ffmpeg",    "-v",        "error",     "-y",
                   "-f",        "lavfi",     "-i",        "mandelbrot=size=160x90:rate=25",
                   "-f",        "lavfi",     "-i",        "sine=frequency=880:sample_rate=48000",
                   "-frames:v", "60",        "-c:v",      "libx264",
                   "-preset",   "ultrafast", "-pix_fmt",  "yuv420p",
                   "-c:a",      "aac",       "-shortest", b880});
  const fs::path tr = env.dir() / "tr.mov";
  auto r =
      fx_render(DATAMOSH, datamosh_inputs(a, b880, 20), {a, b880}, params(DATAMOSH, R"("intensity":1,"cutPoint":0.5)"),
                {}, tr.string(), "prores", "dm-progress", sink);
  ASSERT_TRUE(r) << r.error();
  // Zero crossings per second of the sound in A (the cut is at 1.6 s) and in
  // B, 1 s after its own start.
  auto crossings = [&](double at) {
    std::string pcm = fxtest::run_out({"ffmpeg", "-v", "error", "-ss", std::to_string(at), "-t", "0.5", "-i",
                                       tr.string(), "-map", "0:a", "-ac", "1", "-f", "s16le", "-"});
    int n = 0;
    for (size_t i = 2; i + 1 < pcm.size(); i += 2) {
      int16_t x0 = int16_t(uint8_t(pcm[i - 2]) | (uint8_t(pcm[i - 1]) << 8));
      int16_t x1 = int16_t(uint8_t(pcm[i]) | (uint8_t(pcm[i + 1]) << 8));
      n += (x0 < 0) != (x1 < 0);
    }
    return n * 2;
  };
  EXPECT_NEAR(crossings(0.5), 880, 60);  // 440 Hz crosses zero 880 times a second
  EXPECT_NEAR(crossings(2.7), 1760, 100);
}

TEST(fxkit_effects, a_render_that_does_not_finish_leaves_the_folder_as_it_was) {
  FxEnv env;
  const std::string clip = env.clip("longo.mp4", "25", 250).string();
  const fs::path folder = env.dir() / "saída";
  fs::create_directories(folder);
  const fs::path out = folder / "render.mp4";
  test::write_text(out, "o render de ontem");
  auto listing = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Cancelled with real frames written beside the output.
  env.scenario("render realtime");
  RecordingSink sink;
  auto answer = std::async(std::launch::async, [&] {
    return fx_render(KINETTO, {clip}, {clip}, params(KINETTO, R"("intensity":1,"sensorOn":true,"noise":1)"), {},
                     out.string(), "mp4", "kn-progress", sink);
  });
  ASSERT_TRUE(wait_for([&] {
    for (auto& p : sink.payloads("kn-progress"))
      if (p != "[0,250]" && p != "[1,250]") return true;
    return false;
  }));
  EXPECT_GT(listing().size(), 1u);  // the render's file beside the old one
  fx_cancel_render();
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Render cancelado.");
  EXPECT_EQ(test::read_text(out), "o render de ontem");
  EXPECT_TRUE(wait_for([&] { return listing() == std::vector<std::string>{"render.mp4"}; })) << listing().size();

  // A renderer that fails after writing at the output itself (as a program
  // that writes in place would): what it left goes; a file it did not
  // touch stays.
  const fs::path fresh = folder / "novo.mp4";
  env.scenario("render partial-out\nrender error o disco encheu");
  r = fx_render(KINETTO, {clip}, {clip}, params(KINETTO, ""), {}, fresh.string(), "mp4", "kn-progress", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "o disco encheu");
  EXPECT_FALSE(fs::exists(fresh));
  env.scenario("render error o disco encheu");
  r = fx_render(KINETTO, {clip}, {clip}, params(KINETTO, ""), {}, out.string(), "mp4", "kn-progress", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(test::read_text(out), "o render de ontem");

  // A render that succeeds replaces the old file only once it is whole.
  env.scenario("");
  const std::string short_clip = env.clip("curto.mp4", "25", 25).string();
  r = fx_render(KINETTO, {short_clip}, {short_clip}, params(KINETTO, R"("intensity":1)"), {}, out.string(), "mp4",
                "kn-progress", sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fxtest::ffprobe(out).frames, 25);
  EXPECT_EQ(listing(), std::vector<std::string>{"render.mp4"});
}

TEST(fxkit_effects, the_renderer_speaks_portuguese_to_the_page) {
  FxEnv env;
  // Clips it cannot read: short sentences naming the file, no path, no
  // English of ffmpeg's.
  test::write_text(env.dir() / "clips/fake.mp4", "isto não é vídeo\n");
  fs::create_directories(env.dir() / "clips/pasta.mp4");
  struct Case {
    std::string path, error;
  } cases[] = {
      {(env.dir() / "clips/fake.mp4").string(),
       "não consegui ler o clipe fake.mp4: o arquivo não é um vídeo que eu consiga ler."},
      {(env.dir() / "clips/sumiu.mp4").string(), "não consegui ler o clipe sumiu.mp4: o arquivo não existe."},
      {(env.dir() / "clips/pasta.mp4").string(), "não consegui ler o clipe pasta.mp4: é uma pasta, não um vídeo."},
  };
  for (const auto& c : cases) {
    auto info = fx_probe(KINETTO, c.path);
    ASSERT_FALSE(info) << c.path;
    EXPECT_EQ(info.error(), c.error);
  }
  RecordingSink sink;
  const std::string clip = env.clip("a.mp4").string();
  auto r = fx_render(KINETTO, {clip}, {clip}, params(KINETTO, ""), {}, (env.dir() / "nada/x.mp4").string(), "mp4",
                     "kn-progress", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "não consegui gravar x.mp4: a pasta de destino não existe.");

  // The control lists: Portuguese labels and hints for every control.
  for (const ToolDescriptor* tool : {&DATAMOSH, &KINETTO, &TESSARO, &GLOMARA, &STRIAMO}) {
    auto specs = fx_specs(*tool);
    ASSERT_TRUE(specs) << specs.error();
    for (const auto& p : specs.value()["params"]) {
      const std::string label = p["label"], hint = p["hint"];
      EXPECT_FALSE(label.empty() || hint.empty()) << p["id"];
      for (const char* english : {"Threshold", "Snow", "Amount", "Mix", "Seed", "Ajusta ", "Intensity", "Range"})
        EXPECT_EQ((label + " " + hint).find(english), std::string::npos) << tool->slug << " " << p["id"];
    }
  }
  auto gm = fx_specs(GLOMARA).value()["params"];
  EXPECT_EQ(gm[0]["label"], "Limiar");
}

}  // namespace
}  // namespace vrn
