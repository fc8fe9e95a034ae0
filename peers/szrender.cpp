// Plays the stabilizer's renderer (szrender). Every request is real work on
// real media through ffprobe and ffmpeg (libvidstab for the measurement and
// the transform, prores_ks for the movie, libx264 for the test clip):
//
//   szrender info <video>
//   szrender plan <video> --from F --to T --params P --out PLAN
//   szrender resolve --plan PLAN --params P
//   szrender preview <video> --plan PLAN --frame K --out JPG --maxw W [--original]
//   szrender render <video> --from F --to T --params P --out MOV [--plan PLAN]
//   szrender proxy <video> --plan PLAN --out MP4 --maxw W
//
// Output lines: "progress <done> <total>", "warn <text>", "error <text>" and
// "done" after plan, render and proxy, each flushed as printed; a render,
// proxy or preview is done only once what ffmpeg wrote opens and holds the
// stretch's frames for as long as they last, and what a failed one wrote is
// removed. ffprobe and ffmpeg run as argument lists in a temporary working
// folder of their own (transform files are named relative to it, never
// written into a filter), on pipes of ours, and die with us.
//
// The measurement: one ffmpeg pass runs vidstabdetect for its local motions
// and hands us small grey copies of the same frames, in which we follow
// corners from frame to frame; the similarity (shift, turn, zoom) most of
// the long-lived corners agree on is the step. Corners show where they went
// in both directions, so flat colour bars and long edges do not mislead it,
// and graphics or a subject moving on their own are left out as
// disagreeing; when their corners outnumber the still scene's, the step is
// the one that explains more of the picture, standing still winning a
// near tie. Without corners to follow, a picture that mostly stands still
// is a still camera, else the local motions decide when most of them
// agree; a step with none of these is not measured and is filled from its
// neighbours, and the reliability counts measured steps only. The
// path composes the steps; the target is a Gaussian of it, as a local
// straight line so a pan runs on to the stretch's ends (mode 0), or its mean
// (mode 1); the correction (the shift, and the turn and zoom when their
// switches are on) is strength·(target − path), scaled down to fit maxCrop
// when autoCrop is on; a correction that moves no pixel by half a pixel is
// none, and the stretch is written as it is. Pictures are described and
// worked on as they are shown (a rotation tag turns them upright); a clip of
// variable rate is worked on frame for frame at its frames' own times; and
// a render keeps every sound track at its own bit depth.
//
// Scenario actions (VRN_PEER_SCENARIO, format in peerlib.h):
//   lines FILE   prints the file's bytes unchanged and does no work (exit 0,
//                the code of an "exit" rule, or sleeps on with "hang")
//   exit N       exits with N at once
//   hang         prints "progress 0 100", then sleeps until killed
//   sleep MS     waits MS milliseconds before the work
//   hold         waits before the work while this rule stays in the file
//   flood N      prints N progress lines and "done", no work
//   unknown      answers as a renderer without the verb
//   error TEXT   prints "error TEXT" and exits with 1, no work
//   unmeasured   the measurement counts no step as measured, so the plan is
//                unreliable and a render writes the stretch as shot with its
//                warning
//   plantext T   plan and resolve write the text T as their plan file and
//                do no other work (a broken plan)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "peerlib.h"
#include "peerlib_clip.h"
#include "szrender_motion.h"

namespace {

using peer::Json;
using peer::OJson;
namespace fs = std::filesystem;

// ---- Failing ---------------------------------------------------------------

// The current temporary working folder, removed on every way out we control.
fs::path g_workdir;
// The scenario's "unmeasured".
bool g_unmeasured = false;
// The measuring ffmpeg while it writes into the working folder: a way out
// ends it first, or it would leave its files behind in a removed folder.
pid_t g_measuring = -1;

// Removes the working folder once we have ended without removing it
// ourselves: killed, or ended by a signal, with the launcher's window.
peer::Leftovers* g_leftovers = nullptr;
// The movie or picture a verb is writing, from the moment ffmpeg starts on
// it: a failure removes it, so nothing half written stays under its name.
fs::path g_writing;

void drop_workdir() {
  if (g_measuring > 0) {
    ::kill(g_measuring, SIGKILL);
    peer::wait_proc(g_measuring);
    g_measuring = -1;
  }
  if (g_workdir.empty()) return;
  std::error_code ec;
  fs::remove_all(g_workdir, ec);
  g_workdir.clear();
  if (g_leftovers) g_leftovers->keep();
}

[[noreturn]] void die(const std::string& text) {
  if (!g_writing.empty()) {
    std::error_code ec;
    fs::remove(g_writing, ec);
  }
  drop_workdir();
  peer::fail(text, 1);
}

[[noreturn]] void finish(int code = 0) {
  drop_workdir();
  std::_Exit(code);
}

// A working folder under the temporary folder. It goes with the run however
// the run ends; named with our pid, a folder whose remover could not run
// either (the machine went down) is swept by the next run.
fs::path make_workdir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("szrender-", 0) != 0) continue;
    long pid = std::atol(name.c_str() + 9);
    if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
  std::string tmpl = (tmp / ("szrender-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) die("não consegui criar a pasta de trabalho");
  g_workdir = tmpl;
  // Made before any thread of ours starts: the remover is a fork of this
  // process.
  if (!g_leftovers) g_leftovers = new peer::Leftovers();
  g_leftovers->add(g_workdir);
  return g_workdir;
}

std::string num(double v, int decimals = 6) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Rounded to `decimals` places, so the plan file holds short numbers (and
// never a "-0", which a JSON reader keeps apart from 0).
double round_to(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double r = std::round(v * scale) / scale;
  return r == 0 ? 0.0 : r;
}

// ---- Arguments -------------------------------------------------------------

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  bool has(const std::string& k) const { return values.count(k) != 0; }
  const std::string& need(const std::string& k) const {
    auto it = values.find(k);
    if (it == values.end()) die("falta o argumento " + k);
    return it->second;
  }
  long long integer(const std::string& k) const {
    const std::string& v = need(k);
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || errno || *end || std::isspace(static_cast<unsigned char>(v[0])))
      die("número inválido em " + k + ": " + v);
    return n;
  }
  const std::string& video() const {
    if (positional.empty()) die("falta o vídeo");
    return positional[0];
  }
};

