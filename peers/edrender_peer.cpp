// Plays the editing engine (edrender). Every verb does real work on real media
// through ffprobe and ffmpeg, which run on pipes of our own and die with us:
//
//   project <proj> --model M --profile P [--target T] [--goal G] [--cpu] <file>...
//       finds the speech of every file (ffmpeg's silencedetect), takes its words
//       from a sidecar "<file>.txt" (one line an utterance; else "fala <n>") and
//       cuts pauses (pausa, silence of 0.5 s or more), a long silent lead-in
//       (bastidor, more than 2 s), repeated utterances (repeticao, the earlier
//       take goes) and, with --target, the last utterances (duracao)
//   score <proj> --llm M --profile P [--cpu]       "score <i>/<n> <note> <text>"
//   analyze <proj> --profile P [--target T]        duracao by the lowest notes
//   retimeline <proj>                              the timeline from the cuts
//   render <proj> --out O [--max-size N] [options] an H.264/AAC MP4 of the edit
//   pack <proj> --out DIR [options]                montagem.json, mix, captions,
//       FCP7 XML, .cube LUTs, the Resolve manifest and both pointer files
//
// options: --captions C, --sfx S, --no-color, in that order. Any other vector
// is refused with "error argumentos inválidos" and exit code 2. Output lines:
// "progress <done> <total>", "mixprogress <done> <total>", "source <name>",
// "score ...", "error <text>", "llm error <text>", each flushed at once.
//
// Scenario actions (VRN_PEER_SCENARIO, see peerlib.h; the verb is the first
// argument):
//   fail CODE        exit with CODE (after any error lines) instead of working
//   error TEXT       "error TEXT", then exit 1 (or the fail code); several
//                    error and llm-error rules print their lines in file order
//   llm-error TEXT   "llm error TEXT", then exit 3 (or the fail code)
//   stderr TEXT      TEXT on standard error first (several rules: several lines)
//   hang             a progress line, then sleeps with its output open
//   slow MS          waits MS milliseconds before working
//   flood N          N progress lines first
//   invalid-utf8     lines that are not UTF-8 among valid ones first
//   crash            abort()
//   no-write         does the work but writes no file
//   reason TEXT      project: every cut's reason is TEXT
//   multicam         project: the second and later videos are further angles
//                    of the first camera
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

[[noreturn]] void bad_args() { peer::fail("argumentos inválidos", 2); }

// ---- arguments ------------------------------------------------------------

struct Cmd {
  std::string verb, project, model, profile, goal, out, captions = "nenhuma", sfx = "nenhum";
  std::optional<double> target;
  std::optional<long long> max_size;
  bool cpu = false, color = true;
  std::vector<std::string> files;
};

bool number_text(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return end && *end == 0 && std::isfinite(*v);
}

Cmd parse(const std::vector<std::string>& a) {
  Cmd c;
  if (a.size() < 2) bad_args();
  c.verb = a[0];
  c.project = a[1];
  size_t i = 2;
  auto take = [&](const char* flag, std::string* into) {
    if (i + 1 < a.size() && a[i] == flag) {
      *into = a[i + 1];
      i += 2;
      return true;
    }
    return false;
  };
  auto need = [&](const char* flag, std::string* into) {
    if (!take(flag, into)) bad_args();
  };
  auto target = [&] {
    std::string t;
    if (!take("--target", &t)) return;
    double v;
    if (!number_text(t, &v) || v <= 0 || t.find_first_of("eE") != std::string::npos) bad_args();
    c.target = v;
  };
  auto options = [&] {
    take("--captions", &c.captions);
    take("--sfx", &c.sfx);
    if (i < a.size() && a[i] == "--no-color") {
      c.color = false;
      ++i;
    }
  };
  if (c.verb == "project") {
    need("--model", &c.model);
    need("--profile", &c.profile);
    target();
    take("--goal", &c.goal);
    if (i < a.size() && a[i] == "--cpu") c.cpu = (++i, true);
    c.files.assign(a.begin() + long(i), a.end());
    if (c.files.empty()) bad_args();
    return c;
  }
  if (c.verb == "score") {
    need("--llm", &c.model);
    need("--profile", &c.profile);
    if (i < a.size() && a[i] == "--cpu") c.cpu = (++i, true);
  } else if (c.verb == "analyze") {
    need("--profile", &c.profile);
    target();
  } else if (c.verb == "retimeline") {
  } else if (c.verb == "render") {
    need("--out", &c.out);
    std::string m;
    if (take("--max-size", &m)) {
      double v;
      if (!number_text(m, &v) || v < 16 || v != std::floor(v)) bad_args();
      c.max_size = static_cast<long long>(v);
    }
    options();
  } else if (c.verb == "pack") {
    need("--out", &c.out);
    options();
  } else {
    bad_args();
  }
  if (i != a.size()) bad_args();
  return c;
}

