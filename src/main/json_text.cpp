/*
 * Splits a JSON object's text into members without building their values, and reads string
 * literals as views decoded only on demand. scan_object_members finds where each key and value
 * ends and gives up on what it cannot place. TextArg::from_literal checks a whole literal and
 * works out its decoded size, which lets pieces and str decode it later without checking again.
 * The views point into the caller's text, which must outlive them.
 */
#include "main/json_text.h"

#include <cstdint>
#include <cstring>

namespace vrn {

namespace {

constexpr size_t npos = std::string_view::npos;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && space(t[i])) ++i;
  return i;
}

// The index after the closing quote of the string literal that opens at
// t[open]. A quote ends the string unless an odd run of backslashes stands
// right before it.
size_t string_end(std::string_view t, size_t open) {
  size_t from = open + 1;
  while (from < t.size()) {
    const void* q = std::memchr(t.data() + from, '"', t.size() - from);
    if (!q) return npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - t.data());
    size_t slashes = 0;
    while (at - slashes > open + 1 && t[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
  return npos;
}

// The index after the value that starts at t[i]; npos when it does not end
// or its brackets do not match.
size_t value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  const char c = t[i];
  if (c == '"') return string_end(t, i);
  if (c == '{' || c == '[') {
    // A stack of the closers still awaited, innermost last. Strings are skipped whole, so a brace
    // inside one is not counted. back() always has an element in the loop, because popping the
    // last one returns.
    std::string closers(1, c == '{' ? '}' : ']');
    for (++i; i < t.size();) {
      const char d = t[i];
      if (d == '"') {
        i = string_end(t, i);
        if (i == npos) return npos;
      } else if (d == '{' || d == '[') {
        closers.push_back(d == '{' ? '}' : ']');
        ++i;
      } else if (d == '}' || d == ']') {
        if (closers.back() != d) return npos;
        closers.pop_back();
        ++i;
        if (closers.empty()) return i;
      } else {
        ++i;
      }
    }
    return npos;
  }
  // A number, true, false or null. Only its extent is found, not its spelling, so 1x2 passes here.
  size_t j = i;
  while (j < t.size() && !space(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']' && t[j] != ':') ++j;
  return j == i ? npos : j;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at t[i] as a number; -1 when they are not.
long hex4(std::string_view t, size_t i) {
  if (i + 4 > t.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex(t[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF); 0 when it is not one.
size_t utf8_sequence(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  // Tests that byte k exists and lies in its range. The narrowed second bytes do the excluding: E0
  // needs at least A0 and F0 at least 90 against overlong forms, ED at most 9F against surrogates,
  // and F4 at most 8F to stay within U+10FFFF.
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return k < n && p[k] >= lo && p[k] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The lead byte carries the length and the top bits, and each later byte carries six more: U+00E9
// becomes C3 A9.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Must keep the same thresholds as put_utf8: from_literal measures with this and pieces writes
// with the other.
size_t utf8_size(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// The code point of the escape "\u...." at t[i] (with the low half of a
// surrogate pair after it), and how many characters it takes; -1 when it is
// not a whole escape.
long unicode_escape(std::string_view t, size_t i, size_t& used) {
  long cp = hex4(t, i + 2);
  if (cp < 0) return -1;
  used = 6;
  // A low half with no high half before it is not a character.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (i + 12 > t.size() || t[i + 6] != '\\' || t[i + 7] != 'u') return -1;
    long lo = hex4(t, i + 8);
    if (lo < 0xDC00 || lo > 0xDFFF) return -1;
    used = 12;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  return cp;
}

// 0 means this is not a one-letter escape, which includes 'u'. None of these escapes decodes to a
// zero character, so the value is free for that.
char simple_escape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace

// Gives members in text order with repeated keys kept, so the caller decides which one wins.
// Anything but a single object with white space around it gives none; nested values are delimited
// but not checked.
std::optional<std::vector<JsonMember>> scan_object_members(std::string_view t) {
  size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<JsonMember> out;
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') return skip_space(t, i + 1) == t.size() ? std::optional(out) : std::nullopt;
  while (true) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const size_t key_end = string_end(t, i);
    if (key_end == npos) return std::nullopt;
    JsonMember m;
    m.key_text = t.substr(i, key_end - i);
    if (m.key_text.find('\\') == npos) {
      m.key = std::string(m.key_text.substr(1, m.key_text.size() - 2));
    } else {
      auto key = TextArg::from_literal(m.key_text);
      if (!key) return std::nullopt;
      m.key = key->str();
    }
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_space(t, i + 1);
    const size_t end = value_end(t, i);
    if (end == npos) return std::nullopt;
    m.value = t.substr(i, end - i);
    m.is_string = t[i] == '"';
    out.push_back(std::move(m));
    i = skip_space(t, end);
    if (i < t.size() && t[i] == ',') {
      // The loop then demands a quote, so a trailing comma as in {"a":1,} is refused.
      i = skip_space(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}') break;
    return std::nullopt;
  }
  if (skip_space(t, i + 1) != t.size()) return std::nullopt;
  return out;
}

TextArg TextArg::plain(std::string_view decoded) {
  TextArg a;
  a.raw_ = decoded;
  a.size_ = decoded.size();
  return a;
}

std::optional<TextArg> TextArg::from_literal(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  TextArg a;
  a.raw_ = quoted.substr(1, quoted.size() - 2);
  const std::string_view in = a.raw_;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = 0;
  for (size_t i = 0; i < in.size();) {
    const unsigned c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '\\' && c != '"') {
      ++i;
      ++n;
    } else if (c == '\\') {
      a.escaped_ = true;
      // A literal whose last quote is itself escaped ends up here, with a backslash that has
      // nothing after it.
      if (i + 1 >= in.size()) return std::nullopt;
      if (simple_escape(in[i + 1])) {
        i += 2;
        ++n;
        continue;
      }
      if (in[i + 1] != 'u') return std::nullopt;
      size_t used = 0;
      long cp = unicode_escape(in, i, used);
      if (cp < 0) return std::nullopt;
      n += utf8_size(static_cast<uint32_t>(cp));
      i += used;
    } else if (c >= 0x80) {
      size_t k = utf8_sequence(p + i, in.size() - i);
      if (!k) return std::nullopt;
      i += k;
      n += k;
    } else {
      return std::nullopt;  // a control character or a bare quote
    }
  }
  a.size_ = n;
  return a;
}

// Hands out the decoded text in order, in parts of varying size, and makes no call for an empty
// text. A part may lie in `buf`, which is reused afterwards, so `piece` must copy what it wants to
// keep.
void TextArg::pieces(const std::function<void(std::string_view)>& piece) const {
  if (!escaped_) {
    if (!raw_.empty()) piece(raw_);
    return;
  }
  // Runs without escapes go out as they stand; decoded escapes gather in a
  // small buffer between them.
  constexpr size_t kChunk = 64 * 1024;
  std::string buf;
  auto flush = [&] {
    if (!buf.empty()) piece(buf);
    buf.clear();
  };
  const std::string_view in = raw_;
  for (size_t i = 0; i < in.size();) {
    size_t slash = in.find('\\', i);
    if (slash == npos) slash = in.size();
    if (slash > i) {
      std::string_view run = in.substr(i, slash - i);
      // A long run goes out directly from the source without a copy. What `buf` holds comes
      // earlier in the text, so it has to be flushed first.
      if (run.size() >= 4096) {
        flush();
        piece(run);
      } else {
        buf.append(run);
        if (buf.size() >= kChunk) flush();
      }
      i = slash;
      continue;
    }
    // in[i + 1] exists because from_literal refuses a literal that ends in a lone backslash.
    if (char e = simple_escape(in[i + 1])) {
      buf += e;
      i += 2;
    } else {
      size_t used = 0;
      long cp = unicode_escape(in, i, used);  // checked when the view was made
      put_utf8(buf, static_cast<uint32_t>(cp));
      i += used;
    }
    if (buf.size() >= kChunk) flush();
  }
  flush();
}

std::string TextArg::str() const {
  std::string out;
  // size_ is the decoded length, so the appends need no further allocation.
  out.reserve(size_);
  pieces([&](std::string_view p) { out.append(p); });
  return out;
}

}  // namespace vrn
