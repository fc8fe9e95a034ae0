#pragma once
// Small text rules shared by the account and community commands.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace vrn::account {

// Removes Unicode white space (the White_Space property) at both ends.
std::string trim_unicode(std::string_view s);
// Number of Unicode characters in UTF-8 text.
size_t char_count(std::string_view s);

// Reads text that must be exactly one JSON value: no byte-order mark, only
// white space around it (a NUL byte is not white space and ends nothing),
// nested no deeper than kJsonMaxDepth. In a top-level object each of the
// `tracked` keys may appear at most once; other members are kept whatever
// they hold.
std::optional<nlohmann::ordered_json> parse_record(std::string_view text,
                                                   std::initializer_list<std::string_view> tracked);

}  // namespace vrn::account
