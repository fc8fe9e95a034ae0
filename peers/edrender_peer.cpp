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
//       at its own rate and size (its first picture's, as it is shown; an odd
//       side one pixel larger), sound and picture of one length, every
//       stretch cut at its source's real moments
//   pack <proj> --out DIR [options]                montagem.json, mix, captions,
//       FCP7 XML at the edit's rate, .cube LUTs, the Resolve manifest and both
//       pointer files
//
// options: --captions C, --sfx S, --no-color, in that order. Captions (leve,
// medio, forte) are burnt into the render and written to the pack; sound
// effects (leve, medio, forte: a whoosh on every cut) go into the mix; the
// colour (a grade) is applied to the render and carried as LUTs in the pack
// unless --no-color. Outputs are written beside their places and moved in
// when whole; a cancelled or failed run leaves nothing at or beside them.
// Any other vector is refused with "error argumentos inválidos" and exit
// code 2. Output lines:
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
//   hold             waits before working while this rule stays in the file
//   flood N          N progress lines first
//   invalid-utf8     lines that are not UTF-8 among valid ones first
//   crash            abort()
//   no-write         does the work but writes no file
//   reason TEXT      project: every cut's reason is TEXT
//   multicam         project: the second and later videos are further angles
//                    of the first camera
//   hang-midway      render: stops for good once the picture is under way,
//                    with its output half made
//   fail-midway      render: fails once the picture is under way
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "peerlib.h"
#include "peerlib_clip.h"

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

// A source's picture as the peers read clips: the size it is shown at (a
// phone held upright tags its picture to be turned, and ffmpeg hands the
// frames over turned), its nominal rate and, for frames that do not keep it,
// their times. Read once a run, and kept for the next runs while the file is
// the same: a render reads again what the edit read. None for a file
// without a picture (sound alone, or only a cover picture).
const peer::Clip* picture(const std::string& file) {
  static std::map<std::string, std::optional<peer::Clip>> read;
  auto at = read.find(file);
  if (at == read.end()) {
    peer::ClipReading how;
    how.cache = "vrn-edrender";
    peer::ClipFault fault = peer::ClipFault::none;
    auto clip = peer::read_clip(file, how, &fault);
    if (!clip && fault != peer::ClipFault::no_picture)
      die("não consegui ler " + peer::shown_name(file) + ": " + peer::clip_fault_words(fault));
    at = read.emplace(file, std::move(clip)).first;
  }
  return at->second ? &*at->second : nullptr;
}

// Every time the engine writes (the project's cuts, utterances and timeline,
// the MP4's stretches, the pack's in and out points) counts from one origin:
// a source's first picture, frame 0 as every host counts its frames, or the
// file's start for sound alone. Sound before the first picture or after the
// last one is no part of the edit, so no stretch goes past its media.
struct Probe {
  double duration = 0;  // the file's, from its start
  double lead = 0;      // from the file's start to the origin
  double length = 0;    // from the origin: the picture's length, or the file's
  bool video = false, audio = false;
  long long width = 0, height = 0, fps_num = 30, fps_den = 1;
};

