// The gateway's shared state and the entry points of its four services.
#pragma once

#include "catalog.h"
#include "config.h"
#include "db.h"
#include "folder.h"
#include "http.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vrn::gw {

// Who is calling, from the bearer token (or the public key when there is none).
struct Caller {
  std::string role;  // anon, authenticated or service_role
  std::string claims_text;
  std::string user_id;  // empty unless a user's token
  std::string email;
  std::string session_id;
  // Whose shares of the pooled connections the caller's queries take: the account (or the
  // client's address without one), and the client's address, which all accounts used from
  // it share; empty for the staff's key, which has no cap.
  std::string share;
  std::string address_share;
};

// Tokens already checked, so that a client's every request does not decode, verify
// and parse its token again. Only valid tokens enter; expiry is checked at each use.
class TokenCache {
 public:
  struct Entry {
    Caller caller;
    std::optional<double> exp;
  };
  std::shared_ptr<const Entry> find(const std::string& token);
  void add(const std::string& token, std::shared_ptr<const Entry> e);

 private:
  static constexpr std::size_t kMax = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> map_;
};

// The pooled connections that callers' statements take, shared out fairly: at most so many
// per caller (an account, or an address without one), and per client address, which all
// accounts used from it share. An address's share shrinks as more addresses are busy, so
// that however many addresses attack (up to the number of connections), one connection is
// left for the next; when none is free, the next one goes to the waiting address that holds
// the fewest. Statements already running when their address's share shrank (a burst from a
// few addresses at once fills every connection before the shares shrink) are not waited
// out: when an address below its share waits and no connection is free, the longest-running
// statement, past a short grace, of the address furthest over its share is cancelled. A request
// whose client has finished sending (hung up, or half-closed and still reading) is served as
// any other, but loses its turn, waiting or running, to others waiting for a connection.
class Shares {
 public:
  Shares(int per_caller, int per_address, int connections = 1 << 30)
      : per_caller_(per_caller), per_address_(per_address), connections_(std::max(1, connections)) {}
  class Hold {
   public:
    // Waits until both the caller's own share and its address's have room; either key may
    // be empty. An anonymous caller's own share is its address's, at the caller's cap.
    // Without either (the staff's key), it counts its connection but never waits. Throws
    // HttpError (503) when the client of this thread's request is gone meanwhile, or has
    // finished sending while another request waits for a connection.
    Hold(Shares& s, const std::string& own, const std::string& address);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class Shares;
    void give_back();  // with the shares' lock held
    Shares& s_;
    struct Key {
      std::string name;
      int cap;
      bool address;
    };
    std::vector<Key> keys_;
    std::string address_;  // the key whose holdings decide the order of waiters
    int client_fd_ = -1;   // the socket of the request it serves (-1: none)
    std::uint64_t seq_ = 0;
    bool granted_ = false;
    std::function<void()> cancel_;  // set while its statement runs
    std::chrono::steady_clock::time_point running_since_{};
    bool cancelled_ = false;
  };
  // While one lives, the statement on the hold's connection may be cancelled by `cancel`
  // (from another thread). It must end before the connection goes back to the pool.
  class Running {
   public:
    Running(Hold& h, std::function<void()> cancel);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Hold& h_;
  };
  int waiting();  // holds waiting for their turn

 private:
  bool fits(const Hold& h, bool count_total = true) const;  // with mu_ held
  void hand_out();                                           // with mu_ held
  void preempt();                                            // with mu_ held
  int held(const std::string& key) const;
  int address_cap(int cap) const;
  int per_caller_, per_address_, connections_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, int> held_;
  std::unordered_map<std::string, int> busy_;  // per address: holds taken or waiting
  int held_total_ = 0;
  int cancelling_ = 0;  // statements cancelled whose holds are not back yet
  std::uint64_t next_seq_ = 0;
  std::vector<Hold*> waiting_;
  std::vector<Hold*> running_;  // holds whose statements may be cancelled
};

