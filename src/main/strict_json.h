#pragma once
// A reader for files and replies that must be exactly one JSON value: a
// byte-order mark, a repeated key or trailing text make it refuse.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrn {

// Whether `text` may be handed to nlohmann as one whole JSON text: it takes a
// byte-order mark as white space and a NUL byte as the end of the text, so a
// strict reader refuses both up front (a raw NUL has no place anywhere in
// JSON; inside strings it must be escaped).
bool json_text_readable_whole(std::string_view text);

std::optional<nlohmann::json> parse_strict_json(std::string_view text);
std::optional<nlohmann::ordered_json> parse_strict_ordered_json(std::string_view text);
// A lenient reading (a later repeated key wins) that notes, for every object
// holding a repeated key, its JSON pointer and the first key repeated there.
std::optional<nlohmann::json> parse_json_noting_duplicates(std::string_view text,
                                                           std::map<std::string, std::string>& duplicates);
}  // namespace vrn
