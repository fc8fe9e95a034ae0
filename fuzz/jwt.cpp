// Access tokens and signed links: any text checked as a token, and claims
// (the second line, as JSON) signed and checked again.
#include "fuzz.h"
#include "jwt.h"
#include "util.h"

namespace gw = vrn::gw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string secret = "fuzz-secret-with-at-least-32-characters";
  constexpr int64_t now = 1700000000;
  auto parts = vrn::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n", 2);
  std::string_view token = parts[0];

  auto r = gw::jwt_verify(token, secret, now);
  FUZZ_CHECK((r.status == gw::JwtStatus::ok) == r.message().empty());
  if (r.status == gw::JwtStatus::ok) {
    // Only this secret's signature opens it, and it holds live claims.
    FUZZ_CHECK(r.claims.is_object());
    if (r.claims.contains("exp")) FUZZ_CHECK(r.claims["exp"].get<double>() > static_cast<double>(now));
    FUZZ_CHECK(gw::jwt_verify(token, secret + "x", now).status == gw::JwtStatus::bad_signature);
  } else {
    FUZZ_CHECK(r.claims.is_null());
  }

  auto b = gw::base64url_decode(token);
  if (b) FUZZ_CHECK(gw::base64url_decode(gw::base64url_encode(*b)) == *b);

  if (parts.size() < 2) return 0;
  nlohmann::json claims = nlohmann::json::parse(parts[1], nullptr, false);
  if (!claims.is_object()) return 0;
  std::string signed_token = gw::jwt_sign(claims, secret);
  auto v = gw::jwt_verify(signed_token, secret, now);
  auto exp = claims.find("exp");
  if (exp == claims.end()) {
    FUZZ_CHECK(v.status == gw::JwtStatus::ok && v.claims == claims);
  } else if (!exp->is_number()) {
    FUZZ_CHECK(v.status == gw::JwtStatus::malformed);
  } else if (exp->get<double>() <= static_cast<double>(now)) {
    FUZZ_CHECK(v.status == gw::JwtStatus::expired);
  } else {
    FUZZ_CHECK(v.status == gw::JwtStatus::ok && v.claims == claims);
  }
  // A token whose payload was swapped under its signature is refused.
  std::string swapped = gw::jwt_sign(nlohmann::json{{"role", "service_role"}}, secret);
  std::string forged = signed_token.substr(0, signed_token.find('.')) +
                       swapped.substr(swapped.find('.'), swapped.rfind('.') - swapped.find('.')) +
                       signed_token.substr(signed_token.rfind('.'));
  if (forged != swapped && forged != signed_token)
    FUZZ_CHECK(gw::jwt_verify(forged, secret, now).status == gw::JwtStatus::bad_signature);
  return 0;
}
