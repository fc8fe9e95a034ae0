// HS256 JSON Web Tokens: access tokens, the public and staff keys, signed links.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vrn::gw {

std::string jwt_sign(const nlohmann::json& claims, std::string_view secret);

enum class JwtStatus { ok, malformed, bad_signature, expired };

struct JwtResult {
  JwtStatus status = JwtStatus::malformed;
  nlohmann::json claims;
  std::string message() const;  // the text given to clients
};

// Checks the header (HS256 only), the signature and "exp" (when present) against now.
JwtResult jwt_verify(std::string_view token, std::string_view secret, std::int64_t now);

}  // namespace vrn::gw
