#include "http.h"

#include <microhttpd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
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

nlohmann::json parse_json_body(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return nlohmann::json(nlohmann::json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return nlohmann::json::parse(text, nullptr, false);
}

namespace {

struct Pending {
  Request req;
  bool too_large = false;
  bool started = false;
};

struct Ctx {
  Handler* handler;
  long long max_body;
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

MHD_Result on_request(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_size, void** con_cls) {
  auto* ctx = static_cast<Ctx*>(cls);
  auto* p = static_cast<Pending*>(*con_cls);
  if (!p) {
    p = new Pending;
    *con_cls = p;
    p->req.method = method;
    p->req.path = url;
    MHD_get_connection_values(conn, MHD_HEADER_KIND, collect_header, &p->req);
    MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, collect_arg, &p->req);
    std::string cl = p->req.header("content-length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long n = std::strtoll(cl.c_str(), &end, 10);
      if (n > ctx->max_body) p->too_large = true;
      else if (n > 0) p->req.body.reserve(static_cast<std::size_t>(n));
    }
    return MHD_YES;
  }
  if (*upload_size > 0) {
    if (!p->too_large) {
      if (static_cast<long long>(p->req.body.size() + *upload_size) > ctx->max_body) {
        p->too_large = true;
        std::string().swap(p->req.body);
      } else {
        p->req.body.append(upload_data, *upload_size);
      }
    }
    *upload_size = 0;
    return MHD_YES;
  }
  Response r;
  if (p->too_large) {
    r = Response::json(413, {{"statusCode", "413"}, {"error", "Payload too large"},
                             {"message", "The object exceeded the maximum allowed size"}});
  } else {
    try {
      r = (*ctx->handler)(p->req);
    } catch (const HttpError& e) {
      r = Response::json(e.status, e.body);
      for (const auto& h : e.headers) r.headers.push_back(h);
    } catch (const std::exception& e) {
      r = Response::json(500, {{"code", "VRN500"}, {"details", nullptr}, {"hint", nullptr}, {"message", e.what()}});
    }
  }
  return send(conn, r);
}

void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*con_cls);
  *con_cls = nullptr;
}

}  // namespace

Server::Server(std::string bind, int port, int max_connections, long long max_body, Handler handler)
    : bind_(std::move(bind)), port_(port), max_connections_(max_connections), max_body_(max_body),
      handler_(std::move(handler)) {}

Server::~Server() { stop(); }

void Server::start() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, bind_.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("bind address must be an IPv4 address: " + bind_);
  auto owned = std::make_shared<Ctx>(Ctx{&handler_, max_body_});
  Ctx* ctx = owned.get();
  // One thread per connection: handlers block on the database and on argon2id.
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG,
      static_cast<uint16_t>(port_), nullptr, nullptr, &on_request, ctx, MHD_OPTION_SOCK_ADDR, &addr,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(max_connections_), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(120), MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024), MHD_OPTION_END);
  if (!d) {
    throw std::runtime_error("cannot listen on " + bind_ + ":" + std::to_string(port_) + ": " + std::strerror(errno));
  }
  daemon_ = d;
  ctx_ = owned;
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
}

}  // namespace vrn::gw
