#include "gateway.h"

#include "jwt.h"
#include "util.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace vrn::gw {

using nlohmann::json;

HttpError error_in_style(Style style, int status, const std::string& code, const std::string& message) {
  switch (style) {
    case Style::rest:
      return HttpError{status, json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}};
    case Style::auth:
      return HttpError{status, json{{"code", status}, {"error_code", code}, {"msg", message}}};
    case Style::storage:
      return HttpError{status, json{{"statusCode", std::to_string(status)}, {"error", code}, {"message", message}}};
    case Style::functions:
      break;
  }
  return HttpError{status, json{{"code", status}, {"message", message}}};
}

HttpError database_unavailable(Style style, const DbError& e) {
  {
    // One line a second at most: an outage under load would otherwise write one per request.
    static std::mutex mu;
    static std::int64_t logged_at = 0;
    static long unlogged = 0;
    std::lock_guard lk(mu);
    std::int64_t now = unix_now();
    if (now != logged_at) {
      std::fprintf(stderr, "vrn-gateway: database unavailable (%s): %s", e.sqlstate.c_str(),
                   in_working_folder(e.what()).c_str());
      if (unlogged) std::fprintf(stderr, " (and %ld more since)", unlogged);
      std::fputc('\n', stderr);
      logged_at = now;
      unlogged = 0;
    } else {
      ++unlogged;
    }
  }
  const char* message = "Serviço temporariamente indisponível. Tente de novo em instantes.";
  std::string code = style == Style::rest      ? e.sqlstate
                     : style == Style::auth    ? "unexpected_failure"
                     : style == Style::storage ? "DatabaseUnavailable"
                                               : "";
  HttpError out = error_in_style(style, 503, code, message);
  out.headers.emplace_back("Retry-After", "5");
  return out;
}

ServerLimits server_limits(const Config& c) {
  ServerLimits limits;
  limits.max_connections = c.max_connections;
  limits.max_connections_per_ip = c.max_connections_per_ip;
  limits.head_timeout_ms = c.head_timeout_ms;
  limits.reply_stall_ms = c.reply_stall_ms;
  limits.body_min_rate = c.body_min_rate;
  limits.body_rate_window_ms = c.body_rate_window_ms;
  limits.max_bodies_per_ip = c.max_bodies_per_ip;
  limits.max_bodies = c.max_bodies;
  limits.body_memory_bytes = c.body_memory_bytes;
  return limits;
}

void App::require_apikey(const Request& req) const {
  std::string key = req.header("apikey");
  if (key.empty())
    throw HttpError{401, json{{"message", "No API key found in request"},
                              {"hint", "No `apikey` request header or url param was found."}}};
  if (!constant_time_equal(key, cfg.anon_key) && !constant_time_equal(key, cfg.service_key))
    throw HttpError{401, json{{"message", "Invalid API key"},
                              {"hint", "Double check your Supabase `anon` or `service_role` API key."}}};
}

std::shared_ptr<const TokenCache::Entry> TokenCache::find(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = map_.find(token);
  return it == map_.end() ? nullptr : it->second;
}

void TokenCache::add(const std::string& token, std::shared_ptr<const Entry> e) {
  std::lock_guard lk(mu_);
  if (map_.size() >= kMax) map_.clear();  // tokens of a day's clients fit; a flood only costs re-checks
  map_.emplace(token, std::move(e));
}

namespace {
// A statement younger than this is let finish: fast ones end sooner than a cancel would.
constexpr auto kPreemptAfter = std::chrono::milliseconds(500);
// How often a waiter that found every connection held looks again for one to take back.
constexpr auto kPreemptCheck = std::chrono::milliseconds(100);
}  // namespace

