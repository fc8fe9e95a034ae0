/*
 * Finds the program's folders, encodes base64, picks integers out of progress lines, builds site
 * addresses, and reads and writes whole files. The tool folders all hang from data_dir, so they
 * move together when its environment variable is set. Writing fills a partial file beside the
 * target, syncs and closes it, then renames it over the target; a failure on the way removes it.
 * The last functions make text that is not UTF-8 showable, so a refused path can be named to the
 * user.
 */
#include "main/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "main/build_settings.h"
#include "main/partials.h"
#include "platform/platform.h"

namespace vrn {

fs::path data_dir() {
  auto v = platform::env_var("VRN_DATA_DIR");
  if (v && !v->empty()) return fs::path(*v);
  return platform::known_folder(platform::KnownFolder::LocalAppData) / "Ombrevale";
}

fs::path product_dir(std::string_view slug) {
  static constexpr std::pair<std::string_view, std::string_view> kFolders[] = {
      {"datamosh", "Vorideze"}, {"tessaro", "Tessaro"},     {"striamo", "Striamo"},
      {"stabilizer", "Zarazeradu"}, {"kinetto", "Kinetto"}, {"zeze-rera", "ZezeRera"},
      {"glomara", "Glomara"},   {"decupador", "Rivivuzev"},
  };
  for (auto [s, folder] : kFolders)
    if (s == slug) return data_dir() / folder;
  // A slug outside the table is its own folder name: "editor" gives data_dir()/editor.
  return data_dir() / std::string(slug);
}

fs::path dc_cache_dir() {
  fs::path p = product_dir("decupador") / "cache";
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

fs::path env_path(const char* name) {
  auto v = platform::env_var(name);
  return v ? fs::path(*v) : fs::path();
}

std::optional<std::string> open_in_explorer(const fs::path& path) {
  return platform::shell_open(path.string());
}

std::string base64_encode(std::span<const unsigned char> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make one 24-bit number, read as four 6-bit indexes from the top. "Man" is
    // 0x4D616E, giving 19, 22, 5 and 46, which is TWFu.
    uint32_t n = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may remain, with the missing low bits left zero: "M" becomes TQ== and "Ma"
  // becomes TWE=.
  if (size_t rest = in.size() - i) {
    uint32_t n = uint32_t(in[i]) << 16;
    if (rest == 2) n |= uint32_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

namespace {
// Byte length of the Unicode white-space character at `i`, or 0. The maker's
// programs may separate their counts with any of them (a no-break space from
// a localised number format, say); a byte that is not well-formed UTF-8 is
// never a separator.
size_t space_at(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D) ? 1 : 0;
  int32_t end = static_cast<int32_t>(i);
  UChar32 c;
  // U8_NEXT moves `end` past the character and makes c negative for malformed bytes, so the
  // no-break space C2 A0 returns 2 and a stray A0 returns 0.
  U8_NEXT(s.data(), end, static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX)), c);
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<size_t>(end) - i : 0;
}
}  // namespace

// The token is a view into the line given to the constructor, so that line must outlive it. The
// separator after the token stays in rest_ for the next call to skip.
std::optional<std::string_view> TokenCursor::next() {
  size_t i = 0;
  while (i < rest_.size()) {
    size_t n = space_at(rest_, i);
    if (n == 0) break;
    i += n;
  }
  if (i == rest_.size()) {
    rest_ = {};
    return std::nullopt;
  }
  // The scan goes byte by byte, even inside a multi-byte character; a continuation byte alone is
  // not well-formed, so it cannot end the token.
  size_t j = i;
  while (j < rest_.size() && space_at(rest_, j) == 0) ++j;
  auto tok = rest_.substr(i, j - i);
  rest_ = rest_.substr(j);
  return tok;
}

// In "frame= 12 fps" this passes over "frame=" and returns 12. Tokens such as "12.5" or "12/40"
// are skipped whole, and so is a number too large for int64_t.
std::optional<int64_t> next_int_token(TokenCursor& cursor) {
  while (auto tok = cursor.next()) {
    std::string_view t = *tok;
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // from_chars takes no leading "+"; a "-" it handles itself.
    std::string_view parse = t[0] == '+' ? t.substr(1) : t;
    int64_t v = 0;
    auto r = std::from_chars(parse.data(), parse.data() + parse.size(), v);
    if (r.ec == std::errc() && r.ptr == parse.data() + parse.size()) return v;
  }
  return std::nullopt;
}

std::optional<std::string> link_address(std::string_view which) {
  std::string base = build::kSiteOrigin;
  if (base.empty() || base.back() != '/') base += '/';
  static constexpr std::string_view kPages[] = {"beta", "conta", "precos", "termos", "tutoriais", "privacidade"};
  for (auto page : kPages)
    if (which == page) return base + "#/" + std::string(page);
  if (which == "instagram") return std::string(build::kInstagramUrl);
  return std::nullopt;
}

// The order of steps carries the guarantee: fsync comes before the rename, so the final name is
// not given to bytes the disk may not have yet. The partial file sits beside the target because
// rename cannot cross file systems.
std::optional<std::string> write_file_atomic_with(const fs::path& path, const FillFile& fill, unsigned mode) {
  auto partial = open_partial_beside(path, "tmp", "", mode);
  if (partial.fd < 0) return partial.error;
  const int fd = partial.fd;
  const fs::path& tmp = partial.path;
  auto drop = [&] {
    ::unlink(tmp.c_str());
    forget_partial(tmp);
  };
  // For failures while fd is still open. Once close has been called only drop is used, because a
  // second close could hit a descriptor number another thread has since been given.
  auto give_up = [&](std::optional<std::string> err) {
    ::close(fd);
    drop();
    return err;
  };
  const PutBytes put = [fd](std::string_view bytes) -> std::optional<std::string> {
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at `done`. An interrupted call
    // wrote nothing and is repeated.
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::last_os_error_text();
      done += static_cast<size_t>(n);
    }
    return std::nullopt;
  };
  if (auto err = fill(put)) return give_up(err);
  if (::fsync(fd) != 0) return give_up(platform::last_os_error_text());
  if (::close(fd) != 0) {
    auto err = platform::last_os_error_text();
    drop();
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = platform::last_os_error_text();
    drop();
    return err;
  }
  forget_partial(tmp);
  return std::nullopt;
}

