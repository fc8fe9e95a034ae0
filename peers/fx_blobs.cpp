// The blob tool's detection: ffmpeg hands the clip's frames over small, the
// blobs of each frame are found here (bright, moving or colourful areas,
// joined into connected regions), and what the page's controls ask to draw
// goes into an ASS file that ffmpeg's subtitle renderer draws on the picture.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fx_peer.h"

namespace fxp {

namespace {

// The box sides are inclusive, so a blob is x1 - x0 + 1 pixels wide. cx and cy serve first as
// running sums of pixel positions and become the mean position only once the region is complete.
struct Blob {
  int x0, y0, x1, y1;  // box in analysis pixels, inclusive
  long long area;
  double cx, cy;
};

// Connected regions (4-neighbours) of the set pixels.
std::vector<Blob> regions(const std::vector<uint8_t>& on, int w, int h) {
  std::vector<int> mark(on.size(), 0);
  std::vector<Blob> out;
  std::vector<int> stack;
  // Pixels are scanned row by row, and each set pixel not yet marked seeds a flood fill that
  // collects its whole region. An explicit stack replaces recursion, so a region covering the
  // frame cannot exhaust the call stack.
  for (int i = 0; i < w * h; ++i) {
    if (!on[size_t(i)] || mark[size_t(i)]) continue;
    // The box starts inside out, so the first pixel taken sets all four sides.
    Blob b{w, h, -1, -1, 0, 0, 0};
    stack.push_back(i);
    // Marking happens when a pixel is pushed, not when it is popped; otherwise two neighbours
    // could push the same pixel and area would count it twice.
    mark[size_t(i)] = 1;
    while (!stack.empty()) {
      int p = stack.back();
      stack.pop_back();
      int x = p % w, y = p / w;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
      b.area++;
      b.cx += x;
      b.cy += y;
      // The x tests stop a step from crossing rows: with w = 4, pixel 3 plus one is pixel 4, which
      // starts the next row.
      const int nb[4] = {x > 0 ? p - 1 : -1, x + 1 < w ? p + 1 : -1, y > 0 ? p - w : -1, y + 1 < h ? p + w : -1};
      for (int q : nb)
        if (q >= 0 && on[size_t(q)] && !mark[size_t(q)]) {
          mark[size_t(q)] = 1;
          stack.push_back(q);
        }
    }
    // The seed itself was counted, so area is at least 1 here.
    b.cx /= double(b.area);
    b.cy /= double(b.area);
    out.push_back(b);
  }
  return out;
}

// Gives hours, minutes, seconds and hundredths: 3661.239 becomes 366124 hundredths, written
// 1:01:01.24. Negative times become 0, which frame 0 needs because its event starts half a frame
// early.
std::string ass_time(double t) {
  if (t < 0) t = 0;
  long long cs = std::llround(t * 100);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60, cs % 100);
  return buf;
}

// "&HBBGGRR&" from "RRGGBB".
std::string ass_color(const std::string& rrggbb) {
  // ASS keeps colours in blue, green, red order: "FF9A2E" becomes "&H2E9AFF&". The text must have
  // its six digits, as substr throws when it starts past the end.
  return "&H" + rrggbb.substr(4, 2) + rrggbb.substr(2, 2) + rrggbb.substr(0, 2) + "&";
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A filled polygon in frame pixels.
std::string shape(const std::string& color, const std::vector<std::pair<double, double>>& pts) {
  // Anchoring at the top left of position 0,0 makes the points plain frame pixels. pts must hold
  // at least one point, since the first is read unchecked.
  std::string d =
      "{\\an7\\pos(0,0)\\bord0\\shad0\\1c" + color + "\\p1}m " + num(pts[0].first) + " " + num(pts[0].second) + " l";
  for (size_t i = 1; i < pts.size(); ++i) d += " " + num(pts[i].first) + " " + num(pts[i].second);
  return d + "{\\p0}";
}

std::string rect(const std::string& color, double x0, double y0, double x1, double y1) {
  return shape(color, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// A line of width w as a thin quadrilateral.
std::string line(const std::string& color, double ax, double ay, double bx, double by, double w) {
  double dx = bx - ax, dy = by - ay, len = std::hypot(dx, dy);
  // Two blobs can share a centre; the division by len below needs a real length, and the caller
  // adds no event for an empty string.
  if (len < 1e-6) return "";
  // Half the width along the normal: from (0,0) to (10,0) with w = 2 the corners lie at y = 1 and
  // y = -1.
  double nx = -dy / len * w / 2, ny = dx / len * w / 2;
  return shape(color, {{ax + nx, ay + ny}, {bx + nx, by + ny}, {bx - nx, by - ny}, {ax - nx, ay - ny}});
}

}  // namespace

void glomara_drawings(const Clip& clip, const Timeline& tl, long long seed, long long first, long long last,
                      const fs::path& ass) {
  const int W = clip.width, H = clip.height;
  // Frames handed over small: at most 192 pixels wide.
  const int aw = std::max(2, std::min(W, 192) / 2 * 2);
  // Both sides are kept even and the clip's shape is kept nearly: 1920x1080 is analysed at
  // 192x108, so sx and sy are both 10.
  const int ah = std::max(2, int(std::lround(double(H) * aw / W / 2.0)) * 2);
  const double sx = double(W) / aw, sy = double(H) / ah;
  const long long from = std::max<long long>(0, first - 1);  // motion needs the frame before
  // Both ends count: frames 10 to 19 read from 9, which makes 11.
  const long long count = last - from + 1;

  std::vector<std::string> args = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-nostdin",
                                   "-i",
                                   clip.path,
                                   "-vf",
                                   filter_chain_text(frame_numbered(clip)) + ",select='gte(n," +
                                       std::to_string(from) + ")',scale=" + std::to_string(aw) + ":" +
                                       std::to_string(ah) + ":flags=area,format=rgb24",
                                   // As they come: a first frame after the start is not
                                   // repeated to fill the time before it.
                                   "-fps_mode",
                                   "passthrough",
                                   "-frames:v",
                                   std::to_string(count),
                                   "-f",
                                   "rawvideo",
                                   "pipe:1"};
  peer::SpawnOpts opts;
  opts.capture_err = true;
  peer::Proc p = peer::spawn(args, opts);
  if (p.pid < 0) die("não consegui rodar o ffmpeg");
  peer::log_record(Json{{"ffmpeg", p.pid}});
  std::string err;
  // The error pipe is drained on its own thread. If it filled up while this side waited for
  // pictures, ffmpeg would block and neither would go on.
  std::thread t([&] { err = peer::read_all(p.err); });

  const std::string box = ass_color(tl.color("boxColor", "FFFFFF"));
  const std::string text = ass_color(tl.color("textColor", "FFFFFF"));
  const std::string marker = ass_color(tl.color("markerColor", "FFFFFF"));
  const std::string link = ass_color(tl.color("linkColor", "FFFFFF"));
  const long long mode = std::llround(std::clamp(tl.num("detectMode", 0), 0.0, 2.0));
  const long long kind = std::llround(std::clamp(tl.num("textKind", 0), 0.0, 2.0));
  const bool boxes = tl.on("boxOn"), texts = tl.on("textOn"), markers = tl.on("markerOn"), links = tl.on("linkOn");

  std::string events;
  const size_t frame_bytes = size_t(aw) * size_t(ah) * 3;
  std::vector<uint8_t> cur(frame_bytes), prev;
  std::string pending;
  char chunk[65536];
  long long n = from;
  auto handle = [&](const uint8_t* px) {
    // The mask is built by mode: 0 takes bright pixels, 2 colourful ones, and 1 those that changed
    // since the frame before.
    const double th = std::clamp(tl.at("threshold", n, 0.6), 0.0, 1.0);
    std::vector<uint8_t> on(size_t(aw) * size_t(ah), 0);
    std::vector<uint8_t> luma(on.size());
    for (size_t i = 0; i < on.size(); ++i) {
      const int r = px[i * 3], gr = px[i * 3 + 1], b = px[i * 3 + 2];
      luma[i] = uint8_t((r * 299 + gr * 587 + b * 114) / 1000);
      if (mode == 0)
        on[i] = luma[i] > th * 255;
      else if (mode == 2) {
        const int mx = std::max({r, gr, b}), mn = std::min({r, gr, b});
        // The test on mx keeps out near-black pixels, where a few levels look like strong colour,
        // and also prevents division by zero. (200,60,50) gives 150/200 = 0.75.
        on[i] = mx > 24 && double(mx - mn) / mx > th;
      } else {
        // Without a previous frame nothing counts as moving. The floor of 4 levels keeps slight
        // noise out at low thresholds.
        on[i] = !prev.empty() && std::abs(int(luma[i]) - int(prev[i])) > std::max(4.0, th * 128);
      }
    }
    // This must come before the return below: the frame ahead of first draws nothing and is there
    // to be compared with.
    prev = luma;
    if (n < first) return;
    std::vector<Blob> found = regions(on, aw, ah);
    const double min_side = std::clamp(tl.at("minSize", n, 6), 1.0, 1000.0);
    found.erase(std::remove_if(
                    found.begin(), found.end(),
                    [&](const Blob& b) { return std::max((b.x1 - b.x0 + 1) * sx, (b.y1 - b.y0 + 1) * sy) < min_side; }),
                found.end());
    // Largest first, so the cut below drops the smallest; equal areas stay in scan order.
    std::stable_sort(found.begin(), found.end(), [](const Blob& a, const Blob& b) { return a.area > b.area; });
    const size_t keep = size_t(std::clamp<double>(std::llround(tl.at("maxBlobs", n, 12)), 1, 64));
    if (found.size() > keep) found.resize(keep);
    // Left to right, so the lines run across the frame.
    std::stable_sort(found.begin(), found.end(), [](const Blob& a, const Blob& b) { return a.cx < b.cx; });

    // The event runs from half a frame before to half a frame after, so rounding to hundredths
    // cannot miss the frame: at 25 fps frame 10, shown at 0.40, gets 0.38 to 0.42.
    const std::string head = "Dialogue: 0," + ass_time(clip.den * (n - 0.5) / double(clip.num)) + "," +
                             ass_time(clip.den * (n + 0.5) / double(clip.num)) + ",D,,0,0,0,,";
    const double bw = std::clamp(tl.at("boxWidth", n, 2), 1.0, 40.0);
    const double ms = std::clamp(tl.at("markerSize", n, 6), 1.0, 64.0);
    const double lw = std::clamp(tl.at("linkWidth", n, 1.5), 0.5, 10.0);
    const double fs_px = std::clamp(tl.at("textSize", n, 14), 6.0, 96.0);
    for (size_t i = 0; i < found.size(); ++i) {
      const Blob& b = found[i];
      // The far sides take one more pixel because the box is inclusive; the centre below takes
      // half a pixel to reach the pixel's middle.
      const double x0 = b.x0 * sx, y0 = b.y0 * sy, x1 = (b.x1 + 1) * sx, y1 = (b.y1 + 1) * sy;
      const double cx = (b.cx + 0.5) * sx, cy = (b.cy + 0.5) * sy;
      if (boxes) {
        events += head + rect(box, x0, y0, x1, y0 + bw) + "\n";
        events += head + rect(box, x0, y1 - bw, x1, y1) + "\n";
        events += head + rect(box, x0, y0, x0 + bw, y1) + "\n";
        events += head + rect(box, x1 - bw, y0, x1, y1) + "\n";
      }
      if (markers) events += head + rect(marker, cx - ms / 2, cy - ms / 2, cx + ms / 2, cy + ms / 2) + "\n";
      if (links && i + 1 < found.size()) {
        const Blob& o = found[i + 1];
        std::string l = line(link, cx, cy, (o.cx + 0.5) * sx, (o.cy + 0.5) * sy, lw);
        if (!l.empty()) events += head + l + "\n";
      }
      if (texts) {
        char label[64];
        // The number comes from the seed and the place from left to right, not from the blob
        // itself: seed 5 at i = 2 gives 1 + 207 = 208.
        if (kind == 0)
          std::snprintf(label, sizeof label, "ID %lld", 1 + (seed * 37 + long(i) * 11) % 999);
        else if (kind == 1)
          std::snprintf(label, sizeof label, "x:%d y:%d", int(cx), int(cy));
        else
          std::snprintf(label, sizeof label, "%lld px²", (long long)std::llround(b.area * sx * sy));
        // The label sits just above the box; the lower bound of one text height keeps it on the
        // picture when the box touches the top.
        events += head + "{\\an1\\pos(" + num(x0) + "," + num(std::max(fs_px, y0 - 2)) + ")\\fs" + num(fs_px) + "\\1c" +
                  text + "\\bord1\\3c&H000000&}" + label + "\n";
      }
    }
  };
  for (;;) {
    ssize_t r = ::read(p.out, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    pending.append(chunk, size_t(r));
    // A read may end inside a frame or bring several, so bytes wait in pending until a whole frame
    // is there.
    while (pending.size() >= frame_bytes && n <= last) {
      handle(reinterpret_cast<const uint8_t*>(pending.data()));
      pending.erase(0, frame_bytes);
      ++n;
    }
  }
  ::close(p.out);
  t.join();
  int code = peer::wait_proc(p.pid);
  // n passes first once that frame has been handled, so a failure is fatal only when no requested
  // frame was drawn.
  if (code != 0 && n <= first) die(ffmpeg_failure(err, clip.name));

  std::ofstream out(ass, std::ios::binary);
  // PlayRes equals the clip's size, so script units are clip pixels. The file is written even when
  // there are no events.
  out << "[Script Info]\nScriptType: v4.00+\nPlayResX: " << W << "\nPlayResY: " << H
      << "\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
         "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
         "MarginR, MarginV, Encoding\n"
         "Style: D,DejaVu Sans "
         "Mono,14,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,1\n\n"
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      << events;
}

}  // namespace fxp