Shares::Hold::Hold(Shares& s, const std::string& own, const std::string& address)
    : s_(s), client_fd_(ClientWatch::current()) {
  if (!own.empty()) keys_.push_back({own, s_.per_caller_, own == address});
  if (!address.empty() && address != own) keys_.push_back({address, s_.per_address_, true});
  address_ = address;
  std::unique_lock lk(s_.mu_);
  if (keys_.empty()) {
    ++s_.held_total_;
    granted_ = true;
    return;
  }
  if (!address_.empty()) ++s_.busy_[address_];
  seq_ = s_.next_seq_++;
  s_.waiting_.push_back(this);
  s_.hand_out();
  // Nobody is left to read the answer of a client that is gone: its turn goes to the next, and so
  // does its part of its address's share. One that has only finished sending may have hung up or
  // may still be reading (nothing tells which): it keeps its turn unless others wait for a
  // connection too, to whom it then gives way, so clients that ask and hang up at once never
  // fill the queue with requests waiting for nobody.
  ClientSide side = ClientSide::present;
  auto leaves = [&] {
    side = ClientWatch::side();
    return side == ClientSide::gone ||
           (side == ClientSide::done_sending && s_.waiting_.size() > (granted_ ? 0u : 1u));
  };
  // Looks at its client, and for a statement to take back, every so often, and at once when its
  // connection is given up.
  ClientWatch::Waiting waiting(s_.cv_);
  auto preempt_at = std::chrono::steady_clock::now() + kPreemptCheck;
  while (!granted_) {
    s_.cv_.wait_until(lk, preempt_at, [&] { return granted_ || ClientWatch::given_up(); });
    if (granted_ || leaves()) break;
    if (std::chrono::steady_clock::now() >= preempt_at) {
      s_.preempt();
      preempt_at = std::chrono::steady_clock::now() + kPreemptCheck;
    }
  }
  if (leaves()) {
    if (granted_) {
      give_back();
    } else {
      auto& w = s_.waiting_;
      w.erase(std::remove(w.begin(), w.end(), this), w.end());
      if (!address_.empty() && --s_.busy_[address_] == 0) s_.busy_.erase(address_);
      s_.hand_out();
    }
    // A client that only finished sending may still be reading: it is told why it was sent away.
    const char* why = side == ClientSide::gone
                          ? "The client's connection ended while its request waited for a database connection"
                          : "Another request waits for a database connection and this one gave way to it, as its "
                            "client had finished sending; try again";
    HttpError e{503, json{{"message", why}}};
    e.headers.emplace_back("Retry-After", "1");
    throw e;
  }
}

Shares::Hold::~Hold() {
  std::lock_guard lk(s_.mu_);
  give_back();
}

void Shares::Hold::give_back() {
  --s_.held_total_;
  if (cancelled_) --s_.cancelling_;
  for (const auto& k : keys_)
    if (--s_.held_[k.name] == 0) s_.held_.erase(k.name);
  if (!address_.empty() && !keys_.empty() && --s_.busy_[address_] == 0) s_.busy_.erase(address_);
  s_.hand_out();
}

Shares::Running::Running(Hold& h, std::function<void()> cancel) : h_(h) {
  if (h_.keys_.empty()) return;  // the staff's statements are never taken back
  std::lock_guard lk(h_.s_.mu_);
  h_.cancel_ = std::move(cancel);
  h_.running_since_ = std::chrono::steady_clock::now();
  h_.s_.running_.push_back(&h_);
}

Shares::Running::~Running() {
  if (h_.keys_.empty()) return;
  // Under the lock a cancel is sent: once this returns, none reaches the connection, which
  // may then serve another request.
  std::lock_guard lk(h_.s_.mu_);
  auto& r = h_.s_.running_;
  r.erase(std::remove(r.begin(), r.end(), &h_), r.end());
  h_.cancel_ = nullptr;
}

int Shares::held(const std::string& key) const {
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

int Shares::address_cap(int cap) const {
  // With n addresses busy, each may hold (connections - 1) / n: together they leave one
  // connection for an address that comes next.
  int busy = std::max<int>(1, static_cast<int>(busy_.size()));
  return std::min(cap, std::max(1, (connections_ - 1) / busy));
}

bool Shares::fits(const Hold& h, bool count_total) const {
  if (count_total && held_total_ >= connections_) return false;
  for (const auto& k : h.keys_)
    if (held(k.name) >= (k.address ? address_cap(k.cap) : k.cap)) return false;
  return true;
}

void Shares::hand_out() {
  bool any = false;
  for (;;) {
    // Of the holds that fit, the one whose address holds the fewest, and then the oldest.
    Hold* best = nullptr;
    int best_held = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      Hold* h = waiting_[i];
      if (!fits(*h)) continue;
      int n = h->address_.empty() ? 0 : held(h->address_);
      if (!best || n < best_held || (n == best_held && h->seq_ < best->seq_)) {
        best = h;
        best_held = n;
        at = i;
      }
    }
    if (!best) break;
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(at));
    for (const auto& k : best->keys_) ++held_[k.name];
    ++held_total_;
    best->granted_ = true;
    any = true;
  }
  if (any) cv_.notify_all();
}

