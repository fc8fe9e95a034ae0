#include "dcanalyze_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dca {

namespace {

std::vector<float> luma_plane(const Frame& f) {
  std::vector<float> l(size_t(f.w) * f.h);
  for (size_t i = 0; i < l.size(); ++i) {
    const uint8_t* p = &f.rgb[i * 3];
    l[i] = (77.f * p[0] + 150.f * p[1] + 29.f * p[2]) / 256.f;
  }
  return l;
}

// Half size by 2x2 averages.
std::vector<float> half(const std::vector<float>& l, int w, int h, int& hw, int& hh) {
  hw = w / 2;
  hh = h / 2;
  std::vector<float> out(size_t(hw) * hh);
  for (int y = 0; y < hh; ++y)
    for (int x = 0; x < hw; ++x) {
      size_t i = size_t(2 * y) * w + 2 * x;
      out[size_t(y) * hw + x] = (l[i] + l[i + 1] + l[i + w] + l[i + w + 1]) / 4.f;
    }
  return out;
}

struct Rect {
  int x0, y0, x1, y1;  // x1, y1 exclusive
};

// Mean absolute difference of block r of a against b shifted by (dx, dy),
// over the part of the block whose shifted pixels lie inside b; a shift that
// leaves less than half of the block inside counts as no match.
double sad(const std::vector<float>& a, const std::vector<float>& b, int w, int h, const Rect& r, int dx, int dy) {
  const int x0 = std::max(r.x0, -dx), x1 = std::min(r.x1, w - dx);
  const int y0 = std::max(r.y0, -dy), y1 = std::min(r.y1, h - dy);
  if (x1 <= x0 || y1 <= y0 || 2 * (x1 - x0) * (y1 - y0) < (r.x1 - r.x0) * (r.y1 - r.y0)) return 1e9;
  double s = 0;
  for (int y = y0; y < y1; ++y) {
    const float* pa = &a[size_t(y) * w + x0];
    const float* pb = &b[size_t(y + dy) * w + x0 + dx];
    for (int x = 0; x < x1 - x0; ++x) s += std::fabs(pa[x] - pb[x]);
  }
  return s / double((x1 - x0) * (y1 - y0));
}

// How much a block can say about motion along each axis: the mean squared
// luma gradient across x and across y. Vertical stripes say nothing about
// vertical motion however well they match.
void block_texture(const std::vector<float>& a, int w, int h, const Rect& r, double& gx2, double& gy2) {
  gx2 = gy2 = 0;
  int n = 0;
  for (int y = std::max(1, r.y0); y < std::min(h - 1, r.y1); ++y)
    for (int x = std::max(1, r.x0); x < std::min(w - 1, r.x1); ++x) {
      size_t i = size_t(y) * w + x;
      double gx = (a[i + 1] - a[i - 1]) / 2, gy = (a[i + w] - a[i - w]) / 2;
      gx2 += gx * gx;
      gy2 += gy * gy;
      ++n;
    }
  if (n) {
    gx2 /= n;
    gy2 /= n;
  }
}

// Best integer shift of block r of a within b, over [-range, range] around
// (cx, cy), nearest candidates first so that flat blocks keep the centre.
void best_shift(const std::vector<float>& a, const std::vector<float>& b, int w, int h, const Rect& r, int cx, int cy,
                int range, int& bx, int& by, double& best) {
  std::vector<std::pair<int, int>> cands;
  for (int dy = -range; dy <= range; ++dy)
    for (int dx = -range; dx <= range; ++dx) cands.push_back({dx, dy});
  std::stable_sort(cands.begin(), cands.end(), [](auto p, auto q) {
    return std::abs(p.first) + std::abs(p.second) < std::abs(q.first) + std::abs(q.second);
  });
  best = 1e300;
  bx = cx;
  by = cy;
  for (auto [dx, dy] : cands) {
    double s = sad(a, b, w, h, r, cx + dx, cy + dy);
    if (s < best - 1e-9) {
      best = s;
      bx = cx + dx;
      by = cy + dy;
    }
  }
}

double parabola(double sm, double s0, double sp) {
  double d = sm - 2 * s0 + sp;
  if (d <= 1e-9) return 0;
  return std::clamp((sm - sp) / (2 * d), -0.5, 0.5);
}

double map_exp(double v, double k) { return 100.0 * (1.0 - std::exp(-v / k)); }
double clamp100(double v) { return std::clamp(v, 0.0, 100.0); }
// To one decimal, as the nearest double to that decimal.
double round1(double v) { return std::round(v * 10) / 10; }

}  // namespace

