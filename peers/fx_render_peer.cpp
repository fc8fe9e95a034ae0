// Plays the five effect renderers (dmrender, knrender, tsrender, gmrender,
// crrender): the tool is the program's own file name. Every request is real
// work on real media through ffmpeg and ffprobe:
//
//   <r> info <clip>                      one JSON object: width, height, fps, frames
//   <r> specs                            the control list as the pages read it
//   <r> preview <inputs> --params P --frame F --out O --maxw W [--set k=v]...
//   <r> render <inputs> --params P --out O --format mp4|prores|png [--set k=v]...
//
// <inputs> is the clip, and for dmrender optionally "--b <clip B> --overlap N"
// (a transition from A into B, B taken at A's frame rate). Output lines:
// "progress <done> <total>", "error <text>", "done <out>", each flushed as
// printed; ffmpeg runs on pipes of our own and dies with us.
//
// A preview is frame F of the very picture a render makes (the keyframes of
// every frame before it included). A render carries the clip's sound (AAC in
// MP4, PCM in ProRes), writes beside its output and renames it into place once
// whole, opening with every frame it should hold (a PNG sequence: each frame,
// and the frames an earlier sequence of the same name had past the new one's
// end go); a render that fails or is killed leaves nothing of its own behind
// and the earlier output whole.
//
// Scenario actions (VRN_PEER_SCENARIO, see peerlib.h; texts take the escapes \r, \t,
// \\ and \xHH):
//   error TEXT          prints "error TEXT" and exits 1
//   error-then-done     render: an error line, then the render goes on to done
//   two-errors A|B      "error A", "error B", exit 1
//   exit N [stderr T]   exits N at once (writing T to standard error)
//   exit0-no-done       render: progress, then exit 0 without a done line
//   done-no-blank       prints "done" and exits 0
//   hang                render: some progress, then sleeps with its output open;
//                       other verbs sleep at once
//   crash               abort()
//   flood N             render: N progress lines, then done (no ffmpeg)
//   invalid-utf8        lines that are not UTF-8 among the valid ones; with the
//                       argument "no-done" the render ends without its done line
//   slow MS             reads its job file only after MS milliseconds
//   no-png              preview: exits 0 without writing the image
//   bad-json            info/specs: prints text that is not JSON
//   big-json            specs: a control list of more than 1 MiB
//   stderr-flood N      writes N lines to standard error first
//   few-looks           specs: only two looks
//   line TEXT           prints TEXT as a line before anything else
//   realtime            render: reads the clip at its own rate (-re)
//   trailer TEXT        prints TEXT as a line after the normal output
//   partial-out         render: writes a few bytes straight at --out first, as a
//                       renderer that writes its output in place would
//   keep-work           keeps the run's own folder (its command files) and logs
//                       it with the ffmpeg arguments, to run the same filter
//                       chain by hand
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "fx_peer.h"
#include "peerlib_clip.h"

