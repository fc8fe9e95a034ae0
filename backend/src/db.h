// PostgreSQL access: a fixed pool of connections as the "authenticator" login,
// and transactions that run as the caller's role with the caller's claims.
#pragma once

#include "util.h"

#include <libpq-fe.h>
#include <map>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrn::gw {

// An error reported by PostgreSQL (or by the connection), with its fields.
struct DbError : std::runtime_error {
  std::string sqlstate;
  std::optional<std::string> detail, hint;
  DbError(std::string state, std::string message, std::optional<std::string> d = {}, std::optional<std::string> h = {})
      : std::runtime_error(std::move(message)), sqlstate(std::move(state)), detail(std::move(d)), hint(std::move(h)) {}
  // {code, details, hint, message}, as the REST service answers it.
  nlohmann::json body() const;
  // The database could not be reached, or ended the connection as it shut down or started:
  // nothing was wrong with the request, and its text names the server's socket or host.
  bool unavailable() const;
};

using Param = std::optional<std::string>;  // nullopt is SQL NULL

class Result {
 public:
  explicit Result(PGresult* r = nullptr) : r_(r, &PQclear) {}
  int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  bool is_null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string get(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  long long affected() const;
  PGresult* raw() const { return r_.get(); }

 private:
  std::shared_ptr<PGresult> r_;
};

// While one lives, a query this thread runs is cancelled once the client on this socket is
// gone (its connection reset, or given up to another's): nobody is left to read its answer.
// A client that has only finished sending may still be reading, and is answered as any other.
class ClientWatch {
 public:
  // wake: where the server finds what this thread waits on, to wake it when it gives the
  // connection up (none: a wait notices within a tenth of a second).
  explicit ClientWatch(int fd, WakeSlot* wake = nullptr);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  static int current();
  // What the client watched on this thread has done with its connection (present outside a request).
  static ClientSide side();
  static bool gone() { return side() == ClientSide::gone; }
  // True once the server has given this thread's connection up (its socket is shut, so the
  // client counts as gone too): cheap enough to look at on every wake.
  static bool given_up();
  // While one lives, the connection's server wakes this thread's wait on `cv` when it gives the
  // connection up.
  class Waiting {
   public:
    explicit Waiting(std::condition_variable& cv);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  };

 private:
  int previous_;
  WakeSlot* previous_wake_;
};

// Thrown by a wait for a pooled connection whose client is gone: nobody reads its answer, and
// its thread has a slot no more.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("the client is gone") {}
};

class Conn {
 public:
  // Statements run as anon or authenticated stop after statement_timeout_ms (0: never).
  explicit Conn(std::string conninfo, int statement_timeout_ms = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result exec(const std::string& sql, const std::vector<Param>& params = {});
  // The role, the claims and the statement sent together and answered in one round
  // trip, as one transaction. A read that found the connection broken is tried once
  // more on a new one, and so is anything that never reached the database.
  Result exec_in_tx(const std::string& role, const std::string& claims, bool read_only, const std::string& sql,
                    const std::vector<Param>& params);
  // Sets the role, the claims, read-only and the time limit for the transaction already begun.
  void set_caller(const std::string& role, const std::string& claims, bool read_only);
  // False when the server hung up on this idle connection (it was restarted, or the
  // connection was ended): it must be replaced before use.
  bool usable() const;
  bool connected() const { return c_ && PQstatus(c_) == CONNECTION_OK; }
  void reconnect();
  // Cancels what the connection runs at the time it is called, from any thread.
  std::function<void()> canceller() const;

 private:
  enum class Outcome { done, broken_unsent, broken };
  Outcome pipeline(const std::string& role, const std::string& claims, bool read_only, const std::string& sql,
                   const std::vector<Param>& params, Result& out, std::optional<DbError>& failure);
  bool wait_readable();
  std::vector<Param> caller_params(const std::string& role, const std::string& claims, bool read_only) const;

  std::string conninfo_;
  int statement_timeout_ms_;
  PGconn* c_ = nullptr;
  // Statements already prepared on this connection, by text: planning once per
  // shape of query instead of on every request. Bounded, since IN lists vary.
  std::map<std::string, std::string> prepared_;
};

class Pool {
 public:
  // The last auth_reserve connections are only ever given to sign-ins, refreshes and
  // sign-ups: however long everybody else's statements run, an account can still sign in.
  Pool(std::string conninfo, int size, int statement_timeout_ms = 0, int auth_reserve = 0);
  enum class Use { general, auth };
  class Lease {
   public:
    Lease(Pool& p, std::unique_ptr<Conn> c, Use use) : pool_(&p), conn_(std::move(c)), use_(use) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)), use_(o.use_) {}
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
    Use use_;
  };
  Lease acquire(Use use = Use::general);
  const std::string& conninfo() const { return conninfo_; }
  int general_size() const { return general_cap_; }  // the connections anything but authentication may take
  int waiting();  // callers waiting for a connection

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> c, Use use);
  std::string conninfo_;
  int statement_timeout_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int created_ = 0, size_;
  int general_ = 0;       // connections out for anything but authentication
  int waiting_ = 0;
  int general_cap_;       // size_ less the reserve
};

// A transaction as one of the request roles. Rolls back unless committed.
class Tx {
 public:
  Tx(Conn& c, const std::string& role, const std::string& claims, bool read_only = false);
  ~Tx();
  Result exec(const std::string& sql, const std::vector<Param>& params = {}) { return c_.exec(sql, params); }
  void commit();

 private:
  Conn& c_;
  bool done_ = false;
};

std::string quote_ident(const std::string& name);

}  // namespace vrn::gw
