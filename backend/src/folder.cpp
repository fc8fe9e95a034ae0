/*
 * Keeps folders open by descriptor and reaches what lies in them relative to it, so a folder's own
 * path is resolved once, when its HeldFolder is built. The descriptor has one owner: a move hands
 * it over and the destructor closes it. Opening and removing report failure by their return value,
 * while making folders and renaming throw through fail(). The free functions treat the process's
 * working folder alike: one enters it and rewrites a database socket inside it to go through
 * /proc/self/cwd, the other turns that prefix back into a real path.
 */
#include "folder.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vrn::gw {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const std::string& rel, int err) {
  throw fs::filesystem_error(what, fs::path(rel), std::error_code(err, std::generic_category()));
}

}  // namespace

HeldFolder::HeldFolder(const std::string& path) : opened_as_(path) {
  // The error is dropped because the open below decides: O_DIRECTORY refuses a plain file, and
  // errno then goes into the message.
  std::error_code ec;
  fs::create_directories(path, ec);
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open the folder " + path + ": " + std::strerror(errno));
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_), opened_as_(std::move(other.opened_as_)) {
  // -1 marks the source as owning nothing, so its destructor does not close the descriptor now
  // held here.
  other.fd_ = -1;
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    opened_as_ = std::move(other.opened_as_);
    other.fd_ = -1;
  }
  return *this;
}

bool HeldFolder::gone() const {
  struct stat st{};
  // An open descriptor outlives the folder's removal, but the link count then reads 0.
  return ::fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

int HeldFolder::open(const std::string& rel, int flags, mode_t mode) const {
  return ::openat(fd_, rel.c_str(), flags | O_CLOEXEC, mode);
}

void HeldFolder::make_folders(const std::string& rel) const {
  // Grows the prefix a part at a time: "a/b/c" makes "a", "a/b", then "a/b/c", where find gives
  // npos and the loop ends.
  for (std::size_t end = rel.find('/'); ; end = rel.find('/', end + 1)) {
    std::string part = rel.substr(0, end);
    if (!part.empty() && ::mkdirat(fd_, part.c_str(), 0700) != 0) {
      // Saved before fstatat can overwrite it. EEXIST is accepted when the entry is a folder, or a
      // link to one, since flags 0 follows links.
      int err = errno;
      struct stat st{};
      if (err != EEXIST) fail("cannot make the folder", part, err);
      if (::fstatat(fd_, part.c_str(), &st, 0) != 0) fail("cannot make the folder", part, errno);
      if (!S_ISDIR(st.st_mode)) fail("cannot make the folder", part, ENOTDIR);
    }
    if (end == std::string::npos) return;
  }
}

void HeldFolder::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) fail("cannot move the file", to, errno);
}

bool HeldFolder::remove(const std::string& rel, bool folder) const {
  return ::unlinkat(fd_, rel.c_str(), folder ? AT_REMOVEDIR : 0) == 0;
}

std::string in_working_folder(std::string text) {
  static const std::string through = "/proc/self/cwd";
  if (text.find(through) == std::string::npos) return text;
  std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
  if (!here) return text;
  const std::string now = here.get();
  // The search resumes after the inserted path, so a folder whose own path contains the prefix is
  // not replaced again without end.
  for (std::size_t at = text.find(through); at != std::string::npos; at = text.find(through, at + now.size()))
    text.replace(at, through.size(), now);
  return text;
}

std::string work_in_folder_of(const std::string& config_path, const std::string& conninfo) {
  std::string folder = fs::path(config_path).parent_path().string();
  if (folder.empty()) folder = ".";
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real || ::chdir(real.get()) != 0)
    throw std::runtime_error("cannot work in the folder " + folder + ": " + std::strerror(errno));
  std::string home = real.get();

  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(conninfo.c_str(), &err),
                                                                     &PQconninfoFree);
  if (err) PQfreemem(err);
  if (!opts) return conninfo;  // the pool's first connection says what is wrong with it
  std::string host;
  for (const PQconninfoOption* o = opts.get(); o->keyword; ++o)
    if (std::string(o->keyword) == "host" && o->val) host = o->val;
  // A socket folder out of the backend's folder (under /tmp) stays where it is.
  if (host.rfind(home + "/", 0) != 0 || host.find(',') != std::string::npos) return conninfo;
  // With home "/srv/app", host "/srv/app/run" becomes "/proc/self/cwd/run"; "/srv/app2" fails the
  // test above because of its added slash.
  std::string inside = "/proc/self/cwd/" + host.substr(home.size() + 1), quoted;
  for (char c : inside) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  // The last value a connection string gives a keyword is the one it takes.
  return conninfo + " host='" + quoted + "'";
}

}  // namespace vrn::gw
