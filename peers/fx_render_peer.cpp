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
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "peerlib.h"

namespace {

using peer::Json;
using peer::OJson;
namespace fs = std::filesystem;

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

[[noreturn]] void die(const std::string& text, int code = 1) {
  log_run();
  peer::fail(text, code);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == '\\') out += '\\';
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

// ---- Clips -------------------------------------------------------------------
struct Clip {
  int width = 0, height = 0;
  long long num = 0, den = 1;  // frame rate as ffprobe gives it
  long long frames = 0;
  double fps() const { return den ? double(num) / double(den) : 0.0; }
  std::string rate() const { return std::to_string(num) + "/" + std::to_string(den); }
};

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

Clip probe(const std::string& path) {
  // Packets are counted without decoding: one per frame in a video stream.
  auto r = peer::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                      "stream=width,height,r_frame_rate,nb_read_packets", "-of", "json", path});
  if (r.code < 0) die("não consegui rodar o ffprobe");
  Json j;
  try {
    j = Json::parse(r.out);
  } catch (...) {
  }
  if (r.code != 0 || !j.is_object() || !j.contains("streams") || j["streams"].empty())
    die("não consegui ler o clipe " + fs::path(path).filename().string() +
               (r.err.empty() ? "" : ": " + last_line(r.err)));
  const Json& s = j["streams"][0];
  Clip c;
  c.width = s.value("width", 0);
  c.height = s.value("height", 0);
  std::string rate = s.value("r_frame_rate", "0/1");
  auto slash = rate.find('/');
  c.num = std::atoll(rate.substr(0, slash).c_str());
  c.den = slash == std::string::npos ? 1 : std::atoll(rate.substr(slash + 1).c_str());
  c.frames = std::atoll(s.value("nb_read_packets", "0").c_str());
  if (c.width <= 0 || c.frames <= 0) die("não consegui ler o clipe " + fs::path(path).filename().string());
  return c;
}

// ---- Control lists -------------------------------------------------------------
OJson P(const char* id, const char* label, const char* group, const char* type, double min, double max,
        double dmin, double dmax, const char* hint = "") {
  OJson p;
  p["id"] = id;
  p["label"] = label;
  p["hint"] = *hint ? hint : (std::string("Ajusta ") + label + ".");
  p["group"] = group;
  p["type"] = type;
  auto num = [&](double v) -> OJson {
    if (std::strcmp(type, "int") == 0) return OJson(static_cast<long long>(v));
    return OJson(v);
  };
  p["min"] = num(min);
  p["max"] = num(max);
  p["dmin"] = num(dmin);
  p["dmax"] = num(dmax);
  return p;
}
OJson B(const char* id, const char* label, const char* group) {
  OJson p;
  p["id"] = id;
  p["label"] = label;
  p["hint"] = std::string("Liga ou desliga ") + label + ".";
  p["group"] = group;
  p["type"] = "bool";
  return p;
}
OJson C(const char* id, const char* label, const char* group, std::vector<std::string> choices) {
  OJson p = P(id, label, group, "choice", 0, double(choices.size() - 1), 0, double(choices.size() - 1));
  p["choices"] = choices;
  return p;
}
OJson K(const char* id, const char* label, const char* group) {
  OJson p;
  p["id"] = id;
  p["label"] = label;
  p["hint"] = std::string("Cor de ") + label + ".";
  p["group"] = group;
  p["type"] = "color";
  return p;
}

// The base value of a control: the middle of its slider, off for switches.
OJson base_value(const OJson& p) {
  std::string t = p["type"];
  if (t == "bool") return false;
  if (t == "color") return "#FFFFFF";
  if (t == "choice") return 0;
  double lo = p["dmin"].get<double>(), hi = p["dmax"].get<double>();
  if (t == "int") return static_cast<long long>(std::llround(lo + (hi - lo) / 2));
  return std::round((lo + (hi - lo) / 2) * 1000) / 1000;
}

struct LookDef {
  const char* name;
  const char* profile;
  const char* description;
  OJson overrides;
};

OJson look_specs(const std::string& slug, std::vector<std::string> groups, std::vector<OJson> params,
                 std::vector<LookDef> looks, bool few) {
  OJson out;
  OJson list = OJson::array();
  if (few) looks.resize(2);
  for (auto& l : looks) {
    OJson d;
    d["format"] = "ovl-" + slug + "-preset";
    d["version"] = 1;
    d["look"] = l.name;
    for (const auto& p : params) d[p["id"].get<std::string>()] = base_value(p);
    d["intensity"] = 1.0;
    for (auto& [k, v] : l.overrides.items()) d[k] = v;
    OJson look;
    look["name"] = l.name;
    look["profile"] = l.profile;
    look["description"] = l.description;
    look["defaults"] = d;
    list.push_back(look);
  }
  out["looks"] = list;
  out["groups"] = groups;
  out["params"] = params;
  return out;
}

