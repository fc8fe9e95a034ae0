#pragma once
// The front end embedded in the executable: each path with a leading "/",
// its content type, and its brotli-compressed bytes (shared between paths
// whose contents are identical).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrn::shell {

struct AssetBlob {
  const unsigned char* data;
  size_t size;      // compressed
  size_t raw_size;  // decompressed
};

struct AssetEntry {
  const char* path;
  const char* content_type;
  const AssetBlob* blob;
};

// Generated at build time from the files of the front end folder.
std::span<const AssetEntry> asset_entries();

struct Asset {
  std::string content_type;
  std::string bytes;
};

// Exact path lookup ("/index.html"); none for any other path.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace vrn::shell
