#pragma once
// Content fingerprints of installed and packaged files, and install states.
//
// File fingerprint: SHA-256 of the bytes, 64 lower-case hex digits.
// Folder fingerprint: SHA-256 of, for every file below the folder in
// ascending byte order of its relative path ("/" separators), that path's
// UTF-8 bytes followed by the file's fingerprint; folders add nothing.
// Inside a walk a link to a folder is neither entered nor listed (a cycle
// would never end); a link to a file counts as that file.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrn {

namespace fs = std::filesystem;

inline constexpr const char* kStateUpToDate = "atualizado";
inline constexpr const char* kStateOutdated = "desatualizado";
inline constexpr const char* kStateMissing = "ausente";
inline constexpr const char* kStateUnknown = "desconhecido";

struct WalkEntry {
  std::string rel;  // relative path, "/" separators
  fs::path full;
};

// A file's or folder's fingerprint (a link to a folder at the top counts as
// the folder); none when it cannot be computed.
std::optional<std::string> path_fingerprint(const fs::path& path);
std::optional<std::string> dir_fingerprint(const fs::path& dir);
// A file's fingerprint, read in 1 MiB chunks; none when it cannot be read.
std::optional<std::string> file_fingerprint(const fs::path& path);
// The same from a descriptor open for reading (read from where it stands).
std::optional<std::string> descriptor_fingerprint(int fd);
// A folder's fingerprint from its files' relative paths ("/" separators) and
// fingerprints, in any order.
std::string folder_fingerprint(std::vector<std::pair<std::string, std::string>> files);
// Appends every file below `dir` (listing order). False when a folder cannot
// be listed or a path cannot be made relative to `root`.
bool walk_files(const fs::path& root, const fs::path& dir, std::vector<WalkEntry>& out);
// "ausente", "desconhecido", "atualizado" or "desatualizado".
std::string installed_file_state(const fs::path& installed, const fs::path& packaged);

// SHA-256 of a byte stream, fed in pieces; `hex()` gives the fingerprint text.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  // Ends the digest; call once.
  std::string hex();

 private:
  void* ctx_;  // the crypto library's digest context
};

}  // namespace vrn
