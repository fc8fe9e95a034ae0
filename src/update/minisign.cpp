/*
 * Reads minisign public keys and signatures from text and checks a file against them with
 * libsodium's Ed25519. Both parsers accept the file text or that text behind one layer of base64;
 * a key may also be a bare key line. They turn it into fixed-size structs, or an error text for
 * the user. The text form of verify parses the key, then the signature, and hands both to the
 * struct form, which compares the ids, checks the signature over the data and last the global
 * signature over the trusted comment. An empty optional from verify means success; a string is the
 * reason for refusal.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vrn::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Both decoded lines share one layout: 2 algorithm letters, 8 bytes of key id, then the payload. A
// key is thus 42 bytes (56 base64 characters) and a signature 74 bytes (100 characters).
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSigBytes = 2 + 8 + 64;

// sodium_init answers 0 the first time, 1 when it already ran and -1 on failure, so repeated calls
// are fine and only a negative value is an error.
bool ensure_sodium() { return sodium_init() >= 0; }

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Base64 (standard alphabet, with padding); line breaks and blanks inside are
// tolerated so that a wrapped setting still reads.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (!ensure_sodium()) return std::nullopt;
  // Room for the largest possible result: 56 characters give 45 bytes, of which a key uses 42. The
  // extra 3 cover a last group that the division rounds away.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium reports unread characters through it instead of failing, so it
  // must be compared with the end of the text. Without that, a valid start followed by junk would
  // pass.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// Lines of a key or signature file; a trailing "\r" belongs to the line break.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b":
  // a final line break adds no empty line, while an empty line in the middle is kept and counts
  // towards the line numbers the parsers use.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The file text itself, or the text behind one layer of base64.
std::optional<std::string> file_text(std::string_view text) {
  auto t = trim(text);
  if (starts_with(t, kUntrusted)) return std::string(t);
  // A bare key line also decodes here, but its bytes do not begin with the comment head, so it
  // ends in nullopt and parse_public_key tries it as a bare key.
  auto bytes = base64_decode(t);
  if (!bytes) return std::nullopt;
  std::string decoded(bytes->begin(), bytes->end());
  if (starts_with(trim(decoded), kUntrusted)) return std::string(trim(decoded));
  return std::nullopt;
}

Parsed<PublicKey> key_from_bytes(const std::vector<std::uint8_t>& b) {
  if (b.size() != kKeyBytes) return {std::nullopt, "chave pública de atualização inválida: tamanho errado"};
  // A key carries "Ed" whichever of the two signature algorithms is used with it; only signatures
  // tell "ED" from "Ed".
  if (b[0] != 'E' || b[1] != 'd') {
    return {std::nullopt, "chave pública de atualização inválida: algoritmo desconhecido"};
  }
  PublicKey k;
  std::copy_n(b.begin() + 2, 8, k.key_id.begin());
  std::copy_n(b.begin() + 10, 32, k.key.begin());
  return {k, {}};
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number without leading
  // zeros; the same form lets a user find it in the key file's comment.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Byte 7 is the most significant, so it is printed first. An id of 1F 02 followed by six zero
  // bytes becomes "000000000000021F" and then "21F"; an id of all zeros gives "0".
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 0xF];
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Parsed<PublicKey> parse_public_key(std::string_view text) {
  if (auto file = file_text(text)) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return {std::nullopt, "chave pública de atualização inválida: falta a linha da chave"};
    auto bytes = base64_decode(trim(lines[1]));
    if (!bytes) return {std::nullopt, "chave pública de atualização inválida: a linha da chave não é base64"};
    return key_from_bytes(*bytes);
  }
  // The bare key line, as minisign -P takes it.
  auto bytes = base64_decode(trim(text));
  if (!bytes || bytes->size() != kKeyBytes) {
    return {std::nullopt, "chave pública de atualização inválida: não é uma chave minisign"};
  }
  return key_from_bytes(*bytes);
}

Parsed<Signature> parse_signature(std::string_view text) {
  auto file = file_text(text);
  if (!file) return {std::nullopt, "assinatura inválida: não é uma assinatura minisign"};
  auto lines = lines_of(*file);
  if (lines.size() < 4) return {std::nullopt, "assinatura inválida: faltam linhas"};
  auto sig = base64_decode(trim(lines[1]));
  if (!sig || sig->size() != kSigBytes) {
    return {std::nullopt, "assinatura inválida: a linha da assinatura está corrompida"};
  }
  Signature s;
  // The second letter decides what verify feeds to Ed25519: the digest for "ED", the file's own
  // bytes for "Ed".
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else {
    return {std::nullopt, "assinatura inválida: algoritmo desconhecido"};
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // This line is not trimmed like the base64 lines, because the global signature covers the
  // comment byte for byte; dropping a trailing blank would make that check fail.
  if (!starts_with(lines[2], kTrusted)) {
    return {std::nullopt, "assinatura inválida: falta o comentário confiável"};
  }
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) {
    return {std::nullopt, "assinatura inválida: a assinatura do comentário está corrompida"};
  }
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return {s, {}};
}

std::optional<std::string> verify(const PublicKey& key, const Signature& sig,
                                  std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return "não consegui iniciar a biblioteca de criptografia";
  // The id only serves to give a clearer reason when the keys differ. The proof that the data
  // belongs to the key is the signature check below.
  if (sig.key_id != key.key_id) {
    return "a assinatura foi feita com outra chave (" + key_id_hex(sig.key_id) +
           "; a chave configurada é " + key_id_hex(key.key_id) + ")";
  }
  int bad;
  if (sig.prehashed) {
    // Full 64-byte output, without a key. The length is part of the BLAKE2b computation, so a
    // shorter digest would not be a prefix of this one and the signature would not match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (bad != 0) return "a assinatura não confere com o arquivo baixado";

  // The signed message is the 64 raw signature bytes followed by the comment without its head; a
  // 20-character ASCII comment makes 84 bytes. This binds the comment to this very signature, so
  // one from another release does not fit.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return "o comentário confiável da assinatura foi alterado";
  }
  return std::nullopt;
}

std::optional<std::string> verify(std::string_view public_key_text, std::string_view signature_text,
                                  std::span<const std::uint8_t> data) {
  auto key = parse_public_key(public_key_text);
  if (!key.value) return key.error;
  auto sig = parse_signature(signature_text);
  if (!sig.value) return sig.error;
  return verify(*key.value, *sig.value, data);
}

}  // namespace vrn::minisign