// ---- small helpers -------------------------------------------------------------

std::string fixed(double v, int places = 3) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string comma(double v) {
  std::string s = fixed(v, 1);
  for (char& ch : s)
    if (ch == '.') ch = ',';
  return s;
}

double r3(double v) { return std::round(v * 1000.0) / 1000.0; }

std::string lower_words(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch >= 0x80) out += char(std::tolower(ch));
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

[[noreturn]] void die(const std::string& text, int code = 1) { peer::fail(text, code); }

OJson read_project(const std::string& path) {
  auto text = peer::read_file(path);
  if (!text) die("não consegui ler " + path);
  try {
    return OJson::parse(*text);
  } catch (...) {
    die("projeto inválido: " + path);
  }
}

bool g_no_write = false;

void write_text(const fs::path& p, const std::string& bytes) {
  if (g_no_write) return;
  if (!peer::write_file_atomic(p, bytes)) die("não consegui gravar " + p.string());
}

void write_project(const std::string& path, const OJson& project) { write_text(path, project.dump(2) + "\n"); }

bool has_magic(const std::string& path, std::initializer_list<const char*> magics) {
  auto bytes = peer::read_file(path);
  if (!bytes || bytes->size() < 4) return false;
  for (const char* m : magics)
    if (bytes->compare(0, 4, m) == 0) return true;
  return false;
}

// ---- media ------------------------------------------------------------------------

struct Probe {
  double duration = 0;
  bool video = false, audio = false;
  long long width = 0, height = 0, fps_num = 30, fps_den = 1;
};

Probe probe(const std::string& file) {
  auto r = peer::run({"ffprobe", "-v", "error", "-show_entries",
                      "format=duration:stream=codec_type,width,height,r_frame_rate", "-of", "json", file});
  if (r.code != 0) die("não consegui ler " + fs::path(file).filename().string());
  Probe p;
  try {
    Json j = Json::parse(r.out);
    if (j.contains("format") && j["format"].contains("duration"))
      p.duration = std::atof(j["format"]["duration"].get<std::string>().c_str());
    for (const auto& s : j.value("streams", Json::array())) {
      std::string type = s.value("codec_type", "");
      if (type == "audio") p.audio = true;
      if (type == "video" && !p.video) {
        p.video = true;
        p.width = s.value("width", 0);
        p.height = s.value("height", 0);
        std::string rate = s.value("r_frame_rate", "30/1");
        long long n = 30, d = 1;
        if (std::sscanf(rate.c_str(), "%lld/%lld", &n, &d) == 2 && n > 0 && d > 0) p.fps_num = n, p.fps_den = d;
      }
    }
  } catch (...) {
    die("não consegui ler " + fs::path(file).filename().string());
  }
  return p;
}

struct Span {
  double t0, t1;
};

// Silences of 0.3 s or more, reporting progress in milliseconds across all files.
std::vector<Span> silences(const std::string& file, double duration, long long base_ms, long long total_ms) {
  std::string err;
  int code = peer::run_ffmpeg_keys(
      {"-i", file, "-vn", "-af", "silencedetect=noise=-30dB:d=0.3", "-f", "null", "-"},
      [&](const std::string& key, const std::string& value) {
        if (key == "out_time_us") {
          long long ms = std::atoll(value.c_str()) / 1000;
          if (ms >= 0) peer::say("progress " + std::to_string(base_ms + ms) + " " + std::to_string(total_ms));
        }
      },
      {}, &err);
  if (code != 0) die("ffmpeg falhou em " + fs::path(file).filename().string());
  std::vector<Span> out;
  std::istringstream in(err);
  std::string line;
  double start = -1;  // of an open silence
  while (std::getline(in, line)) {
    auto s = line.find("silence_start: ");
    if (s != std::string::npos) start = std::max(0.0, std::atof(line.c_str() + s + 15));
    auto e = line.find("silence_end: ");
    if (e != std::string::npos && start >= 0) {
      out.push_back({start, std::atof(line.c_str() + e + 13)});
      start = -1;
    }
  }
  if (start >= 0) out.push_back({start, duration});
  return out;
}

// ---- the project's model ------------------------------------------------------------

double fps_of(const OJson& src) {
  double n = src.value("fpsNum", 0.0), d = src.value("fpsDen", 0.0);
  return n > 0 && d > 0 ? n / d : 30.0;
}

bool is_angle(const OJson& src) {
  return src.contains("multicam") && src["multicam"].is_object() && src["multicam"].value("role", "") == "angle";
}

