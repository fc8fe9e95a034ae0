/*
 * Builds the locations the program reads and installs to, and handles names and versions of
 * downloaded packages. Install paths are joined from the platform's known folders without checking
 * that they exist. Only newest_download and read_version_file look at the disk, and both turn a
 * failure into a value (none or "?").
 */
#include "ops/paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/platform.h"

namespace vrn {

fs::path program_files_dir() { return platform::known_folder(platform::KnownFolder::ProgramFiles); }

fs::path appdata_dir() { return platform::known_folder(platform::KnownFolder::RoamingAppData); }

fs::path downloads_dir(std::string_view slug) { return data_dir() / "downloads" / std::string(slug); }

// The result is a view into `name`, so it must not outlive that text. "a.tar.gz" gives "gz",
// "name." gives an empty extension, and ".env" gives none because a leading dot starts the name.
std::optional<std::string_view> path_extension(std::string_view name) {
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// `ext` comes without its dot. With "partial", "pack.zip" becomes "pack.partial", and ".env",
// having no extension to replace, becomes ".env.partial".
std::string with_extension(std::string_view name, std::string_view ext) {
  std::string_view stem = name;
  if (path_extension(name)) stem = name.substr(0, name.rfind('.'));
  std::string out(stem);
  out += '.';
  out += ext;
  return out;
}

std::optional<fs::path> newest_download(std::string_view slug) {
  std::error_code ec;
  fs::directory_iterator it(downloads_dir(slug), ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code eec;
    if (!it->is_directory(eec) || eec) continue;  // follows links
    const std::string name = it->path().filename().native();
    auto ext = path_extension(name);
    // Folders ending in ".partial" are never candidates, however recent they are.
    if (ext && *ext == "partial") continue;
    auto t = it->last_write_time(eec);
    if (eec) continue;
    // Strictly newer, so on equal times the folder listed first stays.
    if (!best || t > best_time) {
      best = it->path();
      best_time = t;
    }
  }
  return best;
}

// Gives "?" when the file cannot be read or is not valid UTF-8, but "" when it holds nothing
// except white space.
std::string read_version_file(const fs::path& folder) {
  auto text = read_file(folder / "VERSION");
  if (!text) return "?";
  const std::string& s = *text;
  // Decode once to check UTF-8 and to find the first and last non-space.
  size_t first = s.size(), last = 0;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // Moves `i` past one whole character and yields a negative value for malformed bytes. Keeping
    // `start` lets the trim cut between characters: for "\n1.2 \n", first is 1 and last is 4,
    // which leaves "1.2".
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return "?";
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (first == s.size()) first = static_cast<size_t>(start);
      last = static_cast<size_t>(i);
    }
  }
  if (first == s.size()) return "";
  return s.substr(first, last - first);
}

fs::path resolve_live_link_script_path() {
  return appdata_dir() / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" / "Utility" /
         "OVL Zeze Rera.lua";
}

std::optional<fs::path> resolve_utility_dir() {
  auto p = resolve_live_link_script_path();
  if (!p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

fs::path ofx_plugins_dir() { return program_files_dir() / "Common Files" / "OFX" / "Plugins"; }

// OFX hosts look for the 64-bit Windows binary at this place inside a bundle, so the inner folder
// names are fixed by the plug-in standard.
fs::path live_link_ofx_path() {
  return ofx_plugins_dir() / "ZezeRera.ofx.bundle" / "Contents" / "Win64" / "ZezeRera.ofx";
}

}  // namespace vrn
