// The datamosh tool: the clip (or clip A into clip B) is encoded as MPEG-4
// part 2 with ffmpeg, its keyframes inside the effect are thrown away and its
// motion repeated in the stream itself, and ffmpeg decodes the result: the
// decoder moves old pixels with new motion. Waves, the spiral, feedback and
// the colour glitch are filters on the moshed picture, which is then mixed
// into the clean one frame by frame.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "fx_peer.h"

namespace fxp {

namespace {

struct Unit {
  size_t from, to;  // bytes of one frame: an optional group header and its picture
  int type;         // 0 I, 1 P, 2 B, 3 S
};

// The frames of a raw MPEG-4 part 2 stream, after its headers.
std::vector<Unit> units_of(const std::string& s, size_t* header_end) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i);
  std::vector<Unit> units;
  *header_end = s.size();
  size_t open = std::string::npos;  // where the current frame began (a group header or its picture)
  for (size_t k = 0; k < starts.size(); ++k) {
    const unsigned char code = static_cast<unsigned char>(s[starts[k] + 3]);
    if (code != 0xB3 && code != 0xB6) continue;
    if (open == std::string::npos) {
      *header_end = starts[k];
      open = starts[k];
    }
    if (code == 0xB3) {
      if (!units.empty() && units.back().to == std::string::npos) units.back().to = starts[k];
      open = starts[k];
      continue;
    }
    if (!units.empty() && units.back().to == std::string::npos) {
      units.back().to = starts[k];
      open = starts[k];
    }
    const int type = starts[k] + 4 < s.size() ? (static_cast<unsigned char>(s[starts[k] + 4]) >> 6) : 1;
    units.push_back({open, std::string::npos, type});
  }
  if (!units.empty() && units.back().to == std::string::npos) units.back().to = s.size();
  return units;
}

// The encoder's quantiser for the page's quality (100: finest).
int qscale(const Timeline& tl) {
  const double q = std::clamp(tl.num("quality", 70), 1.0, 100.0);
  return int(std::lround(31 - (q - 1) * 29 / 99));
}

// The clean picture: clip A, or A, A mixed into the start of B, the cut, and
// the rest of B (B at A's rate, following real time).
std::string sequence(Graph& g, const Job& job, int ia, int ib, long long ov, long long cut_at) {
  const Clip& a = job.a;
  const int W = a.width, H = a.height;
  std::vector<F> numbered = frame_numbered(a);
  numbered.insert(numbered.end(), {{"format", "yuv420p"}, {"setsar", "1"}});
  std::string A = g.chain("[" + std::to_string(ia) + ":v]", numbered);
  if (!job.b) return A;
  const long long bp = g.frames() - a.frames + ov;
  std::string B = g.chain("[" + std::to_string(ib) + ":v]", {{"fps", a.rate()},
                                                             {"scale", std::to_string(W) + ":" + std::to_string(H)},
                                                             {"setsar", "1"},
                                                             {"format", "yuv420p"},
                                                             {"settb", "expr=" + a.tb()},
                                                             {"setpts", "N"},
                                                             {"tpad", "stop=-1:stop_mode=clone"},
                                                             {"trim", "end_frame=" + std::to_string(bp)}});
  std::vector<std::string> parts;
  const long long head = a.frames - ov;
  auto as = head > 0 ? g.split(A, 2) : std::vector<std::string>{A};
  auto bs = bp > ov ? g.split(B, 2) : std::vector<std::string>{B};
  if (head > 0) parts.push_back(g.chain(as[0], {{"trim", "end_frame=" + std::to_string(head)}}));
  std::string tail = g.chain(as.back(), {{"trim", "start_frame=" + std::to_string(head)}, {"setpts", "PTS-STARTPTS"}});
  std::string bhead = g.chain(bs[0], {{"trim", "end_frame=" + std::to_string(ov)}});
  // Before the cut A takes in B up to half; from the cut on it is B.
  std::vector<uint8_t> lv;
  for (long long k = 0; k < ov; ++k)
    lv.push_back(k < cut_at ? uint8_t(std::lround(127.0 * double(k) / double(std::max<long long>(1, cut_at)))) : 255);
  std::string weights = g.levels(lv, W, H, "overlap");
  parts.push_back(g.merge({tail, bhead, weights}, {"maskedmerge", ""}));
  if (bp > ov)
    parts.push_back(g.chain(bs[1], {{"trim", "start_frame=" + std::to_string(ov)}, {"setpts", "PTS-STARTPTS"}}));
  std::string joined =
      parts.size() == 1 ? parts[0] : g.merge(parts, {"concat", "n=" + std::to_string(parts.size()) + ":v=1:a=0"});
  return g.chain(joined, {{"settb", "expr=" + a.tb()}, {"setpts", "N"}});
}

}  // namespace

