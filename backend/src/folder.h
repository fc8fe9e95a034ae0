// Folders the gateway keeps its files in, held open rather than named. A backend's folder
// may be moved or renamed while it serves (a session's folder tidied away with mv, a folder
// above it renamed): what lies in a held folder is reached through the open folder, wherever
// it is now, and the path it was opened by is never looked up again, so nothing is ever
// made anew where the folder used to be. PostgreSQL works in its data folder the same way.
#pragma once

#include <sys/types.h>

#include <string>

namespace vrn::gw {

class HeldFolder {
 public:
  HeldFolder() = default;
  // Opens the folder, made first (with the folders above it) when missing. Throws std::runtime_error.
  explicit HeldFolder(const std::string& path);
  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  int fd() const { return fd_; }
  // The path it was opened by: for messages alone, never to reach what lies in it.
  const std::string& opened_as() const { return opened_as_; }
  // True once the folder lies in no folder any more: removed, or moved to another disk (which
  // copies it there and removes it here). Nothing can be made in it then.
  bool gone() const;

  // Paths inside the folder are relative to it: '/'-separated parts, none of them empty, "." or "..".
  // Opens one (close-on-exec); -1 with errno set when it cannot.
  int open(const std::string& rel, int flags, mode_t mode = 0) const;
  // Makes each missing folder of a relative path, as mkdir -p does. Throws std::filesystem::filesystem_error:
  // not_a_directory when a part is a file, and the system's error otherwise.
  void make_folders(const std::string& rel) const;
  // Moves one entry over another, both inside the folder. Throws std::filesystem::filesystem_error.
  void rename(const std::string& from, const std::string& to) const;
  // Removes a file (a folder with `folder`); false when it could not.
  bool remove(const std::string& rel, bool folder = false) const;

 private:
  int fd_ = -1;
  std::string opened_as_;
};

// The gateway works in the folder its configuration lies in (the backend's folder): backend/ctl
// finds it there by its working folder, wherever the folder has been moved since. A database
// socket that lies in that folder is reached through the working folder, not by the path it
// had when the gateway started, so connections made after a move still reach it. Returns the
// connection string to use. Throws std::runtime_error when the folder cannot be entered.
std::string work_in_folder_of(const std::string& config_path, const std::string& conninfo);
// The text with the working folder's path where it names it through /proc/self/cwd (as what
// libpq says of such a socket does): where the folder is now, for whoever reads the log.
std::string in_working_folder(std::string text);

}  // namespace vrn::gw
