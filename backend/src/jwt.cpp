/*
 * Signs and checks HS256 tokens of three base64url parts joined by dots. Verification starts from
 * a malformed result and returns it at the first structural problem, so claims are filled only
 * when the status is ok.
 */
#include "jwt.h"

#include "util.h"

namespace vrn::gw {

std::string jwt_sign(const nlohmann::json& claims, std::string_view secret) {
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string input = header + "." + base64url_encode(claims.dump());
  return input + "." + base64url_encode(hmac_sha256(secret, input));
}

std::string JwtResult::message() const {
  switch (status) {
    case JwtStatus::ok: return "";
    case JwtStatus::expired: return "JWT expired";
    case JwtStatus::bad_signature: return "JWSError JWSInvalidSignature";
    case JwtStatus::malformed: break;
  }
  return "Expected 3 parts in JWT; got a malformed token";
}

JwtResult jwt_verify(std::string_view token, std::string_view secret, std::int64_t now) {
  JwtResult r;
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return r;
  auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are accepted: "a.b" and "a.b.c.d" are malformed before anything is decoded.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return r;
  auto header = base64url_decode(token.substr(0, d1));
  auto payload = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = base64url_decode(token.substr(d2 + 1));
  if (!header || !payload || !sig) return r;
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  // The header is read before the signature is checked: any shape may come here.
  if (!h.is_object() || !h.contains("alg") || h["alg"] != "HS256") return r;
  // The HMAC covers the encoded text before the second dot as it was received, so no JSON has to
  // be serialized again byte for byte.
  if (!constant_time_equal(*sig, hmac_sha256(secret, token.substr(0, d2)))) {
    r.status = JwtStatus::bad_signature;
    return r;
  }
  nlohmann::json c = nlohmann::json::parse(*payload, nullptr, false);
  if (!c.is_object()) return r;
  if (c.contains("exp")) {
    if (!c["exp"].is_number()) return r;
    // A token has already expired in the second that exp names: exp 1000 fails when now is 1000
    // and passes at 999.
    if (c["exp"].get<double>() <= static_cast<double>(now)) {
      r.status = JwtStatus::expired;
      return r;
    }
  }
  r.status = JwtStatus::ok;
  r.claims = std::move(c);
  return r;
}

}  // namespace vrn::gw
