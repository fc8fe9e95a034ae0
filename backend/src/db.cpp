#include "db.h"

#include "util.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstdlib>

namespace vrn::gw {

nlohmann::json DbError::body() const {
  nlohmann::json j;
  j["code"] = sqlstate;
  j["details"] = detail ? nlohmann::json(*detail) : nlohmann::json(nullptr);
  j["hint"] = hint ? nlohmann::json(*hint) : nlohmann::json(nullptr);
  j["message"] = what();
  return j;
}

bool DbError::unavailable() const {
  return sqlstate.rfind("08", 0) == 0 || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

long long Result::affected() const {
  const char* t = r_ ? PQcmdTuples(r_.get()) : "";
  return *t ? std::atoll(t) : 0;
}

namespace {

thread_local int t_client_fd = -1;
// Where the server of this thread's connection finds the wait to wake when it gives it up.
thread_local WakeSlot* t_wake = nullptr;

const char* kSetupSql =
    "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
    "set_config('transaction_read_only', $3, true), set_config('statement_timeout', $4, true)";

std::optional<std::string> field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  if (!v) return std::nullopt;
  return std::string(v);
}

DbError error_of(PGconn* c, const PGresult* r) {
  if (r && PQresultStatus(r) == PGRES_FATAL_ERROR && field(r, PG_DIAG_SQLSTATE)) {
    return DbError(*field(r, PG_DIAG_SQLSTATE), field(r, PG_DIAG_MESSAGE_PRIMARY).value_or(""),
                   field(r, PG_DIAG_MESSAGE_DETAIL), field(r, PG_DIAG_MESSAGE_HINT));
  }
  std::string msg = c ? PQerrorMessage(c) : "no connection";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return DbError("08006", msg.empty() ? "database connection failed" : msg);
}

bool ok_status(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

void collect(const std::vector<Param>& params, std::vector<const char*>& values, std::vector<int>& lengths) {
  values.clear();
  lengths.clear();
  for (const auto& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
}

void cancel_running(PGconn* c) {
  if (PGcancel* k = PQgetCancel(c)) {
    char err[256];
    PQcancel(k, err, sizeof err);
    PQfreeCancel(k);
  }
}

}  // namespace

ClientWatch::ClientWatch(int fd, WakeSlot* wake) : previous_(t_client_fd), previous_wake_(t_wake) {
  t_client_fd = fd;
  t_wake = wake;
}

ClientWatch::~ClientWatch() {
  t_client_fd = previous_;
  t_wake = previous_wake_;
}

int ClientWatch::current() { return t_client_fd; }
ClientSide ClientWatch::side() { return client_side(t_client_fd); }
bool ClientWatch::given_up() { return t_wake && t_wake->given_up(); }

ClientWatch::Waiting::Waiting(std::condition_variable& cv) {
  if (t_wake) t_wake->wait_on(&cv);
}

ClientWatch::Waiting::~Waiting() {
  if (t_wake) t_wake->wait_on(nullptr);
}

Conn::Conn(std::string conninfo, int statement_timeout_ms)
    : conninfo_(std::move(conninfo)), statement_timeout_ms_(statement_timeout_ms) {
  reconnect();
}

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

void Conn::reconnect() {
  if (c_) PQfinish(c_);
  prepared_.clear();
  c_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(c_) != CONNECTION_OK) throw error_of(c_, nullptr);
  Result setup(PQprepare(c_, "vrn_setup", kSetupSql, 4, nullptr));
  if (!setup.raw() || PQresultStatus(setup.raw()) != PGRES_COMMAND_OK) throw error_of(c_, setup.raw());
}

std::function<void()> Conn::canceller() const {
  std::shared_ptr<PGcancel> k(c_ ? PQgetCancel(c_) : nullptr, [](PGcancel* p) {
    if (p) PQfreeCancel(p);
  });
  return [k] {
    char err[256];
    if (k) PQcancel(k.get(), err, sizeof err);
  };
}

bool Conn::usable() const {
  if (!c_ || PQstatus(c_) != CONNECTION_OK || PQtransactionStatus(c_) != PQTRANS_IDLE) return false;
  // Nothing is due on an idle connection: anything readable is the server saying goodbye.
  pollfd p{PQsocket(c_), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Sends what is queued and waits until the next result can be read without blocking.
// Waiting is where a query spends its time, so this is where a client that is gone is
// noticed: the query is cancelled instead of holding the connection to its end. Only a reset
// or a connection shut on this side (given up to another's) wakes it: a client that has just
// finished sending may still be reading, and its statement runs on.
bool Conn::wait_readable() {
  if (PQflush(c_) != 0) return false;
  bool gone = false;
  while (PQisBusy(c_)) {
    pollfd fds[2] = {{PQsocket(c_), POLLIN, 0}, {gone ? -1 : t_client_fd, 0, 0}};
    // A cancel that reaches the server before the statement starts is dropped: once the
    // client is gone, it is sent again until the statement ends.
    int n = ::poll(fds, 2, gone ? 200 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents && !PQconsumeInput(c_)) return false;
    // Cancelled only once it has run on a while after its client left: a quick statement ends
    // sooner than a cancel reaches it, and each cancel costs the database a process of its own
    // (clients that ask and hang up at once would keep it busy starting them).
    if (gone && n == 0) cancel_running(c_);
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) gone = true;
  }
  return true;
}

std::vector<Param> Conn::caller_params(const std::string& role, const std::string& claims, bool read_only) const {
  bool limited = role == "anon" || role == "authenticated";
  return {role, claims, std::string(read_only ? "on" : "off"),
          std::to_string(limited ? statement_timeout_ms_ : 0)};
}

Result Conn::exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  collect(params, values, lengths);
  if (PQsendQueryParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                        nullptr, 0) != 1)
    throw error_of(c_, nullptr);
  Result last;
  std::optional<DbError> failure;
  for (;;) {
    if (!wait_readable()) throw error_of(c_, nullptr);
    PGresult* r = PQgetResult(c_);
    if (!r) break;
    Result held(r);
    if (!ok_status(r) && !failure) failure = error_of(c_, r);
    last = held;
  }
  if (failure) throw *failure;
  return last;
}

void Conn::set_caller(const std::string& role, const std::string& claims, bool read_only) {
  exec(kSetupSql, caller_params(role, claims, read_only));
}

Conn::Outcome Conn::pipeline(const std::string& role, const std::string& claims, bool read_only,
                             const std::string& sql, const std::vector<Param>& params, Result& out,
                             std::optional<DbError>& failure) {
  static const std::size_t kMaxPrepared = 200;
  if (PQenterPipelineMode(c_) != 1) {
    failure = error_of(c_, nullptr);
    return Outcome::broken_unsent;
  }
  std::vector<Param> setup = caller_params(role, claims, read_only);
  std::vector<const char*> setup_values, values;
  std::vector<int> setup_lengths, lengths;
  collect(setup, setup_values, setup_lengths);
  collect(params, values, lengths);

  // Without BEGIN and COMMIT the statements up to the sync point are one implicit
  // transaction: the settings below end with it, and a failure rolls it all back.
  // Each step is answered by one result: setup, [prepare], statement; then the sync.
  std::string name;
  bool preparing = false;
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    name = it->second;
  } else if (prepared_.size() < kMaxPrepared) {
    name = "vrn_" + std::to_string(prepared_.size());
    preparing = true;
  }
  // Prepared after the role is set, so the statement is analysed as the caller.
  bool sent = PQsendQueryPrepared(c_, "vrn_setup", 4, setup_values.data(), setup_lengths.data(), nullptr, 0) == 1;
  if (preparing) sent = sent && PQsendPrepare(c_, name.c_str(), sql.c_str(), 0, nullptr) == 1;
  if (name.empty())
    sent = sent && PQsendQueryParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                     lengths.data(), nullptr, 0) == 1;
  else
    sent = sent && PQsendQueryPrepared(c_, name.c_str(), static_cast<int>(params.size()), values.data(),
                                       lengths.data(), nullptr, 0) == 1;
  sent = sent && PQpipelineSync(c_) == 1 && PQflush(c_) == 0;
  if (!sent) {
    // Nothing is committed before the sync point reaches the server.
    failure = error_of(c_, nullptr);
    return Outcome::broken_unsent;
  }
  const int steps = preparing ? 3 : 2;
  bool broken = false, prepared_ok = false;
  for (int step = 0; step <= steps; ++step) {
    if (!wait_readable()) {
      broken = true;
      break;
    }
    PGresult* r = PQgetResult(c_);
    if (!r) {
      broken = true;
      break;
    }
    Result held(r);
    auto st = PQresultStatus(r);
    if (step == steps) {
      if (st != PGRES_PIPELINE_SYNC) broken = true;
      break;
    }
    if (st == PGRES_FATAL_ERROR && !failure) failure = error_of(c_, r);
    if (preparing && step == 1 && st == PGRES_COMMAND_OK) prepared_ok = true;
    if (step == steps - 1 && ok_status(r)) out = held;
    // Each statement's results end with a null.
    if (PGresult* end = PQgetResult(c_)) {
      PQclear(end);
      broken = true;
      break;
    }
  }
  if (broken || PQstatus(c_) != CONNECTION_OK || PQexitPipelineMode(c_) != 1) {
    if (!failure || failure->sqlstate.rfind("57P", 0) == 0) failure = error_of(c_, nullptr);
    return Outcome::broken;
  }
  if (prepared_ok) prepared_[sql] = name;
  return Outcome::done;
}