bool cut_restored(const OJson& cut, const OJson& src) {
  double a = cut.value("t0", 0.0), b = cut.value("t1", 0.0);
  for (const auto& r : src.value("restored", OJson::array())) {
    if (!r.is_array() || r.size() < 2 || !r[0].is_number() || !r[1].is_number()) continue;
    double ov = std::min(b, r[1].get<double>()) - std::max(a, r[0].get<double>());
    if (ov > 0 && ov >= (b - a) / 2) return true;
  }
  return false;
}

// The spans of a source that stay, from its cuts that were not brought back.
std::vector<Span> kept_spans(const OJson& src) {
  std::vector<Span> cuts;
  for (const auto& c : src.value("cuts", OJson::array()))
    if (!cut_restored(c, src)) cuts.push_back({c.value("t0", 0.0), c.value("t1", 0.0)});
  std::sort(cuts.begin(), cuts.end(), [](const Span& x, const Span& y) { return x.t0 < y.t0; });
  std::vector<Span> out;
  double at = 0, dur = src.value("duration", 0.0);
  // Slivers left between two cuts are not worth a segment.
  for (const auto& c : cuts) {
    if (c.t0 > at + 0.25) out.push_back({at, std::min(c.t0, dur)});
    at = std::max(at, c.t1);
  }
  if (dur > at + 0.25) out.push_back({at, dur});
  return out;
}

double kept_length(const OJson& project) {
  double total = 0;
  for (const auto& s : project["sources"]) {
    if (is_angle(s)) continue;
    for (auto& k : kept_spans(s)) total += k.t1 - k.t0;
  }
  return total;
}

void retimeline(OJson& project) {
  OJson timeline = OJson::array();
  OJson views = OJson::object();
  if (project.contains("viewOverrides") && project["viewOverrides"].is_object()) views = project["viewOverrides"];
  long long angle = -1;
  for (size_t i = 0; i < project["sources"].size(); ++i)
    if (is_angle(project["sources"][i])) {
      angle = static_cast<long long>(i);
      break;
    }
  const bool multicam = project.value("multicam", false);
  long long n = 0;
  for (size_t i = 0; i < project["sources"].size(); ++i) {
    const OJson& s = project["sources"][i];
    if (is_angle(s)) continue;
    const double fps = fps_of(s);
    for (const auto& k : kept_spans(s)) {
      long long fin = std::llround(k.t0 * fps), fend = std::llround(k.t1 * fps);
      if (fend <= fin) continue;
      long long other = multicam && angle >= 0 && n % 2 == 1 ? angle : -1;
      double zoom = 1;
      std::string key = std::to_string(i) + ":" + std::to_string(fin);
      if (views.contains(key) && views[key].is_string()) {
        std::string v = views[key].get<std::string>();
        if (v == "main") other = -1;
        else if (v == "zoom") other = -1, zoom = 1.5;
        else if (v == "angle") other = angle;
      }
      OJson seg = OJson::array({static_cast<long long>(i), fin, fend, other, n, 0});
      if (zoom != 1) seg.push_back(zoom);
      timeline.push_back(std::move(seg));
      ++n;
    }
  }
  project["timeline"] = std::move(timeline);
}

// Cuts utterances until the edit fits the target: `pick` chooses the next one.
void fit_target(OJson& project, double target, bool by_score) {
  for (auto& s : project["sources"]) {
    OJson keep = OJson::array();
    for (auto& c : s["cuts"])
      if (c.value("kind", "") != "duracao") keep.push_back(c);
    s["cuts"] = keep;
  }
  std::set<std::pair<size_t, size_t>> taken;
  while (kept_length(project) > target + 1e-6) {
    std::optional<std::pair<size_t, size_t>> pick;
    double best = 1e18;
    for (size_t i = 0; i < project["sources"].size(); ++i) {
      auto& s = project["sources"][i];
      if (is_angle(s)) continue;
      const auto& us = s["utterances"];
      for (size_t u = 0; u < us.size(); ++u) {
        if (taken.count({i, u})) continue;
        double t0 = us[u].value("t0", 0.0), t1 = us[u].value("t1", 0.0);
        bool already = false;
        for (auto& c : s["cuts"])
          if (c.value("t0", 0.0) <= t0 + 1e-6 && c.value("t1", 0.0) >= t1 - 1e-6 && !cut_restored(c, s)) already = true;
        if (already) continue;
        // By score: the lowest note (the later one of equal notes); else the last utterance.
        double key = by_score ? us[u].value("score", 5.0) * 1e6 - double(i * 1000 + u) : -double(i * 1000 + u);
        if (key <= best) best = key, pick = std::make_pair(i, u);
      }
    }
    if (!pick) break;
    taken.insert(*pick);
    auto& s = project["sources"][pick->first];
    const auto& u = s["utterances"][pick->second];
    OJson cut;
    cut["t0"] = u["t0"];
    cut["t1"] = u["t1"];
    cut["kind"] = "duracao";
    cut["reason"] = "Passa do tempo alvo de " + fixed(target) + " s: “" + u.value("text", "") + "”";
    s["cuts"].push_back(cut);
  }
}

