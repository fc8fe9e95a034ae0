/*
 * Carries object bytes from a locked staging file to their live path, with the database row
 * deciding which bytes count. The write path runs StagedFile, write_target, the commit, then
 * place; recover_staging replays the last step at start by comparing each record's ETag with the
 * row. Two kinds of lock hold this together: the flock on an open staging file marks it as in use,
 * and the advisory locks of ObjectLocks keep others off the same object name.
 */
#include "store.h"

#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vrn::gw {

namespace fs = std::filesystem;
using nlohmann::json;

ObjectLocks::ObjectLocks(Conn& c, const std::string& bucket, const std::vector<std::string>& names) : c_(c) {
  json keys = json::array();
  for (const auto& n : names) keys.push_back("storage:" + bucket + "/" + n);  // the key the purge of removed rows takes too
  // The inner query removes duplicates and sorts the hashes before any lock is taken, so the
  // caller's order of names does not matter. Each call waits until its lock is free. Two names
  // with the same hash merely share a lock.
  c_.exec("SELECT pg_advisory_lock(k) FROM (SELECT DISTINCT hashtextextended(n, 0) AS k "
          "FROM json_array_elements_text($1::json) AS n ORDER BY 1) AS _k",
          {keys.dump()});
}

ObjectLocks::~ObjectLocks() {
  try {
    // Releases every session advisory lock on this connection, so two ObjectLocks must not overlap
    // on one Conn: the first destroyed would free the other's locks.
    c_.exec("SELECT pg_advisory_unlock_all()");
  } catch (...) {
    // A connection that broke took its locks with it.
  }
}

void make_staging(const HeldFolder& storage) { storage.make_folders(kStagingFolder); }

StagedFile::StagedFile(const HeldFolder& storage) : storage_(storage) {
  try {
    make_staging(storage);
  } catch (const fs::filesystem_error& e) {
    // Leaves as a plain runtime_error, so it cannot be taken for the filesystem_error that
    // prepare_place throws for a name the disk cannot hold.
    throw std::runtime_error(e.what());
  }
  fd_ = create_locked_file(storage.fd(), kStagingFolder, name_);
  if (fd_ < 0) throw std::runtime_error("cannot create a staging file in " + storage.opened_as());
}

StagedFile::~StagedFile() {
  // The names go before the descriptor closes: the flock lasts until then, so recover_staging
  // cannot pick up a file that is being removed.
  if (fd_ >= 0) {
    storage_.remove(name_);  // fails harmlessly once the file was placed
    drop_target(storage_, name_);
    ::close(fd_);
  }
}

// Closing gives up the flock, which lets recover_staging take the file, and the -1 stops the
// destructor from deleting it.
void StagedFile::keep() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

static std::string target_of(const std::string& staged) { return staged + ".target"; }

void write_target(const HeldFolder& storage, const std::string& staged, const std::string& bucket,
                  const std::string& name, const std::string& etag) {
  std::string text = json{{"bucket", bucket}, {"name", name}, {"etag", etag}}.dump();
  std::string target = target_of(staged);
  int fd = storage.open(target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A short write counts as failure. The fsync puts the record on disk ahead of the commit;
  // without it a crash could leave a committed row whose staged bytes nobody can identify.
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    storage.remove(target);
    throw std::runtime_error("cannot write the staging record " + target);
  }
}

void drop_target(const HeldFolder& storage, const std::string& staged) { storage.remove(target_of(staged)); }

std::string object_file(const std::string& bucket, const std::string& name) { return bucket + "/" + name; }

// Expects at least one slash, as object_file produces. For "bucket/a/b.txt" it makes "bucket/a"
// and measures the last part as 14 - 8 - 1 = 5 bytes.
void prepare_place(const HeldFolder& storage, const std::string& file) {
  auto slash = file.rfind('/');
  storage.make_folders(file.substr(0, slash));
  if (file.size() - slash - 1 > 255)
    throw fs::filesystem_error("object name", file, std::make_error_code(std::errc::filename_too_long));
  struct stat st{};
  if (::fstatat(storage.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    throw fs::filesystem_error("object name", file, std::make_error_code(std::errc::is_a_directory));
}

void place(const HeldFolder& storage, const std::string& staged, const std::string& file) {
  // Rename first: a crash before the drop leaves a lone record, which recovery clears. The other
  // order could leave bytes without a record, which recovery deletes although the row already
  // refers to them.
  storage.rename(staged, file);
  drop_target(storage, staged);
}

// The names in the staging folder, as names in the storage folder.
static std::vector<std::string> staged_entries(const HeldFolder& storage) {
  std::vector<std::string> out;
  int fd = storage.open(kStagingFolder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return out;
  // On success the stream owns fd and closedir closes it; only the failure path closes it by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::string(kStagingFolder) + "/" + n);
  }
  ::closedir(dir);
  return out;
}

void recover_staging(const HeldFolder& storage, Conn& c) {
  for (const auto& file : staged_entries(storage)) {
    struct stat st{};
    if (file.size() > 7 && file.compare(file.size() - 7, 7, ".target") == 0) {
      // A record whose bytes are gone: placed (or removed) before the record was dropped.
      std::string bytes = file.substr(0, file.size() - 7);
      // While the bytes still exist the record stays, because the entry for the bytes reads it
      // below.
      if (::fstatat(storage.fd(), bytes.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        storage.remove(file);
      continue;
    }
    int fd = storage.open(file, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
      // Not a file of ours (a folder, say): nothing a request writes.
      std::error_code ec;
      if (!storage.remove(file)) fs::remove_all("/proc/self/fd/" + std::to_string(storage.fd()) + "/" + file, ec);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // a request in flight still holds it
      ::close(fd);
      continue;
    }
    bool placed = false;
    try {
      std::string text;
      if (int t = storage.open(target_of(file), O_RDONLY); t >= 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(t, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(t);
      }
      // With exceptions off, empty or torn text parses to a value that is no object, so the bytes
      // count as uncommitted and are removed.
      json t = json::parse(text, nullptr, false);
      if (t.is_object() && t.value("bucket", "") != "" && t.value("name", "") != "") {
        std::string bucket = t["bucket"], name = t["name"], etag = t.value("etag", "");
        // Taken before the row is read, so no other holder of this lock can replace the object
        // between the ETag check and the rename.
        ObjectLocks lock(c, bucket, {name});
        Result r = c.exec_in_tx("service_role", R"({"role":"service_role"})", true,
                                "SELECT metadata->>'eTag' FROM storage.objects WHERE bucket_id = $1 AND name = $2",
                                {bucket, name});
        // Committed, but never renamed into place: finish it.
        if (r.rows() && !r.is_null(0, 0) && r.get(0, 0) == etag) {
          std::string dst = object_file(bucket, name);
          prepare_place(storage, dst);
          place(storage, file, dst);
          placed = true;
        }
      }
    } catch (const std::exception&) {
      // Left for the next start; the row keeps its old bytes meanwhile.
      ::close(fd);
      continue;
    }
    // No usable record, no row or a different ETag: these bytes are not what the row describes, so
    // they are discarded.
    if (!placed) storage.remove(file);
    drop_target(storage, file);
    ::close(fd);
  }
}

}  // namespace vrn::gw
