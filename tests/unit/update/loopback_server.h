/*
 * Answers HTTP requests on the loopback address from a table of canned replies, so a test can play
 * the release server. Tests fill the table with route() and read the request log with hits(),
 * while the HTTP library's threads call handle(); one mutex guards both table and log. Addresses
 * come from url(), because the port is known only once the constructor has run. An unrouted path
 * gets a 404.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for the self-update tests: fixed answers by
// path, and a log of what was asked.
#include <microhttpd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrn::test {

class LoopbackServer {
 public:
  struct Route {
    unsigned status = 200;
    std::string body;
    bool announce_length = true;  // false: chunked, without Content-Length
    std::string location = {};    // sent as the Location header when set
  };
  struct Hit {
    std::string path;
    std::string accept;
  };

  LoopbackServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers in parallel test runs do not collide;
    // port_ is read back from the daemon below.
    addr.sin_port = 0;
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr,
                               nullptr, &LoopbackServer::handle, this, MHD_OPTION_SOCK_ADDR, &addr,
                               MHD_OPTION_END);
    if (!daemon_) throw std::runtime_error("loopback server did not start");
    port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  // Stopping joins the server's threads, so no handle() call outlives the members it uses.
  ~LoopbackServer() { MHD_stop_daemon(daemon_); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void route(const std::string& path, Route r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  std::vector<Hit> hits() const {
    std::lock_guard lk(mu_);
    return hits_;
  }
  size_t hits_of(const std::string& path) const {
    size_t n = 0;
    for (const auto& h : hits())
      if (h.path == path) ++n;
    return n;
  }

 private:
  struct Stream {
    std::string body;
    size_t pos = 0;
  };

  static ssize_t read_chunk(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<Stream*>(cls);
    // Returning 0 would mean "nothing yet", so the end needs its own code.
    if (s->pos >= s->body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    size_t n = std::min(max, s->body.size() - s->pos);
    std::memcpy(buf, s->body.data() + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
  }
  static void free_stream(void* cls) { delete static_cast<Stream*>(cls); }

  static MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char*, const char*, const char*,
                           size_t*, void**) {
    auto* self = static_cast<LoopbackServer*>(cls);
    Route r{404, "not found", true};
    {
      std::lock_guard lk(self->mu_);
      const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept");
      self->hits_.push_back({url, accept ? accept : ""});
      if (auto it = self->routes_.find(url); it != self->routes_.end()) r = it->second;
    }
    MHD_Response* resp;
    if (r.announce_length) {
      // r dies when handle() returns, possibly before the bytes are sent, so the library must copy
      // the body.
      resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    } else {
      // The response owns the Stream and frees it through free_stream; an unknown size makes the
      // library send chunks.
      resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 8192, &LoopbackServer::read_chunk,
                                               new Stream{r.body, 0}, &LoopbackServer::free_stream);
    }
    if (!r.location.empty()) MHD_add_response_header(resp, "Location", r.location.c_str());
    MHD_Result ok = MHD_queue_response(c, r.status, resp);
    // Drops only our reference; the queued response keeps its own.
    MHD_destroy_response(resp);
    return ok;
  }

  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Hit> hits_;
};

}  // namespace vrn::test