long long transition_frames(const Clip& a, const Clip& b, long long overlap, long long* ov) {
  const double ratio = (b.fps() > 0 && a.fps() > 0) ? b.fps() / a.fps() : 1.0;
  const long long b_at_a = std::max<long long>(1, (long long)std::floor(double(b.frames) / ratio));
  *ov = std::max<long long>(1, std::min({std::max<long long>(1, overlap), a.frames, b_at_a}));
  return a.frames + b_at_a - *ov;
}

std::string mosh_stream(const std::string& m4v, const Timeline& tl, const MoshPlan& plan, long long seed) {
  size_t header_end = 0;
  std::vector<Unit> units = units_of(m4v, &header_end);
  std::string out = m4v.substr(0, header_end);
  const double persistence = clamp01(tl.num("persistence", 0.5));
  const double randomness = clamp01(tl.num("randomness", 0));
  const long long refresh = std::max<long long>(0, std::llround(tl.num("refresh", 0)));
  const long long hold = std::clamp<long long>(std::llround(tl.num("frameHold", 0)), 0, 600);
  long long held = 0;  // frames still to repeat
  long long last_clean = plan.start;
  const Unit* motion = nullptr;  // the last predicted frame sent
  for (size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    const long long n = static_cast<long long>(k);
    const bool inside = n >= plan.start && n <= plan.end;
    const Unit* send = &u;
    if (inside && motion) {
      if (u.type == 0) {
        // A keyframe inside the mosh: thrown away (the old picture stays and
        // the next motion drags it), unless it is a clean restart or the
        // dice keep it.
        const bool restart = n != plan.cut && refresh > 0 && n - last_clean >= refresh;
        const bool spared = n != plan.cut && hash01(seed, n, 21) < randomness * 0.5;
        if (restart || spared) {
          last_clean = n;
          held = 0;
        } else {
          send = motion;
          held = hold;
        }
      } else if (held > 0) {
        send = motion;
        --held;
      } else if (hash01(seed, n, 22) < persistence * 0.5 || hash01(seed, n, 23) < randomness * 0.15) {
        send = motion;  // the same motion once more
      }
    }
    out.append(m4v, send->from, send->to - send->from);
    if (send->type == 1)
      motion = send;
    else if (send->type == 0)
      motion = nullptr;
  }
  return out;
}