std::vector<OJson> range_params() {
  return {B("rangeOn", "Trecho", "Range"), P("rangeStart", "Range Start", "Range", "int", 0, 100000, 0, 1000),
          P("rangeEnd", "Range End", "Range", "int", 0, 100000, 0, 1000),
          P("fadeIn", "Fade In", "Range", "int", 0, 1000, 0, 100),
          P("fadeOut", "Fade Out", "Range", "int", 0, 1000, 0, 100)};
}
std::vector<OJson> look_group(const char* seed_label) {
  return {P("intensity", "Intensity", "Look", "float", 0, 1, 0, 1), P("mix", "Mix", "Look", "float", 0, 1, 0, 1),
          P("seed", seed_label, "Look", "int", 0, 99999, 0, 9999)};
}
// The range keys belong to the clip: every look starts with the whole clip.
void add_range_defaults(OJson& specs) {
  const OJson range = {{"rangeOn", false}, {"rangeStart", 0}, {"rangeEnd", 0}, {"fadeIn", 0}, {"fadeOut", 0}};
  for (auto& l : specs["looks"])
    for (auto& [k, v] : range.items()) l["defaults"][k] = v;
}

OJson kinetto_specs(bool few) {
  std::vector<OJson> ps = {
      B("lensOn", "Lens", "Lens"), P("fisheye", "Fisheye", "Lens", "float", 0, 1, 0, 1),
      P("zoom", "Zoom", "Lens", "float", 0.5, 2, 0.8, 1.5), P("aberration", "Aberration", "Lens", "float", 0, 1, 0, 1),
      P("vignette", "Vignette", "Lens", "float", 0, 1, 0, 1), P("edgeBlur", "Edge blur", "Lens", "float", 0, 1, 0, 1),
      B("circular", "Circular", "Lens"),
      B("flashOn", "Flash", "Flash"), P("flash", "Flash", "Flash", "float", 0, 2, 0, 1),
      P("flashSize", "Size", "Flash", "float", 0, 1, 0, 1), P("flashX", "X", "Flash", "float", 0, 1, 0, 1),
      P("flashY", "Y", "Flash", "float", 0, 1, 0, 1),
      B("toneOn", "Tone", "Tone"), P("exposure", "Exposure", "Tone", "float", -3, 3, -2, 2),
      P("highlights", "Highlights", "Tone", "float", 0, 1, 0, 1), P("shadows", "Shadows", "Tone", "float", 0, 1, 0, 1),
      P("contrast", "Contrast", "Tone", "float", 0, 3, 0.5, 2), P("saturation", "Saturation", "Tone", "float", 0, 3, 0, 2),
      P("temperature", "Temperature", "Tone", "float", -1, 1, -1, 1), P("tint", "Tint", "Tone", "float", -1, 1, -1, 1),
      B("sensorOn", "Sensor", "Sensor"), P("sensorWidth", "Sensor width", "Sensor", "int", 64, 8192, 320, 1920),
      B("crop43", "4:3", "Sensor"), P("noise", "Noise", "Sensor", "float", 0, 1, 0, 1),
      P("chromaNoise", "Chroma noise", "Sensor", "float", 0, 1, 0, 1), P("sharpen", "Sharpen", "Sensor", "float", 0, 2, 0, 1),
      B("compressOn", "Compression", "Compression"), P("quality", "Quality", "Compression", "int", 1, 100, 5, 100),
      P("chroma", "Chroma", "Compression", "int", 0, 2, 0, 2),
      B("tapeOn", "Tape", "Tape"), B("interlace", "Interlace", "Tape"), P("bleed", "Bleed", "Tape", "float", 0, 1, 0, 1),
      P("jitter", "Jitter", "Tape", "float", 0, 1, 0, 1), P("dropouts", "Dropouts", "Tape", "float", 0, 1, 0, 1),
      B("webcamOn", "Webcam", "Webcam"), P("fps", "Frame rate", "Webcam", "int", 1, 120, 5, 60),
      B("autoExposure", "Auto exposure", "Webcam"),
      B("stampOn", "Stamp", "Stamp"), P("stampStyle", "Stamp style", "Stamp", "int", 0, 2, 0, 2),
      P("year", "Year", "Stamp", "int", 1980, 2099, 1995, 2030), P("month", "Month", "Stamp", "int", 1, 12, 1, 12),
      P("day", "Day", "Stamp", "int", 1, 31, 1, 31),
      B("textureOn", "Texture", "Texture"), P("dust", "Dust", "Texture", "float", 0, 1, 0, 1),
  };
  for (auto& p : look_group("Seed")) ps.push_back(p);
  std::vector<LookDef> looks = {
      {"Digicam", "Digicam", "Câmera compacta dos anos 2000: cor forte e ruído.",
       {{"toneOn", true}, {"sensorOn", true}, {"saturation", 1.4}, {"noise", 0.3}}},
      {"Digicam noturna", "Digicam", "A mesma compacta no escuro, com flash direto.",
       {{"flashOn", true}, {"flash", 1.2}, {"sensorOn", true}, {"noise", 0.6}}},
      {"Handycam", "Handycam", "Filmadora de mão com entrelaçado e data na tela.",
       {{"tapeOn", true}, {"interlace", true}, {"stampOn", true}}},
      {"MiniDV", "Fita", "Fita MiniDV com cor vazando e tremor de linha.",
       {{"tapeOn", true}, {"bleed", 0.5}, {"jitter", 0.4}, {"contrast", 1.2}}},
      {"VHS gasto", "Fita", "Fita cansada: dropouts e cor lavada.",
       {{"tapeOn", true}, {"dropouts", 0.6}, {"saturation", 0.6}}},
      {"Webcam", "Webcam", "Webcam de notebook com exposição automática.",
       {{"webcamOn", true}, {"autoExposure", true}, {"fps", 15}}},
      {"Celular 2008", "Celular", "Celular antigo: sensor pequeno e compressão pesada.",
       {{"compressOn", true}, {"quality", 20}, {"sensorOn", true}, {"sensorWidth", 320}}},
      {"Lomo", "Lente", "Lente de brinquedo com vinheta forte.",
       {{"lensOn", true}, {"vignette", 0.8}, {"aberration", 0.4}}},
  };
  return look_specs("kinetto",
                    {"Lens", "Flash", "Tone", "Sensor", "Compression", "Tape", "Webcam", "Stamp", "Texture", "Look"},
                    ps, looks, few);
}