FrameStats frame_stats(const Frame& f) {
  FrameStats st;
  const int w = f.w, h = f.h;
  const size_t n = size_t(w) * h;
  if (n == 0) return st;
  auto l = luma_plane(f);
  double s = 0, s2 = 0;
  size_t clip = 0, bright = 0, dark = 0, blown = 0, crushed = 0;
  double r = 0, g = 0, b = 0, sat = 0;
  size_t green = 0, blue = 0, skin = 0, warm = 0, grey = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &f.rgb[i * 3];
    double v = l[i];
    s += v;
    s2 += v * v;
    if (p[0] >= 250 || p[1] >= 250 || p[2] >= 250) ++clip;
    if (v >= 180) ++bright;
    if (v <= 24) ++dark;
    if (v >= 250) ++blown;
    if (v <= 4) ++crushed;
    st.hist[std::min(31, int(v) / 8)] += 1;
    st.hist[32 + (p[0] >> 6) * 16 + (p[1] >> 6) * 4 + (p[2] >> 6)] += 1;
    int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
    double sv = mx == 0 ? 0.0 : double(mx - mn) / mx;
    sat += sv;
    r += p[0];
    g += p[1];
    b += p[2];
    if (p[1] > p[0] + 10 && p[1] > p[2] + 10) ++green;
    if (p[2] > p[0] + 15 && p[2] >= p[1]) ++blue;
    if (p[0] > 95 && p[1] > 40 && p[2] > 20 && p[0] > p[1] && p[0] > p[2] && p[0] - p[1] > 15 && mx - mn > 15) ++skin;
    if (p[0] > p[2] + 40 && p[0] >= p[1]) ++warm;
    if (sv < 0.12) ++grey;
  }
  for (auto& x : st.hist) x /= float(n);
  const double m = s / n;
  st.luma = m;
  st.luma_std = std::sqrt(std::max(0.0, s2 / n - m * m));
  st.clip_frac = double(clip) / n;
  st.bright_frac = double(bright) / n;
  st.dark_frac = double(dark) / n;
  st.blown_frac = double(blown) / n;
  st.crushed_frac = double(crushed) / n;

  // Laplacian energy and edges over the interior.
  double lap = 0, edge_lap = 0, edge_grad = 0;
  size_t edges = 0, centre_edges = 0, inner = 0, centre_px = 0, vert = 0, horiz = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      size_t i = size_t(y) * w + x;
      double lv = 4 * l[i] - l[i - 1] - l[i + 1] - l[i - w] - l[i + w];
      lap += lv * lv;
      double gx = l[i + 1] - l[i - 1], gy = l[i + w] - l[i - w];
      bool centre = x >= w / 4 && x < w - w / 4 && y >= h / 4 && y < h - h / 4;
      ++inner;
      if (centre) ++centre_px;
      if (std::fabs(gx) + std::fabs(gy) > 24) {
        ++edges;
        edge_lap += lv * lv;
        edge_grad += gx * gx + gy * gy;
        if (centre) ++centre_edges;
        if (std::fabs(gx) > 2 * std::fabs(gy)) ++vert;
        else if (std::fabs(gy) > 2 * std::fabs(gx)) ++horiz;
      }
    }
  if (inner) {
    st.sharp_energy = lap / inner;
    st.acutance = edge_grad > 0 ? edge_lap / edge_grad : 0;
    st.edge_frac = double(edges) / inner;
    double centre_density = centre_px ? double(centre_edges) / centre_px : 0;
    st.centre_edge_ratio = st.edge_frac > 1e-6 ? centre_density / st.edge_frac : 1.0;
  }

  // dHash: 9x8 grey cells, each row's neighbours compared, row 0 in the top bits.
  double cell[8][9];
  for (int cy = 0; cy < 8; ++cy)
    for (int cx = 0; cx < 9; ++cx) {
      int x0 = cx * w / 9, x1 = std::max(x0 + 1, (cx + 1) * w / 9);
      int y0 = cy * h / 8, y1 = std::max(y0 + 1, (cy + 1) * h / 8);
      double acc = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) acc += l[size_t(y) * w + x];
      cell[cy][cx] = acc / ((x1 - x0) * (y1 - y0));
    }
  uint64_t hash = 0;
  for (int cy = 0; cy < 8; ++cy)
    for (int cx = 0; cx < 8; ++cx) hash = (hash << 1) | (cell[cy][cx] < cell[cy][cx + 1] ? 1u : 0u);
  st.dhash = hash;

  const double nn = double(n);
  st.scene = {float(r / nn / 255), float(g / nn / 255), float(b / nn / 255), float(m / 255),
              float(sat / nn), float(green / nn), float(blue / nn), float(skin / nn),
              float(warm / nn), float(grey / nn), float(std::min(1.0, st.edge_frac / 0.3)),
              float(std::min(2.0, st.centre_edge_ratio) / 2), float(std::min(1.0, st.luma_std / 80)),
              float(edges ? double(vert) / edges : 0), float(st.dark_frac), float(st.bright_frac)};
  (void)horiz;
  return st;
}