namespace {

// Where the mosh runs and how much of it each frame shows: in a transition
// from the cut to the end of A (pure up to "moshEnd", then giving way to B);
// on one clip between the start and end frames.
MoshPlan plan_of(const Job& job, const Timeline& tl, long long ov, std::vector<double>* span) {
  const Clip& a = job.a;
  const long long total = tl.frames();
  span->assign(size_t(total), 0.0);
  if (job.b) {
    const long long start = a.frames - ov;
    const double cp = clamp01(tl.num("cutPoint", 0.3));
    const double me = std::max(cp, clamp01(tl.num("moshEnd", 0.7)));
    const long long c = std::clamp<long long>(std::llround(ov * cp), 0, ov - 1);
    const long long e = std::clamp<long long>(std::llround(ov * me), c + 1, ov);
    for (long long n = start + c; n < a.frames; ++n) {
      const long long k = n - start;
      (*span)[size_t(n)] = k < e ? 1.0 : 1.0 - double(k - e + 1) / double(ov - e + 1);
    }
    return {start + c, a.frames - 1, start + c};
  }
  auto set = [&](const char* key, long long def) {
    auto it = job.sets.find(key);
    if (it == job.sets.end()) return def;
    try {
      return std::stoll(it->second);
    } catch (...) {
      die(std::string("valor inválido em ") + key + ": " + it->second);
    }
  };
  const long long s = std::clamp<long long>(set("startFrame", 0), 0, total - 1);
  const long long e = std::clamp<long long>(set("endFrame", total - 1), s, total - 1);
  for (long long n = s; n <= e; ++n) (*span)[size_t(n)] = 1.0;
  return {s, e, -1};
}

int add_clip(Graph& g, const Job& job, const Clip& c) {
  std::vector<std::string> args;
  if (job.realtime) args.push_back("-re");
  args.insert(args.end(), {"-i", c.path});
  return g.input(args);
}

// The clean picture encoded up to frame `last` (blocks of "blockSize" pixels
// at the picture's size, keyframes where the mosh begins and ends and, the
// more "amount" asks for, every few frames in between), then moshed.
fs::path encode_and_mosh(const Job& job, const Timeline& tl, const MoshPlan& plan, long long ov, long long last,
                         const std::function<void(long long, long long)>& on_frame) {
  const Clip& a = job.a;
  const long long total = tl.frames();
  const fs::path dir = job.temp / "encode";
  fs::create_directories(dir);
  Graph g(dir, total, a.num, a.den);
  const int ia = add_clip(g, job, a), ib = job.b ? add_clip(g, job, *job.b) : -1;
  const double block = std::clamp(tl.num("blockSize", 16), 2.0, 128.0);
  const int mw = std::clamp(even(a.width * 16.0 / block), 16, std::min(2 * a.width, 3840) / 2 * 2);
  const int mh = std::max(16, even(double(a.height) * mw / a.width));
  const long long cut = plan.cut >= 0 ? plan.cut - (a.frames - ov) : 0;
  std::string enc = g.chain(sequence(g, job, ia, ib, ov, cut),
                            {{"scale", std::to_string(mw) + ":" + std::to_string(mh) + ":flags=area"}});
  const double amount = clamp01(tl.num("amount", 0.5));
  const long long gop = amount > 0 ? std::llround(4 + (1 - amount) * 56) : 100000;
  const double sens = clamp01(tl.num("cutThreshold", 0.5));
  const long long sc = sens <= 0 ? 1000000000 : std::llround((0.5 - sens) * 4000);
  const fs::path stream = job.temp / "clean.m4v";
  std::vector<std::string> argv = {"-y", "-v", "error"};
  argv.insert(argv.end(), g.inputs().begin(), g.inputs().end());
  argv.insert(argv.end(), {"-filter_complex", g.text(), "-map", enc, "-frames:v", std::to_string(last + 1)});
  argv.insert(argv.end(), {"-c:v", "mpeg4", "-q:v", std::to_string(qscale(tl)), "-g", std::to_string(gop), "-bf", "0"});
  argv.insert(argv.end(), {"-sc_threshold", std::to_string(sc), "-force_key_frames",
                           "expr:eq(n," + std::to_string(plan.start) + ")+eq(n," + std::to_string(plan.end + 1) + ")"});
  argv.insert(argv.end(), {"-f", "m4v", stream.string()});
  std::string err;
  auto encoded = [&](long long done) {
    if (on_frame) on_frame(done, total);
  };
  if (peer::run_ffmpeg(argv, encoded, {}, &err) != 0) die(ffmpeg_failure(err, a.name));
  auto clean = peer::read_file(stream);
  if (!clean) die("não consegui ler o vídeo que o ffmpeg codificou.");
  const fs::path moshed = job.temp / "moshed.m4v";
  std::ofstream(moshed, std::ios::binary) << mosh_stream(*clean, tl, plan, job.seed);
  return moshed;
}

// The moshed stream decoded at the picture's size, with its motion
// strength, feedback, waves, spiral and colour glitch.
std::string moshed_layer(Graph& g, const Job& job, const Timeline& tl, const fs::path& moshed) {
  const Clip& a = job.a;
  const int W = a.width, H = a.height;
  const int im = g.input({"-framerate", a.rate(), "-f", "m4v", "-i", moshed.string()});
  std::string m = g.chain("[" + std::to_string(im) + ":v]",
                          {{"settb", "expr=" + a.tb()},
                           {"setpts", "N"},
                           {"scale", std::to_string(W) + ":" + std::to_string(H) + ":flags=neighbor"},
                           {"format", "yuv420p"},
                           {"setsar", "1"}});
  if (tl.active("motionStrength", 1, 1)) {
    Fn ms = [&tl](long long n) { return std::max(0.0, (std::clamp(tl.at("motionStrength", n, 1), 0.0, 4.0) - 1) * 2); };
    m = g.chain(m, {{"amplify", "radius=1:threshold=255", {D("factor", ms)}}});
  }
  if (tl.active("feedback", 0, 0)) {
    Fn f = [&tl](long long n) { return clamp01(tl.at("feedback", n, 0)); };
    auto weights = [=](long long n) {
      const double v = f(n);
      return "1 " + fmt(v) + " " + fmt(v * v) + " " + fmt(v * v * v);
    };
    m = g.chain(m, {{"tmix", "frames=4", {{"weights", weights}}}});
  }
  const bool waves = tl.active("hAmount", 0, 0) || tl.active("vAmount", 0, 0);
  const bool spiral = !job.b && (tl.active("spiralStrength", 0, 0) || tl.active("spiralPull", 0, 0));
  if (waves || spiral) {
    // Displacement maps (offsets in pixels around 128), drawn small for each
    // frame and scaled up: waves across the frame and a twist around a
    // centre.
    const std::string FW = std::to_string(W), FH = std::to_string(H);
    const std::string amp = fmt(std::min(120.0, W * 0.06));
    const std::string fx = "((X+0.5)*" + FW + "/W)", fy = "((Y+0.5)*" + FH + "/H)";
    const bool sync = tl.on("syncXY");
    const std::string xf = tl.expr("xFreq", 2, "V", "N");
    const std::string yf = sync ? xf : tl.expr("yFreq", 2, "V", "N");
    const std::string ph = tl.expr("phase", 0, "V", "N");
    const std::string sp = tl.expr("speed", 0, "V", "N");
    std::string ox = "0", oy = "0";
    if (waves) {
      ox = amp + "*" + tl.expr("hAmount", 0, "clip(V,-1,1)", "N") + "*sin(2*PI*" + xf + "*" + fy + "/" + FH + "+" + ph +
           "+2*PI*" + sp + "*T)";
      oy = amp + "*" + tl.expr("vAmount", 0, "clip(V,-1,1)", "N") + "*sin(2*PI*" + yf + "*" + fx + "/" + FW + "+" +
           (sync ? ph : ph + "+PI/2") + "+2*PI*" + sp + "*T)";
    }
    if (spiral) {
      const std::string cx = tl.expr("spiralCx", 0.5, FW + "*V", "N"), cy = tl.expr("spiralCy", 0.5, FH + "*V", "N");
      const std::string R = tl.expr("spiralRadius", 0.5, "max(1," + std::to_string(std::min(W, H)) + "*V)", "N");
      const std::string dx = "(" + fx + "-" + cx + ")", dy = "(" + fy + "-" + cy + ")";
      const std::string f = "max(0,1-hypot(" + dx + "," + dy + ")/" + R + ")";
      const std::string th = tl.expr("spiralStrength", 0, "V", "N") + "*" + f + "*" + f;
      const std::string k = "(1+" + tl.expr("spiralPull", 0, "clip(V,0,1)", "N") + "*" + f + ")";
      ox += "+(" + dx + "*cos(" + th + ")-" + dy + "*sin(" + th + "))*" + k + "-" + dx;
      oy += "+(" + dx + "*sin(" + th + ")+" + dy + "*cos(" + th + "))*" + k + "-" + dy;
    }
    const int sw = std::max(8, even(W / 8.0)), sh = std::max(8, even(H / 8.0));
    auto maps = [&](const std::string& o) {
      const std::string v = "'clip(128+(" + o + ")*W/" + FW + ",0,255)'";
      std::vector<F> fs = g.black(sw, sh, "yuv420p", false);
      fs.push_back({"geq", "lum=" + v + ":cb=" + v + ":cr=" + v});
      fs.push_back({"scale", std::to_string(W) + ":" + std::to_string(H) + ":flags=bilinear"});
      return g.chain("", fs);
    };
    m = g.merge({m, maps(ox), maps(oy)}, {"displace", "edge=smear"});
  }
  if (tl.active("glitchBias", 0, 0)) {
    Fn gb = [&tl](long long n) { return clamp01(tl.at("glitchBias", n, 0)); };
    m = g.chain(m, {{"chromashift",
                     "edge=wrap",
                     {D("cbh", [=](long long n) { return -std::round(gb(n) * W / 30); }),
                      D("crh", [=](long long n) { return std::round(gb(n) * W / 30); }),
                      D("crv", [=](long long n) { return std::round(gb(n) * H / 40); })}}});
  }
  return m;
}

// A transition's sound: A's up to the cut, then B's from the same moment of
// B on (silence for a clip without sound), as long as the picture.
std::string transition_audio(Graph& g, const Job& job, int ia, int ib, const MoshPlan& plan, long long ov) {
  const Clip& a = job.a;
  const double frame = double(a.den) / double(a.num);
  const double cut = double(plan.cut) * frame, b_from = double(plan.cut - (a.frames - ov)) * frame;
  const double dur = double(g.frames()) * frame;
  auto part = [&](const Clip& c, int idx, double from, double seconds) {
    std::vector<F> fs;
    std::string in;
    if (c.audio) {
      in = "[" + std::to_string(idx) + ":a:0]";
      fs = sound_in_step(c, from, seconds);
    } else {
      fs.push_back({"anullsrc", "r=48000:cl=stereo"});
      fs.push_back({"atrim", "duration=" + fmt(seconds)});
    }
    fs.push_back({"asetpts", "PTS-STARTPTS"});
    fs.push_back({"aresample", "48000"});
    fs.push_back({"aformat", "sample_fmts=fltp:channel_layouts=stereo"});
    return g.chain(in, fs);
  };
  std::string joined = g.merge({part(a, ia, 0, cut), part(*job.b, ib, b_from, dur - cut)}, {"concat", "n=2:v=0:a=1"});
  return g.chain(joined, {{"atrim", "end=" + fmt(dur)}, {"apad", "whole_dur=" + fmt(dur)}});
}

}  // namespace