Probe probe(const std::string& file) {
  auto r = peer::run({"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json", file});
  if (r.code != 0) die("não consegui ler " + fs::path(file).filename().string());
  Probe p;
  try {
    Json j = Json::parse(r.out);
    if (j.contains("format") && j["format"].contains("duration"))
      p.duration = std::atof(j["format"]["duration"].get<std::string>().c_str());
    for (const auto& s : j.value("streams", Json::array()))
      if (s.value("codec_type", "") == "audio") p.audio = true;
  } catch (...) {
    die("não consegui ler " + fs::path(file).filename().string());
  }
  p.length = p.duration;
  if (const peer::Clip* c = picture(file)) {
    p.video = true;
    p.lead = c->origin();
    p.length = c->duration();
    p.width = c->width;
    p.height = c->height;
    p.fps_num = c->num;
    p.fps_den = c->den;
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
      // The other camera only where it has a picture for the whole stretch:
      // an angle that ended first leaves the rest to the main one.
      const bool covered = angle >= 0 && k.t1 <= project["sources"][size_t(angle)].value("duration", 0.0) + 1e-6;
      long long other = multicam && covered && n % 2 == 1 ? angle : -1;
      double zoom = 1;
      std::string key = std::to_string(i) + ":" + std::to_string(fin);
      if (views.contains(key) && views[key].is_string()) {
        std::string v = views[key].get<std::string>();
        if (v == "main") other = -1;
        else if (v == "zoom") other = -1, zoom = 1.5;
        else if (v == "angle" && covered) other = angle;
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
    cut["reason"] = "Passa do tempo alvo de " + comma(target) + " s: “" + u.value("text", "") + "”";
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
    src["duration"] = r3(p.length);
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
    // The sound is measured from the file's start: its silences from the origin.
    for (auto& q : quiet) q = {std::clamp(q.t0 - p.lead, 0.0, p.length), std::clamp(q.t1 - p.lead, 0.0, p.length)};
    quiet.erase(std::remove_if(quiet.begin(), quiet.end(), [](const Span& q) { return q.t1 <= q.t0; }), quiet.end());
    // Speech is what lies between the silences.
    std::vector<Span> speech;
    double at = 0;
    for (const auto& q : quiet) {
      if (q.t0 > at + 0.1) speech.push_back({at, q.t0});
      at = std::max(at, q.t1);
    }
    if (p.length > at + 0.1) speech.push_back({at, p.length});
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
    // A cut's length as the review lists its range, each end to the tenth,
    // so that its label and its range tell the same length.
    auto listed = [](double t0, double t1) {
      return comma(double(std::llround(r3(t1) * 10) - std::llround(r3(t0) * 10)) / 10);
    };
    for (const auto& q : quiet) {
      const double len = q.t1 - q.t0;
      if (q.t0 < 0.05 && len > 2.0) {
        const double t1 = q.t1 - 0.1;
        add_cut(0, t1, "bastidor", "Silêncio antes de começar (" + listed(0, t1) + " s)");
      } else if (len >= 0.5) {
        const double t0 = q.t0 + 0.1, t1 = q.t1 - 0.1;
        add_cut(t0, t1, "pausa", "Pausa de " + listed(t0, t1) + " s");
      }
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

// ---- files that are not whole yet --------------------------------------------------

// A run writes its outputs beside their places and moves them in only when
// whole. Whatever is still listed here when the run and every child it
// started have ended, however they ended (a cancel kills the engine
// outright), is removed by a guardian process: a cancelled or failed run
// leaves nothing at or beside its output.
//
// The guardian holds one end of a socket pair whose other end every child of
// the run inherits; it reads the list from it and sees its end only once the
// engine and all its ffmpeg children are gone, so nothing can write a listed
// file after it has been removed.
class Leftovers {
 public:
  // Starts the guardian; called before the run starts any thread, since a
  // fork takes only the calling one along.
  void watch() {
    if (!started_) start();
  }
  void add(const fs::path& p) { send('+', p); }
  void keep(const fs::path& p) { send('-', p); }

 private:
  int fd_ = -1;
  bool started_ = false;

  static bool read_all_of(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  [[noreturn]] static void guard(int in) {
    std::vector<std::string> listed;
    for (;;) {
      char op = 0;
      uint32_t len = 0;
      if (!read_all_of(in, &op, 1) || !read_all_of(in, &len, sizeof len)) break;
      std::string path(len, '\0');
      if (len > 0 && !read_all_of(in, path.data(), len)) break;
      auto at = std::find(listed.begin(), listed.end(), path);
      if (op == '+' && at == listed.end()) listed.push_back(path);
      if (op == '-' && at != listed.end()) listed.erase(at);
    }
    for (const auto& p : listed) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
    std::_Exit(0);
  }

  void start() {
    started_ = true;
    int sv[2];
    // The engine's end is inherited by every child it starts from now on.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    ::fcntl(sv[1], F_SETFD, FD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Nothing of the run stays open here: not the engine's output, which the
      // launcher reads to its end, nor the engine's end of the pair.
      if (sv[1] != 3) {
        ::dup2(sv[1], 3);
      }
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::close_range(4, ~0U, 0) != 0)
        for (int fd = 4; fd < 4096; ++fd) ::close(fd);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      ::setsid();
      guard(3);
    }
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      return;
    }
    fd_ = sv[0];
  }

  void send(char op, const fs::path& p) {
    if (!started_) start();
    if (fd_ < 0) return;
    const std::string s = fs::absolute(p).string();
    const uint32_t len = uint32_t(s.size());
    std::string msg(1, op);
    msg.append(reinterpret_cast<const char*>(&len), sizeof len);
    msg += s;
    const char* at = msg.data();
    size_t left = msg.size();
    while (left > 0) {
      ssize_t n = ::send(fd_, at, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += n;
      left -= size_t(n);
    }
  }
};

Leftovers g_leftovers;

// A folder of the run's own for its working files (captions, the grade),
// removed whatever happens.
fs::path work_dir() {
  static fs::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(base && *base ? base : "/tmp") / "edrender-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("não consegui criar uma pasta temporária");
    g_leftovers.add(tmpl);
    return fs::path(tmpl);
  }();
  return dir;
}

// Moves a whole output into place and stops listing it.
void put_in_place(const fs::path& tmp, const fs::path& out) {
  std::error_code ec;
  if (g_no_write) {
    fs::remove_all(tmp, ec);
    g_leftovers.keep(tmp);
    return;
  }
  fs::rename(tmp, out, ec);
  if (ec) die("não consegui gravar " + out.filename().string() + ": " + ec.message());
  g_leftovers.keep(tmp);
}

// ---- the edit as a sequence of frames ------------------------------------------------

struct Rate {
  long long num = 30, den = 1;
  double fps() const { return double(num) / double(den); }
};

Rate rate_of(const OJson& src) {
  const double n = src.value("fpsNum", 0.0), d = src.value("fpsDen", 0.0);
  if (n > 0 && d > 0 && n == std::floor(n) && d == std::floor(d)) return {(long long)n, (long long)d};
  return {};
}

// The edit's own rate: its first picture's.
Rate edit_rate(const OJson& project) {
  for (const auto& s : project["sources"])
    if (s.value("video", false)) return rate_of(s);
  return {};
}

// A picture source's size as it is shown, read again from the file: an edit
// made before the engine read a phone's turn holds the stored size.
std::pair<long long, long long> shown_size(const OJson& src) {
  if (const peer::Clip* c = picture(src["path"].get<std::string>())) return {c->width, c->height};
  return {src.value("width", 1280LL), src.value("height", 720LL)};
}

// The edit's picture size: its first picture's, as it is shown (a shoot held
// upright makes an upright edit).
std::pair<long long, long long> edit_size(const OJson& project) {
  for (const auto& s : project["sources"])
    if (s.value("video", false)) return shown_size(s);
  return {1280, 720};
}

// The filters that put a picture shown at `shown` into the W x H frame: a
// picture of the frame's shape fills it (one of an odd size is stretched by
// the pixel the even frame adds), another one fits inside it on black.
std::string fit(std::pair<long long, long long> shown, long long W, long long H) {
  const double w = double(shown.first), h = double(shown.second);
  const std::string size = std::to_string(W) + ":" + std::to_string(H);
  if (w > 0 && h > 0 && (std::abs(w * double(H) / h - double(W)) <= 1 || std::abs(h * double(W) / w - double(H)) <= 1))
    return "scale=" + size;
  return "scale=" + size + ":force_original_aspect_ratio=decrease,pad=" + size + ":(ow-iw)/2:(oh-ih)/2";
}

// H.264 in 4:2:0 keeps only even sizes: an odd side is one pixel larger, the
// size the picture was most likely meant to have (1079 wide goes out 1080).
long long even_side(long long n) { return std::max(2LL, n + (n & 1)); }

// n frames at `from` in frames at `to`, to the nearest.
long long convert(long long n, Rate from, Rate to) {
  return std::llround(double(n) * double(to.num) * double(from.den) / (double(to.den) * double(from.num)));
}

struct Segment {
  size_t src;          // whose time and sound
  long long picture;   // whose picture (-1: the source's own)
  long long fin, fend; // in the sound source's frames
  long long at, len;   // in the edit's frames
  double t0;           // the source's time at the start, seconds
  double d;            // the length, seconds: len frames at the edit's rate
  double zoom;
  double at_s(Rate e) const { return double(at) * double(e.den) / double(e.num); }
};

std::vector<Segment> segments(const OJson& project, Rate e) {
  std::vector<Segment> out;
  long long at = 0;
  for (const auto& t : project.value("timeline", OJson::array())) {
    if (!t.is_array() || t.size() < 3 || !t[0].is_number_unsigned() || !t[1].is_number() || !t[2].is_number()) continue;
    const size_t s = t[0].get<size_t>();
    if (s >= project["sources"].size()) continue;
    const Rate r = rate_of(project["sources"][s]);
    const long long fin = t[1].get<long long>(), fend = t[2].get<long long>();
    if (fend <= fin) continue;
    Segment g;
    g.src = s;
    g.picture = t.size() > 3 && t[3].is_number_integer() ? t[3].get<long long>() : -1;
    if (g.picture >= (long long)project["sources"].size()) g.picture = -1;
    g.fin = fin;
    g.fend = fend;
    g.at = at;
    // Each clip is as long in the edit as in its source: exactly, at one rate.
    g.len = std::max(1LL, convert(fend - fin, r, e));
    g.t0 = double(fin) * double(r.den) / double(r.num);
    g.d = double(g.len) * double(e.den) / double(e.num);
    g.zoom = t.size() > 6 && t[6].is_number() && t[6].get<double>() > 0 ? t[6].get<double>() : 1.0;
    at += g.len;
    out.push_back(g);
  }
  return out;
}

long long total_frames(const std::vector<Segment>& segs) { return segs.empty() ? 0 : segs.back().at + segs.back().len; }

std::string secs(double v) { return fixed(v, 6); }

// ---- the export options ----------------------------------------------------------------

struct Look {
  bool captions = false, sfx = false, color = true;
  std::string caption_style = "leve";
  double sfx_level = 0;
};

Look look_of(const Cmd& c) {
  Look l;
  l.color = c.color;
  if (c.captions != "nenhuma" && c.captions != "nenhum") {
    if (c.captions != "leve" && c.captions != "medio" && c.captions != "forte")
      die("estilo de legenda desconhecido: " + c.captions, 2);
    l.captions = true;
    l.caption_style = c.captions;
  }
  if (c.sfx != "nenhum" && c.sfx != "nenhuma") {
    if (c.sfx == "leve") l.sfx_level = 0.05;
    else if (c.sfx == "medio") l.sfx_level = 0.12;
    else if (c.sfx == "forte") l.sfx_level = 0.25;
    else die("nível de efeitos sonoros desconhecido: " + c.sfx, 2);
    l.sfx = true;
  }
  return l;
}

// The grade the engine gives every picture: a little more contrast and
// colour, a touch warmer. The render applies it and the pack carries it as
// each source's LUT, so both look alike.
std::array<double, 3> grade(double r, double g, double b) {
  auto clamp01 = [](double v) { return std::min(1.0, std::max(0.0, v)); };
  r = 0.5 + (r - 0.5) * 1.15;
  g = 0.5 + (g - 0.5) * 1.15;
  b = 0.5 + (b - 0.5) * 1.15;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  r = y + (r - y) * 1.25;
  g = y + (g - y) * 1.25;
  b = y + (b - y) * 1.25;
  return {clamp01(r * 1.04), clamp01(g), clamp01(b * 0.95)};
}

std::string grade_cube() {
  const int n = 17;
  std::string cube = "TITLE \"Editor\"\nLUT_3D_SIZE " + std::to_string(n) + "\n";
  char line[96];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        auto o = grade(r / double(n - 1), g / double(n - 1), b / double(n - 1));
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", o[0], o[1], o[2]);
        cube += line;
      }
  return cube;
}

struct Caption {
  double t0, t1;            // in the edit, seconds
  OJson words;              // [word, time in the edit]
  std::string text;
};

// The utterances inside the kept segments, in edit time.
std::vector<Caption> captions_of(const OJson& project, const std::vector<Segment>& segs, Rate e) {
  std::vector<Caption> out;
  const auto& sources = project["sources"];
  for (const auto& g : segs) {
    const double a0 = g.t0, b0 = g.t0 + g.d, at = g.at_s(e);
    for (const auto& u : sources[g.src].value("utterances", OJson::array())) {
      double a = std::max(a0, u.value("t0", 0.0)), b = std::min(b0, u.value("t1", 0.0));
      if (b - a < 0.05) continue;
      Caption cap{r3(at + a - a0), r3(at + b - a0), OJson::array(), ""};
      for (const auto& w : u.value("words", OJson::array())) {
        if (!w.is_array() || w.size() < 2 || !w[1].is_number()) continue;
        double t = w[1].get<double>();
        if (t + 1e-6 < a || t > b) continue;
        cap.words.push_back(OJson::array({w[0], r3(at + t - a0)}));
        cap.text += (cap.text.empty() ? "" : " ") + w[0].get<std::string>();
      }
      if (!cap.words.empty()) out.push_back(std::move(cap));
    }
  }
  return out;
}

std::string ass_time(double t) {
  long long cs = std::llround(std::max(0.0, t) * 100);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  return buf;
}

// The captions as an ASS script for libass, in the chosen style.
std::string caption_script(const std::vector<Caption>& caps, const std::string& style, long long W, long long H) {
  struct S {
    double size, outline;
    int bold, border;
    const char* colour;
  } s = style == "forte" ? S{0.09, 0.012, -1, 3, "&H0000FFFF"}
      : style == "medio" ? S{0.075, 0.006, -1, 1, "&H00FFFFFF"}
                         : S{0.06, 0.004, 0, 1, "&H00FFFFFF"};
  const long long size = std::max(8LL, std::llround(H * s.size));
  const double outline = std::max(1.0, H * s.outline);
  std::string out = "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(W) + "\nPlayResY: " + std::to_string(H) +
                    "\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
                    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
                    "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                    "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                    "Style: Legenda,DejaVu Sans," + std::to_string(size) + "," + s.colour + "," + s.colour +
                    ",&H00000000,&H80000000," + std::to_string(s.bold) + ",0,0,0,100,100,0,0," + std::to_string(s.border) +
                    "," + fixed(outline, 1) + ",0,2," + std::to_string(W / 20) + "," + std::to_string(W / 20) + "," +
                    std::to_string(std::llround(H * 0.06)) + ",1\n\n[Events]\n"
                    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const auto& c : caps) {
    std::string text;
    for (char ch : c.text) text += ch == '{' ? '(' : ch == '}' ? ')' : ch == '\\' ? '/' : ch == '\n' ? ' ' : ch;
    out += "Dialogue: 0," + ass_time(c.t0) + "," + ass_time(c.t1) + ",Legenda,,0,0,0,," + text + "\n";
  }
  return out;
}