double hist_distance(const FrameStats& a, const FrameStats& b) {
  double dl = 0, dc = 0;
  for (int i = 0; i < 32; ++i) dl += std::fabs(a.hist[i] - b.hist[i]);
  for (int i = 32; i < 96; ++i) dc += std::fabs(a.hist[i] - b.hist[i]);
  return 0.25 * (dl + dc);
}

int hamming(uint64_t a, uint64_t b) { return __builtin_popcountll(a ^ b); }

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool is_cut(const FrameStats& a, const FrameStats& b) {
  const double d = hist_distance(a, b);
  const int hd = hamming(a.dhash, b.dhash);
  // A change of picture, not of light: both the tones and the layout move.
  return (d > 0.35 && hd > 12) || d > 0.6;
}

Frame downsample2(const Frame& f) {
  Frame o;
  o.w = f.w / 2;
  o.h = f.h / 2;
  o.rgb.resize(size_t(o.w) * o.h * 3);
  for (int y = 0; y < o.h; ++y)
    for (int x = 0; x < o.w; ++x)
      for (int c = 0; c < 3; ++c) {
        size_t i = (size_t(2 * y) * f.w + 2 * x) * 3 + c, r = size_t(f.w) * 3;
        o.rgb[(size_t(y) * o.w + x) * 3 + c] = uint8_t((f.rgb[i] + f.rgb[i + 3] + f.rgb[i + r] + f.rgb[i + r + 3] + 2) / 4);
      }
  return o;
}

