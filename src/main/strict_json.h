#pragma once
// A reader for files and replies that must be exactly one JSON value: a
// byte-order mark, a repeated key, trailing text or nesting past
// kJsonMaxDepth make it refuse.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace vrn {

// How deep objects and arrays may nest in what these readers take (page calls
// and files of ours need far fewer levels). A value
// nested deeper is refused before it is built: copying, comparing or writing
// a value all recurse, and a few hundred thousand levels overflow a thread's
// stack.
inline constexpr size_t kJsonMaxDepth = 128;

// Why a reading was refused, where a reader has to say more than "not JSON".
struct JsonRefusal {
  bool too_deep = false;  // nesting went past kJsonMaxDepth
  // The member of the top object in which it did ("" when the top value is
  // not an object).
  std::string member;
};

// Whether `text` may be handed to nlohmann as one whole JSON text: it takes a
// byte-order mark as white space and a NUL byte as the end of the text, so a
// strict reader refuses both up front (a raw NUL has no place anywhere in
// JSON; inside strings it must be escaped).
bool json_text_readable_whole(std::string_view text);

// Where a lenient reading met repeated keys: for every object holding one,
// the first key repeated there. The containers leading to such objects are
// kept as a tree, so the bookkeeping costs no more than the text itself
// however deep and however many the repeats.
class DuplicateKeys {
 public:
  static constexpr size_t kTop = 0;

  // The first key repeated in the object at `pointer` (a JSON pointer; ""
  // names the top value), or null.
  const std::string* find(std::string_view pointer) const;
  // Number of objects holding a repeated key.
  size_t size() const { return first_.size(); }

  // For the reader: the place of member `token` (a key, or an index in
  // decimal) of the container at `parent`; the same place when asked again.
  size_t child(size_t parent, std::string token);
  // For the reader: notes `key` as repeated in the object at `node`, unless a
  // key is noted there already.
  void note(size_t node, const std::string& key) { first_.try_emplace(node, key); }

 private:
  std::map<std::pair<size_t, std::string>, size_t, std::less<>> children_;
  std::unordered_map<size_t, std::string> first_;
  size_t next_ = kTop + 1;
};

// None when refused; `why`, when given, says whether nesting was too deep.
std::optional<nlohmann::json> parse_strict_json(std::string_view text, JsonRefusal* why = nullptr);
std::optional<nlohmann::ordered_json> parse_strict_ordered_json(std::string_view text, JsonRefusal* why = nullptr);
// A lenient reading (a later repeated key wins) that notes where keys repeat.
std::optional<nlohmann::json> parse_json_noting_duplicates(std::string_view text, DuplicateKeys& duplicates,
                                                           JsonRefusal* why = nullptr);
}  // namespace vrn
