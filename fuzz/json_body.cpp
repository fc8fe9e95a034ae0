// The gateway's request-body reader against the launcher's strict reader: the
// same texts are JSON for both, apart from what only the strict one refuses
// (a byte-order mark, a repeated key) and what only the gateway refuses
// (nesting deeper than its bound).
#include <cstring>

#include "fuzz.h"
#include "http.h"
#include "main/strict_json.h"

namespace {
int depth(const nlohmann::json& v) {
  int d = 0;
  if (v.is_structured())
    for (const auto& c : v) d = std::max(d, depth(c));
  return v.is_structured() ? d + 1 : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  constexpr int kDepth = 16;  // small, so the bound is reached often
  nlohmann::json body = vrn::gw::parse_json_body(text, kDepth);
  auto strict = vrn::parse_strict_json(text);
  vrn::DuplicateKeys dups;
  auto lenient = vrn::parse_json_noting_duplicates(text, dups);

  if (!body.is_discarded()) {
    FUZZ_CHECK(std::memchr(data, 0, size) == nullptr);
    FUZZ_CHECK(depth(body) <= kDepth);
    bool bom = text.starts_with("\xEF\xBB\xBF");
    FUZZ_CHECK(strict || bom || dups.size() != 0);
    if (lenient) FUZZ_CHECK(*lenient == body);
  }
  if (strict && depth(*strict) <= kDepth) FUZZ_CHECK(!body.is_discarded() && body == *strict);
  return 0;
}