Motion estimate_motion(const Frame& fa, const Frame& fb, int real_w, int real_h) {
  Motion out;
  const int w = fa.w, h = fa.h;
  if (w < 64 || h < 48 || fb.w != w || fb.h != h) return out;
  // Three levels: the coarsest finds the shift, the finer two refine it.
  std::vector<float> a[3], b[3];
  int lw[3] = {w, 0, 0}, lh[3] = {h, 0, 0};
  a[0] = luma_plane(fa);
  b[0] = luma_plane(fb);
  for (int k = 1; k < 3; ++k) {
    a[k] = half(a[k - 1], lw[k - 1], lh[k - 1], lw[k], lh[k]);
    b[k] = half(b[k - 1], lw[k - 1], lh[k - 1], lw[k], lh[k]);
  }
  const int R2 = std::max(2, lw[2] / 10);   // coarse search range (a tenth of the width)
  const double sx = double(real_w) / w, sy = double(real_h) / h;

  // A 4x4 grid of blocks; each quadrant's shift is the median of its four,
  // so a thing moving through one block does not move the quadrant.
  struct Block {
    double dx, dy;
    bool okx, oky;
  };
  Block blocks[4][4];
  for (int by = 0; by < 4; ++by)
    for (int bx = 0; bx < 4; ++bx) {
      Block& blk = blocks[by][bx];
      blk = {0, 0, false, false};
      Rect r0{std::max(2, bx * w / 4), std::max(2, by * h / 4), std::min(w - 2, (bx + 1) * w / 4),
              std::min(h - 2, (by + 1) * h / 4)};
      if (r0.x1 - r0.x0 < 8 || r0.y1 - r0.y0 < 8) continue;
      double gx2, gy2;
      block_texture(a[0], w, h, r0, gx2, gy2);
      if (gx2 < 4 && gy2 < 4) continue;  // nothing to follow
      int cx = 0, cy = 0;
      double best = 0;
      for (int k = 2; k >= 0; --k) {
        const int d = 1 << k;
        Rect r{r0.x0 / d, r0.y0 / d, r0.x1 / d, r0.y1 / d};
        int nx, ny;
        best_shift(a[k], b[k], lw[k], lh[k], r, cx, cy, k == 2 ? R2 : 1, nx, ny, best);
        cx = nx;
        cy = ny;
        if (k > 0) {
          cx *= 2;
          cy *= 2;
        }
      }
      double px = cx + parabola(sad(a[0], b[0], w, h, r0, cx - 1, cy), best, sad(a[0], b[0], w, h, r0, cx + 1, cy));
      double py = cy + parabola(sad(a[0], b[0], w, h, r0, cx, cy - 1), best, sad(a[0], b[0], w, h, r0, cx, cy + 1));
      blk = {px, py, gx2 >= 4, gy2 >= 4};
    }
  // Each quadrant's shift along an axis: the median of its blocks that can
  // see motion along that axis.
  struct Q {
    double dx, dy, cx, cy;
    bool okx, oky;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  std::vector<Q> qs;
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      std::vector<double> xs, ys;
      for (int by = 2 * qy; by < 2 * qy + 2; ++by)
        for (int bx = 2 * qx; bx < 2 * qx + 2; ++bx) {
          if (blocks[by][bx].okx) xs.push_back(blocks[by][bx].dx);
          if (blocks[by][bx].oky) ys.push_back(blocks[by][bx].dy);
        }
      qs.push_back({xs.empty() ? 0 : median(xs) * sx, ys.empty() ? 0 : median(ys) * sy,
                    (qx ? 0.25 : -0.25) * w * sx, (qy ? 0.25 : -0.25) * h * sy, !xs.empty(), !ys.empty()});
    }
  std::vector<double> all_x, all_y;
  for (auto& q : qs) {
    if (q.okx) all_x.push_back(q.dx);
    if (q.oky) all_y.push_back(q.dy);
  }
  if (all_x.empty() && all_y.empty()) {
    out.valid = true;  // nothing textured: no visible motion
    return out;
  }
  double mx = all_x.empty() ? 0 : median(all_x), my = all_y.empty() ? 0 : median(all_y);
  double zoom = 0, rot = 0;
  const double px_real = sx;  // one decoded pixel in the clip's own pixels
  // Shift, zoom and rotation together by least squares over the quadrant
  // shifts that could be seen: dx = tx + z*cx - r*cy, dy = ty + z*cy + r*cx.
  struct Row {
    double c[4], v;
  };
  std::vector<Row> rows;
  for (auto& q : qs) {
    if (q.okx) rows.push_back({{1, 0, q.cx, -q.cy}, q.dx});
    if (q.oky) rows.push_back({{0, 1, q.cy, q.cx}, q.dy});
  }
  if (rows.size() >= 6 && all_x.size() >= 2 && all_y.size() >= 2) {
    double m[4][5] = {};
    for (auto& r : rows)
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) m[i][j] += r.c[i] * r.c[j];
        m[i][4] += r.c[i] * r.v;
      }
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      int piv = i;
      for (int k = i + 1; k < 4; ++k)
        if (std::fabs(m[k][i]) > std::fabs(m[piv][i])) piv = k;
      if (std::fabs(m[piv][i]) < 1e-9) ok = false;
      else {
        for (int j = 0; j < 5; ++j) std::swap(m[i][j], m[piv][j]);
        for (int k = 0; k < 4; ++k) {
          if (k == i) continue;
          double f = m[k][i] / m[i][i];
          for (int j = i; j < 5; ++j) m[k][j] -= f * m[i][j];
        }
      }
    }
    if (ok) {
      double sol[4];
      for (int i = 0; i < 4; ++i) sol[i] = m[i][4] / m[i][i];
      // What the four parameters leave unexplained is motion in the scene:
      // then the quadrants say nothing about zoom or rotation.
      double left = 0;
      for (auto& r : rows) {
        double e = r.v - (r.c[0] * sol[0] + r.c[1] * sol[1] + r.c[2] * sol[2] + r.c[3] * sol[3]);
        left += e * e;
      }
      if (std::sqrt(left / rows.size()) <= 0.6 * px_real) {
        mx = sol[0];
        my = sol[1];
        zoom = sol[2];
        rot = sol[3];
        double radius = 0;
        for (auto& q : qs) radius += std::hypot(q.cx, q.cy) / qs.size();
        // Below a tenth of a pixel at the quadrants the decoder's noise speaks.
        if (std::fabs(zoom) * radius < 0.12 * px_real) zoom = 0;
        if (std::fabs(rot) * radius < 0.12 * px_real) rot = 0;
      }
    }
  }
  if (std::fabs(mx) < 0.04 * px_real) mx = 0;
  if (std::fabs(my) < 0.04 * px_real) my = 0;
  // What is left once the shift is taken out: things moving in the scene.
  int ix = int(std::lround(mx / sx)), iy = int(std::lround(my / sy));
  double res = sad(a[0], b[0], w, h, Rect{0, 0, w, h}, ix, iy);
  out.residual = res < 1e8 ? res : 0;
  out.x = mx / real_w;
  out.y = my / real_w;
  out.zoom = zoom;
  out.rot = rot;
  out.valid = true;
  return out;
}

