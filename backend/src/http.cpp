#include "http.h"

#include "db.h"
#include "util.h"

#include <microhttpd.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <stdexcept>
#include <thread>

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

using Clock = std::chrono::steady_clock;

// One per open connection (libmicrohttpd's socket context).
struct ConnState {
  int fd = -1;
  std::string address;  // the client's
  // While a request head is awaited, when it must be complete; while a body arrives, when
  // the current window of its minimum rate ends.
  std::optional<Clock::time_point> deadline;
  // While a body arrives, when all of it must be in: its announced length (or its limit) at
  // the minimum rate, and one window more.
  std::optional<Clock::time_point> body_deadline;
  bool in_body = false;                    // its rate is watched
  bool long_body = false;                  // it holds one of the places for long bodies
  bool chunked = false;                    // its body comes in chunks (read by the connection's thread only)
  // Its request head, or a short body, is still arriving: such a connection gives its slot
  // up to another address when every slot is taken and its own address holds the most.
  bool unfinished = true;
  // Its request waits its turn for a password hash: it, too, gives its slot up as one above does.
  bool waiting_turn = false;
  bool evicted = false;                    // ended to make room, or hung up by its client; no longer counted
  // Answered while its body arrived, when it gave up its place: the rest of the body is read
  // and dropped until its client hangs up, which the answer asks it to, or a moment has passed.
  std::atomic<bool> answered_early{false};
  bool replied = false;                    // its reply is handed to the library: nothing of its request is left to do
  bool served = false;                     // a reply has been handed over on it
  Clock::time_point since;                 // when it began to wait for what is arriving
  std::string body_of;                     // the address whose place for an arriving body it holds
  std::atomic<std::uint64_t> received{0};  // bytes of the current body so far (on the wire, when chunked)
  std::uint64_t window_start = 0;          // what had been received when the current window began
  std::uint64_t wire_start = 0;            // the socket's bytes received when the body began
};

namespace {

// Bytes the socket has received since it was opened, as the kernel counts them: chunk
// framing and extensions included, which the library never hands on.
std::optional<std::uint64_t> wire_received(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
    return std::nullopt;
  return ti.tcpi_bytes_received;
}

Response too_large() {
  return Response::json(413, {{"statusCode", "413"}, {"error", "Payload too large"},
                              {"message", "The object exceeded the maximum allowed size"}});
}

Response busy(const char* message = "Too many requests with bodies in progress; try again") {
  Response r = Response::json(503, {{"code", 503}, {"message", message}});
  r.with("Retry-After", "1");
  return r;
}

// A whole reply that ends its connection, written by hand where the library takes none (while
// a body arrives).
std::string closing_reply(const Response& r) {
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(r.status));
  std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + (reason ? reason : "") + "\r\n";
  for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
  return text + "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
}

// How long a body that gave up its place is still read after its answer, so that its client,
// still sending, finds the answer instead of a connection reset.
constexpr auto kLinger = std::chrono::seconds(1);

}  // namespace

struct Server::Impl {
  ServerLimits limits;
  HeadCheck check;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;
  std::set<ConnState*> conns;
  bool stopping = false;
  std::optional<Clock::time_point> reaper_wakes;  // when the reaper is due to look again
  std::thread reaper;
  long long body_bytes = 0;  // held in memory by requests in flight, under mu
  long long long_body_bytes = 0;  // ... of which by long bodies, under mu
  std::unordered_map<std::string, int> bodies;  // bodies arriving, per client address, under mu
  std::unordered_map<std::string, int> open;    // connections counted, per client address, under mu
  int live = 0;                                 // connections counted (the evicted are not), under mu
  int long_bodies = 0;                          // long bodies arriving, under mu
  std::unordered_map<std::string, int> long_of; // ... per client address, under mu

