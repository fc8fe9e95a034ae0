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
// "done" after plan, render and proxy, each flushed as printed. ffprobe and
// ffmpeg run as argument lists in a temporary working folder of their own
// (transform files are named relative to it, never written into a filter),
// on pipes of ours, and die with us.
//
// The measurement: vidstabdetect's fields give, for each frame after the
// first, the motion from the frame before; the step is their median when at
// least four fields exist and half of them lie within 2 px of it, else it
// counts [0, 0] as unmeasured. The path adds the steps; the target is a
// Gaussian of it (mode 0) or its mean (mode 1); the correction is
// strength·(target − path), scaled down to fit maxCrop when autoCrop is on.
// No rotation or zoom is measured.
//
// Scenario actions (VRN_PEER_SCENARIO, format in peerlib.h):
//   lines FILE   prints the file's bytes unchanged and does no work (exit 0,
//                the code of an "exit" rule, or sleeps on with "hang")
//   exit N       exits with N at once
//   hang         prints "progress 0 100", then sleeps until killed
//   sleep MS     waits MS milliseconds before the work
//   flood N      prints N progress lines and "done", no work
//   unknown      answers as a renderer without the verb
//   error TEXT   prints "error TEXT" and exits with 1, no work
//   unmeasured   the measurement counts no step as measured, so the plan is
//                unreliable and a render writes the stretch as shot with its
//                warning
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "peerlib.h"

namespace {

using peer::Json;
using peer::OJson;
namespace fs = std::filesystem;

// ---- Failing ---------------------------------------------------------------

// The current temporary working folder, removed on every way out we control.
fs::path g_workdir;
// The scenario's "unmeasured".
bool g_unmeasured = false;

void drop_workdir() {
  if (g_workdir.empty()) return;
  std::error_code ec;
  fs::remove_all(g_workdir, ec);
  g_workdir.clear();
}

[[noreturn]] void die(const std::string& text) {
  drop_workdir();
  peer::fail(text, 1);
}

[[noreturn]] void finish(int code = 0) {
  drop_workdir();
  std::_Exit(code);
}

// A working folder under the temporary folder, named with our pid so that
// the folders of peers killed mid-run (SIGKILL leaves no chance to clean up)
// are swept by the next run.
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
  return g_workdir;
}

// ffmpeg and ffprobe read a local file through the file protocol, so a name
// with a colon or a protocol prefix never means anything else.
std::string file_url(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return "file:" + (ec ? path : abs.string());
}

std::string num(double v, int decimals = 6) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Rounded to `decimals` places, so the plan file holds short numbers.
double round_to(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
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
  bool auto_crop = true;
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
  // A crop of the whole picture has no zoom factor.
  p.max_crop = std::clamp(number("maxCrop", 0.15), 0.0, 0.95);
  return p;
}

// ---- Videos ----------------------------------------------------------------

struct Video {
  int width = 0, height = 0;
  long long num = 0, den = 1;
  long long frames = 0;
  std::optional<std::string> timecode;
  double fps() const { return den ? double(num) / double(den) : 0.0; }
};

