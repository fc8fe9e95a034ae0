// The server's accounting of its connections: the slots they hold, per client address and in
// all, what each is doing, which of them gives way when slots or places for bodies run short,
// the memory bodies hold, and the deadlines that end a head, a body or an answer that stalls.
#pragma once

#include "http.h"
#include "util.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

namespace vrn::gw {

using Clock = std::chrono::steady_clock;

// What a connection is doing: awaiting a request head (its first, or the next on a kept-alive
// connection), taking a body in, having its request handled (waiting for whatever it needs
// included), or sending its answer.
enum class Phase { head, body, handling, answering };

// One per open connection (libmicrohttpd's socket context).
struct ConnState {
  int fd = -1;
  std::string address;  // the client's
  Phase phase = Phase::head;
  // While a request head is awaited, when it must be complete; while a body arrives, when
  // the current window of its minimum rate ends; while an answer goes out, when the client
  // must have taken more of it.
  std::optional<Clock::time_point> deadline;
  // While a body arrives, when all of it must be in: its announced length (or its limit) at
  // the minimum rate, and one window more.
  std::optional<Clock::time_point> body_deadline;
  bool in_body = false;                    // its rate is watched
  bool long_body = false;                  // it holds one of the places for long bodies
  bool chunked = false;                    // its body comes in chunks (read by the connection's thread only)
  bool evicted = false;                    // ended to make room, or its client gone; no longer counted
  // Answered before its request was done with, when it gave up its place: while its body
  // arrives, the rest is read and dropped until its client hangs up, which the answer asks it
  // to, or a moment has passed.
  std::atomic<bool> answered_early{false};
  bool served = false;                     // a reply has been handed over on it
  Clock::time_point opened;                // when it was taken
  Clock::time_point since;                 // when its current body began to arrive
  std::string body_of;                     // the address whose place for an arriving body it holds
  std::atomic<std::uint64_t> received{0};  // bytes of the current body so far (on the wire, when chunked)
  std::uint64_t window_start = 0;          // what had been received when the current window began
  std::uint64_t wire_start = 0;            // the socket's bytes received when the body began
  std::uint64_t acked = 0;                 // bytes of the answer its client had taken when the window began
  // What its request's thread waits on (a connection to the database, its turn to hash), if
  // anything: woken when the connection is given up, so that its thread ends at once.
  WakeSlot wake;
};

// Bytes the socket has received since it was opened, as the kernel counts them: chunk framing
// and extensions included, which the library never hands on.
std::optional<std::uint64_t> wire_received(int fd);
// A whole reply that ends its connection, written by hand where the library takes none.
std::string closing_reply(const Response& r);
// 503 with Retry-After.
Response busy(const char* message = "Too many requests with bodies in progress; try again");

class Connections {
 public:
  explicit Connections(ServerLimits limits) : limits_(limits) {}
  ~Connections() { stop(); }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  const ServerLimits& limits() const { return limits_; }

  void start();  // the thread that ends what is late
  void stop();

  // Connections the library may hold beyond max_connections: those ended or gone whose threads
  // are still closing them. Half as many again, less the server's own threads (the library's
  // listener, the reaper, the main one), so that its threads stay within one and a half times
  // max_connections.
  int closing_room() const { return std::max(8, limits_.max_connections / 2 - 4); }
  // Connections the kernel may hold for the gateway before it takes them in. A newcomer waits
  // behind every one of them, and nothing is known of their addresses until they are taken:
  // a crowd that connects faster than a busy machine lets the gateway take connections in
  // (a few hundred a second under heavy load) would keep a queue of thousands full, and every
  // other address waiting seconds to minutes at its end. A short queue bounds that wait, and
  // the crowd's surplus waits in its own connects, which the kernel retries.
  int listen_queue() const { return std::max(16, limits_.max_connections / 4); }
  // A new connection from the address, before the library takes it: false to refuse it. It may
  // wait a moment for connections given up to close.
  bool admit(const std::string& address);
  void started(ConnState* cs);
  void closed(ConnState* cs);
  void head_arrived(ConnState* cs);
  // Its reply is handed to the library. False when the connection was given up meanwhile:
  // the reply must close it.
  bool replying(ConnState* cs);
  void await_head(ConnState* cs);

  enum class Place { taken, address_busy, all_busy };
  Place begin_body(ConnState* cs, const std::string& address, std::optional<std::uint64_t> announced,
                   std::uint64_t limit, bool chunked);
  // False when the body gave up its place before its last byte came: it has been answered.
  bool body_arrived(ConnState* cs);
  // Writes a reply that closes the connection while its body arrives (the library takes none
  // then), unless one was written already.
  void answer_early(ConnState* cs, const Response& r);
  // The library gave up on a chunked body whose chunk line did not fit in the connection's memory.
  void refuse_chunk_line(ConnState* cs);

  // Bytes of the budget for bodies held in memory; false when there is no room now.
  bool reserve(long long n, bool for_long_body);
  void give_back(long long n, long long of_long_bodies);

 private:
  int max_long_bodies() const;
  std::uint64_t window_minimum() const;
  bool give_way(const std::string& address, const std::unordered_map<std::string, int>& held,
                bool (*may_give)(const ConnState&), Clock::time_point ConnState::*since, const char* why);
  void let_go_gone(const std::string* of);
  void evict(ConnState* cs, const char* why);
  bool write_early(ConnState* cs, const Response& r);
  void uncount(ConnState* cs);
  void forget(ConnState* cs);
  void end_body(ConnState* cs);
  void set_deadline(ConnState* cs, int ms);
  bool answer_moving(ConnState* cs);
  void reap();

  ServerLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable closing_;  // a connection given up has closed
  std::set<ConnState*> conns_;
  bool stopping_ = false;
  std::optional<Clock::time_point> reaper_wakes_;  // when the reaper is due to look again
  std::thread reaper_;
  long long body_bytes_ = 0;       // held in memory by requests in flight
  long long long_body_bytes_ = 0;  // ... of which by long bodies
  std::unordered_map<std::string, int> bodies_;   // bodies arriving, per client address
  std::unordered_map<std::string, int> open_;     // connections counted, per client address
  int live_ = 0;                                  // connections counted (the evicted are not)
  int winding_ = 0;                               // the evicted, not closed yet
  int long_bodies_ = 0;                           // long bodies arriving
  std::unordered_map<std::string, int> long_of_;  // ... per client address
};

}  // namespace vrn::gw
