#pragma once
// Bodies of the community commands, callable without the dispatcher.
#include <string>

#include "account/http.h"

namespace vrn::community {

using account::Backend;
using account::Expected;
using account::OJson;

// Letters, digits, "-", "." and "_" pass; every other byte becomes %XX.
std::string encode_product(const std::string& product);

Expected<OJson, std::string> products(const Backend& b);
Expected<OJson, std::string> reviews(const Backend& b, const std::string& product);
Expected<OJson, std::string> save_review(const Backend& b, const std::string& product, int64_t rating,
                                         const std::string& title, const std::string& body, const std::string& name);
Expected<std::string, std::string> suggest(const Backend& b, const std::string& kind, const std::string& message);
Expected<OJson, std::string> my_suggestions(const Backend& b);

}  // namespace vrn::community