void Shares::preempt() {
  auto now = std::chrono::steady_clock::now();
  // Statements whose clients have finished sending (they may have hung up, or be reading still)
  // lose their turn to others waiting, as a waiting one does: each waiter takes back one that
  // stands in its way, past a short grace.
  std::vector<Hold*> done;
  for (Hold* h : running_)
    if (!h->cancelled_ && now - h->running_since_ >= kPreemptAfter &&
        client_side(h->client_fd_) == ClientSide::done_sending)
      done.push_back(h);
  for (std::size_t i = 0; i < waiting_.size() && !done.empty(); ++i) {
    const Hold* w = waiting_[i];
    auto in_way = [&](const Hold* r) {
      if (held_total_ >= connections_) return true;
      for (const auto& k : w->keys_)
        if (held(k.name) >= (k.address ? address_cap(k.cap) : k.cap))
          for (const auto& rk : r->keys_)
            if (rk.name == k.name) return true;
      return false;
    };
    auto it = std::find_if(done.begin(), done.end(), in_way);
    if (it == done.end()) continue;
    (*it)->cancelled_ = true;
    ++cancelling_;
    (*it)->cancel_();
    done.erase(it);
  }
  if (held_total_ < connections_) return;
  // Waiters within their shares that find no connection free, less those already on the way.
  int short_of = -cancelling_;
  for (const Hold* h : waiting_)
    if (fits(*h, false)) ++short_of;
  for (; short_of > 0; --short_of) {
    Hold* victim = nullptr;
    int over = 0;
    for (Hold* h : running_) {
      if (h->cancelled_ || h->address_.empty() || now - h->running_since_ < kPreemptAfter) continue;
      int by = held(h->address_) - address_cap(per_address_);
      if (by <= 0) continue;
      if (!victim || by > over || (by == over && h->running_since_ < victim->running_since_)) {
        victim = h;
        over = by;
      }
    }
    if (!victim) return;
    victim->cancelled_ = true;
    ++cancelling_;
    victim->cancel_();
  }
}

int Shares::waiting() {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

bool RateLimit::take(const std::string& key, int& retry_after_s, const std::string& address) {
  std::int64_t now = unix_now();
  std::lock_guard lk(mu_);
  // Keys whose window has passed are dropped now and then, so a stream of addresses that
  // each came once does not grow the table for good.
  if (now - last_sweep_ >= window_s_) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      auto& from = it->second;
      for (auto f = from.begin(); f != from.end();) {
        if (f->second.empty() || f->second.back() <= now - window_s_) f = from.erase(f);
        else ++f;
      }
      if (from.empty()) it = seen_.erase(it);
      else ++it;
    }
    last_sweep_ = now;
  }
  auto& times = seen_[key][address];
  while (!times.empty() && times.front() <= now - window_s_) times.pop_front();
  if (static_cast<int>(times.size()) >= max_) {
    retry_after_s = static_cast<int>(std::max<std::int64_t>(1, times.front() + window_s_ - now));
    return false;
  }
  times.push_back(now);
  return true;
}