std::optional<std::string> timecode_tag(const Json& owner) {
  if (!owner.is_object() || !owner.contains("tags") || !owner["tags"].is_object()) return std::nullopt;
  for (auto& [k, v] : owner["tags"].items()) {
    std::string key = k;
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (key == "timecode" && v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

// `count`: read the whole file's packets for the frame count (info, plan,
// render); previews and test clips only need the picture's size and rate.
Video probe(const std::string& path, bool count, const fs::path& cwd) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-select_streams", "v:0"};
  if (count) argv.push_back("-count_packets");
  argv.insert(argv.end(), {"-show_streams", "-show_format", "-of", "json", file_url(path)});
  peer::SpawnOpts opts;
  opts.cwd = cwd;
  auto r = peer::run(argv, opts);
  Json j;
  try {
    j = Json::parse(r.out);
  } catch (...) {
  }
  if (r.code != 0 || !j.is_object() || !j.contains("streams") || !j["streams"].is_array() || j["streams"].empty())
    die("não consegui ler o vídeo: " + path);
  const Json& s = j["streams"][0];
  Video v;
  v.width = s.value("width", 0);
  v.height = s.value("height", 0);
  std::string rate = s.value("r_frame_rate", "0/1");
  auto slash = rate.find('/');
  v.num = std::atoll(rate.substr(0, slash).c_str());
  v.den = slash == std::string::npos ? 1 : std::atoll(rate.substr(slash + 1).c_str());
  v.frames = std::atoll(s.value("nb_frames", "0").c_str());
  if (v.frames <= 0) v.frames = std::atoll(s.value("nb_read_packets", "0").c_str());
  v.timecode = timecode_tag(s);
  if (!v.timecode) v.timecode = timecode_tag(j.value("format", Json::object()));
  if (v.width <= 0 || v.height <= 0 || v.num <= 0 || v.den <= 0) die("não consegui ler o vídeo: " + path);
  return v;
}

// Input seek to half a frame before `from`: the first frame decoded after it
// is exactly source frame `from`.
double seek_of(long long from, double fps) { return std::max(0.0, double(from) - 0.5) / fps; }

void check_stretch(long long from, long long to, const Video& v) {
  if (from < 0 || from + 2 > to || to > v.frames)
    die("trecho inválido: " + std::to_string(from) + "–" + std::to_string(to));
}

// ---- Timecode --------------------------------------------------------------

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
  long long n = ((3600LL * h + 60LL * m + s) * tb + f) - dropped * (minutes - minutes / 10) + from;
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

struct Step {
  double dx = 0, dy = 0;
  bool measured = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// m.trf: "Frame k (List n [(LM dx dy ...),...])"; frame k (from 1) holds
// the motion from frame k − 1 to k.
std::vector<Step> read_motions(const fs::path& trf, long long n) {
  std::vector<Step> steps(size_t(std::max(0LL, n - 1)));
  auto text = peer::read_file(trf);
  if (!text) die("a medição não deixou resultado");
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Frame ", 0) != 0) continue;
    long long k = std::atoll(line.c_str() + 6);
    if (k < 2 || k > n) continue;
    std::vector<double> xs, ys;
    for (size_t at = line.find("(LM "); at != std::string::npos; at = line.find("(LM ", at + 4)) {
      long long x = 0, y = 0;
      if (std::sscanf(line.c_str() + at + 4, "%lld %lld", &x, &y) == 2) {
        xs.push_back(double(x));
        ys.push_back(double(y));
      }
    }
    if (xs.size() < 4) continue;
    Step st{median(xs), median(ys), false};
    size_t near = 0;
    for (size_t i = 0; i < xs.size(); ++i) near += std::abs(xs[i] - st.dx) <= 2 && std::abs(ys[i] - st.dy) <= 2;
    if (near * 2 >= xs.size()) {
      st.measured = true;
      steps[size_t(k - 2)] = st;
    }
  }
  return steps;
}

void progress(long long done, long long total) {
  peer::say("progress " + std::to_string(done) + " " + std::to_string(total));
}

std::vector<Step> measure(const std::string& video, const Video& v, long long from, long long n, long long offset,
                          long long total, const fs::path& wd) {
  progress(offset, total);
  std::string err;
  int code = peer::run_ffmpeg({"-nostdin", "-v", "error", "-ss", num(seek_of(from, v.fps())), "-i", file_url(video),
                               "-map", "0:v:0", "-vf",
                               "trim=end_frame=" + std::to_string(n) + ",vidstabdetect=result=m.trf:shakiness=8",
                               "-f", "null", "-"},
                              [&](long long f) { progress(offset + std::min(f, n), total); }, wd, &err);
  if (code != 0) die("a medição falhou (ffmpeg saiu com " + std::to_string(code) + ")");
  auto steps = read_motions(wd / "m.trf", n);
  if (g_unmeasured)
    for (auto& st : steps) st = Step{};
  return steps;
}

// ---- Plans -----------------------------------------------------------------

struct Plan {
  long long from = 0, to = 0;
  int width = 0, height = 0;
  double fps = 0;
  bool reliable = false;
  double reliability = 0, crop = 1, attenuation = 1;
  std::vector<std::array<double, 2>> steps, corr;
};

Plan solve(Plan p, const Params& params) {
  const size_t n = p.steps.size() + 1;
  std::vector<std::array<double, 2>> path(n, {0, 0});
  for (size_t k = 1; k < n; ++k)
    for (int c = 0; c < 2; ++c) path[k][c] = path[k - 1][c] + p.steps[k - 1][c];
  std::vector<std::array<double, 2>> target(n, {0, 0});
  if (params.mode == 1) {
    std::array<double, 2> mean{0, 0};
    for (auto& q : path)
      for (int c = 0; c < 2; ++c) mean[c] += q[c] / double(n);
    std::fill(target.begin(), target.end(), mean);
  } else {
    const double sigma = params.smooth * p.fps / 2;
    if (sigma < 1e-6) target = path;
    else {
      const long long radius = std::llround(std::ceil(3 * sigma));
      for (size_t k = 0; k < n; ++k) {
        double w_sum = 0;
        std::array<double, 2> acc{0, 0};
        for (long long d = -radius; d <= radius; ++d) {
          long long j = (long long)k + d;
          if (j < 0 || j >= (long long)n) continue;
          double w = std::exp(-double(d * d) / (2 * sigma * sigma));
          w_sum += w;
          for (int c = 0; c < 2; ++c) acc[c] += w * path[size_t(j)][c];
        }
        for (int c = 0; c < 2; ++c) target[k][c] = acc[c] / w_sum;
      }
    }
  }
  p.corr.assign(n, {0, 0});
  p.crop = 1;
  p.attenuation = 1;
  if (p.reliable) {
    for (size_t k = 0; k < n; ++k)
      for (int c = 0; c < 2; ++c) p.corr[k][c] = params.strength * (target[k][c] - path[k][c]);
    if (params.auto_crop) {
      double need = 0;
      for (auto& q : p.corr)
        need = std::max({need, 2 * std::abs(q[0]) / p.width, 2 * std::abs(q[1]) / p.height});
      if (need > 0) {
        p.attenuation = std::min(1.0, params.max_crop / need);
        for (auto& q : p.corr)
          for (int c = 0; c < 2; ++c) q[c] *= p.attenuation;
        p.crop = 1 / (1 - need * p.attenuation);
      }
    }
  }
  return p;
}

Plan measured_plan(const std::vector<Step>& steps, long long from, long long to, const Video& v) {
  Plan p;
  p.from = from;
  p.to = to;
  p.width = v.width;
  p.height = v.height;
  p.fps = v.fps();
  size_t good = 0;
  for (auto& s : steps) {
    p.steps.push_back({s.dx, s.dy});
    good += s.measured;
  }
  p.reliability = steps.empty() ? 0 : double(good) / double(steps.size());
  p.reliable = p.reliability >= 0.6;
  return p;
}

OJson plan_json(const Plan& p) {
  auto pairs = [](const std::vector<std::array<double, 2>>& v, int decimals) {
    OJson a = OJson::array();
    for (auto& q : v) a.push_back(OJson::array({round_to(q[0], decimals), round_to(q[1], decimals)}));
    return a;
  };
  OJson o;
  o["from"] = p.from;
  o["to"] = p.to;
  o["reliable"] = p.reliable;
  o["reliability"] = round_to(p.reliability, 6);
  o["crop"] = round_to(p.crop, 6);
  o["attenuation"] = round_to(p.attenuation, 6);
  o["steps"] = pairs(p.steps, 1);
  o["corr"] = pairs(p.corr, 4);
  o["width"] = p.width;
  o["height"] = p.height;
  o["fps"] = p.fps;
  return o;
}

void write_plan(const std::string& path, const Plan& p) {
  if (!peer::write_file_atomic(path, plan_json(p).dump() + "\n")) die("não consegui gravar o plano: " + path);
}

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
    p.fps = j.at("fps").get<double>();
    p.reliable = j.at("reliable").get<bool>();
    p.reliability = j.at("reliability").get<double>();
    p.crop = j.at("crop").get<double>();
    p.attenuation = j.at("attenuation").get<double>();
    for (auto& q : j.at("steps")) p.steps.push_back({q.at(0).get<double>(), q.at(1).get<double>()});
    for (auto& q : j.at("corr")) p.corr.push_back({q.at(0).get<double>(), q.at(1).get<double>()});
  } catch (...) {
    die("plano inválido: " + path);
  }
  if (p.to - p.from < 2 || p.fps <= 0 || p.width <= 0 || p.height <= 0 || p.corr.size() != size_t(p.to - p.from) ||
      p.steps.size() + 1 != p.corr.size())
    die("plano inválido: " + path);
  return p;
}

