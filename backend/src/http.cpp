#include "http.h"

#include "connections.h"
#include "db.h"
#include "util.h"

#include <microhttpd.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vrn::gw {

std::string Request::header(const std::string& name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (k != name) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool Request::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (h.first == name) return true;
  return false;
}

const std::string* Request::query_value(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return &v;
  return nullptr;
}

Response Response::json(int status, const nlohmann::json& body) {
  return raw_json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Response::raw_json(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

namespace {
// What parsing a body costs beyond its text, while the request that parses it lasts: handed
// to the request's memory budget (see charge_parse below). Empty outside a request.
thread_local std::function<void(long long)> charge_parse;
}  // namespace

nlohmann::json parse_json_body(const std::string& text, int max_depth) {
  const auto discarded = nlohmann::json(nlohmann::json::value_t::discarded);
  // The parser takes a NUL byte for the end of its input and would read "{}\0..." as "{}".
  // A NUL is never valid JSON outside a string, and inside one it must be escaped.
  if (text.find('\0') != std::string::npos) return discarded;
  int depth = 0;
  bool in_string = false;
  long long members = 0, elements = 0, containers = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return discarded;
      ++containers;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ':') {
      ++members;
    } else if (c == ',') {
      ++elements;
    }
  }
  // Each value parsed takes far more than its text: a 4 MiB array of small objects becomes
  // some 80 MiB. That bookkeeping (about 96 bytes for an object's member, 32 for any other
  // value and 64 for a container) counts toward the budget for bodies before it is made.
  if (charge_parse) charge_parse(members * 96 + (elements + 1) * 32 + containers * 64);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

struct Server::Impl {
  explicit Impl(ServerLimits limits) : connections(limits) {}
  Connections connections;
  HeadCheck check;
  Handler handler;
};

namespace {

using Impl = Server::Impl;

Response too_large() {
  return Response::json(413, {{"statusCode", "413"}, {"error", "Payload too large"},
                              {"message", "The object exceeded the maximum allowed size"}});
}

// The connection this thread serves: the library gives each connection a thread of its own.
thread_local ConnState* current_conn = nullptr;

std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa && sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa && sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

struct Pending {
  Request req;
  BodyPlan plan;
  std::optional<std::uint64_t> announced;  // the body's length from its head
  ConnState* conn = nullptr;
  bool long_body = true;        // its bytes come from the long bodies' half of the budget
  long long reserved = 0;       // bytes of the memory budget this request holds
  long long reserved_long = 0;  // ... of which its long body's
  int spool_fd = -1;
  bool answered = false, spool_failed = false;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* req = static_cast<Request*>(cls);
  std::string k = key ? key : "";
  for (auto& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  req->headers.emplace_back(std::move(k), value ? value : "");
  return MHD_YES;
}

MHD_Result collect_arg(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* req = static_cast<Request*>(cls);
  req->query.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result send(MHD_Connection* conn, Response& r) {
  MHD_Response* resp;
  if (r.fd >= 0) {
    resp = MHD_create_response_from_fd_at_offset64(r.length, r.fd, r.offset);
    if (!resp) ::close(r.fd);
    r.fd = -1;
  } else {
    resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (!resp) return MHD_NO;
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ret;
}

// Answers in the middle of a body and ends the connection: the rest of the body is never
// read. The library takes no reply while a body arrives, so the reply is written here,
// before the library is told to close (unless the body was answered already).
MHD_Result cut_off(MHD_Connection* conn, Impl& impl, ConnState* cs, const Response& r) {
  if (cs) {
    impl.connections.answer_early(cs, r);
  } else if (const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    std::string text = closing_reply(r);
    (void)::send(info->connect_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(info->connect_fd, SHUT_WR);
  }
  return MHD_NO;
}

ConnState* state_of(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ConnState*>(info->socket_context) : nullptr;
}

// The head is complete: decide what the body is allowed to be before reading any of it.
std::optional<Response> plan_body(Impl& impl, Pending& p) {
  try {
    p.plan = impl.check(p.req);
  } catch (const HttpError& e) {
    Response r = Response::json(e.status, e.body);
    for (const auto& h : e.headers) r.headers.push_back(h);
    return r;
  } catch (const std::exception& e) {
    return Response::json(500, {{"code", "VRN500"}, {"details", nullptr}, {"hint", nullptr}, {"message", e.what()}});
  }
  if (p.plan.refuse) return std::move(*p.plan.refuse);
  std::string cl = p.req.header("content-length");
  if (!cl.empty()) {
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(cl.c_str(), &end, 10);
    if (errno == ERANGE || n > p.plan.limit) return too_large();
    p.announced = n;
  }
  if (!p.plan.spool_dir.empty()) {
    // Held locked while the request lives, so a cleanup of leftovers never takes it.
    p.spool_fd = create_locked_file(p.plan.spool_at, p.plan.spool_dir, p.req.body_file);
    if (p.spool_fd < 0) {
      p.req.body_file.clear();
      return Response::json(500, {{"statusCode", "500"}, {"error", "InternalError"},
                                  {"message", "could not store the upload"}});
    }
  }
  return std::nullopt;
}

enum class Taken { ok, too_large, busy };

Taken take_chunk(Impl& impl, Pending& p, const char* data, std::size_t size) {
  std::uint64_t have = p.spool_fd >= 0 ? p.req.body_size : p.req.body.size();
  if (have + size > p.plan.limit) return Taken::too_large;
  if (p.spool_fd >= 0) {
    for (std::size_t done = 0; done < size && !p.spool_failed;) {
      ssize_t n = ::write(p.spool_fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) p.spool_failed = true;
      else done += static_cast<std::size_t>(n);
    }
    p.req.body_size += size;
    return Taken::ok;
  }
  long long need = static_cast<long long>(p.req.body.size() + size) - p.reserved;
  if (need > 0) {
    if (!impl.connections.reserve(need, p.long_body)) return Taken::busy;
    p.reserved += need;
    if (p.long_body) p.reserved_long += need;
  }
  p.req.body.append(data, size);
  return Taken::ok;
}

// The body has served its purpose: its memory and its share of the bound go back.
void release_body(Impl& impl, Pending& p) {
  std::string().swap(p.req.body);
  if (p.reserved) impl.connections.give_back(p.reserved, p.reserved_long);
  p.reserved = p.reserved_long = 0;
}

bool body_follows(const Request& req) {
  std::string cl = req.header("content-length");
  return req.has_header("transfer-encoding") || (!cl.empty() && cl.find_first_not_of("0") != std::string::npos);
}

MHD_Result on_request(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_size, void** con_cls) {
  auto* impl = static_cast<Impl*>(cls);
  auto* p = static_cast<Pending*>(*con_cls);
  if (!p) {
    p = new Pending;
    *con_cls = p;
    p->conn = state_of(conn);
    p->req.method = method;
    p->req.path = url;
    if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
      p->req.client_address = address_text(ci->client_addr);
    MHD_get_connection_values(conn, MHD_HEADER_KIND, collect_header, &p->req);
    MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, collect_arg, &p->req);
    if (p->conn) {
      current_conn = p->conn;
      impl->connections.head_arrived(p->conn);
    }
    std::optional<Response> refused = plan_body(*impl, *p);
    if (!refused && body_follows(p->req)) {
      bool chunked = p->req.has_header("transfer-encoding");
      switch (p->conn ? impl->connections.begin_body(p->conn, p->req.client_address, chunked ? std::nullopt : p->announced,
                                         p->plan.limit, chunked)
                      : Connections::Place::taken) {
        case Connections::Place::taken:
          p->long_body = !p->conn || p->conn->long_body;
          break;
        case Connections::Place::address_busy:
          refused = busy("Too many bodies in progress from this address; try again");
          break;
        case Connections::Place::all_busy:
          refused = busy();
          break;
      }
      // Room for the whole body at once, so that it is never copied as it grows. Only the
      // address space is taken: memory comes as the bytes arrive and are written, and the
      // budget counts those.
      if (!refused && p->spool_fd < 0)
        p->req.body.reserve(static_cast<std::size_t>(
            chunked || !p->announced ? std::min<std::uint64_t>(p->plan.limit, impl->connections.limits().body_memory_bytes)
                                     : *p->announced));
    }
    if (refused) {
      p->answered = true;
      if (p->conn) impl->connections.replying(p->conn);
      return send(conn, *refused);
    }
    return MHD_YES;
  }
  if (p->answered) {
    *upload_size = 0;  // refused from its head: nothing of the body is kept
    return MHD_YES;
  }
  if (p->conn && p->conn->answered_early) {
    // It gave up its place and was answered: the rest is dropped as it comes, and the library
    // is told to close once it is all in.
    release_body(*impl, *p);
    if (*upload_size == 0) return MHD_NO;
    *upload_size = 0;
    return MHD_YES;
  }
  if (*upload_size > 0) {
    if (p->conn && p->conn->chunked) {
      // Chunk lines and their extensions count as much as the data: the whole body as it came
      // over the wire must keep within its limit, or a client could send gigabytes of
      // extensions around a few bytes of data.
      if (auto wire = wire_received(p->conn->fd)) {
        std::uint64_t since = *wire - p->conn->wire_start;
        p->conn->received = since;
        if (since > p->plan.limit) {
          release_body(*impl, *p);
          return cut_off(conn, *impl, p->conn, too_large());
        }
      } else {
        p->conn->received += *upload_size;
      }
    } else if (p->conn) {
      p->conn->received += *upload_size;
    }
    switch (take_chunk(*impl, *p, upload_data, *upload_size)) {
      case Taken::ok:
        break;
      case Taken::too_large:  // a body of unknown length, past the limit: not a byte more is read
        release_body(*impl, *p);
        return cut_off(conn, *impl, p->conn, too_large());
      case Taken::busy:
        release_body(*impl, *p);
        return cut_off(conn, *impl, p->conn, busy());
    }
    *upload_size = 0;
    return MHD_YES;
  }
  // A body that gave up its place meanwhile has been answered already.
  if (p->conn && !impl->connections.body_arrived(p->conn)) return MHD_NO;
  Response r;
  if (p->spool_failed) {
    r = Response::json(500, {{"statusCode", "500"}, {"error", "InternalError"}, {"message", "could not store the upload"}});
  } else {
    if (p->spool_fd >= 0) ::fsync(p->spool_fd);
    const MHD_ConnectionInfo* fdinfo = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    ClientWatch watch(fdinfo ? fdinfo->connect_fd : -1, p->conn ? &p->conn->wake : nullptr);
    // What parsing the body takes is held with the body until the answer: refused as busy
    // when the budget has no room for it now, as too large when it never would.
    struct Charging {
      ~Charging() { charge_parse = nullptr; }
    } charging;
    charge_parse = [impl, p](long long need) {
      if (p->reserved + need > impl->connections.limits().body_memory_bytes) {
        Response r = too_large();
        throw HttpError{413, nlohmann::json::parse(r.body)};
      }
      if (!impl->connections.reserve(need, false)) {
        Response r = busy();
        throw HttpError{503, nlohmann::json::parse(r.body), {{"Retry-After", "1"}}};
      }
      p->reserved += need;
    };
    try {
      r = impl->handler(p->req);
    } catch (const HttpError& e) {
      r = Response::json(e.status, e.body);
      for (const auto& h : e.headers) r.headers.push_back(h);
    } catch (const std::exception& e) {
      r = Response::json(500, {{"code", "VRN500"}, {"details", nullptr}, {"hint", nullptr}, {"message", e.what()}});
    }
  }
  release_body(*impl, *p);  // before the reply goes out: whoever reads it may send the next body at once
  // A connection given up while its request waited counts no more: its reply is its last.
  if (p->conn && !impl->connections.replying(p->conn)) r.with("Connection", "close");
  return send(conn, r);
}

void on_completed(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode) {
  auto* impl = static_cast<Impl*>(cls);
  auto* p = static_cast<Pending*>(*con_cls);
  if (p) {
    if (p->reserved) impl->connections.give_back(p->reserved, p->reserved_long);
    if (p->spool_fd >= 0) {
      // Whatever the handler did not move into place is left over.
      ::unlinkat(p->plan.spool_at, p->req.body_file.c_str(), 0);
      ::close(p->spool_fd);
    }
    delete p;
    *con_cls = nullptr;
  }
  if (ConnState* cs = state_of(conn)) impl->connections.await_head(cs);
}

void on_connection(void* cls, MHD_Connection* conn, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* cs = new ConnState;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    cs->fd = info ? info->connect_fd : -1;
    if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
      cs->address = address_text(ci->client_addr);
    *socket_context = cs;
    impl->connections.started(cs);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* cs = static_cast<ConnState*>(*socket_context);
    if (!cs) return;
    impl->connections.closed(cs);
    delete cs;
    *socket_context = nullptr;
  }
}

MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
  return static_cast<Impl*>(cls)->connections.admit(address_text(addr)) ? MHD_YES : MHD_NO;
}

// The library's own messages, to standard error as it would print them. One of them tells
// that it is about to answer a chunked body it could not read with its 500 page.
void on_log(void* cls, const char* format, va_list ap) {
  va_list args;
  va_copy(args, ap);
  std::vfprintf(stderr, format, ap);
  static constexpr char kRefusing[] = "Error processing request (HTTP response code is %u";
  if (std::strncmp(format, kRefusing, sizeof kRefusing - 1) == 0 && va_arg(args, unsigned) == 500)
    static_cast<Impl*>(cls)->connections.refuse_chunk_line(current_conn);
  va_end(args);
}

}  // namespace

Server::Server(std::string bind, int port, ServerLimits limits, HeadCheck check, Handler handler)
    : bind_(std::move(bind)), port_(port), impl_(std::make_shared<Impl>(limits)) {
  impl_->check = std::move(check);
  impl_->handler = std::move(handler);
}

Server::~Server() { stop(); }

void Server::start() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, bind_.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("bind address must be an IPv4 address: " + bind_);
  Impl* impl = impl_.get();
  impl->connections.start();
  const ServerLimits& limits = impl->connections.limits();
  // One thread per connection: handlers block on the database and on argon2id. The library's
  // own bounds on connections, in all and per address, count each until its thread has closed
  // it and the library has cleaned it up, which comes after its client is gone or it was ended
  // to make room for another address (see admit); they leave room for those, so that the
  // library's count, which refuses with a bare reset, is not the one that turns an address
  // away. The accept policy, which counts only the connections still wanted, keeps within
  // max_connections and max_connections_per_ip.
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG,
      static_cast<uint16_t>(port_), &on_accept, impl, &on_request, impl,
      // First, or the library prints what comes before it with its own logger.
      MHD_OPTION_EXTERNAL_LOGGER, &on_log, impl, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(limits.max_connections + impl->connections.closing_room()),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(limits.max_connections_per_ip + std::max(4, limits.max_connections_per_ip / 2)),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(120), MHD_OPTION_NOTIFY_COMPLETED, &on_completed, impl,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, impl, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(64 * 1024), MHD_OPTION_LISTEN_BACKLOG_SIZE,
      static_cast<unsigned>(impl->connections.listen_queue()), MHD_OPTION_END);
  if (!d) {
    int err = errno;
    stop();
    throw std::runtime_error("cannot listen on " + bind_ + ":" + std::to_string(port_) + ": " + std::strerror(err));
  }
  daemon_ = d;
  if (port_ == 0) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    if (info) port_ = info->port;
  }
}

void Server::stop() {
  if (daemon_) {
    MHD_stop_daemon(static_cast<MHD_Daemon*>(daemon_));
    daemon_ = nullptr;
  }
  impl_->connections.stop();
}

}  // namespace vrn::gw
