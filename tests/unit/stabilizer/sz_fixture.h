#pragma once
// A data folder of its own, the stabilizer's payload (the szrender peer)
// behind VRN_STABILIZER_PAYLOAD, a scenario file and a call log, and clips
// made with ffmpeg at test time: a still texture seen through a window that
// moves by known sines (a shaky camera), and a flat colour.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "fx_fixture.h"
#include "stabilizer/runs.h"

namespace vrn::sztest {

namespace fs = std::filesystem;
using fxtest::run_out;
using fxtest::wait_for;
using test::EnvGuard;
using test::TempDir;

// Where the shaky clip's window stands at frame n (the crop filter rounds
// its expression; the texture is cropped in 4:4:4, so every pixel counts).
inline long shaky_x(long n) { return std::lround(80 + 20 * std::sin(n * 0.7)); }
inline long shaky_y(long n) { return std::lround(45 + 10 * std::cos(n * 0.5)); }

inline std::string params_text(int mode = 0, double smooth = 1.5, double strength = 1, int auto_crop = 1,
                               double max_crop = 0.15) {
  std::ostringstream s;
  s << R"({"format":"ovl-stabilizer-params","version":1,"mode":)" << mode << R"(,"smooth":)" << smooth
    << R"(,"strength":)" << strength << R"(,"rotation":1,"zoom":1,"autoCrop":)" << auto_crop << R"(,"maxCrop":)"
    << max_crop << "}";
  return s.str();
}

// The effect kit's test folder (data folder, scenario file, call log) with
// the stabilizer's payload behind VRN_STABILIZER_PAYLOAD.
class SzEnv : public fxtest::FxEnv {
 public:
  SzEnv() : payload_("VRN_STABILIZER_PAYLOAD", std::string(VRN_STABILIZER_PAYLOAD)) {}

  fs::path work() const { return dir() / "data/Zarazeradu/work"; }

  // Every process the peers logged: the renderers and their ffmpeg children.
  std::vector<long> pids() const {
    std::vector<long> out;
    for (auto& c : calls()) {
      if (c.contains("pid")) out.push_back(c["pid"].get<long>());
      if (c.contains("ffmpeg")) out.push_back(c["ffmpeg"].get<long>());
    }
    return out;
  }

  // The shaky clip: `frames` frames of 320x180 at `rate`, with a sine tone
  // when `audio`, tagged with `timecode` when given.
  fs::path shaky(const std::string& name, const std::string& rate = "25", int frames = 100, bool audio = false,
                 const std::string& timecode = "", const std::string& size = "320x180") {
    fs::path p = dir() / "clips" / name;
    if (fs::exists(p)) return p;
    int w = std::stoi(size), h = std::stoi(size.substr(size.find('x') + 1));
    // One frame of texture, looped: the source is not drawn again per frame.
    std::string texture = "testsrc2=size=" + std::to_string(w + 160) + "x" + std::to_string(h + 90) + ":rate=" + rate +
                          ":duration=0.01";
    std::string graph = "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,"
                        "setpts=N/(" + rate + ")/TB,format=yuv444p,crop=" + std::to_string(w) + ":" +
                        std::to_string(h) + ":x='80+20*sin(n*0.7)':y='45+10*cos(n*0.5)':exact=1,format=yuv420p[v]";
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", texture};
    if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]"});
    if (audio) argv.insert(argv.end(), {"-map", "1:a", "-c:a", name.ends_with(".mov") ? "pcm_s16le" : "aac", "-shortest"});
    argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast"});
    if (!timecode.empty()) argv.insert(argv.end(), {"-timecode", timecode});
    argv.push_back(p.string());
    make(argv, name);
    return p;
  }