Args parse_args(const std::vector<std::string>& a) {
  static const std::set<std::string> with_value{"--from", "--to", "--params", "--out", "--plan", "--frame", "--maxw"};
  Args r;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& s = a[i];
    if (with_value.count(s)) {
      if (i + 1 >= a.size()) die("falta o valor de " + s);
      r.values[s] = a[++i];
    } else if (s == "--original") {
      r.flags.insert(s);
    } else if (s.rfind("--", 0) == 0) {
      die("opção desconhecida: " + s);
    } else {
      r.positional.push_back(s);
    }
  }
  if (r.positional.size() > 1) die("argumento a mais: " + r.positional[1]);
  return r;
}

// ---- Parameters ------------------------------------------------------------

struct Params {
  int mode = 0;
  double smooth = 1.5, strength = 1, max_crop = 0.15;
  bool auto_crop = true, rotation = true, zoom = true;
};

Params read_params(const std::string& path) {
  auto text = peer::read_file(path);
  if (!text) die("não consegui ler os parâmetros: " + path);
  Json j;
  try {
    j = Json::parse(*text);
  } catch (...) {
    die("parâmetros inválidos");
  }
  if (!j.is_object() || j.value("format", Json()) != "ovl-stabilizer-params" || j.value("version", Json()) != 1)
    die("parâmetros inválidos");
  auto number = [&](const char* key, double fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number()) die("parâmetros inválidos");
    return it->get<double>();
  };
  Params p;
  p.mode = number("mode", 0) == 1 ? 1 : 0;
  p.smooth = std::max(0.0, number("smooth", 1.5));
  p.strength = std::clamp(number("strength", 1), 0.0, 1.0);
  p.auto_crop = number("autoCrop", 1) != 0;
  p.rotation = number("rotation", 1) != 0;
  p.zoom = number("zoom", 1) != 0;
  // A crop of the whole picture has no zoom factor.
  p.max_crop = std::clamp(number("maxCrop", 0.15), 0.0, 0.95);
  return p;
}

// ---- Videos ----------------------------------------------------------------

struct Video {
  int width = 0, height = 0;  // as shown, a rotation tag applied
  long long num = 0, den = 1;
  long long frames = 0;
  std::optional<std::string> timecode;
  // A clip whose frames do not follow its rate (a phone's variable rate):
  // when each frame starts, in seconds from the first frame, and when the
  // last one ends (frames + 1 values). Empty for a clip whose frame k
  // starts at k / fps, a clip held on its grid among them.
  std::vector<double> times;
  // As every peer reads it: where a seek finds a frame, the filters that
  // hold a capture's pictures on its grid, where its sound lies.
  peer::Clip clip;
  double fps() const { return den ? double(num) / double(den) : 0.0; }
  bool variable() const { return !times.empty(); }
  // When frame f starts (f = frames: when the clip ends), from the first.
  double time_of(long long f) const {
    if (!variable()) return double(f) / fps();
    return times[size_t(std::clamp(f, 0LL, (long long)times.size() - 1))];
  }
};

// `count`: read the whole file's packets for the frame count and the
// frames' times (info, plan, render); previews and test clips only need the
// picture's size and rate. None, with the reason in `why`, when it cannot
// be read.
std::optional<Video> try_probe(const std::string& path, bool count, const fs::path& cwd, std::string* why) {
  peer::ClipReading how;
  how.count = count;
  how.cwd = cwd;
  // The page describes a clip before it plans, previews or renders it:
  // what was read is kept for those runs.
  how.cache = "vrn-szrender";
  peer::ClipFault fault = peer::ClipFault::none;
  const auto c = peer::read_clip(path, how, &fault);
  if (!c) {
    *why = peer::clip_fault_words(fault);
    return std::nullopt;
  }
  Video v;
  v.width = c->width;
  v.height = c->height;
  v.num = c->num;
  v.den = c->den;
  v.frames = c->frames;
  v.times = c->times;
  v.clip = *c;
  if (!c->timecode.empty()) v.timecode = c->timecode;
  why->clear();
  return v;
}

// The line that says a video cannot be read names it by its file name.
[[noreturn]] void unreadable(const std::string& path, const std::string& why) {
  die("não consegui ler o vídeo " + peer::shown_name(path) + ": " + why + ".");
}

Video probe(const std::string& path, bool count, const fs::path& cwd) {
  std::string why;
  auto v = try_probe(path, count, cwd, &why);
  if (!v) unreadable(path, why);
  return *v;
}