// ---- verbs -----------------------------------------------------------------------------

void do_project(const Cmd& c, const peer::Scenario& sc) {
  if (!has_magic(c.model, {"lmgg", "ggml"})) die("modelo de transcrição inválido: " + c.model, 2);
  std::vector<Probe> probes;
  long long total_ms = 0;
  for (const auto& f : c.files) {
    probes.push_back(probe(f));
    total_ms += std::llround(probes.back().duration * 1000);
  }
  const bool multicam = sc.has("multicam");
  const std::string* forced_reason = sc.find("reason") ? &sc.find("reason")->arg : nullptr;
  OJson project;
  project["name"] = fs::path(c.project).stem().string();
  project["engine"] = OJson{{"peer", "edrender"}, {"profile", c.profile}, {"goal", c.goal}, {"model", c.model}};
  project["multicam"] = false;
  project["sources"] = OJson::array();
  long long base = 0;
  int fala = 0, videos = 0;
  for (size_t i = 0; i < c.files.size(); ++i) {
    const std::string& f = c.files[i];
    const Probe& p = probes[i];
    peer::say("source " + fs::path(f).filename().string());
    OJson src;
    src["path"] = f;
    src["duration"] = r3(p.duration);
    src["fpsNum"] = p.video ? p.fps_num : 30;
    src["fpsDen"] = p.video ? p.fps_den : 1;
    src["width"] = p.width;
    src["height"] = p.height;
    src["video"] = p.video;
    src["audio"] = p.audio;
    src["cuts"] = OJson::array();
    src["restored"] = OJson::array();
    src["utterances"] = OJson::array();
    if (p.video) ++videos;
    if (multicam && p.video) {
      src["camera"] = "Câmera " + std::to_string(videos);
      src["multicam"] = OJson{{"role", videos == 1 ? "main" : "angle"}, {"camera", "Câmera " + std::to_string(videos)}};
      if (videos > 1) {
        project["multicam"] = true;
        project["sources"].push_back(std::move(src));
        base += std::llround(p.duration * 1000);
        peer::say("progress " + std::to_string(base) + " " + std::to_string(total_ms));
        continue;
      }
    }
    auto quiet = silences(f, p.duration, base, total_ms);
    base += std::llround(p.duration * 1000);
    // Speech is what lies between the silences.
    std::vector<Span> speech;
    double at = 0;
    for (const auto& q : quiet) {
      if (q.t0 > at + 0.1) speech.push_back({at, q.t0});
      at = std::max(at, q.t1);
    }
    if (p.duration > at + 0.1) speech.push_back({at, p.duration});
    std::vector<std::string> lines;
    if (auto side = peer::read_file(f + ".txt")) {
      std::istringstream in(*side);
      std::string l;
      while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) lines.push_back(l);
      }
    }
    for (size_t u = 0; u < speech.size(); ++u) {
      std::string text = u < lines.size() ? lines[u] : "fala " + std::to_string(++fala);
      std::istringstream ws(text);
      std::vector<std::string> words;
      for (std::string w; ws >> w;) words.push_back(w);
      OJson wl = OJson::array();
      const double len = speech[u].t1 - speech[u].t0;
      for (size_t k = 0; k < words.size(); ++k)
        wl.push_back(OJson::array({words[k], r3(speech[u].t0 + len * double(k) / double(words.size()))}));
      src["utterances"].push_back(OJson{{"t0", r3(speech[u].t0)}, {"t1", r3(speech[u].t1)}, {"text", text}, {"words", wl}});
    }
    auto add_cut = [&](double t0, double t1, const char* kind, const std::string& reason) {
      src["cuts"].push_back(OJson{{"t0", r3(t0)}, {"t1", r3(t1)}, {"kind", kind},
                                  {"reason", forced_reason ? *forced_reason : reason}});
    };
    for (const auto& q : quiet) {
      const double len = q.t1 - q.t0;
      if (q.t0 < 0.05 && len > 2.0) add_cut(0, q.t1 - 0.1, "bastidor", "Silêncio antes de começar (" + comma(len) + " s)");
      else if (len >= 0.5) add_cut(q.t0 + 0.1, std::min(p.duration, q.t1) - 0.1, "pausa", "Pausa de " + comma(len) + " s");
    }
    const auto& us = src["utterances"];
    for (size_t u = 0; u < us.size(); ++u) {
      for (size_t v = u + 1; v < us.size(); ++v) {
        if (lower_words(us[u]["text"]) != lower_words(us[v]["text"])) continue;
        add_cut(us[u]["t0"], us[u]["t1"], "repeticao",
                "Repetição: “" + us[u]["text"].get<std::string>() + "” aparece de novo depois; fica a última");
        break;
      }
    }
    project["sources"].push_back(std::move(src));
  }
  if (c.target) {
    fit_target(project, *c.target, false);
    if (forced_reason)
      for (auto& s : project["sources"])
        for (auto& cut : s["cuts"]) cut["reason"] = *forced_reason;
  }
  retimeline(project);
  project["viewOverrides"] = OJson::object();
  peer::say("progress " + std::to_string(total_ms) + " " + std::to_string(total_ms));
  write_project(c.project, project);
}