OJson tessaro_specs(bool few) {
  std::vector<OJson> ps = {
      B("shutterOn", "Shutter", "Shutter"), P("leak", "Leak", "Shutter", "float", 0, 1, 0, 1),
      P("streak", "Streak", "Shutter", "int", 1, 120, 1, 60), P("direction", "Direction", "Shutter", "int", 0, 2, 0, 2),
      P("highlightBias", "Highlight bias", "Shutter", "float", 0, 1, 0, 1),
      P("falloff", "Falloff", "Shutter", "float", 0, 1, 0, 1), B("nextFrame", "Next frame", "Shutter"),
      B("ghostOn", "Ghost", "Ghost"), P("ghostOffset", "Ghost offset", "Ghost", "int", -200, 200, -50, 50),
      P("ghostOpacity", "Ghost opacity", "Ghost", "float", 0, 1, 0, 1),
      P("ghostFrame", "Ghost frame", "Ghost", "int", -1, 1, -1, 1), P("ghostBlur", "Ghost blur", "Ghost", "float", 0, 1, 0, 1),
      B("striaOn", "Striations", "Striations"), P("striation", "Striation", "Striations", "float", 0, 1, 0, 1),
      P("striaScale", "Striation scale", "Striations", "float", 0.1, 10, 0.5, 4),
      P("striaDrift", "Striation drift", "Striations", "float", -1, 1, -1, 1),
      B("phaseOn", "Phase", "Phase"), P("phaseDrift", "Phase drift", "Phase", "float", 0, 1, 0, 1),
      P("flicker", "Flicker", "Phase", "float", 0, 1, 0, 1), P("weave", "Weave", "Phase", "float", 0, 1, 0, 1),
      B("filmOn", "Film", "Film"), P("halation", "Halation", "Film", "float", 0, 1, 0, 1),
      P("warmth", "Warmth", "Film", "float", -1, 1, -1, 1), P("contrast", "Contrast", "Film", "float", 0, 3, 0.5, 2),
      P("grain", "Grain", "Film", "float", 0, 1, 0, 1),
  };
  for (auto& p : range_params()) ps.push_back(p);
  for (auto& p : look_group("Seed")) ps.push_back(p);
  std::vector<LookDef> looks = {
      {"Obturador", "Obturador", "Obturador fora de sincronia: as luzes escorrem.",
       {{"shutterOn", true}, {"leak", 0.6}, {"streak", 12}}},
      {"Obturador longo", "Obturador", "Rastro comprido que apaga devagar.",
       {{"shutterOn", true}, {"leak", 0.9}, {"streak", 40}, {"falloff", 0.2}}},
      {"Fantasma", "Fantasma", "Um quadro vizinho por cima, deslocado.",
       {{"ghostOn", true}, {"ghostOpacity", 0.5}, {"ghostOffset", 12}}},
      {"Película", "Película", "Projetor: estrias, grão e fase respirando.",
       {{"filmOn", true}, {"striaOn", true}, {"grain", 0.4}, {"phaseOn", true}}},
  };
  OJson s = look_specs("tessaro", {"Shutter", "Ghost", "Striations", "Phase", "Film", "Range", "Look"}, ps, looks, few);
  add_range_defaults(s);
  return s;
}

