#pragma once
// Small test clips made with ffmpeg's lavfi sources at test time: camera
// moves over a still picture (so every change between frames is the
// camera's), a hard cut, black frames, an NTSC clip with a drop-frame
// timecode and no audio.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace vrn::test {

enum class Clip { Pan, Shaky, Cut, Black, Ntsc, Still };

inline std::vector<std::string> clip_args(Clip kind) {
  // A still, grainy picture: texture everywhere, nothing moving in it.
  const std::string still =
      "noise=alls=40:allf=u:all_seed=7,gblur=sigma=0.8,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/25/TB";
  const std::string tone = "sine=frequency=440:sample_rate=48000";
  switch (kind) {
    case Clip::Pan:  // the window moves right: the content moves left
      return {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", tone, "-t", "2",
              "-filter_complex", "[0:v]" + still + ",crop=160:90:x='t*50':y=45[v]", "-map", "[v]", "-map", "1:a",
              "-c:a", "aac", "-shortest"};
    case Clip::Shaky:
      return {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "2", "-filter_complex",
              "[0:v]" + still + ",crop=160:90:x='80+4*sin(t*11)':y='45+3*cos(t*13)'[v]", "-map", "[v]"};
    case Clip::Cut:  // a still shot, then bars from frame 50 on
      return {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-f", "lavfi", "-i",
              "smptebars=size=160x90:rate=25:duration=2", "-filter_complex",
              "[0:v]" + still + ",trim=end_frame=50[a];[a][1:v]concat=n=2:v=1[v]", "-map", "[v]"};
    case Clip::Black:
      return {"-f", "lavfi", "-i", "color=black:size=160x90:rate=25", "-t", "1"};
    case Clip::Ntsc:
      return {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30000/1001", "-t", "1", "-timecode", "00:10:00;00"};
    case Clip::Still:
      return {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25", "-t", "1", "-filter_complex", "[0:v]" + still + "[v]",
              "-map", "[v]"};
  }
  return {};
}

// Writes the clip to `out` (H.264 in MP4 or MOV, by the extension).
inline void make_clip(Clip kind, const std::filesystem::path& out) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-nostdin"};
  for (auto& a : clip_args(kind)) argv.push_back(a);
  for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}) argv.push_back(a);
  argv.push_back(out.string());
  std::string err;
  platform::SpawnOptions opts;
  opts.pipe_stdout = false;
  auto child = platform::spawn(argv, opts, &err);
  ASSERT_TRUE(child) << err;
  int code = child->wait();
  ASSERT_EQ(code, 0) << child->stderr_text();
}

}  // namespace vrn::test
