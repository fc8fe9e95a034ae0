#pragma once
// The key=value text shared by the settings file, the plug-ins' instance and
// status files and the pipe messages. Keys sort by their bytes.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::live {

using KvMap = std::map<std::string, std::string>;  // char_traits order: unsigned bytes

// Lines cut at LF; a CR right before an LF goes with it; a last line without
// LF counts.
std::vector<std::string_view> split_lines(std::string_view text);
// Whole file as UTF-8; keys and values trimmed (Unicode White_Space), nothing
// decoded. Unreadable or invalid UTF-8: an empty map.
KvMap read_kv_file(const std::filesystem::path& path);
// Keys and values untouched, values decoded: "%0A", then "%0D", then "%25".
KvMap parse_kv_text(std::string_view text);
// Values escaped ("%", CR, LF); keys written as they are.
std::string write_kv_text(const KvMap& map);
// Absent: the default; else false exactly when the lower-cased value is "off".
bool config_flag(const KvMap& map, std::string_view key, bool fallback);

}  // namespace vrn::live