namespace fxp {

namespace {

struct ToolRow {
  const char* program;
  const char* slug;
};
constexpr ToolRow kTools[] = {
    {"dmrender", "datamosh"}, {"knrender", "kinetto"}, {"tsrender", "tessaro"},
    {"gmrender", "glomara"},  {"crrender", "striamo"},
};

// What this run appends to the call log, also when it fails.
std::string g_program;
std::vector<std::string> g_args;
OJson g_log = OJson::object();

void log_run() { peer::log_call(g_program, g_args, g_log); }

// Whether there is a call log: what only the log needs (a fingerprint of a
// whole render) is not worked out without one.
bool logged() {
  const char* log = std::getenv("VRN_PEER_LOG");
  return log && *log;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r')
      out += '\r';
    else if (c == 't')
      out += '\t';
    else if (c == '\\')
      out += '\\';
    else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

void err_line(const std::string& s) {
  std::string l = s + "\n";
  (void)!::write(2, l.data(), l.size());
}

}  // namespace

[[noreturn]] void die(const std::string& text, int code) {
  log_run();
  peer::fail(text, code);
}

// ---- Mixing and sound -----------------------------------------------------------

std::vector<uint8_t> mix_levels(const Timeline& tl, const std::function<double(long long)>& span) {
  std::vector<uint8_t> out;
  out.reserve(size_t(tl.frames()));
  for (long long n = 0; n < tl.frames(); ++n) {
    const double w = std::clamp(tl.at("intensity", n, 1), 0.0, 1.0) * (1 - std::clamp(tl.at("mix", n, 0), 0.0, 1.0)) *
                     std::clamp(span(n), 0.0, 1.0);
    out.push_back(uint8_t(std::lround(w * 255)));
  }
  return out;
}

std::vector<F> sound_in_step(const Clip& clip, double from, double seconds) {
  std::vector<F> fs;
  for (const auto& [name, options] : clip.read.sound_steps(from, seconds)) fs.push_back({name, options});
  return fs;
}

std::string clip_audio(Graph& g, int input, const Clip& clip, long long frames) {
  return g.chain("[" + std::to_string(input) + ":a:0]",
                 sound_in_step(clip, 0, double(frames) * double(clip.den) / double(clip.num)));
}

namespace {

// The page's range: outside it the clip stays as it is; the ramps bring the
// effect in and out over their frames.
double range_weight(const Timeline& tl, long long n) {
  if (!tl.on("rangeOn")) return 1;
  const long long s = std::max<long long>(0, std::llround(tl.num("rangeStart", 0)));
  long long e = std::llround(tl.num("rangeEnd", 0));
  if (e <= 0) e = tl.frames() - 1;
  if (n < s || n > e) return 0;
  double w = 1;
  const double in = std::max(0.0, tl.num("fadeIn", 0)), out = std::max(0.0, tl.num("fadeOut", 0));
  if (in > 0) w = std::min(w, double(n - s + 1) / (in + 1));
  if (out > 0) w = std::min(w, double(e - n + 1) / (out + 1));
  return w;
}

// ---- Requests ------------------------------------------------------------------
struct Request {
  std::string a, b;
  long long overlap = 0;
  bool has_b = false;
  std::string params_path, out, format;
  long long frame = 0, maxw = 0;
  std::map<std::string, std::string> sets;
};

long long to_int(const std::string& s, const char* what) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || end == s.c_str() || *end) die(std::string("número inválido em ") + what + ": " + s);
  return v;
}

Request parse_request(const std::vector<std::string>& args, bool datamosh) {
  Request r;
  if (args.size() < 2) die("falta o clipe");
  r.a = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& o = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) die("falta o valor de " + o);
      return args[++i];
    };
    if (o == "--b" && datamosh) {
      r.b = value();
      r.has_b = true;
    } else if (o == "--overlap" && datamosh)
      r.overlap = to_int(value(), "--overlap");
    else if (o == "--params")
      r.params_path = value();
    else if (o == "--frame")
      r.frame = to_int(value(), "--frame");
    else if (o == "--out")
      r.out = value();
    else if (o == "--maxw")
      r.maxw = to_int(value(), "--maxw");
    else if (o == "--format")
      r.format = value();
    else if (o == "--set") {
      const std::string& kv = value();
      auto eq = kv.find('=');
      if (eq == std::string::npos) die("--set sem '=': " + kv);
      r.sets[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else
      die("argumento desconhecido: " + o);
  }
  if (r.params_path.empty()) die("falta --params");
  if (r.out.empty()) die("falta --out");
  return r;
}

Json read_params(const std::string& path, const std::string& slug, std::string* text) {
  auto t = peer::read_file(path);
  if (!t) die("não consegui ler o arquivo de parâmetros " + file_name(path) + ".");
  *text = *t;
  g_log["params"] = *t;
  Json p = Json::parse(*t, nullptr, false);
  if (p.is_discarded() || !p.is_object()) die("os parâmetros do render não são um objeto JSON válido.");
  std::string want = "ovl-" + slug + "-preset";
  if (!p.contains("format") || !p["format"].is_string() || p["format"] != want)
    die("params de outra ferramenta (esperava " + want + ")");
  return p;
}

// The run's own folder for command files and streams, in a place whose path
// needs no escaping inside a filter graph.
fs::path make_temp() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) {
    std::string s = t;
    bool plain = s[0] == '/';
    for (char ch : s)
      plain =
          plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '_' || ch == '-' || ch == '.');
    if (plain) base = s;
  }
  std::string tmpl = base + "/vrn-fx-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("não consegui criar uma pasta temporária: " + std::string(std::strerror(errno)));
  return tmpl;
}

// ---- Verbs ---------------------------------------------------------------------
struct Run {
  std::string program, slug;
  std::vector<std::string> args;
  peer::Scenario sc;
  OJson& log = g_log;

  [[noreturn]] void finish(int code) {
    if (auto t = sc.find("trailer")) peer::say_raw(unescape(t->arg) + "\n");
    log_run();
    std::_Exit(code);
  }
};

