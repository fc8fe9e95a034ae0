#include "szrender_motion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

namespace szr {

namespace {

// ---- Pictures ----------------------------------------------------------------

// One level of a frame's pyramid: grey levels and their slopes.
struct Level {
  int w = 0, h = 0;
  std::vector<float> img, gx, gy;
  // Bilinear, for 0 ≤ x ≤ w − 1 and 0 ≤ y ≤ h − 1.
  static float sample(const std::vector<float>& v, int w, int h, double x, double y) {
    const int x0 = std::min(int(x), w - 2), y0 = std::min(int(y), h - 2);
    const float fx = float(x - x0), fy = float(y - y0);
    const float* r0 = &v[size_t(y0) * size_t(w) + size_t(x0)];
    const float* r1 = r0 + w;
    return (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
  }
  bool inside(double x, double y, int margin) const {
    return x >= margin && y >= margin && x <= w - 1 - margin && y <= h - 1 - margin;
  }
};

void slopes(Level& l) {
  l.gx.assign(l.img.size(), 0);
  l.gy.assign(l.img.size(), 0);
  for (int y = 1; y < l.h - 1; ++y)
    for (int x = 1; x < l.w - 1; ++x) {
      const size_t i = size_t(y) * size_t(l.w) + size_t(x);
      l.gx[i] = 0.5f * (l.img[i + 1] - l.img[i - 1]);
      l.gy[i] = 0.5f * (l.img[i + size_t(l.w)] - l.img[i - size_t(l.w)]);
    }
}

// The frame and its halvings down to a few dozen pixels a side.
std::vector<Level> pyramid(const uint8_t* grey, int w, int h) {
  std::vector<Level> out(1);
  out[0].w = w;
  out[0].h = h;
  out[0].img.assign(grey, grey + size_t(w) * size_t(h));
  while (out.size() < 5 && out.back().w / 2 >= 32 && out.back().h / 2 >= 24) {
    const Level& a = out.back();
    Level b;
    b.w = a.w / 2;
    b.h = a.h / 2;
    b.img.resize(size_t(b.w) * size_t(b.h));
    for (int y = 0; y < b.h; ++y)
      for (int x = 0; x < b.w; ++x) {
        const float* r = &a.img[size_t(2 * y) * size_t(a.w) + size_t(2 * x)];
        b.img[size_t(y) * size_t(b.w) + size_t(x)] = 0.25f * (r[0] + r[1] + r[a.w] + r[a.w + 1]);
      }
    out.push_back(std::move(b));
  }
  for (auto& l : out) slopes(l);
  return out;
}

// ---- Corners -------------------------------------------------------------------

constexpr int kRadius = 4;        // the window followed: 9×9 pixels
constexpr int kMargin = kRadius + 2;
constexpr size_t kCorners = 300;

// Corners: points whose window has strong slopes in its weakest direction
// (the smaller eigenvalue of the slopes' structure), the best ones first and
// spread over the picture.
std::vector<cplx> find_corners(const Level& l, const std::vector<cplx>& kept) {
  const int w = l.w, h = l.h, r = 2;
  std::vector<float> score(l.img.size(), 0);
  float best = 0;
  // The window sums of the slopes' products, a row of windows at a time:
  // each column's sums over the window's rows, then each window across the
  // columns (10 sums a window instead of 25 for every window pixel, work
  // the tracker does on every copy beside ffmpeg).
  std::vector<double> ca(static_cast<size_t>(w)), cb(ca), cc(ca);
  for (int y = kMargin; y < h - kMargin; ++y) {
    for (int x = kMargin - r; x < w - kMargin + r; ++x) {
      double a = 0, b = 0, c = 0;
      for (int dy = -r; dy <= r; ++dy) {
        const size_t i = size_t(y + dy) * size_t(w) + size_t(x);
        a += l.gx[i] * l.gx[i];
        b += l.gx[i] * l.gy[i];
        c += l.gy[i] * l.gy[i];
      }
      ca[size_t(x)] = a;
      cb[size_t(x)] = b;
      cc[size_t(x)] = c;
    }
    for (int x = kMargin; x < w - kMargin; ++x) {
      double a = 0, b = 0, c = 0;
      for (int dx = -r; dx <= r; ++dx) {
        a += ca[size_t(x + dx)];
        b += cb[size_t(x + dx)];
        c += cc[size_t(x + dx)];
      }
      // Per pixel of the window, so the floor below is in grey levels.
      const double n = (2 * r + 1) * (2 * r + 1);
      const float weakest = float(((a + c) / 2 - std::sqrt((a - c) * (a - c) / 4 + b * b)) / n);
      score[size_t(y) * size_t(w) + size_t(x)] = weakest;
      best = std::max(best, weakest);
    }
  }
  // Slopes of 4 grey levels a pixel at least in every direction: noise on a
  // flat wall does not make a corner.
  const float floor = std::max(16.0f, 0.01f * best);
  std::vector<std::pair<float, int>> candidates;
  for (int y = kMargin; y < h - kMargin; ++y)
    for (int x = kMargin; x < w - kMargin; ++x) {
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      const float v = score[i];
      if (v < floor) continue;
      bool top = true;
      for (int dy = -1; dy <= 1 && top; ++dy)
        for (int dx = -1; dx <= 1 && top; ++dx)
          if ((dx || dy) && score[i + size_t(dy * w + dx)] > v) top = false;
      if (top) candidates.push_back({v, int(i)});
    }
  std::sort(candidates.begin(), candidates.end(), [](const auto& p, const auto& q) {
    return p.first != q.first ? p.first > q.first : p.second < q.second;
  });
  // At least 6 pixels apart, and at most a fair share in each of 8×6 cells.
  const int gap = 6, cols = 8, rows = 6;
  const size_t per_cell = kCorners / (cols * rows) * 3;
  std::vector<int> taken((size_t(w / gap) + 1) * (size_t(h / gap) + 1), 0);
  std::vector<size_t> in_cell(size_t(cols * rows), 0);
  std::vector<cplx> out;
  const int gw = w / gap + 1;
  for (cplx q : kept) {
    const int x = std::clamp(int(std::lround(q.real())), 0, w - 1), y = std::clamp(int(std::lround(q.imag())), 0, h - 1);
    taken[size_t(y / gap) * size_t(gw) + size_t(x / gap)] = y * w + x + 1;
    ++in_cell[size_t(std::min(rows - 1, y * rows / h) * cols + std::min(cols - 1, x * cols / w))];
  }
  for (const auto& [v, i] : candidates) {
    if (out.size() + kept.size() >= kCorners) break;
    const int x = i % w, y = i / w;
    const size_t cell = size_t(std::min(rows - 1, y * rows / h) * cols + std::min(cols - 1, x * cols / w));
    if (in_cell[cell] >= per_cell) continue;
    bool near = false;
    const int gx = x / gap, gy = y / gap;
    for (int yy = std::max(0, gy - 1); yy <= gy + 1 && !near; ++yy)
      for (int xx = std::max(0, gx - 1); xx <= gx + 1 && !near; ++xx) {
        const size_t k = size_t(yy) * size_t(gw) + size_t(xx);
        if (k >= taken.size() || !taken[k]) continue;
        const int o = taken[k] - 1;
        near = std::hypot(o % w - x, o / w - y) < gap;
      }
    if (near) continue;
    taken[size_t(gy) * size_t(gw) + size_t(gx)] = i + 1;
    ++in_cell[cell];
    out.push_back(cplx(x, y));
  }
  return out;
}

// Pyramidal Lucas–Kanade: where the window around `at` of the earlier frame
// went in the later one, starting from the shift `guess`. False when the
// window has no slopes to follow or does not match where it ended.
bool follow(const std::vector<Level>& from, const std::vector<Level>& to, cplx at, cplx guess, cplx& found) {
  cplx d = guess / double(1 << (from.size() - 1));
  for (int l = int(from.size()) - 1; l >= 0; --l) {
    const Level& a = from[size_t(l)];
    const Level& b = to[size_t(l)];
    const cplx q = at / double(1 << l);
    if (!a.inside(q.real(), q.imag(), kRadius + 1)) {
      if (l == 0) return false;
      d *= 2.0;
      continue;
    }
    // The window of the earlier frame and its slopes, once per level.
    float tv[(2 * kRadius + 1) * (2 * kRadius + 1)], tx[sizeof tv / sizeof *tv], ty[sizeof tv / sizeof *tv];
    double h11 = 0, h12 = 0, h22 = 0;
    int k = 0;
    for (int dy = -kRadius; dy <= kRadius; ++dy)
      for (int dx = -kRadius; dx <= kRadius; ++dx, ++k) {
        const double x = q.real() + dx, y = q.imag() + dy;
        tv[k] = Level::sample(a.img, a.w, a.h, x, y);
        tx[k] = Level::sample(a.gx, a.w, a.h, x, y);
        ty[k] = Level::sample(a.gy, a.w, a.h, x, y);
        h11 += tx[k] * tx[k];
        h12 += tx[k] * ty[k];
        h22 += ty[k] * ty[k];
      }
    const double det = h11 * h22 - h12 * h12;
    if (det > 1e-6 * (h11 + h22) * (h11 + h22) && h11 + h22 > 1e-3) {
      for (int it = 0; it < 10; ++it) {
        const cplx p = q + d;
        if (!b.inside(p.real(), p.imag(), kRadius)) break;
        double b1 = 0, b2 = 0;
        k = 0;
        for (int dy = -kRadius; dy <= kRadius; ++dy)
          for (int dx = -kRadius; dx <= kRadius; ++dx, ++k) {
            const double e = Level::sample(b.img, b.w, b.h, p.real() + dx, p.imag() + dy) - tv[k];
            b1 += tx[k] * e;
            b2 += ty[k] * e;
          }
        const cplx step(-(h22 * b1 - h12 * b2) / det, -(h11 * b2 - h12 * b1) / det);
        d += step;
        if (std::abs(step) < 0.02) break;
      }
    }
    if (l > 0) d *= 2.0;
  }
  // The window must match where it ended.
  const Level& a = from[0];
  const Level& b = to[0];
  const cplx p = at + d;
  if (!b.inside(p.real(), p.imag(), kRadius)) return false;
  double diff = 0;
  for (int dy = -kRadius; dy <= kRadius; ++dy)
    for (int dx = -kRadius; dx <= kRadius; ++dx)
      diff += std::abs(Level::sample(b.img, b.w, b.h, p.real() + dx, p.imag() + dy) -
                       a.img[size_t(at.imag() + dy) * size_t(a.w) + size_t(at.real() + dx)]);
  if (diff / ((2 * kRadius + 1) * (2 * kRadius + 1)) > 12) return false;
  found = p;
  return true;
}

// ---- Fitting -------------------------------------------------------------------

struct Model {
  cplx m{1, 0}, p{0, 0};
  cplx map(cplx a) const { return m * a + p; }
};

// Least squares over the pairs a → b: a similarity when `turn`, else a shift.
Model fit(const std::vector<cplx>& a, const std::vector<cplx>& b, const std::vector<size_t>& use, bool turn) {
  Model out;
  if (use.empty()) return out;
  cplx ma{0, 0}, mb{0, 0};
  for (size_t i : use) {
    ma += a[i];
    mb += b[i];
  }
  ma /= double(use.size());
  mb /= double(use.size());
  if (turn) {
    cplx num{0, 0};
    double den = 0;
    for (size_t i : use) {
      num += (b[i] - mb) * std::conj(a[i] - ma);
      den += std::norm(a[i] - ma);
    }
    if (den > 0) out.m = num / den;
  }
  out.p = mb - out.m * ma;
  return out;
}

bool plausible(const Model& m) {
  const double s = std::abs(m.m);
  return s > 0.85 && s < 1.15 && std::abs(std::arg(m.m)) < 0.2;
}

double spread_of(const std::vector<cplx>& a, const std::vector<size_t>& in) {
  double lo_x = HUGE_VAL, hi_x = -HUGE_VAL, lo_y = HUGE_VAL, hi_y = -HUGE_VAL;
  for (size_t i : in) {
    lo_x = std::min(lo_x, a[i].real());
    hi_x = std::max(hi_x, a[i].real());
    lo_y = std::min(lo_y, a[i].imag());
    hi_y = std::max(hi_y, a[i].imag());
  }
  return in.empty() ? 0 : std::hypot(hi_x - lo_x, hi_y - lo_y);
}

struct Consensus {
  Model model;
  std::vector<size_t> inliers;
  bool turn = false;
};

// The similarity most pairs a → b agree on within `tol`, each pair counting
// `weight`: every pair of points far enough apart proposes one (in a fixed
// order, so the answer never varies), and the best is refitted on the
// points that agree with it.
Consensus consensus(const std::vector<cplx>& a, const std::vector<cplx>& b, const std::vector<double>& weight,
                    double tol, double spread) {
  const size_t n = a.size();
  auto agreeing = [&](const Model& m, double* score) {
    std::vector<size_t> in;
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
      if (std::abs(m.map(a[i]) - b[i]) <= tol) {
        in.push_back(i);
        sum += weight[i];
      }
    if (score) *score = sum;
    return in;
  };
  Consensus best;
  double best_score = 0;
  // Shifts alone first, then pairs: at most some hundreds of proposals.
  const size_t stride = std::max<size_t>(1, n / 24);
  std::vector<Model> proposals;
  for (size_t i = 0; i < n; i += stride) proposals.push_back({cplx(1, 0), b[i] - a[i]});
  for (size_t i = 0; i < n; i += stride)
    for (size_t j = i + 1; j < n; j += stride) {
      const cplx da = a[i] - a[j];
      if (std::abs(da) < spread) continue;
      Model m;
      m.m = (b[i] - b[j]) / da;
      m.p = b[i] - m.m * a[i];
      proposals.push_back(m);
    }
  for (const auto& m : proposals) {
    if (!plausible(m)) continue;
    double score = 0;
    auto in = agreeing(m, &score);
    if (score > best_score) {
      best_score = score;
      best.model = m;
      best.inliers = std::move(in);
    }
  }
  for (int round = 0; round < 2 && best.inliers.size() >= 2; ++round) {
    const bool turn = best.inliers.size() >= 3 && spread_of(a, best.inliers) >= spread;
    Model m = fit(a, b, best.inliers, turn);
    if (!plausible(m)) break;
    auto in = agreeing(m, nullptr);
    if (in.size() < best.inliers.size() / 2) break;
    best.model = m;
    best.turn = turn;
    best.inliers = std::move(in);
  }
  return best;
}

Step to_step(const Model& m, bool turn) {
  Step s;
  s.p = m.p;
  s.measured = true;
  if (turn) {
    s.angle = std::arg(m.m);
    s.log_scale = std::log(std::abs(m.m));
    s.rz_measured = true;
  }
  return s;
}

// ---- Which motion the picture shows ------------------------------------------------

// How much of the later frame each motion (later frame → earlier frame,
// around the centre `c`) explains: among every other pixel each way whose
// slopes show where it goes, and that every motion keeps inside the
// picture, those that the earlier frame, moved by it, shows as they are (to
// within noise and a quarter of a pixel of their slope). What moves on its
// own is explained by no motion of the picture and counts for none; a
// picture that moves is explained by the camera's motion alone.
std::vector<size_t> explained(const Level& earlier, const Level& later, cplx c, const std::vector<Model>& motions) {
  std::vector<size_t> out(motions.size(), 0);
  std::vector<bool> fits(motions.size());
  for (int y = 1; y < later.h - 1; y += 2)
    for (int x = 1; x < later.w - 1; x += 2) {
      const size_t i = size_t(y) * size_t(later.w) + size_t(x);
      const float slope = std::abs(later.gx[i]) + std::abs(later.gy[i]);
      if (slope < 8) continue;
      bool inside = true;
      for (size_t m = 0; m < motions.size() && inside; ++m) {
        const cplx q = motions[m].map(cplx(x, y) - c) + c;
        inside = earlier.inside(q.real(), q.imag(), 0);
        if (inside)
          fits[m] = std::abs(Level::sample(earlier.img, earlier.w, earlier.h, q.real(), q.imag()) - later.img[i]) <
                    3 + 0.25f * slope;
      }
      if (!inside) continue;
      for (size_t m = 0; m < motions.size(); ++m) out[m] += fits[m];
    }
  return out;
}

// Most regions of the picture (an 8×6 grid) that show anything stand where
// they stood in the frame before, to within noise: the camera did not move,
// whatever moves in the picture.
bool stands_still(const Level& earlier, const Level& later) {
  constexpr int cols = 8, rows = 6;
  std::vector<double> sum(cols * rows, 0);
  std::vector<int> count(cols * rows, 0);
  for (int y = 1; y < later.h - 1; ++y)
    for (int x = 1; x < later.w - 1; ++x) {
      const size_t i = size_t(y) * size_t(later.w) + size_t(x);
      // Slopes of 8 grey levels a pixel: an edge or a corner, not a flat wall.
      if (std::abs(later.gx[i]) + std::abs(later.gy[i]) < 8) continue;
      const size_t cell = size_t(std::min(rows - 1, y * rows / later.h) * cols + std::min(cols - 1, x * cols / later.w));
      sum[cell] += std::abs(earlier.img[i] - later.img[i]);
      ++count[cell];
    }
  int seen = 0, still = 0;
  for (size_t cell = 0; cell < sum.size(); ++cell) {
    if (count[cell] < 12) continue;
    ++seen;
    still += sum[cell] / count[cell] < 3;
  }
  return seen >= 6 && 3 * still >= 2 * seen;
}

}  // namespace

// ---- Following the camera ------------------------------------------------------

struct CornerTracker::Impl {
  int w, h;
  std::vector<Level> prev;
  // The previous frame's corners, and for each how many steps in a row it
  // has moved with the camera: corners on the still scene live long, those
  // on graphics or a subject that move on their own drop out at once.
  std::vector<cplx> corners;
  std::vector<int> ages;
  std::vector<Step> history;  // steps so far, for a guess
};

CornerTracker::CornerTracker(int w, int h) : impl_(new Impl{w, h, {}, {}, {}, {}}) {}
CornerTracker::~CornerTracker() { delete impl_; }

Step CornerTracker::push(const uint8_t* grey) {
  Impl& s = *impl_;
  std::vector<Level> cur = pyramid(grey, s.w, s.h);
  Step out;
  std::vector<cplx> kept;
  std::vector<int> kept_ages;
  if (!s.prev.empty() && !s.corners.empty()) {
    const cplx c(s.w / 2.0, s.h / 2.0);
    // Where to start looking: where the camera went last (twice the last
    // step less the one before, as it moves on), as last time, or standing
    // still; the first guess most corners agree with wins.
    std::vector<cplx> guesses;
    const size_t k = s.history.size();
    if (k >= 2 && s.history[k - 1].measured && s.history[k - 2].measured)
      guesses.push_back(-(2.0 * s.history[k - 1].p - s.history[k - 2].p));
    if (k >= 1 && s.history[k - 1].measured) guesses.push_back(-s.history[k - 1].p);
    guesses.push_back(0);
    const double spread = 0.2 * std::min(s.w, s.h);
    Consensus best;
    std::vector<cplx> best_a, best_b;
    std::vector<int> best_ages;
    for (cplx guess : guesses) {
      std::vector<cplx> a, b;  // later frame → earlier frame, around the centre
      std::vector<double> weight;
      std::vector<int> ages;
      for (size_t i = 0; i < s.corners.size(); ++i) {
        cplx found;
        if (!follow(s.prev, cur, s.corners[i], guess, found)) continue;
        a.push_back(found - c);
        b.push_back(s.corners[i] - c);
        weight.push_back(1 + std::min(s.ages[i], 5));
        ages.push_back(s.ages[i]);
      }
      Consensus got = consensus(a, b, weight, 1.0, spread);
      if (got.inliers.size() > best.inliers.size() || best_a.empty()) {
        best = std::move(got);
        best_a = std::move(a);
        best_b = std::move(b);
        best_ages = std::move(ages);
      }
      // Most of the corners found agree: no need to look elsewhere.
      if (best.inliers.size() >= 12 && best.inliers.size() * 2 >= best_a.size()) break;
    }
    // Enough corners move together, and not just a few among very many (in
    // busy graphics much else moves or flickers).
    auto enough = [&](size_t together) { return together >= 10 && together * 20 >= best_a.size() * 3; };
    // The corners that move as `m` does, within a pixel.
    auto agreeing = [&](const Model& m) {
      std::vector<size_t> in;
      for (size_t i = 0; i < best_a.size(); ++i)
        if (std::abs(m.map(best_a[i]) - best_b[i]) <= 1.0) in.push_back(i);
      return in;
    };
    std::vector<size_t> moving_with;
    if (enough(best.inliers.size())) {
      // Fitted again on the corners that follow it closely: a pixel's
      // tolerance also takes in slow movers beside the still scene, and
      // each of those pulls the step a little their way.
      std::vector<size_t> close;
      for (size_t i : best.inliers)
        if (std::abs(best.model.map(best_a[i]) - best_b[i]) <= 0.3) close.push_back(i);
      if (close.size() >= 10 && 2 * close.size() >= best.inliers.size()) {
        const bool turn = best.turn && spread_of(best_a, close) >= spread;
        const Model m = fit(best_a, best_b, close, turn);
        if (plausible(m)) {
          best.model = m;
          best.turn = turn;
        }
      }
      // Corners can crowd on something that moves on its own (graphics, a
      // passer-by) while the camera stands still. The camera's motion is
      // the one the picture shows: the picture standing still wins when it
      // explains as much of the later frame, within noise, or when a group
      // of corners of its own stands still apart from those that move and
      // it explains nearly as much (a camera that moves leaves no corners
      // standing, but for a small overlay, and moving it then explains the
      // picture clearly better).
      const auto e = explained(s.prev[0], cur[0], c, {best.model, Model{}});
      const std::vector<size_t> still = agreeing(Model{});
      std::vector<size_t> apart;
      std::set_difference(still.begin(), still.end(), best.inliers.begin(), best.inliers.end(),
                          std::back_inserter(apart));
      if (100 * e[1] >= 99 * e[0] || (enough(apart.size()) && 5 * e[1] >= 4 * e[0])) {
        out = to_step(Model{}, true);
        moving_with = still;
      } else {
        out = to_step(best.model, best.turn);
        moving_with = best.inliers;
      }
    } else if (stands_still(s.prev[0], cur[0])) {
      // Too few corners agree (they are on what moves), yet the picture
      // stands still.
      out = to_step(Model{}, true);
      moving_with = agreeing(Model{});
    }
    for (size_t i : moving_with) {
      kept.push_back(best_a[i] + c);
      kept_ages.push_back(best_ages[i] + 1);
    }
  }
  s.history.push_back(out);
  s.corners = kept;
  s.ages = kept_ages;
  for (cplx q : find_corners(cur[0], kept)) {
    s.corners.push_back(q);
    s.ages.push_back(0);
  }
  s.prev = std::move(cur);
  return out;
}

Step fit_fields(const std::vector<Field>& fields, int width, int height) {
  const cplx c(width / 2.0, height / 2.0);
  std::vector<cplx> a, b;
  for (const auto& f : fields) {
    // A window that matched nothing well found no content (the frame before
    // was flat, or all changed).
    if (f.match > 10) continue;
    a.push_back(cplx(f.x, f.y) - c);
    b.push_back(cplx(f.x + f.vx, f.y + f.vy) - c);
  }
  // The detector's vectors are whole pixels; most of them must agree.
  Consensus got = consensus(a, b, std::vector<double>(a.size(), 1.0), 2.0, 0.2 * std::min(width, height));
  if (got.inliers.size() < 4 || got.inliers.size() * 2 < a.size()) return {};
  return to_step(got.model, got.turn);
}

void fill_unmeasured(std::vector<Step>& steps) {
  auto fill = [&](auto measured, auto copy) {
    const long n = long(steps.size());
    long last = -1;
    for (long i = 0; i <= n; ++i) {
      if (i < n && !measured(steps[size_t(i)])) continue;
      // Steps (last, i) were not measured.
      for (long k = last + 1; k < i; ++k) {
        if (last < 0 && i >= n) break;
        const Step* from = last >= 0 ? &steps[size_t(last)] : &steps[size_t(i)];
        const Step* to = i < n ? &steps[size_t(i)] : &steps[size_t(last)];
        const double t = (last >= 0 && i < n) ? double(k - last) / double(i - last) : 0;
        copy(steps[size_t(k)], *from, *to, t);
      }
      last = i;
    }
  };
  fill([](const Step& s) { return s.measured; },
       [](Step& s, const Step& a, const Step& b, double t) { s.p = a.p + (b.p - a.p) * t; });
  fill([](const Step& s) { return s.rz_measured; },
       [](Step& s, const Step& a, const Step& b, double t) {
         s.angle = a.angle + (b.angle - a.angle) * t;
         s.log_scale = a.log_scale + (b.log_scale - a.log_scale) * t;
       });
}

namespace {

struct PathPoint {
  cplx p{0, 0};
  double angle = 0, log_scale = 0;
};

// A Gaussian of the path, as a local straight line: at each frame the line
// that fits the frames around it best, each weighed by the Gaussian. Inside
// the stretch this is the plain Gaussian average; near either end, where the
// window has frames on one side only, it still follows a pan to the end
// instead of pulling the ends towards the middle.
std::vector<PathPoint> smooth(const std::vector<PathPoint>& path, double sigma) {
  const long n = long(path.size());
  if (sigma < 1e-6 || n < 3) return path;
  std::vector<PathPoint> out(static_cast<size_t>(n));
  const long radius = std::lround(std::ceil(3 * sigma));
  for (long k = 0; k < n; ++k) {
    double s0 = 0, s1 = 0, s2 = 0;
    PathPoint t0, t1;
    for (long j = std::max(0L, k - radius); j <= std::min(n - 1, k + radius); ++j) {
      const double t = double(j - k), w = std::exp(-t * t / (2 * sigma * sigma));
      const PathPoint& q = path[size_t(j)];
      s0 += w;
      s1 += w * t;
      s2 += w * t * t;
      t0.p += w * q.p;
      t0.angle += w * q.angle;
      t0.log_scale += w * q.log_scale;
      t1.p += w * t * q.p;
      t1.angle += w * t * q.angle;
      t1.log_scale += w * t * q.log_scale;
    }
    const double det = s0 * s2 - s1 * s1;
    if (det > 1e-9 * s0 * s2) {
      out[size_t(k)] = {(s2 * t0.p - s1 * t1.p) / det, (s2 * t0.angle - s1 * t1.angle) / det,
                        (s2 * t0.log_scale - s1 * t1.log_scale) / det};
    } else {
      out[size_t(k)] = {t0.p / s0, t0.angle / s0, t0.log_scale / s0};
    }
  }
  return out;
}

// The zoom a warp needs so that its frame, zoomed in by it, shows only
// source pixels: each corner of the frame must land inside the source.
double crop_needed(const Warp& w, int width, int height) {
  double need = 1;
  const double hw = width / 2.0, hh = height / 2.0;
  const cplx turn = std::polar(w.scale, w.angle);
  for (cplx corner : {cplx(hw, hh), cplx(hw, -hh)}) {
    const cplx r = turn * corner;
    const double room_x = hw - std::abs(w.shift.real()), room_y = hh - std::abs(w.shift.imag());
    if (room_x <= 0 || room_y <= 0) return HUGE_VAL;
    need = std::max({need, std::abs(r.real()) / room_x, std::abs(r.imag()) / room_y});
  }
  return need;
}

}  // namespace

Solution solve_path(const std::vector<Step>& steps, int width, int height, const SolveParams& params) {
  const size_t n = steps.size() + 1;
  // The camera's path, each step composed onto the ones before it.
  std::vector<PathPoint> path(n);
  std::vector<cplx> frame_m(n, cplx(1, 0));
  for (size_t k = 1; k < n; ++k) {
    const Step& s = steps[k - 1];
    const double angle = params.rotation ? s.angle : 0, log_scale = params.zoom ? s.log_scale : 0;
    path[k].p = path[k - 1].p + frame_m[k - 1] * s.p;
    path[k].angle = path[k - 1].angle + angle;
    path[k].log_scale = path[k - 1].log_scale + log_scale;
    frame_m[k] = std::polar(std::exp(path[k].log_scale), path[k].angle);
  }
  std::vector<PathPoint> target(n);
  if (params.mode == 1) {
    PathPoint mean;
    for (const auto& q : path) {
      mean.p += q.p / double(n);
      mean.angle += q.angle / double(n);
      mean.log_scale += q.log_scale / double(n);
    }
    std::fill(target.begin(), target.end(), mean);
  } else {
    target = smooth(path, params.sigma);
  }
  std::vector<PathPoint> corr(n);
  for (size_t k = 0; k < n; ++k) {
    corr[k].p = params.strength * (target[k].p - path[k].p);
    corr[k].angle = params.strength * (target[k].angle - path[k].angle);
    corr[k].log_scale = params.strength * (target[k].log_scale - path[k].log_scale);
  }
  auto warps_at = [&](double a) {
    std::vector<Warp> w(n);
    for (size_t k = 0; k < n; ++k) {
      w[k].shift = -a * corr[k].p / frame_m[k];
      w[k].angle = a * corr[k].angle;
      w[k].scale = std::exp(a * corr[k].log_scale);
    }
    return w;
  };
  auto crop_of = [&](const std::vector<Warp>& w) {
    double c = 1;
    for (const auto& x : w) c = std::max(c, crop_needed(x, width, height));
    return c;
  };
  Solution out;
  double a = 1;
  out.warps = warps_at(1);
  if (params.auto_crop) {
    const double largest = 1 / (1 - params.max_crop);
    out.crop = crop_of(out.warps);
    if (out.crop > largest) {
      // The crop grows with the share of the correction: the largest share
      // that still fits.
      double lo = 0, hi = 1;
      for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (crop_of(warps_at(mid)) <= largest ? lo : hi) = mid;
      }
      a = lo;
      out.warps = warps_at(a);
      out.crop = crop_of(out.warps);
    }
  }
  out.attenuation = a;
  out.corr.resize(n);
  for (size_t k = 0; k < n; ++k) out.corr[k] = a * corr[k].p;
  // A correction that moves no pixel of any frame by half a pixel is within
  // what the measurement can tell from a still camera, and nothing a viewer
  // sees: the stretch needs none, and no pixel is resampled or cut for it.
  const cplx half(width / 2.0, height / 2.0);
  bool needed = false;
  for (size_t k = 0; k < n && !needed; ++k) {
    const cplx turn = std::polar(out.warps[k].scale, out.warps[k].angle);
    for (cplx corner : {half, std::conj(half), -half, -std::conj(half)})
      needed = needed || std::abs(turn * corner - out.warps[k].shift - corner) >= 0.5;
  }
  if (!needed) {
    out.warps.assign(n, Warp{});
    out.corr.assign(n, cplx(0, 0));
    out.crop = 1;
    out.attenuation = 1;
  }
  return out;
}

}  // namespace szr
