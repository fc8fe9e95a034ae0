/*
 * Locates the downloaded package and its analyser, names cached analyses, and does the work behind
 * the state, download, clear-cache and cancel commands. The path lookup runs from package_dir to
 * analyzer_path, whose result feeds cache_key, so replacing the analyser also changes the keys of
 * clips that did not change. package_dir stores no result of its own; callers ask again each time.
 * The state shared between threads is the cancel flag and the mutex-guarded list of running
 * analysers, and cancel touches them in that order.
 */
#include "decupador/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/backend.h"
#include "account/session.h"
#include "main/helpers.h"
#include "ops/download.h"
#include "ops/fingerprint.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn::dc {

std::atomic<bool> DECUPADOR_CANCEL{false};
AnalyserList DECUPADOR_CHILDREN;

std::optional<fs::path> package_dir() {
  if (auto d = newest_download("decupador")) return d;
  fs::path env = env_path("VRN_DECUPADOR_PAYLOAD");
  if (!env.empty()) return env;
  return std::nullopt;
}

std::optional<fs::path> analyzer_path(std::string* error) {
  auto dir = package_dir();
  if (!dir) {
    if (error) *error = kNoPackage;
    return std::nullopt;
  }
  fs::path exe = *dir / ("dcanalyze" + std::string(platform::exe_suffix()));
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0) {
    if (error) *error = kNoAnalyser;
    return std::nullopt;
  }
  return exe;
}

std::string file_fingerprint(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "0:0";
  // Whole seconds since 1970, rounded down; anything earlier counts as 0.
  const long long secs = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  // A 1500-byte file modified at 12.9 seconds gives "1500:12". The text goes into cache_key, so
  // changing its form would orphan every file already cached.
  return std::to_string(static_cast<unsigned long long>(st.st_size)) + ":" + std::to_string(secs);
}

std::string cache_key(std::string_view clip, uint64_t step, const fs::path& analyser) {
  Sha256 h;
  h.update(clip.data(), clip.size());
  const std::string clip_fp = file_fingerprint(fs::path(std::string(clip)));
  h.update(clip_fp.data(), clip_fp.size());
  unsigned char le[8];
  // Shifting fixes the byte order whatever the machine's own: step 1 gives 01 then seven zero
  // bytes, step 256 gives 00 01 then six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(step >> (8 * i));
  h.update(le, sizeof le);
  const std::string an_fp = file_fingerprint(analyser);
  h.update(an_fp.data(), an_fp.size());
  // A missing scene.bin still counts, as "0:0", so adding one later changes the key.
  const std::string scene_fp = file_fingerprint(analyser.parent_path() / "scene.bin");
  h.update(scene_fp.data(), scene_fp.size());
  return h.hex().substr(0, 24);
}

bool read_bytes(const fs::path& p, std::string& bytes, std::string& error) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = platform::last_os_error_text();
    return false;
  }
  // A failed open leaves the caller's `bytes` as it was; a read that fails midway leaves the part
  // read so far, so use it only on true.
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may overwrite errno.
      error = platform::last_os_error_text();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::optional<std::string> read_file_base64(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return base64_encode(*bytes);
}

OJson state() {
  OJson out;
  auto dir = package_dir();
  // package_dir falls back to the VRN_DECUPADOR_PAYLOAD folder, so its version can be reported
  // here too.
  out["downloaded"] = dir ? read_version_file(*dir) : std::string();
  return out;
}

Outcome download(std::string_view slug) {
  const account::Backend backend = account::require_backend();
  auto pkg = download_package(backend, account::session_path(), slug);
  if (!pkg) return Outcome::error(pkg.error());
  return Outcome::value(Json("Rivivuzev " + pkg.value().version + " pronto."));
}

Outcome clear_cache() {
  const fs::path cache = dc_cache_dir();
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return Outcome::error(platform::os_error_text(ec.value()));
  uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code e;
    // A link goes as a link: following one into a folder would empty a
    // folder outside the cache.
    const auto st = fs::symlink_status(p, e);
    // One entry that cannot be examined or removed is left uncounted and does not stop the rest.
    if (e) continue;
    if (fs::is_directory(st)) {
      fs::remove_all(p, e);
      // A folder counts once however much it holds: one folder of 30 files and one loose file make
      // 2.
      if (!e) ++removed;
    } else if (fs::remove(p, e) && !e) {
      ++removed;
    }
  }
  return Outcome::value(Json(std::to_string(removed) + " arquivos de análise apagados."));
}

void cancel() {
  // The flag goes up before the first kill, so a worker that finds its analyser dead because of
  // this can already read why. Entries are killed but not removed here.
  DECUPADOR_CANCEL.store(true);
  std::lock_guard lk(DECUPADOR_CHILDREN.mu);
  for (auto& e : DECUPADOR_CHILDREN.entries) e.child->kill();
}

}  // namespace vrn::dc
