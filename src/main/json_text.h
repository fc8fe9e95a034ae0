#pragma once
// Reading a page call's JSON text without copying it: the members of its top
// object located by their spans, and long strings kept as views of the text
// that are checked in one pass and decoded piece by piece when asked. A file
// the page hands over (base64 of a 100 MB video) then never exists twice.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn {

// One member of a JSON object as it stands in the text: its key (decoded)
// and the span of its value (a string keeps its quotes).
struct JsonMember {
  std::string key;
  std::string_view key_text;  // the key with its quotes, as written
  std::string_view value;
  bool is_string = false;
};

// The members of the object that `text` holds, in order (a repeated key
// appears each time). Checks the text's shape only: brackets that match,
// strings that end, one object and nothing after it but white space; what is
// inside the spans is left to whoever reads them. None when the shape is
// not that of one object.
std::optional<std::vector<JsonMember>> scan_object_members(std::string_view text);

// A JSON string's content, kept as a view: the text between the quotes with
// its escapes still in it, or an already decoded string.
class TextArg {
 public:
  TextArg() = default;
  // A decoded string (no escapes to undo).
  static TextArg plain(std::string_view decoded);
  // Checks a JSON string literal (with its quotes) the way a strict JSON
  // reader does: escapes, control characters, UTF-8, surrogate pairs. None
  // when a reader would refuse it.
  static std::optional<TextArg> from_literal(std::string_view quoted);

  // Length of the decoded text in bytes.
  size_t size() const { return size_; }
  // Hands the decoded text to `piece` in order, in one or more pieces (one
  // piece, the view itself, when the literal holds no escape).
  void pieces(const std::function<void(std::string_view)>& piece) const;
  // The whole decoded text.
  std::string str() const;

 private:
  std::string_view raw_;
  bool escaped_ = false;
  size_t size_ = 0;
};

}  // namespace vrn