// ---- Applying a plan -------------------------------------------------------

// Writes the transforms of frames [first, first + count) of the stretch to
// <wd>/t.trf and answers the filter that applies them: shifts in source
// pixels and one zoom for the stretch, whose black borders it hides.
std::string apply_filter(const Plan& p, long long first, long long count, const fs::path& wd) {
  std::string lines;
  for (long long i = 0; i < count; ++i) {
    const auto& c = p.corr[size_t(std::clamp(first + i, 0LL, (long long)p.corr.size() - 1))];
    lines += std::to_string(i) + " " + num(-c[0], 4) + " " + num(-c[1], 4) + " 0 0 0\n";
  }
  if (!peer::write_file_atomic(wd / "t.trf", lines)) die("não consegui gravar as transformações");
  return "vidstabtransform=input=t.trf:relative=0:smoothing=0:optzoom=0:zoom=" + num(100 * (1 - 1 / p.crop)) +
         ":crop=black:interpol=bicubic";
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
  o["frames"] = v.frames;
  if (v.timecode) o["timecode"] = *v.timecode;
  peer::say(o.dump());
  finish();
}

[[noreturn]] void verb_plan(const Args& a) {
  const long long from = a.integer("--from"), to = a.integer("--to");
  Params params = read_params(a.need("--params"));
  const std::string& out = a.need("--out");
  fs::path wd = make_workdir();
  Video v = probe(a.video(), true, wd);
  check_stretch(from, to, v);
  const long long n = to - from;
  auto steps = measure(a.video(), v, from, n, 0, n, wd);
  write_plan(out, solve(measured_plan(steps, from, to, v), params));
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
  if (!a.flags.count("--original") && p.reliable) filter = apply_filter(p, frame - p.from, 1, wd) + ",";
  filter += scale_to(maxw);
  std::error_code ec;
  fs::remove(out, ec);
  std::string err;
  int code = peer::run_ffmpeg({"-nostdin", "-v", "error", "-y", "-ss", num(seek_of(frame, v.fps())), "-i",
                               file_url(a.video()), "-map", "0:v:0", "-frames:v", "1", "-vf", filter, "-q:v", "3",
                               "-f", "image2", "-update", "1", file_url(out)},
                              nullptr, wd, &err);
  if (code != 0) die("a gravação falhou (ffmpeg saiu com " + std::to_string(code) + ")");
  if (!fs::exists(out, ec)) die("quadro fora do vídeo: " + std::to_string(frame));
  finish();
}

