// The four look-based effects as ffmpeg filter chains. Every control acts on
// the picture as its label says; a module's switch leaves it out; a value that
// changes from frame to frame (a keyframe track, a drift, a flicker) reaches
// its filter frame by frame. Strengths that a filter cannot change while it
// runs are the opacity of its layer over the picture.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "fx_peer.h"

namespace fxp {

namespace {

std::string wh(int w, int h) { return std::to_string(w) + ":" + std::to_string(h); }

// The value of a control at frame n.
Fn at(const Timeline& tl, const std::string& key, double def) {
  // The returned function holds tl by reference, so the timeline must outlive every graph option
  // built from it; the key is copied.
  return [&tl, key, def](long long n) { return tl.at(key, n, def); };
}

// `layer` over `x` at opacity o(n) (0: x as it is; 1: the layer, or with
// another mode what the mode makes of both). Modes other than normal mix
// colour planes: they run in RGB.
std::string over(FxContext& c, const std::string& x, const std::string& layer, Fn o,
                 const std::string& mode = "normal") {
  Graph& g = c.g;
  // One opacity per colour plane, all driven by the same function, so brightness and colour fade
  // together.
  std::vector<Dyn> ops = {D("c0_opacity", o), D("c1_opacity", o), D("c2_opacity", o)};
  if (mode == "normal") return g.merge({layer, x}, {"blend", "all_mode=normal", ops});
  // The other modes give top + (mode(top, bottom) - top) * opacity: the
  // picture goes on top.
  std::string l = g.chain(layer, {{"format", "gbrp"}});
  // Multiply and screen work on plain light values; on chroma planes, whose neutral is the middle
  // value, they would shift the colours. Both inputs therefore become planar RGB first, and the
  // result returns to yuv420p for the next step.
  std::string b = g.chain(x, {{"format", "gbrp"}});
  std::string m = g.merge({b, l}, {"blend", "all_mode=" + mode, ops});
  return g.chain(m, {{"format", "yuv420p"}});
}

// A filter output can feed one input only, so a picture needed both as base and as source of a
// layer has to be split first.
std::pair<std::string, std::string> two(Graph& g, const std::string& x) {
  auto s = g.split(x, 2);
  return {s[0], s[1]};
}

// A per-frame picture drawn by geq on a small frame and scaled up: cheap
// masks and maps that change with every frame.
std::string frames_of(FxContext& c, int w, int h, const std::string& geq) {
  // geq computes every pixel by expression and is slow, so it works on w by h cells. Scaling by
  // nearest neighbour turns each cell into a hard-edged block, which keeps masks at their exact
  // values.
  Graph& g = c.g;
  std::vector<F> fs = g.black(w, h, "yuv420p", false);
  fs.push_back({"geq", geq});
  fs.push_back({"scale", wh(c.clip.width, c.clip.height) + ":flags=neighbor"});
  return g.chain("", fs);
}

// For maps that stay the same through the clip: the expressions handed in do not use the frame
// number.
std::string solid(FxContext& c, const std::string& geq) {
  return c.g.still(c.clip.width, c.clip.height, "yuv420p", {{"geq", geq}});
}

// Keeps the seed short inside filter expressions: 20000 becomes 54. The same seed gives the same
// noise.
std::string seed_text(const FxContext& c) { return std::to_string(c.seed % 9973); }

}  // namespace

// ---- Camera emulation -------------------------------------------------------------

std::string kinetto_fx(FxContext& c, const std::string& in) {
  // Each module replaces x with the label of its own result, so the order of the blocks is the
  // order of processing: lens, flash, tone, sensor, compression, tape, webcam, stamp, dust. The
  // stamp comes after the tape faults and so stays sharp. A control resting at its neutral value
  // adds no filter.
  Graph& g = c.g;
  const Timeline& tl = c.tl;
  const int W = c.clip.width, H = c.clip.height;
  // The periods and rate comparisons below divide by fps, so a clip without a usable rate counts
  // as 25.
  const double fps = c.clip.fps() > 0 ? c.clip.fps() : 25;
  std::string x = in;

  if (tl.on("lensOn")) {
    if (tl.active("fisheye", 0, 0)) {
      Fn f = at(tl, "fisheye", 0);
      x = g.chain(x, {{"lenscorrection",
                       "cx=0.5:cy=0.5:i=bilinear",
                       {D("k1", [f](long long n) { return 0.6 * clamp01(f(n)); }),
                        D("k2", [f](long long n) { return 0.25 * clamp01(f(n)); })}}});
    }
    if (tl.active("zoom", 1, 1)) {
      // The picture on a canvas twice its size, a window 1/zoom as wide
      // cut out of the middle and brought back to the clip's size.
      Fn z = at(tl, "zoom", 1);
      // The doubled canvas is what lets zoom go below 1: for a 1280 wide clip, zoom 2 cuts a 640
      // window, while 0.5 needs all 2560 and shows the picture small in black. The final scale
      // returns every frame to one size whatever the window was.
      x = g.chain(x, {{"pad", "w=2*iw:h=2*ih:x=iw/2:y=ih/2:color=black"},
                      {"crop",
                       "x=(iw-ow)/2:y=(ih-oh)/2",
                       {{"w", [=](long long n) { return std::to_string(even(W / std::clamp(z(n), 0.5, 2.0))); }},
                        {"h", [=](long long n) { return std::to_string(even(H / std::clamp(z(n), 0.5, 2.0))); }}}},
                      {"scale", wh(W, H)}});
    }
    if (tl.active("aberration", 0, 0)) {
      Fn a = at(tl, "aberration", 0);
      // The greatest shift is a sixtieth of the width, 32 pixels at 1920. The two colour planes
      // move in opposite directions, which opens coloured fringes while luma stays in place.
      const double px = std::max(2.0, W / 60.0);
      x = g.chain(x, {{"chromashift",
                       "edge=smear",
                       {D("cbh", [=](long long n) { return -std::round(px * clamp01(a(n))); }),
                        D("crh", [=](long long n) { return std::round(px * clamp01(a(n))); })}}});
    }
    if (tl.active("vignette", 0, 0)) {
      auto [a, b] = two(g, x);
      std::string v = g.chain(b, {{"vignette", "angle=PI/2.6:mode=forward"}});
      // The vignette itself is fixed; the control sets how much of the darkened copy shows.
      x = over(c, a, v, [f = at(tl, "vignette", 0)](long long n) { return clamp01(f(n)); });
    }
    if (tl.active("edgeBlur", 0, 0)) {
      auto [a, b] = two(g, x);
      Fn e = at(tl, "edgeBlur", 0);
      std::string blurred = g.chain(
          b, {{"gblur", "steps=2", {D("sigma", [=](long long n) { return 0.01 + W / 50.0 * clamp01(e(n)); })}}});
      // The distance is 0 in the middle and 1 at the middle of each side. Up to 0.35 the mask is
      // black and the picture stays sharp; at 0.675 it is half way, and from 1 outwards the
      // blurred copy shows alone.
      const std::string r = "'255*clip((hypot((X-W/2)/(W/2),(Y-H/2)/(H/2))-0.35)/0.65,0,1)'";
      // maskedmerge reads each plane's mask from the same plane, so all three carry the ramp;
      // otherwise colour would blur differently from luma.
      std::string mask = solid(c, "lum=" + r + ":cb=" + r + ":cr=" + r);
      x = g.merge({a, blurred, mask}, {"maskedmerge", ""});
    }
    if (tl.on("circular")) {
      // Black whose alpha is opaque outside a circle half as wide as the shorter side: at 1280x720
      // the radius is 360.
      std::string m = g.still(W, H, "rgba", {{"geq", "r=0:g=0:b=0:a='255*gt(hypot(X-W/2,Y-H/2),min(W,H)/2)'"}});
      x = g.merge({x, m}, {"overlay", "format=yuv420"});
    }
  }

  if (tl.on("flashOn") && tl.active("flash", 0, 1)) {
    // The flash: a brighter copy that falls off away from the beam's centre.
    Fn fl = at(tl, "flash", 1);
    auto [a, b] = two(g, x);
    // A larger size gives a smaller angle and so a wider beam: 0 gives 0.95 of a right angle, 1
    // gives 0.2. The last argument names the frame variable, which is n in vignette and select but
    // N in geq.
    const std::string ang = tl.expr("flashSize", 0.5, "PI/2*(0.95-0.75*V)", "n");
    const std::string cx = tl.expr("flashX", 0.5, "w*V", "n");
    const std::string cy = tl.expr("flashY", 0.5, "h*V", "n");
    std::string lit =
        g.chain(b, {{"eq", "", {D("brightness", [=](long long n) { return 0.2 * std::clamp(fl(n), 0.0, 2.0); })}},
                    {"vignette", "eval=frame:angle='" + ang + "':x0='" + cx + "':y0='" + cy + "'"}});
    x = over(c, a, lit, [=](long long n) { return clamp01(fl(n)); });
  }

  if (tl.on("toneOn")) {
    const bool ex = tl.active("exposure", 0, 0), sh = tl.active("shadows", 0, 0), hi = tl.active("highlights", 0, 0),
               te = tl.active("temperature", 0, 0), ti = tl.active("tint", 0, 0);
    // The colour steps share one trip to RGB and back, since each conversion to yuv420p rounds
    // values and halves the colour detail.
    if (ex || sh || hi || te || ti) {
      std::vector<F> fs = {{"format", "gbrp"}};
      if (ex) {
        Fn e = at(tl, "exposure", 0);
        // Exposure counts in stops: 1 gives val*2, -1 gives val*0.5, and three stops either way is
        // the limit.
        auto gain = [=](long long n) { return "val*" + fmt(std::pow(2.0, std::clamp(e(n), -3.0, 3.0))); };
        fs.push_back({"lutrgb", "", {{"r", gain}, {"g", gain}, {"b", gain}}});
      }
      if (sh || hi) {
        Fn s = at(tl, "shadows", 0), h = at(tl, "highlights", 0);
        // This raises the input level that becomes black, so shadows at 1 turns everything under
        // 0.35 black; highlights at 1 turns everything over 0.55 white. As 0.35 stays under 0.55,
        // the two points cannot meet.
        Fn lo = [=](long long n) { return 0.35 * clamp01(s(n)); };
        Fn top = [=](long long n) { return 1 - 0.45 * clamp01(h(n)); };
        fs.push_back(
            {"colorlevels",
             "",
             {D("rimin", lo), D("gimin", lo), D("bimin", lo), D("rimax", top), D("gimax", top), D("bimax", top)}});
      }
      if (te || ti) {
        Fn t = at(tl, "temperature", 0), m = at(tl, "tint", 0);
        // Scales a control of -1 to 1 by the weight of one tonal range. Positive temperature adds
        // red and takes away blue; positive tint takes away green, towards magenta.
        auto sc = [](Fn f, double k) { return [=](long long n) { return k * std::clamp(f(n), -1.0, 1.0); }; };
        fs.push_back({"colorbalance",
                      "",
                      {D("rs", sc(t, 0.25)), D("rm", sc(t, 0.3)), D("rh", sc(t, 0.2)), D("bs", sc(t, -0.25)),
                       D("bm", sc(t, -0.3)), D("bh", sc(t, -0.2)), D("gm", sc(m, -0.3)), D("gs", sc(m, -0.2))}});
      }
      fs.push_back({"format", "yuv420p"});
      x = g.chain(x, fs);
    }
    if (tl.active("contrast", 1, 1) || tl.active("saturation", 1, 1)) {
      Fn k = at(tl, "contrast", 1), s = at(tl, "saturation", 1);
      x = g.chain(x, {{"eq",
                       "",
                       {D("contrast", [=](long long n) { return std::clamp(k(n), 0.0, 3.0); }),
                        D("saturation", [=](long long n) { return std::clamp(s(n), 0.0, 3.0); })}}});
    }
  }

  if (tl.on("sensorOn")) {
    Fn sw = at(tl, "sensorWidth", 1920);
    bool small = false;
    // One frame narrower than the clip is enough to need the filters. With the default of 1920, a
    // clip 1280 wide is left alone.
    for (long long n = 0; n < tl.frames() && !small; ++n) small = sw(n) < W;
    if (small) {
      auto w = [=](long long n) { return even(std::clamp(sw(n), 16.0, double(W))); };
      // Shrinking by area averages the pixels, and enlarging by nearest neighbour shows them as
      // blocks. The height follows the width: 1920x1080 at sensor width 320 goes through 320x180.
      x = g.chain(x, {{"scale",
                       "flags=area",
                       {{"w", [=](long long n) { return std::to_string(w(n)); }},
                        {"h", [=](long long n) { return std::to_string(even(double(H) * w(n) / W)); }}}},
                      {"scale", wh(W, H) + ":flags=neighbor"}});
    }
    // Only pictures wider than 4:3 are cut: 1920x1080 keeps the middle 1440 columns and gets 240
    // black ones on each side, so the frame size does not change.
    if (tl.on("crop43") && W * 3 > H * 4) {
      const int cw = even(H * 4.0 / 3.0);
      x = g.chain(x, {{"crop", wh(cw, H) + ":" + std::to_string((W - cw) / 2) + ":0"},
                      {"pad", wh(W, H) + ":" + std::to_string((W - cw) / 2) + ":0:black"}});
    }
    if (tl.active("noise", 0, 0)) {
      auto [a, b] = two(g, x);
      // The noise strength is set once when the filter starts, so the control works through the
      // layer's opacity. The flags make the grain new at every frame.
      std::string nz = g.chain(b, {{"noise", "alls=64:allf=t+u:all_seed=" + seed_text(c)}});
      x = over(c, a, nz, [f = at(tl, "noise", 0)](long long n) { return clamp01(f(n)); });
    }
    if (tl.active("chromaNoise", 0, 0)) {
      auto [a, b] = two(g, x);
      std::string nz = g.chain(b, {{"noise", "c1s=80:c2s=80:c1f=t+u:c2f=t+u:all_seed=" + seed_text(c)}});
      x = over(c, a, nz, [f = at(tl, "chromaNoise", 0)](long long n) { return clamp01(f(n)); });
    }
    if (tl.active("sharpen", 0, 0)) {
      auto [a, b] = two(g, x);
      std::string sh = g.chain(b, {{"unsharp", "lx=5:ly=5:la=3:cx=5:cy=5:ca=1"}});
      // The control runs to 2 and opacity to 1, hence the halving: 2 shows the sharpened copy
      // alone.
      x = over(c, a, sh, [f = at(tl, "sharpen", 0)](long long n) { return clamp01(f(n) / 2); });
    }
  }

  if (tl.on("compressOn")) {
    if (tl.active("quality", 100, 100)) {
      auto [a, b] = two(g, x);
      std::string blocks = g.chain(b, {{"pixelize", "w=8:h=8"}});
      // Quality 100 gives opacity 0 and quality 1 gives 1. The power below 1 brings the blocks in
      // early: quality 50 already shows them at about 0.62.
      x = over(c, a, blocks,
               [f = at(tl, "quality", 100)](long long n) { return std::pow(clamp01((100 - f(n)) / 99), 0.7); });
    }
    if (tl.active("chroma", 0, 0)) {
      Fn ch = at(tl, "chroma", 0);
      // planes=6 is a bit mask for planes 1 and 2, so only colour is blurred. The control is
      // rounded to the steps 0, 1 and 2; at 1280 wide, step 1 blurs with a sigma near 16.
      x = g.chain(x, {{"gblur", "planes=6", {D("sigma", [=](long long n) {
                         return 0.01 + W / 80.0 * std::clamp(std::round(ch(n)), 0.0, 2.0);
                       })}}});
    }
  }

  if (tl.on("tapeOn")) {
    if (tl.on("interlace")) {
      auto [a, b] = two(g, x);
      std::string prev = g.prev_frame(b);
      std::string rows = solid(c, "lum='255*mod(Y,2)':cb='255*mod(Y,2)':cr='255*mod(Y,2)'");
      // Odd rows come from the previous frame and even rows from this one, so whatever moves shows
      // a comb edge.
      x = g.merge({a, prev, rows}, {"maskedmerge", ""});
    }
    if (tl.active("bleed", 0, 0)) {
      auto [a, b] = two(g, x);
      const int s = std::max(1, W / 80);
      // Both colour planes move the same way, and the blur has almost no vertical part, so colour
      // runs along the lines while luma keeps its edges.
      std::string smear =
          g.chain(b, {{"chromashift", "cbh=" + std::to_string(s) + ":crh=" + std::to_string(s) + ":edge=smear"},
                      {"gblur", "sigma=" + fmt(W / 100.0) + ":sigmaV=0.01:planes=6"}});
      x = over(c, a, smear, [f = at(tl, "bleed", 0)](long long n) { return clamp01(f(n)); });
    }
    if (tl.active("jitter", 0, 0)) {
      // Each line moves sideways by its own amount, new at every frame.
      const double amp = std::min(120.0, W * 0.03);
      const std::string A = tl.expr("jitter", 0, fmt(amp) + "*clip(V,0,1)", "N");
      const std::string s = seed_text(c);
      const std::string luma = "'128+" + A + "*(2*" + hash_expr("Y", "N", s) + "-1)'";
      // A chroma row covers two luma rows and its plane is half as wide, hence 2*Y in the hash and
      // half the amplitude; colour then moves along with the line it belongs to.
      const std::string chroma = "'128+" + A + "/2*(2*" + hash_expr("2*Y", "N", s) + "-1)'";
      // All pixels of a line share one offset, so 16 columns are enough, but every row of the
      // picture needs its own.
      std::string xmap = frames_of(c, 16, H, "lum=" + luma + ":cb=" + chroma + ":cr=" + chroma);
      // 128 everywhere means no vertical movement.
      std::string ymap = solid(c, "lum=128:cb=128:cr=128");
      x = g.merge({x, xmap, ymap}, {"displace", "edge=smear"});
    }
    if (tl.active("dropouts", 0, 0)) {
      // A cell covers about 24 by 2 pixels, a short dash along the lines: 1920x1080 uses 80 by 540
      // cells.
      const int sw = std::max(2, even(W / 24.0)), sh = std::max(2, even(H / 2.0));
      const std::string P = tl.expr("dropouts", 0, "0.06*clip(V,0,1)", "N");
      const std::string s = seed_text(c);
      // A cell is lit when its hash exceeds 1 - P, so P is the share of cells lit, 0.06 at most.
      // Adding N*977 to the row draws other cells at every frame.
      const std::string m = "'255*gt(" + hash_expr("X", "Y+N*977", s) + ",1-" + P + ")'";
      // Chroma has half the cells each way; doubling X and Y asks for the hash of a luma cell at
      // the same place, so colour drops out where luma does.
      const std::string mc = "'255*gt(" + hash_expr("2*X", "2*Y+N*977", s) + ",1-" + P + ")'";
      std::string mask = frames_of(c, sw, sh, "lum=" + m + ":cb=" + mc + ":cr=" + mc);
      std::string white = solid(c, "lum=235:cb=128:cr=128");
      x = g.merge({x, white, mask}, {"maskedmerge", ""});
    }
  }

  if (tl.on("webcamOn")) {
    Fn f = at(tl, "fps", 30);
    bool slow = false;
    // The filters are added only if the camera is slower than the clip at some frame; an equal
    // rate would repeat nothing.
    for (long long n = 0; n < tl.frames() && !slow; ++n) slow = f(n) < fps - 0.01;
    if (slow) {
      // A frame is new when the camera's clock has ticked since the last
      // one; the frames between repeat it.
      const std::string cam = tl.expr("fps", 30, "min(max(V,1)," + fmt(fps) + ")", "n");
      // At a camera rate of 15 in a 30 fps clip the floor goes 0, 0, 1, 1, so frames 0, 2 and 4
      // pass. Frame 0 is named apart because it has no frame before it to compare with.
      const std::string sel =
          "'eq(n,0)+not(eq(floor(n*" + cam + "/" + fmt(fps) + "),floor((n-1)*" + cam + "/" + fmt(fps) + ")))'";
      // select leaves gaps, which fps fills by repeating the last frame. The end may still be
      // short when its frames were dropped, so tpad repeats the last picture without limit and
      // trim stops it at the clip's frame count. Without trim the stream would not end.
      x = g.chain(x, {{"select", sel},
                      {"fps", g.rate()},
                      {"tpad", "stop=-1:stop_mode=clone"},
                      {"trim", "end_frame=" + std::to_string(g.frames())}});
    }
    if (tl.on("autoExposure")) {
      const double period = 1.4 * fps;
      // Contrast is evened out over about half a second of frames, while brightness swings by 0.08
      // either way every 1.4 seconds, like a camera searching for its exposure.
      x = g.chain(x,
                  {{"normalize", "smoothing=" + std::to_string(int(fps / 2)) + ":strength=0.8"},
                   {"eq", "", {D("brightness", [=](long long n) { return 0.08 * std::sin(2 * M_PI * n / period); })}}});
    }
  }

  if (tl.on("stampOn")) {
    static const char* kMonths[] = {"JAN", "FEV", "MAR", "ABR", "MAI", "JUN", "JUL", "AGO", "SET", "OUT", "NOV", "DEZ"};
    // The values are limited before use: month indexes kMonths, and the year has to fit the four
    // digits of the last style.
    const int style = int(std::clamp<double>(std::llround(tl.num("stampStyle", 0)), 0, 2));
    const int year = int(std::clamp<double>(std::llround(tl.num("year", 2004)), 1980, 2099));
    const int month = int(std::clamp<double>(std::llround(tl.num("month", 6)), 1, 12));
    const int day = int(std::clamp<double>(std::llround(tl.num("day", 15)), 1, 31));
    char text[64];
    std::string opts;
    const int size = std::max(8, H / 13);
    if (style == 0) {
      std::snprintf(text, sizeof text, "\xE2\x80\x99%02d %d %d", year % 100, month, day);
      opts = "fontcolor=0xFF9A2E:shadowcolor=0x401000:shadowx=1:shadowy=1:x=w-tw-w/20:y=h-th-h/14";
    } else if (style == 1) {
      std::snprintf(text, sizeof text, "%s %d %d", kMonths[month - 1], day, year);
      opts = "fontcolor=white:borderw=2:bordercolor=black:x=w/20:y=h-th-h/14";
    } else {
      std::snprintf(text, sizeof text, "%04d-%02d-%02d 12:00", year, month, day);
      opts = "fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=3:x=w/40:y=h/30";
    }
    // The text goes through a file because drawtext options are separated by colons, and the one
    // in "12:00" would need escaping. The temporary stream closes at the end of its statement, so
    // the text is on disk before the graph is used.
    fs::path file = g.file("stamp.txt");
    std::ofstream(file, std::ios::binary) << text;
    x = g.chain(x, {{"drawtext",
                     "font=Monospace:fontsize=" + std::to_string(size) + ":textfile=" + file.string() + ":" + opts}});
  }

  if (tl.on("textureOn") && tl.active("dust", 0, 0)) {
    // Specks are 4 by 4 pixels, and at most one cell in twenty is lit.
    const int sw = std::max(2, even(W / 4.0)), sh = std::max(2, even(H / 4.0));
    const std::string P = tl.expr("dust", 0, "0.05*clip(V,0,1)", "N");
    const std::string s = seed_text(c);
    // Dust stays put for a few frames, then another lot shows.
    const std::string m = "'230*gt(" + hash_expr("X", "Y+floor(N/6)*577", s) + ",1-" + P + ")'";
    // The same cell as in the luma mask, asked for from the half-size plane. The mask stops at 230
    // rather than 255, so a trace of the picture remains under each speck.
    const std::string mc = "'230*gt(" + hash_expr("2*X", "2*Y+floor(N/6)*577", s) + ",1-" + P + ")'";
    std::string mask = frames_of(c, sw, sh, "lum=" + m + ":cb=" + mc + ":cr=" + mc);
    std::string dark = solid(c, "lum=16:cb=128:cr=128");
    x = g.merge({x, dark, mask}, {"maskedmerge", ""});
  }
  return x;
}

// ---- Timeshift ------------------------------------------------------------------

std::string tessaro_fx(FxContext& c, const std::string& in) {
  Graph& g = c.g;
  const Timeline& tl = c.tl;
  const int W = c.clip.width, H = c.clip.height;
  const double fps = c.clip.fps() > 0 ? c.clip.fps() : 25;
  const long long seed = c.seed;
  // The modules follow one another on x: light leak, ghost, vertical lines, frame slipping, film
  // look. Grain comes last, so nothing later blurs or moves it.
  std::string x = in;

  if (tl.on("shutterOn")) {
    // The light that leaks: the bright parts, smeared along the frame and
    // fading over the next frames, laid over the picture.
    auto [a, b] = two(g, x);
    std::string src = tl.on("nextFrame") ? g.next_frame(b) : b;
    Fn bias = at(tl, "highlightBias", 0.5), len = at(tl, "streak", 12), dir = at(tl, "direction", 0),
       fall = at(tl, "falloff", 0.5);
    // The cut reaches 0.9 at most, so pure white still leaks at full bias; the default of 0.5 cuts
    // at 0.45.
    Fn lo = [=](long long n) { return 0.9 * clamp01(bias(n)); };
    // Lengths are given for a picture 720 high: 12 becomes a radius of 13 there and 19 at 1080, so
    // the streak looks alike at any size.
    Fn radius = [=](long long n) { return std::clamp(len(n), 1.0, 120.0) * H / 720.0 + 1; };
    // The blur spreads both ways from a bright spot. Moving it by half its radius puts it mostly
    // on one side; direction 0 and 1 choose the side, and 2 leaves it centred.
    Fn shift = [=](long long n) {
      long long d = std::llround(std::clamp(dir(n), 0.0, 2.0));
      double r = std::round(radius(n) / 2);
      return d == 0 ? r : d == 1 ? -r : 0.0;
    };
    // The order matters: dark parts are removed first, or the blur would smear the whole picture,
    // and lagfun comes last so that the finished streak is what fades over the next frames. A
    // higher falloff means a lower decay, 0.72 at 0.5.
    std::string streak =
        g.chain(src, {{"format", "gbrp"},
                      {"colorlevels", "", {D("rimin", lo), D("gimin", lo), D("bimin", lo)}},
                      {"dblur", "angle=90", {D("radius", radius)}},
                      {"rgbashift", "edge=smear", {D("rv", shift), D("gv", shift), D("bv", shift)}},
                      {"lagfun", "", {D("decay", [=](long long n) { return 0.97 - 0.5 * clamp01(fall(n)); })}},
                      {"format", "yuv420p"}});
    // Screen can only brighten, so the black parts of the streak leave the picture as it is.
    x = over(
        c, a, streak, [f = at(tl, "leak", 0.5)](long long n) { return clamp01(f(n)); }, "screen");
  }

  if (tl.on("ghostOn")) {
    auto parts = g.split(x, 2);
    std::string base = parts[0];
    Fn gf = at(tl, "ghostFrame", -1);
    std::string ghost;
    if (tl.keyed("ghostFrame")) {
      // The frame it comes from changes along the clip: all three, and the
      // one of each frame chosen by the opacities.
      auto s = g.split(parts[1], 3);
      std::string prev = g.prev_frame(s[0]), next = g.next_frame(s[2]);
      std::vector<Dyn> pick_prev, pick_next;
      for (const char* o : {"c0_opacity", "c1_opacity", "c2_opacity"}) {
        // The opacities are switches of exactly 0 or 1, so no frame is a mix. The value is rounded
        // to a step: negative takes the previous frame, positive the next, 0 the frame itself.
        pick_prev.push_back(D(o, [=](long long n) { return std::llround(gf(n)) < 0 ? 1.0 : 0.0; }));
        pick_next.push_back(D(o, [=](long long n) { return std::llround(gf(n)) > 0 ? 1.0 : 0.0; }));
      }
      std::string one = g.merge({prev, s[1]}, {"blend", "all_mode=normal", pick_prev});
      // The first merge has already settled previous against current; next goes over that result
      // only where it is chosen.
      ghost = g.merge({next, one}, {"blend", "all_mode=normal", pick_next});
    } else {
      // With no keyframes the choice holds for the whole clip, so only the one shifted copy needed
      // is built.
      long long which = std::llround(std::clamp(tl.num("ghostFrame", -1), -1.0, 1.0));
      ghost = which < 0 ? g.prev_frame(parts[1]) : which > 0 ? g.next_frame(parts[1]) : parts[1];
    }
    Fn off = at(tl, "ghostOffset", 12), blur = at(tl, "ghostBlur", 0);
    // Offsets are meant for a width of 1280: 12 becomes 18 at 1920. Narrow clips scale by no less
    // than a quarter.
    Fn px = [=](long long n) { return std::round(std::clamp(off(n), -200.0, 200.0) * std::max(0.25, W / 1280.0)); };
    std::string layer =
        g.chain(ghost, {{"format", "gbrp"},
                        {"rgbashift", "edge=smear", {D("rh", px), D("gh", px), D("bh", px)}},
                        {"format", "yuv420p"},
                        {"gblur", "", {D("sigma", [=](long long n) { return 0.01 + W / 80.0 * clamp01(blur(n)); })}}});
    // The ghost stops at 0.85, so the picture itself stays visible at full opacity.
    x = over(c, base, layer, [f = at(tl, "ghostOpacity", 0.5)](long long n) { return 0.85 * clamp01(f(n)); });
  }

  if (tl.on("striaOn") && tl.active("striation", 0, 0.5)) {
    // Light vertical lines that walk sideways.
    Fn st = at(tl, "striation", 0.5), scale = at(tl, "striaScale", 1), drift = at(tl, "striaDrift", 0.2);
    // At scale 1 there are 24 lines across, 80 pixels apart at 1920. At least 4 pixels remain
    // between them.
    auto spacing = [=](long long n) { return std::max(4.0, std::round(std::clamp(scale(n), 0.1, 10.0) * W / 24.0)); };
    // Where the lines stand at frame n: the drift added up frame by frame.
    std::vector<double> pos(size_t(tl.frames()), 0.0);
    for (long long n = 1; n < tl.frames(); ++n)
      pos[size_t(n)] = pos[size_t(n - 1)] + std::clamp(drift(n), -1.0, 1.0) * W / 120.0;
    // The grid starts at the bottom edge with cells twice the height, which keeps its horizontal
    // lines out of the picture.
    x = g.chain(x, {{"drawgrid",
                     "y=ih:h=ih*2",
                     {{"w", [=](long long n) { return fmt(spacing(n)); }},
                      {"x",
                       [=](long long n) {
                         // fmod keeps the sign of its input, so one spacing is added and the
                         // remainder taken again: -10 at a spacing of 80 becomes 70, the same
                         // pattern.
                         return fmt(std::fmod(std::fmod(pos[size_t(n)], spacing(n)) + spacing(n), spacing(n)));
                       }},
                      {"t", [=](long long n) { return fmt(std::max(1.0, std::round(spacing(n) / 6))); }},
                      {"c", [=](long long n) { return ffcolor("FFFFFF", 0.45 * clamp01(st(n))); }}}}});
  }

  if (tl.on("phaseOn")) {
    Fn drift = at(tl, "phaseDrift", 0.3), weave = at(tl, "weave", 0.2), flick = at(tl, "flicker", 0.2);
    const double period = 2.5 * fps;
    // The drift rises smoothly from 0 to 15% of the height and back every 2.5 seconds, 162 rows at
    // 1080, and weave adds up to 2.5% either way. The last argument of hash01 differs for up, side
    // and flicker, so they do not move in step.
    Fn up = [=](long long n) {
      return std::round(clamp01(drift(n)) * H * 0.15 * (0.5 - 0.5 * std::cos(2 * M_PI * n / period)) +
                        clamp01(weave(n)) * H * 0.025 * (2 * hash01(seed, n, 2) - 1));
    };
    Fn side = [=](long long n) { return std::round(clamp01(weave(n)) * W * 0.025 * (2 * hash01(seed, n, 1) - 1)); };
    if (tl.active("phaseDrift", 0, 0.3) || tl.active("weave", 0, 0.2)) {
      const double bar = std::max(2.0, H / 30.0);
      // Wrapping brings the rows pushed off one edge back at the other, and the black bar covers
      // the seam. up can be slightly negative, so H is added before fmod: -27 at 1080 puts the
      // seam at row 1053.
      x = g.chain(x, {{"format", "gbrp"},
                      {"rgbashift",
                       "edge=wrap",
                       {D("rh", side), D("gh", side), D("bh", side), D("rv", up), D("gv", up), D("bv", up)}},
                      {"format", "yuv420p"},
                      {"drawbox",
                       "x=0:w=iw:t=fill:color=black",
                       {D("y", [=](long long n) { return std::fmod(up(n) + H, H) - bar / 2; }),
                        D("h", [=](long long) { return bar; })}}});
    }
    if (tl.active("flicker", 0, 0.2))
      x = g.chain(x, {{"eq", "", {D("brightness", [=](long long n) {
                         return 0.12 * clamp01(flick(n)) * (2 * hash01(seed, n, 3) - 1);
                       })}}});
  }

  if (tl.on("filmOn")) {
    if (tl.active("halation", 0, 0.3)) {
      auto [a, b] = two(g, x);
      Fn h = at(tl, "halation", 0.3);
      // Only light above 0.65 glows. After the blur the mixer keeps red and weakens green and
      // blue, which makes the halo reddish.
      std::string glow =
          g.chain(b, {{"format", "gbrp"},
                      {"colorlevels", "rimin=0.65:gimin=0.65:bimin=0.65"},
                      {"gblur", "", {D("sigma", [=](long long n) { return 1 + W / 50.0 * clamp01(h(n)); })}},
                      {"colorchannelmixer", "rr=1:rg=0.3:gg=0.25:bb=0.1"},
                      {"format", "yuv420p"}});
      x = over(
          c, a, glow, [=](long long n) { return clamp01(h(n)); }, "screen");
    }
    if (tl.active("warmth", 0, 0.2)) {
      Fn w = at(tl, "warmth", 0.2);
      // w is captured by value because the returned functions are called after this block has
      // ended.
      auto sc = [w](double k) { return [=](long long n) { return k * std::clamp(w(n), -1.0, 1.0); }; };
      x = g.chain(x, {{"format", "gbrp"},
                      {"colorbalance",
                       "",
                       {D("rs", sc(0.2)), D("rm", sc(0.25)), D("rh", sc(0.15)), D("bs", sc(-0.2)), D("bm", sc(-0.25)),
                        D("bh", sc(-0.15))}},
                      {"format", "yuv420p"}});
    }
    if (tl.active("contrast", 1, 1)) {
      Fn k = at(tl, "contrast", 1);
      x = g.chain(x, {{"eq", "", {D("contrast", [=](long long n) { return std::clamp(k(n), 0.0, 3.0); })}}});
    }
    if (tl.active("grain", 0, 0.3)) {
      auto [a, b] = two(g, x);
      std::string nz = g.chain(b, {{"noise", "alls=50:allf=t+u:all_seed=" + seed_text(c)}});
      x = over(c, a, nz, [f = at(tl, "grain", 0.3)](long long n) { return clamp01(f(n)); });
    }
  }
  return x;
}

// ---- Scanline ---------------------------------------------------------------------

std::string striamo_fx(FxContext& c, const std::string& in) {
  Graph& g = c.g;
  const Timeline& tl = c.tl;
  const int W = c.clip.width, H = c.clip.height;
  const double fps = c.clip.fps() > 0 ? c.clip.fps() : 25;
  const long long seed = c.seed;
  std::string x = in;

  // Signal 3, the default, matches none of the branches and leaves the picture untouched. The
  // stages after it run from signal faults to screen, glass and colour.
  const long long signal = std::llround(std::clamp(tl.num("signal", 3), 0.0, 3.0));
  if (signal == 0) {  // antenna: soft picture, smeared colour and a second image beside the first
    auto [a, b] = two(g, x);
    std::string echo = g.chain(b, {{"format", "gbrp"},
                                   {"rgbashift", "edge=smear:rh=" + std::to_string(W / 30) +
                                                     ":gh=" + std::to_string(W / 30) + ":bh=" + std::to_string(W / 30)},
                                   {"format", "yuv420p"}});
    // The echo lies a thirtieth of the width to the side, 64 pixels at 1920, at a fixed 0.3.
    x = over(c, a, echo, [](long long) { return 0.3; });
    // planes=1 softens luma a little; planes=6 smears colour far more, and mostly sideways.
    x = g.chain(x, {{"gblur", "sigma=" + fmt(std::max(0.6, W / 400.0)) + ":planes=1"},
                    {"gblur", "sigma=" + fmt(W / 90.0) + ":sigmaV=" + fmt(W / 400.0) + ":planes=6"}});
  } else if (signal == 1) {  // composite: colour bleeding sideways
    x = g.chain(x, {{"chromashift", "cbh=2:crh=-2:edge=smear"},
                    {"gblur", "sigma=" + fmt(W / 150.0) + ":sigmaV=0.01:planes=6"}});
  } else if (signal == 2) {  // S-Video: soft colour
    x = g.chain(x, {{"gblur", "sigma=" + fmt(W / 320.0) + ":sigmaV=0.01:planes=6"}});
  }

  if (tl.active("snow", 0, 0)) {
    auto [a, b] = two(g, x);
    // Saturation 0 removes colour from picture and noise alike, so the snow is grey. It covers at
    // most 0.8 of the picture.
    std::string nz = g.chain(b, {{"noise", "alls=100:allf=t+u:all_seed=" + seed_text(c)}, {"hue", "s=0"}});
    x = over(c, a, nz, [f = at(tl, "snow", 0)](long long n) { return 0.8 * clamp01(f(n)); });
  }

  if (tl.active("roll", 0, 0)) {
    Fn r = at(tl, "roll", 0);
    // The speed is a share of the height per frame: at full roll 0.02 takes 50 frames to pass the
    // whole picture, and the sign sets the direction.
    x = g.chain(x, {{"scroll", "", {D("vertical", [=](long long n) { return 0.02 * std::clamp(r(n), -1.0, 1.0); })}}});
  }
  if (tl.active("shake", 0, 0)) {
    Fn s = at(tl, "shake", 0);
    // Numbers 11 and 12 give each axis its own random series; sharing one would shake the picture
    // along a diagonal only.
    Fn dx = [=](long long n) { return std::round(clamp01(s(n)) * W * 0.015 * (2 * hash01(seed, n, 11) - 1)); };
    Fn dy = [=](long long n) { return std::round(clamp01(s(n)) * H * 0.015 * (2 * hash01(seed, n, 12) - 1)); };
    x = g.chain(
        x, {{"format", "gbrp"},
            {"rgbashift", "edge=smear", {D("rh", dx), D("gh", dx), D("bh", dx), D("rv", dy), D("gv", dy), D("bv", dy)}},
            {"format", "yuv420p"}});
  }
  if (tl.active("bar", 0, 0)) {
    Fn b = at(tl, "bar", 0);
    const double band = std::max(4.0, H / 5.0), period = 4 * fps;
    // The band starts just below the picture and climbs until it has left at the top, H + band
    // rows in 4 seconds, so the jump back happens out of sight.
    x = g.chain(x, {{"drawbox",
                     "x=0:w=iw:h=" + fmt(band) + ":t=fill",
                     {D("y", [=](long long n) { return std::round(H - std::fmod(n * (H + band) / period, H + band)); }),
                      {"color", [=](long long n) { return ffcolor("000000", 0.55 * clamp01(b(n))); }}}}});
  }

  if (tl.active("lineStrength", 0, 0.5)) {
    Fn sp = at(tl, "lineSpacing", 3), st = at(tl, "lineStrength", 0.5);
    const std::string col = tl.color("lineColor", "000000");
    // At least 2 rows, so a dark line always leaves a row of picture: spacing 3 gives one dark row
    // and two clear ones.
    auto spacing = [=](long long n) { return std::clamp(std::round(sp(n)), 2.0, 32.0); };
    // Here the vertical lines of the grid are placed outside the picture, and the horizontal ones
    // remain.
    x = g.chain(x, {{"drawgrid",
                     "x=iw:w=iw*2:y=0",
                     {{"h", [=](long long n) { return fmt(spacing(n)); }},
                      {"t", [=](long long n) { return fmt(std::max(1.0, std::floor(spacing(n) / 2))); }},
                      {"c", [=](long long n) { return ffcolor(col, 0.85 * clamp01(st(n))); }}}}});
  }

  if (tl.active("maskStrength", 0, 0)) {
    const long long type = std::llround(std::clamp(tl.num("maskType", 0), 0.0, 2.0));
    // Phosphor triads: stripes, stripes broken into slots, or dots.
    std::string on = "eq(mod(X,3),K)";
    // One row in four is dark, and every other triad has it two rows lower, which staggers the
    // slots.
    if (type == 1) on = "eq(mod(X,3),K)*gt(mod(Y+2*eq(mod(floor(X/3),2),1),4),0)";
    if (type == 2) on = "eq(mod(X+3*mod(floor(Y/2),2),3),K)*eq(mod(Y,2),0)";
    // K becomes the plane's number, so red, green and blue each light one column of three. Unlit
    // columns stay at 90 of 255, which dims the picture when multiplied but does not blacken it.
    auto plane = [&](int k) {
      std::string e = on;
      for (size_t p; (p = e.find('K')) != std::string::npos;) e.replace(p, 1, std::to_string(k));
      return "'90+165*" + e + "'";
    };
    std::string mask = g.still(W, H, "gbrp", {{"geq", "r=" + plane(0) + ":g=" + plane(1) + ":b=" + plane(2)}});
    std::string m = g.chain(mask, {{"format", "yuv420p"}});
    x = over(
        c, x, m, [f = at(tl, "maskStrength", 0)](long long n) { return clamp01(f(n)); }, "multiply");
  }

  // The bending follows the lines and the mask so that they curve with the picture; the glass
  // comes later and keeps its glare in place.
  if (tl.active("curvature", 0, 0)) {
    Fn k = at(tl, "curvature", 0);
    x = g.chain(x, {{"lenscorrection",
                     "cx=0.5:cy=0.5:i=bilinear",
                     {D("k1", [=](long long n) { return 0.35 * clamp01(k(n)); }),
                      D("k2", [=](long long n) { return 0.2 * clamp01(k(n)); })}}});
  }
  if (tl.active("glass", 0, 0)) {
    Fn gl = at(tl, "glass", 0);
    x = g.chain(x, {{"gblur", "", {D("sigma", [=](long long n) { return 0.01 + W / 400.0 * clamp01(gl(n)); })}}});
    // A highlight centred at 30% of the width and 25% of the height. It falls from 235 to 16 over
    // about 0.45 of each side, and black under screen adds nothing.
    std::string glare = solid(c, "lum='16+219*pow(clip(1-hypot(X/W-0.3,Y/H-0.25)*2.2,0,1),2)':cb=128:cr=128");
    x = over(
        c, x, glare, [=](long long n) { return 0.6 * clamp01(gl(n)); }, "screen");
  }

  if (tl.active("saturation", 1, 1)) {
    Fn s = at(tl, "saturation", 1);
    x = g.chain(x, {{"eq", "", {D("saturation", [=](long long n) { return std::clamp(s(n), 0.0, 3.0); })}}});
  }
  const std::string tint = tl.color("tintColor", "FFFFFF");
  if (tint != "FFFFFF" && tint != "ffffff") {
    // Each pair of hex digits becomes a gain: FF8000 gives 1, about 0.5 and 0. White would
    // multiply by 1 throughout and is skipped above. stoi throws when a pair is not hex.
    auto ch = [&](int i) { return fmt(std::stoi(tint.substr(size_t(i) * 2, 2), nullptr, 16) / 255.0); };
    x = g.chain(x, {{"format", "gbrp"},
                    {"colorchannelmixer", "rr=" + ch(0) + ":gg=" + ch(1) + ":bb=" + ch(2)},
                    {"format", "yuv420p"}});
  }
  return x;
}

// ---- Blob ------------------------------------------------------------------------

std::string glomara_fx(FxContext& c, const std::string& in, const fs::path& drawings) {
  Graph& g = c.g;
  const Timeline& tl = c.tl;
  std::string x = in;
  if (tl.on("bgOn") && tl.active("bgDim", 0, 0.5)) {
    const std::string col = tl.color("bgColor", "000000");
    Fn d = at(tl, "bgDim", 0.5);
    auto ch = [&](int i) { return std::stoi(col.substr(size_t(i) * 2, 2), nullptr, 16); };
    // Each channel moves towards the background colour by k, 0.85 at most. At the default of 0.5,
    // k is 0.425: black gives val*0.575, and a target of 255 adds about 108.
    auto towards = [=](int target) {
      return [=](long long n) {
        const double k = 0.85 * clamp01(d(n));
        return "val*" + fmt(1 - k) + "+" + fmt(target * k);
      };
    };
    x = g.chain(x, {{"format", "gbrp"},
                    {"lutrgb", "", {{"r", towards(ch(0))}, {"g", towards(ch(1))}, {"b", towards(ch(2))}}},
                    {"format", "yuv420p"}});
  }
  // Drawn after the dimming, so the shapes keep their full colours. An empty path means there is
  // nothing to draw.
  if (!drawings.empty()) x = g.chain(x, {{"ass", "filename=" + drawings.string()}});
  return x;
}

}  // namespace fxp