void RateLimit::give_back(const std::string& key, const std::string& address) {
  std::lock_guard lk(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return;
  auto f = it->second.find(address);
  if (f != it->second.end() && !f->second.empty()) f->second.pop_back();
}

void RateLimit::clear(const std::string& key) {
  std::lock_guard lk(mu_);
  seen_.erase(key);
}

double TokenBucket::level(const Level& l, Clock::time_point now) const {
  double refilled = std::chrono::duration<double>(now - l.at).count() * size_ / refill_s_;
  return std::min<double>(size_, l.left + refilled);
}

bool TokenBucket::take(const std::string& key, int& retry_after_s) {
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  // Buckets full again are dropped now and then: a full one is what a key never seen gets.
  if (now - last_sweep_ >= std::chrono::seconds(refill_s_)) {
    for (auto it = levels_.begin(); it != levels_.end();) {
      if (level(it->second, now) >= size_) it = levels_.erase(it);
      else ++it;
    }
    last_sweep_ = now;
  }
  auto [it, fresh] = levels_.try_emplace(key, Level{static_cast<double>(size_), now});
  double left = level(it->second, now);
  if (left < 1) {
    retry_after_s = std::max(1, static_cast<int>(std::ceil((1 - left) * refill_s_ / size_)));
    return false;
  }
  it->second = {left - 1, now};
  return true;
}

Gate::Pass::Pass(Gate& g, const std::string& key) : g_(g), refused_(g.enter(key)) {
  if (refused_ == Refusal::none) since_ = std::chrono::steady_clock::now();
}

Gate::Pass::~Pass() {
  if (refused_ == Refusal::none) g_.leave(std::chrono::steady_clock::now() - since_);
}

namespace {
// How often a waiter looks whether its request is still wanted.
constexpr auto kGateLook = std::chrono::milliseconds(100);
}  // namespace

double Gate::expected_wait_s(const std::string& key) const {
  // Turns that come before one more of the key's: those of its own queue, and in rotation as
  // many of each other key's as it has before it, and one more.
  auto mine = queues_.find(key);
  std::size_t own = mine == queues_.end() ? 0 : mine->second.size(), ahead = own;
  for (const auto& [k, q] : queues_)
    if (k != key) ahead += std::min(q.size(), own + 1);
  return mean_hold_s_ * static_cast<double>(ahead + 1) / size_;
}

Gate::Refusal Gate::enter(const std::string& key) {
  std::unique_lock lk(mu_);
  if (free_ > 0 && turns_.empty()) {
    --free_;
    return Refusal::none;
  }
  auto queued = queues_.find(key);
  if (queued != queues_.end() && static_cast<int>(queued->second.size()) >= per_key_) return Refusal::key_busy;
  if (mean_hold_s_ > 0 && expected_wait_s(key) > std::chrono::duration<double>(longest_).count())
    return Refusal::too_long;
  auto deadline = std::chrono::steady_clock::now() + longest_;
  Waiter w;
  auto& q = queues_[key];
  if (q.empty()) turns_.push_back(key);
  q.push_back(&w);
  ++waiting_;
  hand_out();
  // Looked at without the gate's lock, which every pass takes.
  auto leaves = [&](bool granted) {
    lk.unlock();
    ClientSide side = ClientWatch::side();
    lk.lock();
    return side == ClientSide::gone || (side == ClientSide::done_sending && waiting_ > (granted ? 0 : 1));
  };
  Refusal out = Refusal::none;
  ClientWatch::Waiting waiting(cv_);
  while (!w.granted) {
    bool left = leaves(false);
    if (w.granted) break;
    if (left) out = Refusal::left;
    else if (std::chrono::steady_clock::now() >= deadline) out = Refusal::too_long;
    if (out != Refusal::none) {
      drop(key, &w);
      --waiting_;
      return out;
    }
    cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + kGateLook),
                   [&] { return w.granted || ClientWatch::given_up(); });
  }
  --waiting_;
  if (!leaves(true)) return Refusal::none;
  // Its turn came as it left: the turn goes to the next, unused.
  ++free_;
  hand_out();
  return Refusal::left;
}

int Gate::waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

void Gate::leave(std::chrono::steady_clock::duration held) {
  std::lock_guard lk(mu_);
  double s = std::chrono::duration<double>(held).count();
  mean_hold_s_ = mean_hold_s_ > 0 ? 0.8 * mean_hold_s_ + 0.2 * s : s;
  ++free_;
  hand_out();
}

void Gate::drop(const std::string& key, Waiter* w) {
  auto it = queues_.find(key);
  if (it == queues_.end()) return;
  auto& q = it->second;
  q.erase(std::remove(q.begin(), q.end(), w), q.end());
  if (q.empty()) {
    queues_.erase(it);
    turns_.erase(std::remove(turns_.begin(), turns_.end(), key), turns_.end());
  }
}

void Gate::hand_out() {
  bool any = false;
  while (free_ > 0 && !turns_.empty()) {
    std::string key = std::move(turns_.front());
    turns_.pop_front();
    auto it = queues_.find(key);
    it->second.front()->granted = true;
    it->second.pop_front();
    --free_;
    any = true;
    if (it->second.empty()) queues_.erase(it);
    else turns_.push_back(std::move(key));
  }
  if (any) cv_.notify_all();
}

