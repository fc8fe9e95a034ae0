/*
 * Finds the running After Effects instance, opens its pipe and trades one key=value message for
 * one reply. live_pipe_connect yields the connection that live_request uses: it adds its own
 * fields, sends the message with the terminator and lets live_read_reply collect bytes until the
 * same terminator. The counter in LiveConnection numbers the requests, so the first one carries 1.
 * Failures come back as an empty optional, with the text put in error when the caller passed one.
 */
#include "live/pipe_client.h"

#include <chrono>
#include <thread>

#include "live/config.h"
#include "live/text.h"
#include "main/helpers.h"
#include "platform/pipe.h"
#include "platform/platform.h"

namespace vrn::live {

namespace {
// Adapts the platform pipe to LiveStream and owns it, so the pipe lives as long as the connection.
class PipeLiveStream : public LiveStream {
 public:
  explicit PipeLiveStream(std::unique_ptr<platform::PipeStream> s) : s_(std::move(s)) {}
  std::optional<std::string> write_all(std::string_view bytes) override { return s_->write_all(bytes); }
  std::optional<size_t> read_some(char* buf, size_t n, std::string* error) override {
    return s_->read_some(buf, n, error);
  }

 private:
  std::unique_ptr<platform::PipeStream> s_;
};
}  // namespace

std::optional<MainInstance> find_main_ae_instance(std::string* error) {
  std::optional<MainInstance> found;
  std::error_code ec;
  fs::directory_iterator it(live_link_dir() / "instances", ec);
  if (!ec) {
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      auto text = read_file(it->path());
      if (!text || !is_valid_utf8(*text)) continue;
      KvMap map = parse_kv_text(*text);
      auto pid_it = map.find("pid");
      if (pid_it == map.end()) continue;
      auto pid = parse_unsigned(pid_it->second, 32);
      if (!pid || *pid == 0) continue;
      // Workers are skipped so that a background process is not taken for the instance the user
      // works in; a file without a role counts as main.
      if (auto role = map.find("role"); role != map.end() && role->second == "worker") continue;
      if (!platform::pid_alive(int64_t(*pid))) continue;
      auto project = map.find("project_name");
      // No break here: a later match replaces this one, so the result follows the directory's
      // listing order.
      found = MainInstance{uint32_t(*pid), project == map.end() ? std::string() : project->second};
    }
  }
  if (!found && error) *error = kNoInstanceText;
  return found;
}

std::string live_pipe_name(uint32_t pid) { return "\\\\.\\pipe\\OVL.ZezeRera.v1." + std::to_string(pid); }

std::optional<LiveConnection> live_pipe_connect(uint32_t pid, std::string* error) {
  const std::string name = live_pipe_name(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    platform::PipeOpen open = platform::open_pipe(name, int64_t(pid));
    if (open.stream) {
      LiveConnection conn;
      conn.stream = std::make_unique<PipeLiveStream>(std::move(open.stream));
      return conn;
    }
    // Only a busy pipe is retried. Any other failure, or a busy pipe after the deadline, goes
    // straight to the error.
    if (open.busy && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (error) *error = "não foi possível conectar ao After Effects (" + open.error + ")";
    return std::nullopt;
  }
}

std::optional<std::string> live_read_reply(LiveConnection& conn, std::string* error) {
  std::string buffer;
  std::string piece(kReadPiece, '\0');
  while (true) {
    std::string err;
    auto n = conn.stream->read_some(piece.data(), piece.size(), &err);
    if (!n) {
      if (error) *error = "leitura falhou: " + err;
      return std::nullopt;
    }
    if (*n == 0) {
      if (error) *error = "o After Effects fechou a conexão";
      return std::nullopt;
    }
    buffer.append(piece, 0, *n);
    // Only the end counts: a terminator followed by more bytes ends nothing.
    if (buffer.size() >= kTerminator.size() && std::string_view(buffer).ends_with(kTerminator)) return buffer;
    // Tested after the terminator, so a finished reply is returned even if its last piece took it
    // past the limit.
    if (buffer.size() > kMaxReply) {
      if (error) *error = "resposta grande demais";
      return std::nullopt;
    }
  }
}

// fields is a copy, and the five keys set here replace any of the same name the caller gave.
// timeout_ms only travels in the message; this function does not time its own wait.
std::optional<KvMap> live_request(LiveConnection& conn, KvMap fields, uint64_t timeout_ms, std::string* error) {
  conn.counter += 1;
  fields["v"] = "1";
  fields["req"] = std::to_string(conn.counter);
  fields["client"] = "varnotto";
  fields["client_pid"] = std::to_string(platform::current_pid());
  fields["timeout_ms"] = std::to_string(timeout_ms);
  std::string message = write_kv_text(fields);
  message.append(kTerminator);
  if (auto err = conn.stream->write_all(message)) {
    if (error) *error = "envio falhou: " + *err;
    return std::nullopt;
  }
  auto reply = live_read_reply(conn, error);
  if (!reply) return std::nullopt;
  // live_read_reply returns only text that ends in the terminator, so the subtraction cannot go
  // below zero.
  reply->resize(reply->size() - kTerminator.size());
  return parse_kv_text(utf8_lossy(*reply));
}

}  // namespace vrn::live
