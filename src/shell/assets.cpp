/*
 * Finds an embedded file by binary search over the generated table and decompresses it anew for
 * each request, keeping no cache.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vrn::shell {

std::optional<Asset> find_asset(std::string_view path) {
  auto entries = asset_entries();
  // The generator writes the entries sorted by path.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == entries.end() || std::string_view(it->path) != path) return std::nullopt;
  Asset out;
  out.content_type = it->content_type;
  out.bytes.resize(it->blob->raw_size);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so output
  // shorter than raw_size also counts as not found.
  size_t size = out.bytes.size();
  if (BrotliDecoderDecompress(it->blob->size, it->blob->data, &size,
                              reinterpret_cast<uint8_t*>(out.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != it->blob->raw_size)
    return std::nullopt;
  return out;
}

}  // namespace vrn::shell