OJson glomara_specs(bool few) {
  std::vector<OJson> ps = {
      P("threshold", "Threshold", "Detection", "float", 0, 1, 0, 1),
      P("minSize", "Min size", "Detection", "int", 1, 1000, 1, 200),
      P("maxBlobs", "Max blobs", "Detection", "int", 1, 64, 1, 32),
      C("detectMode", "Mode", "Detection", {"Brilho", "Movimento", "Cor"}),
      B("boxOn", "Boxes", "Bounding Box"), K("boxColor", "Box color", "Bounding Box"),
      P("boxWidth", "Box width", "Bounding Box", "int", 1, 40, 1, 12),
      B("textOn", "Text", "Text"), K("textColor", "Text color", "Text"), P("textSize", "Text size", "Text", "int", 6, 96, 8, 48),
      C("textKind", "Text", "Text", {"ID", "Coordenadas", "Área"}),
      B("markerOn", "Marker", "Center Marker"), K("markerColor", "Marker color", "Center Marker"),
      P("markerSize", "Marker size", "Center Marker", "int", 1, 64, 2, 24),
      B("linkOn", "Links", "Connection Lines"), K("linkColor", "Link color", "Connection Lines"),
      P("linkWidth", "Link width", "Connection Lines", "float", 0.5, 10, 0.5, 5),
      B("bgOn", "Background", "Background"), P("bgDim", "Dim", "Background", "float", 0, 1, 0, 1),
      K("bgColor", "Background color", "Background"),
  };
  for (auto& p : range_params()) ps.push_back(p);
  for (auto& p : look_group("Seed")) ps.push_back(p);
  std::vector<LookDef> looks = {
      {"Rastreio", "Rastreio", "Caixas brancas em volta do que se move.",
       {{"boxOn", true}, {"boxColor", "#FFFFFF"}, {"boxWidth", 2}}},
      {"Rastreio verde", "Rastreio", "Caixas e IDs em verde de terminal.",
       {{"boxOn", true}, {"boxColor", "#33FF66"}, {"textOn", true}, {"textColor", "#33FF66"}}},
      {"Constelação", "Constelação", "Centros ligados por linhas finas.",
       {{"markerOn", true}, {"linkOn", true}, {"linkColor", "#FF4FA8"}}},
      {"Vigilância", "Vigilância", "Fundo escurecido, caixas vermelhas.",
       {{"bgOn", true}, {"bgDim", 0.6}, {"boxOn", true}, {"boxColor", "#FF2020"}}},
  };
  OJson s = look_specs("glomara",
                       {"Detection", "Bounding Box", "Text", "Center Marker", "Connection Lines", "Background", "Range",
                        "Look"},
                       ps, looks, few);
  add_range_defaults(s);
  return s;
}

OJson striamo_specs(bool few) {
  std::vector<OJson> ps = {
      C("signal", "Signal", "Signal", {"Antena", "Composto", "S-Video", "RGB"}),
      P("snow", "Snow", "Signal", "float", 0, 1, 0, 1),
      P("shake", "Shake", "Sync", "float", 0, 1, 0, 1), P("bar", "Hum bar", "Sync", "float", 0, 1, 0, 1),
      P("roll", "Roll", "Sync", "float", -1, 1, -1, 1),
      P("lineSpacing", "Line spacing", "Scanlines", "int", 2, 32, 2, 12),
      P("lineStrength", "Line strength", "Scanlines", "float", 0, 1, 0, 1), K("lineColor", "Line color", "Scanlines"),
      C("maskType", "Mask", "Mask", {"Abertura", "Fenda", "Sombra"}),
      P("maskStrength", "Mask strength", "Mask", "float", 0, 1, 0, 1),
      P("curvature", "Curvature", "Tube", "float", 0, 1, 0, 1), P("glass", "Glass", "Tube", "float", 0, 1, 0, 1),
      P("saturation", "Saturation", "Color", "float", 0, 3, 0, 2), K("tintColor", "Tint", "Color"),
  };
  for (auto& p : range_params()) ps.push_back(p);
  for (auto& p : look_group("Seed")) ps.push_back(p);
  std::vector<LookDef> looks = {
      {"Tubo", "Tubo", "Televisor de tubo com linhas finas.",
       {{"lineSpacing", 3}, {"lineStrength", 0.5}, {"lineColor", "#000000"}}},
      {"Tubo antena", "Tubo", "Sinal de antena com chuvisco.",
       {{"signal", 0}, {"snow", 0.5}, {"lineSpacing", 4}, {"lineColor", "#101010"}}},
      {"Monitor RGB", "Monitor", "Monitor de estúdio, sinal limpo.",
       {{"signal", 3}, {"lineSpacing", 2}, {"lineStrength", 0.3}, {"lineColor", "#000000"}}},
      {"Fliperama", "Fliperama", "Máscara de fósforo forte e cor saturada.",
       {{"maskType", 1}, {"maskStrength", 0.8}, {"saturation", 1.6}, {"lineColor", "#200010"}}},
  };
  OJson s = look_specs("striamo", {"Signal", "Sync", "Scanlines", "Mask", "Tube", "Color", "Range", "Look"}, ps, looks, few);
  add_range_defaults(s);
  return s;
}

