#pragma once
// How every peer reads a clip: the size it is shown at, its frame rate, how
// many frames a decoder hands over and, for a clip whose frames do not keep
// its rate (a phone that slows down in the dark, clips of two rates joined),
// when each of them starts. One ffprobe pass over the packets, without
// decoding.
//
// A phone held upright records its picture lying down and tags it to be
// turned (a display matrix, or the older "rotate" tag); ffmpeg hands the
// frames over turned, so `width` x `height` is the shown size and every
// filter, crop and output size is worked out on it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peerlib.h"

namespace peer {

struct Clip {
  std::string path;
  int width = 0, height = 0;              // as shown: a quarter turn swaps the coded ones
  int coded_width = 0, coded_height = 0;  // as stored
  int rotation = 0;                       // the turn the file asks for, clockwise degrees: 0, 90, 180, 270
  // The nominal frame rate: the one the file states when a camera could
  // have written it (up to 240 fps, or a time-lapse's below 1), however
  // sparse the frames come; else, for a file that states a container's clock
  // (WebM's 1000/1) or no rate, the common rate the frames were captured at,
  // the grid its capture's clock stamped them on (up to most of a step
  // late), never their mean: such a clip is `held` on that grid.
  long long num = 0, den = 1;
  // The frames a decoder hands over (video packets an edit list does not
  // drop). From a quick look that did not count them: the container's own
  // count, or 0 when it gives none.
  long long frames = 0;
  bool counted = false;  // `frames` and `times` come from the packets
  // Only for a clip whose frames do not keep the rate (some frame starts a
  // quarter of a frame or more away from k / fps): when each frame starts,
  // in seconds from the first frame, and when the last one ends (frames + 1
  // values). Empty when frame k starts at k / fps.
  std::vector<double> times;
  double lead = 0;   // seconds from the file's start to its first frame
  double start = 0;  // the time the file stamps on its first frame (what -copyts keeps)
  std::string codec;     // the picture's codec as ffprobe names it ("h264", "hevc")
  std::string timecode;  // the recorded start timecode, "" when none
  std::string camera;    // the camera's model tag, "" when none
  int audio_channels = 0;  // of the first sound stream; 0 without sound
  int audio_rate = 0;
  double sound_lead = 0;  // seconds from the file's start to its first sound
  // A clip whose file states a container's clock or no rate, read on the
  // grid of the rate it was captured at: frame k lies in the grid's step
  // floor(times[k] * fps + phase), which a render holds it in (the clock
  // stamps it a few milliseconds, up to most of a step, after the step
  // began). `times` keep the frames' own moments, which a seek needs.
  bool held = false;
  double phase = 0.5;

  double fps() const { return den > 0 ? double(num) / double(den) : 0.0; }
  std::string rate() const { return std::to_string(num) + "/" + std::to_string(den); }
  bool variable() const { return !times.empty(); }
  bool audio() const { return audio_channels > 0; }
  // When frame f starts, in seconds from the first frame (f = frames: when
  // the clip ends).
  double time_of(long long f) const;
  // For a held clip of variable rate, the filters that hold each frame in
  // the step it lies in, a frame a step from the first frame's on (frames
  // repeated over the steps between), step s at s / fps from the start of
  // the first frame's step (its `origin`), each its name and its options;
  // none for any other clip. The frames are put in their steps by a shift,
  // never by rounding their times down: the stream's end, rounded with them,
  // would fall in the last frame's step and ffmpeg's fps filter would drop
  // that frame.
  std::vector<std::pair<std::string, std::string>> grid_steps() const;
  // The same as a filter chain's text ("" for any other clip).
  std::string grid_filters() const;
  // Seconds from the file's start to the clip's time 0, where its picture
  // begins: its first frame, or for a held clip of variable rate the start
  // of the step its first frame was taken in, which its frames and its
  // length count from (a little before the file's start, at times).
  double origin() const;
  // How long the picture really lasts.
  double duration() const { return time_of(frames); }
  // The frame on screen at t seconds from the first frame (clamped to the
  // clip's frames).
  long long frame_at(double t) const;
};

struct ClipReading {
  // false: a quick look at the streams without the packets (size and rate);
  // the packets are still read when nothing else tells that the clip's
  // frames keep its rate (its mean rate is not its rate, its container gives
  // no frame count, its rate is a container's clock).
  bool count = true;
  // A folder under the user's cache ($XDG_CACHE_HOME, else ~/.cache) where
  // what was read is kept for the next runs, as long as the file and the
  // peer's own program are the same ones; "" keeps nothing.
  std::string cache;
  fs::path cwd;  // where ffprobe runs; empty: the peer's own folder
};

// Why a clip could not be read.
enum class ClipFault { none, missing, denied, folder, no_ffprobe, not_video, no_picture, no_size, no_rate, no_frames };

// The reason in the user's words, without the file's name ("o arquivo não
// existe", "o arquivo não tem imagem", ...).
std::string clip_fault_words(ClipFault fault);

// Reads a clip; none, with the reason in `fault`, when it cannot be read.
std::optional<Clip> read_clip(const std::string& path, const ClipReading& how = {}, ClipFault* fault = nullptr);

// What a movie a peer wrote (or a picture, or a numbered sequence of them)
// should hold.
struct Written {
  long long frames = 0;  // its pictures, give or take one (or 1%); 0: at least one
  double seconds = 0;    // how long its picture lasts; 0: not checked
  double frame = 0;      // how long one of its frames lasts: its length may be two of them off (or 1%)
};

// Why what ffmpeg wrote at `path` is not what it should be, in the user's
// words ("" when it is): ffmpeg did not finish it (it says so in its error
// text `ffmpeg_err`, "Error writing trailer", and still exits 0), ffprobe
// does not open it, it has no picture, or it holds other frames or lasts
// another time than `expected` says. A peer says a render is done only once
// this answers "", and removes what it wrote when it does not.
std::string written_fault(const std::string& path, const Written& expected, const std::string& ffmpeg_err = "");

// The name ffmpeg and ffprobe are given for a local file: the file protocol
// with an absolute path, so a name with a colon or a protocol prefix never
// means anything else.
std::string ffmpeg_path(const std::string& path);

}  // namespace peer
