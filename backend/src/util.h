// Small helpers shared by the gateway: encodings, digests, random tokens, time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::gw {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// Digest of a file read in chunks; nullopt when it cannot be read. size receives the length.
std::optional<std::string> sha256_file(const std::string& path, std::uint64_t& size);
// The same of an open file, read from where it stands to its end.
std::optional<std::string> sha256_fd(int fd, std::uint64_t& size);
std::string hmac_sha256(std::string_view key, std::string_view message);

std::string random_bytes(std::size_t n);
// URL-safe random text with n bytes of entropy.
std::string random_token(std::size_t n = 32);

bool constant_time_equal(std::string_view a, std::string_view b);

std::int64_t unix_now();
std::string iso8601_utc(std::int64_t unix_seconds);

std::string to_lower_ascii(std::string_view s);
std::string trim(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// Number of Unicode code points of well-formed UTF-8; -1 for anything else (overlong
// forms, surrogates, code points past U+10FFFF, cut sequences).
long utf8_length(std::string_view s);

// Percent-encodes everything but unreserved characters and '/'.
std::string url_encode_path(std::string_view s);
std::string url_encode_component(std::string_view s);

std::string read_file(const std::string& path);  // throws std::runtime_error

// What the client at the other end of a socket has done with its connection. One that has sent
// all it will (its side shut, and nothing it sent left to read) may have closed the connection
// or only its own side, and still be reading its answer: nothing tells the two apart until
// something is written to it. Gone is certain: the connection was reset, or shut on this side.
enum class ClientSide { present, done_sending, gone };
ClientSide client_side(int fd);

// Where a request's thread names the condition it waits on, so that its server can wake it when
// it gives the request's connection up; once given up, the slot keeps a mark the thread looks for.
class WakeSlot {
 public:
  // Marks the slot given up and wakes whatever waits on it.
  void give_up();
  bool given_up() const { return cv_.load() == mark(); }
  // The thread waits on `cv` from now on (nullptr: on nothing); a slot given up keeps its mark.
  void wait_on(std::condition_variable* cv);

 private:
  static std::condition_variable* mark();
  std::atomic<std::condition_variable*> cv_{nullptr};
};

// A new file in dir (relative to the folder `at` is open on, or AT_FDCWD), open for writing
// and locked (flock) before anybody can see it, so a cleanup of leftovers that takes only
// unlocked files never takes it. path receives its name (<dir>/<random>.body). Returns the
// descriptor, or -1 with errno set.
int create_locked_file(int at, const std::string& dir, std::string& path);

}  // namespace vrn::gw
