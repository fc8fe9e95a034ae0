#pragma once
// The parts of the effect renderer peer: its control lists, the clips it
// reads, the page's parameters evaluated frame by frame, and the ffmpeg filter
// graph each tool's effect is built into.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peerlib.h"
#include "peerlib_clip.h"

namespace fxp {

using peer::Json;
using peer::OJson;
namespace fs = std::filesystem;

// Prints "error <text>" (logging the run first) and exits.
[[noreturn]] void die(const std::string& text, int code = 1);

// ---- Control lists -----------------------------------------------------------
// What "specs" prints for the tool of `slug`; `few` keeps two looks.
OJson specs_of(const std::string& slug, bool few);

// ---- Clips -------------------------------------------------------------------
struct Clip {
  std::string path;
  std::string name;  // the file's name, for messages
  int width = 0, height = 0;
  long long num = 0, den = 1;  // frame rate
  long long frames = 0;  // how many the effect sees: at the frame rate when the clip is retimed
  bool audio = false;
  // The clip's frames do not come at one steady rate (a phone that slows down
  // in the dark, clips of two rates joined): it is read at its frame rate,
  // frames repeated or dropped by their times.
  bool retimed = false;
  peer::Clip read;      // the clip as every peer reads it: its grid, where its time 0 and its sound lie
  long long shot = 0;     // the pictures the clip itself holds
  double seconds = 0;     // and how long they last
  long long left_out = 0;  // pictures shorter than a frame that share it with the next one
  double fps() const { return den ? double(num) / double(den) : 0.0; }
  std::string rate() const { return std::to_string(num) + "/" + std::to_string(den); }
  // The time base in which frame n has the time stamp n.
  std::string tb() const { return std::to_string(den) + "/" + std::to_string(num); }
};
// Reads a clip with ffprobe; a clip that is no video ends the run with a short
// Portuguese line naming the file.
Clip probe_clip(const std::string& path);
// A path's last part, as messages name files.
std::string file_name(const std::string& path);

// What ffmpeg's own failure text means, said in Portuguese ("o disco está
// cheio", ...), else ffmpeg's own words for it after the Portuguese line;
// `what` names the file it was writing or reading.
std::string ffmpeg_failure(const std::string& err_tail, const std::string& what);

// ---- Parameters --------------------------------------------------------------
// The page's parameter object with its keyframe tracks (`keys`), evaluated
// the way the pages evaluate them.
class Timeline {
 public:
  Timeline(Json params, long long frames);
  long long frames() const { return frames_; }
  const Json& base() const { return p_; }
  bool keyed(const std::string& key) const;
  // A number at frame n (its track's value when keyed).
  double at(const std::string& key, long long n, double def) const;
  // The base value, for what is never animated (switches, choices, colours).
  double num(const std::string& key, double def) const;
  bool on(const std::string& key) const;
  std::string color(const std::string& key, const std::string& def) const;  // "RRGGBB"
  // Whether the control is away from `neutral` at some frame.
  bool active(const std::string& key, double neutral, double def) const;
  // An ffmpeg expression of the frame number `var` giving the control's value
  // through `map` (a formula where "V" stands for the value).
  std::string expr(const std::string& key, double def, const std::string& map, const std::string& var) const;

 private:
  Json p_, keys_;
  long long frames_;
};
// The value of a keyframe track at frame f, or none for an empty track.
std::optional<double> track_value(const Json& track, double f);

// ---- Filter graphs -----------------------------------------------------------
// An option that changes from frame to frame: ffmpeg gets its value at each
// frame through a sendcmd placed right before the filter.
struct Dyn {
  std::string option;
  std::function<std::string(long long)> value;
};
struct F {
  std::string name;  // "eq"
  std::string args;  // fixed options, "k=v:k=v"
  std::vector<Dyn> dyn = {};
};

class Graph {
 public:
  // Stream time stamps are frame numbers (time base 1/fps); `dir` holds the
  // command files.
  Graph(fs::path dir, long long frames, long long num, long long den);
  long long frames() const { return frames_; }
  // Adds an input (its ffmpeg options and "-i <file>"): its index.
  int input(const std::vector<std::string>& args);
  const std::vector<std::string>& inputs() const { return inputs_; }
  std::string label();
  // "[in]f1,f2,..[out]": the filters one after the other ("" in: a source).
  std::string chain(const std::string& in, const std::vector<F>& fs, const std::string& out = "");
  // A filter with several inputs. Its changing options are sent on the input
  // whose frames come last (a stream that looks one frame ahead comes a frame
  // late).
  std::string merge(const std::vector<std::string>& ins, const F& f, const std::string& out = "");
  std::vector<std::string> split(const std::string& in, int n);
  // Streams built from the next or the previous frame.
  std::string next_frame(const std::string& in);
  std::string prev_frame(const std::string& in);
  // A black picture of exactly w x h in `format`, one frame or a stream.
  std::vector<F> black(int w, int h, const std::string& format, bool one_frame) const;
  // A still frame made once (repeated by the filters that take it).
  std::string still(int w, int h, const std::string& format, const std::vector<F>& fs);
  // A stream of one level per frame (0..255), scaled to w x h.
  std::string levels(const std::vector<uint8_t>& per_frame, int w, int h, const std::string& name);
  std::string text() const;
  const fs::path& dir() const { return dir_; }
  // A file in the command folder.
  fs::path file(const std::string& name) const { return dir_ / name; }
  // The time of frame n in seconds, for frames made outside the graph.
  double time_of(long long n) const { return double(n) * double(den_) / double(num_); }
  std::string tb() const { return std::to_string(den_) + "/" + std::to_string(num_); }
  std::string rate() const { return std::to_string(num_) + "/" + std::to_string(den_); }

