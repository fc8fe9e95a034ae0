#pragma once
// Client ends of local named pipes. A pipe named "\\.\pipe\NAME" is, on
// Linux, a Unix domain stream socket named NAME in the runtime folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vrn::platform {

// The socket file that stands for a pipe name ("\\.\pipe\" is optional).
std::filesystem::path pipe_socket_path(std::string_view pipe_name);

// One connected client end; blocking reads and writes. Closed on destruction.
class PipeStream {
 public:
  explicit PipeStream(int fd) : fd_(fd) {}
  ~PipeStream();
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // Writes every byte, repeating partial writes. Error: os_error_text.
  std::optional<std::string> write_all(std::string_view bytes);
  // Blocks until at least one byte or the end of the stream (0) arrives.
  // Error: none, with `error` set to os_error_text.
  std::optional<size_t> read_some(char* buf, size_t n, std::string* error);

 private:
  int fd_;
};

struct PipeOpen {
  std::unique_ptr<PipeStream> stream;  // set on success
  bool busy = false;                   // every instance of the server is in use
  std::string error;                   // os_error_text of the failure
};

// Opens an existing pipe. When `server_pid` is given, the connection is
// refused unless the process serving it is that process, so another local
// program cannot stand in for the expected server by taking its name.
PipeOpen open_pipe(std::string_view pipe_name, std::optional<int64_t> server_pid);

}  // namespace vrn::platform