void slow(const Run& run) {
  if (auto r = run.sc.find("slow")) peer::sleep_ms(r->number(0));
}

long long seed_of(const Json& params) {
  auto it = params.find("seed");
  if (it == params.end() || !it->is_number()) return 1;
  return std::llround(it->get<double>());
}

// The whole picture of a request (and its sound when `sound`), ready for
// ffmpeg; only frames `first` to `last` are looked at. `on_frame` hears the
// frames of any pass made before (the datamosh encode).
Built build(const Run& run, const Request& r, const Json& params, const fs::path& temp, long long first, long long last,
            bool sound, const std::function<void(long long, long long)>& on_frame) {
  Job job;
  job.slug = run.slug;
  job.a = probe_clip(r.a);
  if (r.has_b) job.b = probe_clip(r.b);
  job.overlap = r.overlap;
  job.sets = r.sets;
  job.realtime = run.sc.has("realtime");
  job.seed = seed_of(params);
  job.temp = temp;
  if (run.slug == "datamosh") return datamosh_build(job, params, last, sound, on_frame);

  const Clip& a = job.a;
  Built out;
  out.total = a.frames;
  out.width = a.width;
  out.height = a.height;
  Timeline tl(params, a.frames);
  fs::path dir = temp / "final";
  fs::create_directories(dir);
  out.g = std::make_unique<Graph>(dir, a.frames, a.num, a.den);
  Graph& g = *out.g;
  std::vector<std::string> in;
  if (job.realtime) in.push_back("-re");
  in.insert(in.end(), {"-i", a.path});
  const int ia = g.input(in);
  std::vector<F> numbered = frame_numbered(a);
  numbered.push_back({"format", "yuv420p"});
  std::string src = g.chain("[" + std::to_string(ia) + ":v]", numbered);
  const bool ranged = run.slug != "kinetto";
  std::vector<uint8_t> lv = mix_levels(tl, [&](long long n) { return ranged ? range_weight(tl, n) : 1.0; });
  bool none = true, full = true;
  for (auto v : lv) {
    none = none && v == 0;
    full = full && v == 255;
  }
  if (none) {
    out.video = src;
  } else {
    FxContext c{g, tl, a, job.seed};
    std::vector<std::string> s = full ? std::vector<std::string>{src} : g.split(src, 2);
    const std::string& fxin = s.back();
    std::string fx;
    if (run.slug == "kinetto")
      fx = kinetto_fx(c, fxin);
    else if (run.slug == "tessaro")
      fx = tessaro_fx(c, fxin);
    else if (run.slug == "striamo")
      fx = striamo_fx(c, fxin);
    else {
      fs::path ass;
      if (tl.on("boxOn") || tl.on("textOn") || tl.on("markerOn") || tl.on("linkOn")) {
        ass = temp / "blobs.ass";
        glomara_drawings(a, tl, job.seed, first, std::min(last, a.frames - 1), ass);
      }
      fx = glomara_fx(c, fxin, ass);
    }
    out.video = full ? fx : g.merge({s[0], fx, g.levels(lv, a.width, a.height, "mix")}, {"maskedmerge", ""});
  }
  if (sound && a.audio) out.audio = clip_audio(g, ia, a, a.frames);
  return out;
}

void do_info(Run& run) {
  if (run.args.size() < 2) die("falta o clipe");
  if (run.sc.has("bad-json")) {
    peer::say("{\"width\": 16, \"height\":");
    run.finish(0);
  }
  Clip c = probe_clip(run.args[1]);
  OJson o;
  o["width"] = c.width;
  o["height"] = c.height;
  if (c.den == 1)
    o["fps"] = c.num;
  else
    o["fps"] = c.fps();
  o["frames"] = c.frames;
  // Read at its rate by time, the clip is not what its rate and frames
  // say: the page tells the user what it really holds.
  if (c.retimed) {
    o["variable"] = true;
    o["mean_fps"] = std::round(double(c.shot) / c.seconds * 1000) / 1000;
    o["clip_frames"] = c.shot;
    // Pictures shorter than a frame of the render that share it with the
    // next one, which it shows instead.
    o["left_out"] = c.left_out;
    o["seconds"] = std::round(c.seconds * 1000) / 1000;
  }
  peer::say(o.dump());
  run.finish(0);
}