// The PCM codec that keeps each sound track of `path` at its own depth:
// 24-bit stays 24-bit, float stays float, and a track that has no depth of
// its own (a compressed one) becomes 16-bit.
std::vector<std::string> audio_codecs(const std::string& path, const fs::path& cwd) {
  peer::SpawnOpts opts;
  opts.cwd = cwd;
  auto r = peer::run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_streams", "-of", "json", peer::ffmpeg_path(path)},
                     opts);
  Json j;
  try {
    j = Json::parse(r.out);
  } catch (...) {
  }
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains("streams") || !j["streams"].is_array()) return out;
  for (const auto& s : j["streams"]) {
    const std::string codec = s.value("codec_name", ""), format = s.value("sample_fmt", "");
    long long bits = std::atoll(s.value("bits_per_raw_sample", "0").c_str());
    if (bits <= 0 && codec.rfind("pcm_", 0) == 0) bits = s.value("bits_per_sample", 0LL);
    if (codec.rfind("pcm_f32", 0) == 0) out.push_back("pcm_f32le");
    else if (codec.rfind("pcm_f64", 0) == 0) out.push_back("pcm_f64le");
    else if (bits > 24) out.push_back("pcm_s32le");
    else if (bits > 16) out.push_back("pcm_s24le");
    else out.push_back("pcm_s16le");
  }
  return out;
}

// Input seek to just before frame `from`: the first frame decoded after it
// is exactly source frame `from` (for a clip held on its grid, the picture
// its step shows).
double seek_of(long long from, const Video& v) { return v.clip.seek_for(from); }

// The input options that open the video at `seek`: none at the file's
// start, which a stream-copy cut whose pictures lie before zero cannot be
// sought to.
std::vector<std::string> opened_at(const std::string& video, double seek) {
  if (seek <= 0) return {"-i", peer::ffmpeg_path(video)};
  return {"-ss", num(seek), "-i", peer::ffmpeg_path(video)};
}

// The filters that hand over the clip's frames from `from` on, `n` of them,
// frame `from` first at time 0, out of an input opened at seek_of(from).
std::string frames_from(const Video& v, long long from, long long n) {
  return peer::chain_text(v.clip.picture_steps(from)) + ",trim=end_frame=" + std::to_string(n);
}

// Output options that keep every frame of a clip of variable rate at its
// own time (one frame out for each frame in, as the stretch's frame numbers
// promise), where ffmpeg would otherwise fill a constant rate by repeating
// frames.
std::vector<std::string> timing_options(const Video& v) {
  if (!v.variable()) return {};
  return {"-fps_mode:v", "passthrough", "-enc_time_base:v", "-1"};
}

void check_stretch(long long from, long long to, const Video& v) {
  if (from < 0 || from + 2 > to || to > v.frames)
    die("trecho inválido: " + std::to_string(from) + "–" + std::to_string(to));
}

// The clip of a measured stretch, probed on a thread of its own: ffprobe
// takes a good part of a second just to start, and counting a long clip's
// packets longer, and a measurement from the first frame need not wait for
// it before its own ffmpeg starts.
class Probing {
 public:
  Probing(std::string path, long long from, long long to, const fs::path& cwd)
      : path_(std::move(path)), from_(from), to_(to),
        pending_(std::async(std::launch::async, [this, cwd] { return try_probe(path_, true, cwd, &why_); })) {}

  // The clip once probed: one that cannot be read, or a stretch outside
  // it, ends the run here.
  const Video& get() {
    if (!video_) {
      video_ = pending_.get();
      if (!video_) unreadable(path_, why_);
      check_stretch(from_, to_, *video_);
    }
    return *video_;
  }
  long long from() const { return from_; }
  long long frames() const { return to_ - from_; }

 private:
  std::string path_;
  long long from_, to_;
  std::string why_;  // written by the probe, read once it has answered
  std::future<std::optional<Video>> pending_;
  std::optional<Video> video_;
};

// ---- Timecode --------------------------------------------------------------

// Whether a movie at the clip's rate can carry a timecode hosts read right:
// one counts whole frames a second, at most 255 (a MOV's timecode track
// holds the count in a byte, and ffmpeg leaves a movie that opens nowhere
// when it cannot write it), and its frames last as long as the picture's.
// That is a whole rate or its NTSC kin (30000/1001); at any other (a
// time-lapse's 1/2, 12.5) hosts would run the timecode at another speed
// than the picture, and the movie carries none: they start it at
// 00:00:00:00, as any movie without one.
bool carries_timecode(const Video& v) {
  const long long whole = std::llround(v.fps());
  if (whole < 1 || whole > 255) return false;
  return v.num == whole * v.den || (v.den == 1001 && v.num == whole * 1000);
}

// The timecode of frame `from` of a video whose first frame carries `tc`:
// drop-frame counting after a ";" at 29.97 and 59.94, else plain counting at
// the rounded rate; 00:00:00:00 counts from the start without one.
std::string advance_timecode(const std::optional<std::string>& tc, long long from, const Video& v) {
  const long long tb = std::max(1LL, std::llround(v.fps()));
  int h = 0, m = 0, s = 0, f = 0;
  char sep = ':';
  if (tc) {
    char s1 = 0, s2 = 0, s3 = 0;
    if (std::sscanf(tc->c_str(), "%d%c%d%c%d%c%d", &h, &s1, &m, &s2, &s, &s3, &f) != 7 || s1 != ':' || s2 != ':')
      h = m = s = f = 0;
    else sep = s3;
  }
  const bool ntsc = v.den == 1001 && (v.num == 30000 || v.num == 60000);
  const bool drop = sep == ';' && ntsc;
  const long long dropped = drop ? tb / 15 : 0;  // 2 at 29.97, 4 at 59.94
  const long long minutes = 60LL * h + m;
  // A clip of variable rate counts its stretch's start by its own time.
  const long long ahead = v.variable() ? std::llround(v.time_of(from) * v.fps()) : from;
  long long n = ((3600LL * h + 60LL * m + s) * tb + f) - dropped * (minutes - minutes / 10) + ahead;
  if (drop) {
    const long long per10 = tb * 600 - dropped * 9, per1 = tb * 60 - dropped;
    long long d = n / per10, rem = n % per10;
    n += dropped * 9 * d + (rem > dropped ? dropped * ((rem - dropped) / per1) : 0);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%02lld", (n / (tb * 3600)) % 24, (n / (tb * 60)) % 60,
                (n / tb) % 60, drop ? ';' : ':', n % tb);
  return buf;
}