 private:
  std::string filter_text(const F& f, std::string* sendcmd);
  fs::path dir_;
  long long frames_, num_, den_;
  std::vector<std::string> inputs_;
  std::vector<std::string> chains_;
  std::map<std::string, int> lag_;  // how many frames late a stream's frames come
  int labels_ = 0, filters_ = 0, inputs_count_ = 0;
};

// The filters that make a clip's picture frame-numbered (frame n has the
// time stamp n in the time base 1/fps), `frames` frames of it.
std::vector<F> frame_numbered(const Clip& clip);
// The same as the text of a filter chain ("a=b,c=d").
std::string filter_chain_text(const std::vector<F>& fs);

// Number formatting for filter options.
std::string fmt(double v);
// A number option that follows a function of the frame.
using Fn = std::function<double(long long)>;
inline Dyn D(const std::string& option, Fn f) {
  return {option, [f](long long n) { return fmt(f(n)); }};
}
// The nearest even size (at least 2), as 4:2:0 pictures need.
int even(double v);
inline double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
std::string ffcolor(const std::string& rrggbb, double alpha = -1);
// A pseudo-random number in [0, 1) from integers, the same in every run.
double hash01(long long a, long long b = 0, long long c = 0);
// The same as an ffmpeg expression of its arguments.
std::string hash_expr(const std::string& a, const std::string& b, const std::string& c);

// ---- The effects ---------------------------------------------------------------
// Each tool's effect on [in] (yuv420p, frame-numbered); answers its output
// label, the same size and format.
struct FxContext {
  Graph& g;
  const Timeline& tl;
  const Clip& clip;
  long long seed;
};
std::string kinetto_fx(FxContext& c, const std::string& in);
std::string tessaro_fx(FxContext& c, const std::string& in);
std::string striamo_fx(FxContext& c, const std::string& in);
// The blob tool draws what it found (an ASS file of its drawings).
std::string glomara_fx(FxContext& c, const std::string& in, const fs::path& drawings);

// Finds the blobs of each frame of a clip (frames first..last) and writes
// their boxes, texts, markers and lines as an ASS subtitle file.
void glomara_drawings(const Clip& clip, const Timeline& tl, long long seed, long long first, long long last,
                      const fs::path& ass);

// ---- A request's graph -------------------------------------------------------------
struct Job {
  std::string slug;
  Clip a;
  std::optional<Clip> b;  // the datamosh tool's clip B
  long long overlap = 0;
  std::map<std::string, std::string> sets;
  bool realtime = false;  // read the clips at their own rate
  long long seed = 1;
  fs::path temp;  // the run's own folder
};
struct Built {
  std::unique_ptr<Graph> g;
  std::string video;  // the finished picture
  std::string audio;  // the sound, or "" when the clips have none
  long long total = 0;
  int width = 0, height = 0;  // the picture's size (clip A's)
};
// One level (0..255) a frame: how much of the effect each frame shows.
std::vector<uint8_t> mix_levels(const Timeline& tl, const std::function<double(long long)>& span);
// The filters that give a clip's sound from `from` seconds after its first
// frame for `seconds` seconds, in step with its picture.
std::vector<F> sound_in_step(const Clip& clip, double from, double seconds);
// The sound of one clip for `frames` frames of the picture.
std::string clip_audio(Graph& g, int input, const Clip& clip, long long frames);

// ---- Datamosh -------------------------------------------------------------------
// The frames where the mosh runs and, for a transition, the cut whose
// keyframe is dropped.
struct MoshPlan {
  long long start = 0, end = 0;
  long long cut = -1;
};
// The frames of a transition from A into B (B at A's rate, following real
// time) and the overlap it gets.
long long transition_frames(const Clip& a, const Clip& b, long long overlap, long long* ov);
// Drops keyframes and repeats motion in an MPEG-4 part 2 stream (raw .m4v):
// what a datamosh is. The number of frames stays.
std::string mosh_stream(const std::string& m4v, const Timeline& tl, const MoshPlan& plan, long long seed);
// The datamosh graph up to frame `last`: encodes the clip (or the transition)
// and moshes it first, telling each encoded frame to `on_frame` (done,
// total). The sound only when `sound`.
Built datamosh_build(const Job& job, const Json& params, long long last, bool sound,
                     const std::function<void(long long, long long)>& on_frame);

}  // namespace fxp