std::vector<SampleOut> finish_samples(const std::vector<SamplePrim>& p, double fps) {
  const size_t n = p.size();
  std::vector<SampleOut> out(n);
  if (fps <= 0) fps = 30;
  std::vector<int64_t> shot(n, 0);
  for (size_t i = 1; i < n; ++i) shot[i] = shot[i - 1] + (p[i].cut ? 1 : 0);

  auto mvec = [&](size_t j) {
    const Motion& m = p[j].mv;
    return std::array<double, 4>{m.valid ? m.x : 0, m.valid ? m.y : 0, m.valid ? m.zoom : 0, m.valid ? m.rot : 0};
  };
  // Crisp edges turn sharply: the Laplacian stays large against the slope.
  auto sharp_of = [&](size_t j) { return map_exp(p[j].st.acutance, 0.35); };

  for (size_t i = 0; i < n; ++i) {
    SampleOut& o = out[i];
    const FrameStats& st = p[i].st;
    o.f = p[i].f;
    o.sc = shot[i];
    o.h = hex16(st.dhash);
    o.mv = mvec(i);

    // Smoothed motion and its spread over the two samples either side in the shot.
    std::array<double, 4> avg{};
    int cnt = 0;
    for (size_t j = i >= 2 ? i - 2 : 0; j <= std::min(n - 1, i + 2); ++j) {
      if (shot[j] != shot[i]) continue;
      auto v = mvec(j);
      for (int k = 0; k < 4; ++k) avg[k] += v[k];
      ++cnt;
    }
    for (auto& v : avg) v /= cnt;
    double spread = 0;
    for (size_t j = i >= 2 ? i - 2 : 0; j <= std::min(n - 1, i + 2); ++j) {
      if (shot[j] != shot[i]) continue;
      auto v = mvec(j);
      double ex = (v[0] - avg[0]) * fps, ey = (v[1] - avg[1]) * fps;
      double ez = (v[2] - avg[2]) * fps * (0.03 / 0.025), er = (v[3] - avg[3]) * fps * (0.03 / 0.02);
      spread += ex * ex + ey * ey + ez * ez + er * er;
    }
    const double jitter = std::sqrt(spread / cnt);  // widths per second
    const double vx = avg[0] * fps, vy = avg[1] * fps, vz = avg[2] * fps, vr = avg[3] * fps;
    const double steady = std::hypot(vx, vy) + std::fabs(vz) * (0.03 / 0.025) + std::fabs(vr) * (0.03 / 0.02);

    const double sharp = sharp_of(i);
    const double detail = clamp100(100.0 * st.edge_frac / 0.3);
    // Focus holds when sharpness stays put from one sample to the next.
    double fstab = 100;
    size_t other = i;
    if (i > 0 && shot[i - 1] == shot[i]) other = i - 1;
    else if (i + 1 < n && shot[i + 1] == shot[i]) other = i + 1;
    if (other != i) fstab = clamp100(100 - 4 * std::fabs(sharp - sharp_of(other)));
    // Room left at both ends of the tonal range.
    const double flex = clamp100(100 - 400 * st.blown_frac - 100 * st.crushed_frac);
    double flicker = 100;
    if (p[i].luma_next >= 0) flicker = clamp100(100 - 20 * std::fabs(p[i].luma_next - st.luma));
    const double luma = clamp100(st.luma / 2.55);
    const double camera = map_exp(std::hypot(steady, jitter), 0.25);
    const double subject = clamp100(p[i].mv.valid ? p[i].mv.residual * 5 : 0);
    const double stab = 100 * std::exp(-jitter / 0.1);
    o.m = {round1(sharp), round1(detail), round1(fstab), round1(flex),
           round1(flicker), round1(luma), round1(camera), round1(subject),
           round1(stab)};

    const bool solid = st.luma_std < 4 && st.edge_frac < 0.01;
    int fl = 0;
    if (st.clip_frac > 0.02) fl |= kClipping;
    if (solid) fl |= kSolid;
    if (st.luma < 0.18 * 255 && st.bright_frac < 0.002) fl |= kLowlight;
    if (!solid && sharp < 40 && camera > 45) fl |= kMotionblur;
    if (!solid && stab < 35) fl |= kShaky;
    if (p[i].cut) fl |= kHardcut;
    o.fl = fl;

    // The motion class, against the limits at which motion shows.
    const double ax = std::fabs(vx) / 0.03, ay = std::fabs(vy) / 0.03, az = std::fabs(vz) / 0.025,
                 ar = std::fabs(vr) / 0.02;
    const double top = std::max({ax, ay, az, ar});
    if (top < 1 && jitter < 0.06) o.mc = "static";
    else if (stab < 40) o.mc = "handheld";
    else if (top == ax) o.mc = "pan";
    else if (top == ay) o.mc = "tilt";
    else if (top == az) o.mc = "zoom";
    else o.mc = "rotate";
  }
  return out;
}

}  // namespace dca
