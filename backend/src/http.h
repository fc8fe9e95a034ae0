// The HTTP side: requests and replies as plain records, served by libmicrohttpd.
#pragma once

#include <fcntl.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrn::gw {

struct Request {
  std::string method;
  std::string path;  // decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string client_address;                                // the peer's IP address
  std::string body;
  std::string body_file;        // set when the body went to a file instead (its path); body is then empty
  std::uint64_t body_size = 0;  // length of the body file
  std::string header(const std::string& lower_name) const;   // repeated headers joined by ", "
  bool has_header(const std::string& lower_name) const;
  const std::string* query_value(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int fd = -1;  // when set, the reply streams this file from offset for length bytes (fd is taken over)
  std::uint64_t offset = 0, length = 0;

  static Response json(int status, const nlohmann::json& body);
  static Response raw_json(int status, std::string body);
  static Response empty(int status);
  Response& with(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Thrown by handlers to answer at once with a status and a JSON body.
struct HttpError {
  int status;
  nlohmann::json body;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// What becomes of a request's body, decided from the head alone, before any of
// the body is read: refused at once, held in memory, or written to a file.
struct BodyPlan {
  std::optional<Response> refuse;  // the answer; the body is never read
  std::uint64_t limit = 0;         // longer bodies are answered with 413
  std::string spool_dir;           // when set, the body goes to a new file in this folder ...
  int spool_at = AT_FDCWD;         // ... named relative to the folder this is open on (body_file too)
};

using Handler = std::function<Response(const Request&)>;
using HeadCheck = std::function<BodyPlan(const Request&)>;

struct ServerLimits {
  int max_connections = 256;
  int max_connections_per_ip = 64;
  int head_timeout_ms = 10000;          // from a connection's start (or its last reply) to a complete request head
  // A body arrives at body_min_rate bytes per second, counted over each window of
  // body_rate_window_ms, or its connection is ended (0: no minimum).
  long long body_min_rate = 4096;
  int body_rate_window_ms = 10000;
  int max_bodies_per_ip = 16;  // bodies arriving at once from one address (503 from the head beyond)
  // Long bodies (longer than one window's minimum, or chunked) arriving at once from all
  // addresses (503 from the head beyond); 0: half of max_connections.
  int max_bodies = 0;
  long long body_memory_bytes = 128LL << 20;  // all bodies held in memory at once, counted as they arrive
  // An answer whose client takes none of it within a window this long ends its connection at the
  // window's end, so one to two windows after its last byte was taken (0: never).
  int reply_stall_ms = 10000;
};

// A request body as JSON; a discarded value when it is not one whole JSON text
// (a NUL byte anywhere, text after the value) or nests deeper than max_depth.
// Copying and printing a value recurse once per level, so a body of a few hundred
// kilobytes of brackets would otherwise exhaust a thread's stack.
nlohmann::json parse_json_body(const std::string& text, int max_depth = 512);

class Server {
 public:
  Server(std::string bind, int port, ServerLimits limits, HeadCheck check, Handler handler);
  ~Server();
  void start();  // throws std::runtime_error
  int port() const { return port_; }
  void stop();

  struct Impl;

 private:
  std::string bind_;
  int port_;
  std::shared_ptr<Impl> impl_;
  void* daemon_ = nullptr;
};

}  // namespace vrn::gw