// How many times each key (a client address, an account) acted within a sliding window. A key
// may be counted apart for each client address that uses it: an account's failures from one
// address then never fill the count of another.
class RateLimit {
 public:
  RateLimit(int max, int window_s) : max_(max), window_s_(window_s) {}
  // Counts one more for the key (as used from the address); false, with the seconds until room
  // comes back, when it has used up its window.
  bool take(const std::string& key, int& retry_after_s, const std::string& address = "");
  // Takes back the last one counted for the key: it was taken before knowing whether it
  // counts (a sign-in that might fail), and it did not.
  void give_back(const std::string& key, const std::string& address = "");
  // Forgets what the key used, from every address.
  void clear(const std::string& key);

 private:
  using Times = std::deque<std::int64_t>;
  int max_, window_s_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, Times>> seen_;
  std::int64_t last_sweep_ = 0;
};

// Attempts each key (a client address) may make: a bucket of `size` that fills again one
// attempt at a time, the whole of it within refill_s. A burst may take the whole bucket at
// once; past it, one more comes every refill_s / size seconds. A refused attempt takes none.
class TokenBucket {
 public:
  TokenBucket(int size, int refill_s) : size_(size), refill_s_(refill_s) {}
  // Takes one for the key; false, with the seconds until the next one comes, when it has none.
  bool take(const std::string& key, int& retry_after_s);

 private:
  using Clock = std::chrono::steady_clock;
  struct Level {
    double left;
    Clock::time_point at;
  };
  double level(const Level& l, Clock::time_point now) const;
  int size_, refill_s_;
  std::mutex mu_;
  std::unordered_map<std::string, Level> levels_;
  Clock::time_point last_sweep_{};
};

// At most n holders at once; the others wait their turn, given in rotation between their
// keys (client addresses): however many of one address wait, another address's waiter is
// at most one turn of each other waiting address away. Only so many of one key wait at once,
// and none longer than the longest wait: one that would is refused at once, when the holders'
// pace shows it would not get its turn in time, or when its time is up. A waiter whose client
// is gone (its connection reset, or given up to another address's) leaves without its turn, and
// so does one whose client has finished sending when others wait too.
class Gate {
 public:
  explicit Gate(int n, int waiting_per_key = 1 << 30,
                std::chrono::milliseconds longest_wait = std::chrono::hours(24 * 365))
      : size_(n), free_(n), per_key_(waiting_per_key), longest_(longest_wait) {}
  enum class Refusal {
    none,      // the turn is held
    key_busy,  // too many of the key wait already
    too_long,  // the turn would not come, or did not, within the longest wait
    left,      // its request was abandoned
  };
  class Pass {
   public:
    explicit Pass(Gate& g, const std::string& key = "");
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Refusal refused() const { return refused_; }

   private:
    Gate& g_;
    Refusal refused_;
    std::chrono::steady_clock::time_point since_{};
  };
  int waiting();  // holders waiting for their turn

 private:
  struct Waiter {
    bool granted = false;
  };
  Refusal enter(const std::string& key);
  void leave(std::chrono::steady_clock::duration held);
  void hand_out();                                     // with mu_ held
  void drop(const std::string& key, Waiter* w);       // with mu_ held: a waiter leaves its queue
  double expected_wait_s(const std::string& key) const;  // with mu_ held, for one more of the key
  std::mutex mu_;
  std::condition_variable cv_;
  int size_, free_, per_key_;
  std::chrono::milliseconds longest_;
  double mean_hold_s_ = 0;  // how long a holder keeps its turn, lately (0: not known yet)
  int waiting_ = 0;
  std::unordered_map<std::string, std::deque<Waiter*>> queues_;
  std::deque<std::string> turns_;  // keys with waiters, in the order of their next turn
};

// How each service words its failures.
enum class Style { rest, auth, storage, functions };

