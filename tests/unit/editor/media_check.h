#pragma once
// The editor's outputs as the user finds them: ffprobe's view of a file,
// frames as grey pictures, the sound as samples, and the pack's XML read with
// xmllint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "main/command.h"
#include "platform/process.h"

namespace vrn::test {

namespace fs = std::filesystem;

// A program's standard output; its exit code in `code`.
inline std::string run(const std::vector<std::string>& argv, int* code = nullptr) {
  std::string err;
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;
  auto child = platform::spawn(argv, opts, &err);
  if (!child) {
    ADD_FAILURE() << argv[0] << ": " << err;
    return {};
  }
  std::string out = child->read_all();
  int c = child->wait();
  if (code) *code = c;
  return out;
}

inline Json probe(const fs::path& f) {
  return Json::parse(run({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
                          f.string()}),
                     nullptr, false);
}

inline Json stream(const Json& probed, const std::string& type) {
  for (const auto& s : probed.value("streams", Json::array()))
    if (s.value("codec_type", "") == type) return s;
  return Json();
}

// One frame of a video, `at` seconds in, as 8-bit grey, whole size (as a
// player shows it: turned the way the file says). `size` ("WxH") scales it.
inline std::string grey_frame(const fs::path& f, double at, const std::string& size = "") {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-ss", std::to_string(at), "-i", f.string(),
                                   "-frames:v", "1"};
  if (!size.empty()) argv.insert(argv.end(), {"-vf", "scale=" + size.substr(0, size.find('x')) + ":" +
                                                         size.substr(size.find('x') + 1) + ":flags=bicubic"});
  argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});
  return run(argv);
}

// Every frame of a video as 8-bit grey, as decoded (no frame added or dropped).
inline std::vector<std::string> grey_frames(const fs::path& f, int w, int h) {
  const std::string raw = run({"ffmpeg", "-v", "error", "-nostdin", "-i", f.string(), "-fps_mode", "passthrough", "-f",
                               "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::string> out;
  const size_t n = size_t(w) * size_t(h);
  for (size_t at = 0; n > 0 && at + n <= raw.size(); at += n) out.push_back(raw.substr(at, n));
  return out;
}

inline double mean(const std::string& picture) {
  double sum = 0;
  for (unsigned char c : picture) sum += c;
  return picture.empty() ? 0 : sum / double(picture.size());
}

// PSNR of two grey pictures of width w over the rows [from, to).
inline double psnr(const std::string& a, const std::string& b, int w, int from, int to) {
  double sum = 0;
  size_t n = 0;
  for (int y = from; y < to; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      if (i >= a.size() || i >= b.size()) return -1;
      const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
      sum += d * d;
      ++n;
    }
  const double mse = sum / double(n);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A video's sound as mono 16-bit samples at 48 kHz.
inline std::vector<int16_t> sound(const fs::path& f) {
  std::string raw = run({"ffmpeg", "-v", "error", "-nostdin", "-i", f.string(), "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

inline std::string xpath(const fs::path& xml, const std::string& expr) {
  std::string out = run({"xmllint", "--xpath", expr, xml.string()});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
inline long long xnum(const fs::path& xml, const std::string& expr) {
  return std::atoll(xpath(xml, "string(" + expr + ")").c_str());
}

}  // namespace vrn::test
