// Clips as phones make them, through every look of the five renderers: a
// picture tagged to be shown turned (a phone held upright), frames that do not
// come at one steady rate, sound that must stay with the picture. Outputs are
// measured against their source: sizes, durations, sound, when a flash and its
// beep happen.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fx_fixture.h"
#include "fxkit/render.h"
#include "fxkit/runs.h"

namespace vrn {
namespace {

using fxtest::distance;
using fxtest::FxEnv;
using fxtest::run_out;
using test::RecordingSink;

fs::path ffmpeg_make(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  int code = -1;
  run_out(argv, &code);
  EXPECT_EQ(code, 0) << "ffmpeg could not make " << out;
  return out;
}

// A 160x90 testsrc2 clip of one second at 25 fps with a tone, tagged to be
// shown turned a quarter: 90 wide, 160 high.
fs::path turned_clip(FxEnv& env) {
  const fs::path plain = ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000", "-frames:v", "25", "-pix_fmt", "yuv420p",
                                      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"},
                                     env.dir() / "clips/deitado.mp4");
  return ffmpeg_make({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"}, env.dir() / "clips/em pé.mp4");
}

// Clips joined by ffmpeg's concat demuxer: each keeps its own frame rate, so
// the result changes rate where they meet. `parts` are {video source, audio
// source, seconds}.
struct Part {
  std::string video, audio;
  double seconds;
};
fs::path joined_clip(FxEnv& env, const std::string& name, const std::vector<Part>& parts) {
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    const fs::path p = ffmpeg_make({"-f", "lavfi", "-i", parts[i].video, "-f", "lavfi", "-i", parts[i].audio, "-t",
                                    std::to_string(parts[i].seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                    "-preset", "ultrafast", "-c:a", "aac"},
                                   env.dir() / "clips" / (name + "-" + std::to_string(i) + ".mp4"));
    list += "file '" + p.string() + "'\n";
  }
  test::write_text(env.dir() / "clips" / (name + ".txt"), list);
  return ffmpeg_make({"-f", "concat", "-safe", "0", "-i", (env.dir() / "clips" / (name + ".txt")).string(), "-c", "copy"},
                     env.dir() / "clips" / (name + ".mp4"));
}

// One second at 30 fps, then one at 15: 45 frames over 2 s.
fs::path variable_clip(FxEnv& env) {
  return joined_clip(env, "variável",
                     {{"testsrc2=size=160x90:rate=30", "sine=frequency=440:sample_rate=48000", 1},
                      {"testsrc2=size=160x90:rate=15", "sine=frequency=660:sample_rate=48000", 1}});
}

// What ffprobe says of a file's first picture and sound streams.
struct Media {
  int width = 0, height = 0;
  double video = 0, audio = -1;  // seconds; -1: no sound
  long long frames = 0;
};
Media media(const fs::path& p) {
  Media m;
  const std::string out = run_out({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                   "stream=codec_type,width,height,duration,nb_read_packets", "-of", "json", p.string()});
  try {
    const Json all = Json::parse(out);
    for (const auto& s : all.at("streams")) {
      const std::string type = s.value("codec_type", "");
      if (type == "video" && m.width == 0) {
        m.width = s.value("width", 0);
        m.height = s.value("height", 0);
        m.video = std::atof(s.value("duration", "0").c_str());
        m.frames = std::atoll(s.value("nb_read_packets", "0").c_str());
      } else if (type == "audio" && m.audio < 0) {
        m.audio = std::atof(s.value("duration", "0").c_str());
      }
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "ffprobe of " << p << ": " << e.what() << "\n" << out;
  }
  return m;
}

// The looks of a tool as its control list gives them (the datamosh tool's
// are its presets): name and factory parameters.
std::vector<std::pair<std::string, std::string>> looks_of(const ToolDescriptor& tool) {
  auto specs = fx_specs(tool);
  EXPECT_TRUE(specs) << (specs ? "" : specs.error());
  std::vector<std::pair<std::string, std::string>> out;
  if (!specs) return out;
  const auto& all = specs.value().contains("looks") ? specs.value()["looks"] : specs.value()["presets"];
  for (const auto& l : all) out.emplace_back(l["name"].get<std::string>(), l["defaults"].dump());
  return out;
}

std::string params(const ToolDescriptor& tool, const std::string& members) {
  return "{\"format\":\"" + std::string(tool.preset_format) + "\",\"version\":1" +
         (members.empty() ? "" : "," + members) + "}";
}

fs::path render(FxEnv& env, const ToolDescriptor& tool, const std::vector<std::string>& inputs,
                const std::vector<std::string>& clips, const std::string& params, const std::string& name) {
  RecordingSink sink;
  const fs::path out = env.dir() / name;
  auto r = fx_render(tool, inputs, clips, params, {}, out.string(), "mp4", "x-progress", sink);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
  return out;
}

fs::path preview(FxEnv& env, const ToolDescriptor& tool, const std::string& clip, const std::string& params,
                 long long frame, long long maxw, const std::string& name) {
  auto png = fx_preview(tool, {clip}, params, {}, frame, maxw);
  EXPECT_TRUE(png) << name << ": " << (png ? "" : png.error());
  const fs::path file = env.dir() / (name + ".png");
  test::write_text(file, png ? fxtest::decode64(png.value()) : "");
  return file;
}

const ToolDescriptor* const kTools[] = {&DATAMOSH, &KINETTO, &TESSARO, &GLOMARA, &STRIAMO};

class PhoneClips : public ::testing::TestWithParam<const ToolDescriptor*> {};

TEST_P(PhoneClips, every_look_previews_and_renders_a_turned_clip_as_shown) {
  const ToolDescriptor& tool = *GetParam();
  FxEnv env;
  const std::string clip = turned_clip(env).string();
  auto info = fx_probe(tool, clip);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info.value()["width"], 90);
  EXPECT_EQ(info.value()["height"], 160);
  EXPECT_EQ(info.value()["frames"], 25);
  int i = 0;
  for (const auto& [name, look] : looks_of(tool)) {
    const std::string tag = std::string(tool.slug) + " · " + name;
    const fs::path shot = preview(env, tool, clip, look, 12, 960, "p" + std::to_string(i));
    const Media p = media(shot);
    EXPECT_EQ(p.width, 90) << tag;
    EXPECT_EQ(p.height, 160) << tag;
    const Media r = media(render(env, tool, {clip}, {clip}, look, "r" + std::to_string(i++) + ".mp4"));
    EXPECT_EQ(r.width, 90) << tag;
    EXPECT_EQ(r.height, 160) << tag;
    EXPECT_EQ(r.frames, 25) << tag;
    EXPECT_NEAR(r.audio, 1.0, 0.05) << tag;
  }
  // Upright, not only the right size: without the effect the render is the
  // picture as a player shows it (within what its own compression changes;
  // turned the other way it is 50 away).
  const fs::path plain = render(env, tool, {clip}, {clip}, params(tool, R"("intensity":0)"), "sem efeito.mp4");
  for (long long n : {3, 20}) EXPECT_LT(distance(fxtest::rgb(plain, n), fxtest::rgb(clip, n)), 6) << "frame " << n;
}

TEST_P(PhoneClips, every_look_renders_a_variable_rate_clip_as_long_as_it_lasts) {
  const ToolDescriptor& tool = *GetParam();
  FxEnv env;
  const std::string clip = variable_clip(env).string();
  const Media src = media(clip);
  ASSERT_NEAR(src.video, 2.0, 0.01);
  ASSERT_EQ(src.frames, 45);
  // Read at its 30 fps: 60 frames, frame n at n/30 s of the clip.
  auto info = fx_probe(tool, clip);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info.value()["fps"], 30);
  EXPECT_EQ(info.value()["frames"], 60);
  int i = 0;
  for (const auto& [name, look] : looks_of(tool)) {
    const std::string tag = std::string(tool.slug) + " · " + name;
    const Media r = media(render(env, tool, {clip}, {clip}, look, "r" + std::to_string(i++) + ".mp4"));
    EXPECT_NEAR(r.video, src.video, 1.0 / 30) << tag;
    EXPECT_NEAR(r.audio, r.video, 0.05) << tag;
  }
  // Without the effect, the frame shown at a moment is the clip's at that
  // moment, in the slow half too (a frame off is 8 to 15 away, the render's
  // own compression 3 to 4).
  const fs::path plain = render(env, tool, {clip}, {clip}, params(tool, R"("intensity":0)"), "sem efeito.mp4");
  for (double t : {0.5, 1.2, 1.8}) {
    auto at = [&](const fs::path& p) {
      return run_out({"ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", p.string(), "-frames:v", "1", "-f",
                      "rawvideo", "-pix_fmt", "rgb24", "-"});
    };
    EXPECT_LT(distance(at(plain), at(clip)), 6) << t << " s";
  }
}

// A picture H.264 in 4:2:0 cannot hold: 319x179 stored 4:4:4 with a tone,
// tagged to be shown turned (179 wide, 319 high), one second at 25 fps.
fs::path odd_clip(FxEnv& env) {
  const fs::path plain =
      ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=48000", "-frames:v", "25", "-vf", "format=yuv444p,crop=319:179:0:0",
                   "-pix_fmt", "yuv444p", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", "-c:a", "aac",
                   "-shortest"},
                  env.dir() / "clips/impar-deitado.mp4");
  return ffmpeg_make({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"}, env.dir() / "clips/ímpar.mp4");
}

// Frame n of a file as RGB bytes at w x h.
std::string rgb_at(const fs::path& p, long long n, int w, int h) {
  return run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-vf",
                  "select='eq(n," + std::to_string(n) + ")',scale=" + std::to_string(w) + ":" + std::to_string(h),
                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

TEST_P(PhoneClips, an_odd_sized_clip_renders_to_mp4_one_pixel_larger_and_to_png_at_its_size) {
  const ToolDescriptor& tool = *GetParam();
  FxEnv env;
  const std::string clip = odd_clip(env).string();
  auto info = fx_probe(tool, clip);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info.value()["width"], 179);
  EXPECT_EQ(info.value()["height"], 319);
  // The first look, an effect at work: the MP4 is the nearest even size, as
  // long as the clip, with its sound.
  const auto looks = looks_of(tool);
  ASSERT_FALSE(looks.empty());
  const Media r = media(render(env, tool, {clip}, {clip}, looks[0].second, "look.mp4"));
  EXPECT_EQ(r.width, 180);
  EXPECT_EQ(r.height, 320);
  EXPECT_EQ(r.frames, 25);
  EXPECT_NEAR(r.audio, 1.0, 0.05);
  // Without the effect it is the clip's picture, upright, scaled by that
  // pixel (square pixels: nothing else stretched).
  const fs::path plain = render(env, tool, {clip}, {clip}, params(tool, R"("intensity":0)"), "sem efeito.mp4");
  const std::string sar = run_out({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=sample_aspect_ratio", "-of", "csv=p=0", plain.string()});
  EXPECT_TRUE(sar.rfind("1:1", 0) == 0 || sar.rfind("N/A", 0) == 0) << sar;
  for (long long n : {3, 20})
    EXPECT_LT(distance(rgb_at(plain, n, 179, 319), rgb_at(clip, n, 179, 319)), 6) << "frame " << n;
  // A PNG sequence keeps the exact size.
  const fs::path seq = env.dir() / "seq" / "q.png";
  fs::create_directories(seq.parent_path());
  RecordingSink sink;
  auto png = fx_render(tool, {clip}, {clip}, looks[0].second, {}, seq.string(), "png", "x-progress", sink);
  ASSERT_TRUE(png) << png.error();
  const Media first = media(seq.parent_path() / "q_00000.png");
  EXPECT_EQ(first.width, 179);
  EXPECT_EQ(first.height, 319);
}

TEST(fxkit_phone_clips, an_odd_sized_clip_keeps_its_size_in_prores_and_as_clip_a_of_a_transition) {
  FxEnv env;
  const std::string clip = odd_clip(env).string();
  RecordingSink sink;
  const fs::path mov = env.dir() / "impar.mov";
  auto r = fx_render(KINETTO, {clip}, {clip}, params(KINETTO, R"("intensity":1)"), {}, mov.string(), "prores",
                     "x-progress", sink);
  ASSERT_TRUE(r) << r.error();
  const Media m = media(mov);
  EXPECT_EQ(m.width, 179);
  EXPECT_EQ(m.height, 319);
  // Into an even clip B: the MP4 takes A's size, made even.
  const std::string b = env.clip("b.mp4", "25", 25, true).string();
  const Media t = media(render(env, DATAMOSH, datamosh_inputs(clip, b, 10), {clip, b},
                               params(DATAMOSH, R"("intensity":1,"cutPoint":0.5)"), "transição.mp4"));
  EXPECT_EQ(t.width, 180);
  EXPECT_EQ(t.height, 320);
  EXPECT_EQ(t.frames, 40);
}

// A phone clip that slows down: the renderer's info says so, with the
// clip's own frames, how long they last and their mean rate.
TEST(fxkit_phone_clips, the_info_of_a_variable_rate_clip_tells_its_own_frames_and_mean_rate) {
  FxEnv env;
  const std::string clip = variable_clip(env).string();
  auto info = fx_probe(KINETTO, clip);
  ASSERT_TRUE(info) << info.error();
  const Json& i = info.value();
  EXPECT_EQ(i["fps"], 30);
  EXPECT_EQ(i["frames"], 60);
  EXPECT_EQ(i["variable"], true);
  EXPECT_EQ(i["clip_frames"], 45);
  // The joined parts' last frames overlap by a few hundredths.
  EXPECT_NEAR(i["seconds"].get<double>(), 2.0, 1.0 / 30);
  EXPECT_NEAR(i["mean_fps"].get<double>(), 45 / i["seconds"].get<double>(), 0.001);
  // A steady clip is described as it always was.
  auto steady = fx_probe(KINETTO, env.clip("firme.mp4", "25", 25).string());
  ASSERT_TRUE(steady) << steady.error();
  EXPECT_EQ(steady.value().dump(), R"({"width":160,"height":90,"fps":25,"frames":25})");
}

INSTANTIATE_TEST_SUITE_P(fxkit_phone_clips, PhoneClips, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(info.param->slug); });

// When a clip's picture flashes white and when its sound beeps (seconds):
// the first frame brighter than halfway between the darkest and brightest,
// the first 10 ms louder than halfway to the loudest.
struct Marks {
  double flash = -1, beep = -1;
};
Marks marks(const fs::path& p) {
  Marks m;
  const std::string meta = run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-vf",
                                    "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-an", "-f", "null",
                                    "-"});
  std::vector<std::pair<double, double>> frames;  // time, mean luma
  double t = 0;
  for (size_t at = 0; at < meta.size();) {
    size_t nl = meta.find('\n', at);
    if (nl == std::string::npos) nl = meta.size();
    const std::string line = meta.substr(at, nl - at);
    at = nl + 1;
    if (auto k = line.find("pts_time:"); k != std::string::npos) t = std::atof(line.c_str() + k + 9);
    if (auto k = line.find("YAVG="); k != std::string::npos) frames.emplace_back(t, std::atof(line.c_str() + k + 5));
  }
  if (frames.empty()) return m;
  double lo = 1e9, hi = -1e9;
  for (auto& f : frames) lo = std::min(lo, f.second), hi = std::max(hi, f.second);
  for (auto& f : frames)
    if (f.second > (lo + hi) / 2) {
      m.flash = f.first;
      break;
    }
  const std::string pcm = run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-map", "0:a:0", "-ac", "1", "-ar",
                                   "48000", "-f", "f32le", "-"});
  const size_t n = pcm.size() / 4, w = 480;
  std::vector<double> power;
  for (size_t i = 0; i + w <= n; i += w) {
    double s = 0;
    for (size_t j = i; j < i + w; ++j) {
      float v;
      std::memcpy(&v, pcm.data() + j * 4, 4);
      s += double(v) * v;
    }
    power.push_back(s / w);
  }
  const double loudest = power.empty() ? 0 : *std::max_element(power.begin(), power.end());
  for (size_t i = 0; i < power.size(); ++i)
    if (power[i] > loudest / 4) {  // half the amplitude
      m.beep = double(i * w) / 48000;
      break;
    }
  return m;
}

