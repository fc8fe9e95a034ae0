#pragma once
// Small helpers every tool shares.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrn {

namespace fs = std::filesystem;

// The program's data folder: VRN_DATA_DIR when set and not empty, else
// "Ombrevale" under the local application-data folder. Never created here.
fs::path data_dir();
// A variable's value as a path; empty when unset or not valid text.
fs::path env_path(const char* name);
// Shows a folder (or address) in the desktop's file manager or browser,
// without waiting. Error: the system's text.
std::optional<std::string> open_in_explorer(const fs::path& path);
// RFC 4648, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// Walks a progress line's tokens: returns the next whole decimal integer and
// consumes every token it passes.
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view line) : rest_(line) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};
std::optional<int64_t> next_int_token(TokenCursor& cursor);

// The video file extensions the footage tools take (without the dot, lower
// case), in the order their dialogs list them.
inline constexpr std::string_view VIDEO_EXTENSIONS[] = {"mp4", "mov", "m4v", "mxf", "mkv",
                                                        "avi", "mts", "m2ts", "webm", "3gp"};

// A tool's folder in the data directory, by slug; never created here.
fs::path product_dir(std::string_view slug);
// The decupador's analysis cache; created (with parents) on every call,
// a failure to create it ignored.
fs::path dc_cache_dir();

// The address `open_link` opens for a page name, if it is one.
std::optional<std::string> link_address(std::string_view which);

// Writes a whole file through a sibling and a rename, so a reader never sees
// half of it. The sibling is new (never a file or link already there) and gets
// `mode`. Error: the system's text.
std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                             unsigned mode = 0644);
// Takes a file's bytes piece by piece; an error text stops the writing.
using PutBytes = std::function<std::optional<std::string>(std::string_view)>;
// Produces a file's bytes by calling `put` for each piece in order; an error
// (its own, or the one `put` gave) ends the writing.
using FillFile = std::function<std::optional<std::string>(const PutBytes& put)>;
// The same as write_file_atomic, with the bytes coming from `fill` as they
// are made, so a large file never has to be whole in memory. On any error
// the sibling is removed and the target is left as it was.
std::optional<std::string> write_file_atomic_with(const fs::path& path, const FillFile& fill, unsigned mode = 0644);
// Reads a whole file; none when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

}  // namespace vrn
