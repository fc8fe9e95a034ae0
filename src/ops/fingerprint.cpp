/*
 * Turns bytes into SHA-256 text through OpenSSL and builds file, folder and install-state answers
 * on it. A path goes through path_fingerprint, which either streams one file or walks a folder,
 * fingerprints each listed file and hashes the sorted results into one value. A read that fails
 * gives an empty result that travels up, so one unreadable listed file leaves its whole folder
 * without a fingerprint, and installed_file_state reports that as unknown, not as a difference.
 */
#include "ops/fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace vrn {

// OpenSSL's SHA-256 uses the processor's SHA instructions where they exist:
// several times the speed of a portable implementation on large packages.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }

std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    unsigned char b = out[i];
    // High half first: byte 0x3c becomes "3c", so the 32 digest bytes give 64 digits.
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// The descriptor stays open and ends at end of file, so a second call without seeking back would
// hash zero bytes.
std::optional<std::string> descriptor_fingerprint(int fd) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    // A signal can interrupt the read before any data arrives; retrying keeps that from counting
    // as an unreadable file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
  }
  return h.hex();
}

std::optional<std::string> file_fingerprint(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto f = descriptor_fingerprint(fd);
  ::close(fd);
  return f;
}

// Taken by value because it is sorted here, which makes the result independent of listing order.
// An empty list still gives a fingerprint, that of zero bytes.
std::string folder_fingerprint(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());  // std::string compares as unsigned bytes
  Sha256 h;
  for (const auto& [rel, fp] : files) {
    h.update(rel.data(), rel.size());
    h.update(fp.data(), fp.size());
  }
  return h.hex();
}

// Recursion changes `dir` but keeps `root`, so with root /a the file /a/b/c.txt is listed as
// "b/c.txt" at whatever depth.
bool walk_files(const fs::path& root, const fs::path& dir, std::vector<WalkEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    const fs::path& p = it->path();
    if (fs::is_symlink(st)) {
      std::error_code tec;
      // A broken link is not a folder, so it falls through and is listed; opening it later fails
      // and dir_fingerprint gives none.
      if (fs::is_directory(fs::status(p, tec))) continue;  // never entered: links can loop
    } else if (fs::is_directory(st)) {
      if (!walk_files(root, p, out)) return false;
      continue;
    }
    fs::path rel = p.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return false;
    out.push_back({rel.generic_string(), p});
  }
  return true;
}

std::optional<std::string> dir_fingerprint(const fs::path& dir) {
  std::vector<WalkEntry> entries;
  if (!walk_files(dir, dir, entries)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(entries.size());
  for (const auto& e : entries) {
    auto f = file_fingerprint(e.full);
    if (!f) return std::nullopt;
    files.emplace_back(e.rel, std::move(*f));
  }
  return folder_fingerprint(std::move(files));
}

std::optional<std::string> path_fingerprint(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return dir_fingerprint(path);
  return file_fingerprint(path);
}

std::string installed_file_state(const fs::path& installed, const fs::path& packaged) {
  std::error_code ec;
  auto st = fs::status(installed, ec);
  // Settled before any hashing. A path whose status cannot be read counts as missing too, while an
  // unreadable packaged file ends as unknown below.
  if (ec || !fs::exists(st)) return kStateMissing;
  auto a = path_fingerprint(installed);
  auto b = path_fingerprint(packaged);
  if (!a || !b) return kStateUnknown;
  return *a == *b ? kStateUpToDate : kStateOutdated;
}

}  // namespace vrn
