// Per-user data protection on Linux: libsodium's secretbox (XSalsa20-Poly1305)
// under a random 32-byte key kept mode 0600 in the user's configuration folder.
// The authenticator makes a blob sealed under any other key, or plain text,
// fail to open.
#include "platform/protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace vrn::platform {
namespace {

namespace fs = std::filesystem;

// Turns plain bytes into a self-contained blob and back. Sealing reads the user's key file,
// creating it when it can't be read, and emits the magic, a fresh nonce, then the authenticator
// and ciphertext; opening checks magic and length, reads the same key file and lets the
// authenticator decide. The key is loaded from disk on each call and wiped when its Key goes out
// of scope. Replacing the key file makes blobs sealed under the old one impossible to open.
constexpr std::string_view kMagic = "VRNP\x01";
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure; the outcome is kept for the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

fs::path key_path() { return known_folder(KnownFolder::RoamingAppData) / "Ombrevale" / "user.key"; }

struct Key {
  unsigned char bytes[kKeyBytes];
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

bool read_key(const fs::path& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(kKeyBytes);
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0600) == 0;  // never leave it readable to others
  size_t got = 0;
  while (ok && got < kKeyBytes) {
    ssize_t n = ::read(fd, key.bytes + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file shrank after fstat; a partial key counts as failure.
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Two threads or processes may make the first key at once: each writes its own
// candidate and links it into place; the loser reads the winner's key.
bool create_key(const fs::path& path, Key& key) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  // The process id keeps processes apart and the counter keeps calls within one process apart.
  tmp += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  Key fresh;
  randombytes_buf(fresh.bytes, kKeyBytes);
  size_t done = 0;
  bool ok = true;
  while (ok && done < kKeyBytes) {
    ssize_t n = ::write(fd, fresh.bytes + done, kKeyBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // link, unlike rename, never replaces an existing file, so a key that already sealed data
  // survives; EEXIST just means another creator won.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  return ok && read_key(path, key);
}

std::mutex key_mu;

}  // namespace

std::optional<std::string> protect_data(std::string_view plain) {
  if (!sodium_ready()) return std::nullopt;
  Key key;
  {
    std::lock_guard lock(key_mu);
    fs::path path = key_path();
    if (!read_key(path, key) && !create_key(path, key)) return std::nullopt;
  }
  // Three plain bytes give 5 + 24 + 16 + 3 = 48.
  std::string out(kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  unsigned char* nonce = p + kMagic.size();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size(), nonce, key.bytes) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> unprotect_data(std::string_view sealed) {
  if (!sodium_ready()) return std::nullopt;
  const size_t head = kMagic.size() + crypto_secretbox_NONCEBYTES;
  // The length test must come first: without it the subtraction that sizes the output could wrap
  // around.
  if (sealed.size() < head + crypto_secretbox_MACBYTES || sealed.substr(0, kMagic.size()) != kMagic)
    return std::nullopt;
  Key key;
  {
    std::lock_guard lock(key_mu);
    // No key is created here, since a new one could not open an existing blob.
    if (!read_key(key_path(), key)) return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - head - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + head, sealed.size() - head,
                                 p + kMagic.size(), key.bytes) != 0)
    return std::nullopt;
  return out;
}

}  // namespace vrn::platform
