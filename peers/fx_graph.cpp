// Parameters frame by frame, and the filter graph they are written into.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "fx_peer.h"

namespace fxp {

// Rounds to five decimals and cuts the trailing zeros: 2.50000 becomes 2.5, 3.00000 becomes 3.
// Infinity and NaN come out as 0.
std::string fmt(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  std::string s = buf;
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  // A tiny negative such as -0.000001 rounds to -0.00000, which the stripping leaves as -0.
  if (s == "-0") s = "0";
  return s;
}

// Halving, rounding and doubling gives the nearest even number, with a floor of 2; 5 goes up to 6,
// since lround takes 2.5 away from zero.
int even(double v) { return std::max(2, int(std::lround(v / 2.0)) * 2); }

// A negative alpha leaves the @ part off; anything above 1 is clamped.
std::string ffcolor(const std::string& rrggbb, double alpha) {
  std::string c = "0x" + rrggbb;
  if (alpha >= 0) c += "@" + fmt(std::clamp(alpha, 0.0, 1.0));
  return c;
}

double hash01(long long a, long long b, long long c) {
  unsigned long long x = 0x9E3779B97F4A7C15ull;
  for (long long v : {a, b, c}) {
    x ^= static_cast<unsigned long long>(v) + 0x9E3779B97F4A7C15ull + (x << 6) + (x >> 2);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
  }
  // The top 53 bits fit a double exactly, so the result stays in [0,1) and never rounds up to 1.
  return double(x >> 11) / double(1ull << 53);
}

// Builds expression text to be evaluated later, also within 0 to 1. Its numbers do not match those
// of hash01 for the same arguments.
std::string hash_expr(const std::string& a, const std::string& b, const std::string& c) {
  return "mod(abs(sin((" + a + ")*12.9898+(" + b + ")*78.233+(" + c + ")*37.719)*43758.5453),1)";
}

// ---- Timeline ------------------------------------------------------------------

std::optional<double> track_value(const Json& track, double f) {
  if (!track.is_object() || !track.contains("k") || !track["k"].is_array() || track["k"].empty()) return std::nullopt;
  const Json& k = track["k"];
  auto ok = [&](size_t i) { return k[i].is_array() && k[i].size() >= 2 && k[i][0].is_number() && k[i][1].is_number(); };
  // Every pair is checked before any is read: one bad key rejects the whole track.
  for (size_t i = 0; i < k.size(); ++i)
    if (!ok(i)) return std::nullopt;
  auto fr = [&](size_t i) { return k[i][0].get<double>(); };
  auto va = [&](size_t i) { return k[i][1].get<double>(); };
  // Outside the keys the value is held, not extrapolated. This also guarantees that the search
  // below stops at a valid segment.
  if (f <= fr(0)) return va(0);
  if (f >= fr(k.size() - 1)) return va(k.size() - 1);
  size_t i = 1;
  while (i < k.size() && f > fr(i)) ++i;
  double a = fr(i - 1), b = fr(i);
  double u = b > a ? (f - a) / (b - a) : 1;
  // Smoothstep on the position within the segment. With keys [0,10] and [10,20], frame 2.5 has u =
  // 0.25 and gives 12.5; eased, u is 0.15625 and the value 11.5625.
  if (track.value("ease", false)) u = u * u * (3 - 2 * u);
  return va(i - 1) + (va(i) - va(i - 1)) * u;
}

// Only tracks that track_value accepts are copied to keys_. expr relies on this when it indexes
// the pairs without checking them again.
Timeline::Timeline(Json params, long long frames) : p_(std::move(params)), frames_(std::max<long long>(1, frames)) {
  if (p_.contains("keys") && p_["keys"].is_object())
    for (auto& [id, track] : p_["keys"].items())
      if (track_value(track, 0)) keys_[id] = track;
  if (keys_.is_null()) keys_ = Json::object();
}

bool Timeline::keyed(const std::string& key) const { return keys_.contains(key); }

double Timeline::num(const std::string& key, double def) const {
  auto it = p_.find(key);
  if (it == p_.end() || !it->is_number()) return def;
  double v = it->get<double>();
  return std::isfinite(v) ? v : def;
}

// A keyed track wins over the plain number stored under the same key.
double Timeline::at(const std::string& key, long long n, double def) const {
  auto it = keys_.find(key);
  if (it != keys_.end())
    if (auto v = track_value(*it, double(n))) return *v;
  return num(key, def);
}

// Only a JSON true counts; 1 or "true" reads as off.
bool Timeline::on(const std::string& key) const {
  auto it = p_.find(key);
  return it != p_.end() && it->is_boolean() && it->get<bool>();
}

// Accepts exactly #RRGGBB and returns it without the #, the form ffcolor takes. The default is
// returned unchecked, so it must already have that form.
std::string Timeline::color(const std::string& key, const std::string& def) const {
  auto it = p_.find(key);
  if (it != p_.end() && it->is_string()) {
    std::string c = it->get<std::string>();
    if (c.size() == 7 && c[0] == '#' && c.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos)
      return c.substr(1);
  }
  return def;
}

// Tells whether the value leaves neutral on some frame. A keyed track is sampled at each whole
// frame of the clip, so keys past the end count only through the segment they shape.
bool Timeline::active(const std::string& key, double neutral, double def) const {
  if (!keyed(key)) return std::abs(num(key, def) - neutral) > 1e-9;
  for (long long n = 0; n < frames_; ++n)
    if (std::abs(at(key, n, def) - neutral) > 1e-9) return true;
  return false;
}

// Gives the same curve as at, but as expression text in var. Each capital V in map is replaced by
// the bracketed value, so map can use that letter for nothing else. A keyed result contains
// commas, and filter_text does not quote F::args, so the caller must.
std::string Timeline::expr(const std::string& key, double def, const std::string& map, const std::string& var) const {
  auto subst = [&](const std::string& v) {
    std::string out;
    for (char ch : map) {
      if (ch == 'V')
        out += "(" + v + ")";
      else
        out += ch;
    }
    return out;
  };
  auto it = keys_.find(key);
  if (it == keys_.end()) return subst(fmt(num(key, def)));
  // The track as a chain of segments, as the pages interpolate it.
  const Json& k = (*it)["k"];
  const bool ease = it->value("ease", false);
  // Built from the back: the innermost term is the last value, held after the last key, and each
  // round wraps an earlier segment around it. Keys [0,1] and [10,3] with var n end as
  // if(lte(n,0),1,if(lte(n,10),1+(2)*((n-0)/10),3)).
  std::string e = fmt(k[k.size() - 1][1].get<double>());
  for (size_t i = k.size() - 1; i >= 1; --i) {
    double a = k[i - 1][0].get<double>(), b = k[i][0].get<double>();
    double va = k[i - 1][1].get<double>(), vb = k[i][1].get<double>();
    std::string u = b > a ? "((" + var + "-" + fmt(a) + ")/" + fmt(b - a) + ")" : "1";
    if (ease) u = "(" + u + "*" + u + "*(3-2*" + u + "))";
    std::string seg = fmt(va) + "+(" + fmt(vb - va) + ")*" + u;
    e = "if(lte(" + var + "," + fmt(b) + ")," + seg + "," + e + ")";
  }
  e = "if(lte(" + var + "," + fmt(k[0][0].get<double>()) + ")," + fmt(k[0][1].get<double>()) + "," + e + ")";
  return subst(e);
}

// ---- Graph ---------------------------------------------------------------------

Graph::Graph(fs::path dir, long long frames, long long num, long long den)
    : dir_(std::move(dir)),
      frames_(std::max<long long>(1, frames)),
      num_(num > 0 ? num : 25),
      den_(den > 0 ? den : 1) {}

// Returns the index that the graph uses in labels such as [0:v]. The counter rises by one per
// call, so args must describe a single input.
int Graph::input(const std::vector<std::string>& args) {
  inputs_.insert(inputs_.end(), args.begin(), args.end());
  return inputs_count_++;
}

std::string Graph::label() { return "[l" + std::to_string(labels_++) + "]"; }

// The numbered instance name lets commands address this one filter. Each dynamic option starts
// with its value for frame 0; later values go to a command file, and sendcmd is set only if
// something changes.
std::string Graph::filter_text(const F& f, std::string* sendcmd) {
  const std::string id = f.name + "@f" + std::to_string(filters_++);
  std::string args = f.args;
  std::string cmds;
  for (const auto& d : f.dyn) {
    std::string prev = d.value(0);
    const bool plain = prev.find_first_of(" ,:;[]='\\") == std::string::npos;
    args += (args.empty() ? "" : ":") + d.option + "=" + (plain ? prev : "'" + prev + "'");
    for (long long n = 1; n < frames_; ++n) {
      std::string v = d.value(n);
      if (v == prev) continue;
      prev = v;
      // The command reaches the filter with frame n: the half-frame margins
      // keep the rounding of time stamps out of it.
      const double from = (double(n) - 0.5) * double(den_) / double(num_);
      const double to = (double(n) + 0.5) * double(den_) / double(num_);
      char head[96];
      std::snprintf(head, sizeof head, "%.6f-%.6f [enter] ", from, to);
      cmds += head + id + " " + d.option + " '" + v + "';\n";
    }
  }
  if (!cmds.empty()) {
    fs::path file = dir_ / (id.substr(id.find('@') + 1) + ".cmd");
    std::ofstream(file, std::ios::binary) << cmds;
    *sendcmd = "sendcmd=f=" + file.string();
  }
  return id + (args.empty() ? "" : "=" + args);
}

// Each sendcmd sits directly before its filter, so a frame triggers its commands before the filter
// sees it. An empty in marks a source.
std::string Graph::chain(const std::string& in, const std::vector<F>& fs, const std::string& out_in) {
  std::string out = out_in.empty() ? label() : out_in;
  std::string text = in;
  bool first = true;
  for (const auto& f : fs) {
    std::string cmd;
    std::string ft = filter_text(f, &cmd);
    if (!cmd.empty()) {
      text += (first ? "" : ",") + cmd;
      first = false;
    }
    text += (first ? "" : ",") + ft;
    first = false;
  }
  // A chain needs at least one filter, so an empty list becomes a pass-through.
  if (first) text += "null";
  chains_.push_back(text + out);
  // A stream made here from nothing (a source) is never the late one.
  lag_[out] = in.empty() ? -1000 : (lag_.count(in) ? lag_[in] : 0);
  return out;
}

// A filter with several inputs has no single stream before it to carry sendcmd, so the commands
// ride on the input with the highest lag; on a tie, the first one. With lags 0, 1 and -1000 that
// is the second. Commands therefore require a non-empty ins.
std::string Graph::merge(const std::vector<std::string>& ins, const F& f, const std::string& out_in) {
  std::string out = out_in.empty() ? label() : out_in;
  std::string cmd;
  std::string ft = filter_text(f, &cmd);
  size_t late = 0;
  int most = -100000;
  for (size_t i = 0; i < ins.size(); ++i) {
    int l = lag_.count(ins[i]) ? lag_[ins[i]] : 0;
    if (l > most) {
      most = l;
      late = i;
    }
  }
  std::vector<std::string> use = ins;
  if (!cmd.empty()) {
    std::string relay = label();
    chains_.push_back(ins[late] + cmd + relay);
    use[late] = relay;
  }
  std::string text;
  for (const auto& i : use) text += i;
  chains_.push_back(text + ft + out);
  // The floor of 0 keeps a merge of sources alone from passing on their -1000.
  lag_[out] = std::max(0, most);
  return out;
}

// A link label can be consumed only once in a filter graph, so a stream used twice must be split
// first. The copies inherit the lag.
std::vector<std::string> Graph::split(const std::string& in, int n) {
  std::vector<std::string> outs;
  std::string text = in + "split=" + std::to_string(n);
  for (int i = 0; i < n; ++i) {
    outs.push_back(label());
    text += outs.back();
    lag_[outs.back()] = lag_.count(in) ? lag_[in] : 0;
  }
  chains_.push_back(text);
  return outs;
}

// Frames 0 1 2 3 become 1 2 3 3: the first is dropped, time restarts at zero and the last is
// repeated to keep the length.
std::string Graph::next_frame(const std::string& in) {
  std::string out =
      chain(in, {{"trim", "start_frame=1"}, {"setpts", "PTS-STARTPTS"}, {"tpad", "stop=1:stop_mode=clone"}});
  // Replaces the lag chain has just stored: this stream must read one frame further ahead in its
  // input.
  lag_[out] = (lag_.count(in) ? lag_[in] : 0) + 1;
  return out;
}

// Frames 0 1 2 3 become 0 0 1 2; the trim removes the extra frame at the end.
std::string Graph::prev_frame(const std::string& in) {
  std::string out = chain(in, {{"tpad", "start=1:start_mode=clone"}, {"trim", "end_frame=" + std::to_string(frames_)}});
  lag_[out] = (lag_.count(in) ? lag_[in] : 0) - 1;
  return out;
}

std::vector<F> Graph::black(int w, int h, const std::string& format, bool one_frame) const {
  std::string color = "c=black:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" + rate();
  // Without a duration the colour source never ends. At 25/1 a single frame lasts 0.04 s.
  if (one_frame) color += ":d=" + fmt(double(den_) / double(num_));
  // The colour source rounds its size down to the chroma subsampling of the
  // format it hands over: asked straight for 4:2:0, an odd side loses a
  // pixel and the picture no longer matches the clip it goes with.
  return {{"color", color}, {"format", "yuv444p"}, {"format", format}};
}

std::string Graph::still(int w, int h, const std::string& format, const std::vector<F>& fs) {
  std::vector<F> all = black(w, h, format, true);
  all.insert(all.end(), fs.begin(), fs.end());
  return chain("", all);
}

std::string Graph::levels(const std::vector<uint8_t>& per_frame, int w, int h, const std::string& name) {
  // Frames of 2x2 pixels in yuv420p, every plane at the level: scaled up,
  // the mask weighs luma and colour alike.
  std::string bytes;
  // A 2x2 yuv420p frame takes six bytes, four luma and one for each chroma plane, so 100 levels
  // make 600 bytes.
  for (uint8_t v : per_frame) bytes.append(6, static_cast<char>(v));
  fs::path file = dir_ / (name + ".yuv");
  std::ofstream(file, std::ios::binary) << bytes;
  int idx =
      input({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", "2x2", "-framerate", rate(), "-i", file.string()});
  return chain("[" + std::to_string(idx) + ":v]",
               {{"settb", "expr=" + tb()},
                {"setpts", "N"},
                {"scale", std::to_string(w) + ":" + std::to_string(h) + ":flags=neighbor"}});
}

std::string Graph::text() const {
  std::string t;
  for (const auto& c : chains_) t += (t.empty() ? "" : ";") + c;
  return t;
}

}  // namespace fxp
