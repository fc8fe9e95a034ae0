// Gateway settings: a key=value file written by backend/ctl, plus --set overrides.
#pragma once

#include <map>
#include <string>

namespace vrn::gw {

struct Config {
  std::string bind = "127.0.0.1";
  int port = 54321;
  std::string public_url;      // base address placed in links (signed URLs, mails)
  std::string db;              // libpq connection string
  std::string jwt_secret;      // HS256 key for access tokens and signed links
  std::string anon_key;        // public client key
  std::string service_key;     // staff key (service_role)
  std::string storage_dir;
  std::string outbox_dir;
  std::string site_url;        // where verified mail links redirect; empty answers JSON
  bool confirm_email = false;  // sign-up waits for the confirmation link
  int jwt_exp = 3600;
  int db_pool = 16;
  int db_per_caller = 0;                  // pooled connections one caller may hold (0: a quarter of the pool)
  int db_per_address = 0;                 // ... and all callers of one client address (0: half the pool)
  int db_auth_reserve = 2;                // pooled connections only sign-in, refresh and sign-up may take
  int signups_per_address = 30;           // sign-ups one client address may make ...
  int signup_window_s = 3600;             // ... within this many seconds
  int signin_failures_per_address = 50;   // sign-ins with a wrong password one client address may make ...
  int signin_failures_per_account = 20;   // ... and one account (known or not) may have ...
  int signin_failure_window_s = 900;      // ... within this many seconds
  // Password sign-ins and password changes one client address may make, whatever their outcome:
  // a bucket of this many that fills again, one at a time, within signin_refill_s.
  int signins_per_address = 30;
  int signin_refill_s = 300;
  int recoveries_per_address = 30;        // recovery requests one client address may make ...
  int recovery_mails_per_account = 5;     // ... and recovery mails one account may get ...
  int recovery_window_s = 3600;           // ... within this many seconds
  int recovery_mail_interval_s = 60;      // at least this long between two recovery mails to one account
  int max_connections = 256;
  int max_connections_per_ip = 64;        // one address cannot take every slot
  int head_timeout_ms = 10000;            // the whole request head must arrive within this
  int reply_stall_ms = 10000;             // an answer whose client takes none of it in a window this long ends (0: never)
  long long body_min_rate = 4096;         // a body must arrive at this many bytes per second ...
  int body_rate_window_ms = 10000;        // ... over each window of this length
  int max_bodies_per_ip = 16;             // bodies arriving at once from one address
  int max_bodies = 0;                     // long bodies arriving at once from all addresses (0: half of max_connections)
  long long max_body_bytes = 512LL * 1024 * 1024;   // storage uploads (streamed to disk)
  long long max_json_body_bytes = 4LL * 1024 * 1024;  // every other body (held in memory)
  long long body_memory_bytes = 128LL * 1024 * 1024;  // all bodies held in memory at once
  int statement_timeout_ms = 8000;        // statements run as anon or authenticated
  int max_password_hashes = 4;            // password hashes (64 MiB each) running at once
  int hash_waits_per_address = 3;         // requests of one client address waiting for their turn to hash
  int hash_wait_ms = 3000;                // longest wait for that turn
  long long max_user_metadata_bytes = 16 * 1024;
  int signed_package_url_ttl = 3600;
  // A used refresh token still works this many seconds after its first use, so
  // two requests of one client that refresh at the same moment both keep the session.
  int refresh_token_reuse_interval = 10;
};

// Reads the file, applies the overrides (same keys) and checks required values.
// Secrets may be given inline (jwt_secret=) or by file (jwt_secret_file=).
// Throws std::runtime_error with a readable message.
Config load_config(const std::string& path, const std::map<std::string, std::string>& overrides);

}  // namespace vrn::gw