struct App {
  explicit App(Config c)
      : cfg(std::move(c)),
        storage(cfg.storage_dir),
        outbox(cfg.outbox_dir),
        pool(cfg.db, cfg.db_pool, cfg.statement_timeout_ms, std::min(cfg.db_auth_reserve, cfg.db_pool - 1)),
        shares(cfg.db_per_caller > 0 ? cfg.db_per_caller : std::max(1, cfg.db_pool / 4),
               cfg.db_per_address > 0 ? cfg.db_per_address : std::max(1, cfg.db_pool / 2), pool.general_size()),
        signups(cfg.signups_per_address, cfg.signup_window_s),
        failed_signins_per_address(cfg.signin_failures_per_address, cfg.signin_failure_window_s),
        failed_signins_per_account(cfg.signin_failures_per_account, cfg.signin_failure_window_s),
        password_changes(cfg.signin_failures_per_account, cfg.signin_failure_window_s),
        recoveries(cfg.recoveries_per_address, cfg.recovery_window_s),
        recovery_mails(cfg.recovery_mails_per_account, cfg.recovery_window_s),
        recovery_mail_interval(1, cfg.recovery_mail_interval_s),
        signins(cfg.signins_per_address, cfg.signin_refill_s),
        hashes(cfg.max_password_hashes, cfg.hash_waits_per_address, std::chrono::milliseconds(cfg.hash_wait_ms)) {}
  Config cfg;
  // The object store and the mail folder, held open from the start (folder.h): their paths in
  // cfg are not looked up again.
  HeldFolder storage;
  HeldFolder outbox;
  Pool pool;
  Catalog catalog;
  mutable TokenCache tokens;
  Shares shares;
  RateLimit signups;  // per client address
  // Wrong passwords (and unknown addresses) at sign-in, per client address, and per account (the
  // e-mail address in its normal form, known or not) counted apart for each client address, so
  // that no one else's failures ever refuse the account to its owner.
  RateLimit failed_signins_per_address;
  RateLimit failed_signins_per_account;
  // Password changes of an account, counted apart for each client address, bounded as its
  // failures are; a change is no failure, and counts toward neither of those.
  RateLimit password_changes;
  RateLimit recoveries;              // recovery requests, per client address
  RateLimit recovery_mails;          // recovery mails, per account (known or not) ...
  RateLimit recovery_mail_interval;  // ... and one per interval
  TokenBucket signins;               // password sign-ins and changes, per client address, whatever their outcome
  Gate hashes;                       // password hashing takes 64 MiB each
  // Tests set this to play a crash at the named points of an upload ("before commit",
  // "after commit"); never set in service.
  std::function<void(const char*)> crash_point;

  // Every request needs the public key (or the staff key) in "apikey".
  void require_apikey(const Request& req) const;
  // The caller of a request; throws HttpError for a missing, bad or expired token.
  Caller caller(const Request& req, Style style) const;
  std::string mint_access_token(const std::string& user_id, const std::string& email, const std::string& session_id,
                                const nlohmann::json& app_meta, const nlohmann::json& user_meta,
                                std::int64_t& expires_at) const;
  // A link that serves one stored object without headers until it expires. It names the
  // role it was made for: a hidden product's package serves only links made for the staff.
  std::string signed_object_path(const std::string& bucket, const std::string& name, std::int64_t expires_in,
                                 const std::string& role) const;
};

HttpError error_in_style(Style style, int status, const std::string& code, const std::string& message);
// The answer while the database cannot be reached: 503 with Retry-After, in the service's words,
// naming nothing of the server; the gateway's log keeps what the database said.
HttpError database_unavailable(Style style, const DbError& e);

// The server's bounds on connections and bodies, from the gateway's settings.
ServerLimits server_limits(const Config& c);

Response route(App& app, const Request& req);
// What a request's body may be, from its head: unknown routes, missing keys and bad
// tokens are answered before any of the body is read.
BodyPlan plan_body(App& app, const Request& req);
BodyPlan storage_body_plan(App& app, const Request& req, const std::string& sub);
// Finishes or removes what a crash left in the object store's staging folder.
void recover_storage(App& app);
Response handle_auth(App& app, const Request& req, const std::string& sub);
Response handle_rest(App& app, const Request& req, const std::string& sub);
Response handle_functions(App& app, const Request& req, const std::string& sub);
Response handle_storage(App& app, const Request& req, const std::string& sub);
std::string storage_name_tail(const std::string& name);
// Deletes from disk the files whose object rows the database removed on its
// own (queued in storage.purge_queue); an object uploaded again meanwhile stays.
void purge_removed_objects(App& app);

// Publishes a tool package; prints the release as JSON. Returns the exit code. Tests pass
// crash_point to play a crash at "before commit" and "after commit", as for uploads.
int publish_package(const Config& cfg, const std::string& product, const std::string& version,
                    const std::string& platform, const std::vector<std::string>& files,
                    const std::function<void(const char*)>& crash_point = {});

}  // namespace vrn::gw