  int max_long_bodies() const {
    return limits.max_bodies > 0 ? limits.max_bodies : std::max(1, limits.max_connections / 2);
  }
  // Bytes a body must bring in each window.
  std::uint64_t window_minimum() const {
    return static_cast<std::uint64_t>(
        std::max(1LL, limits.body_min_rate * limits.body_rate_window_ms / 1000));
  }

  // A new connection from the address, before the library takes it. An address at its own
  // limit is refused. While slots are free it is let in. When they are all taken, an address
  // that holds more of them than the newcomer's would gives one up, if one of its connections
  // is still sending its head (or a short body): the oldest of those is ended. Slow heads
  // opened again and again from a few addresses so keep only their fair share, and another
  // address is always served.
  //
  // On a loaded machine a connection's thread may take a while to see that its client has
  // closed it; until then it would count against the address, and a client that makes one
  // request per connection would find its own finished ones held against it: refused at its
  // address's limit, or seeming to hold too many slots to be given one. Those are let go first.
  bool admit(const std::string& address) {
    std::lock_guard lk(mu);
    auto held = [&] {
      auto it = open.find(address);
      return it == open.end() ? 0 : it->second;
    };
    if (live >= limits.max_connections) let_go_hung_up(nullptr);
    else if (held() >= limits.max_connections_per_ip) let_go_hung_up(&address);
    if (held() >= limits.max_connections_per_ip) return false;
    return live < limits.max_connections ||
           give_way(address, open, [](const ConnState& c) { return c.unfinished || c.waiting_turn; });
  }
  // Under mu. Connections (of the address, if one is given) whose request is whole (handled,
  // waiting for its turn at something, or answered) or that were served and await the next head,
  // and whose client has hung up, count for nothing from now on; their threads give up and close
  // them as usual. A client that asks and hangs up before its answer, again and again, would
  // otherwise fill every slot with requests nobody waits for. Those never answered yet are left
  // to the deadline of their head, and bodies to their rate: slow heads opened again and again
  // would else have every one of them looked at, under mu, on each attempt.
  void let_go_hung_up(const std::string* of) {
    for (ConnState* cs : conns) {
      bool whole = !cs->unfinished && cs->body_of.empty();
      if (cs->evicted || (of && cs->address != *of) || !(whole || (cs->served && cs->unfinished))) continue;
      if (hung_up(cs->fd)) uncount(cs);
    }
  }
  // Under mu. Room for a newcomer of the address, where every one of a thing (slots, places
  // for long bodies) is taken: of the connections that may give theirs up, the oldest of the
  // address holding the most (as `held` counts) is ended, if that address would still hold at
  // least as many as the newcomer's. False when none may.
  bool give_way(const std::string& address, const std::unordered_map<std::string, int>& held,
                bool (*may_give)(const ConnState&)) {
    auto count = [&held](const std::string& a) {
      auto it = held.find(a);
      return it == held.end() ? 0 : it->second;
    };
    int mine = count(address), most = 0;
    ConnState* victim = nullptr;
    for (ConnState* cs : conns) {
      if (!may_give(*cs) || cs->evicted) continue;
      int n = count(cs->address);
      if (!victim || n > most || (n == most && cs->since < victim->since)) {
        most = n;
        victim = cs;
      }
    }
    if (!victim || most <= mine + 1) return false;
    evict(victim);
    return true;
  }
  // Under mu. From now on it counts for nothing. A head still arriving is cut off: its thread
  // sees the socket shut and closes it. A body arriving is answered 503 first, and read a moment
  // longer so that its client finds the answer. A request waiting its turn to hash sees that it
  // was given up, leaves the queue and answers 503 itself, closing the connection.
  void evict(ConnState* cs) {
    bool body = !cs->body_of.empty();
    uncount(cs);
    if (cs->waiting_turn) return;
    if (body && answer_early(cs, busy("Too many bodies in progress; this one gave up its place, try again"))) {
      set_deadline(cs, static_cast<int>(std::chrono::milliseconds(kLinger).count()));
      return;
    }
    ::shutdown(cs->fd, SHUT_RDWR);
    cs->deadline.reset();
  }
  // Under mu. Writes the reply while the body arrives, unless one was written already; the
  // library is never given one for this request. A reply this small fits in the empty send
  // buffer without waiting.
  bool answer_early(ConnState* cs, const Response& r) {
    if (cs->answered_early.exchange(true)) return false;
    std::string text = closing_reply(r);
    (void)::send(cs->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(cs->fd, SHUT_WR);
    return true;
  }
  // Under mu: from now on it counts for nothing, whatever its thread still does with it.
  void uncount(ConnState* cs) {
    cs->evicted = true;
    forget(cs);
    end_body(cs);
  }
  // Under mu: the connection no longer counts toward its address's slots.
  void forget(ConnState* cs) {
    auto it = open.find(cs->address);
    if (it != open.end() && --it->second <= 0) open.erase(it);
    --live;
  }
  void started(ConnState* cs) {
    std::lock_guard lk(mu);
    conns.insert(cs);
    ++open[cs->address];
    ++live;
    cs->since = Clock::now();
    set_deadline(cs, limits.head_timeout_ms);
  }
  void closed(ConnState* cs) {
    std::lock_guard lk(mu);
    end_body(cs);
    if (!cs->evicted) forget(cs);
    conns.erase(cs);
  }

  void await_head(ConnState* cs) {
    std::lock_guard lk(mu);
    end_body(cs);
    cs->replied = false;
    cs->unfinished = true;
    cs->since = Clock::now();
    set_deadline(cs, limits.head_timeout_ms);
  }
  // Under mu. Deadlines mostly come later than the one the reaper already waits for: it is
  // woken only for an earlier one, not once per request.
  void set_deadline(ConnState* cs, int ms) {
    cs->deadline = Clock::now() + std::chrono::milliseconds(ms);
    if (!reaper_wakes || *cs->deadline < *reaper_wakes) {
      reaper_wakes = cs->deadline;
      cv.notify_one();
    }
  }
  void head_arrived(ConnState* cs) {
    std::lock_guard lk(mu);
    cs->deadline.reset();
    cs->unfinished = false;
  }
  // False when the connection was given up meanwhile: the reply must close it.
  bool replying(ConnState* cs) {
    std::lock_guard lk(mu);
    cs->replied = cs->served = true;
    return !cs->evicted;
  }

  enum class Place { taken, address_busy, all_busy };
  // A body follows the head. It takes one of its address's places for arriving bodies, and a
  // long one also one of the places all addresses share, which leave the other slots to heads
  // and short requests however many addresses send slow bodies; when those are all taken, an
  // address holding more of them than the newcomer's gives one up. A short body (one that the
  // minimum rate brings within a window) takes none of those: like a head it must be in soon,
  // and gives its slot up when its address holds too many. Every body must keep up its
  // minimum rate and be whole by a deadline that grows with its announced length (or its
  // limit, when it comes in chunks).
  Place begin_body(ConnState* cs, const std::string& address, std::optional<std::uint64_t> announced,
                   std::uint64_t limit, bool chunked) {
    std::lock_guard lk(mu);
    bool is_long = !(announced && limits.body_min_rate > 0 && *announced <= window_minimum());
    auto it = bodies.try_emplace(address, 0).first;
    if (it->second >= limits.max_bodies_per_ip) return Place::address_busy;
    // Long bodies from a few addresses keep only their fair share of the places, as slow heads
    // do of the slots.
    if (is_long && long_bodies >= max_long_bodies() &&
        !give_way(address, long_of, [](const ConnState& c) { return c.long_body; })) {
      if (it->second == 0) bodies.erase(it);
      return Place::all_busy;
    }
    ++it->second;
    cs->body_of = address;
    cs->long_body = is_long;
    if (is_long) {
      ++long_bodies;
      ++long_of[address];
    }
    cs->unfinished = !is_long;
    cs->since = Clock::now();
    cs->chunked = chunked;
    cs->in_body = limits.body_min_rate > 0;
    cs->received = 0;
    cs->window_start = 0;
    cs->wire_start = 0;
    if (chunked) cs->wire_start = wire_received(cs->fd).value_or(0);
    if (cs->in_body) {
      std::uint64_t length = announced.value_or(limit);
      auto ms = static_cast<long long>(std::min<std::uint64_t>(length / static_cast<std::uint64_t>(limits.body_min_rate),
                                                               1ULL << 31) * 1000);
      cs->body_deadline = Clock::now() + std::chrono::milliseconds(limits.body_rate_window_ms + ms);
      set_deadline(cs, limits.body_rate_window_ms);
    }
    return Place::taken;
  }
  // False when the body gave up its place before its last byte came: it has been answered.
  bool body_arrived(ConnState* cs) {
    std::lock_guard lk(mu);
    end_body(cs);
    return !cs->answered_early;
  }
  // Under mu.
  void end_body(ConnState* cs) {
    if (cs->long_body) {
      cs->long_body = false;
      --long_bodies;
      auto it = long_of.find(cs->body_of);
      if (it != long_of.end() && --it->second <= 0) long_of.erase(it);
    }
    if (!cs->body_of.empty()) {
      auto it = bodies.find(cs->body_of);
      if (it != bodies.end() && --it->second <= 0) bodies.erase(it);
      cs->body_of.clear();
    }
    cs->unfinished = false;
    cs->body_deadline.reset();
    if (cs->in_body) {
      cs->in_body = false;
      cs->deadline.reset();
    }
  }
  // Long bodies may hold only half of the budget between them, as they may hold only part of
  // the slots: the other half is left to short bodies and to what parsing takes, so that a
  // sign-in finds memory however many slow long bodies have piled up.
  bool reserve(long long n, bool for_long_body) {
    std::lock_guard lk(mu);
    if (body_bytes + n > limits.body_memory_bytes) return false;
    if (for_long_body && long_body_bytes + n > limits.body_memory_bytes / 2) return false;
    body_bytes += n;
    if (for_long_body) long_body_bytes += n;
    return true;
  }
  void give_back(long long n, long long of_long_bodies) {
    std::lock_guard lk(mu);
    body_bytes -= n;
    long_body_bytes -= of_long_bodies;
  }

  // The library gave up on a chunked body whose chunk line did not fit in the connection's
  // memory, and is about to answer that with 500 and its own page. The client sent a line
  // too long to be read, which is its fault: it is answered 400 here first, and the socket is
  // shut for sending so that the library's page never follows (unless the body was answered
  // already, when it gave up its place).
  void refuse_chunk_line(ConnState* cs) {
    std::lock_guard lk(mu);
    if (!cs || !conns.count(cs) || !cs->chunked || cs->body_of.empty()) return;
    answer_early(cs, Response::json(400, {{"code", 400}, {"message", "A chunk line of the request body is too long"}}));
  }

  // Ends connections whose request head is late, however steadily it trickles in, and
  // those whose body falls below its minimum rate or is not whole by its deadline: a client
  // sending a header line or a byte now and then would otherwise keep its slot (and what
  // its body holds) for good. Shutting the socket down wakes the connection's own thread,
  // which then closes it.
  void reap() {
    std::unique_lock lk(mu);
    while (!stopping) {
      auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (ConnState* cs : conns) {
        if (!cs->deadline) continue;
        if (*cs->deadline <= now) {
          std::uint64_t got = cs->received;
          bool late = cs->body_deadline && *cs->body_deadline <= now;
          if (cs->in_body && !late && got - cs->window_start >= window_minimum()) {
            cs->window_start = got;  // kept up: the next window begins
            cs->deadline = now + std::chrono::milliseconds(limits.body_rate_window_ms);
            if (cs->body_deadline && *cs->body_deadline < *cs->deadline) cs->deadline = cs->body_deadline;
          } else {
            ::shutdown(cs->fd, SHUT_RDWR);
            cs->deadline.reset();
            cs->in_body = false;
            continue;
          }
        }
        if (!next || *cs->deadline < *next) next = cs->deadline;
      }
      reaper_wakes = next;
      if (next) cv.wait_until(lk, *next);
      else cv.wait(lk);
    }
  }
};

namespace {

using Impl = Server::Impl;

// The connection this thread serves, and its server: the library gives each connection a
// thread of its own.
thread_local ConnState* current_conn = nullptr;
thread_local Impl* current_server = nullptr;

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
    std::lock_guard lk(impl.mu);
    impl.answer_early(cs, r);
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
    p.spool_fd = create_locked_file(p.plan.spool_dir, p.req.body_file);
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
    if (!impl.reserve(need, p.long_body)) return Taken::busy;
    p.reserved += need;
    if (p.long_body) p.reserved_long += need;
  }
  p.req.body.append(data, size);
  return Taken::ok;
}

