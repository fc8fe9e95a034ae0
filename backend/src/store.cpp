#include "store.h"

#include "util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vrn::gw {

namespace fs = std::filesystem;
using nlohmann::json;

ObjectLocks::ObjectLocks(Conn& c, const std::string& bucket, const std::vector<std::string>& names) : c_(c) {
  json keys = json::array();
  for (const auto& n : names) keys.push_back("storage:" + bucket + "/" + n);  // the key the purge of removed rows takes too
  c_.exec("SELECT pg_advisory_lock(k) FROM (SELECT DISTINCT hashtextextended(n, 0) AS k "
          "FROM json_array_elements_text($1::json) AS n ORDER BY 1) AS _k",
          {keys.dump()});
}

ObjectLocks::~ObjectLocks() {
  try {
    c_.exec("SELECT pg_advisory_unlock_all()");
  } catch (...) {
    // A connection that broke took its locks with it.
  }
}

fs::path staging_dir(const std::string& storage_dir) { return fs::path(storage_dir) / ".tmp"; }

StagedFile::StagedFile(const std::string& storage_dir) {
  fs::path dir = staging_dir(storage_dir);
  fs::create_directories(dir);
  fd_ = create_locked_file(dir.string(), path_);
  if (fd_ < 0) throw std::runtime_error("cannot create a staging file in " + dir.string());
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) {
    ::unlink(path_.c_str());  // fails harmlessly once the file was placed
    drop_target(path_);
    ::close(fd_);
  }
}

void StagedFile::keep() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

static std::string target_path(const std::string& staged) { return staged + ".target"; }

void write_target(const std::string& staged, const std::string& bucket, const std::string& name,
                  const std::string& etag) {
  std::string text = json{{"bucket", bucket}, {"name", name}, {"etag", etag}}.dump();
  std::string path = target_path(staged);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write the staging record " + path);
  }
}

void drop_target(const std::string& staged) { ::unlink(target_path(staged).c_str()); }

void prepare_place(const fs::path& dst) {
  fs::create_directories(dst.parent_path());
  if (dst.filename().string().size() > 255)
    throw fs::filesystem_error("object name", dst, std::make_error_code(std::errc::filename_too_long));
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dst, ec)))
    throw fs::filesystem_error("object name", dst, std::make_error_code(std::errc::is_a_directory));
}

void place(const std::string& staged, const fs::path& dst) {
  fs::rename(staged, dst);
  drop_target(staged);
}

void recover_staging(const std::string& storage_dir, Conn& c) {
  fs::path dir = staging_dir(storage_dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
  for (const auto& p : entries) {
    std::string file = p.string();
    if (file.size() > 7 && file.compare(file.size() - 7, 7, ".target") == 0) {
      // A record whose bytes are gone: placed (or removed) before the record was dropped.
      if (!fs::exists(file.substr(0, file.size() - 7), ec)) ::unlink(file.c_str());
      continue;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      fs::remove_all(p, ec);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // a request in flight still holds it
      ::close(fd);
      continue;
    }
    bool placed = false;
    try {
      std::ifstream in(target_path(file));
      json t = json::parse(in, nullptr, false);
      if (t.is_object() && t.value("bucket", "") != "" && t.value("name", "") != "") {
        std::string bucket = t["bucket"], name = t["name"], etag = t.value("etag", "");
        ObjectLocks lock(c, bucket, {name});
        Result r = c.exec_in_tx("service_role", R"({"role":"service_role"})", true,
                                "SELECT metadata->>'eTag' FROM storage.objects WHERE bucket_id = $1 AND name = $2",
                                {bucket, name});
        // Committed, but never renamed into place: finish it.
        if (r.rows() && !r.is_null(0, 0) && r.get(0, 0) == etag) {
          fs::path dst = fs::path(storage_dir) / bucket / name;
          prepare_place(dst);
          place(file, dst);
          placed = true;
        }
      }
    } catch (const std::exception&) {
      // Left for the next start; the row keeps its old bytes meanwhile.
      ::close(fd);
      continue;
    }
    if (!placed) ::unlink(file.c_str());
    drop_target(file);
    ::close(fd);
  }
}

}  // namespace vrn::gw