// ---- sound ----------------------------------------------------------------------------

// One segment's sound as the filter chain labelled [a<k>], exactly its
// length: silence for a source without sound, padded where the source's
// sound ends early.
std::string audio_chain(const OJson& sources, const Segment& g, size_t k) {
  const std::string label = "[a" + std::to_string(k) + "];";
  if (!sources[g.src].value("audio", true))
    return "anullsrc=r=48000:cl=stereo,atrim=duration=" + secs(g.d) + label;
  // From the stretch's moment on, in step with the picture as in the
  // source; sound alone counts from its file's start.
  peer::Clip sound_alone;
  sound_alone.audio_channels = 2;
  const peer::Clip* clip = sources[g.src].value("video", false) ? picture(sources[g.src]["path"].get<std::string>()) : nullptr;
  return "[" + std::to_string(g.src) + ":a]" + peer::chain_text((clip ? *clip : sound_alone).sound_steps(g.t0, g.d)) +
         ",aresample=48000,aformat=sample_rates=48000:channel_layouts=stereo,atrim=end=" + secs(g.d) + label;
}

// A soft whoosh on every cut, at the chosen level, as one track [fx] as long
// as the edit: silence between the whooshes.
std::string effects_track(const std::vector<Segment>& segs, Rate e, double level) {
  const double total = double(total_frames(segs)) * double(e.den) / double(e.num);
  std::string graph;
  int pieces = 0;
  auto silence = [&](double d) {
    if (d <= 0.0005) return;
    graph += "anullsrc=r=48000:cl=stereo,atrim=duration=" + secs(d) + "[f" + std::to_string(pieces++) + "];";
  };
  double cursor = 0;
  for (size_t k = 1; k < segs.size(); ++k) {
    const double start = std::max(cursor, segs[k].at_s(e) - 0.2);
    const double d = std::min(0.4, total - start);
    if (d <= 0.0005) continue;
    silence(start - cursor);
    graph += "anoisesrc=d=" + secs(d) + ":c=pink:r=48000:a=" + fixed(level, 3) + ":seed=" + std::to_string(k) +
             ",highpass=f=400,lowpass=f=5000,afade=t=in:d=" + secs(std::min(0.15, d / 2)) + ",afade=t=out:st=" +
             secs(std::min(0.15, d / 2)) + ":d=" + secs(d - std::min(0.15, d / 2)) +
             ",aformat=sample_rates=48000:channel_layouts=stereo[f" + std::to_string(pieces++) + "];";
    cursor = start + d;
  }
  silence(total - cursor);
  for (int k = 0; k < pieces; ++k) graph += "[f" + std::to_string(k) + "]";
  return graph + "concat=n=" + std::to_string(pieces) + ":v=0:a=1[fx];";
}