std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_file_atomic_with(path, [bytes](const PutBytes& put) { return put(bytes); }, mode);
}

std::optional<std::string> read_file(const fs::path& path) {
  // An ifstream opens a folder on Linux and reads it as empty.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail state of ss, not of in, so it still reads as an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    // A result of 0 marks malformed bytes; `bad` then says how many of them one U+FFFD replaces,
    // and must be at least 1 for the loop to advance.
    size_t n = platform::utf8_sequence_at(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// The first part of a path whose name is not UTF-8 text, shown with
// replacement characters; none when the whole path is text.
std::optional<std::string> non_text_part(const std::string& path) {
  if (platform::is_valid_utf8(path)) return std::nullopt;
  for (const auto& part : fs::path(path))
    if (!platform::is_valid_utf8(part.string())) return utf8_lossy(part.string());
  return utf8_lossy(path);
}

}  // namespace

// `count` is the number of refused paths and `names` the distinct parts at fault: three files
// inside one badly named folder give 3 files and one name.
std::optional<std::string> refuse_non_utf8_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  size_t count = 0;
  for (const auto& p : paths) {
    auto part = non_text_part(p);
    if (!part) continue;
    ++count;
    if (std::find(names.begin(), names.end(), *part) == names.end()) names.push_back(*part);
  }
  if (names.empty()) return std::nullopt;
  if (count == 1)
    return "não consigo importar " + names[0] + ": o nome não está em UTF-8. Renomeie e importe de novo.";
  std::string list;
  const size_t shown = std::min<size_t>(names.size(), 3);
  for (size_t i = 0; i < shown; ++i) {
    // Up to three names are joined as "a, b e c". Five names show three and a number: "a, b, c e
    // mais 2".
    if (i > 0) list += i + 1 == shown && names.size() <= 3 ? " e " : ", ";
    list += names[i];
  }
  if (names.size() > 3) list += " e mais " + std::to_string(names.size() - 3);
  return "não consigo importar " + std::to_string(count) + " arquivos: " +
         (names.size() == 1 ? "o nome " + list + " não está" : "os nomes " + list + " não estão") +
         " em UTF-8. Renomeie e importe de novo.";
}

}  // namespace vrn