// ---- Measurement -----------------------------------------------------------

// m.trf: "Frame k (List n [(LM vx vy fx fy size contrast match),...])";
// frame k (from 1) holds the motion from frame k − 1 to k, which is step
// k − 2 of the stretch.
std::vector<std::vector<szr::Field>> read_fields(const fs::path& trf, long long n) {
  std::vector<std::vector<szr::Field>> out(size_t(std::max(0LL, n - 1)));
  auto text = peer::read_file(trf);
  if (!text) die("a medição não deixou resultado");
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Frame ", 0) != 0) continue;
    long long k = std::atoll(line.c_str() + 6);
    if (k < 2 || k > n) continue;
    auto& fields = out[size_t(k - 2)];
    for (size_t at = line.find("(LM "); at != std::string::npos; at = line.find("(LM ", at + 4)) {
      double vx = 0, vy = 0, fx = 0, fy = 0, size = 0, contrast = 0, match = 0;
      if (std::sscanf(line.c_str() + at + 4, "%lf %lf %lf %lf %lf %lf %lf", &vx, &vy, &fx, &fy, &size, &contrast,
                      &match) == 7)
        fields.push_back({fx, fy, vx, vy, match});
    }
  }
  return out;
}

void progress(long long done, long long total) {
  peer::say("progress " + std::to_string(done) + " " + std::to_string(total));
}

// Measures the stretch's frames: one step per pair of frames. One ffmpeg
// pass runs the detector for its local motions and hands over small grey
// copies of the same frames, whose corners we follow.
std::vector<szr::Step> measure(const std::string& video, Probing& clip, long long offset, long long total,
                               const fs::path& wd) {
  progress(offset, total);
  const long long from = clip.from(), n = clip.frames();
  // Where the stretch starts, and whether the clip's pictures are held on a
  // grid, only the clip tells (kept from the page's description of it, the
  // probe answers at once).
  const Video& v = clip.get();
  const double seek = seek_of(from, v);
  peer::SpawnOpts opts;
  opts.cwd = wd;
  opts.capture_out = true;
  opts.capture_err = false;
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-v", "error"};
  const auto in = opened_at(video, seek);
  argv.insert(argv.end(), in.begin(), in.end());
  argv.insert(argv.end(), {"-map", "0:v:0", "-vf",
       // libvidstab takes even sizes only: an odd side is stretched by a
       // pixel for the measurement (nothing changes on an even picture).
       frames_from(v, from, n) +
           ",scale=w='ceil(iw/2)*2':h='ceil(ih/2)*2',vidstabdetect=result=m.trf:shakiness=8,scale=w='max(2,trunc(min("
           "iw,640)/2)*2)':h='max(2,round(ih*ow/iw/2)*2)':flags=area,format=gray",
       // One copy for each frame: at a constant rate ffmpeg would repeat
       // frames of a clip of variable rate, each a step of no motion.
       "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"});
  peer::Proc proc = peer::spawn(argv, opts);
  if (proc.pid < 0) die(std::string("não consegui rodar o ffmpeg: ") + std::strerror(errno));
  g_measuring = proc.pid;
  peer::log_record(Json{{"ffmpeg", proc.pid}});
  const int ew = v.width + v.width % 2, eh = v.height + v.height % 2;  // as measured
  const int aw = std::max(2, std::min(ew, 640) / 2 * 2);
  const int ah = std::max(2, int(std::lround(double(eh) * aw / ew / 2)) * 2);
  // ffmpeg decodes, filters and writes on one thread: with the pipe's 64 KiB
  // it stops in the middle of every grey copy until we have followed the
  // corners of the one before. A larger pipe and a reader of our own that
  // keeps a few dozen copies waiting let it run on while we follow.
  for (int size = 4 * aw * ah; size >= (1 << 16); size /= 2)
    if (::fcntl(proc.out, F_SETPIPE_SZ, size) >= 0) break;
  std::vector<szr::Step> tracked;
  {
    szr::CornerTracker tracker(aw, ah);
    const size_t frame_size = size_t(aw) * size_t(ah);
    constexpr size_t kWaiting = 32;  // copies read ahead: a few MiB
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> waiting;
    bool ended = false;
    std::thread reader([&] {
      for (;;) {
        std::vector<uint8_t> f(frame_size);
        const bool ok = peer::read_exact(proc.out, f.data(), f.size());
        std::unique_lock<std::mutex> lock(mu);
        if (!ok) {
          ended = true;
          cv.notify_all();
          return;
        }
        cv.wait(lock, [&] { return waiting.size() < kWaiting; });
        waiting.push_back(std::move(f));
        cv.notify_all();
      }
    });
    auto next = [&](std::vector<uint8_t>& into) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return !waiting.empty() || ended; });
      if (waiting.empty()) return false;
      into = std::move(waiting.front());
      waiting.pop_front();
      cv.notify_all();
      return true;
    };
    std::vector<uint8_t> frame;
    auto last = std::chrono::steady_clock::now();
    long long got = 0;
    while (next(frame)) {
      szr::Step step = tracker.push(frame.data());
      if (got > 0) tracked.push_back(step);
      ++got;
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= std::chrono::milliseconds(100)) {
        last = now;
        progress(offset + std::min(got, n), total);
      }
    }
    reader.join();
    ::close(proc.out);
    const int code = peer::wait_proc(proc.pid);
    g_measuring = -1;
    if (code != 0) die("a medição falhou (ffmpeg saiu com " + std::to_string(code) + ")");
    progress(offset + std::min(got, n), total);
  }
  auto fields = read_fields(wd / "m.trf", n);
  const double sx = double(v.width) / aw, sy = double(v.height) / ah;
  std::vector<szr::Step> steps(fields.size());
  for (size_t k = 0; k < steps.size(); ++k) {
    szr::Step step = k < tracked.size() ? tracked[k] : szr::Step{};
    step.p = {step.p.real() * sx, step.p.imag() * sy};
    // Without corners to follow, the detector's local motions, when most of
    // them agree.
    if (!step.measured) step = szr::fit_fields(fields[k], v.width, v.height);
    if (g_unmeasured) step = szr::Step{};
    steps[k] = step;
  }
  return steps;
}