void do_specs(Run& run) {
  if (run.sc.has("bad-json")) {
    peer::say("{\"looks\": [");
    peer::say("not json");
    run.finish(0);
  }
  OJson s = specs_of(run.slug, run.sc.has("few-looks"));
  if (run.sc.has("big-json")) s["padding"] = std::string(size_t(1) << 20, 'x');
  if (run.sc.has("invalid-utf8"))
    s["note"] =
        "r\xff"
        "d";  // dumped raw below
  std::string text = s.dump(1, ' ', false, OJson::error_handler_t::ignore);
  if (run.sc.has("invalid-utf8")) {
    auto pos = text.find("\"rd\"");
    if (pos != std::string::npos)
      text.replace(pos, 4,
                   "\"r\xff"
                   "d\"");
  }
  peer::say(text);
  run.finish(0);
}

// The run's folder (kept whole for the bench with "keep-work").
struct Work {
  peer::Leftovers& left;
  fs::path dir;
  bool keep;
  Work(peer::Leftovers& l, const Run& run) : left(l), dir(make_temp()), keep(run.sc.has("keep-work")) {
    if (!keep)
      left.add(dir);
    else
      g_log["work"] = dir.string();
  }
  void done() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void do_preview(Run& run) {
  Request r = parse_request(run.args, run.slug == "datamosh");
  slow(run);
  std::string text;
  Json params = read_params(r.params_path, run.slug, &text);
  run.log["params"] = text;
  run.log["frame"] = r.frame;
  run.log["maxw"] = r.maxw;
  if (run.sc.has("no-png")) run.finish(0);
  peer::Leftovers left;
  Work work(left, run);
  if (r.frame < 0) die("quadro fora do clipe: " + std::to_string(r.frame));
  Built b = build(run, r, params, work.dir, r.frame, r.frame, false, nullptr);
  if (r.frame >= b.total)
    die("quadro fora do clipe: " + std::to_string(r.frame) + " (0 a " + std::to_string(b.total - 1) + ")");
  const std::string scale = r.maxw > 0 ? ",scale='min(iw," + std::to_string(r.maxw) + ")':-1" : "";
  const std::string graph =
      b.g->text() + ";" + b.video + "select='eq(n," + std::to_string(r.frame) + ")'" + scale + "[pv]";
  std::vector<std::string> argv = {"-y", "-v", "error"};
  argv.insert(argv.end(), b.g->inputs().begin(), b.g->inputs().end());
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[pv]", "-frames:v", "1", "-update", "1", "-f", "image2",
                           "-c:v", "png", r.out});
  if (work.keep) run.log["ffmpeg_args"] = argv;
  std::string err;
  int code = peer::run_ffmpeg(argv, nullptr, {}, &err);
  if (code != 0) die(ffmpeg_failure(err, file_name(r.a)));
  const std::string fault = peer::written_fault(r.out, {1, 0, 0}, err);
  if (!fault.empty()) {
    std::error_code ec;
    fs::remove(r.out, ec);
    die("não consegui gravar a prévia: " + fault + ".");
  }
  if (logged()) run.log["sha256"] = peer::sha256_file(r.out);
  work.done();
  left.keep();
  run.finish(0);
}

// Where a render writes until it is whole: a hidden sibling of the output
// (for a PNG sequence, a hidden folder beside the frames).
fs::path sibling(const fs::path& out, const std::string& what) {
  return out.parent_path() / ("." + out.filename().string() + ".vrn-" + std::to_string(::getpid()) + what);
}

// A sequence is one target: the frames an earlier render left under the
// same name past the new one's end would make one sequence of two clips.
void drop_older_frames(const fs::path& folder, const std::string& stem, const std::set<std::string>& fresh) {
  const std::string head = stem + "_", tail = ".png";
  std::error_code ec;
  std::vector<fs::path> older;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (fresh.count(name) || name.size() < head.size() + 5 + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.find_first_not_of("0123456789") == std::string::npos) older.push_back(it->path());
  }
  for (const auto& f : older) {
    std::error_code gone;
    fs::remove(f, gone);
    if (gone) die("não consegui apagar " + f.filename().string() + ", quadro de uma sequência anterior com este nome: " +
                  gone.message());
  }
}