Built datamosh_build(const Job& job, const Json& params, long long last, bool sound,
                     const std::function<void(long long, long long)>& on_frame) {
  const Clip& a = job.a;
  long long ov = 0;
  const long long total = job.b ? transition_frames(a, *job.b, job.overlap, &ov) : a.frames;
  Timeline tl(params, total);
  last = std::clamp<long long>(last, 0, total - 1);
  std::vector<double> span;
  const MoshPlan plan = plan_of(job, tl, ov, &span);
  const std::vector<uint8_t> lv = mix_levels(tl, [&](long long n) { return span[size_t(n)]; });
  const bool none = std::all_of(lv.begin(), lv.end(), [](uint8_t v) { return v == 0; });

  // The clean picture, and the moshed one mixed into it frame by frame.
  Built out;
  out.total = total;
  out.width = a.width;
  out.height = a.height;
  const fs::path dir = job.temp / "final";
  fs::create_directories(dir);
  out.g = std::make_unique<Graph>(dir, total, a.num, a.den);
  Graph& g = *out.g;
  const int ia = add_clip(g, job, a), ib = job.b ? add_clip(g, job, *job.b) : -1;
  out.video = sequence(g, job, ia, ib, ov, plan.cut >= 0 ? plan.cut - (a.frames - ov) : 0);
  if (!none) {
    const fs::path moshed = encode_and_mosh(job, tl, plan, ov, last, on_frame);
    out.video = g.merge({out.video, moshed_layer(g, job, tl, moshed), g.levels(lv, a.width, a.height, "mix")},
                        {"maskedmerge", ""});
  }
  if (sound && job.b && (a.audio || job.b->audio))
    out.audio = transition_audio(g, job, ia, ib, plan, ov);
  else if (sound && !job.b && a.audio)
    out.audio = clip_audio(g, ia, a, total);
  return out;
}

}  // namespace fxp
