#include "connections.h"

#include "util.h"

#include <microhttpd.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace vrn::gw {

namespace {

std::optional<tcp_info> tcp_info_of(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  // The kernel fills what it knows of: an older one may lack the later counters.
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
    return std::nullopt;
  return ti;
}

// Bytes sent on the socket that its client has taken (acknowledged) since it was opened.
std::optional<std::uint64_t> wire_taken(int fd) {
  auto ti = tcp_info_of(fd);
  return ti ? std::optional<std::uint64_t>(ti->tcpi_bytes_acked) : std::nullopt;
}

// How long a body that gave up its place is still read after its answer, so that its client,
// still sending, finds the answer instead of a connection reset.
constexpr auto kLinger = std::chrono::seconds(1);

constexpr char kGaveUpSlot[] = "Too many connections; this one gave up its place, try again";
constexpr char kGaveUpBody[] = "Too many bodies in progress; this one gave up its place, try again";

}  // namespace

std::optional<std::uint64_t> wire_received(int fd) {
  auto ti = tcp_info_of(fd);
  return ti ? std::optional<std::uint64_t>(ti->tcpi_bytes_received) : std::nullopt;
}

std::string closing_reply(const Response& r) {
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(r.status));
  std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + (reason ? reason : "") + "\r\n";
  for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
  return text + "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
}

Response busy(const char* message) {
  Response r = Response::json(503, {{"code", 503}, {"message", message}});
  r.with("Retry-After", "1");
  return r;
}

void Connections::start() { reaper_ = std::thread([this] { reap(); }); }