[[noreturn]] void verb_render(const Args& a) {
  const long long from = a.integer("--from"), to = a.integer("--to");
  Params params = read_params(a.need("--params"));
  const std::string& out = a.need("--out");
  std::optional<Plan> given;
  if (a.has("--plan")) given = read_plan(a.need("--plan"));
  fs::path wd = make_workdir();
  Video v = probe(a.video(), true, wd);
  check_stretch(from, to, v);
  const long long n = to - from;
  if (given && (given->from != from || given->to != to)) die("o plano é de outro trecho; meça de novo");
  // Without a plan the measurement is the first half of the work.
  const long long total = given ? n : 2 * n, offset = given ? 0 : n;
  Plan p = given ? *given : solve(measured_plan(measure(a.video(), v, from, n, 0, total, wd), from, to, v), params);
  if (!p.reliable)
    peer::say("warn não estabilizado: só " + std::to_string(std::llround(p.reliability * 100)) +
              "% dos quadros têm fundo estável para medir");
  const double fps = v.fps(), seek = seek_of(from, fps);
  std::string graph = "[0:v:0]trim=end_frame=" + std::to_string(n) + ",setpts=PTS-STARTPTS,";
  if (p.reliable) graph += apply_filter(p, 0, n, wd) + ",";
  graph += "format=yuva444p10le[v]";
  progress(offset, total);
  std::string err;
  int code = peer::run_ffmpeg(
      {"-nostdin", "-v", "error", "-y", "-ss", num(seek), "-i", file_url(a.video()), "-filter_complex", graph, "-map",
       "[v]", "-map", "0:a:0?", "-af",
       "atrim=start=" + num(double(from) / fps - seek) + ":duration=" + num(double(n) / fps) +
           ",asetpts=PTS-STARTPTS",
       "-c:v", "prores_ks", "-profile:v", "5", "-vendor", "apl0", "-c:a", "pcm_s16le", "-timecode",
       advance_timecode(v.timecode, from, v), "-f", "mov", file_url(out)},
      [&](long long f) { progress(offset + std::min(f, n), total); }, wd, &err);
  if (code != 0) die("a gravação falhou (ffmpeg saiu com " + std::to_string(code) + ")");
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
  std::string stabilized = p.reliable ? apply_filter(p, 0, n, wd) + "," : "";
  std::string graph = "[0:v:0]trim=end_frame=" + std::to_string(n) + ",setpts=PTS-STARTPTS,split[a][b];[a]" +
                      scale_to(maxw) + "[a2];[b]" + stabilized + scale_to(maxw) + "[b2];[a2][b2]hstack," +
                      "format=yuv420p[v]";
  progress(0, n);
  std::string err;
  int code = peer::run_ffmpeg({"-nostdin", "-v", "error", "-y", "-ss", num(seek_of(p.from, v.fps())), "-i",
                               file_url(a.video()), "-filter_complex", graph, "-map", "[v]", "-an", "-c:v",
                               "libx264", "-preset", "veryfast", "-movflags", "+faststart", "-f", "mp4",
                               file_url(out)},
                              [&](long long f) { progress(std::min(f, n), n); }, wd, &err);
  if (code != 0) die("a gravação falhou (ffmpeg saiu com " + std::to_string(code) + ")");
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

  static const std::map<std::string, void (*)(const Args&)> verbs{
      {"info", verb_info},       {"plan", verb_plan},     {"resolve", verb_resolve},
      {"preview", verb_preview}, {"render", verb_render}, {"proxy", verb_proxy},
  };
  auto it = verbs.find(verb);
  if (it == verbs.end()) die("verbo desconhecido: " + verb);
  it->second(parse_args(args));
  return 0;
}
