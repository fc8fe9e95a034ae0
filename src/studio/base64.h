#pragma once
// Strict base64 (standard alphabet, "=" padding): the light studio's saves and
// uploads carry whole files this way, so a text that is not exactly what an
// encoder writes is refused instead of being read as something else.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/json_text.h"

namespace vrn::studio {

// Receives decoded bytes in order; an error text stops the decoding.
using ByteSink = std::function<std::optional<std::string>(std::string_view)>;

// Decodes `text` in one pass, handing the bytes to `out` in pieces of at
// most 1 MiB; without `out` it only checks. Error: a Portuguese text saying
// what is wrong (length, a character outside the alphabet, padding in the
// middle or with bits set that an encoder leaves clear), or the first error
// `out` answered. Bytes before a fault may already have gone out.
std::optional<std::string> base64_decode_to(const TextArg& text, const ByteSink* out);
// Only checks.
inline std::optional<std::string> base64_check(const TextArg& text) { return base64_decode_to(text, nullptr); }
// The number of bytes a text that passes the check decodes to.
size_t base64_decoded_size(const TextArg& text);

// Decodes `text` into `out` (replaced). Error: as base64_decode_to.
std::optional<std::string> base64_decode(std::string_view text, std::string& out);
std::optional<std::string> base64_decode(const TextArg& text, std::string& out);

}  // namespace vrn::studio
