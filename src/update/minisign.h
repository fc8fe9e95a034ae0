#pragma once
// Minisign signatures of launcher releases: the public key from the build
// settings, the signature from the release manifest, Ed25519 through libsodium.
//
// Accepted forms, as the release process hands them out:
// - public key: the key file's text ("untrusted comment: ..." then the key
//   line), the base64 of that whole text (the form kept in the settings, 152
//   characters), or the bare base64 key line;
// - signature: the .minisig text, or the base64 of that whole text.
// Both signature algorithms that minisign accepts are verified: "ED" (the
// signature covers the BLAKE2b-512 digest of the file) and the legacy "Ed"
// (it covers the file itself).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrn::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when value is empty
};

Parsed<PublicKey> parse_public_key(std::string_view text);
Parsed<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it: upper-case hex without leading zeros.
std::string key_id_hex(const KeyId& id);

// Checks the signature of `data`: the key id, the signature over the file and
// the global signature over the signature and its trusted comment. Answers
// nothing when all hold, else the reason.
std::optional<std::string> verify(const PublicKey& key, const Signature& sig,
                                  std::span<const std::uint8_t> data);

// The same from the texts as they are configured and published.
std::optional<std::string> verify(std::string_view public_key_text, std::string_view signature_text,
                                  std::span<const std::uint8_t> data);

}  // namespace vrn::minisign