// ---- Plans -----------------------------------------------------------------

struct Plan {
  long long from = 0, to = 0;
  int width = 0, height = 0;
  double fps = 0;
  bool reliable = false;
  double reliability = 0, crop = 1, attenuation = 1;
  std::vector<szr::Step> steps;   // each step filled where it was not measured
  std::vector<szr::cplx> corr;    // per frame
  std::vector<szr::Warp> warps;   // per frame
};

Plan solve(Plan p, const Params& params) {
  const size_t n = p.steps.size() + 1;
  p.corr.assign(n, {0, 0});
  p.warps.assign(n, szr::Warp{});
  p.crop = 1;
  p.attenuation = 1;
  if (!p.reliable) return p;
  szr::SolveParams sp;
  sp.mode = params.mode;
  sp.sigma = params.smooth * p.fps / 2;
  sp.strength = params.strength;
  sp.rotation = params.rotation;
  sp.zoom = params.zoom;
  sp.auto_crop = params.auto_crop;
  sp.max_crop = params.max_crop;
  auto s = szr::solve_path(p.steps, p.width, p.height, sp);
  p.corr = std::move(s.corr);
  p.warps = std::move(s.warps);
  p.crop = s.crop;
  p.attenuation = s.attenuation;
  return p;
}

Plan measured_plan(std::vector<szr::Step> steps, long long from, long long to, const Video& v) {
  Plan p;
  p.from = from;
  p.to = to;
  p.width = v.width;
  p.height = v.height;
  p.fps = v.fps();
  size_t good = 0;
  for (auto& s : steps) good += s.measured;
  p.reliability = steps.empty() ? 0 : double(good) / double(steps.size());
  p.reliable = p.reliability >= 0.6;
  szr::fill_unmeasured(steps);
  // As the plan file keeps them, so that a re-solve of the file solves the
  // very steps this plan was solved from.
  for (auto& st : steps) {
    st.p = {round_to(st.p.real(), 2), round_to(st.p.imag(), 2)};
    st.angle = round_to(st.angle, 7);
    st.log_scale = round_to(st.log_scale, 7);
  }
  p.steps = std::move(steps);
  return p;
}

OJson plan_json(const Plan& p) {
  OJson steps = OJson::array(), measured = OJson::array(), rz = OJson::array(), rz_measured = OJson::array();
  for (const auto& s : p.steps) {
    steps.push_back(OJson::array({round_to(s.p.real(), 2), round_to(s.p.imag(), 2)}));
    measured.push_back(s.measured);
    rz.push_back(OJson::array({round_to(s.angle, 7), round_to(s.log_scale, 7)}));
    rz_measured.push_back(s.rz_measured);
  }
  OJson corr = OJson::array(), warp = OJson::array();
  for (const auto& c : p.corr) corr.push_back(OJson::array({round_to(c.real(), 4), round_to(c.imag(), 4)}));
  for (const auto& w : p.warps)
    warp.push_back(OJson::array(
        {round_to(w.shift.real(), 4), round_to(w.shift.imag(), 4), round_to(w.angle, 7), round_to(w.scale, 7)}));
  OJson o;
  o["from"] = p.from;
  o["to"] = p.to;
  o["reliable"] = p.reliable;
  o["reliability"] = round_to(p.reliability, 6);
  o["crop"] = round_to(p.crop, 6);
  o["attenuation"] = round_to(p.attenuation, 6);
  o["steps"] = steps;
  o["corr"] = corr;
  o["width"] = p.width;
  o["height"] = p.height;
  o["fps"] = p.fps;
  // What the renderer keeps for itself: which steps were measured, the turn
  // and zoom of each step (radians, natural log of the scale), and the warp
  // of each frame [shift x, shift y, angle, scale] before the crop's zoom.
  o["measured"] = measured;
  o["rz"] = rz;
  o["rz_measured"] = rz_measured;
  o["warp"] = warp;
  return o;
}

void write_plan(const std::string& path, const Plan& p) {
  if (!peer::write_file_atomic(path, plan_json(p).dump() + "\n")) die("não consegui gravar o plano: " + path);
}

double finite(const Json& j) {
  double v = j.get<double>();
  if (!std::isfinite(v)) throw std::runtime_error("not finite");
  return v;
}

