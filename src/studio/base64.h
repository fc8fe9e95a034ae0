#pragma once
// Strict base64 (standard alphabet, "=" padding): the light studio's saves and
// uploads carry whole files this way, so a text that is not exactly what an
// encoder writes is refused instead of being read as something else.
#include <optional>
#include <string>
#include <string_view>

namespace vrn::studio {

// Decodes `text` into `out`. Error: a Portuguese text saying what is wrong
// (length, a character outside the alphabet, padding in the middle or with
// bits set that an encoder leaves clear).
std::optional<std::string> base64_decode(std::string_view text, std::string& out);

}  // namespace vrn::studio
