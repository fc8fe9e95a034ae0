#include "peerlib_clip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace peer {

namespace {

using Fields = std::map<std::string, std::string>;

// One line of ffprobe's compact output, "section|key=value|key=value...",
// with "\|", "\\" and "\n" as it escapes them inside a value.
std::string split_line(const std::string& line, Fields& kv) {
  std::vector<std::string> items(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      items.back() += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else if (c == '|') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  for (size_t k = 1; k < items.size(); ++k) {
    const size_t eq = items[k].find('=');
    // A later section's key (a side data entry's) does not hide the stream's.
    if (eq != std::string::npos) kv.emplace(items[k].substr(0, eq), items[k].substr(eq + 1));
  }
  return items[0];
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A tag of a stream or of the file, its key in any case ("tag:TIMECODE").
std::string tag(const Fields& kv, const std::string& key) {
  for (const auto& [k, v] : kv)
    if (k.size() > 4 && k.compare(0, 4, "tag:") == 0 && lower(k.substr(4)) == key) return v;
  return "";
}

// A phone's model: "model" (an old QuickTime tag) or one ending in ".model"
// (com.apple.quicktime.model, com.android.model).
std::string model_tag(const Fields& kv) {
  for (const auto& [k, v] : kv) {
    if (k.size() <= 4 || k.compare(0, 4, "tag:") != 0 || v.empty()) continue;
    const std::string key = lower(k.substr(4));
    if (key == "model" || (key.size() > 6 && key.compare(key.size() - 6, 6, ".model") == 0)) return v;
  }
  return "";
}

bool parse_integer(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

double parse_number(const std::string& s, double fallback) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end != s.c_str() && std::isfinite(v) ? v : fallback;
}

// "n/d" with both positive.
bool parse_rate(const std::string& s, long long& num, long long& den) {
  const auto slash = s.find('/');
  long long n = 0, d = 0;
  if (slash == std::string::npos || !parse_integer(s.substr(0, slash), n) || !parse_integer(s.substr(slash + 1), d))
    return false;
  if (n <= 0 || d <= 0) return false;
  num = n, den = d;
  return true;
}

// A stated rate a camera could have written (up to 240 fps) is the clip's,
// however sparse its frames come: a screen recording, a camera that dropped
// frames in the dark or a clip thinned by a filter is read on that rate's
// grid, each frame held until the next, as the editing hosts conform it.
// A rate above it is a container's clock (WebM's 1000/1, 90000/1), which
// says nothing of when the frames were captured.
bool container_clock(double fps) { return fps > 240; }

// The rates screens and cameras capture at, lowest first, a whole rate
// before its NTSC kin a thousandth below it.
constexpr long long kCaptureRates[][2] = {{24, 1}, {24000, 1001}, {25, 1}, {30, 1},    {30000, 1001},
                                          {50, 1}, {60, 1},       {60000, 1001}, {120, 1}};

// Where frames taken on the grid of `fps` fall within its steps: the
// narrowest share of a step that holds all of them but one in fifty (a
// frame a stall stamped late), and where that share begins. A capture's
// clock stamps each frame some milliseconds after the step it was taken in
// began, never into the next one; times on another grid spread over the
// whole step.
struct GridFit {
  double width = 1, begin = 0;
};
GridFit grid_fit(const std::vector<double>& times, double fps) {
  std::vector<double> at;
  at.reserve(times.size());
  for (double t : times) at.push_back(t * fps - std::floor(t * fps));
  std::sort(at.begin(), at.end());
  const size_t n = at.size(), held = n - n / 50;
  GridFit fit;
  for (size_t i = 0; i < n; ++i) {
    const size_t j = i + held - 1;
    const double width = (j < n ? at[j] : at[j - n] + 1) - at[i];
    if (width < fit.width) fit = {width, at[i]};
  }
  return fit;
}

// The step of the grid of `fps` that a picture at t (seconds from the
// first) lies in.
long long step_of(double t, double fps, double phase) { return (long long)std::floor(t * fps + phase); }

// How many pictures share their step with the next one: a render shows the
// later one of them.
long long sharing(const std::vector<double>& times, double fps, double phase) {
  long long shared = 0;
  for (size_t k = 1; k < times.size(); ++k) shared += step_of(times[k - 1], fps, phase) == step_of(times[k], fps, phase);
  return shared;
}

// How likely it is (its log10) that n pictures
// taken at random moments gather on some grid's steps as closely as into a
// share `width` wide, all but one in fifty: n times the chance that, from
// one picture on, the others but those fall within the share.
double chance_log10(size_t n, double width) {
  if (n < 2 || width >= 1) return 0;
  const size_t k = n / 50, m = n - 1;
  double sum = 0;
  for (size_t j = m - k; j <= m; ++j)
    sum += std::exp(std::lgamma(double(m) + 1) - std::lgamma(double(j) + 1) - std::lgamma(double(m - j) + 1) +
                    double(j) * std::log(width) + (j < m ? double(m - j) * std::log1p(-width) : 0.0));
  return std::min(0.0, std::log10(double(n) * sum));
}

// The rate pictures on a container's clock (or with no rate) are read at,
// and the phase that puts picture k in the step floor(t_k * fps + phase)
// counting from the first picture's.
//
// Pictures a camera or a screen recorder took sit on the grid of the rate
// it captured at, each stamped some milliseconds after its step began: one
// picture a step (all but one in fifty, a stall), gathered in at most three
// quarters of the step, and narrower than pictures at random moments would
// gather into on any of the common rates (one in a thousand). A browser's
// pictures come to a rhythm of their own (its timers, its screen's refresh)
// that spreads them over more of every grid's steps. (A clip whose pictures
// sit closer to a grid than that states its rate: ffprobe finds it.) Of the rates they so
// sit on, the one they gather closest on: a whole rate rather than its NTSC
// kin unless they sit clearly closer on that one's grid (over a long clip
// the two drift a frame apart), and a rate above 60 only where they sit
// clearly closer on it. The phase centres the share they fill in the step.
//
// Pictures that sit on no such grid (a browser's recording, its pictures
// taken when a page drew them, some of them a few milliseconds apart) are
// read at a whole rate a browser records at, whatever their stamps' noise
// happens to fit: 60 when they come faster than 40 a second, else 30, so
// that recordings made the same way read alike; the phase keeps the most
// pictures in steps of their own, the share they gather in centred in the
// step when that keeps as many (a capture's pictures stamped up to most of
// a step late each stay in the step they were taken in).
double capture_rate(Clip& c, const std::vector<double>& times) {
  constexpr double kNarrow = 0.75;
  constexpr double kRates = double(std::size(kCaptureRates));
  const long long strays = (long long)times.size() / 50;
  const long long(*chosen)[2] = nullptr;
  GridFit best;
  double best_phase = 0.5;
  for (const auto& r : kCaptureRates) {
    const double fps = double(r[0]) / double(r[1]);
    const GridFit fit = grid_fit(times, fps);
    double phase = (1 - fit.width) / 2 - fit.begin;
    phase -= std::floor(phase);
    const bool sits = fit.width <= kNarrow && sharing(times, fps, phase) <= strays &&
                      chance_log10(times.size(), fit.width) + std::log10(kRates) < -3;
    if (!sits) continue;
    const bool kin = chosen && r[1] == 1001 && (*chosen)[1] == 1 && r[0] == (*chosen)[0] * 1000;
    const double margin = kin ? 0.05 : r[0] > 61 * r[1] ? 0.1 : 0;
    if (!chosen || fit.width < best.width - margin) chosen = &r, best = fit, best_phase = phase;
  }
  if (chosen) {
    c.num = (*chosen)[0], c.den = (*chosen)[1];
    return best_phase;
  }
  std::vector<double> gaps;
  for (size_t k = 1; k < times.size(); ++k) gaps.push_back(times[k] - times[k - 1]);
  std::sort(gaps.begin(), gaps.end());
  const bool fast = !gaps.empty() && gaps[gaps.size() / 2] < 1.0 / 40;
  c.num = fast ? 60 : 30, c.den = 1;
  const GridFit fit = grid_fit(times, c.fps());
  double centred = (1 - fit.width) / 2 - fit.begin;
  centred -= std::floor(centred);
  auto away = [&](double p) { return std::min(std::abs(p - centred), 1 - std::abs(p - centred)); };
  double phase = centred;
  const long long at_centre = sharing(times, c.fps(), centred);
  long long fewest = at_centre;
  for (int i = 0; i < 64; ++i) {
    const double p = (i + 0.5) / 64;
    const long long shared = sharing(times, c.fps(), p);
    if (shared < fewest || (shared == fewest && shared < at_centre && away(p) < away(phase))) fewest = shared, phase = p;
  }
  return phase;
}

// ---- What was read, kept for the next runs --------------------------------------
// A peer that runs once for every thumbnail or preview would otherwise start
// ffprobe, and pass over the packets, each time. An entry holds as long as
// the file is the same one (device, inode, size, modification and change
// times) and the peer's own program the same build: another build may read
// clips otherwise.
constexpr size_t kRemembered = 64;

fs::path remembered_file(const std::string& folder) {
  if (folder.empty()) return {};
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path dir;
  if (cache && *cache == '/')
    dir = cache;
  else if (home && *home == '/')
    dir = fs::path(home) / ".cache";
  else
    return {};
  return dir / folder / "probes.json";
}

std::string identity(const struct stat& st) {
  auto ns = [](const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  auto of = [&](const struct stat& f) {
    return std::to_string(f.st_dev) + ":" + std::to_string(f.st_ino) + ":" + std::to_string(f.st_size) + ":" +
           ns(f.st_mtim) + ":" + ns(f.st_ctim);
  };
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return "";
  return of(st) + "|" + of(self);
}

Json remembered_list(const fs::path& file) {
  if (file.empty()) return Json::array();
  auto text = read_file(file);
  Json list = text ? Json::parse(*text, nullptr, false) : Json();
  return list.is_array() ? list : Json::array();
}

Json to_json(const Clip& c) {
  return {{"width", c.width},
          {"height", c.height},
          {"codedWidth", c.coded_width},
          {"codedHeight", c.coded_height},
          {"rotation", c.rotation},
          {"num", c.num},
          {"den", c.den},
          {"frames", c.frames},
          {"times", c.times},
          {"lead", c.lead},
          {"start", c.start},
          {"codec", c.codec},
          {"timecode", c.timecode},
          {"camera", c.camera},
          {"audioChannels", c.audio_channels},
          {"audioRate", c.audio_rate},
          {"soundLead", c.sound_lead},
          {"held", c.held},
          {"phase", c.phase},
          {"shots", c.shots},
          {"unstamped", c.unstamped}};
}

std::optional<Clip> from_json(const Json& e) {
  try {
    Clip c;
    c.width = e.at("width").get<int>();
    c.height = e.at("height").get<int>();
    c.coded_width = e.at("codedWidth").get<int>();
    c.coded_height = e.at("codedHeight").get<int>();
    c.rotation = e.at("rotation").get<int>();
    c.num = e.at("num").get<long long>();
    c.den = e.at("den").get<long long>();
    c.frames = e.at("frames").get<long long>();
    c.times = e.at("times").get<std::vector<double>>();
    c.lead = e.at("lead").get<double>();
    c.start = e.at("start").get<double>();
    c.codec = e.at("codec").get<std::string>();
    c.timecode = e.at("timecode").get<std::string>();
    c.camera = e.at("camera").get<std::string>();
    c.audio_channels = e.at("audioChannels").get<int>();
    c.audio_rate = e.at("audioRate").get<int>();
    c.sound_lead = e.at("soundLead").get<double>();
    c.held = e.at("held").get<bool>();
    c.phase = e.at("phase").get<double>();
    c.shots = e.at("shots").get<std::vector<double>>();
    c.unstamped = e.at("unstamped").get<long long>();
    c.counted = true;
    if (c.width <= 0 || c.height <= 0 || c.num <= 0 || c.den <= 0 || c.frames <= 0) return std::nullopt;
    if (!c.times.empty() && (long long)c.times.size() != c.frames + 1) return std::nullopt;
    if (c.held != (c.shots.size() > 1)) return std::nullopt;
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Clip> remembered(const fs::path& file, const std::string& key, const std::string& id) {
  if (file.empty() || id.empty()) return std::nullopt;
  for (const auto& e : remembered_list(file))
    if (e.is_object() && e.value("path", "") == key && e.value("id", "") == id && e.contains("clip"))
      return from_json(e["clip"]);
  return std::nullopt;
}

// Runs that read at once may each write the list: the last one's stands,
// whole; the others' entries are read again another time.
void remember(const fs::path& file, const std::string& key, const std::string& id, const Clip& c) {
  if (file.empty() || id.empty()) return;
  Json list = Json::array();
  list.push_back({{"path", key}, {"id", id}, {"clip", to_json(c)}});
  for (const auto& e : remembered_list(file))
    if (list.size() < kRemembered && e.is_object() && (e.value("path", "") != key || e.value("id", "") != id))
      list.push_back(e);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  (void)write_file_atomic(file, list.dump());
}

// ---- Reading ----------------------------------------------------------------------

struct Packet {
  bool timed = false;
  long long pts = 0, duration = 0;
};

// What one ffprobe run found; fault set when it is no clip.
std::optional<Clip> probe(const std::string& path, bool count, const fs::path& cwd, ClipFault& fault) {
  std::string entries =
      "stream=index,codec_type,codec_name,width,height,r_frame_rate,avg_frame_rate,time_base,start_time,nb_frames,"
      "channels,sample_rate:stream_tags:stream_side_data=rotation:stream_disposition=attached_pic:"
      "format=start_time:format_tags";
  if (count) entries += ":packet=stream_index,pts,duration,flags";
  SpawnOpts opts;
  opts.cwd = cwd;
  auto r = run({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "compact", ffmpeg_path(path)}, opts);
  fault = ClipFault::no_ffprobe;
  if (r.code < 0) return std::nullopt;
  fault = ClipFault::not_video;
  if (r.code != 0) return std::nullopt;

  std::vector<Fields> streams;
  Fields format;
  // The packets of each stream, in the file's order.
  std::map<long long, std::vector<Packet>> packets;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    Fields kv;
    const std::string section = split_line(r.out.substr(at, nl - at), kv);
    at = nl + 1;
    if (section == "packet") {
      // What an edit list drops is decoded only to be thrown away.
      if (kv["flags"].find('D') != std::string::npos) continue;
      long long stream = 0;
      if (!parse_integer(kv["stream_index"], stream)) continue;
      Packet p;
      p.timed = parse_integer(kv["pts"], p.pts);
      if (!parse_integer(kv["duration"], p.duration) || p.duration < 0) p.duration = 0;
      packets[stream].push_back(p);
    } else if (section == "stream") {
      streams.push_back(std::move(kv));
    } else if (section == "format") {
      format = std::move(kv);
    }
  }
  if (streams.empty()) return std::nullopt;
  const Fields* video = nullptr;
  const Fields* sound = nullptr;
  for (const auto& s : streams) {
    const std::string type = s.count("codec_type") ? s.at("codec_type") : "";
    // A cover picture is no picture of the clip.
    if (type == "video" && !video && (s.count("disposition:attached_pic") ? s.at("disposition:attached_pic") : "0") != "1")
      video = &s;
    if (type == "audio" && !sound) sound = &s;
  }
  fault = ClipFault::no_picture;
  if (!video) return std::nullopt;
  Fields v = *video;

  Clip c;
  c.path = path;
  long long w = 0, h = 0;
  parse_integer(v["width"], w);
  parse_integer(v["height"], h);
  c.coded_width = int(w), c.coded_height = int(h);
  // The display matrix (its turn counted the other way round), else the
  // older tag.
  double turn = 0;
  if (v.count("rotation"))
    turn = -parse_number(v["rotation"], 0);
  else if (!tag(v, "rotate").empty())
    turn = parse_number(tag(v, "rotate"), 0);
  c.rotation = int(((std::llround(turn / 90.0) % 4) + 4) % 4) * 90;
  c.width = c.coded_width, c.height = c.coded_height;
  if (c.rotation % 180 == 90) std::swap(c.width, c.height);
  c.codec = v["codec_name"];
  c.timecode = tag(v, "timecode");
  for (const auto& s : streams)
    if (c.timecode.empty()) c.timecode = tag(s, "timecode");
  if (c.timecode.empty()) c.timecode = tag(format, "timecode");
  c.camera = model_tag(format);
  if (c.camera.empty()) c.camera = model_tag(v);
  const double file_start = parse_number(format["start_time"], 0);
  if (sound) {
    Fields a = *sound;
    long long channels = 0, rate = 0;
    parse_integer(a["channels"], channels);
    parse_integer(a["sample_rate"], rate);
    c.audio_channels = std::max(1, int(channels));
    c.audio_rate = int(rate);
    double first = parse_number(a["start_time"], file_start);
    long long index = -1;
    long long tn = 0, td = 0;
    if (parse_integer(a["index"], index) && parse_rate(a["time_base"], tn, td) && packets.count(index)) {
      long long lowest = 0;
      bool any = false;
      for (const auto& p : packets[index])
        if (p.timed) lowest = any ? std::min(lowest, p.pts) : p.pts, any = true;
      if (any) first = double(lowest) * double(tn) / double(td);
    }
    c.sound_lead = std::max(0.0, first - file_start);
  }
  const bool has_rate =
      parse_rate(v["r_frame_rate"], c.num, c.den) || parse_rate(v["avg_frame_rate"], c.num, c.den);
  long long container_count = 0;
  parse_integer(v["nb_frames"], container_count);
  c.start = parse_number(v["start_time"], file_start);
  c.lead = std::max(0.0, c.start - file_start);

  long long index = -1;
  parse_integer(v["index"], index);
  if (count) {
    c.counted = true;
    const auto& own = packets[index];
    c.frames = (long long)own.size();
    long long tn = 0, td = 0;
    const bool based = parse_rate(v["time_base"], tn, td);
    // Multiplied before it is divided, a time that is a whole number of
    // seconds comes out whole.
    auto seconds = [&](long long t) { return double(t) * double(tn) / double(td); };
    std::vector<long long> pts;
    long long end = 0;
    for (const auto& p : own)
      if (p.timed) {
        end = pts.empty() ? p.pts + p.duration : std::max(end, p.pts + p.duration);
        pts.push_back(p.pts);
      }
    std::sort(pts.begin(), pts.end());
    const size_t untimed = own.size() - pts.size();
    if (based && !pts.empty() && untimed > 0 && has_rate) {
      // A cut by stream copy that kept its pictures before zero (Matroska
      // with -avoid_negative_ts disabled) carries them without a time: they
      // are the clip's first, a frame apart at its rate, before the first
      // one that has a time.
      c.start = seconds(pts.front()) - double(untimed) / c.fps();
      c.lead = std::max(0.0, c.start - file_start);
      c.unstamped = (long long)untimed;
    } else if (based && !pts.empty()) {
      c.start = seconds(pts.front());
      c.lead = std::max(0.0, c.start - file_start);
      std::vector<double> times;
      for (long long p : pts) times.push_back(seconds(p - pts.front()));
      // The last frame lasts as its packet says, else as long as the one
      // before it.
      double last = seconds(end - pts.front());
      if (last <= times.back() && times.size() > 1) last = 2 * times.back() - times[times.size() - 2];
      if (last > 0 && times.size() > 1) {
        bool regular = true;
        const bool clock = !has_rate || container_clock(c.fps());
        long long steps = 0;
        if (clock) {
          // Each picture lies in the step of the grid it was taken in, and
          // the last one lasts to its step's end, or for as long as its
          // packet says when that is more: a clock's packets may last one
          // tick of it (a WebM's last ones a millisecond each), no picture
          // of the capture.
          c.phase = capture_rate(c, times);
          for (size_t k = 0; k < times.size(); ++k) {
            steps = step_of(times[k], c.fps(), c.phase);
            regular = regular && steps == (long long)k;
          }
          last = double(std::max(steps + 1, std::llround(seconds(end - pts.front()) * c.fps()))) / c.fps();
        }
        // Frames one a step, each close enough to its step's start that a
        // seek by its number finds it, keep the rate.
        const double frame = 1 / c.fps();
        regular = regular && std::abs(last - double(times.size()) * frame) < frame / 4;
        for (size_t k = 0; regular && k < times.size(); ++k)
          regular = std::abs(times[k] - double(k) * frame) < frame / 4;
        times.push_back(last);
        if (regular) {
          c.phase = 0.5;
        } else if (clock) {
          c.held = true;
          c.frames = std::llround(last * c.fps());
          c.shots = std::move(times);
        } else {
          c.times = std::move(times);
        }
      }
    }
  } else {
    c.frames = container_count;
  }
  fault = ClipFault::no_size;
  if (c.width <= 0 || c.height <= 0) return std::nullopt;
  // A quick look at a clip that may not keep its rate is counted all the
  // same, as only the packets tell: its mean rate is not its rate, its
  // container gives no count to take a mean from (Matroska gives its stated
  // rate for the mean, however sparse the frames), or it states no rate a
  // camera writes, which the capture's own replaces.
  long long an = 0, ad = 0;
  if (!count && (!has_rate || container_count <= 0 || container_clock(c.fps()) ||
                 (parse_rate(v["avg_frame_rate"], an, ad) && std::abs(double(an) / double(ad) - c.fps()) > 0.01 * c.fps())))
    return probe(path, true, cwd, fault);
  fault = ClipFault::no_rate;
  if (c.num <= 0 || c.den <= 0) return std::nullopt;
  fault = ClipFault::no_frames;
  if (count && c.frames <= 0) return std::nullopt;
  fault = ClipFault::none;
  return c;
}

}  // namespace

double Clip::time_of(long long f) const {
  if (!variable()) return fps() > 0 ? double(f) / fps() : 0.0;
  return times[size_t(std::clamp(f, 0LL, (long long)times.size() - 1))];
}

long long Clip::frame_at(double t) const {
  const long long last = std::max(0LL, frames - 1);
  if (!variable()) return std::clamp((long long)std::floor(t * fps() + 1e-6), 0LL, last);
  // A time read back from a rounded decimal still names its frame.
  const auto it = std::upper_bound(times.begin(), times.begin() + (long long)times.size() - 1, t + 1e-6);
  return std::clamp((long long)(it - times.begin()) - 1, 0LL, last);
}

namespace {

// Seconds as a filter's option, to the microsecond.
std::string secs(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// "PTS+<s>/TB" or "PTS-<s>/TB": a time stamp moved by s seconds.
std::string moved(double s) { return std::string("PTS") + (s < 0 ? "-" : "+") + secs(std::abs(s)) + "/TB"; }

}  // namespace

std::string chain_text(const std::vector<Step>& steps) {
  std::string text;
  for (const auto& [name, options] : steps) text += (text.empty() ? "" : ",") + name + (options.empty() ? "" : "=" + options);
  return text;
}

long long Clip::left_out() const {
  if (held) return sharing(std::vector<double>(shots.begin(), shots.end() - 1), fps(), phase);
  if (variable()) return sharing(std::vector<double>(times.begin(), times.end() - 1), fps(), 0.5);
  return 0;
}

double Clip::seek_for(long long f) const {
  if (f <= 0 || unstamped > 0) return 0;
  if (held) {
    // The picture on screen at step f: the last one whose step it is at or
    // after.
    long long shown = 0;
    for (long long k = 1; k + 1 < (long long)shots.size() && step_of(shots[size_t(k)], fps(), phase) <= f; ++k) shown = k;
    return shown > 0 ? lead + (shots[size_t(shown - 1)] + shots[size_t(shown)]) / 2 : 0.0;
  }
  if (variable()) return lead + (time_of(f - 1) + time_of(f)) / 2;
  return lead + (double(f) - 0.5) / fps();
}

std::vector<Step> Clip::grid_steps(long long from) const {
  if (!held) return {};
  // ffmpeg hands the frames over counted from the file's start, less the
  // input's seek: moved by the seek less the origin, each picture's time
  // is its time from the first picture's step. In microseconds, so that
  // the shift is not rounded to a clock's tick. The fps filter stamps each
  // step by its number, so a later start is the step's own number; the
  // last picture is held to the clip's end (its packet may last a
  // millisecond).
  std::vector<Step> steps{{"settb", "AVTB"},
                          {"setpts", moved(seek_for(from) - origin())},
                          {"fps", "fps=" + rate() + ":round=down:eof_action=pass"}};
  if (from > 0) steps.insert(steps.end(), {{"trim", "start_pts=" + std::to_string(from)}, {"setpts", "PTS-STARTPTS"}});
  steps.insert(steps.end(), {{"tpad", "stop=-1:stop_mode=clone"}, {"trim", "end_frame=" + std::to_string(frames - from)}});
  return steps;
}

std::vector<Step> Clip::picture_steps(long long from) const {
  if (held) return grid_steps(from);
  if (variable()) return {{"setpts", "PTS-STARTPTS"}};
  std::vector<Step> steps;
  if (from > 0 && seek_for(from) <= 0) steps.push_back({"trim", "start_frame=" + std::to_string(from)});
  steps.insert(steps.end(), {{"settb", "expr=" + std::to_string(den) + "/" + std::to_string(num)}, {"setpts", "N"}});
  return steps;
}

std::vector<Step> Clip::sound_steps(double from, double length, double seek) const {
  if (!audio()) return {};
  // Where the output's time 0 lies among the times ffmpeg hands the sound
  // over at: every sample keeps its moment from there, the ones before it
  // cut, and silence fills the start where the sound begins later.
  const double zero = origin() + from - seek;
  std::vector<Step> steps;
  std::string cut;
  if (zero > 0) cut = "start=" + secs(zero);
  if (length > 0) cut += (cut.empty() ? "" : ":") + std::string("end=") + secs(zero + length);
  if (!cut.empty()) steps.push_back({"atrim", cut});
  steps.push_back({"asetpts", moved(-zero)});
  steps.push_back({"aresample", "first_pts=0"});
  if (length > 0) steps.insert(steps.end(), {{"apad", "whole_dur=" + secs(length)}, {"atrim", "end=" + secs(length)}});
  return steps;
}

std::string clip_fault_words(ClipFault fault) {
  switch (fault) {
    case ClipFault::none: return "";
    case ClipFault::missing: return "o arquivo não existe";
    case ClipFault::denied: return "sem permissão para abrir o arquivo";
    case ClipFault::folder: return "é uma pasta, não um vídeo";
    case ClipFault::no_ffprobe: return "não consegui rodar o ffprobe";
    case ClipFault::not_video: return "o arquivo não é um vídeo que eu consiga ler";
    case ClipFault::no_picture: return "o arquivo não tem imagem";
    case ClipFault::no_size: return "o vídeo não diz o tamanho da imagem";
    case ClipFault::no_rate: return "o vídeo não diz a sua taxa de quadros";
    case ClipFault::no_frames: return "o vídeo não tem quadros";
  }
  return "";
}

std::string ffmpeg_path(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return "file:" + (ec ? path : abs.lexically_normal().string());
}

namespace {

// "3,2 s", as the user reads a length.
std::string seconds_words(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  std::string t = buf;
  std::replace(t.begin(), t.end(), '.', ',');
  return t;
}

// The first picture stream ffprobe finds in a written file, with the file's
// own length as "format_duration"; none when it does not open, an empty
// object when it has no picture.
std::optional<Json> written_picture(const std::string& path, bool count) {
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  if (count) argv.push_back("-count_packets");
  argv.insert(argv.end(), {"-show_entries",
                           "stream=index,codec_type,nb_frames,nb_read_packets,start_time:stream_disposition=attached_pic:"
                           "format=duration",
                           "-of", "json", ffmpeg_path(path)});
  const auto r = run(argv);
  if (r.code != 0) return std::nullopt;
  Json j = Json::parse(r.out, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& s : j.value("streams", Json::array())) {
    if (!s.is_object() || s.value("codec_type", "") != "video") continue;
    if (s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1) continue;
    Json picture = s;
    picture["format_duration"] = j.contains("format") ? j["format"].value("duration", "") : "";
    return picture;
  }
  return Json::object();
}

// How long a written picture lasts: from its first frame to the end of the
// one shown last (its stream's own duration leaves out the last gap of a
// movie whose frames come out of order). Only its last seconds are read.
double written_length(const std::string& path, const Json& picture) {
  const double file = parse_number(picture.value("format_duration", ""), 0);
  const double start = parse_number(picture.value("start_time", ""), 0);
  const auto r = run({"ffprobe", "-v", "error", "-select_streams", std::to_string(picture.value("index", 0)),
                      "-read_intervals", std::to_string(std::max(0.0, file - 5)) + "%", "-show_entries",
                      "packet=pts_time,duration_time", "-of", "csv=p=0", ffmpeg_path(path)});
  if (r.code != 0) return -1;
  double end = -1;
  for (size_t at = 0, nl; at < r.out.size(); at = nl + 1) {
    nl = r.out.find('\n', at);
    if (nl == std::string::npos) nl = r.out.size();
    const std::string row = r.out.substr(at, nl - at);
    const size_t comma = row.find(',');
    const double pts = parse_number(row.substr(0, comma), -1);
    if (pts < 0) continue;
    end = std::max(end, pts + (comma == std::string::npos ? 0 : std::max(0.0, parse_number(row.substr(comma + 1), 0))));
  }
  return end < 0 ? -1 : end - start;
}

}  // namespace

std::string written_fault(const std::string& path, const Written& expected, const std::string& ffmpeg_err) {
  // ffmpeg says so and still exits 0: a movie without its index (a MOV
  // without its sample tables) opens nowhere.
  for (const char* unfinished : {"Error writing trailer", "Error closing file"})
    if (ffmpeg_err.find(unfinished) != std::string::npos) return "o ffmpeg não terminou de gravar o arquivo";
  auto picture = written_picture(path, false);
  if (!picture) return "o arquivo gravado não abre";
  if (picture->empty()) return "o arquivo gravado não tem imagem";
  long long frames = 0;
  // A still opens with its one picture; only a movie's frames are counted
  // where its container does not say how many it holds.
  if (expected.frames == 1 && expected.seconds <= 0) return "";
  if (!parse_integer(picture->value("nb_frames", ""), frames)) {
    picture = written_picture(path, true);
    if (!picture || picture->empty() || !parse_integer(picture->value("nb_read_packets", ""), frames))
      return "o arquivo gravado não abre";
  }
  if (frames <= 0) return "o arquivo gravado não tem imagem";
  if (expected.frames > 0 && std::llabs(frames - expected.frames) > std::max(1LL, expected.frames / 100))
    return "o vídeo gravado ficou com " + std::to_string(frames) + " de " + std::to_string(expected.frames) + " quadros";
  if (expected.seconds > 0) {
    const double lasts = written_length(path, *picture);
    if (lasts < 0) return "o arquivo gravado não abre";
    if (std::abs(lasts - expected.seconds) > std::max(2 * expected.frame, expected.seconds / 100))
      return "o vídeo gravado ficou com " + seconds_words(lasts) + " de " + seconds_words(expected.seconds);
  }
  return "";
}

std::optional<Clip> read_clip(const std::string& path, const ClipReading& how, ClipFault* fault) {
  ClipFault dummy;
  ClipFault& why = fault ? *fault : dummy;
  // Said in the user's words before ffprobe is asked, whose own reason is an
  // English sentence about its demuxers.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = errno == EACCES || errno == EPERM ? ClipFault::denied : ClipFault::missing;
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    why = ClipFault::folder;
    return std::nullopt;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    why = ClipFault::denied;
    return std::nullopt;
  }
  const fs::path kept = remembered_file(how.cache);
  const std::string id = kept.empty() ? "" : identity(st);
  std::error_code ec;
  const std::string key = fs::absolute(path, ec).lexically_normal().string();
  if (auto known = remembered(kept, key, id)) {
    known->path = path;
    why = ClipFault::none;
    return known;
  }
  auto c = probe(path, how.count, how.cwd, why);
  if (c && c->counted) remember(kept, key, id, *c);
  return c;
}

}  // namespace peer