void do_score(const Cmd& c) {
  if (!has_magic(c.model, {"GGUF"})) {
    peer::say("llm error modelo inválido");
    std::_Exit(3);
  }
  OJson project = read_project(c.project);
  size_t n = 0;
  for (auto& s : project["sources"]) n += s.value("utterances", OJson::array()).size();
  size_t i = 0;
  for (auto& s : project["sources"]) {
    if (!s.contains("utterances")) continue;
    for (auto& u : s["utterances"]) {
      const std::string text = u.value("text", "");
      // A note from 1 to 10 that a test can foresee: longer utterances score higher.
      int note = 1 + static_cast<int>(std::min<size_t>(9, text.size() / 4));
      u["score"] = note;
      peer::say("score " + std::to_string(++i) + "/" + std::to_string(n) + " " + std::to_string(note) + " " + text);
    }
  }
  write_project(c.project, project);
}

void do_analyze(const Cmd& c) {
  OJson project = read_project(c.project);
  if (c.target) fit_target(project, *c.target, true);
  retimeline(project);
  write_project(c.project, project);
}

struct Segment {
  size_t src;          // whose time and sound
  long long picture;   // whose picture (-1: the source's own)
  double t0, t1, at, zoom;
};

std::vector<Segment> segments(const OJson& project) {
  std::vector<Segment> out;
  double at = 0;
  for (const auto& t : project.value("timeline", OJson::array())) {
    if (!t.is_array() || t.size() < 3) continue;
    size_t s = t[0].get<size_t>();
    if (s >= project["sources"].size()) continue;
    const double fps = fps_of(project["sources"][s]);
    Segment g{s, t.size() > 3 ? t[3].get<long long>() : -1, t[1].get<double>() / fps, t[2].get<double>() / fps, at,
              t.size() > 6 && t[6].is_number() && t[6].get<double>() > 0 ? t[6].get<double>() : 1.0};
    at += g.t1 - g.t0;
    out.push_back(g);
  }
  return out;
}

// One segment's sound as the filter chain labelled [a<k>]: silence for a
// source without sound.
std::string audio_chain(const OJson& sources, const Segment& g, size_t k) {
  const std::string label = "[a" + std::to_string(k) + "];";
  if (!sources[g.src].value("audio", true))
    return "anullsrc=r=48000:cl=stereo,atrim=duration=" + fixed(g.t1 - g.t0) + label;
  return "[" + std::to_string(g.src) + ":a]atrim=start=" + fixed(g.t0) + ":end=" + fixed(g.t1) +
         ",asetpts=PTS-STARTPTS,aformat=sample_rates=48000:channel_layouts=stereo" + label;
}

// The audio of the edit as one WAV, with "mixprogress" lines.
void mix_audio(const OJson& project, const std::vector<Segment>& segs, const fs::path& out) {
  std::vector<std::string> args;
  const auto& sources = project["sources"];
  for (const auto& s : sources) args.insert(args.end(), {"-i", s["path"].get<std::string>()});
  std::string graph;
  double total = 0;
  for (size_t k = 0; k < segs.size(); ++k) {
    total += segs[k].t1 - segs[k].t0;
    graph += audio_chain(sources, segs[k], k);
  }
  for (size_t k = 0; k < segs.size(); ++k) graph += "[a" + std::to_string(k) + "]";
  graph += "concat=n=" + std::to_string(segs.size()) + ":v=0:a=1[a]";
  fs::path tmp = out;
  tmp += ".peer.wav";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[a]", "-c:a", "pcm_s16le", "-y", tmp.string()});
  const long long total_ms = std::llround(total * 1000);
  std::string err;
  int code = peer::run_ffmpeg_keys(
      args,
      [&](const std::string& key, const std::string& value) {
        if (key == "out_time_us") {
          long long ms = std::max(0LL, std::atoll(value.c_str()) / 1000);
          peer::say("mixprogress " + std::to_string(std::min(ms, total_ms)) + " " + std::to_string(total_ms));
        }
      },
      {}, &err);
  if (code != 0) {
    fs::remove(tmp);
    die("ffmpeg falhou na mixagem");
  }
  peer::say("mixprogress " + std::to_string(total_ms) + " " + std::to_string(total_ms));
  if (g_no_write) fs::remove(tmp);
  else fs::rename(tmp, out);
}

