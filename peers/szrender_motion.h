#pragma once
// How the stabilizer stand-in measures the camera between two frames and
// turns the measured steps into a correction. Pure functions of their
// inputs, so one clip always gives one plan.
//
// Every motion maps a point of the later frame to where the same scene point
// stood in the frame before, around the frame's centre c:
//   previous = c + m·(current − c) + p
// with m = scale·e^(i·angle) and p the shift, as complex numbers (x + i·y,
// y pointing down). A camera that pans right gives p.x > 0.
#include <complex>
#include <cstdint>
#include <vector>

namespace szr {

using cplx = std::complex<double>;

// One step of the camera: its motion, and whether the shift and the turn
// and zoom were really measured.
struct Step {
  cplx p{0, 0};
  double angle = 0, log_scale = 0;
  bool measured = false;     // the shift
  bool rz_measured = false;  // the turn and the zoom
};

// Follows corners from frame to frame in small grey copies of the frames
// and fits the camera's motion to the corners that agree. Corners, unlike
// edges, show where they went in both directions, so flat colour bars,
// long lines and the edges of walls do not mislead it; whatever moves on
// its own (a sweeping line, a passer-by) is left out as disagreeing, and
// when its corners are the most, the picture itself tells that the camera
// stood still.
class CornerTracker {
 public:
  // Copies of w×h grey pixels.
  CornerTracker(int w, int h);
  ~CornerTracker();
  CornerTracker(const CornerTracker&) = delete;
  CornerTracker& operator=(const CornerTracker&) = delete;
  // The next frame's copy (w·h bytes); from the second frame on, the step
  // from the frame before to this one, in the copies' pixels.
  Step push(const uint8_t* grey);

 private:
  struct Impl;
  Impl* impl_;
};

// The detector's local motion: the content at (x, y) of a frame was at
// (x + vx, y + vy) in the frame before, where it matched with a mean
// difference of `match` grey levels.
struct Field {
  double x = 0, y = 0, vx = 0, vy = 0, match = 0;
};

// The step most of the detector's local motions agree on, for a frame of
// width × height: what a clip without corners to follow is measured by.
Step fit_fields(const std::vector<Field>& fields, int width, int height);

// Fills each step that was not measured from its measured neighbours: a
// straight line between the two around it, the nearest one at either end,
// nothing at all when no step was measured.
void fill_unmeasured(std::vector<Step>& steps);

struct SolveParams {
  int mode = 0;            // 0 follows a smoothed path, 1 holds the mean framing
  double sigma = 0;        // smoothing in frames (mode 0)
  double strength = 1;     // share of the correction applied
  bool rotation = true, zoom = true, auto_crop = true;
  double max_crop = 0.15;  // largest share of the picture cut away
};

// What one frame of the stabilized stretch shows: the source point seen at
// stabilized point q is c + scale·e^(i·angle)·(q − c) − shift (before the
// stretch's crop zoom, which divides scale).
struct Warp {
  cplx shift{0, 0};
  double angle = 0, scale = 1;
};

struct Solution {
  std::vector<cplx> corr;   // per frame: target − path, the shift part
  std::vector<Warp> warps;  // per frame
  double crop = 1, attenuation = 1;
};

// The camera path of `steps`, its target, and the correction that takes the
// path to the target, scaled down until it fits the largest crop; none at
// all when it would move no pixel by half a pixel.
Solution solve_path(const std::vector<Step>& steps, int width, int height, const SolveParams& params);

}  // namespace szr