// A plan as written above; one of an earlier version, without the keys the
// renderer keeps for itself, counts every step as measured and warps by the
// shift alone.
Plan read_plan(const std::string& path) {
  auto text = peer::read_file(path);
  if (!text) die("não consegui ler o plano: " + path);
  Plan p;
  try {
    Json j = Json::parse(*text);
    p.from = j.at("from").get<long long>();
    p.to = j.at("to").get<long long>();
    p.width = j.at("width").get<int>();
    p.height = j.at("height").get<int>();
    p.fps = finite(j.at("fps"));
    p.reliable = j.at("reliable").get<bool>();
    p.reliability = finite(j.at("reliability"));
    p.crop = finite(j.at("crop"));
    p.attenuation = finite(j.at("attenuation"));
    for (auto& q : j.at("steps")) {
      szr::Step s;
      s.p = {finite(q.at(0)), finite(q.at(1))};
      s.measured = s.rz_measured = true;
      p.steps.push_back(s);
    }
    for (auto& q : j.at("corr")) p.corr.push_back({finite(q.at(0)), finite(q.at(1))});
    auto per_step = [&](const char* key) {
      if (j.contains(key) && j[key].size() != p.steps.size()) throw std::runtime_error(key);
      return j.contains(key);
    };
    if (per_step("measured"))
      for (size_t k = 0; k < p.steps.size(); ++k) p.steps[k].measured = j["measured"].at(k).get<bool>();
    if (per_step("rz_measured"))
      for (size_t k = 0; k < p.steps.size(); ++k) p.steps[k].rz_measured = j["rz_measured"].at(k).get<bool>();
    if (per_step("rz"))
      for (size_t k = 0; k < p.steps.size(); ++k) {
        p.steps[k].angle = finite(j["rz"].at(k).at(0));
        p.steps[k].log_scale = finite(j["rz"].at(k).at(1));
      }
    if (j.contains("warp")) {
      for (auto& q : j["warp"])
        p.warps.push_back({{finite(q.at(0)), finite(q.at(1))}, finite(q.at(2)), finite(q.at(3))});
    } else {
      for (auto& c : p.corr) p.warps.push_back({-c, 0, 1});
    }
  } catch (...) {
    die("plano inválido: " + path);
  }
  if (p.to - p.from < 2 || p.fps <= 0 || p.width <= 0 || p.height <= 0 || p.corr.size() != size_t(p.to - p.from) ||
      p.steps.size() + 1 != p.corr.size() || p.warps.size() != p.corr.size() || p.crop < 1 || p.crop > 100 ||
      p.attenuation < 0 || p.attenuation > 1)
    die("plano inválido: " + path);
  for (const auto& w : p.warps)
    if (w.scale <= 0.01 || w.scale > 100) die("plano inválido: " + path);
  return p;
}

// ---- Applying a plan -------------------------------------------------------

// Whether the plan moves any of frames [first, first + count) of the
// stretch: a stretch whose camera stood still is written as it is, without
// resampling a picture that needs no correction.
bool moves(const Plan& p, long long first, long long count) {
  if (!p.reliable) return false;
  if (p.crop > 1) return true;
  for (long long i = 0; i < count; ++i) {
    const auto& w = p.warps[size_t(std::clamp(first + i, 0LL, (long long)p.warps.size() - 1))];
    if (w.shift != szr::cplx(0, 0) || w.angle != 0 || w.scale != 1) return true;
  }
  return false;
}

// Writes the transforms of frames [first, first + count) of the stretch to
// <wd>/t.trf and answers the filter that applies them: each frame's shift,
// turn and zoom, with the stretch's one crop zoom that hides the borders.
std::string apply_filter(const Plan& p, long long first, long long count, const Video& v, const fs::path& wd) {
  std::string lines;
  for (long long i = 0; i < count; ++i) {
    const auto& w = p.warps[size_t(std::clamp(first + i, 0LL, (long long)p.warps.size() - 1))];
    lines += std::to_string(i) + " " + num(w.shift.real(), 4) + " " + num(w.shift.imag(), 4) + " " + num(w.angle, 7) +
             " " + num(100 * (1 - w.scale / p.crop), 6) + " 0\n";
  }
  if (!peer::write_file_atomic(wd / "t.trf", lines)) die("não consegui gravar as transformações");
  const std::string transform =
      "vidstabtransform=input=t.trf:relative=0:smoothing=0:optzoom=0:zoom=0:crop=black:interpol=bicubic";
  // libvidstab takes even sizes only: an odd side gets one more pixel, a
  // copy of its edge, which it loses again after the transform, so the
  // movie keeps the clip's own size.
  const int right = v.width % 2, bottom = v.height % 2;
  if (!right && !bottom) return transform;
  return "pad=w=" + std::to_string(v.width + right) + ":h=" + std::to_string(v.height + bottom) +
         ":x=0:y=0,fillborders=right=" + std::to_string(right) + ":bottom=" + std::to_string(bottom) +
         ":mode=smear," + transform + ",crop=" + std::to_string(v.width) + ":" + std::to_string(v.height) + ":0:0";
}

// Fails the run unless what ffmpeg wrote at `out` opens and holds what it
// should.
void written(const std::string& out, const peer::Written& expected, const std::string& err) {
  const std::string fault = peer::written_fault(out, expected, err);
  if (!fault.empty()) die("a gravação falhou: " + fault + ".");
}

std::string scale_to(long long maxw) {
  return "scale=w='trunc(min(" + std::to_string(maxw) + ",iw)/2)*2':h=-2";
}

