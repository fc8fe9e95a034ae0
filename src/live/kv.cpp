/*
 * Reads and writes key=value text, one pair per line. The two readers differ: read_kv_file trims
 * and leaves escapes alone, while parse_kv_text trims nothing and decodes, which makes it the
 * counterpart of write_kv_text. In both the first '=' splits the line, lines without one are
 * skipped and a repeated key keeps its last value.
 */
#include "live/kv.h"

#include "live/text.h"
#include "main/helpers.h"

namespace vrn::live {

namespace {
// Scans once and does not look again at what it inserted, so "%2525" becomes "%25". from must not
// be empty, or pos would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}
}  // namespace

// The views point into text, which must outlive them. A trailing LF yields a final empty line:
// "a", LF gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = lf + 1;
  }
  return lines;
}

KvMap read_kv_file(const std::filesystem::path& path) {
  KvMap map;
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return map;
  for (std::string_view line : split_lines(*text)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    map.insert_or_assign(trim_ws(line.substr(0, eq)), trim_ws(line.substr(eq + 1)));
  }
  return map;
}

KvMap parse_kv_text(std::string_view text) {
  KvMap map;
  for (std::string_view line : split_lines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value(line.substr(eq + 1));
    if (value.find('%') != std::string::npos) {
      replace_all(value, "%0A", "\n");
      replace_all(value, "%0D", "\r");
      // Must come last: "%250A" stands for the text "%0A", and decoding the percent sign first
      // would turn it into a line break.
      replace_all(value, "%25", "%");
    }
    map.insert_or_assign(std::string(line.substr(0, eq)), std::move(value));
  }
  return map;
}

std::string write_kv_text(const KvMap& map) {
  std::string out;
  for (const auto& [key, value] : map) {
    out += key;
    out += '=';
    for (char c : value) {
      if (c == '%')
        out += "%25";
      else if (c == '\r')
        out += "%0D";
      else if (c == '\n')
        out += "%0A";
      else
        out += c;
    }
    out += '\n';
  }
  return out;
}

bool config_flag(const KvMap& map, std::string_view key, bool fallback) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return fallback;
  return lower(it->second) != "off";
}

}  // namespace vrn::live