Caller App::caller(const Request& req, Style style) const {
  require_apikey(req);
  std::string token = req.header("apikey");
  std::string auth = req.header("authorization");
  if (!auth.empty()) {
    if (auth.size() < 7 || to_lower_ascii(auth.substr(0, 7)) != "bearer ")
      throw error_in_style(style, 401, style == Style::rest ? "PGRST301" : "bad_jwt", "Invalid Authorization header");
    token = trim(auth.substr(7));
  }
  std::int64_t now = unix_now();
  auto with_share = [&req](Caller c) {
    if (c.role == "authenticated" || c.role == "anon") c.address_share = "address:" + req.client_address;
    if (c.role == "authenticated") c.share = "user:" + c.user_id;
    else if (c.role == "anon") c.share = c.address_share;
    return c;
  };
  if (auto known = tokens.find(token)) {
    if (!known->exp || *known->exp > static_cast<double>(now)) return with_share(known->caller);
  }
  JwtResult v = jwt_verify(token, cfg.jwt_secret, now);
  if (v.status != JwtStatus::ok) {
    std::string code = style == Style::rest ? (v.status == JwtStatus::expired ? "PGRST303" : "PGRST301")
                       : style == Style::storage ? "InvalidJWT"
                                                 : "bad_jwt";
    HttpError e = error_in_style(style, 401, code, v.message());
    e.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" +
                                                   v.message() + "\"");
    throw e;
  }
  auto entry = std::make_shared<TokenCache::Entry>();
  Caller& c = entry->caller;
  c.role = v.claims.contains("role") && v.claims["role"].is_string() ? v.claims["role"].get<std::string>() : "";
  if (c.role != "anon" && c.role != "authenticated" && c.role != "service_role")
    throw error_in_style(style, 401, style == Style::rest ? "PGRST301" : "bad_jwt",
                         "JWT role is not one of anon, authenticated, service_role");
  if (c.role == "authenticated") {
    if (!v.claims.contains("sub") || !v.claims["sub"].is_string())
      throw error_in_style(style, 401, style == Style::rest ? "PGRST301" : "bad_jwt", "JWT has no subject");
    c.user_id = v.claims["sub"].get<std::string>();
    if (v.claims.contains("email") && v.claims["email"].is_string()) c.email = v.claims["email"].get<std::string>();
  }
  if (v.claims.contains("session_id") && v.claims["session_id"].is_string())
    c.session_id = v.claims["session_id"].get<std::string>();
  c.claims_text = v.claims.dump();
  if (v.claims.contains("exp")) entry->exp = v.claims["exp"].get<double>();
  tokens.add(token, entry);
  return with_share(c);
}

std::string App::mint_access_token(const std::string& user_id, const std::string& email, const std::string& session_id,
                                   const json& app_meta, const json& user_meta, std::int64_t& expires_at) const {
  std::int64_t now = unix_now();
  expires_at = now + cfg.jwt_exp;
  json claims = {{"aud", "authenticated"},
                 {"exp", expires_at},
                 {"iat", now},
                 {"iss", cfg.public_url + "/auth/v1"},
                 {"sub", user_id},
                 {"email", email},
                 {"phone", ""},
                 {"app_metadata", app_meta},
                 {"user_metadata", user_meta},
                 {"role", "authenticated"},
                 {"aal", "aal1"},
                 {"amr", json::array({{{"method", "password"}, {"timestamp", now}}})},
                 {"session_id", session_id},
                 {"is_anonymous", false}};
  return jwt_sign(claims, cfg.jwt_secret);
}

std::string App::signed_object_path(const std::string& bucket, const std::string& name, std::int64_t expires_in,
                                    const std::string& role) const {
  std::int64_t now = unix_now();
  json claims = {{"url", bucket + "/" + name}, {"iat", now}, {"exp", now + expires_in}};
  // Not a "role" claim: the link's token must never pass for a bearer token of that role.
  if (role == "service_role") claims["staff"] = true;
  return "/object/sign/" + url_encode_path(bucket + "/" + name) + "?token=" + jwt_sign(claims, cfg.jwt_secret);
}

