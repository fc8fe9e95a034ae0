#pragma once
// Data protection for secrets kept on disk (the signed-in session): bytes are
// sealed under a key that belongs to the current user and never leaves their
// own configuration folder, so a copy of a sealed file is useless to another
// account or machine.
#include <optional>
#include <string>
#include <string_view>

namespace vrn::platform {

// Seals the bytes for the current user. Creates the user's key on first use.
// None when the key cannot be created or read.
std::optional<std::string> protect_data(std::string_view plain);

// Opens bytes sealed by protect_data under the current user's key. None for
// anything else: plain text, a damaged blob, a blob sealed under another key,
// or no key at all (never created here).
std::optional<std::string> unprotect_data(std::string_view sealed);

}  // namespace vrn::platform
