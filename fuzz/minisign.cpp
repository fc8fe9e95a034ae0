// Minisign public keys and signatures as configured and published. The input
// is a key text, a signature text and the signed bytes, cut at "\n=====\n".
// Besides reading whatever comes, each run signs the bytes with a fixed key
// (the trusted comment taken from the signature text) in every accepted form:
// those must verify, and must not once the bytes change.
#include <sodium.h>

#include "fuzz.h"
#include "update/minisign.h"

namespace ms = vrn::minisign;

namespace {

using Bytes = std::vector<uint8_t>;

std::string b64(const Bytes& b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::string b64(std::string_view s) { return b64(Bytes(s.begin(), s.end())); }

struct Signer {
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  uint8_t id[8] = {0x4f, 0x56, 0x4c, 0x00, 0x13, 0x37, 0xfe, 0x01};
  Signer() {
    FUZZ_CHECK(sodium_init() >= 0);
    uint8_t seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string public_key_file() const {
    Bytes b{'E', 'd'};
    b.insert(b.end(), id, id + 8);
    b.insert(b.end(), pk, pk + sizeof pk);
    return "untrusted comment: minisign public key\n" + b64(b) + "\n";
  }
  std::string signature_file(std::string_view data, const std::string& comment, bool prehashed) const {
    Bytes msg(data.begin(), data.end());
    if (prehashed) {
      msg.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash(msg.data(), msg.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                         nullptr, 0);
    }
    uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    Bytes line{'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + sizeof sig);
    Bytes global(sig, sig + sizeof sig);
    global.insert(global.end(), comment.begin(), comment.end());
    uint8_t gsig[crypto_sign_BYTES];
    crypto_sign_detached(gsig, nullptr, global.data(), global.size(), sk);
    return "untrusted comment: signature from minisign secret key\r\n" + b64(line) + "\r\ntrusted comment: " +
           comment + "\r\n" + b64(Bytes(gsig, gsig + sizeof gsig)) + "\r\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  auto parts = vrn::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n=====\n", 3);
  while (parts.size() < 3) parts.emplace_back();
  std::string_view key_text = parts[0], sig_text = parts[1], signed_bytes = parts[2];
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(signed_bytes.data()), signed_bytes.size());

  // Whatever comes: read it, and check it if it reads.
  auto key = ms::parse_public_key(key_text);
  auto sig = ms::parse_signature(sig_text);
  FUZZ_CHECK(key.value || !key.error.empty());
  FUZZ_CHECK(sig.value || !sig.error.empty());
  if (key.value && sig.value) (void)ms::verify(*key.value, *sig.value, bytes);
  (void)ms::verify(key_text, sig_text, bytes);
  if (sig.value) {
    // A signature by this key over these bytes cannot be made up.
    auto mine = ms::parse_public_key(signer.public_key_file());
    FUZZ_CHECK(mine.value);
    if (sig.value->key_id != mine.value->key_id) FUZZ_CHECK(ms::verify(*mine.value, *sig.value, bytes).has_value());
  }

  // Real signatures, in every form they are handed out.
  std::string comment;
  for (char c : sig_text.substr(0, 200))
    if (c != '\r' && c != '\n') comment += c;
  std::string pub = signer.public_key_file();
  std::string pub_line = pub.substr(pub.find('\n') + 1);
  for (bool prehashed : {true, false}) {
    std::string file = signer.signature_file(signed_bytes, comment, prehashed);
    auto parsed = ms::parse_signature(file);
    FUZZ_CHECK(parsed.value && parsed.value->prehashed == prehashed && parsed.value->trusted_comment == comment);
    for (const std::string& k : {pub, b64(pub), pub_line})
      for (const std::string& s : {file, b64(file)}) FUZZ_CHECK(!ms::verify(k, s, bytes).has_value());
    std::string changed(signed_bytes);
    changed.push_back('x');
    std::span<const uint8_t> other(reinterpret_cast<const uint8_t*>(changed.data()), changed.size());
    FUZZ_CHECK(ms::verify(pub, file, other).has_value());
    if (!signed_bytes.empty()) {
      changed.pop_back();
      changed[changed.size() / 2] ^= 1;
      std::span<const uint8_t> flipped(reinterpret_cast<const uint8_t*>(changed.data()), changed.size());
      FUZZ_CHECK(ms::verify(pub, file, flipped).has_value());
    }
    // Another trusted comment under the same global signature is refused.
    std::string forged = file;
    forged.insert(forged.find("\ntrusted comment: ") + 18, "x");
    FUZZ_CHECK(ms::verify(pub, forged, bytes).has_value());
  }
  return 0;
}
