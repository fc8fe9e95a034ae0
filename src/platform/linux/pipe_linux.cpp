/*
 * Reaches a local server through a Unix stream socket that plays the part of a named pipe.
 * open_pipe maps the name to a socket path, connects without waiting, checks the server's process
 * id when one is given, and hands over a blocking stream. A stream is set only when every step
 * succeeded.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe.h"
#include "platform/platform.h"

namespace vrn::platform {

std::filesystem::path pipe_socket_path(std::string_view pipe_name) {
  // "\\.\pipe\abc" and plain "abc" both lead to <runtime folder>/abc.
  constexpr std::string_view prefix = "\\\\.\\pipe\\";
  if (pipe_name.starts_with(prefix)) pipe_name.remove_prefix(prefix.size());
  return known_folder(KnownFolder::Runtime) / std::string(pipe_name);
}

PipeStream::~PipeStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> PipeStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // No SIGPIPE: a server that went away is an error, not the end of us.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error_text();
    }
    bytes.remove_prefix(size_t(n));
  }
  return std::nullopt;
}

// For n above 0, a result of 0 means the server closed its end; `error` is then left untouched.
std::optional<size_t> PipeStream::read_some(char* buf, size_t n, std::string* error) {
  while (true) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    if (error) *error = last_os_error_text();
    return std::nullopt;
  }
}

PipeOpen open_pipe(std::string_view pipe_name, std::optional<int64_t> server_pid) {
  PipeOpen out;
  const std::string path = pipe_socket_path(pipe_name).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The closing NUL needs room too: of Linux's 108 bytes, a path may fill 107.
  if (path.size() >= sizeof addr.sun_path) {
    out.error = os_error_text(ENAMETOOLONG);
    return out;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    out.error = last_os_error_text();
    return out;
  }
  // Non-blocking connect: a full backlog answers EAGAIN at once, which is
  // what a pipe whose instances are all taken answers.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Kept before close, which may change errno.
    int e = errno;
    ::close(fd);
    out.busy = e == EAGAIN || e == EWOULDBLOCK;
    out.error = os_error_text(e);
    return out;
  }
  // Left non-blocking, send and recv would answer EAGAIN instead of waiting, which write_all and
  // read_some report as failures.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    out.error = last_os_error_text();
    ::close(fd);
    return out;
  }
  // The kernel supplies the peer's id, so a different process listening at this path is refused
  // before any data is exchanged.
  if (server_pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      out.error = last_os_error_text();
      ::close(fd);
      return out;
    }
    if (int64_t(cred.pid) != *server_pid) {
      out.error = os_error_text(EACCES);
      ::close(fd);
      return out;
    }
  }
  out.stream = std::make_unique<PipeStream>(fd);
  return out;
}

}  // namespace vrn::platform