long long positive_width(const Args& a) {
  long long w = a.integer("--maxw");
  if (w < 2) die("largura inválida: " + std::to_string(w));
  return w;
}

// ---- Verbs -----------------------------------------------------------------

[[noreturn]] void verb_info(const Args& a) {
  fs::path wd = make_workdir();
  Video v = probe(a.video(), true, wd);
  OJson o;
  o["width"] = v.width;
  o["height"] = v.height;
  o["fps"] = v.fps();
  // The rate exactly: the page counts a time-lapse's timecodes by it.
  o["fpsNum"] = v.num;
  o["fpsDen"] = v.den;
  o["frames"] = v.frames;
  if (v.timecode) o["timecode"] = *v.timecode;
  // A clip of variable rate: its frames' times, so that the times shown are
  // the clip's own.
  if (v.variable()) {
    OJson times = OJson::array();
    for (double t : v.times) times.push_back(round_to(t, 6));
    o["times"] = times;
  }
  peer::say(o.dump());
  finish();
}

[[noreturn]] void verb_plan(const Args& a) {
  const long long from = a.integer("--from"), to = a.integer("--to");
  Params params = read_params(a.need("--params"));
  const std::string& out = a.need("--out");
  fs::path wd = make_workdir();
  Probing clip(a.video(), from, to, wd);
  auto steps = measure(a.video(), clip, 0, to - from, wd);
  write_plan(out, solve(measured_plan(steps, from, to, clip.get()), params));
  peer::say("done");
  finish();
}

[[noreturn]] void verb_resolve(const Args& a) {
  Params params = read_params(a.need("--params"));
  const std::string& path = a.need("--plan");
  write_plan(path, solve(read_plan(path), params));
  finish();
}

[[noreturn]] void verb_preview(const Args& a) {
  const long long frame = a.integer("--frame");
  const long long maxw = positive_width(a);
  const std::string& out = a.need("--out");
  if (frame < 0) die("quadro inválido: " + std::to_string(frame));
  Plan p = read_plan(a.need("--plan"));
  fs::path wd = make_workdir();
  Video v = probe(a.video(), false, wd);
  std::string filter;
  filter = frames_from(v, frame, 1) + ",";
  if (!a.flags.count("--original") && moves(p, frame - p.from, 1)) filter += apply_filter(p, frame - p.from, 1, v, wd) + ",";
  filter += scale_to(maxw);
  std::error_code ec;
  fs::remove(out, ec);
  std::string err;
  g_writing = out;
  std::vector<std::string> args{"-nostdin", "-v", "error", "-y"};
  const auto in = opened_at(a.video(), seek_of(frame, v));
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-map", "0:v:0", "-frames:v", "1", "-vf", filter, "-q:v", "3", "-f", "image2", "-update", "1",
                           peer::ffmpeg_path(out)});
  int code = peer::run_ffmpeg(args, nullptr, wd, &err);
  if (code != 0) die("a gravação falhou (ffmpeg saiu com " + std::to_string(code) + ")");
  if (!fs::exists(out, ec)) die("quadro fora do vídeo: " + std::to_string(frame));
  written(out, {1, 0, 0}, err);
  finish();
}

[[noreturn]] void verb_render(const Args& a) {
  const long long from = a.integer("--from"), to = a.integer("--to");
  Params params = read_params(a.need("--params"));
  const std::string& out = a.need("--out");
  std::optional<Plan> given;
  if (a.has("--plan")) given = read_plan(a.need("--plan"));
  fs::path wd = make_workdir();
  Probing clip(a.video(), from, to, wd);
  // The sound tracks are probed beside the picture, each ffprobe taking its
  // fifth of a second to start.
  auto codecs_pending = std::async(std::launch::async, [video = a.video(), wd] { return audio_codecs(video, wd); });
  const Video& v = clip.get();
  const long long n = to - from;
  if (given && (given->from != from || given->to != to)) die("o plano é de outro trecho; meça de novo");
  // Without a plan the measurement is the first half of the work.
  const long long total = given ? n : 2 * n, offset = given ? 0 : n;
  Plan p = given ? *given : solve(measured_plan(measure(a.video(), clip, 0, total, wd), from, to, v), params);
  if (!p.reliable)
    peer::say("warn não estabilizado: só " + std::to_string(std::llround(p.reliability * 100)) +
              "% dos quadros têm fundo estável para medir");
  const double seek = seek_of(from, v);
  std::string graph = "[0:v:0]" + frames_from(v, from, n) + ",";
  if (moves(p, 0, n)) graph += apply_filter(p, 0, n, v, wd) + ",";
  graph += "format=yuva444p10le[v]";
  progress(offset, total);
  std::vector<std::string> args{"-nostdin", "-v", "error", "-y"};
  const auto in = opened_at(a.video(), seek);
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "0:a?", "-c:v", "prores_ks", "-profile:v",
                           "5", "-vendor", "apl0"});
  // Every sound track from the stretch's first frame on, in step with the
  // picture as it is in the clip.
  const std::string sound = peer::chain_text(v.clip.sound_steps(v.time_of(from), v.time_of(to) - v.time_of(from), seek));
  if (!sound.empty()) args.insert(args.end(), {"-af", sound});
  const auto timing = timing_options(v);
  args.insert(args.end(), timing.begin(), timing.end());
  const auto codecs = codecs_pending.get();
  for (size_t i = 0; i < codecs.size(); ++i) args.insert(args.end(), {"-c:a:" + std::to_string(i), codecs[i]});
  // A clip of variable rate: the movie's rate is the clip's, which its
  // timecode counts in (ffmpeg would take the rate its file states, a
  // container's clock of a thousand frames a second), on a clock that holds
  // both a frame of that rate and a millisecond of the clip's frame times
  // whole, so that a timecode frame lasts exactly one frame.
  if (v.variable()) {
    const long long per_second = v.num / std::gcd(v.num, v.den);
    args.insert(args.end(), {"-r", std::to_string(v.num) + "/" + std::to_string(v.den), "-video_track_timescale",
                             std::to_string(std::lcm(per_second, 1000LL))});
  } else if (v.clip.held) {
    // A capture held on its grid: a movie of constant rate, its own.
    args.insert(args.end(), {"-r", std::to_string(v.num) + "/" + std::to_string(v.den)});
  }
  if (carries_timecode(v)) args.insert(args.end(), {"-timecode", advance_timecode(v.timecode, from, v)});
  args.insert(args.end(), {"-f", "mov", peer::ffmpeg_path(out)});
  std::string err;
  g_writing = out;
  int code = peer::run_ffmpeg(args, [&](long long f) { progress(offset + std::min(f, n), total); }, wd, &err);
  if (code != 0) die("a gravação falhou (ffmpeg saiu com " + std::to_string(code) + ")");
  written(out, {n, v.time_of(to) - v.time_of(from), 1 / v.fps()}, err);
  peer::say("done");
  finish();
}