static void add_cors(const Request& req, Response& r) {
  r.with("Access-Control-Allow-Origin", "*");
  r.with("Access-Control-Expose-Headers",
         "Content-Range, Content-Length, Content-Type, Accept-Ranges, ETag, Location, Range-Unit, Preference-Applied");
  if (req.method == "OPTIONS") {
    std::string asked = req.header("access-control-request-headers");
    r.with("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    r.with("Access-Control-Allow-Headers",
           asked.empty() ? "authorization, x-client-info, apikey, content-type, x-upsert, range, prefer, accept, "
                           "accept-profile, content-profile, cache-control, x-supabase-api-version"
                         : asked);
    r.with("Access-Control-Max-Age", "86400");
  }
}

static bool take_prefix(const std::string& path, const std::string& prefix, std::string& rest) {
  if (path == prefix) {
    rest.clear();
    return true;
  }
  if (path.rfind(prefix + "/", 0) == 0) {
    rest = path.substr(prefix.size() + 1);
    return true;
  }
  return false;
}

static Response error_reply(const HttpError& e) {
  Response r = Response::json(e.status, e.body);
  for (const auto& h : e.headers) r.headers.push_back(h);
  return r;
}

// Whose words a request's failures are answered in, from its path.
static Style style_of(const Request& req) {
  std::string sub;
  if (take_prefix(req.path, "/auth/v1", sub)) return Style::auth;
  if (take_prefix(req.path, "/storage/v1", sub)) return Style::storage;
  if (take_prefix(req.path, "/functions/v1", sub)) return Style::functions;
  return Style::rest;
}

// A database failure no handler answered itself.
static Response db_failure_reply(const Request& req, const DbError& e) {
  if (e.unavailable()) return error_reply(database_unavailable(style_of(req), e));
  return Response::json(500, e.body());
}

static void finish(const Request& req, Response& r) {
  add_cors(req, r);
  r.with("X-Content-Type-Options", "nosniff");
}

BodyPlan plan_body(App& app, const Request& req) {
  BodyPlan plan;
  plan.limit = static_cast<std::uint64_t>(app.cfg.max_json_body_bytes);
  try {
    std::string sub;
    if (req.method == "OPTIONS") {
      // preflight: no credentials, no body
    } else if (take_prefix(req.path, "/storage/v1", sub)) {
      // Signed links are opened without headers: their token is the credential.
      if (!(sub.rfind("object/sign/", 0) == 0 && (req.method == "GET" || req.method == "HEAD"))) {
        app.require_apikey(req);
        plan = storage_body_plan(app, req, sub);
      }
    } else if (take_prefix(req.path, "/auth/v1", sub)) {
      if (!(sub == "verify" && req.method == "GET")) app.require_apikey(req);  // mail links, likewise
    } else if (take_prefix(req.path, "/rest/v1", sub) || take_prefix(req.path, "/functions/v1", sub)) {
      app.require_apikey(req);
    } else {
      app.require_apikey(req);
      throw HttpError{404, json{{"message", "no Route matched with those values"}}};
    }
  } catch (const HttpError& e) {
    plan.refuse = error_reply(e);
  } catch (const DbError& e) {
    plan.refuse = db_failure_reply(req, e);
  }
  if (plan.refuse) finish(req, *plan.refuse);
  return plan;
}

Response route(App& app, const Request& req) {
  Response r;
  try {
    std::string sub;
    if (req.method == "OPTIONS") {
      r = Response::empty(200);  // preflight: browsers send no credentials with it
    } else if (take_prefix(req.path, "/rest/v1", sub)) {
      r = handle_rest(app, req, sub);
    } else if (take_prefix(req.path, "/auth/v1", sub)) {
      r = handle_auth(app, req, sub);
    } else if (take_prefix(req.path, "/functions/v1", sub)) {
      r = handle_functions(app, req, sub);
    } else if (take_prefix(req.path, "/storage/v1", sub)) {
      r = handle_storage(app, req, sub);
    } else {
      app.require_apikey(req);
      r = Response::json(404, {{"message", "no Route matched with those values"}});
    }
  } catch (const HttpError& e) {
    r = error_reply(e);
  } catch (const DbError& e) {
    // The database is down or refused something no handler expected.
    r = db_failure_reply(req, e);
  }
  finish(req, r);
  return r;
}

}  // namespace vrn::gw