OJson datamosh_specs() {
  auto scoped = [](OJson p, int scope) {
    p["scope"] = scope;
    return p;
  };
  std::vector<OJson> ps = {
      scoped(P("cutPoint", "Cut point", "Transition", "float", 0, 1, 0, 1), 2),
      scoped(P("moshEnd", "Mosh end", "Transition", "float", 0, 1, 0, 1), 2),
      scoped(P("cutThreshold", "Cut threshold", "Transition", "float", 0, 1, 0, 1), 2),
      scoped(P("amount", "Amount", "Motion", "float", 0, 1, 0, 1), 3),
      scoped(P("motionStrength", "Motion strength", "Motion", "float", 0, 4, 0, 2), 3),
      scoped(P("persistence", "Persistence", "Motion", "float", 0, 1, 0, 1), 3),
      scoped(P("feedback", "Feedback", "Motion", "float", 0, 1, 0, 1), 3),
      scoped(P("frameHold", "Frame hold", "Motion", "int", 0, 60, 0, 30), 3),
      scoped(P("blockSize", "Block size", "Motion", "int", 2, 128, 4, 32), 3),
      scoped(P("hAmount", "Horizontal", "Axes & Waves", "float", -1, 1, -1, 1), 3),
      scoped(P("vAmount", "Vertical", "Axes & Waves", "float", -1, 1, -1, 1), 3),
      scoped(P("xFreq", "X frequency", "Axes & Waves", "float", 0, 20, 0, 10), 3),
      scoped(P("yFreq", "Y frequency", "Axes & Waves", "float", 0, 20, 0, 10), 3),
      scoped(P("phase", "Phase", "Axes & Waves", "float", 0, 6.283, 0, 6.283), 3),
      scoped(P("speed", "Speed", "Axes & Waves", "float", -4, 4, -2, 2), 3),
      scoped(B("syncXY", "Sync X and Y", "Axes & Waves"), 3),
      scoped(P("spiralCx", "Center X", "Spiral", "float", 0, 1, 0, 1), 1),
      scoped(P("spiralCy", "Center Y", "Spiral", "float", 0, 1, 0, 1), 1),
      scoped(P("spiralRadius", "Radius", "Spiral", "float", 0, 2, 0, 1), 1),
      scoped(P("spiralStrength", "Twist", "Spiral", "float", -4, 4, -2, 2), 1),
      scoped(P("spiralPull", "Pull", "Spiral", "float", 0, 1, 0, 1), 1),
      scoped(P("randomness", "Randomness", "Randomness", "float", 0, 1, 0, 1), 3),
      scoped(P("seed", "Seed", "Randomness", "int", 0, 99999, 0, 9999), 3),
      scoped(P("startFrame", "Start frame", "Timing", "int", 0, 1000000, 0, 600), 1),
      scoped(P("endFrame", "End frame", "Timing", "int", 0, 1000000, 0, 600), 1),
      scoped(P("refresh", "Keyframe every", "Timing", "int", 0, 600, 0, 120), 3),
      scoped(P("intensity", "Intensity", "Output", "float", 0, 1, 0, 1), 3),
      scoped(P("mix", "Mix", "Output", "float", 0, 1, 0, 1), 3),
      scoped(P("quality", "Quality", "Output", "int", 1, 100, 10, 100), 3),
      scoped(P("glitchBias", "Glitch bias", "Output", "float", 0, 1, 0, 1), 3),
  };
  struct Def {
    int index;
    const char* name;
    const char* description;
    OJson overrides;
  } defs[] = {
      {2, "Derretido", "Blocos que escorrem devagar pelo quadro.",
       {{"persistence", 0.9}, {"blockSize", 16}, {"cutPoint", 0.25}, {"moshEnd", 0.75}}},
      {0, "Clássico", "O datamosh de sempre: movimento arrastando a imagem anterior.",
       {{"amount", 0.8}, {"persistence", 0.7}, {"blockSize", 8}, {"cutPoint", 0.3}, {"moshEnd", 0.6}}},
      {1, "Espiral", "O movimento gira em volta de um centro.",
       {{"spiralStrength", 1.5}, {"spiralRadius", 0.6}, {"blockSize", 12}, {"cutPoint", 0.2}, {"moshEnd", 0.7}}},
  };
  OJson presets = OJson::array();
  for (auto& d : defs) {
    OJson def;
    def["format"] = "ovl-datamosh-preset";
    def["version"] = 1;
    def["preset"] = d.name;
    for (const auto& p : ps) {
      std::string id = p["id"];
      if (id == "startFrame" || id == "endFrame") continue;  // the page keeps these apart
      def[id] = base_value(p);
    }
    def["intensity"] = 1.0;
    for (auto& [k, v] : d.overrides.items()) def[k] = v;
    OJson preset;
    preset["index"] = d.index;
    preset["name"] = d.name;
    preset["description"] = d.description;
    preset["defaults"] = def;
    presets.push_back(preset);
  }
  OJson out;
  out["groups"] = {"Transition", "Motion", "Axes & Waves", "Spiral", "Randomness", "Timing", "Output"};
  out["params"] = ps;
  out["presets"] = presets;
  return out;
}

