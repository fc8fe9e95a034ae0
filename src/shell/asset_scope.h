#pragma once
// Which local files the page may read through the asset protocol.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::shell {

// Undoes percent-encoding once. None for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The percent-encoded form of a path as the page's file-source conversion
// writes it (every byte but unreserved ones escaped, "/" included).
std::string percent_encode(std::string_view text);

// Resolves a decoded absolute path to the real file it names (links and ".."
// followed) and returns it only when it is a regular file inside one of the
// roots, compared component by component with the roots' own real paths.
std::optional<std::filesystem::path> resolve_in_scope(const std::string& decoded_path,
                                                      const std::vector<std::filesystem::path>& roots);

// The same, also taking a file that lies directly inside one of `flat`
// (real paths, compared whole; files in their subfolders are not taken): the
// folders opened to the page while the program runs.
std::optional<std::filesystem::path> resolve_in_scope(const std::string& decoded_path,
                                                      const std::vector<std::filesystem::path>& roots,
                                                      const std::vector<std::filesystem::path>& flat);

struct ByteRange {
  unsigned long long first = 0;
  unsigned long long last = 0;  // inclusive
};
enum class RangeResult { Whole, Partial, Unsatisfiable };
// Reads a "Range" header against a file of `size` bytes. Only one range of
// bytes is honoured; anything else (several ranges, other units, garbage)
// is answered with the whole file, as the header's rules allow.
RangeResult parse_range(std::string_view header, unsigned long long size, ByteRange& out);

}  // namespace vrn::shell