[[noreturn]] void verb_proxy(const Args& a) {
  const long long maxw = positive_width(a);
  const std::string& out = a.need("--out");
  Plan p = read_plan(a.need("--plan"));
  fs::path wd = make_workdir();
  Video v = probe(a.video(), false, wd);
  const long long n = p.to - p.from;
  std::string stabilized = moves(p, 0, n) ? apply_filter(p, 0, n, v, wd) + "," : "";
  std::string graph = "[0:v:0]" + frames_from(v, p.from, n) + ",split[a][b];[a]" +
                      scale_to(maxw) + "[a2];[b]" + stabilized + scale_to(maxw) + "[b2];[a2][b2]hstack," +
                      "format=yuv420p[v]";
  progress(0, n);
  std::string err;
  std::vector<std::string> args{"-nostdin", "-v", "error", "-y"};
  const auto in = opened_at(a.video(), seek_of(p.from, v));
  args.insert(args.end(), in.begin(), in.end());
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-an", "-c:v", "libx264", "-preset", "veryfast",
                           "-movflags", "+faststart"});
  const auto timing = timing_options(v);
  args.insert(args.end(), timing.begin(), timing.end());
  args.insert(args.end(), {"-f", "mp4", peer::ffmpeg_path(out)});
  g_writing = out;
  int code = peer::run_ffmpeg(args, [&](long long f) { progress(std::min(f, n), n); }, wd, &err);
  if (code != 0) die("a gravação falhou (ffmpeg saiu com " + std::to_string(code) + ")");
  written(out, {n, v.time_of(p.to) - v.time_of(p.from), 1 / v.fps()}, err);
  peer::say("done");
  finish();
}

// N progress lines as fast as a pipe takes them.
[[noreturn]] void flood(long long n) {
  std::string buf;
  for (long long i = 1; i <= n; ++i) {
    buf += "progress " + std::to_string(i) + " " + std::to_string(n) + "\n";
    if (buf.size() >= 65536) {
      peer::say_raw(buf);
      buf.clear();
    }
  }
  peer::say_raw(buf + "done\n");
  finish();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // libvidstab's OpenMP threads spin while they wait; on a busy machine that
  // makes a measurement some thirty times slower. Waiting threads sleep.
  ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
  std::vector<std::string> all(argv, argv + argc);
  std::vector<std::string> args(all.begin() + (argc > 0 ? 1 : 0), all.end());
  const std::string verb = args.empty() ? "" : args[0];
  peer::log_call(peer::program_name(argc > 0 ? argv[0] : "szrender"), args, OJson{{"pid", ::getpid()}});

  peer::Scenario sc(verb, args);
  if (sc.has("hold")) peer::hold_while(verb, args);
  if (auto r = sc.find("sleep")) peer::sleep_ms(r->number());
  if (sc.has("unknown")) die("verbo desconhecido: " + verb);
  if (auto r = sc.find("error")) die(r->arg);
  g_unmeasured = sc.has("unmeasured");
  if (auto r = sc.find("lines")) {
    peer::say_raw(peer::read_file(r->arg).value_or(""));
    if (sc.has("hang")) peer::hang();
    auto e = sc.find("exit");
    finish(e ? int(e->number()) : 0);
  }
  if (auto r = sc.find("exit")) finish(int(r->number()));
  if (sc.has("hang")) {
    progress(0, 100);
    peer::hang();
  }
  if (auto r = sc.find("flood")) flood(r->number());
  if (auto r = sc.find("plantext")) {
    const Args pa = parse_args(args);
    if (!peer::write_file_atomic(pa.need(verb == "resolve" ? "--plan" : "--out"), r->arg))
      die("não consegui gravar o plano");
    finish();
  }

  static const std::map<std::string, void (*)(const Args&)> verbs{
      {"info", verb_info},       {"plan", verb_plan},     {"resolve", verb_resolve},
      {"preview", verb_preview}, {"render", verb_render}, {"proxy", verb_proxy},
  };
  auto it = verbs.find(verb);
  if (it == verbs.end()) die("verbo desconhecido: " + verb);
  it->second(parse_args(args));
  return 0;
}