void do_render(Run& run) {
  Request r = parse_request(run.args, run.slug == "datamosh");
  slow(run);
  std::string text;
  Json params = read_params(r.params_path, run.slug, &text);
  run.log["params"] = text;
  if (r.format != "mp4" && r.format != "prores" && r.format != "png") die("formato desconhecido: " + r.format);

  if (auto fl = run.sc.find("flood")) {
    long long n = fl->number(1000);
    std::string buf;
    for (long long i = 1; i <= n; ++i) {
      buf += "progress " + std::to_string(i) + " " + std::to_string(n) + "\n";
      if (buf.size() > 60000) {
        peer::say_raw(buf);
        buf.clear();
      }
    }
    peer::say_raw(buf);
    peer::say("done " + r.out);
    run.finish(0);
  }
  if (auto iv = run.sc.find("invalid-utf8")) {
    peer::say("progress 1 4");
    peer::say_raw("\xff\xfe linha quebrada\n");
    peer::say("error válido");
    peer::say_raw("error \xff inválido\n");
    peer::say_raw("progress \xff 3\n");
    peer::say_raw("done \xc3\n");
    peer::say("progress 4 4");
    if (iv->arg == "no-done") run.finish(1);
    peer::say("done " + r.out);
    run.finish(0);
  }

  if (run.sc.has("hang")) {
    Clip a = probe_clip(r.a);
    long long ov = 0;
    const long long total = r.has_b ? transition_frames(a, probe_clip(r.b), r.overlap, &ov) : a.frames;
    peer::say("progress 0 " + std::to_string(total));
    peer::say("progress 1 " + std::to_string(total));
    log_run();
    peer::hang();
  }

  // The output's folder must be there and take files.
  const fs::path out = r.out;
  const std::string out_name = file_name(r.out);
  fs::path folder = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) die("não consegui gravar " + out_name + ": a pasta de destino não existe.");
  if (::access(folder.c_str(), W_OK) != 0)
    die("não consegui gravar " + out_name + ": sem permissão para gravar na pasta " + file_name(folder.string()) + ".");

  peer::Leftovers left;
  Work work(left, run);
  bool two_passes = false;  // the datamosh encode comes first: each pass is half the work
  Built b = build(run, r, params, work.dir, 0, std::numeric_limits<long long>::max(), r.format != "png",
                  [&](long long done, long long total) {
                    if (!two_passes) peer::say("progress 0 " + std::to_string(total));
                    two_passes = true;
                    peer::say("progress " + std::to_string(std::min(done, total) / 2) + " " + std::to_string(total));
                  });
  const long long total = b.total;
  peer::say("progress " + std::to_string(two_passes ? total / 2 : 0) + " " + std::to_string(total));
  if (run.sc.has("error-then-done")) peer::say("error aviso no meio do render");

  const bool png = r.format == "png";
  const bool sound = !png && !b.audio.empty();
  // H.264 in 4:2:0 takes even sides only: an odd one grows by a pixel, the
  // whole picture scaled to it (no black line, nothing cut off).
  std::string video = b.video;
  if (r.format == "mp4" && (b.width % 2 || b.height % 2))
    video = b.g->chain(video, {{"scale", std::to_string(b.width + b.width % 2) + ":" +
                                             std::to_string(b.height + b.height % 2)},
                               {"setsar", "1"}});
  fs::path stem = out;
  stem.replace_extension();
  const fs::path part = png ? sibling(stem, ".part") : sibling(out, ".part");
  left.add(part);
  std::vector<std::string> argv = {"-y", "-v", "error"};
  argv.insert(argv.end(), b.g->inputs().begin(), b.g->inputs().end());
  argv.insert(argv.end(), {"-filter_complex", b.g->text(), "-map", video});
  if (sound) argv.insert(argv.end(), {"-map", b.audio});
  // As long as the picture (the sound padded or cut to it).
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.6f", double(total) * double(b.g->time_of(1)));
  argv.insert(argv.end(), {"-t", seconds, "-fps_mode", "passthrough"});
  if (r.format == "mp4") {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    if (sound) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "192k"});
    argv.insert(argv.end(), {"-f", "mp4", part.string()});
  } else if (r.format == "prores") {
    argv.insert(argv.end(), {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"});
    if (sound) argv.insert(argv.end(), {"-c:a", "pcm_s16le"});
    argv.insert(argv.end(), {"-f", "mov", part.string()});
  } else {
    fs::create_directories(part, ec);
    argv.insert(argv.end(), {"-start_number", "0", "-f", "image2", "-c:v", "png",
                             (part / (stem.filename().string() + "_%05d.png")).string()});
  }
  if (work.keep) run.log["ffmpeg_args"] = argv;
  std::string err;
  int code = peer::run_ffmpeg(
      argv,
      [&](long long done) {
        const long long d = std::min(done, total);
        peer::say("progress " + std::to_string(two_passes ? total / 2 + d / 2 : d) + " " + std::to_string(total));
      },
      {}, &err);
  if (code != 0) die(ffmpeg_failure(err, out_name));
  // Only a movie that opens and holds every frame of the render goes into
  // place; a sequence is counted, its length is its frames'.
  const double frame = b.g->time_of(1);
  const std::string fault =
      png ? peer::written_fault((part / (stem.filename().string() + "_%05d.png")).string(), {total, 0, 0}, err)
          : peer::written_fault(part.string(), {total, double(total) * frame, frame}, err);
  if (!fault.empty()) die("não consegui gravar " + out_name + ": " + fault + ".");

  // Whole: into place (the frames of a sequence one by one), replacing what
  // was there only now.
  fs::path first = out;
  if (png) {
    std::vector<fs::path> frames;
    for (auto& e : fs::directory_iterator(part, ec)) frames.push_back(e.path());
    std::sort(frames.begin(), frames.end());
    std::set<std::string> fresh;
    for (const auto& f : frames) {
      fs::rename(f, folder / f.filename(), ec);
      if (ec) die("não consegui gravar " + f.filename().string() + ": " + ec.message());
      fresh.insert(f.filename().string());
    }
    fs::remove(part, ec);
    drop_older_frames(folder, stem.filename().string(), fresh);
    first = folder / (stem.filename().string() + "_00000.png");
  } else {
    fs::rename(part, out, ec);
    if (ec) die("não consegui gravar " + out_name + ": " + ec.message());
  }
  peer::say("progress " + std::to_string(total) + " " + std::to_string(total));
  if (logged()) run.log["sha256"] = peer::sha256_file(first);
  work.done();
  left.keep();
  if (run.sc.has("exit0-no-done")) run.finish(0);
  peer::say("done " + r.out);
  run.finish(0);
}

}  // namespace

}  // namespace fxp

