// The strict JSON readers: one whole value, no repeated key, nothing after it.
#include <cstring>

#include "fuzz.h"
#include "main/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vrn::JsonRefusal why_strict, why_ordered, why_noting;
  auto strict = vrn::parse_strict_json(text, &why_strict);
  auto ordered = vrn::parse_strict_ordered_json(text, &why_ordered);
  vrn::DuplicateKeys dups;
  auto noting = vrn::parse_json_noting_duplicates(text, dups, &why_noting);

  // Both strict readers take the same texts, and the lenient one takes at
  // least those.
  FUZZ_CHECK(strict.has_value() == ordered.has_value());
  if (strict) FUZZ_CHECK(noting.has_value() && dups.size() == 0 && *noting == *strict);
  // Apart from repeated keys the lenient reader is as strict.
  if (noting && dups.size() == 0) FUZZ_CHECK(strict.has_value());

  // Nothing deeper than the bound is taken, and a text that is JSON but for
  // its depth is refused for it; the strict readers stop where the lenient
  // one does unless a repeated key stopped them first.
  const size_t nesting = vrn::fuzz::json_nesting(text);
  if (noting) FUZZ_CHECK(nesting <= vrn::kJsonMaxDepth);
  if (nesting > vrn::kJsonMaxDepth && vrn::json_text_readable_whole(text) && nlohmann::json::accept(text))
    FUZZ_CHECK(!noting && why_noting.too_deep);
  FUZZ_CHECK(why_strict.too_deep == why_ordered.too_deep && why_strict.member == why_ordered.member);
  if (why_strict.too_deep) FUZZ_CHECK(why_noting.too_deep && why_noting.member == why_strict.member);
  if (why_noting.too_deep) FUZZ_CHECK(nesting > vrn::kJsonMaxDepth && !strict && !ordered);

  if (strict) {
    // A raw NUL byte is never part of a JSON text (inside a string it must be
    // escaped), so a text holding one cannot have been read whole.
    FUZZ_CHECK(std::memchr(data, 0, size) == nullptr);
    // What was read writes back to a text that reads as the same value.
    auto again = vrn::parse_strict_json(strict->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    FUZZ_CHECK(again && *again == *strict);
    auto ordered_again = vrn::parse_strict_ordered_json(ordered->dump());
    FUZZ_CHECK(ordered_again && *ordered_again == *ordered);
    FUZZ_CHECK(nlohmann::json::parse(ordered->dump()) == *strict);
  }
  return 0;
}
