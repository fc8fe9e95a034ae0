/*
 * Parses JSON text through a SAX handler that builds the value itself, so that it can refuse what
 * the library's usual parser accepts, such as a repeated key or a leading byte order mark. Open
 * containers wait on a stack of frames; a finished value goes into the frame beneath, and the
 * outermost becomes the result. Given a DuplicateKeys, the handler keeps going past a repeated key
 * and notes it under the place of its object, which find later reaches by JSON pointer.
 */
#include "main/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace vrn {

bool json_text_readable_whole(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return false;
  // The library takes a NUL for the end of its input, so whatever followed one would go unread.
  return text.find('\0') == std::string_view::npos;
}

size_t DuplicateKeys::child(size_t parent, std::string token) {
  auto [it, added] = children_.try_emplace({parent, std::move(token)}, next_);
  if (added) ++next_;
  return it->second;
}

// Walks from the top one token at a time; the empty pointer is the top itself. Null means a
// malformed pointer, or a place with nothing noted.
const std::string* DuplicateKeys::find(std::string_view pointer) const {
  size_t node = kTop;
  if (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    std::pair<size_t, std::string> step;
    size_t at = 1;
    while (true) {
      size_t end = pointer.find('/', at);
      if (end == std::string_view::npos) end = pointer.size();
      step.first = node;
      step.second.clear();
      for (size_t i = at; i < end; ++i) {
        if (pointer[i] != '~') {
          step.second += pointer[i];
        } else if (i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
          // Both characters are consumed at once, so "~01" gives "~1" and is not undone again into
          // "/".
          step.second += pointer[++i] == '0' ? '~' : '/';
        } else {
          return nullptr;
        }
      }
      auto it = children_.find(step);
      if (it == children_.end()) return nullptr;
      node = it->second;
      // A trailing slash still leaves an empty token to look up: "/a/" asks for the key "" inside
      // a.
      if (end == pointer.size()) break;
      at = end + 1;
    }
  }
  auto f = first_.find(node);
  return f == first_.end() ? nullptr : &f->second;
}

namespace {

template <typename J>
class StrictSax {
 public:
  // When set, repeated keys are noted here instead of refused.
  DuplicateKeys* duplicates = nullptr;

  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!deep_enough()) return false;
    stack_.push_back(Frame{J::object(), {}, {}});
    return true;
  }
  bool key(string_t& k) {
    auto& f = stack_.back();
    if (!f.keys.insert(k).second) {  // a repeated key
      if (!duplicates) return false;
      // One note per object: {"a":1,"a":2,"b":1,"b":2} notes only "a".
      if (!f.noted) {
        duplicates->note(node_of_top(), k);
        f.noted = true;
      }
    }
    // Stays set while the key's value is still open; node_of_top and deep_enough read it to name
    // the path down.
    f.pending_key = k;
    return true;
  }
  bool end_object() { return pop(); }
  bool start_array(std::size_t) {
    if (!deep_enough()) return false;
    stack_.push_back(Frame{J::array(), {}, {}});
    return true;
  }
  bool end_array() { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  J result;
  JsonRefusal refusal;

 private:
  // Whether one more container may open; the parser stops at the first that
  // may not, so nothing deeper is ever built.
  bool deep_enough() {
    if (stack_.size() < kJsonMaxDepth) return true;
    refusal.too_deep = true;
    if (stack_.front().value.is_object()) refusal.member = stack_.front().pending_key;
    return false;
  }
  static constexpr size_t kNoNode = size_t(-1);
  struct Frame {
    J value;
    std::set<std::string> keys;
    std::string pending_key;
    size_t node = kNoNode;  // its place among the noted duplicates, once asked
    bool noted = false;     // a repeated key is noted for this object already
  };
  // The place of the innermost open container. Each container gets its place
  // at most once, from its parent's, so all of them together cost one pass.
  size_t node_of_top() {
    size_t i = stack_.size() - 1;
    while (stack_[i].node == kNoNode && i > 0) --i;
    if (stack_[i].node == kNoNode) stack_[i].node = DuplicateKeys::kTop;
    for (++i; i < stack_.size(); ++i) {
      const auto& parent = stack_[i - 1];
      // An open element is not in its array yet, so the array's size is its index: after one
      // finished element, the next is "1".
      stack_[i].node = duplicates->child(
          parent.node, parent.value.is_object() ? parent.pending_key : std::to_string(parent.value.size()));
    }
    return stack_.back().node;
  }
  bool put(J v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    auto& f = stack_.back();
    // Assigning replaces an earlier value, so where repeats are let through {"a":1,"a":2} ends
    // with 2.
    if (f.value.is_object()) f.value[f.pending_key] = std::move(v);
    else f.value.push_back(std::move(v));
    return true;
  }
  bool pop() {
    J v = std::move(stack_.back().value);
    // The frame must go before put runs, or the value would be placed inside its own container's
    // frame instead of the parent's.
    stack_.pop_back();
    return put(std::move(v));
  }
  std::vector<Frame> stack_;
};

template <typename J>
std::optional<J> parse(std::string_view text, DuplicateKeys* duplicates, JsonRefusal* why) {
  // Reset first, so an earlier call's answer never lingers; a syntax error or a repeated key
  // leaves the defaults.
  if (why) *why = JsonRefusal();
  if (!json_text_readable_whole(text)) return std::nullopt;
  StrictSax<J> sax;
  sax.duplicates = duplicates;
  // strict = true: anything after the value is an error.
  if (!J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true)) {
    if (why) *why = std::move(sax.refusal);
    return std::nullopt;
  }
  return std::move(sax.result);
}

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text, JsonRefusal* why) {
  return parse<nlohmann::json>(text, nullptr, why);
}
std::optional<nlohmann::ordered_json> parse_strict_ordered_json(std::string_view text, JsonRefusal* why) {
  return parse<nlohmann::ordered_json>(text, nullptr, why);
}
// Notes are made during the parse, so `duplicates` may hold some even when none is returned.
std::optional<nlohmann::json> parse_json_noting_duplicates(std::string_view text, DuplicateKeys& duplicates,
                                                           JsonRefusal* why) {
  return parse<nlohmann::json>(text, &duplicates, why);
}

}  // namespace vrn
