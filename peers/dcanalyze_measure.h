#pragma once
// What the analyser stand-in measures on small decoded frames: per-frame
// statistics, the difference hash, motion between two frames from four
// quadrant shifts, and the sample-level measures and flags the decupador
// page scores. Pure functions of the pixels, so the same clip always gives
// the same analysis.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dca {

// One decoded frame, packed RGB24, w*h*3 bytes.
struct Frame {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

// Per-frame statistics.
struct FrameStats {
  double luma = 0;        // mean luma, 0..255
  double luma_std = 0;
  double clip_frac = 0;   // pixels with some channel at the top of the range
  double bright_frac = 0; // luma >= 180
  double dark_frac = 0;   // luma <= 24
  double blown_frac = 0;  // luma >= 250: highlights with nothing left in them
  double crushed_frac = 0;  // luma <= 4
  double sharp_energy = 0;  // mean squared Laplacian of luma
  double acutance = 0;      // squared Laplacian against squared slope at the edges
  double edge_frac = 0;     // pixels with a clear luma edge
  double centre_edge_ratio = 0;  // edge density of the centre against the whole
  uint64_t dhash = 0;
  std::array<float, 96> hist{};  // 32 luma bins + 64 coarse colour bins, each half sums to 1
  std::array<float, 16> scene{}; // colour and texture features for the scene vector
};

FrameStats frame_stats(const Frame& f);
// Half size by 2x2 averages.
Frame downsample2(const Frame& f);

// 0..1: how different two frames' histograms are.
double hist_distance(const FrameStats& a, const FrameStats& b);
int hamming(uint64_t a, uint64_t b);
std::string hex16(uint64_t v);

// Motion from a to b, per frame: x and y in frame widths (positive: the
// content moves right / down), zoom as relative scale change (positive: the
// content grows), rotation in radians (positive: the content turns
// clockwise on screen). `real_w`/`real_h` are the clip's own size, so that a
// frame decoded at another aspect still gives true widths and angles.
struct Motion {
  double x = 0, y = 0, zoom = 0, rot = 0;
  double residual = 0;  // mean luma difference left after the shift, 0..255
  bool valid = false;
};
Motion estimate_motion(const Frame& a, const Frame& b, int real_w, int real_h);

// What one sample leaves for the second pass.
struct SamplePrim {
  int64_t f = 0;
  FrameStats st;
  Motion mv;           // f -> f+1 (invalid when f+1 is missing or a cut lies between)
  double luma_next = -1;  // mean luma of f+1, -1 when missing
  bool cut = false;    // a hard cut since the previous sample
};

// Flag bits.
enum : int { kClipping = 1, kSolid = 2, kLowlight = 4, kMotionblur = 8, kShaky = 16, kHardcut = 32 };

struct SampleOut {
  int64_t f = 0;
  std::array<double, 9> m{};  // sharp detail fstab flex flicker luma camera subject stab
  int fl = 0;
  std::string h;
  int64_t sc = 0;
  std::array<double, 4> mv{};
  std::string mc;
};

// The second pass: shots, smoothed motion, stability and the measures.
std::vector<SampleOut> finish_samples(const std::vector<SamplePrim>& prims, double fps);

// True when the two frames lie on two sides of a hard cut.
bool is_cut(const FrameStats& a, const FrameStats& b);

}  // namespace dca
