#include "db.h"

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

long long Result::affected() const {
  const char* t = r_ ? PQcmdTuples(r_.get()) : "";
  return *t ? std::atoll(t) : 0;
}

static std::optional<std::string> field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  if (!v) return std::nullopt;
  return std::string(v);
}

static DbError error_of(PGconn* c, const PGresult* r) {
  if (r && PQresultStatus(r) == PGRES_FATAL_ERROR && field(r, PG_DIAG_SQLSTATE)) {
    return DbError(*field(r, PG_DIAG_SQLSTATE), field(r, PG_DIAG_MESSAGE_PRIMARY).value_or(""),
                   field(r, PG_DIAG_MESSAGE_DETAIL), field(r, PG_DIAG_MESSAGE_HINT));
  }
  std::string msg = c ? PQerrorMessage(c) : "no connection";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return DbError("08006", msg.empty() ? "database connection failed" : msg);
}

static bool ok_status(const PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

Conn::Conn(std::string conninfo) : conninfo_(std::move(conninfo)) { reconnect(); }
Conn::~Conn() {
  if (c_) PQfinish(c_);
}

void Conn::reconnect() {
  if (c_) PQfinish(c_);
  prepared_.clear();
  c_ = PQconnectdb(conninfo_.c_str());
  if (PQstatus(c_) != CONNECTION_OK) throw error_of(c_, nullptr);
  Result setup(PQprepare(c_, "vrn_setup",
                         "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", 2, nullptr));
  if (!setup.raw() || PQresultStatus(setup.raw()) != PGRES_COMMAND_OK) throw error_of(c_, setup.raw());
}

bool Conn::healthy() const {
  return c_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
}

static void collect(const std::vector<Param>& params, std::vector<const char*>& values, std::vector<int>& lengths) {
  values.clear();
  lengths.clear();
  for (const auto& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
}

Result Conn::exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  collect(params, values, lengths);
  PGresult* r = PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                             lengths.data(), nullptr, 0);
  Result res(r);
  if (!r || !ok_status(r)) throw error_of(c_, r);
  return res;
}

Result Conn::exec_in_tx(const std::string& role, const std::string& claims, bool read_only, const std::string& sql,
                        const std::vector<Param>& params) {
  static const std::size_t kMaxPrepared = 200;
  if (PQenterPipelineMode(c_) != 1) throw error_of(c_, nullptr);
  const char* begin = read_only ? "BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY" : "BEGIN";
  const char* setup_values[2] = {role.c_str(), claims.c_str()};
  std::vector<const char*> values;
  std::vector<int> lengths;
  collect(params, values, lengths);

  // Steps of the pipeline, each answered by one result: BEGIN, setup, [prepare], statement, COMMIT.
  std::string name;
  bool preparing = false;
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    name = it->second;
  } else if (prepared_.size() < kMaxPrepared) {
    name = "vrn_" + std::to_string(prepared_.size());
    preparing = true;
  }
  // Prepared after the role is set, so the statement is analysed as the caller.
  bool sent = PQsendQueryParams(c_, begin, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
              PQsendQueryPrepared(c_, "vrn_setup", 2, setup_values, nullptr, nullptr, 0) == 1;
  if (preparing) sent = sent && PQsendPrepare(c_, name.c_str(), sql.c_str(), 0, nullptr) == 1;
  if (name.empty())
    sent = sent && PQsendQueryParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                                     lengths.data(), nullptr, 0) == 1;
  else
    sent = sent && PQsendQueryPrepared(c_, name.c_str(), static_cast<int>(params.size()), values.data(),
                                       lengths.data(), nullptr, 0) == 1;
  sent = sent && PQsendQueryParams(c_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
         PQpipelineSync(c_) == 1;
  if (!sent) {
    DbError e = error_of(c_, nullptr);
    PQexitPipelineMode(c_);
    reconnect();
    throw e;
  }
  const int steps = preparing ? 5 : 4;
  const int main_step = steps - 2;
  Result main;
  std::optional<DbError> failure;
  bool broken = false, prepared_ok = false;
  for (int step = 0; step <= steps; ++step) {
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
    if (preparing && step == 2 && st == PGRES_COMMAND_OK) prepared_ok = true;
    if (step == main_step && ok_status(r)) main = held;
    // Each statement's results end with a null.
    if (PGresult* end = PQgetResult(c_)) {
      PQclear(end);
      broken = true;
      break;
    }
  }
  if (broken || PQexitPipelineMode(c_) != 1) {
    DbError e = failure ? *failure : error_of(c_, nullptr);
    reconnect();
    throw e;
  }
  if (prepared_ok) prepared_[sql] = name;
  if (failure) {
    if (PQtransactionStatus(c_) != PQTRANS_IDLE) PQclear(PQexec(c_, "ROLLBACK"));
    throw *failure;
  }
  return main;
}

Pool::Pool(std::string conninfo, int size) : conninfo_(std::move(conninfo)), size_(size) {}

Pool::Lease Pool::acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !idle_.empty() || created_ < size_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lk.unlock();
    if (!c->healthy()) {
      try {
        c->reconnect();
      } catch (...) {
        release(nullptr);
        throw;
      }
    }
    return Lease(*this, std::move(c));
  }
  ++created_;
  lk.unlock();
  try {
    return Lease(*this, std::make_unique<Conn>(conninfo_));
  } catch (...) {
    release(nullptr);
    throw;
  }
}

void Pool::release(std::unique_ptr<Conn> c) {
  {
    std::lock_guard lk(mu_);
    if (c) idle_.push_back(std::move(c));
    else --created_;
  }
  cv_.notify_one();
}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

Tx::Tx(Conn& c, const std::string& role, const std::string& claims, bool read_only) : c_(c) {
  c_.exec(read_only ? "BEGIN READ ONLY" : "BEGIN");
  try {
    c_.exec("SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", {role, claims});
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