TEST(fxkit_phone_clips, picture_and_sound_stay_in_step_through_every_tool_and_a_transition) {
  FxEnv env;
  // Two seconds at 30 fps, then three at 15 with a white flash and a beep
  // together one second in: the moment the rates differ most.
  const std::string clip =
      joined_clip(env, "marcas",
                  {{"color=c=0x303030:size=160x90:rate=30", "sine=frequency=440:sample_rate=48000,volume=0.1", 2},
                   {"color=c=0x303030:size=160x90:rate=15,drawbox=c=white:t=fill:enable='between(t,1,1.19)'",
                    "aevalsrc='0.8*sin(2*PI*880*t)*between(t,1,1.19)+0.1*sin(2*PI*440*t)':s=48000", 3}})
          .string();
  const Marks src = marks(clip);
  ASSERT_NEAR(src.flash, 3.0, 0.05);
  ASSERT_NEAR(src.beep, 3.0, 0.06);
  const Media whole = media(clip);
  struct Case {
    const ToolDescriptor* tool;
    const char* members;
  } cases[] = {
      {&KINETTO, R"("intensity":1,"toneOn":true,"saturation":0.5,"sensorOn":true,"noise":0.3)"},
      {&TESSARO, R"("intensity":1,"filmOn":true,"grain":0.3,"warmth":0.5)"},
      {&GLOMARA, R"("intensity":1,"detectMode":1,"threshold":0.3,"boxOn":true)"},
      {&STRIAMO, R"("intensity":1,"lineStrength":0.5)"},
      {&DATAMOSH, R"("intensity":0.5,"amount":0.5)"},
  };
  for (const auto& c : cases) {
    const fs::path out = render(env, *c.tool, {clip}, {clip}, params(*c.tool, c.members),
                                std::string(c.tool->slug) + ".mp4");
    const Media m = media(out);
    EXPECT_NEAR(m.video, whole.video, 1.0 / 30) << c.tool->slug;
    const Marks got = marks(out);
    EXPECT_NEAR(got.flash, src.flash, 1.0 / 15 + 0.01) << c.tool->slug;
    EXPECT_NEAR(got.beep - got.flash, src.beep - src.flash, 1.0 / 15) << c.tool->slug;
  }
  // Into a steady clip: the flash and its beep come where they were, and the
  // transition lasts the two clips less the 20 frames they share.
  const std::string b = env.clip("b.mp4", "30", 30, true, "mandelbrot").string();
  const fs::path tr = render(env, DATAMOSH, datamosh_inputs(clip, b, 20), {clip, b},
                             params(DATAMOSH, R"("intensity":1,"cutPoint":0.5)"), "transição.mp4");
  const Media m = media(tr);
  EXPECT_NEAR(m.video, whole.video + 1.0 - 20.0 / 30, 1.0 / 30);
  EXPECT_NEAR(m.audio, m.video, 0.05);
  const Marks got = marks(tr);
  EXPECT_NEAR(got.flash, src.flash, 1.0 / 15 + 0.01);
  EXPECT_NEAR(got.beep - got.flash, src.beep - src.flash, 1.0 / 15);
}