Result Conn::exec_in_tx(const std::string& role, const std::string& claims, bool read_only, const std::string& sql,
                        const std::vector<Param>& params) {
  for (int attempt = 0;; ++attempt) {
    Result out;
    std::optional<DbError> failure;
    Outcome o = pipeline(role, claims, read_only, sql, params, out, failure);
    if (o == Outcome::done) {
      if (failure) throw *failure;
      return out;
    }
    // A connection the server dropped (a restart, say): the next one is new. A read,
    // or a request that never reached the server, is tried once more on it.
    bool again = attempt == 0 && (o == Outcome::broken_unsent || read_only);
    reconnect();
    if (!again) throw *failure;
  }
}

Pool::Pool(std::string conninfo, int size, int statement_timeout_ms, int auth_reserve)
    : conninfo_(std::move(conninfo)),
      statement_timeout_ms_(statement_timeout_ms),
      size_(size),
      general_cap_(std::max(1, size - std::max(0, auth_reserve))) {}

Pool::Lease Pool::acquire(Use use) {
  std::unique_lock lk(mu_);
  ++waiting_;
  auto ready = [&] { return (!idle_.empty() || created_ < size_) && (use == Use::auth || general_ < general_cap_); };
  // One whose client is gone (its connection reset, or given up to another address's) leaves:
  // nobody would read its answer, and its thread would outlive the slot it was counted in.
  ClientWatch::Waiting waiting(cv_);
  while (!ready()) {
    if (ClientWatch::gone()) {
      --waiting_;
      throw ClientGone();
    }
    cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return ready() || ClientWatch::given_up(); });
  }
  --waiting_;
  if (use == Use::general) ++general_;
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lk.unlock();
    if (!c->usable()) {
      try {
        c->reconnect();
      } catch (...) {
        release(nullptr, use);
        throw;
      }
    }
    return Lease(*this, std::move(c), use);
  }
  ++created_;
  lk.unlock();
  try {
    return Lease(*this, std::make_unique<Conn>(conninfo_, statement_timeout_ms_), use);
  } catch (...) {
    release(nullptr, use);
    throw;
  }
}

int Pool::waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

void Pool::release(std::unique_ptr<Conn> c, Use use) {
  {
    std::lock_guard lk(mu_);
    if (c) idle_.push_back(std::move(c));
    else --created_;
    if (use == Use::general) --general_;
  }
  // Waiters differ in what they may take (the reserve is not for everybody): all look again.
  cv_.notify_all();
}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), use_);
}

Tx::Tx(Conn& c, const std::string& role, const std::string& claims, bool read_only) : c_(c) {
  const char* begin = read_only ? "BEGIN READ ONLY" : "BEGIN";
  try {
    c_.exec(begin);
  } catch (const DbError&) {
    if (c_.connected()) throw;
    c_.reconnect();  // dropped by the server since its last use; nothing was begun yet
    c_.exec(begin);
  }
  try {
    c_.set_caller(role, claims, read_only);
  } catch (...) {
    try {
      c_.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

Tx::~Tx() {
  if (!done_) {
    try {
      c_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Tx::commit() {
  c_.exec("COMMIT");
  done_ = true;
}

std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += "\"\"";
    else out.push_back(ch);
  }
  out += '"';
  return out;
}

}  // namespace vrn::gw