OJson specs_of(const std::string& slug, bool few) {
  if (slug == "kinetto") return kinetto_specs(few);
  if (slug == "tessaro") return tessaro_specs(few);
  if (slug == "glomara") return glomara_specs(few);
  if (slug == "striamo") return striamo_specs(few);
  return datamosh_specs();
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
    } else if (o == "--overlap" && datamosh) r.overlap = to_int(value(), "--overlap");
    else if (o == "--params") r.params_path = value();
    else if (o == "--frame") r.frame = to_int(value(), "--frame");
    else if (o == "--out") r.out = value();
    else if (o == "--maxw") r.maxw = to_int(value(), "--maxw");
    else if (o == "--format") r.format = value();
    else if (o == "--set") {
      const std::string& kv = value();
      auto eq = kv.find('=');
      if (eq == std::string::npos) die("--set sem '=': " + kv);
      r.sets[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else die("argumento desconhecido: " + o);
  }
  if (r.params_path.empty()) die("falta --params");
  if (r.out.empty()) die("falta --out");
  return r;
}

double num(const Json& p, const char* key, double fallback) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return fallback;
  return it->get<double>();
}
bool flag(const Json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}
std::string ffcolor(const Json& p, const char* key, const char* fallback) {
  auto it = p.find(key);
  std::string c = (it != p.end() && it->is_string()) ? it->get<std::string>() : fallback;
  if (c.size() == 7 && c[0] == '#') return "0x" + c.substr(1);
  return std::string("0x") + (fallback + 1);
}
std::string fmt(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// The value of a keyframe track at a frame, as the pages evaluate it.
std::optional<double> track_value(const Json& track, double f) {
  if (!track.is_object() || !track.contains("k") || !track["k"].is_array() || track["k"].empty()) return std::nullopt;
  const Json& k = track["k"];
  auto fr = [&](size_t i) { return k[i][0].get<double>(); };
  auto va = [&](size_t i) { return k[i][1].get<double>(); };
  if (f <= fr(0)) return va(0);
  if (f >= fr(k.size() - 1)) return va(k.size() - 1);
  size_t i = 1;
  while (i < k.size() && f > fr(i)) ++i;
  double a = fr(i - 1), b = fr(i);
  double u = b > a ? (f - a) / (b - a) : 1;
  if (track.value("ease", false)) u = u * u * (3 - 2 * u);
  return va(i - 1) + (va(i) - va(i - 1)) * u;
}

Json params_at(Json p, double frame) {
  if (p.contains("keys") && p["keys"].is_object()) {
    for (auto& [id, track] : p["keys"].items())
      if (auto v = track_value(track, frame)) p[id] = *v;
  }
  return p;
}

// The effect's own filter chain, driven by the params (before the blend with
// the source).
std::string effect_chain(const std::string& slug, const Json& p) {
  std::vector<std::string> f;
  if (slug == "datamosh") {
    long long block = std::max<long long>(2, std::llround(num(p, "blockSize", 8)));
    double amount = num(p, "amount", 0.5);
    if (amount > 0) f.push_back("pixelize=w=" + std::to_string(block) + ":h=" + std::to_string(block));
    f.push_back("lagfun=decay=" + fmt(0.5 + 0.49 * std::clamp(num(p, "persistence", 0.5), 0.0, 1.0)));
    f.push_back("rgbashift=rh=" + std::to_string(std::llround(8 * num(p, "hAmount", 0))) +
                ":bv=" + std::to_string(std::llround(8 * num(p, "vAmount", 0))));
  } else if (slug == "kinetto") {
    f.push_back("eq=contrast=" + fmt(num(p, "contrast", 1)) + ":saturation=" + fmt(num(p, "saturation", 1)) +
                ":brightness=" + fmt(std::clamp(num(p, "exposure", 0) * 0.15, -1.0, 1.0)));
    long long n = std::llround(std::clamp(num(p, "noise", 0), 0.0, 1.0) * 60);
    if (n > 0) f.push_back("noise=alls=" + std::to_string(n) + ":allf=t");
    double v = std::clamp(num(p, "vignette", 0), 0.0, 1.0);
    if (v > 0) f.push_back("vignette=angle=" + fmt(0.2 + v * 1.2));
  } else if (slug == "tessaro") {
    if (flag(p, "shutterOn") || num(p, "leak", 0) > 0)
      f.push_back("lagfun=decay=" + fmt(0.5 + 0.49 * std::clamp(num(p, "leak", 0.5), 0.0, 1.0)));
    f.push_back("eq=contrast=" + fmt(num(p, "contrast", 1)));
    long long g = std::llround(std::clamp(num(p, "grain", 0), 0.0, 1.0) * 50);
    if (g > 0) f.push_back("noise=alls=" + std::to_string(g) + ":allf=t");
  } else if (slug == "glomara") {
    if (flag(p, "bgOn")) f.push_back("eq=brightness=" + fmt(-0.6 * std::clamp(num(p, "bgDim", 0), 0.0, 1.0)));
    long long w = std::max<long long>(1, std::llround(num(p, "boxWidth", 2)));
    f.push_back("drawbox=x=iw*0.3:y=ih*0.3:w=iw*0.4:h=ih*0.4:color=" + ffcolor(p, "boxColor", "#FFFFFF") +
                ":t=" + std::to_string(w));
    if (flag(p, "markerOn"))
      f.push_back("drawbox=x=iw*0.5-4:y=ih*0.5-4:w=8:h=8:t=fill:color=" + ffcolor(p, "markerColor", "#FFFFFF"));
  } else {  // striamo
    long long spacing = std::max<long long>(2, std::llround(num(p, "lineSpacing", 3)));
    f.push_back("drawgrid=w=iw:h=" + std::to_string(spacing) + ":t=1:c=" + ffcolor(p, "lineColor", "#000000") + "@" +
                fmt(std::clamp(num(p, "lineStrength", 0.5), 0.0, 1.0)));
    f.push_back("eq=saturation=" + fmt(num(p, "saturation", 1)));
    long long n = std::llround(std::clamp(num(p, "snow", 0), 0.0, 1.0) * 60);
    if (n > 0) f.push_back("noise=alls=" + std::to_string(n) + ":allf=t");
  }
  std::string out;
  for (const auto& x : f) out += (out.empty() ? "" : ",") + x;
  return out;
}

// The frames the effect applies to: the page's range keys or the datamosh
// page's start and end sets. None: every frame.
std::optional<std::pair<long long, long long>> effect_span(const std::string& slug, const Json& p, const Request& r,
                                                           long long total) {
  if (slug == "datamosh") {
    if (r.sets.empty() || r.has_b) return std::nullopt;
    long long s = r.sets.count("startFrame") ? to_int(r.sets.at("startFrame"), "startFrame") : 0;
    long long e = r.sets.count("endFrame") ? to_int(r.sets.at("endFrame"), "endFrame") : total - 1;
    return std::make_pair(s, e);
  }
  if (!flag(p, "rangeOn")) return std::nullopt;
  long long s = std::llround(num(p, "rangeStart", 0));
  long long e = std::llround(num(p, "rangeEnd", 0));
  return std::make_pair(s, e > 0 ? e : total - 1);
}

struct Graph {
  std::vector<std::string> inputs;  // ffmpeg input arguments
  std::string filter;               // ends in [v]
  long long total = 0;
};

Graph build_graph(const std::string& slug, const Json& params, const Request& r, double at_frame, bool realtime) {
  Graph g;
  Clip a = probe(r.a);
  g.total = a.frames;
  if (realtime) g.inputs.push_back("-re");
  g.inputs.insert(g.inputs.end(), {"-i", r.a});
  std::string src = "[0:v]";
  std::string pre;
  if (r.has_b) {
    Clip b = probe(r.b);
    double ratio = (b.fps() > 0 && a.fps() > 0) ? b.fps() / a.fps() : 1.0;
    long long b_at_a = std::max<long long>(1, (long long)std::floor(double(b.frames) / ratio));
    long long ov = std::max<long long>(1, std::min({std::max<long long>(1, r.overlap), a.frames, b_at_a}));
    g.total = a.frames + b_at_a - ov;
    g.inputs.insert(g.inputs.end(), {"-i", r.b});
    double rate = a.fps() > 0 ? a.fps() : 25;
    std::string rs = a.fps() > 0 ? a.rate() : "25";
    pre = "[0:v]fps=" + rs + ",setsar=1,format=yuv420p,settb=AVTB[ta];[1:v]fps=" + rs + ",scale=" +
          std::to_string(a.width) + ":" + std::to_string(a.height) + ",setsar=1,format=yuv420p,settb=AVTB[tb];" +
          "[ta][tb]xfade=transition=pixelize:duration=" + fmt(double(ov) / rate) +
          ":offset=" + fmt(double(a.frames - ov) / rate) + ",trim=end_frame=" + std::to_string(g.total) + "[src];";
    src = "[src]";
  }
  Json p = params_at(params, at_frame);
  double intensity = std::clamp(num(p, "intensity", 1), 0.0, 1.0);
  std::string chain;
  if (intensity <= 0) {
    chain = pre + src + "null[fx]";
  } else {
    std::string enable;
    if (auto span = effect_span(slug, p, r, g.total))
      enable = ":enable='between(n," + std::to_string(span->first) + "," + std::to_string(span->second) + ")'";
    chain = pre + src + "format=yuv420p,split[s0][s1];[s1]" + effect_chain(slug, p) + ",format=yuv420p[e];" +
            "[s0][e]blend=all_mode=normal:all_opacity=" + fmt(intensity) + enable + "[fx]";
  }
  g.filter = chain;
  return g;
}

Json read_params(const std::string& path, const std::string& slug, std::string* text) {
  auto t = peer::read_file(path);
  if (!t) die("não consegui ler " + path);
  *text = *t;
  g_log["params"] = *t;
  Json p;
  try {
    p = Json::parse(*t);
  } catch (const std::exception& e) {
    die(std::string("params inválidos: ") + e.what());
  }
  if (!p.is_object()) die("params inválidos: não é um objeto");
  std::string want = "ovl-" + slug + "-preset";
  if (!p.contains("format") || !p["format"].is_string() || p["format"] != want)
    die("params de outra ferramenta (esperava " + want + ")");
  return p;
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

void do_info(Run& run) {
  if (run.args.size() < 2) die("falta o clipe");
  if (run.sc.has("bad-json")) {
    peer::say("{\"width\": 16, \"height\":");
    run.finish(0);
  }
  Clip c = probe(run.args[1]);
  OJson o;
  o["width"] = c.width;
  o["height"] = c.height;
  double fps = c.fps();
  if (c.den == 1) o["fps"] = c.num;
  else o["fps"] = fps;
  o["frames"] = c.frames;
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
  if (run.sc.has("invalid-utf8")) s["note"] = "r\xff" "d";  // dumped raw below
  std::string text = s.dump(1, ' ', false, OJson::error_handler_t::ignore);
  if (run.sc.has("invalid-utf8")) {
    auto pos = text.find("\"rd\"");
    if (pos != std::string::npos) text.replace(pos, 4, "\"r\xff" "d\"");
  }
  peer::say(text);
  run.finish(0);
}

void do_preview(Run& run) {
  Request r = parse_request(run.args, run.slug == "datamosh");
  slow(run);
  std::string text;
  Json params = read_params(r.params_path, run.slug, &text);
  run.log["params"] = text;
  run.log["frame"] = r.frame;
  run.log["maxw"] = r.maxw;
  if (run.sc.has("no-png")) run.finish(0);
  Graph g = build_graph(run.slug, params, r, double(r.frame), false);
  if (r.frame < 0 || r.frame >= g.total)
    die("quadro fora do clipe: " + std::to_string(r.frame) + " (0 a " + std::to_string(g.total - 1) + ")");
  std::string scale = r.maxw > 0 ? ",scale='min(iw," + std::to_string(r.maxw) + ")':-1" : "";
  std::string filter = g.filter + ";[fx]select='eq(n," + std::to_string(r.frame) + ")'" + scale + "[v]";
  std::vector<std::string> argv = {"-y"};
  argv.insert(argv.end(), g.inputs.begin(), g.inputs.end());
  argv.insert(argv.end(), {"-filter_complex", filter, "-map", "[v]", "-frames:v", "1", "-update", "1",
                           "-f", "image2", "-c:v", "png", r.out});
  std::string err;
  int code = peer::run_ffmpeg(argv, nullptr, {}, &err);
  if (code != 0) die("ffmpeg falhou: " + last_line(err));
  run.log["sha256"] = peer::sha256_file(r.out);
  run.finish(0);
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

  Graph g = build_graph(run.slug, params, r, 0, run.sc.has("realtime"));
  const long long total = g.total;
  peer::say("progress 0 " + std::to_string(total));
  if (run.sc.has("hang")) {
    peer::say("progress 1 " + std::to_string(total));
    log_run();
    peer::hang();
  }
  if (run.sc.has("error-then-done")) peer::say("error aviso no meio do render");

  fs::path out = r.out;
  std::vector<std::string> argv = {"-y"};
  argv.insert(argv.end(), g.inputs.begin(), g.inputs.end());
  argv.insert(argv.end(), {"-filter_complex", g.filter + ";[fx]null[v]", "-map", "[v]", "-fps_mode", "passthrough"});
  fs::path first = out;
  if (r.format == "mp4") {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-f", "mp4", r.out});
  } else if (r.format == "prores") {
    argv.insert(argv.end(),
                {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", "-f", "mov", r.out});
  } else {
    fs::path stem = out;
    stem.replace_extension();
    argv.insert(argv.end(), {"-start_number", "0", "-f", "image2", "-c:v", "png", stem.string() + "_%05d.png"});
    first = stem.string() + "_00000.png";
  }
  std::string err;
  int code = peer::run_ffmpeg(argv, [&](long long done) {
    peer::say("progress " + std::to_string(std::min(done, total)) + " " + std::to_string(total));
  }, {}, &err);
  if (code != 0) die("ffmpeg falhou: " + last_line(err));
  peer::say("progress " + std::to_string(total) + " " + std::to_string(total));
  run.log["sha256"] = peer::sha256_file(first);
  if (run.sc.has("exit0-no-done")) run.finish(0);
  peer::say("done " + r.out);
  run.finish(0);
}

}  // namespace

int main(int argc, char** argv) {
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

  if (verb == "info") do_info(run);
  else if (verb == "specs") do_specs(run);
  else if (verb == "preview") do_preview(run);
  else if (verb == "render") do_render(run);
  die("comando desconhecido: " + verb, 2);
}
