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

// A filter of a chain: its name and its options.
using Step = std::pair<std::string, std::string>;
// The steps as a chain's text, "name=options,name=options".
std::string chain_text(const std::vector<Step>& steps);

// A clip's time 0 is its first picture: every writer counts its frames from
// there, and puts the sound against them as it lies in the clip (sound
// before the first picture is cut, sound that starts late is led by
// silence). ffmpeg, without -copyts, hands a file's streams over counted
// from the file's start (plus an input seek): `lead` and `sound_lead` say
// where picture and sound lie from there.
struct Clip {
  std::string path;
  int width = 0, height = 0;              // as shown: a quarter turn swaps the coded ones
  int coded_width = 0, coded_height = 0;  // as stored
  int rotation = 0;                       // the turn the file asks for, clockwise degrees: 0, 90, 180, 270
  // The frame rate the clip is read at: the one the file states when a
  // camera could have written it (up to 240 fps, or a time-lapse's below 1),
  // however sparse the frames come; else, for a file that states a
  // container's clock (WebM's 1000/1) or no rate, the rate its frames were
  // captured at when they sit on a camera's grid, and otherwise a whole rate
  // a browser records at (30, or 60 for pictures that come faster), never a
  // rate its stamps' noise happens to fit.
  long long num = 0, den = 1;
  // The frames a reader gets: the video packets an edit list does not drop,
  // or for a `held` clip the steps of its grid. From a quick look that did
  // not count them: the container's own count, or 0 when it gives none.
  long long frames = 0;
  bool counted = false;  // `frames` and `times` come from the packets
  // Only for a clip whose frames do not keep the rate (some frame starts a
  // quarter of a frame or more away from k / fps): when each frame starts,
  // in seconds from the first frame, and when the last one ends (frames + 1
  // values). Empty when frame k starts at k / fps.
  std::vector<double> times;
  // Pictures the file carries without a time: a stream-copy cut's that lay
  // before zero, its first ones. Such a clip cannot be sought: a reader
  // starts at the file's start and skips frames.
  long long unstamped = 0;
  double lead = 0;   // seconds from the file's start to its first picture
  double start = 0;  // the time the file stamps on its first picture (what -copyts keeps)
  std::string codec;     // the picture's codec as ffprobe names it ("h264", "hevc")
  std::string timecode;  // the recorded start timecode, "" when none
  std::string camera;    // the camera's model tag, "" when none
  int audio_channels = 0;  // of the first sound stream; 0 without sound
  int audio_rate = 0;
  double sound_lead = 0;  // seconds from the file's start to its first sound
  // A clip on a container's clock whose pictures do not come one a step of
  // its rate (a screen or browser recording): it is read on that rate's grid
  // as a clip of constant rate, each picture held in the step
  // floor(shots[k] * fps + phase) from the first picture's, until the next
  // picture's step or the clip's end. `frames` counts the steps, and every
  // reader takes its frames through `grid_steps`. A picture shorter than a
  // step may share its step with the next one, which is shown instead; every
  // picture that lasts a step or longer has a step of its own.
  bool held = false;
  double phase = 0.5;
  // A held clip's pictures: when each starts, in seconds from the first,
  // and when the last one ends (pictures + 1 values).
  std::vector<double> shots;

  double fps() const { return den > 0 ? double(num) / double(den) : 0.0; }
  std::string rate() const { return std::to_string(num) + "/" + std::to_string(den); }
  bool variable() const { return !times.empty(); }
  bool audio() const { return audio_channels > 0; }
  // The pictures the file holds (for a held clip fewer than its frames).
  long long pictures() const { return held ? (long long)shots.size() - 1 : frames; }
  // The pictures a reader at the clip's rate leaves out, as sharing their
  // step with a later one: a held clip's in the steps they lie in, a
  // variable clip's at their nearest steps.
  long long left_out() const;
  // When frame f starts, in seconds from time 0 (f = frames: when the clip
  // ends).
  double time_of(long long f) const;
  // Seconds from the file's start to the clip's time 0: its first picture,
  // or for a held clip the start of the step its first picture lies in (a
  // little before the file's start, at times).
  double origin() const { return held ? lead - phase / fps() : lead; }
  // How long the picture really lasts.
  double duration() const { return time_of(frames); }
  // The frame on screen at t seconds from time 0 (clamped to the clip's
  // frames).
  long long frame_at(double t) const;
  // Where to open the clip (an input seek, in seconds from the file's
  // start) so that the first frame a reader gets is frame f: half a frame
  // before it, or for a held clip before the picture its step shows; 0 for
  // a clip that cannot be sought, whose reader skips to frame f itself.
  double seek_for(long long f) const;
  // For a held clip, the filters that hand over its frames from frame
  // `from` on, one a step, to its end, out of an input opened at
  // seek_for(from); none for any other clip, whose frames a decoder hands
  // over as they are. The pictures are put in their steps by a shift, never
  // by rounding their times down: the stream's end, rounded with them,
  // would fall in the last picture's step and ffmpeg's fps filter would drop
  // that picture.
  std::vector<Step> grid_steps(long long from = 0) const;
  // The filters that hand over the clip's frames from frame `from` on, each
  // at its time from that frame, out of an input opened at seek_for(from):
  // a held clip's on its grid (grid_steps), frame k of one of constant rate
  // at k / fps whatever its stamps say (a stream-copy cut's first pictures
  // carry none), and each frame of one of variable rate at its own time.
  std::vector<Step> picture_steps(long long from = 0) const;
  // The filters that hand over the clip's sound (its first sound stream)
  // from `from` seconds after time 0 on, for `length` seconds (0: as long as
  // it lasts), against its picture as it lies in the clip, out of an input
  // opened `seek` seconds into the file.
  std::vector<Step> sound_steps(double from = 0, double length = 0, double seek = 0) const;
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