  // Colour bars and moving graphics (testsrc2) seen through a 960x540
  // window shaken by 50 px across and 40 px down and up: half of a 1920x1080
  // picture shaken by 100 px and 80 px.
  fs::path bars(const std::string& name, int frames = 200) {
    fs::path p = dir() / "clips" / name;
    if (!fs::exists(p))
      make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1100x650:rate=25", "-vf",
            "format=yuv444p,crop=960:540:x='70+50*sin(t*7)':y='55+40*cos(t*5)':exact=1,format=yuv420p", "-frames:v",
            std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", p.string()},
           name);
    return p;
  }

  // A camera that does not move over content that does: colour bars with
  // testsrc2's moving graphics (a sweeping line, dots, a turning bar, a
  // counter), on its side with a rotation tag when `turned` (shown
  // 360x640), as a phone on a stand would film a screen.
  fs::path still_camera(const std::string& name, bool turned, int frames = 90) {
    fs::path p = dir() / "clips" / name;
    if (fs::exists(p)) return p;
    const fs::path coded = turned ? dir() / "clips" / ("deitado-" + name) : p;
    make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-frames:v",
          std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12", "-pix_fmt", "yuv420p",
          coded.string()},
         name);
    if (turned)
      make({"ffmpeg", "-v", "error", "-y", "-i", coded.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
            p.string()},
           name);
    return p;
  }

  // The still texture turning by up to 2.3° and zooming by up to 4 % around
  // the picture's centre, with a small sway: a camera that rolls and
  // breathes.
  fs::path wobble(const std::string& name, int frames = 100) {
    fs::path p = dir() / "clips" / name;
    if (!fs::exists(p))
      make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=560x340:rate=25:duration=0.01",
            "-filter_complex",
            "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,"
            "setpts=N/25/TB,format=yuv444p,rotate=a='0.04*sin(n*0.45)':c=black,"
            "scale=w='trunc(560*(1+0.04*sin(n*0.3))/2)*2':h='trunc(340*(1+0.04*sin(n*0.3))/2)*2':eval=frame,"
            "crop=320:180:x='(iw-320)/2+6*sin(n*0.2)':y='(ih-180)/2':exact=1,format=yuv420p[v]",
            "-map", "[v]", "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-crf",
            "12", p.string()},
           name);
    return p;
  }

  // The shaky clip as a phone stores a portrait video: 320x180 coded, with a
  // display matrix that turns it upright to 180x320.
  fs::path portrait(const std::string& name) {
    fs::path p = dir() / "clips" / name;
    if (!fs::exists(p)) {
      const fs::path coded = shaky("coded-" + name);
      make({"ffmpeg", "-v", "error", "-y", "-i", coded.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
            p.string()},
           name);
    }
    return p;
  }

  // A phone's clip: the shaky camera stored on its side (320x180 coded,
  // shown 180x320 by its rotation tag) at a variable rate, 2 s at 30 fps
  // then 15 fps (105 frames, the last one ending at 4.967 s), with 5 s of
  // sound (AAC) when `audio`.
  fs::path phone(const std::string& name, bool audio = true) {
    fs::path p = dir() / "clips" / name;
    if (fs::exists(p)) return p;
    const fs::path upright = dir() / "clips" / ("deitado-" + name);
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=480x270:rate=30:duration=0.01"};
    if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5"});
    argv.insert(argv.end(),
                {"-filter_complex",
                 "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,"
                 "setpts=N/30/TB,format=yuv444p,crop=320:180:x='80+20*sin(n*0.7)':y='45+10*cos(n*0.5)':exact=1,"
                 "format=yuv420p,trim=end_frame=105,settb=1/30,setpts='if(lt(N,60),N,2*N-60)'[v]",
                 "-map", "[v]", "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast",
                 "-video_track_timescale", "15360"});
    if (audio) argv.insert(argv.end(), {"-map", "1:a", "-c:a", "aac"});
    argv.push_back(upright.string());
    make(argv, upright.filename().string());
    make({"ffmpeg", "-v", "error", "-y", "-i", upright.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
          p.string()},
         name);
    return p;
  }

  // The shaky clip with two sound tracks: 24-bit and 16-bit PCM.
  fs::path two_tracks(const std::string& name) {
    fs::path p = dir() / "clips" / name;
    if (!fs::exists(p)) {
      const fs::path picture = shaky("picture-" + name);
      make({"ffmpeg", "-v", "error", "-y", "-i", picture.string(), "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=4", "-f", "lavfi", "-i",
            "sine=frequency=660:sample_rate=44100:duration=4", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
            "copy", "-c:a:0", "pcm_s24le", "-c:a:1", "pcm_s16le", p.string()},
           name);
    }
    return p;
  }

  // The still texture panned 3 px a frame to the right, with frames 40 to 49
  // covered by flat grey (a jolt nothing can be measured in).
  fs::path gap(const std::string& name) {
    fs::path p = dir() / "clips" / name;
    if (!fs::exists(p))
      make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x180:rate=25:duration=0.01",
            "-filter_complex",
            "[0:v]trim=end_frame=1,noise=alls=60:allf=u:all_seed=7,gblur=sigma=0.8,loop=loop=-1:size=1,"
            "setpts=N/25/TB,format=yuv444p,crop=320:180:x='3*n':y=0:exact=1,"
            "drawbox=x=0:y=0:w=iw:h=ih:color=gray:t=fill:enable='between(n,40,49)',format=yuv420p[v]",
            "-map", "[v]", "-frames:v", "100", "-c:v", "libx264", "-preset", "ultrafast", p.string()},
           name);
    return p;
  }

  // A flat grey clip: nothing to measure.
  fs::path flat(const std::string& name, int frames = 50) {
    fs::path p = dir() / "clips" / name;
    if (!fs::exists(p))
      make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=gray:size=320x180:rate=25", "-frames:v",
            std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", p.string()},
           name);
    return p;
  }

 private:
  static void make(const std::vector<std::string>& argv, const std::string& name) {
    int code = -1;
    run_out(argv, &code);
    EXPECT_EQ(code, 0) << "ffmpeg could not make " << name;
  }
  EnvGuard payload_;
};

// What ffprobe says of a movie's streams and format.
inline Json probe_all(const fs::path& p) {
  std::string out = run_out({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of",
                             "json", p.string()});
  try {
    return Json::parse(out);
  } catch (...) {
    return Json::object();
  }
}

// Every frame of a video as 8-bit grey, one string of w·h bytes per frame.
inline std::vector<std::string> grey_frames(const fs::path& p, int w, int h) {
  // Frame for frame, also for a clip of variable rate.
  std::string raw = run_out({"ffmpeg", "-v", "error", "-i", p.string(), "-fps_mode", "passthrough", "-f", "rawvideo",
                             "-pix_fmt", "gray", "-"});
  std::vector<std::string> frames;
  const size_t n = size_t(w) * size_t(h);
  for (size_t at = 0; at + n <= raw.size(); at += n) frames.push_back(raw.substr(at, n));
  return frames;
}

// How much the picture changes from one frame to the next: the mean of the
// grey levels' absolute differences over every pair of neighbouring frames.
inline double mean_frame_difference(const fs::path& p, int w, int h) {
  auto frames = grey_frames(p, w, h);
  double sum = 0;
  size_t pairs = 0;
  for (size_t k = 1; k < frames.size(); ++k, ++pairs)
    for (size_t i = 0; i < frames[k].size(); ++i)
      sum += std::abs(int(static_cast<unsigned char>(frames[k][i])) - int(static_cast<unsigned char>(frames[k - 1][i])));
  return pairs ? sum / double(pairs) / double(size_t(w) * size_t(h)) : 0;
}

// A process is gone once /proc no longer lists it or lists it as a zombie.
inline bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace vrn::sztest
