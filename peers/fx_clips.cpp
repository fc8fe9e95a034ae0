// Clips: what ffprobe finds in them (the size they are shown at, their frame
// rate and frames, their sound), and the filters that read their pictures
// frame by frame.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "fx_peer.h"

namespace fxp {

std::string file_name(const std::string& path) {
  std::string n = fs::path(path).filename().string();
  return n.empty() ? path : n;
}

std::string ffmpeg_failure(const std::string& err, const std::string& what) {
  struct Known {
    const char* says;
    const char* means;
  } known[] = {
      {"No space left on device", "o disco está cheio"},
      {"Permission denied", "sem permissão para usar o arquivo"},
      {"No such file or directory", "o arquivo não existe"},
      {"Invalid data found", "o arquivo não é um vídeo que eu consiga ler"},
      {"does not contain any stream", "o arquivo não tem imagem"},
      {"moov atom not found", "o vídeo está incompleto"},
      {"Cannot allocate memory", "faltou memória"},
      {"Read-only file system", "o disco só permite leitura"},
      {"File too large", "o arquivo ficou grande demais para o disco"},
  };
  for (const auto& k : known)
    if (err.find(k.says) != std::string::npos) return "não consegui processar " + what + ": " + k.means + ".";
  return "o ffmpeg parou com erro ao processar " + what + ".";
}

namespace {

// Picks the frame rate a clip is read at, and whether its frames must be
// retimed to it: when they do not fill the time they span at that rate
// (within a frame), the picture would run short or long against the sound.
void retime(Clip& c, double span) {
  if (span <= 0) return;
  const double measured = double(c.frames) / span;
  // A rate far above the frames' own is a container's clock (1000/1 in
  // WebM), not the camera's: the common rate nearest to the frames' own.
  if (c.fps() > 2 * measured + 1) {
    static const long long kRates[][2] = {{24000, 1001}, {24, 1},   {25, 1},  {30000, 1001}, {30, 1},
                                          {48, 1},       {50, 1},   {60000, 1001}, {60, 1},  {120, 1}};
    c.num = std::max<long long>(1, std::llround(measured));
    c.den = 1;
    double best = 0.03;
    for (const auto& r : kRates) {
      const double off = std::abs(double(r[0]) / double(r[1]) - measured) / measured;
      if (off < best) best = off, c.num = r[0], c.den = r[1];
    }
  }
  const double expected = span * c.fps();
  if (std::abs(expected - double(c.frames)) <= 1) return;
  c.retimed = true;
  // Up to the end of the last frame, which the sound runs to as well.
  c.frames = std::max<long long>(1, (long long)std::ceil(expected - 0.01));
}

// What ffprobe found in the clips probed last, kept for the next runs: the
// page probes a clip, then asks a thumbnail of every look and previews as
// the controls move, each run a renderer of its own, and starting ffprobe
// costs each of them more than its pass over the packets. An entry holds as
// long as the file is the same one: device, inode, size, modification and
// change times, and the renderer's own program the same build.
constexpr size_t kRemembered = 64;

fs::path probes_file() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path dir;
  if (cache && *cache == '/')
    dir = cache;
  else if (home && *home == '/')
    dir = fs::path(home) / ".cache";
  else
    return {};
  return dir / "vrn-fx-render" / "probes.json";
}

std::string identity(const struct stat& st) {
  auto ns = [](const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  auto of = [&](const struct stat& f) {
    return std::to_string(f.st_dev) + ":" + std::to_string(f.st_ino) + ":" + std::to_string(f.st_size) + ":" +
           ns(f.st_mtim) + ":" + ns(f.st_ctim);
  };
  // What another build of the renderer found may mean something else.
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return "";
  return of(st) + "|" + of(self);
}

Json remembered_list() {
  const fs::path file = probes_file();
  if (file.empty()) return Json::array();
  auto text = peer::read_file(file);
  Json list = text ? Json::parse(*text, nullptr, false) : Json();
  return list.is_array() ? list : Json::array();
}

std::optional<Clip> remembered(const std::string& key, const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (const auto& e : remembered_list()) {
    if (!e.is_object() || e.value("path", "") != key || e.value("id", "") != id) continue;
    try {
      Clip c;
      c.width = e.at("width").get<int>();
      c.height = e.at("height").get<int>();
      c.num = e.at("num").get<long long>();
      c.den = e.at("den").get<long long>();
      c.frames = e.at("frames").get<long long>();
      c.audio = e.at("audio").get<bool>();
      c.retimed = e.at("retimed").get<bool>();
      c.lead = e.at("lead").get<double>();
      c.sound_lead = e.at("sound_lead").get<double>();
      if (c.width <= 0 || c.height <= 0 || c.num <= 0 || c.den <= 0 || c.frames <= 0) return std::nullopt;
      return c;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Runs that probe at once may each write the list: the last one's stands,
// whole; the others' entries are probed again another time.
void remember(const std::string& key, const Clip& c, const std::string& id) {
  const fs::path file = probes_file();
  if (file.empty() || id.empty()) return;
  Json list = Json::array();
  list.push_back({{"path", key},
                  {"id", id},
                  {"width", c.width},
                  {"height", c.height},
                  {"num", c.num},
                  {"den", c.den},
                  {"frames", c.frames},
                  {"audio", c.audio},
                  {"retimed", c.retimed},
                  {"lead", c.lead},
                  {"sound_lead", c.sound_lead}});
  for (const auto& e : remembered_list())
    if (list.size() < kRemembered && e.is_object() && (e.value("path", "") != key || e.value("id", "") != id))
      list.push_back(e);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  (void)peer::write_file_atomic(file, list.dump());
}

}  // namespace

std::vector<F> frame_numbered(const Clip& c) {
  if (!c.retimed) return {{"settb", "expr=" + c.tb()}, {"setpts", "N"}};
  return {{"fps", "fps=" + c.rate()},
          {"settb", "expr=" + c.tb()},
          {"setpts", "N"},
          {"tpad", "stop=-1:stop_mode=clone"},
          {"trim", "end_frame=" + std::to_string(c.frames)}};
}

std::string filter_chain_text(const std::vector<F>& fs) {
  std::string t;
  for (const auto& f : fs) t += (t.empty() ? "" : ",") + f.name + (f.args.empty() ? "" : "=" + f.args);
  return t;
}

Clip probe_clip(const std::string& path) {
  Clip c;
  c.path = path;
  c.name = file_name(path);
  const std::string head = "não consegui ler o clipe " + c.name + ": ";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES) die(head + "sem permissão para abrir o arquivo.");
    die(head + "o arquivo não existe.");
  }
  if (S_ISDIR(st.st_mode)) die(head + "é uma pasta, não um vídeo.");
  if (::access(path.c_str(), R_OK) != 0) die(head + "sem permissão para abrir o arquivo.");
  const std::string id = identity(st);
  std::error_code ec;
  const std::string key = fs::absolute(path, ec).lexically_normal().string();
  if (auto known = remembered(key, id)) {
    known->path = path;
    known->name = c.name;
    return *known;
  }
  // One pass over the packets, without decoding: a video packet is a frame
  // (those an edit list drops are not), and their times give how long the
  // picture really lasts.
  auto r = peer::run({"ffprobe", "-v", "error", "-show_entries",
                      "stream=index,codec_type,width,height,r_frame_rate,start_time:stream_tags=rotate:"
                      "stream_side_data=rotation:format=start_time:packet=stream_index,pts_time,duration_time,flags",
                      "-of", "compact", path});
  if (r.code < 0) die("não consegui rodar o ffprobe.");
  if (r.code != 0) die(head + "o arquivo não é um vídeo que eu consiga ler.");
  struct Packet {
    long long stream;
    double from, to;
  };
  std::vector<Packet> packets;
  std::optional<std::map<std::string, std::string>> video;
  long long sound_index = -1;  // the first sound stream, the one renders carry
  double file_start = 0;
  bool any = false;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    const std::string line = r.out.substr(at, nl - at);
    at = nl + 1;
    // "section|key=value|key=value..."
    std::map<std::string, std::string> kv;
    size_t bar = line.find('|');
    const std::string section = line.substr(0, bar);
    while (bar != std::string::npos) {
      size_t next = line.find('|', bar + 1);
      std::string item = line.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
      size_t eq = item.find('=');
      if (eq != std::string::npos) kv.emplace(item.substr(0, eq), item.substr(eq + 1));
      bar = next;
    }
    if (section == "packet") {
      if (kv["flags"].find('D') != std::string::npos) continue;
      char* end = nullptr;
      const double pts = std::strtod(kv["pts_time"].c_str(), &end);
      const bool timed = end != kv["pts_time"].c_str() && std::isfinite(pts);
      const double dur = std::atof(kv["duration_time"].c_str());
      packets.push_back({std::atoll(kv["stream_index"].c_str()), timed ? pts : NAN,
                         timed ? pts + (std::isfinite(dur) && dur > 0 ? dur : 0) : NAN});
    } else if (section == "stream") {
      any = true;
      if (kv["codec_type"] == "video" && !video) video = kv;
      if (kv["codec_type"] == "audio" && !c.audio) {
        c.audio = true;
        sound_index = std::atoll(kv["index"].c_str());
      }
    } else if (section == "format") {
      file_start = std::atof(kv["start_time"].c_str());
    }
  }
  if (!any) die(head + "o arquivo não é um vídeo que eu consiga ler.");
  if (!video) die(head + "o arquivo não tem imagem.");
  std::map<std::string, std::string>& v = *video;
  c.width = std::atoi(v["width"].c_str());
  c.height = std::atoi(v["height"].c_str());
  // A phone that was held upright tags its picture to be turned; ffmpeg
  // hands the frames over turned, at the size they are shown.
  const std::string turn = v.count("rotation") ? v["rotation"] : v["tag:rotate"];
  const long long quarter = std::llabs(std::llround(std::atof(turn.c_str()) / 90.0)) % 2;
  if (quarter == 1) std::swap(c.width, c.height);
  const std::string rate = v["r_frame_rate"];
  auto slash = rate.find('/');
  c.num = std::atoll(rate.substr(0, slash).c_str());
  c.den = slash == std::string::npos ? 1 : std::atoll(rate.substr(slash + 1).c_str());
  if (c.num <= 0 || c.den <= 0) c.num = 25, c.den = 1;
  const long long index = std::atoll(v["index"].c_str());
  double first = INFINITY, last = -INFINITY, sound = INFINITY;
  for (const auto& p : packets) {
    if (p.stream != index) {
      if (p.stream == sound_index && std::isfinite(p.from)) sound = std::min(sound, p.from);
      continue;
    }
    ++c.frames;
    if (std::isfinite(p.from)) {
      first = std::min(first, p.from);
      last = std::max(last, p.to);
    }
  }
  if (c.width <= 0 || c.height <= 0 || c.frames <= 0) die(head + "o vídeo não tem quadros.");
  if (std::isfinite(first)) c.lead = std::max(0.0, first - file_start);
  if (std::isfinite(sound)) c.sound_lead = std::max(0.0, sound - file_start);
  retime(c, std::isfinite(first) && last > first ? last - first : 0);
  remember(key, c, id);
  return c;
}

}  // namespace fxp