// The sound of the edit as one WAV at `out`, with "mixprogress" lines.
void mix_audio(const OJson& project, const std::vector<Segment>& segs, Rate e, const Look& look, const fs::path& out) {
  std::vector<std::string> args;
  const auto& sources = project["sources"];
  for (const auto& s : sources) args.insert(args.end(), {"-i", s["path"].get<std::string>()});
  std::string graph;
  for (size_t k = 0; k < segs.size(); ++k) graph += audio_chain(sources, segs[k], k);
  for (size_t k = 0; k < segs.size(); ++k) graph += "[a" + std::to_string(k) + "]";
  graph += "concat=n=" + std::to_string(segs.size()) + ":v=0:a=1";
  // Added sample by sample: a mixer would scale the voice down.
  if (look.sfx && segs.size() > 1)
    graph += "[voice];" + effects_track(segs, e, look.sfx_level) + "[voice][fx]amerge=inputs=2,pan=stereo|c0=c0+c2|c1=c1+c3";
  graph += "[a]";
  g_leftovers.add(out);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[a]", "-c:a", "pcm_s16le", "-f", "wav", "-y", out.string()});
  const long long total_ms = std::llround(double(total_frames(segs)) * 1000.0 * double(e.den) / double(e.num));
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
    std::fprintf(stderr, "%s\n", err.c_str());
    die("ffmpeg falhou na mixagem");
  }
  peer::say("mixprogress " + std::to_string(total_ms) + " " + std::to_string(total_ms));
}

