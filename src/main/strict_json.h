#pragma once
// A reader for files and replies that must be exactly one JSON value: a
// byte-order mark, a repeated key or trailing text make it refuse.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrn {
std::optional<nlohmann::json> parse_strict_json(std::string_view text);
std::optional<nlohmann::ordered_json> parse_strict_ordered_json(std::string_view text);
}  // namespace vrn