int main(int argc, char** argv) {
  using namespace fxp;
  std::string program = peer::program_name(argv[0]);
  const ToolRow* tool = nullptr;
  for (const auto& t : kTools)
    if (program == t.program) tool = &t;
  if (!tool) {
    peer::say("error renderizador desconhecido: " + program);
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  g_program = program;
  g_args = args;
  std::string verb = args.empty() ? "" : args[0];
  Run run{program, tool->slug, args, peer::Scenario(verb, args)};
  const auto& sc = run.sc;

  if (auto f = sc.find("stderr-flood")) {
    long long n = f->number(1000);
    std::string buf;
    for (long long i = 0; i < n; ++i) {
      buf += "aviso " + std::to_string(i) + ": o renderizador está falando demais no erro padrão\n";
      if (buf.size() > 60000) {
        err_line(buf);
        buf.clear();
      }
    }
    err_line(buf + "fim do erro padrão");
  }
  if (auto l = sc.find("line")) peer::say_raw(unescape(l->arg) + "\n");
  if (sc.has("crash")) {
    log_run();
    std::abort();
  }
  if (auto e = sc.find("exit")) {
    auto words = e->words();
    auto at = e->arg.find("stderr ");
    if (at != std::string::npos) {
      std::string t = unescape(e->arg.substr(at + 7));
      (void)!::write(2, t.data(), t.size());
    }
    run.log["exit"] = e->arg;
    log_run();
    std::_Exit(words.empty() ? 1 : std::atoi(words[0].c_str()));
  }
  if (sc.has("partial-out") && verb == "render")
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--out") (void)peer::write_file_atomic(args[i + 1], "mdat sem fim");
  if (auto e = sc.find("error")) {
    peer::say_raw("error " + unescape(e->arg) + "\n");
    run.finish(1);
  }
  if (auto e = sc.find("two-errors")) {
    auto bar = e->arg.find('|');
    peer::say("error " + unescape(e->arg.substr(0, bar)));
    peer::say("error " + (bar == std::string::npos ? std::string() : unescape(e->arg.substr(bar + 1))));
    run.finish(1);
  }
  if (sc.has("done-no-blank")) {
    peer::say("done");
    run.finish(0);
  }
  if (sc.has("hang") && verb != "render") {
    log_run();
    peer::hang();
  }

  if (verb == "info")
    do_info(run);
  else if (verb == "specs")
    do_specs(run);
  else if (verb == "preview")
    do_preview(run);
  else if (verb == "render")
    do_render(run);
  die("comando desconhecido: " + verb, 2);
}
