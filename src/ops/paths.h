#pragma once
// Where the launcher finds and puts things: Program Files, the downloaded
// packages of each tool, the version text of a package, the DaVinci Resolve
// script folders and the installed place of the Zeze Rera OFX plug-in.
// Nothing here creates a folder or reports an error; absence shows in the
// result. `product_dir` and `dc_cache_dir` live in main/helpers.h.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/helpers.h"

namespace vrn {

namespace fs = std::filesystem;

// The 64-bit Program Files folder: "ProgramW6432" when set and not empty,
// else the platform's folder for installed programs (/opt here).
fs::path program_files_dir();

// <data dir>/downloads/<slug>.
fs::path downloads_dir(std::string_view slug);

// A file name's extension as path rules give it: the text after the last
// "."; none for "." and "..", a name without ".", or a name whose only "."
// is its first character.
std::optional<std::string_view> path_extension(std::string_view name);
// The name with its extension replaced by `ext` (or ".<ext>" appended when
// it has none).
std::string with_extension(std::string_view name, std::string_view ext);

// The newest finished package folder of a slug: the folder entry of
// downloads/<slug> (links to folders count) whose extension is not
// "partial" with the latest modification time; the first listed wins a tie.
std::optional<fs::path> newest_download(std::string_view slug);

// The trimmed text of <folder>/VERSION (Unicode white space at both ends),
// or "?" when it cannot be read or is not valid UTF-8.
std::string read_version_file(const fs::path& folder);

// <APPDATA>/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility/OVL Zeze Rera.lua
fs::path resolve_live_link_script_path();
// The folder that holds that script (the Resolve utility scripts folder).
std::optional<fs::path> resolve_utility_dir();
// <Program Files>/Common Files/OFX/Plugins/ZezeRera.ofx.bundle/Contents/Win64/ZezeRera.ofx
fs::path live_link_ofx_path();
// <Program Files>/Common Files/OFX/Plugins: the folder of every OFX bundle.
fs::path ofx_plugins_dir();

// The platform's roaming application-data folder (APPDATA when set and not
// empty, else the XDG config folder).
fs::path appdata_dir();

}  // namespace vrn