// ---- verbs that write outputs ---------------------------------------------------------

void do_render(const Cmd& c, const peer::Scenario& sc) {
  g_leftovers.watch();
  const Look look = look_of(c);
  OJson project = read_project(c.project);
  const Rate e = edit_rate(project);
  auto segs = segments(project, e);
  if (segs.empty()) die("a edição não tem trechos");
  const auto& sources = project["sources"];
  auto [W, H] = edit_size(project);
  if (c.max_size && std::max(W, H) > *c.max_size) {
    double k = double(*c.max_size) / double(std::max(W, H));
    W = std::llround(W * k);
    H = std::llround(H * k);
  }
  W = even_side(W);
  H = even_side(H);
  const fs::path out = fs::absolute(c.out);

  // The sound first, as its own pass, so picture and sound come out of one length.
  fs::path mix = out;
  mix += ".peer-mix.wav";
  mix_audio(project, segs, e, look, mix);

  // Working files live in the run's own folder; ffmpeg runs there so the
  // filter graph names them without escaping.
  const fs::path work = work_dir();
  auto write_work = [](const fs::path& p, const std::string& bytes) {
    if (!peer::write_file_atomic(p, bytes)) die("não consegui gravar " + p.string());
  };
  if (look.color) write_work(work / "grade.cube", grade_cube());
  if (look.captions) write_work(work / "legendas.ass", caption_script(captions_of(project, segs, e), look.caption_style, W, H));

  std::vector<std::string> args;
  for (const auto& s : sources) args.insert(args.end(), {"-i", fs::absolute(s["path"].get<std::string>()).string()});
  args.insert(args.end(), {"-i", mix.string()});
  std::string graph;
  const std::string rate = std::to_string(e.num) + "/" + std::to_string(e.den);
  const std::string size = std::to_string(W) + "x" + std::to_string(H);
  for (size_t k = 0; k < segs.size(); ++k) {
    const auto& g = segs[k];
    const size_t pic = g.picture >= 0 ? size_t(g.picture) : g.src;
    const std::string v = "[v" + std::to_string(k) + "]";
    if (sources[pic].value("video", false)) {
      // The stretch's own moment is the edit's time 0, whenever the source's
      // frames around it came (a phone that slowed down holds one for longer
      // than its rate says): frame n of the stretch is the one shown at
      // t0 + n / rate, as the sound is cut at t0 (times from the picture's
      // first frame, as every peer reads a clip: a capture's pictures held
      // on its grid first). Then exactly len frames, the last one held where
      // the source ends early.
      std::string crop = g.zoom > 1.01 ? "crop=iw/" + fixed(g.zoom) + ":ih/" + fixed(g.zoom) + "," : "";
      const peer::Clip* clip = picture(sources[pic]["path"].get<std::string>());
      const std::string moment = (clip ? peer::chain_text(clip->picture_steps()) + ",settb=AVTB," : "") +
                                 "setpts=PTS-" + secs(g.t0) + "/TB";
      graph += "[" + std::to_string(pic) + ":v]" + moment + ",fps=" + rate +
               ":start_time=0:eof_action=pass,tpad=stop=-1:stop_mode=clone,trim=end_frame=" + std::to_string(g.len) + "," + crop +
               fit(shown_size(sources[pic]), W, H) + ",setsar=1,format=yuv420p" + v + ";";
    } else {
      graph += "color=c=black:s=" + size + ":r=" + rate + ",trim=end_frame=" + std::to_string(g.len) +
               ",setsar=1,format=yuv420p" + v + ";";
    }
  }
  for (size_t k = 0; k < segs.size(); ++k) graph += "[v" + std::to_string(k) + "]";
  graph += "concat=n=" + std::to_string(segs.size()) + ":v=1:a=0";
  if (look.color) graph += ",lut3d=file=grade.cube";
  if (look.captions) graph += ",ass=filename=legendas.ass";
  graph += "[v]";
  fs::path tmp = out;
  tmp += ".peer.mp4";
  g_leftovers.add(tmp);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", std::to_string(sources.size()) + ":a",
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-r", rate, "-c:a", "aac",
                           "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4", "-y", tmp.string()});
  const long long frames = total_frames(segs);
  const bool stall = sc.has("hang-midway"), fail_midway = sc.has("fail-midway");
  std::string err;
  int code = peer::run_ffmpeg(
      args,
      [&](long long f) {
        peer::say("progress " + std::to_string(std::min(f, frames)) + " " + std::to_string(frames));
        // For tests: stop with the output half made, as a cancel or a crash finds it.
        if (f > 0 && stall) peer::hang();
        if (f > 0 && fail_midway) die("ffmpeg falhou ao gravar o vídeo");
      },
      work, &err);
  if (code != 0) {
    std::fprintf(stderr, "%s\n", err.c_str());
    die("ffmpeg falhou ao gravar o vídeo");
  }
  // Only a movie that opens with every frame of the edit takes the output's
  // place; ffmpeg may say it could not finish one and still end well.
  const double frame = double(e.den) / double(e.num);
  const std::string fault = peer::written_fault(tmp.string(), {frames, double(frames) * frame, frame}, err);
  if (!fault.empty()) die("ffmpeg falhou ao gravar o vídeo: " + fault);
  peer::say("progress " + std::to_string(frames) + " " + std::to_string(frames));
  put_in_place(tmp, out);
  std::error_code ec;
  fs::remove(mix, ec);
  g_leftovers.keep(mix);
  fs::remove_all(work, ec);
  g_leftovers.keep(work);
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