void do_render(const Cmd& c) {
  OJson project = read_project(c.project);
  auto segs = segments(project);
  if (segs.empty()) die("a edição não tem trechos");
  const auto& sources = project["sources"];
  long long W = 1280, H = 720;
  for (const auto& s : sources)
    if (s.value("video", false)) {
      W = s.value("width", 1280LL);
      H = s.value("height", 720LL);
      break;
    }
  if (c.max_size && std::max(W, H) > *c.max_size) {
    double k = double(*c.max_size) / double(std::max(W, H));
    W = std::llround(W * k);
    H = std::llround(H * k);
  }
  W -= W % 2;
  H -= H % 2;
  const fs::path out = c.out;
  std::optional<fs::path> mix;
  if (!c.max_size) {
    // The final render mixes the sound first, as its own pass.
    mix = out;
    *mix += ".peer-mix.wav";
    bool keep = g_no_write;
    g_no_write = false;
    mix_audio(project, segs, *mix);
    g_no_write = keep;
  }
  std::vector<std::string> args;
  for (const auto& s : sources) args.insert(args.end(), {"-i", s["path"].get<std::string>()});
  if (mix) args.insert(args.end(), {"-i", mix->string()});
  std::string graph;
  double total = 0;
  const std::string size = std::to_string(W) + "x" + std::to_string(H);
  for (size_t k = 0; k < segs.size(); ++k) {
    const auto& g = segs[k];
    const double d = g.t1 - g.t0;
    total += d;
    const size_t pic = g.picture >= 0 && size_t(g.picture) < sources.size() ? size_t(g.picture) : g.src;
    const std::string v = "[v" + std::to_string(k) + "]";
    if (sources[pic].value("video", false)) {
      std::string crop = g.zoom > 1.01 ? "crop=iw/" + fixed(g.zoom) + ":ih/" + fixed(g.zoom) + "," : "";
      graph += "[" + std::to_string(pic) + ":v]trim=start=" + fixed(g.t0) + ":end=" + fixed(g.t1) +
               ",setpts=PTS-STARTPTS,fps=30," + crop + "scale=" + std::to_string(W) + ":" + std::to_string(H) +
               ":force_original_aspect_ratio=decrease,pad=" + std::to_string(W) + ":" + std::to_string(H) +
               ":(ow-iw)/2:(oh-ih)/2,setsar=1" + v + ";";
    } else {
      graph += "color=c=black:s=" + size + ":r=30:d=" + fixed(d) + ",setsar=1" + v + ";";
    }
    if (!mix) graph += audio_chain(sources, g, k);
  }
  for (size_t k = 0; k < segs.size(); ++k) graph += "[v" + std::to_string(k) + "]" + (mix ? "" : "[a" + std::to_string(k) + "]");
  graph += "concat=n=" + std::to_string(segs.size()) + ":v=1:a=" + (mix ? "0" : "1") + (mix ? "[v]" : "[v][a]");
  fs::path tmp = out;
  tmp += ".peer.mp4";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map",
                           mix ? std::to_string(sources.size()) + ":a" : "[a]", "-c:v", "libx264", "-preset",
                           "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                           "-shortest", "-f", "mp4", "-y", tmp.string()});
  const long long frames = std::llround(total * 30);
  std::string err;
  int code = peer::run_ffmpeg(
      args, [&](long long f) { peer::say("progress " + std::to_string(std::min(f, frames)) + " " + std::to_string(frames)); },
      {}, &err);
  if (mix) fs::remove(*mix);
  if (code != 0) {
    fs::remove(tmp);
    std::fprintf(stderr, "%s\n", err.c_str());
    die("ffmpeg falhou ao gravar o vídeo");
  }
  peer::say("progress " + std::to_string(frames) + " " + std::to_string(frames));
  if (g_no_write) fs::remove(tmp);
  else fs::rename(tmp, out);
}

std::string xml_escape(const std::string& s) {
  std::string o;
  for (char ch : s) {
    if (ch == '&') o += "&amp;";
    else if (ch == '<') o += "&lt;";
    else if (ch == '>') o += "&gt;";
    else if (ch == '"') o += "&quot;";
    else o += ch;
  }
  return o;
}

std::string lua_string(const std::string& s) {
  std::string o = "\"";
  for (char ch : s) {
    if (ch == '\\' || ch == '"') o += '\\', o += ch;
    else if (ch == '\n') o += "\\n";
    else if (ch == '\r') o += "\\r";
    else o += ch;
  }
  return o + "\"";
}

