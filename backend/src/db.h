// PostgreSQL access: a fixed pool of connections as the "authenticator" login,
// and transactions that run as the caller's role with the caller's claims.
#pragma once

#include <libpq-fe.h>
#include <map>
#include <nlohmann/json.hpp>

#include <condition_variable>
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

class Conn {
 public:
  explicit Conn(std::string conninfo);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result exec(const std::string& sql, const std::vector<Param>& params = {});
  // BEGIN, role and claims, the statement and COMMIT in one round trip.
  Result exec_in_tx(const std::string& role, const std::string& claims, bool read_only, const std::string& sql,
                    const std::vector<Param>& params);
  bool healthy() const;
  void reconnect();

 private:
  std::string conninfo_;
  PGconn* c_ = nullptr;
  // Statements already prepared on this connection, by text: planning once per
  // shape of query instead of on every request. Bounded, since IN lists vary.
  std::map<std::string, std::string> prepared_;
};

class Pool {
 public:
  Pool(std::string conninfo, int size);
  class Lease {
   public:
    Lease(Pool& p, std::unique_ptr<Conn> c) : pool_(&p), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };
  Lease acquire();
  const std::string& conninfo() const { return conninfo_; }

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> c);
  std::string conninfo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int created_ = 0, size_;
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
