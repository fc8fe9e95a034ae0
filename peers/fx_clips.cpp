// Clips: what ffprobe finds in them (the size they are shown at, their frame
// rate and frames, their sound), and the filters that read their pictures
// frame by frame.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "fx_peer.h"
#include "peerlib_clip.h"

namespace fxp {

std::string file_name(const std::string& path) {
  std::string n = fs::path(path).filename().string();
  return n.empty() ? path : n;
}

namespace {
// What ffmpeg said went wrong, in its own words: the first line it wrote at
// its error level, without the "[displace@f14 @ 0x5609...] " of the part
// that said it; at most a few hundred bytes, cut at a character.
std::string ffmpeg_says(const std::string& err) {
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    std::string line = err.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.find("] ");
      if (close != std::string::npos) line.erase(0, close + 2);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
    if (line.empty()) continue;
    if (line.size() > 300) {
      size_t cut = 300;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line = line.substr(0, cut) + "…";
    }
    return line;
  }
  return "";
}
}  // namespace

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
  const std::string why = ffmpeg_says(err);
  return "o ffmpeg parou com erro ao processar " + what + (why.empty() ? "." : ": " + why);
}

std::vector<F> frame_numbered(const Clip& c) {
  if (!c.retimed) return {{"settb", "expr=" + c.tb()}, {"setpts", "N"}};
  // A capture's frames, stamped up to most of a step late, are held in the
  // steps they were taken in: the nearest step could be the next frame's.
  // Any other clip's are held in their nearest steps, on the rate's grid
  // from the first frame, as the clip's frame times count: the file's time
  // 0 need not lie on it. The last frame takes its step however short its
  // packet says it lasts (a WebM's may last a millisecond).
  std::vector<F> chain;
  for (const auto& [name, options] : c.read.grid_steps()) chain.push_back({name, options});
  if (chain.empty())
    chain = {{"setpts", "PTS-STARTPTS"},
             {"fps", "fps=" + c.rate() + ":eof_action=pass"},
             {"tpad", "stop=-1:stop_mode=clone"},
             {"trim", "end_frame=" + std::to_string(c.frames)}};
  chain.insert(chain.end(), {{"settb", "expr=" + c.tb()}, {"setpts", "N"}});
  return chain;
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
  // The page probes a clip, then asks a thumbnail of every look and previews
  // as the controls move, each run a renderer of its own: what was read is
  // kept for them.
  peer::ClipReading how;
  how.cache = "vrn-fx-render";
  peer::ClipFault fault = peer::ClipFault::none;
  const auto read = peer::read_clip(path, how, &fault);
  if (fault == peer::ClipFault::no_ffprobe) die("não consegui rodar o ffprobe.");
  if (!read) die("não consegui ler o clipe " + c.name + ": " + peer::clip_fault_words(fault) + ".");
  c.width = read->width;
  c.height = read->height;
  c.num = read->num;
  c.den = read->den;
  c.frames = read->frames;
  c.seconds = read->duration();
  c.audio = read->audio();
  c.shot = read->pictures();
  c.left_out = read->left_out();
  c.read = *read;
  // Frames that do not fill the time they span at the rate (within a frame)
  // would run the picture short or long against the sound: they are read at
  // the rate, up to the end of the last frame, which the sound runs to too.
  // A clip held on a grid is read so already.
  const double expected = read->duration() * c.fps();
  if (read->held || (read->variable() && std::abs(expected - double(c.frames)) > 1)) {
    c.retimed = true;
    c.frames = std::max<long long>(1, (long long)std::ceil(expected - 0.01));
  }
  return c;
}

}  // namespace fxp
