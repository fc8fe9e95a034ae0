// Plays the decupador's analyser: probes and decodes clips with Debian's
// ffprobe and ffmpeg and measures them for real.
//
//   dcanalyze analyze <clip> --out <json> --every <n> --poster <png>
//             --thumbs <folder> --thumbw <w> --thumbstep <k> --proxy <mp4>
//             --proxyw <w> [--scene <scene.bin>]
//   dcanalyze frame <clip> --frame <n> --out <jpg> --maxw <w>
//   dcanalyze scene-table <out>   writes the scene table the package ships
//   dcanalyze scene-json <table>  prints a table's label vectors as JSON
//
// "analyze" writes the clip's analysis (a JSON object), a PNG poster, JPEG
// thumbnails of every k-th sample named by sample index (000000.jpg,
// 000002.jpg, ...), an H.264/AAC proxy with its index up front, and prints
// "progress <done> <total>" per sample; a failure prints "error <text>" and
// exits with 1, a poster or proxy that does not open or lacks frames being
// one (it is removed). "frame" writes one frame as a JPEG at most <w> wide.
//
// Scenario rules (peerlib's format; verb "analyze" or "frame", "@<file>" to
// aim at one clip):
//   analyze say <text>       print the line first (\xNN escapes: odd bytes)
//   analyze flood <n>        print n progress lines first
//   analyze error <text>     print "error <text>" and stop without analysing
//   analyze exit <k>         stop with exit code k without analysing (after
//                            any error lines; they alone stop with 0)
//   analyze delay <ms>       wait before starting
//   analyze hang             print "progress 0 1" and wait until killed
//   analyze no-json          analyse everything but write no analysis
//   analyze truncate-json    write only the first half of the analysis
//   analyze fail-after <t>   write everything, then "error <t>" and exit 1
//   analyze no-proxy         write no proxy
//   analyze set <key> <json> put this value under <key> in the analysis
//   analyze drop <key>       leave <key> out of the analysis
//   frame error <text>       print "error <text>" after writing the picture
//   frame exit <k>           exit with k after writing the picture
//   frame delay <ms>         wait before starting
// Every run logs {"tool":"dcanalyze","argv":[...],"pid":..,"start":ms} and,
// when it ends by itself, {"tool":"dcanalyze","pid":..,"end":ms,"code":..}
// (milliseconds of the system's monotonic clock, comparable across runs).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dcanalyze_measure.h"
#include "dcanalyze_scene.h"
#include "peerlib.h"
#include "peerlib_clip.h"

