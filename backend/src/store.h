// How an object's bytes reach their place on disk, the same way for uploads and for
// published packages: written to a staging file in <storage>/.tmp, the target written
// beside it, the row committed, and only then renamed over the live file. A crash
// between the commit and the rename is finished at the next start; anything else left
// in the staging folder is removed then. Work on one object name is serialised across
// requests and processes, so a row always has its file.
#pragma once

#include "db.h"
#include "folder.h"

#include <string>
#include <vector>

namespace vrn::gw {

// Session locks on object names (every gateway and the publishing command share the
// database); held until destroyed. Names are taken in one order, so lockers never deadlock.
class ObjectLocks {
 public:
  ObjectLocks(Conn& c, const std::string& bucket, const std::vector<std::string>& names);
  ~ObjectLocks();
  ObjectLocks(const ObjectLocks&) = delete;
  ObjectLocks& operator=(const ObjectLocks&) = delete;

 private:
  Conn& c_;
};

// The staging folder, inside the storage folder: bodies as they arrive and copies on their way.
inline constexpr char kStagingFolder[] = ".tmp";
// Makes it when missing; throws std::filesystem::filesystem_error.
void make_staging(const HeldFolder& storage);

// A staging file of our own, open and locked; removed when destroyed unless placed. Every name
// below is relative to the storage folder, which is held open (folder.h).
class StagedFile {
 public:
  explicit StagedFile(const HeldFolder& storage);  // throws std::runtime_error
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Leaves the file (and its target) for the next start to finish.
  void keep();

 private:
  const HeldFolder& storage_;
  std::string name_;
  int fd_ = -1;
};

// Records, beside the staged bytes, which object they become and with which ETag.
// Written before the commit; throws std::runtime_error.
void write_target(const HeldFolder& storage, const std::string& staged, const std::string& bucket,
                  const std::string& name, const std::string& etag);
void drop_target(const HeldFolder& storage, const std::string& staged);

// Where an object's bytes lie in the storage folder.
std::string object_file(const std::string& bucket, const std::string& name);
// Makes the folders of an object's file and checks a file can live there: a name the disk
// cannot hold ("a" beside "a/b", a part too long) throws std::filesystem::filesystem_error.
void prepare_place(const HeldFolder& storage, const std::string& file);
// Moves the staged bytes over the live file (after the commit) and drops their target.
void place(const HeldFolder& storage, const std::string& staged, const std::string& file);

// At start: finishes the placements a crash interrupted after their commit and removes
// whatever else is left in the staging folder, except files a running request still holds.
void recover_staging(const HeldFolder& storage, Conn& c);

}  // namespace vrn::gw