TEST(fxkit_phone_clips, a_clip_written_again_under_its_name_is_read_again) {
  // The renderer keeps what it found in a clip for its next runs; a clip
  // exported again over the old one, in place or renamed over it, is another
  // clip.
  FxEnv env;
  const fs::path clip = env.clip("vai e volta.mp4", "25", 25);
  auto info = fx_probe(KINETTO, clip.string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info.value()["frames"], 25);
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-frames:v", "40", "-pix_fmt", "yuv420p", "-c:v",
               "libx264", "-preset", "ultrafast"},
              clip);
  info = fx_probe(KINETTO, clip.string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info.value()["frames"], 40);
  EXPECT_EQ(info.value()["fps"], 30);
  const fs::path other = ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=size=90x160:rate=30", "-frames:v", "40",
                                      "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"},
                                     env.dir() / "clips/outro.mp4");
  fs::rename(other, clip);
  info = fx_probe(KINETTO, clip.string());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info.value()["width"], 90);
  // A render of it is as long as the clip now is.
  const Media r = media(render(env, KINETTO, {clip.string()}, {clip.string()}, params(KINETTO, R"("intensity":1)"),
                               "r.mp4"));
  EXPECT_EQ(r.frames, 40);
  EXPECT_EQ(r.width, 90);
}