void Connections::stop() {
  if (!reaper_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  closing_.notify_all();
  reaper_.join();
}

int Connections::max_long_bodies() const {
  return limits_.max_bodies > 0 ? limits_.max_bodies : std::max(1, limits_.max_connections / 2);
}

// Bytes a body must bring in each window.
std::uint64_t Connections::window_minimum() const {
  return static_cast<std::uint64_t>(std::max(1LL, limits_.body_min_rate * limits_.body_rate_window_ms / 1000));
}

// One rule for every phase of a connection. An address at its own limit is refused. While slots
// are free a newcomer is let in. When they are all taken, the address holding the most gives up
// its oldest connection, whatever it is doing (a head or a body arriving, a request waiting for
// its turn at something or running, an answer going out, a kept-alive connection idle), if it
// would still hold at least as many as the newcomer's address: whatever a few addresses do with
// their connections, they keep only their fair share, and another address is always served.
//
// On a loaded machine a connection's thread may take a while to see that its client is done with
// it; until then it would count against the address, and a client that makes one request per
// connection would find its own finished ones held against it. Those are let go first.
//
// Connections given up close before more are given up: while half the room the library leaves
// for closing connections is taken, the newcomer waits (in the listening socket's queue, where
// the others wait meanwhile) rather than have the library's own bound refuse it, or another,
// with a bare reset. Those close within moments of being given up, their sockets shut and
// whatever they wait for woken; the wait is bounded all the same.
bool Connections::admit(const std::string& address) {
  std::unique_lock lk(mu_);
  closing_.wait_for(lk, std::chrono::seconds(1), [&] { return winding_ < closing_room() / 2 || stopping_; });
  auto held = [&] {
    auto it = open_.find(address);
    return it == open_.end() ? 0 : it->second;
  };
  if (live_ >= limits_.max_connections) let_go_gone(nullptr);
  else if (held() >= limits_.max_connections_per_ip) let_go_gone(&address);
  if (held() >= limits_.max_connections_per_ip) return false;
  return live_ < limits_.max_connections ||
         give_way(address, open_, [](const ConnState&) { return true; }, &ConnState::opened, kGaveUpSlot);
}

// Under mu_. Connections (of the address, if one is given) that were answered and await their
// next request, whose client has sent all it will or is gone, count for nothing from now on: no
// request can come on them any more, and their threads close them as usual. Only those are
// looked at: an answer going out to a client that reset its connection ends at once, one whose
// client has only finished sending may still be read, and slow heads opened again and again
// would else have every one of them looked at, under mu_, on each attempt.
void Connections::let_go_gone(const std::string* of) {
  for (ConnState* cs : conns_) {
    if (cs->evicted || (of && cs->address != *of) || cs->phase != Phase::head || !cs->served) continue;
    if (client_side(cs->fd) != ClientSide::present) uncount(cs);
  }
}

// Under mu_. Room for a newcomer of the address, where every one of a thing (slots, places for
// long bodies) is taken: of the connections that may give theirs up, the oldest of the address
// holding the most (as `held` counts) is ended, if that address would still hold at least as
// many as the newcomer's (oldest as `since` tells: slots go by how long a connection has been
// open, places for bodies by how long its body has). False when none may.
bool Connections::give_way(const std::string& address, const std::unordered_map<std::string, int>& held,
                           bool (*may_give)(const ConnState&), Clock::time_point ConnState::*since,
                           const char* why) {
  auto count = [&held](const std::string& a) {
    auto it = held.find(a);
    return it == held.end() ? 0 : it->second;
  };
  auto age = [since](const ConnState* c) { return c->*since; };
  int mine = count(address), most = 0;
  ConnState* victim = nullptr;
  for (ConnState* cs : conns_) {
    if (cs->evicted || !may_give(*cs)) continue;
    int n = count(cs->address);
    if (!victim || n > most || (n == most && age(cs) < age(victim))) {
      most = n;
      victim = cs;
    }
  }
  if (!victim || most <= mine + 1) return false;
  evict(victim, why);
  return true;
}

// Under mu_. From now on it counts for nothing, and it ends as its phase allows. A head arriving,
// an idle kept-alive connection or an answer going out is cut off: its thread sees the socket
// shut and closes it. A body arriving is answered 503 first, and read a moment longer so that its
// client finds the answer. A request being handled is answered 503 and the socket shut both
// ways: whatever it waits for (a connection to the database, its turn to hash, a statement) sees
// its client gone and gives up, and its own reply, later, finds the connection closed.
void Connections::evict(ConnState* cs, const char* why) {
  const Phase phase = cs->phase;
  uncount(cs);
  if (phase == Phase::body && write_early(cs, busy(why))) {
    set_deadline(cs, static_cast<int>(std::chrono::milliseconds(kLinger).count()));
    return;
  }
  if (phase == Phase::handling) write_early(cs, busy(why));
  ::shutdown(cs->fd, SHUT_RDWR);
  cs->deadline.reset();
  cs->wake.give_up();
}

// Under mu_. Writes the reply unless one was written already; the library is then never given
// one for this request (or, if it is, finds the socket shut for sending). A reply this small fits
// in the send buffer, which holds nothing else at this point, without waiting.
bool Connections::write_early(ConnState* cs, const Response& r) {
  if (cs->answered_early.exchange(true)) return false;
  std::string text = closing_reply(r);
  (void)::send(cs->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(cs->fd, SHUT_WR);
  return true;
}

void Connections::answer_early(ConnState* cs, const Response& r) {
  std::lock_guard lk(mu_);
  write_early(cs, r);
}

// Under mu_: from now on it counts for nothing, whatever its thread still does with it.
void Connections::uncount(ConnState* cs) {
  cs->evicted = true;
  ++winding_;
  forget(cs);
  end_body(cs);
}

// Under mu_: the connection no longer counts toward its address's slots.
void Connections::forget(ConnState* cs) {
  auto it = open_.find(cs->address);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
  --live_;
}

void Connections::started(ConnState* cs) {
  std::lock_guard lk(mu_);
  conns_.insert(cs);
  ++open_[cs->address];
  ++live_;
  cs->opened = cs->since = Clock::now();
  set_deadline(cs, limits_.head_timeout_ms);
}

void Connections::closed(ConnState* cs) {
  std::lock_guard lk(mu_);
  end_body(cs);
  if (!cs->evicted) {
    forget(cs);
  } else if (--winding_ < closing_room() / 2) {
    closing_.notify_all();
  }
  conns_.erase(cs);
}

void Connections::head_arrived(ConnState* cs) {
  std::lock_guard lk(mu_);
  cs->deadline.reset();
  cs->phase = Phase::handling;
}

// An answer whose client takes none of it for a while ends its connection, as a head or a body
// that stalls does: a client that asks for large answers and never reads them would otherwise
// keep its slot, and its thread, for good.
bool Connections::replying(ConnState* cs) {
  std::lock_guard lk(mu_);
  cs->phase = Phase::answering;
  cs->served = true;
  cs->acked = wire_taken(cs->fd).value_or(0);
  if (!cs->evicted && limits_.reply_stall_ms > 0) set_deadline(cs, limits_.reply_stall_ms);
  return !cs->evicted;
}

void Connections::await_head(ConnState* cs) {
  std::lock_guard lk(mu_);
  end_body(cs);
  cs->phase = Phase::head;
  set_deadline(cs, limits_.head_timeout_ms);
}

// Under mu_. Deadlines mostly come later than the one the reaper already waits for: it is
// woken only for an earlier one, not once per request.
void Connections::set_deadline(ConnState* cs, int ms) {
  cs->deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (!reaper_wakes_ || *cs->deadline < *reaper_wakes_) {
    reaper_wakes_ = cs->deadline;
    cv_.notify_one();
  }
}

// A body follows the head. It takes one of its address's places for arriving bodies, and a
// long one also one of the places all addresses share, which leave the other slots to heads
// and short requests however many addresses send slow bodies; when those are all taken, an
// address holding more of them than the newcomer's gives one up. A short body (one that the
// minimum rate brings within a window) takes none of those: like a head it must be in soon.
// Every body must keep up its minimum rate and be whole by a deadline that grows with its
// announced length (or its limit, when it comes in chunks).
Connections::Place Connections::begin_body(ConnState* cs, const std::string& address,
                                           std::optional<std::uint64_t> announced, std::uint64_t limit,
                                           bool chunked) {
  std::lock_guard lk(mu_);
  bool is_long = !(announced && limits_.body_min_rate > 0 && *announced <= window_minimum());
  auto it = bodies_.try_emplace(address, 0).first;
  if (it->second >= limits_.max_bodies_per_ip) return Place::address_busy;
  // Long bodies from a few addresses keep only their fair share of the places, as every
  // connection does of the slots.
  if (is_long && long_bodies_ >= max_long_bodies() &&
      !give_way(address, long_of_, [](const ConnState& c) { return c.long_body; }, &ConnState::since, kGaveUpBody)) {
    if (it->second == 0) bodies_.erase(it);
    return Place::all_busy;
  }
  ++it->second;
  cs->body_of = address;
  cs->long_body = is_long;
  if (is_long) {
    ++long_bodies_;
    ++long_of_[address];
  }
  cs->phase = Phase::body;
  cs->since = Clock::now();
  cs->chunked = chunked;
  cs->in_body = limits_.body_min_rate > 0;
  cs->received = 0;
  cs->window_start = 0;
  cs->wire_start = 0;
  if (chunked) cs->wire_start = wire_received(cs->fd).value_or(0);
  if (cs->in_body) {
    std::uint64_t length = announced.value_or(limit);
    auto ms = static_cast<long long>(
        std::min<std::uint64_t>(length / static_cast<std::uint64_t>(limits_.body_min_rate), 1ULL << 31) * 1000);
    cs->body_deadline = Clock::now() + std::chrono::milliseconds(limits_.body_rate_window_ms + ms);
    set_deadline(cs, limits_.body_rate_window_ms);
  }
  return Place::taken;
}

bool Connections::body_arrived(ConnState* cs) {
  std::lock_guard lk(mu_);
  end_body(cs);
  cs->phase = Phase::handling;
  return !cs->answered_early;
}

// Under mu_.
void Connections::end_body(ConnState* cs) {
  if (cs->long_body) {
    cs->long_body = false;
    --long_bodies_;
    auto it = long_of_.find(cs->body_of);
    if (it != long_of_.end() && --it->second <= 0) long_of_.erase(it);
  }
  if (!cs->body_of.empty()) {
    auto it = bodies_.find(cs->body_of);
    if (it != bodies_.end() && --it->second <= 0) bodies_.erase(it);
    cs->body_of.clear();
  }
  cs->body_deadline.reset();
  if (cs->in_body) {
    cs->in_body = false;
    cs->deadline.reset();
  }
}

// Long bodies may hold only half of the budget between them, as they may hold only part of
// the slots: the other half is left to short bodies and to what parsing takes, so that a
// sign-in finds memory however many slow long bodies have piled up.
bool Connections::reserve(long long n, bool for_long_body) {
  std::lock_guard lk(mu_);
  if (body_bytes_ + n > limits_.body_memory_bytes) return false;
  if (for_long_body && long_body_bytes_ + n > limits_.body_memory_bytes / 2) return false;
  body_bytes_ += n;
  if (for_long_body) long_body_bytes_ += n;
  return true;
}

void Connections::give_back(long long n, long long of_long_bodies) {
  std::lock_guard lk(mu_);
  body_bytes_ -= n;
  long_body_bytes_ -= of_long_bodies;
}

// The client sent a chunk line too long to be read, which is its fault: it is answered 400
// here first, and the socket is shut for sending so that the library's own 500 page never
// follows (unless the body was answered already, when it gave up its place).
void Connections::refuse_chunk_line(ConnState* cs) {
  std::lock_guard lk(mu_);
  if (!cs || !conns_.count(cs) || !cs->chunked || cs->body_of.empty()) return;
  write_early(cs, Response::json(400, {{"code", 400}, {"message", "A chunk line of the request body is too long"}}));
}

// Under mu_. True when the client took some of the answer since the window began, or nothing
// is left for it to take (the library itself is slow to write).
bool Connections::answer_moving(ConnState* cs) {
  int queued = 0;
  std::optional<std::uint64_t> taken = wire_taken(cs->fd);
  if (!taken || ::ioctl(cs->fd, SIOCOUTQ, &queued) != 0) return true;
  bool moving = *taken != cs->acked || queued == 0;
  cs->acked = *taken;
  return moving;
}

// Ends connections whose request head is late, however steadily it trickles in, those whose
// body falls below its minimum rate or is not whole by its deadline, and those whose answer
// their client stopped taking: a client sending a header line or a byte now and then, or never
// reading, would otherwise keep its slot (and what its body holds) for good. Shutting the socket
// down wakes the connection's own thread, which then closes it.
void Connections::reap() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (ConnState* cs : conns_) {
      if (!cs->deadline) continue;
      if (*cs->deadline <= now) {
        std::uint64_t got = cs->received;
        bool late = cs->body_deadline && *cs->body_deadline <= now;
        if (cs->in_body && !late && got - cs->window_start >= window_minimum()) {
          cs->window_start = got;  // kept up: the next window begins
          cs->deadline = now + std::chrono::milliseconds(limits_.body_rate_window_ms);
          if (cs->body_deadline && *cs->body_deadline < *cs->deadline) cs->deadline = cs->body_deadline;
        } else if (cs->phase == Phase::answering && !cs->evicted && answer_moving(cs)) {
          cs->deadline = now + std::chrono::milliseconds(limits_.reply_stall_ms);
        } else {
          ::shutdown(cs->fd, SHUT_RDWR);
          cs->deadline.reset();
          cs->in_body = false;
          continue;
        }
      }
      if (!next || *cs->deadline < *next) next = cs->deadline;
    }
    reaper_wakes_ = next;
    if (next) cv_.wait_until(lk, *next);
    else cv_.wait(lk);
  }
}

}  // namespace vrn::gw