// A file address as editors read it: "/" separators, a leading "/", every
// part percent-encoded as UTF-8 except letters, digits, - _ . ! ~ * ' ( ) and
// the colon.
std::string file_url(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path[0] != '/') path = "/" + path;
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://localhost";
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || std::strchr("-_.!~*'():/", ch)) {
      out += char(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// What the pack's list says of a file besides the project: its own frame
// count and its sound.
struct SourceFacts {
  long long frames = 0;  // at its rate
  int channels = 0, sample_rate = 48000;
};

SourceFacts facts_of(const OJson& src, Rate seq) {
  SourceFacts f;
  const std::string path = src["path"].get<std::string>();
  auto r = peer::run({"ffprobe", "-v", "error", "-show_entries",
                      "stream=codec_type,nb_frames,duration,channels,sample_rate:format=duration", "-of", "json", path});
  Json j = Json::parse(r.code == 0 ? r.out : "{}", nullptr, false);
  const bool video = src.value("video", false);
  const Rate rate = video ? rate_of(src) : seq;
  double duration = src.value("duration", 0.0);
  if (j.is_object() && j.contains("format") && j["format"].contains("duration"))
    duration = std::atof(j["format"]["duration"].get<std::string>().c_str());
  f.frames = std::llround(duration * rate.fps());
  if (j.is_object())
    for (const auto& s : j.value("streams", Json::array())) {
      const std::string type = s.value("codec_type", "");
      if (type == "video" && video && s.contains("nb_frames"))
        f.frames = std::atoll(s["nb_frames"].get<std::string>().c_str());
      if (type == "audio" && f.channels == 0) {
        f.channels = s.value("channels", 2);
        f.sample_rate = std::atoi(s.value("sample_rate", std::string("48000")).c_str());
      }
    }
  // A clip whose frames slow down is as long as it plays at its rate, the
  // way the hosts conform it: frame n is the moment n / rate.
  if (const peer::Clip* c = video ? picture(path) : nullptr)
    f.frames = c->variable() || c->held ? std::llround(c->duration() * rate.fps()) : c->frames;
  if (!src.value("audio", true)) f.channels = 0;
  return f;
}

std::string rate_xml(Rate r) {
  const bool ntsc = r.den == 1001;
  return "<rate><timebase>" + std::to_string(std::max(1LL, std::llround(r.fps()))) + "</timebase><ntsc>" +
         (ntsc ? "TRUE" : "FALSE") + "</ntsc></rate>";
}

// The edit as an FCP7 XML sequence at its own rate: every clip with its
// source's rate, in and out in the source's frames, start and end in the
// sequence's, as long in one as in the other.
std::string fcp7_list(const OJson& project, const std::vector<Segment>& segs, Rate e, const std::string& name) {
  const auto& sources = project["sources"];
  auto [W, H] = edit_size(project);
  std::vector<std::optional<SourceFacts>> facts(sources.size());
  std::vector<bool> written(sources.size(), false);
  auto file = [&](size_t s) {
    const OJson& src = sources[s];
    if (!facts[s]) facts[s] = facts_of(src, e);
    const std::string id = "file-" + std::to_string(s + 1);
    if (written[s]) return "<file id=\"" + id + "\"/>";
    written[s] = true;
    const std::string path = src["path"].get<std::string>();
    const bool video = src.value("video", false);
    const Rate r = video ? rate_of(src) : e;
    std::string x = "<file id=\"" + id + "\"><name>" + xml_escape(fs::path(path).filename().string()) + "</name><pathurl>" +
                    xml_escape(file_url(path)) + "</pathurl>" + rate_xml(r) + "<duration>" + std::to_string(facts[s]->frames) +
                    "</duration><media>";
    if (video)
      x += "<video><samplecharacteristics>" + rate_xml(r) + "<width>" + std::to_string(shown_size(src).first) +
           "</width><height>" + std::to_string(shown_size(src).second) +
           "</height><anamorphic>FALSE</anamorphic><pixelaspectratio>square</pixelaspectratio></samplecharacteristics></video>";
    if (facts[s]->channels > 0)
      x += "<audio><samplecharacteristics><depth>16</depth><samplerate>" + std::to_string(facts[s]->sample_rate) +
           "</samplerate></samplecharacteristics><channelcount>" + std::to_string(std::min(2, facts[s]->channels)) +
           "</channelcount></audio>";
    return x + "</media></file>";
  };
  int n = 0;
  auto item = [&](size_t s, const Segment& g, bool audio) {
    const OJson& src = sources[s];
    const bool video = src.value("video", false);
    const Rate r = video ? rate_of(src) : e;
    if (!facts[s]) facts[s] = facts_of(src, e);
    // At one rate the source's span is exactly the sequence's; at another one
    // the rounding may not take it past the file's end.
    const long long in = s == g.src && video ? g.fin : std::llround(g.t0 * r.fps());
    const long long out = std::max(in, std::min(in + convert(g.len, e, r), facts[s]->frames));
    ++n;
    const std::string path = src["path"].get<std::string>();
    std::string x = "<clipitem id=\"clipitem-" + std::to_string(n) + "\"><name>" +
                    xml_escape(fs::path(path).filename().string()) + "</name><enabled>TRUE</enabled><duration>" +
                    std::to_string(facts[s]->frames) + "</duration>" + rate_xml(r) + "<start>" + std::to_string(g.at) +
                    "</start><end>" + std::to_string(g.at + g.len) + "</end><in>" + std::to_string(in) + "</in><out>" +
                    std::to_string(out) + "</out>" + file(s);
    if (audio) x += "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>";
    return x + "</clipitem>\n";
  };
  // In document order, so a file is described in full where it first appears.
  std::string video, audio;
  for (const auto& g : segs) {
    const size_t pic = g.picture >= 0 ? size_t(g.picture) : g.src;
    if (sources[pic].value("video", false)) video += item(pic, g, false);
  }
  for (const auto& g : segs)
    if (sources[g.src].value("audio", true)) audio += item(g.src, g, true);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n<sequence id=\"sequence-1\">"
         "<name>" + xml_escape(name) + "</name><duration>" + std::to_string(total_frames(segs)) + "</duration>" +
         rate_xml(e) + "<media>\n<video><format><samplecharacteristics>" + rate_xml(e) + "<width>" + std::to_string(W) +
         "</width><height>" + std::to_string(H) +
         "</height><anamorphic>FALSE</anamorphic><pixelaspectratio>square</pixelaspectratio></samplecharacteristics>"
         "</format>\n<track>\n" + video + "</track>\n</video>\n<audio>\n<track>\n" + audio +
         "</track>\n</audio>\n</media>\n</sequence>\n</xmeml>\n";
}

// Swaps a whole new folder in for the old one at `out`.
void put_folder_in_place(const fs::path& tmp, const fs::path& out) {
  if (g_no_write) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(out, ec))) {
    put_in_place(tmp, out);
    return;
  }
  // One step: the old pack stays whole until the new one is in its place.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) != 0) {
    fs::path old = out;
    old += ".peer-old-" + std::to_string(::getpid());
    fs::rename(out, old, ec);
    if (ec) die("não consegui trocar " + out.filename().string() + ": " + ec.message());
    g_leftovers.add(old);
    fs::rename(tmp, out, ec);
    if (ec) {
      fs::rename(old, out, ec);
      die("não consegui gravar " + out.filename().string());
    }
    g_leftovers.keep(tmp);
    fs::remove_all(old, ec);
    g_leftovers.keep(old);
    return;
  }
  // `tmp` now holds the old pack, still listed: removed here or by the guardian.
  fs::remove_all(tmp, ec);
  g_leftovers.keep(tmp);
}

