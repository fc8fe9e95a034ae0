// Pure helpers of the object store, kept apart so tests can reach them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrn::gw {

// A single "bytes=" range against a file of the given size.
struct ByteRange {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  std::uint64_t start = 0, end = 0;  // inclusive, for partial
};
ByteRange parse_range(const std::string& header, std::uint64_t size);

bool valid_bucket_id(const std::string& id);
// Object names: UTF-8, 1 to 1024 bytes, '/'-separated parts that are neither
// empty, "." nor "..", no control characters or backslashes.
bool valid_object_name(const std::string& name);

struct MultipartFile {
  std::string content_type, cache_control;
  std::size_t offset = 0, length = 0;  // where the file's bytes lie in the body
};
// The file part of a multipart/form-data body (the part with a filename, or the unnamed one).
std::optional<MultipartFile> parse_multipart(const std::string& content_type, std::string_view body);

// Types a browser would run as a page (HTML, SVG, XML and the like): served only as downloads.
bool active_content_type(const std::string& content_type);

}  // namespace vrn::gw