// The body has served its purpose: its memory and its share of the bound go back.
void release_body(Impl& impl, Pending& p) {
  std::string().swap(p.req.body);
  if (p.reserved) impl.give_back(p.reserved, p.reserved_long);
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
      current_server = impl;
      impl->head_arrived(p->conn);
    }
    std::optional<Response> refused = plan_body(*impl, *p);
    if (!refused && body_follows(p->req)) {
      bool chunked = p->req.has_header("transfer-encoding");
      switch (p->conn ? impl->begin_body(p->conn, p->req.client_address, chunked ? std::nullopt : p->announced,
                                         p->plan.limit, chunked)
                      : Impl::Place::taken) {
        case Impl::Place::taken:
          p->long_body = !p->conn || p->conn->long_body;
          break;
        case Impl::Place::address_busy:
          refused = busy("Too many bodies in progress from this address; try again");
          break;
        case Impl::Place::all_busy:
          refused = busy();
          break;
      }
      // Room for the whole body at once, so that it is never copied as it grows. Only the
      // address space is taken: memory comes as the bytes arrive and are written, and the
      // budget counts those.
      if (!refused && p->spool_fd < 0)
        p->req.body.reserve(static_cast<std::size_t>(
            chunked || !p->announced ? std::min<std::uint64_t>(p->plan.limit, impl->limits.body_memory_bytes)
                                     : *p->announced));
    }
    if (refused) {
      p->answered = true;
      if (p->conn) impl->replying(p->conn);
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
  if (p->conn && !impl->body_arrived(p->conn)) return MHD_NO;
  Response r;
  if (p->spool_failed) {
    r = Response::json(500, {{"statusCode", "500"}, {"error", "InternalError"}, {"message", "could not store the upload"}});
  } else {
    if (p->spool_fd >= 0) ::fsync(p->spool_fd);
    const MHD_ConnectionInfo* fdinfo = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    ClientWatch watch(fdinfo ? fdinfo->connect_fd : -1);
    // What parsing the body takes is held with the body until the answer: refused as busy
    // when the budget has no room for it now, as too large when it never would.
    struct Charging {
      ~Charging() { charge_parse = nullptr; }
    } charging;
    charge_parse = [impl, p](long long need) {
      if (p->reserved + need > impl->limits.body_memory_bytes) {
        Response r = too_large();
        throw HttpError{413, nlohmann::json::parse(r.body)};
      }
      if (!impl->reserve(need, false)) {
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
  if (p->conn && !impl->replying(p->conn)) r.with("Connection", "close");
  return send(conn, r);
}

void on_completed(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode) {
  auto* impl = static_cast<Impl*>(cls);
  auto* p = static_cast<Pending*>(*con_cls);
  if (p) {
    if (p->reserved) impl->give_back(p->reserved, p->reserved_long);
    if (p->spool_fd >= 0) {
      // Whatever the handler did not move into place is left over.
      ::unlink(p->req.body_file.c_str());
      ::close(p->spool_fd);
    }
    delete p;
    *con_cls = nullptr;
  }
  if (ConnState* cs = state_of(conn)) impl->await_head(cs);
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
    impl->started(cs);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* cs = static_cast<ConnState*>(*socket_context);
    if (!cs) return;
    impl->closed(cs);
    delete cs;
    *socket_context = nullptr;
  }
}

MHD_Result on_accept(void* cls, const sockaddr* addr, socklen_t) {
  return static_cast<Impl*>(cls)->admit(address_text(addr)) ? MHD_YES : MHD_NO;
}

// The library's own messages, to standard error as it would print them. One of them tells
// that it is about to answer a chunked body it could not read with its 500 page.
void on_log(void* cls, const char* format, va_list ap) {
  va_list args;
  va_copy(args, ap);
  std::vfprintf(stderr, format, ap);
  static constexpr char kRefusing[] = "Error processing request (HTTP response code is %u";
  if (std::strncmp(format, kRefusing, sizeof kRefusing - 1) == 0 && va_arg(args, unsigned) == 500)
    static_cast<Impl*>(cls)->refuse_chunk_line(current_conn);
  va_end(args);
}

}  // namespace

WaitingTurn::WaitingTurn() : server_(current_server), conn_(current_conn) {
  if (!conn_) return;
  auto* impl = static_cast<Impl*>(server_);
  auto* cs = static_cast<ConnState*>(conn_);
  std::lock_guard lk(impl->mu);
  cs->waiting_turn = true;
  cs->since = Clock::now();
}

WaitingTurn::~WaitingTurn() {
  if (!conn_) return;
  std::lock_guard lk(static_cast<Impl*>(server_)->mu);
  static_cast<ConnState*>(conn_)->waiting_turn = false;
}

bool WaitingTurn::abandoned() const {
  if (!conn_) return false;
  auto* cs = static_cast<ConnState*>(conn_);
  {
    std::lock_guard lk(static_cast<Impl*>(server_)->mu);
    if (cs->evicted) return true;
  }
  return hung_up(cs->fd);
}

Server::Server(std::string bind, int port, ServerLimits limits, HeadCheck check, Handler handler)
    : bind_(std::move(bind)), port_(port), impl_(std::make_shared<Impl>()) {
  impl_->limits = limits;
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
  impl->reaper = std::thread([impl] { impl->reap(); });
  // One thread per connection: handlers block on the database and on argon2id.
  // The library's own bounds on connections, in all and per address, count each until its
  // thread has closed it and the library has cleaned it up, which on a busy machine comes
  // well after its client hung up or it was ended to make room for another address (see
  // admit). They leave room for those; the accept policy, which counts only the connections
  // still wanted, keeps within max_connections and max_connections_per_ip. Clients that ask
  // and hang up at once, again and again, leave as many connections behind as they open while
  // their threads wind down: the room is as large as the bound itself, so that the library's
  // count, which refuses with a bare reset, is never the one that turns an address away.
  const int closing_room = std::max(8, impl->limits.max_connections);
  const int closing_room_per_ip = std::max(4, impl->limits.max_connections_per_ip);
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG,
      static_cast<uint16_t>(port_), &on_accept, impl, &on_request, impl,
      // First, or the library prints what comes before it with its own logger.
      MHD_OPTION_EXTERNAL_LOGGER, &on_log, impl, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(impl->limits.max_connections + closing_room), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(impl->limits.max_connections_per_ip + closing_room_per_ip),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(120), MHD_OPTION_NOTIFY_COMPLETED, &on_completed, impl,
      MHD_OPTION_NOTIFY_CONNECTION, &on_connection, impl, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(64 * 1024), MHD_OPTION_END);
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
  if (impl_->reaper.joinable()) {
    {
      std::lock_guard lk(impl_->mu);
      impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->reaper.join();
  }
}

}  // namespace vrn::gw
