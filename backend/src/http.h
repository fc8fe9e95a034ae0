// The HTTP side: requests and replies as plain records, served by libmicrohttpd.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vrn::gw {

struct Request {
  std::string method;
  std::string path;  // decoded path, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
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

using Handler = std::function<Response(const Request&)>;

// A request body as JSON; a discarded value when it is not JSON or nests deeper
// than max_depth. Copying and printing a value recurse once per level, so a body
// of a few hundred kilobytes of brackets would otherwise exhaust a thread's stack.
nlohmann::json parse_json_body(const std::string& text, int max_depth = 512);

class Server {
 public:
  Server(std::string bind, int port, int max_connections, long long max_body, Handler handler);
  ~Server();
  void start();  // throws std::runtime_error
  int port() const { return port_; }
  void stop();

  struct Impl;

 private:
  std::string bind_;
  int port_;
  int max_connections_;
  long long max_body_;
  Handler handler_;
  std::shared_ptr<void> ctx_;
  void* daemon_ = nullptr;
};

}  // namespace vrn::gw
