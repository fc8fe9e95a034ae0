/*
 * Encodes, hashes and compares bytes through libsodium, checks and splits text, formats times, and
 * handles a few Linux file and socket tasks. The pieces build on each other lightly: random tokens
 * are base64url over random bytes, the SHA-256 helpers share hex_lower, and create_locked_file
 * names its files with a token. The WakeSlot methods share one static condition variable whose
 * address means "given up". As with any libsodium code, sodium_init has to run first.
 */
#include "util.h"

#include <sodium.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vrn::gw {

std::string base64url_encode(std::string_view bytes) {
  // The computed length includes the closing NUL, which the resize below cuts off: one byte needs
  // 3 here and ends as 2 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and leaves the
  // check to the caller. Comparing end with the end of the text rejects trailing junk, including
  // whitespace.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up still give a valid index: 0xA7 becomes "a7".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

std::optional<std::string> sha256_file(const std::string& path, std::uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto digest = sha256_fd(fd, size);
  ::close(fd);
  return digest;
}

// Hashes from the descriptor's current offset to the end, so a caller who has already read or
// written through it must rewind first. The descriptor stays open, and after a read error size
// holds only the bytes read so far.
std::optional<std::string> sha256_fd(int fd, std::uint64_t& size) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(1 << 20);
  size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, d);
  return hex_lower(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  // HMAC-SHA256 with a key of any length (libsodium's auth API fixes it at 32 bytes).
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  // Raw 32 bytes, not hex; callers encode them as they need.
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

// n counts random bytes, not characters: 12 bytes give a 16-character token.
std::string random_token(std::size_t n) { return base64url_encode(random_bytes(n)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The time taken does not depend on where the bytes differ; only unequal lengths return early.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string iso8601_utc(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Touches A to Z alone, whatever the locale, and keeps the length, so offsets found in the result
// also fit the input. parse_multipart relies on that.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Gives one more part than there are separators, empty ones included: "" yields one empty part and
// "a/" yields "a" and "".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Returns the number of code points, or -1 at the first malformed sequence; the bytes E2 82 AC
// count as one.
long utf8_length(std::string_view s) {
  // Well-formed sequences only: no overlong forms, no surrogates, nothing past U+10FFFF.
  // (The launcher's platform layer has the same reader; the backend builds on its own.)
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  long n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    unsigned char c = b(i);
    std::size_t len;
    // These bounds narrow the second byte only, which is where overlong forms, surrogates and
    // values past the limit show. ED A0 80 would be U+D800, and fails because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return -1;
    }
    // Checked before the trailing bytes are read, so a sequence cut off at the end never reads
    // past the text.
    if (i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char t = b(i + k);
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return -1;
    }
    i += len;
  }
  return n;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: C3 A9 gives "%C3%A9". With
// keep_slash "a b/c" becomes "a%20b/c", without it "a%20b%2Fc".
static std::string url_encode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string url_encode_path(std::string_view s) { return url_encode(s, true); }
std::string url_encode_component(std::string_view s) { return url_encode(s, false); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ClientSide client_side(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // A zero timeout means this never waits. No event, a poll error and a negative descriptor all
  // count as present.
  if (fd < 0 || ::poll(&p, 1, 0) != 1) return ClientSide::present;
  // Tested before the half-close, since a full hangup can raise POLLRDHUP as well.
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return ClientSide::gone;
  int unread = 0;
  // The peer has shut down its sending side and nothing is left to read; while bytes are still
  // unread the client counts as present.
  if ((p.revents & POLLRDHUP) && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) return ClientSide::done_sending;
  return ClientSide::present;
}

// The address serves as a sentinel distinct from null and from any waiter's variable. Being
// static, it is the same for every slot.
std::condition_variable* WakeSlot::mark() {
  static std::condition_variable given_up;
  return &given_up;
}

void WakeSlot::give_up() {
  // The exchange stores the mark and fetches the waiter in one step. A second call gets the mark
  // back and notifies nobody.
  std::condition_variable* cv = cv_.exchange(mark());
  if (cv && cv != mark()) cv->notify_all();
}

void WakeSlot::wait_on(std::condition_variable* cv) {
  std::condition_variable* now = cv_.load();
  // A failed exchange reloads now, so a give_up that slips in is seen on the next pass. The mark
  // is never overwritten: once given up, a slot stays so.
  while (now != mark() && !cv_.compare_exchange_weak(now, cv)) {
  }
}

int create_locked_file(int at, const std::string& dir, std::string& path) {
  path = dir + "/" + random_token(12) + ".body";
  // Nameless until locked, where the file system allows it.
  int fd = ::openat(at, dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The name appears only after the lock is held, so recover_staging cannot find this file
    // unlocked. Linking through /proc gives a name to a file that was opened without one.
    if (::flock(fd, LOCK_EX) == 0 && ::linkat(AT_FDCWD, self.c_str(), at, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return fd;
    // close may change errno, so the original cause is kept for the caller.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // Fallback when a nameless file cannot be opened. O_EXCL refuses a name that already exists
  // instead of sharing another writer's file.
  fd = ::openat(at, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    int err = errno;
    ::close(fd);
    ::unlinkat(at, path.c_str(), 0);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace vrn::gw
