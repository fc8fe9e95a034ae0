/*
 * Builds the service's settings from a key=value file and a map of overrides, and returns them
 * only after the checks at the end. Both sources are first merged as text into one map, so a file
 * value that is overridden is never parsed. Plain keys then go to their typed fields, the three
 * secrets are read separately, and the public URL is completed. The checks come last because they
 * judge the final values, defaults included. A rejected value throws, so the caller never receives
 * a half-filled Config.
 */
#include "config.h"

#include "util.h"

#include <stdexcept>

namespace vrn::gw {

// The match is exact and case-sensitive; other text, such as "True" or an empty value, counts as
// false rather than as an error.
static bool parse_bool(const std::string& v) { return v == "1" || v == "true" || v == "yes" || v == "on"; }

Config load_config(const std::string& path, const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> kv;
  if (!path.empty()) {
    for (const auto& line : split(read_file(path), '\n')) {
      std::string l = trim(line);
      // A # starts a comment only as the first character after trimming; later in a line it stays
      // part of the value.
      if (l.empty() || l[0] == '#') continue;
      // Splitting at the first = lets values contain more of them: "db=host=x dbname=y" gives the
      // key db and the value "host=x dbname=y".
      auto eq = l.find('=');
      if (eq == std::string::npos) throw std::runtime_error("bad line in " + path + ": " + l);
      // A key repeated in the file takes its last value.
      kv[trim(l.substr(0, eq))] = trim(l.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : overrides) kv[k] = v;

  Config c;
  // A secret may be given directly or through a file named by the same key with "_file" added. The
  // file is read second, so it wins when both are set, even over a direct value from overrides; an
  // empty file name is ignored. Trimming drops the newline that usually ends such a file, which
  // would otherwise become part of the secret.
  auto secret = [&](const std::string& key, std::string& out) {
    if (auto it = kv.find(key); it != kv.end()) out = it->second;
    if (auto it = kv.find(key + "_file"); it != kv.end() && !it->second.empty()) out = trim(read_file(it->second));
  };
  // Keys without a branch here pass silently, which is how the secrets and their "_file" forms get
  // through to the calls after the loop. The size keys are scaled to bytes: max_body_mb=2 is
  // stored as 2097152, max_json_body_kb=64 as 65536.
  for (const auto& [k, v] : kv) {
    try {
      if (k == "bind") c.bind = v;
      else if (k == "port") c.port = std::stoi(v);
      else if (k == "public_url") c.public_url = v;
      else if (k == "db") c.db = v;
      else if (k == "storage_dir") c.storage_dir = v;
      else if (k == "outbox_dir") c.outbox_dir = v;
      else if (k == "site_url") c.site_url = v;
      else if (k == "confirm_email") c.confirm_email = parse_bool(v);
      else if (k == "jwt_exp") c.jwt_exp = std::stoi(v);
      else if (k == "db_pool") c.db_pool = std::stoi(v);
      else if (k == "db_per_caller") c.db_per_caller = std::stoi(v);
      else if (k == "db_per_address") c.db_per_address = std::stoi(v);
      else if (k == "db_auth_reserve") c.db_auth_reserve = std::stoi(v);
      else if (k == "signups_per_address") c.signups_per_address = std::stoi(v);
      else if (k == "signup_window_s") c.signup_window_s = std::stoi(v);
      else if (k == "signin_failures_per_address") c.signin_failures_per_address = std::stoi(v);
      else if (k == "signin_failures_per_account") c.signin_failures_per_account = std::stoi(v);
      else if (k == "signin_failure_window_s") c.signin_failure_window_s = std::stoi(v);
      else if (k == "signins_per_address") c.signins_per_address = std::stoi(v);
      else if (k == "signin_refill_s") c.signin_refill_s = std::stoi(v);
      else if (k == "recoveries_per_address") c.recoveries_per_address = std::stoi(v);
      else if (k == "recovery_mails_per_account") c.recovery_mails_per_account = std::stoi(v);
      else if (k == "recovery_window_s") c.recovery_window_s = std::stoi(v);
      else if (k == "recovery_mail_interval_s") c.recovery_mail_interval_s = std::stoi(v);
      else if (k == "max_connections") c.max_connections = std::stoi(v);
      else if (k == "max_connections_per_ip") c.max_connections_per_ip = std::stoi(v);
      else if (k == "head_timeout_ms") c.head_timeout_ms = std::stoi(v);
      else if (k == "reply_stall_ms") c.reply_stall_ms = std::stoi(v);
      else if (k == "body_min_rate") c.body_min_rate = std::stoll(v);
      else if (k == "body_rate_window_ms") c.body_rate_window_ms = std::stoi(v);
      else if (k == "max_bodies_per_ip") c.max_bodies_per_ip = std::stoi(v);
      else if (k == "max_bodies") c.max_bodies = std::stoi(v);
      else if (k == "max_body_mb") c.max_body_bytes = std::stoll(v) * 1024 * 1024;
      else if (k == "max_json_body_kb") c.max_json_body_bytes = std::stoll(v) * 1024;
      else if (k == "body_memory_mb") c.body_memory_bytes = std::stoll(v) * 1024 * 1024;
      else if (k == "statement_timeout_ms") c.statement_timeout_ms = std::stoi(v);
      else if (k == "max_password_hashes") c.max_password_hashes = std::stoi(v);
      else if (k == "hash_waits_per_address") c.hash_waits_per_address = std::stoi(v);
      else if (k == "hash_wait_ms") c.hash_wait_ms = std::stoi(v);
      else if (k == "max_user_metadata_bytes") c.max_user_metadata_bytes = std::stoll(v);
      else if (k == "signed_package_url_ttl") c.signed_package_url_ttl = std::stoi(v);
      else if (k == "refresh_token_reuse_interval") c.refresh_token_reuse_interval = std::stoi(v);
    } catch (const std::exception&) {
      // Replaces the bare std::stoi or std::stoll exception, for text that is no number or does
      // not fit, with one that names the key.
      throw std::runtime_error("invalid value for " + k + ": " + v);
    }
  }
  secret("jwt_secret", c.jwt_secret);
  secret("anon_key", c.anon_key);
  secret("service_key", c.service_key);
  // Has to follow the loop, since the fallback is built from the final bind and port. Trailing
  // slashes are then removed, however many there are, so a path starting with a slash can be
  // appended without doubling it.
  if (c.public_url.empty()) c.public_url = "http://" + c.bind + ":" + std::to_string(c.port);
  while (!c.public_url.empty() && c.public_url.back() == '/') c.public_url.pop_back();
  // The length is counted in bytes after trimming: 31 are refused, 32 pass.
  if (c.jwt_secret.size() < 32) throw std::runtime_error("jwt_secret missing or shorter than 32 characters");
  if (c.anon_key.empty() || c.service_key.empty()) throw std::runtime_error("anon_key and service_key are required");
  if (c.db.empty()) throw std::runtime_error("db (connection string) is required");
  if (c.storage_dir.empty() || c.outbox_dir.empty()) throw std::runtime_error("storage_dir and outbox_dir are required");
  if (c.port < 0 || c.port > 65535) throw std::runtime_error("port out of range");
  // These limits must be at least 1, except max_user_metadata_bytes, which must be at least 2.
  // Sizes are tested after scaling, so max_body_mb=0 arrives as 0 bytes and is refused here.
  if (c.jwt_exp < 1 || c.db_pool < 1 || c.max_connections < 1 || c.max_connections_per_ip < 1 ||
      c.head_timeout_ms < 1 || c.max_body_bytes < 1 || c.max_json_body_bytes < 1 || c.body_memory_bytes < 1 ||
      c.max_password_hashes < 1 || c.max_user_metadata_bytes < 2 || c.signups_per_address < 1 ||
      c.signup_window_s < 1 || c.body_rate_window_ms < 1 || c.max_bodies_per_ip < 1 ||
      c.signin_failures_per_address < 1 || c.signin_failures_per_account < 1 || c.signin_failure_window_s < 1 ||
      c.recoveries_per_address < 1 || c.recovery_mails_per_account < 1 || c.recovery_window_s < 1 ||
      c.signins_per_address < 1 || c.signin_refill_s < 1 || c.hash_waits_per_address < 1 || c.hash_wait_ms < 1)
    throw std::runtime_error("limits must be positive");
  // Unlike the limits above, the settings from here on may be zero; only negative numbers are
  // refused.
  if (c.db_per_caller < 0 || c.db_per_address < 0 || c.db_auth_reserve < 0 || c.body_min_rate < 0)
    throw std::runtime_error("db_per_caller, db_per_address, db_auth_reserve and body_min_rate must not be negative");
  if (c.max_bodies < 0) throw std::runtime_error("max_bodies must not be negative");
  if (c.reply_stall_ms < 0) throw std::runtime_error("reply_stall_ms must not be negative");
  if (c.recovery_mail_interval_s < 0) throw std::runtime_error("recovery_mail_interval_s must not be negative");
  if (c.statement_timeout_ms < 0) throw std::runtime_error("statement_timeout_ms must not be negative");
  if (c.refresh_token_reuse_interval < 0) throw std::runtime_error("refresh_token_reuse_interval must not be negative");
  return c;
}

}  // namespace vrn::gw