namespace {

using peer::Json;
using peer::OJson;
namespace fs = std::filesystem;

long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

[[noreturn]] void end(int code) {
  peer::log_record(OJson{{"tool", "dcanalyze"}, {"pid", ::getpid()}, {"end", mono_ms()}, {"code", code}});
  std::_Exit(code);
}

[[noreturn]] void fail(const std::string& text, int code = 1) {
  peer::say("error " + text);
  end(code);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit((unsigned char)s[i + 2]) &&
        std::isxdigit((unsigned char)s[i + 3])) {
      out += char(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> opt(const std::vector<std::string>& a, const std::string& name) {
  for (size_t i = 2; i + 1 < a.size(); ++i)
    if (a[i] == name) return a[i + 1];
  return std::nullopt;
}

long long parse_ll(const std::string& s, long long fallback) {
  char* e = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &e, 10);
  return (errno || e == s.c_str() || *e) ? fallback : v;
}

// The fewest samples that say anything: a sample is judged against its
// neighbour (focus holding, motion steady).
constexpr long long kMinSamples = 2;

[[noreturn]] void too_short(const std::string& clip, long long frames) {
  fail(peer::shown_name(clip) + " é curto demais para analisar (" + std::to_string(frames) +
       (frames == 1 ? " quadro)" : " quadros)"));
}

// Why a poster or proxy came out wrong, as the user reads it.
std::string unwritten_words(const std::string& fault) {
  if (fault.rfind("o vídeo gravado ficou com", 0) == 0) return "a cópia não saiu com a duração do clipe";
  if (fault == "o arquivo gravado não tem imagem") return "a cópia saiu sem imagem";
  return "a gravação não terminou e a cópia ficou incompleta";
}

// ---- Probe ------------------------------------------------------------------

// The clip as shown: a phone's clip tagged to be turned is described at the
// size ffmpeg hands its frames over at, and a clip whose frames do not keep
// its rate carries their times.
peer::Clip probe(const std::string& clip) {
  const std::string name = peer::shown_name(clip);
  if (::access(clip.c_str(), R_OK) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) fail("não encontrei " + name);
    if (e == EACCES || e == EPERM) fail("sem permissão para ler " + name);
    fail("não consegui abrir " + name + ": " + std::strerror(e));
  }
  peer::ClipFault fault = peer::ClipFault::none;
  auto c = peer::read_clip(clip, {}, &fault);
  if (c) return *c;
  switch (fault) {
    case peer::ClipFault::missing: fail("não encontrei " + name);
    case peer::ClipFault::denied: fail("sem permissão para ler " + name);
    case peer::ClipFault::folder: fail(name + " é uma pasta, não um vídeo");
    case peer::ClipFault::no_picture: fail(name + " não tem imagem");
    case peer::ClipFault::no_rate: fail(name + " não diz a sua taxa de quadros");
    case peer::ClipFault::no_size: fail(name + " não diz o tamanho da imagem");
    case peer::ClipFault::no_frames: fail(name + " não tem nenhum quadro legível");
    // ffprobe's own reason is an English sentence about its demuxers.
    default: fail(name + " não é um vídeo ou está danificado");
  }
}

// ---- Reading the decoder ------------------------------------------------------

std::string b64(const std::vector<int8_t>& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return uint32_t(uint8_t(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += a[(n >> s) & 63];
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += rest == 2 ? a[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Rounded to `digits` decimals, as the nearest double to that decimal.
double round_dec(double v, int digits) {
  const double k = std::pow(10.0, digits);
  return std::round(v * k) / k;
}

// Frames are decoded at twice the measuring size: motion is followed there,
// everything else is measured at 160x90.
constexpr int kSmallW = 320, kSmallH = 180;

int analyze(const std::vector<std::string>& argv) {
  peer::Scenario sc("analyze", argv);
  if (argv.size() < 3) fail("uso: dcanalyze analyze <clipe> --out <arquivo> ...");
  const std::string clip = argv[2];
  const auto out = opt(argv, "--out");
  if (!out) fail("falta --out");
  const long long every = std::max(1LL, parse_ll(opt(argv, "--every").value_or("6"), 6));
  const long long thumbstep = std::max(1LL, parse_ll(opt(argv, "--thumbstep").value_or("2"), 2));
  const long long thumbw = std::max(16LL, parse_ll(opt(argv, "--thumbw").value_or("360"), 360));
  const long long proxyw = std::max(16LL, parse_ll(opt(argv, "--proxyw").value_or("640"), 640));
  const auto poster = opt(argv, "--poster");
  const auto thumbs = opt(argv, "--thumbs");
  auto proxy = opt(argv, "--proxy");
  const auto scene_path = opt(argv, "--scene");

  if (const auto* r = sc.find("delay")) peer::sleep_ms(r->number(0));
  for (const auto& r : sc.rules())
    if (r.action == "say") peer::say(unescape(r.arg));
  if (const auto* r = sc.find("flood"))
    for (long long i = 0, n = r->number(1000); i < n; ++i) peer::say("progress " + std::to_string(i) + " " + std::to_string(n));
  if (sc.has("hang")) {
    peer::say("progress 0 1");
    peer::hang();
  }
  bool stopped = false;
  for (const auto& r : sc.rules())
    if (r.action == "error") {
      peer::say("error " + unescape(r.arg));
      stopped = true;
    }
  if (const auto* r = sc.find("exit")) end(int(r->number(1)));
  if (stopped) end(0);
  if (sc.has("no-proxy")) proxy.reset();

  std::optional<dca::SceneTable> scene;
  if (scene_path) {
    auto bytes = peer::read_file(*scene_path);
    if (!bytes) fail("não consegui ler o modelo de cenas (scene.bin)");
    scene = dca::decode_scene_table(*bytes);
    if (!scene) fail("o modelo de cenas (scene.bin) está danificado");
  }

  const peer::Clip p = probe(clip);
  const long long expected = p.frames > 0 ? (p.frames + every - 1) / every : 0;
  if (p.frames > 0 && expected < kMinSamples) too_short(clip, p.frames);
  const long long poster_frame = expected > 0 ? ((expected - 1) / 2) * every : 0;

  std::error_code ec;
  fs::path tmp_thumbs;
  if (thumbs) {
    fs::create_directories(*thumbs, ec);
    if (ec) fail("não consegui criar a pasta das miniaturas: " + ec.message());
  }

  // One decode feeds everything: the sample pairs at 160x90 on our pipe, the
  // thumbnails, the poster and the proxy. A capture's pictures are held on
  // its grid first, as every tool reads them.
  const std::string E = std::to_string(every);
  std::string graph = "[0:v:0]" + peer::chain_text(p.picture_steps()) + ",split=4[a][b][c][d];[a]select='lt(mod(n\\," + E + ")\\,2)',scale=" +
                      std::to_string(kSmallW) + ":" + std::to_string(kSmallH) + ":flags=area,format=rgb24[raw];" +
                      "[b]select='not(mod(n\\," + std::to_string(every * thumbstep) + "))',scale=" +
                      std::to_string(thumbw) + ":-2[th];" + "[c]select='eq(n\\," + std::to_string(poster_frame) +
                      ")'[po];" + "[d]scale=" + std::to_string(proxyw) + ":-2,format=yuv420p[px]";
  // The proxy's sound lies against its picture as in the clip.
  if (proxy && p.audio()) graph += ";[0:a:0]" + peer::chain_text(p.sound_steps()) + "[pa]";
  std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y", "-i", clip,
                                "-filter_complex", graph,
                                "-map", "[raw]", "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"};
  if (thumbs) {
    args.insert(args.end(), {"-map", "[th]", "-fps_mode", "passthrough", "-start_number", "0", "-q:v", "4",
                             (fs::path(*thumbs) / "t%06d.jpg").string()});
  } else {
    args.insert(args.end(), {"-map", "[th]", "-f", "null", "-"});
  }
  if (poster) {
    args.insert(args.end(), {"-map", "[po]", "-fps_mode", "passthrough", "-frames:v", "1", "-update", "1", "-f",
                             "image2", "-c:v", "png", *poster});
  } else {
    args.insert(args.end(), {"-map", "[po]", "-f", "null", "-"});
  }
  if (proxy) {
    args.insert(args.end(), {"-map", "[px]"});
    if (p.audio()) args.insert(args.end(), {"-map", "[pa]"});
    // Each frame of a clip whose frames do not keep its rate at its own
    // time: at the rate its file states (a WebM's clock, a thousand a
    // second) ffmpeg would repeat them to fill it.
    if (p.variable()) args.insert(args.end(), {"-fps_mode:v", "passthrough"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "26", "-c:a", "aac", "-b:a", "128k",
                             "-movflags", "+faststart", "-f", "mp4", *proxy});
  } else {
    args.insert(args.end(), {"-map", "[px]", "-f", "null", "-"});
  }

  peer::SpawnOpts so;
  so.capture_out = true;
  so.capture_err = true;
  peer::Proc dec = peer::spawn(args, so);
  if (dec.pid < 0) fail(std::string("não consegui rodar o ffmpeg: ") + std::strerror(errno));
  peer::log_record(Json{{"ffmpeg", dec.pid}});
  std::string err_text;
  std::thread err_reader([&] { err_text = peer::read_all(dec.err); });

  const size_t fsize = size_t(kSmallW) * kSmallH * 3;
  std::vector<dca::SamplePrim> prims;
  dca::Frame cur{kSmallW, kSmallH, std::vector<uint8_t>(fsize)};
  dca::Frame nxt{kSmallW, kSmallH, std::vector<uint8_t>(fsize)};
  dca::FrameStats prev_stats;
  bool have_prev = false;
  // Frames arrive in order: for a step of 1 every frame, else f and f+1 of
  // each sample.
  bool have_cur = peer::read_exact(dec.out, cur.rgb.data(), fsize);
  long long f = 0;
  while (have_cur) {
    dca::SamplePrim sp;
    sp.f = f;
    sp.st = dca::frame_stats(dca::downsample2(cur));
    bool have_next = peer::read_exact(dec.out, nxt.rgb.data(), fsize);
    if (have_next) {
      dca::FrameStats ns = dca::frame_stats(dca::downsample2(nxt));
      sp.luma_next = ns.luma;
      if (!dca::is_cut(sp.st, ns)) sp.mv = dca::estimate_motion(cur, nxt, p.width, p.height);
    }
    sp.cut = have_prev && dca::is_cut(prev_stats, sp.st);
    prev_stats = sp.st;
    have_prev = true;
    prims.push_back(std::move(sp));
    peer::say("progress " + std::to_string(prims.size()) + " " +
              std::to_string(std::max<long long>(expected, (long long)prims.size())));
    if (every == 1) {
      std::swap(cur, nxt);
      have_cur = have_next;
      f += 1;
    } else {
      have_cur = have_next && peer::read_exact(dec.out, cur.rgb.data(), fsize);
      f += every;
    }
  }
  ::close(dec.out);
  err_reader.join();
  int code = peer::wait_proc(dec.pid);
  // The decoder's reason is an English sentence; where it stopped says more.
  if (code != 0) {
    if (prims.empty()) fail(peer::shown_name(clip) + " não é um vídeo ou está danificado");
    fail(peer::shown_name(clip) + " está danificado: a leitura parou no quadro " + std::to_string(prims.back().f + 1));
  }
  if (prims.empty()) fail(peer::shown_name(clip) + " não tem nenhum quadro legível");
  if (static_cast<long long>(prims.size()) < kMinSamples) too_short(clip, prims.back().f + 1);
  // The poster and the proxy count only when they open and hold what they
  // should; ffmpeg may say it could not finish one and still end well. The
  // page says what went wrong in the user's words, and what they can do;
  // how the file fell short goes to the log.
  auto written = [&](const std::string& path, const peer::Written& expected, const std::string& what) {
    const std::string fault = peer::written_fault(path, expected, err_text);
    if (fault.empty()) return;
    std::fprintf(stderr, "dcanalyze: %s: %s\n", path.c_str(), fault.c_str());
    std::error_code gone;
    fs::remove(path, gone);
    fail("não consegui gravar " + what + " de " + peer::shown_name(clip) + ": " + unwritten_words(fault) +
         ". Analise o clipe de novo; se o erro voltar, exporte o clipe de novo no seu editor ou na câmera e analise essa "
         "cópia");
  };
  if (poster) written(*poster, {1, 0, 0}, "o pôster");
  if (proxy) written(*proxy, {p.frames, p.duration(), 1 / p.fps()}, "o proxy");

  // Thumbnails come out numbered 0, 1, 2...; they are named by sample index.
  if (thumbs) {
    for (long long k = 0;; ++k) {
      char from[32], to[32];
      std::snprintf(from, sizeof from, "t%06lld.jpg", k);
      std::snprintf(to, sizeof to, "%06lld.jpg", k * thumbstep);
      fs::path src = fs::path(*thumbs) / from;
      if (!fs::exists(src, ec)) break;
      fs::rename(src, fs::path(*thumbs) / to, ec);
      if (ec) fail("não consegui gravar a miniatura " + std::string(to) + ": " + ec.message());
    }
  }

  // A clip whose frames do not keep its rate: the motion from a frame to the
  // next is over the time between them, and is given per frame of its rate
  // as for any clip, so a stretch at half the rate does not move twice as
  // fast.
  if (p.variable())
    for (auto& sp : prims) {
      const double between = p.time_of(sp.f + 1) - p.time_of(sp.f);
      if (!sp.mv.valid || between <= 0) continue;
      const double k = 1 / (p.fps() * between);
      sp.mv.x *= k, sp.mv.y *= k, sp.mv.zoom *= k, sp.mv.rot *= k;
    }
  const auto samples = dca::finish_samples(prims, p.fps());
  OJson a;
  a["fps"] = round_dec(p.fps(), 6);
  a["fpsNum"] = p.num;
  a["fpsDen"] = p.den;
  const long long frames = std::max<long long>(p.frames, prims.back().f + 1);
  a["frames"] = frames;
  a["width"] = p.width;
  a["height"] = p.height;
  a["codec"] = p.codec;
  if (!p.timecode.empty()) a["timecode"] = p.timecode;
  a["audio"] = p.audio_channels;
  if (p.audio()) a["audioRate"] = p.audio_rate;
  if (!p.camera.empty()) a["camera"] = p.camera;
  a["every"] = every;
  a["thumbStep"] = thumbstep;
  // A clip whose frames do not keep its rate: when each frame starts, in
  // seconds from the first, and when the last one ends, so that the times
  // the page shows and writes are the clip's own.
  if (p.variable() && frames == p.frames) {
    OJson times = OJson::array();
    for (double t : p.times) times.push_back(round_dec(t, 6));
    a["times"] = times;
  }
  if (scene) {
    // One vector for the first sample of every second of footage.
    OJson e = OJson::array();
    long long last_second = -1;
    for (size_t i = 0; i < prims.size(); ++i) {
      long long second = (long long)std::floor(p.time_of(prims[i].f));
      if (second != last_second) {
        e.push_back(b64(dca::scene_vector(*scene, prims[i].st.scene)));
        last_second = second;
      } else {
        e.push_back(nullptr);
      }
    }
    a["scene"] = OJson{{"e", e}};
  }
  OJson list = OJson::array();
  for (const auto& s : samples) {
    OJson o;
    o["f"] = s.f;
    o["m"] = s.m;
    o["fl"] = s.fl;
    o["h"] = s.h;
    o["sc"] = s.sc;
    OJson mv = OJson::array();
    for (double x : s.mv) mv.push_back(round_dec(x, 7));
    o["mv"] = mv;
    o["mc"] = s.mc;
    list.push_back(o);
  }
  a["samples"] = list;
  for (const auto& r : sc.rules()) {
    if (r.action == "drop") a.erase(r.arg);
    if (r.action == "set") {
      auto sp = r.arg.find_first_of(" \t");
      if (sp == std::string::npos) continue;
      std::string key = r.arg.substr(0, sp);
      OJson v = OJson::parse(r.arg.substr(sp + 1), nullptr, false);
      if (!v.is_discarded()) a[key] = v;
    }
  }

  if (!sc.has("no-json")) {
    std::string text = a.dump(-1, ' ', false, OJson::error_handler_t::replace);
    if (sc.has("truncate-json")) text.resize(text.size() / 2);
    if (!peer::write_file_atomic(*out, text)) fail(std::string("não consegui gravar a análise: ") + std::strerror(errno));
  }
  if (const auto* r = sc.find("fail-after")) fail(r->arg, 1);
  peer::say("done");
  end(0);
}

int frame(const std::vector<std::string>& argv) {
  peer::Scenario sc("frame", argv);
  if (argv.size() < 3) fail("uso: dcanalyze frame <clipe> --frame <n> --out <arquivo> --maxw <w>");
  const std::string clip = argv[2];
  const auto out = opt(argv, "--out");
  if (!out) fail("falta --out");
  const long long n = std::max(0LL, parse_ll(opt(argv, "--frame").value_or("0"), 0));
  const long long maxw = std::max(16LL, parse_ll(opt(argv, "--maxw").value_or("1280"), 1280));
  if (const auto* r = sc.find("delay")) peer::sleep_ms(r->number(0));

  const peer::Clip p = probe(clip);
  std::error_code ec;
  if (n >= p.frames) {
    fs::remove(*out, ec);
    fail("não consegui extrair o quadro " + std::to_string(n) + " de " + peer::shown_name(clip));
  }
  // Frame n as every tool reads it (a capture's on its grid), from an input
  // opened just before it.
  const std::string w = std::to_string(std::min<long long>(maxw, p.width));
  std::vector<std::string> args{"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"};
  if (const double seek = p.seek_for(n); seek > 0) {
    char at[64];
    std::snprintf(at, sizeof at, "%.6f", seek);
    args.insert(args.end(), {"-ss", at});
  }
  args.insert(args.end(), {"-i", clip, "-map", "0:v:0", "-vf",
                           peer::chain_text(p.picture_steps(n)) + ",trim=end_frame=1,scale=" + w + ":-2", "-frames:v", "1",
                           "-fps_mode", "passthrough", "-update", "1", "-f", "image2", "-c:v", "mjpeg", "-q:v", "3", *out});
  auto r = peer::run(args);
  if (r.code != 0 || !fs::is_regular_file(*out, ec) || !peer::written_fault(*out, {1, 0, 0}, r.err).empty()) {
    fs::remove(*out, ec);
    fail("não consegui extrair o quadro " + std::to_string(n) + " de " + peer::shown_name(clip));
  }
  for (const auto& rule : sc.rules())
    if (rule.action == "error") peer::say("error " + unescape(rule.arg));
  if (const auto* rule = sc.find("exit")) end(int(rule->number(1)));
  end(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string verb = args.size() > 1 ? args[1] : "";
  if (verb == "scene-table" && args.size() == 3) {
    return peer::write_file_atomic(args[2], dca::encode_scene_table(dca::builtin_scene_table())) ? 0 : 1;
  }
  if (verb == "scene-json" && args.size() == 3) {
    auto bytes = peer::read_file(args[2]);
    auto t = bytes ? dca::decode_scene_table(*bytes) : std::nullopt;
    if (!t) {
      std::fprintf(stderr, "dcanalyze: %s is not a scene table\n", args[2].c_str());
      return 1;
    }
    peer::say(dca::scene_table_json(*t));
    return 0;
  }
  peer::log_call("dcanalyze", args, OJson{{"pid", ::getpid()}, {"start", mono_ms()}});
  if (verb == "analyze") analyze(args);
  if (verb == "frame") frame(args);
  fail("verbo desconhecido: " + verb);
}