TEST(fxkit_phone_clips, a_motion_look_shows_in_its_preview_and_thumbnail_as_in_its_render) {
  FxEnv env;
  // With sound, as clips come: ffmpeg then pads a picture that starts late
  // with copies of its first frame, and a detection that compares a frame
  // with the one before it needs the frames themselves.
  const std::string clip = env.clip("som.mp4", "25", 30, true).string();
  const auto looks = looks_of(GLOMARA);
  ASSERT_FALSE(looks.empty());
  ASSERT_EQ(looks[0].first, "Rastreio");
  const std::string look = looks[0].second;
  ASSERT_NE(look.find(R"("detectMode":1)"), std::string::npos);
  Json unseen = Json::parse(look);
  unseen["intensity"] = 0;
  const fs::path seq = env.dir() / "seq" / "q.png";
  fs::create_directories(seq.parent_path());
  RecordingSink sink;
  auto r = fx_render(GLOMARA, {clip}, {clip}, look, {}, seq.string(), "png", "gm-progress", sink);
  ASSERT_TRUE(r) << r.error();
  for (long long n : {7, 22}) {
    const fs::path shot = preview(env, GLOMARA, clip, look, n, 960, "p" + std::to_string(n));
    const fs::path thumb = preview(env, GLOMARA, clip, look, n, 240, "t" + std::to_string(n));
    const fs::path source = preview(env, GLOMARA, clip, unseen.dump(), n, 960, "s" + std::to_string(n));
    char name[32];
    std::snprintf(name, sizeof name, "q_%05lld.png", n);
    const std::string rendered = fxtest::rgb(seq.parent_path() / name);
    EXPECT_GT(distance(rendered, fxtest::rgb(source)), 1) << "frame " << n << ": the render draws no box";
    EXPECT_EQ(distance(fxtest::rgb(shot), rendered), 0) << "frame " << n;
    EXPECT_EQ(distance(fxtest::rgb(thumb), rendered), 0) << "frame " << n;
  }
}

}  // namespace
}  // namespace vrn
