/*
 * Turns raw request text into values the object store can act on: a Range header into byte
 * offsets, a multipart body into the position of its file, names and content types into yes or no.
 * The functions work on their arguments alone, so there is no shared state and no order of calls.
 * Bad input comes back as a whole-file range, an empty optional or false. The multipart parser
 * copies no file bytes; its offset counts from the start of the body passed in.
 */
#include "storage_util.h"

#include "util.h"

namespace vrn::gw {

ByteRange parse_range(const std::string& header, std::uint64_t size) {
  ByteRange r;
  std::string h = trim(header);
  if (h.rfind("bytes=", 0) != 0) return r;  // unknown units: send the whole file
  std::string ranges = trim(h.substr(6));
  if (ranges.find(',') != std::string::npos) return r;  // several ranges: the whole file is a valid answer
  auto dash = ranges.find('-');
  if (dash == std::string::npos) return r;
  std::string a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  auto digits = [](const std::string& s) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the stoull calls
    // below cannot overflow.
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  // Suffix form, the last n bytes: "bytes=-500" of a 2000-byte file gives 1500 to 1999, and an n
  // past the size starts at 0.
  if (a.empty()) {
    if (!digits(b)) return r;
    std::uint64_t n = std::stoull(b);
    if (n == 0 || size == 0) {
      r.kind = ByteRange::unsatisfiable;
      return r;
    }
    r.kind = ByteRange::partial;
    r.start = n >= size ? 0 : size - n;
    r.end = size - 1;
    return r;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return r;
  std::uint64_t s = std::stoull(a);
  std::uint64_t e = b.empty() ? (size ? size - 1 : 0) : std::stoull(b);
  if (!b.empty() && e < s) return r;  // invalid syntax is ignored, as for no Range
  // Also catches an empty file, so size - 1 below cannot wrap. "bytes=900-5000" of 1000 bytes
  // passes and is cut to 900 to 999.
  if (s >= size) {
    r.kind = ByteRange::unsatisfiable;
    return r;
  }
  if (e >= size) e = size - 1;
  r.kind = ByteRange::partial;
  r.start = s;
  r.end = e;
  return r;
}

bool valid_bucket_id(const std::string& id) {
  if (id.empty() || id.size() > 63) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Neither a dot nor a slash passes, so an accepted id is one path component and cannot equal
    // the staging folder's name.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

bool valid_object_name(const std::string& name) {
  if (name.empty() || name.size() > 1024 || utf8_length(name) < 0) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  // split keeps empty parts, so a leading, trailing or doubled slash is refused here: "a//b"
  // yields "a", "" and "b".
  for (const auto& part : split(name, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

std::optional<MultipartFile> parse_multipart(const std::string& content_type, std::string_view body) {
  auto b = content_type.find("boundary=");
  if (b == std::string::npos) return std::nullopt;
  std::string boundary = content_type.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary = boundary.substr(0, semi);
  boundary = trim(boundary);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return std::nullopt;
  std::string delim = "--" + boundary;
  // The line break before a delimiter belongs to the delimiter, so it is not counted in the file's
  // length.
  std::string next_delim = "\r\n" + delim;
  std::optional<MultipartFile> file;
  std::string cache_control;
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string head(body.substr(pos, head_end - pos));
    std::size_t data_start = head_end + 4;
    std::size_t next = body.find(next_delim, data_start);
    // A part without a following delimiter fails the whole parse, so a body cut short yields no
    // file.
    if (next == std::string_view::npos) return std::nullopt;
    std::string name, ctype;
    bool has_filename = false;
    for (const auto& line : split(head, '\n')) {
      std::string l = trim(line);
      std::string low = to_lower_ascii(l);
      if (low.rfind("content-disposition:", 0) == 0) {
        has_filename = low.find("filename=") != std::string::npos;
        // The leading space or semicolon keeps filename=" from matching. Both patterns are 7
        // characters, and lowercasing keeps offsets, so the value is cut from l with its case
        // intact.
        auto n = low.find(" name=\"");
        if (n == std::string::npos) n = low.find(";name=\"");
        if (n != std::string::npos) {
          auto start = n + 7;
          auto end = l.find('"', start);
          if (end != std::string::npos) name = l.substr(start, end - start);
        }
      } else if (low.rfind("content-type:", 0) == 0) {
        ctype = trim(l.substr(13));
      }
    }
    // The last cacheControl field wins, but the first file part does.
    if (name == "cacheControl") cache_control = std::string(body.substr(data_start, next - data_start));
    else if (!file && (has_filename || name.empty())) file = MultipartFile{ctype, "", data_start, next - data_start};
    pos = next + 2;
    pos = body.find(delim, pos);
  }
  // Set after the loop because the field may follow the file.
  if (file) file->cache_control = cache_control;
  return file;
}

bool active_content_type(const std::string& content_type) {
  std::string t = to_lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
  static const char* const kActive[] = {"text/html", "application/xhtml+xml", "image/svg+xml", "text/xml",
                                        "application/xml", "text/xsl", "application/xslt+xml"};
  for (const char* a : kActive)
    if (t == a) return true;
  return t.size() > 4 && t.compare(t.size() - 4, 4, "+xml") == 0;  // any other XML dialect
}

}  // namespace vrn::gw