void do_pack(const Cmd& c) {
  g_leftovers.watch();
  const Look look = look_of(c);
  OJson project = read_project(c.project);
  const Rate e = edit_rate(project);
  auto segs = segments(project, e);
  const auto& sources = project["sources"];
  // The files name the pack's own folder; they are written into a sibling
  // that takes its place once everything is there.
  const fs::path dir = fs::absolute(c.out);
  fs::path work = dir;
  work += ".peer-" + std::to_string(::getpid());
  if (!g_no_write) {
    std::error_code ec;
    fs::remove_all(work, ec);
    g_leftovers.add(work);
    fs::create_directories(work / "luts", ec);
    if (ec) die("não consegui criar " + dir.filename().string() + ": " + ec.message());
  }
  const std::string name = project.value("name", fs::path(c.project).stem().string());
  const int steps = 6;
  int step = 0;
  auto tick = [&] { peer::say("progress " + std::to_string(++step) + " " + std::to_string(steps)); };

  // The mix, with the sound effects.
  if (!segs.empty() && !g_no_write) {
    mix_audio(project, segs, e, look, work / "mixagem.wav");
    g_leftovers.keep(work / "mixagem.wav");  // goes with its folder
  }
  tick();

  // The grade as one LUT per picture source.
  std::map<size_t, std::string> luts;
  if (look.color) {
    const std::string cube = grade_cube();
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!sources[i].value("video", false)) continue;
      const std::string file = fs::path(sources[i]["path"].get<std::string>()).stem().string() + ".cube";
      write_text(work / "luts" / file, cube);
      luts[i] = (dir / "luts" / file).string();
    }
  }
  tick();

  // Captions from the utterances inside the kept segments.
  OJson captions = OJson::array();
  std::string srt;
  if (look.captions) {
    for (auto& cap : captions_of(project, segs, e)) {
      srt += std::to_string(captions.size() + 1) + "\n" + srt_time(cap.t0) + " --> " + srt_time(cap.t1) + "\n" + cap.text +
             "\n\n";
      captions.push_back(OJson{{"t0", cap.t0}, {"t1", cap.t1}, {"words", std::move(cap.words)}});
    }
  }
  if (!captions.empty()) write_text(work / "legendas.srt", srt);
  tick();

  // montagem.json for After Effects.
  OJson pack;
  pack["name"] = name;
  pack["fps"] = OJson::array({e.num, e.den});
  pack["duration"] = r3(double(total_frames(segs)) * double(e.den) / double(e.num));
  pack["sources"] = OJson::array();
  for (size_t i = 0; i < sources.size(); ++i) {
    const bool video = sources[i].value("video", false);
    const auto [w, h] = video ? shown_size(sources[i]) : std::pair<long long, long long>{0, 0};
    pack["sources"].push_back(OJson{{"path", sources[i]["path"]}, {"video", video}, {"width", w}, {"height", h},
                                    {"lut", luts.count(i) ? luts[i] : ""}});
  }
  pack["clips"] = OJson::array();
  for (const auto& g : segs) {
    const size_t pic = g.picture >= 0 ? size_t(g.picture) : g.src;
    pack["clips"].push_back(OJson{{"source", pic}, {"at", r3(g.at_s(e))}, {"in", r3(g.t0)}, {"out", r3(g.t0 + g.d)},
                                  {"zoom", g.zoom}});
  }
  pack["wav"] = segs.empty() ? "" : (dir / "mixagem.wav").string();
  pack["captionStyle"] = look.captions ? look.caption_style : "leve";
  pack["captions"] = captions;
  write_text(work / "montagem.json", pack.dump(2) + "\n");
  tick();

  // The FCP7 XML timeline for DaVinci Resolve.
  write_text(work / (name + ".xml"), fcp7_list(project, segs, e, name));
  tick();

  // The Resolve manifest.
  std::string lut_table;
  for (const auto& [i, p] : luts)
    lut_table += "    [" + lua_string(fs::path(sources[i]["path"].get<std::string>()).filename().string()) + "] = " + lua_string(p) + ",\n";
  const fs::path manifest = dir / "resolve.lua";
  write_text(work / "resolve.lua", "return {\n  name = " + lua_string(name) + ",\n  xml = " + lua_string((dir / (name + ".xml")).string()) +
                                       ",\n  luts = {\n" + lut_table + "  },\n  wav = " +
                                       lua_string(segs.empty() ? "" : (dir / "mixagem.wav").string()) + ",\n  srt = " +
                                       lua_string(captions.empty() ? "" : (dir / "legendas.srt").string()) + ",\n}\n");
  put_folder_in_place(work, dir);

  // The pointers name the newest pack only once it is in its place.
  const char* appdata = std::getenv("APPDATA");
  fs::path pointers = appdata && *appdata ? fs::path(appdata) / "Ombrevale" / "Editor"
                                          : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / "Library" /
                                                "Application Support" / "Ombrevale" / "Editor";
  if (!g_no_write) {
    std::error_code ec;
    fs::create_directories(pointers, ec);
  }
  write_text(pointers / "ultima_montagem.txt", (dir / "montagem.json").string() + "\n");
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
  if (sc.has("hold")) peer::hold_while(verb, args);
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
  // A project that parses but holds the wrong kinds (a list given as text, say) is refused
  // as any unreadable project is, not ended by the library's own exception.
  try {
    if (c.verb == "project") do_project(c, sc);
    else if (c.verb == "score") do_score(c);
    else if (c.verb == "analyze") do_analyze(c);
    else if (c.verb == "retimeline") {
      OJson project = read_project(c.project);
      retimeline(project);
      write_project(c.project, project);
    } else if (c.verb == "render") do_render(c, sc);
    else if (c.verb == "pack") do_pack(c);
  } catch (const OJson::exception&) {
    die("projeto inválido: " + c.project);
  }
  // The run's own time, for benchmarks that weigh the launcher against it.
  peer::log_record(OJson{{"tool", "edrender"}, {"done", c.verb},
                         {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()}});
  return 0;
}