std::string srt_time(double t) {
  long long ms = std::llround(t * 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

void do_pack(const Cmd& c) {
  OJson project = read_project(c.project);
  auto segs = segments(project);
  const auto& sources = project["sources"];
  const fs::path dir = c.out;
  if (!g_no_write) {
    std::error_code ec;
    fs::create_directories(dir / "luts", ec);
    if (ec) die("não consegui criar " + dir.string());
  }
  const std::string name = project.value("name", fs::path(c.project).stem().string());
  const int steps = 6;
  int step = 0;
  auto tick = [&] { peer::say("progress " + std::to_string(++step) + " " + std::to_string(steps)); };

  // The mix.
  const fs::path wav = dir / "mixagem.wav";
  if (!segs.empty()) mix_audio(project, segs, wav);
  tick();

  // LUTs: identity cubes, one per picture source.
  std::map<size_t, std::string> luts;
  if (c.color) {
    std::string cube = "TITLE \"Editor\"\nLUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
      for (int g = 0; g < 2; ++g)
        for (int r = 0; r < 2; ++r) cube += std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i].value("video", false)) continue;
      fs::path p = dir / "luts" / (fs::path(sources[i]["path"].get<std::string>()).stem().string() + ".cube");
      write_text(p, cube);
      luts[i] = p.string();
    }
  }
  tick();

  // Captions from the utterances inside the kept segments.
  OJson captions = OJson::array();
  std::string srt;
  if (c.captions != "nenhuma") {
    for (const auto& g : segs) {
      for (const auto& u : sources[g.src].value("utterances", OJson::array())) {
        double a = std::max(g.t0, u.value("t0", 0.0)), b = std::min(g.t1, u.value("t1", 0.0));
        if (b - a < 0.05) continue;
        OJson words = OJson::array();
        for (const auto& w : u.value("words", OJson::array())) {
          double t = w[1].get<double>();
          if (t + 1e-6 < a || t > b) continue;
          words.push_back(OJson::array({w[0], r3(g.at + t - g.t0)}));
        }
        if (words.empty()) continue;
        OJson cap{{"t0", r3(g.at + a - g.t0)}, {"t1", r3(g.at + b - g.t0)}, {"words", words}};
        std::string text;
        for (const auto& w : words) text += (text.empty() ? "" : " ") + w[0].get<std::string>();
        srt += std::to_string(captions.size() + 1) + "\n" + srt_time(cap["t0"]) + " --> " + srt_time(cap["t1"]) + "\n" +
               text + "\n\n";
        captions.push_back(std::move(cap));
      }
    }
  }
  const fs::path srt_path = dir / "legendas.srt";
  if (!captions.empty()) write_text(srt_path, srt);
  tick();

  // montagem.json for After Effects.
  OJson pack;
  pack["name"] = name;
  OJson fps = OJson::array({30, 1});
  for (const auto& s : sources)
    if (s.value("video", false)) {
      fps = OJson::array({s.value("fpsNum", 30), s.value("fpsDen", 1)});
      break;
    }
  pack["fps"] = fps;
  double duration = segs.empty() ? 0 : segs.back().at + segs.back().t1 - segs.back().t0;
  pack["duration"] = r3(duration);
  pack["sources"] = OJson::array();
  for (size_t i = 0; i < sources.size(); ++i)
    pack["sources"].push_back(OJson{{"path", sources[i]["path"]}, {"video", sources[i].value("video", false)},
                                    {"width", sources[i].value("width", 0)}, {"height", sources[i].value("height", 0)},
                                    {"lut", luts.count(i) ? luts[i] : ""}});
  pack["clips"] = OJson::array();
  for (const auto& g : segs) {
    const size_t pic = g.picture >= 0 ? size_t(g.picture) : g.src;
    pack["clips"].push_back(OJson{{"source", pic}, {"at", r3(g.at)}, {"in", r3(g.t0)}, {"out", r3(g.t1)}, {"zoom", g.zoom}});
  }
  pack["wav"] = segs.empty() ? "" : wav.string();
  pack["captionStyle"] = c.captions == "nenhuma" ? "leve" : c.captions;
  pack["captions"] = captions;
  const fs::path montagem = dir / "montagem.json";
  write_text(montagem, pack.dump(2) + "\n");
  tick();

  // The FCP7 XML timeline for DaVinci Resolve.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n<sequence>\n<name>" +
                    xml_escape(name) + "</name>\n<duration>" + std::to_string(std::llround(duration * 30)) +
                    "</duration>\n<rate><timebase>30</timebase><ntsc>FALSE</ntsc></rate>\n<media>\n<video>\n<track>\n";
  std::string audio = "<audio>\n<track>\n";
  int id = 0;
  for (const auto& g : segs) {
    const size_t pic = g.picture >= 0 ? size_t(g.picture) : g.src;
    auto item = [&](size_t s) {
      const std::string path = sources[s]["path"].get<std::string>();
      ++id;
      return "<clipitem id=\"clip-" + std::to_string(id) + "\">\n<name>" + xml_escape(fs::path(path).filename().string()) +
             "</name>\n<start>" + std::to_string(std::llround(g.at * 30)) + "</start>\n<end>" +
             std::to_string(std::llround((g.at + g.t1 - g.t0) * 30)) + "</end>\n<in>" + std::to_string(std::llround(g.t0 * 30)) +
             "</in>\n<out>" + std::to_string(std::llround(g.t1 * 30)) + "</out>\n<file id=\"file-" + std::to_string(s + 1) +
             "\">\n<name>" + xml_escape(fs::path(path).filename().string()) + "</name>\n<pathurl>file://" + xml_escape(path) +
             "</pathurl>\n</file>\n</clipitem>\n";
    };
    if (sources[pic].value("video", false)) xml += item(pic);
    audio += item(g.src);
  }
  xml += "</track>\n</video>\n" + audio + "</track>\n</audio>\n</media>\n</sequence>\n</xmeml>\n";
  const fs::path xml_path = dir / (name + ".xml");
  write_text(xml_path, xml);
  tick();

  // The Resolve manifest and the pointers to the newest pack.
  std::string lut_table;
  for (const auto& [i, p] : luts)
    lut_table += "    [" + lua_string(fs::path(sources[i]["path"].get<std::string>()).filename().string()) + "] = " + lua_string(p) + ",\n";
  const fs::path manifest = dir / "resolve.lua";
  write_text(manifest, "return {\n  name = " + lua_string(name) + ",\n  xml = " + lua_string(xml_path.string()) +
                           ",\n  luts = {\n" + lut_table + "  },\n  wav = " + lua_string(segs.empty() ? "" : wav.string()) +
                           ",\n  srt = " + lua_string(captions.empty() ? "" : srt_path.string()) + ",\n}\n");
  const char* appdata = std::getenv("APPDATA");
  fs::path pointers = appdata && *appdata ? fs::path(appdata) / "Ombrevale" / "Editor"
                                          : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / "Library" /
                                                "Application Support" / "Ombrevale" / "Editor";
  if (!g_no_write) {
    std::error_code ec;
    fs::create_directories(pointers, ec);
  }
  write_text(pointers / "ultima_montagem.txt", montagem.string() + "\n");
  write_text(pointers / "ultima_montagem.lua", "return " + lua_string(manifest.string()) + "\n");
  tick();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  peer::log_call(peer::program_name(argv[0]), args);
  const std::string verb = args.empty() ? "" : args[0];
  peer::Scenario sc(verb, args);

  for (const auto& r : sc.rules())
    if (r.action == "stderr") std::fprintf(stderr, "%s\n", r.arg.c_str());
  std::fflush(stderr);
  if (auto* r = sc.find("slow")) peer::sleep_ms(r->number());
  if (sc.has("crash")) std::abort();
  if (sc.has("hang")) {
    peer::say("progress 1 100");
    peer::hang();
  }
  if (auto* r = sc.find("flood")) {
    const long long n = r->number();
    std::string chunk;
    for (long long i = 1; i <= n; ++i) {
      chunk += "progress " + std::to_string(i) + " " + std::to_string(n) + "\n";
      if (chunk.size() > 60000) peer::say_raw(std::exchange(chunk, {}));
    }
    peer::say_raw(chunk);
  }
  if (sc.has("invalid-utf8")) {
    peer::say_raw("progress 1 \xff\xfe 4\n");
    peer::say_raw("error \xc3\x28 inválido\n");
    peer::say("progress 2 4");
    peer::say_raw("\x80\x80\x80\n");
  }
  // Error lines in the file's order; the run then ends with the fail code, or
  // 3 after a model error, else 1.
  const auto* fail = sc.find("fail");
  bool errors = false, llm = false;
  for (const auto& r : sc.rules()) {
    if (r.action == "error") peer::say("error " + r.arg), errors = true;
    if (r.action == "llm-error") peer::say("llm error " + r.arg), errors = llm = true;
  }
  if (fail) std::_Exit(int(fail->number(1)));
  if (errors) std::_Exit(llm ? 3 : 1);
  g_no_write = sc.has("no-write");

  Cmd c = parse(args);
  const auto started = std::chrono::steady_clock::now();
  if (c.verb == "project") do_project(c, sc);
  else if (c.verb == "score") do_score(c);
  else if (c.verb == "analyze") do_analyze(c);
  else if (c.verb == "retimeline") {
    OJson project = read_project(c.project);
    retimeline(project);
    write_project(c.project, project);
  } else if (c.verb == "render") do_render(c);
  else if (c.verb == "pack") do_pack(c);
  // The run's own time, for benchmarks that weigh the launcher against it.
  peer::log_record(OJson{{"tool", "edrender"}, {"done", c.verb},
                         {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()}});
  return 0;
}
