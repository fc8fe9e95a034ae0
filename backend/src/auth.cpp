// /auth/v1: accounts with e-mail and password, sessions with rotating refresh
// tokens, confirmation and recovery links delivered to the outbox folder.
#include "gateway.h"
#include "util.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace vrn::gw {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* kUserJson = R"SQL(json_build_object(
  'id', u.id, 'aud', 'authenticated', 'role', 'authenticated', 'email', u.email,
  'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.email_confirmed_at, 'phone', '',
  'confirmation_sent_at', u.confirmation_sent_at, 'recovery_sent_at', u.recovery_sent_at,
  'last_sign_in_at', u.last_sign_in_at, 'app_metadata', u.raw_app_meta_data,
  'user_metadata', u.raw_user_meta_data, 'identities', '[]'::json,
  'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', false)::text)SQL";

HttpError auth_error(int status, const std::string& code, const std::string& msg) {
  return error_in_style(Style::auth, status, code, msg);
}

json body_object(const Request& req) {
  json j = req.body.empty() ? json::object() : parse_json_body(req.body);
  if (!j.is_object()) throw auth_error(400, "bad_json", "Could not parse request body as JSON");
  return j;
}

std::string string_member(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Checks an address's shape. Its one normal form (NFC, lower case by Unicode's rules) is
// given by the database, auth.normalise_email(), wherever an address is stored or looked up,
// so "Élodie@..." and "élodie@..." are one account.
std::string checked_email(const std::string& raw) {
  std::string e = trim(raw);
  auto at = e.find('@');
  bool ok = e.size() >= 3 && e.size() <= 254 && at != std::string::npos && at > 0 && at == e.rfind('@') &&
            e.find('.', at) != std::string::npos && e.back() != '.' && e.find_first_of(" \t\r\n<>()[],;:\"\\") == std::string::npos &&
            utf8_length(e) > 0;
  if (!ok) throw auth_error(400, "validation_failed", "Unable to validate email address: invalid format");
  return e;
}

void check_password(const std::string& pw) {
  long n = utf8_length(pw);
  if (n < 6) {
    HttpError e = auth_error(422, "weak_password", "Password should be at least 6 characters.");
    e.body["weak_password"] = {{"reasons", json::array({"length"})}};
    throw e;
  }
  if (pw.size() > 1024) throw auth_error(422, "validation_failed", "Password is too long");
}

HttpError too_many(const std::string& message, int retry_after) {
  HttpError e = auth_error(429, "over_request_rate_limit", message);
  e.headers.emplace_back("Retry-After", std::to_string(retry_after));
  return e;
}

// Each hash takes 64 MiB for its run: the gate bounds how many run at once, the rest wait
// their turn, which comes to each client address in rotation. Only a few of one address wait,
// the others are refused at once; one that would not be hashed within the gate's bound is
// answered at once instead of holding its connection, and one whose client has gone leaves
// unhashed.
void take_turn(const App& app, const Gate::Pass& pass) {
  switch (pass.refused()) {
    case Gate::Refusal::none:
      return;
    case Gate::Refusal::key_busy:
      throw too_many("Muitas senhas deste endereço esperando a vez. Tente de novo em instantes.", 1);
    case Gate::Refusal::too_long:
    case Gate::Refusal::left:
      break;
  }
  HttpError e =
      auth_error(503, "request_timeout", "Muitas senhas na fila para conferir. Tente de novo em instantes.");
  e.headers.emplace_back("Retry-After", std::to_string(std::max(1, app.cfg.hash_wait_ms / 1000)));
  throw e;
}

std::string hash_password(App& app, const std::string& pw, const std::string& address) {
  Gate::Pass pass(app.hashes, address);
  take_turn(app, pass);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, pw.data(), pw.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("out of memory while hashing a password");
  return out;
}

bool verify_password(App& app, const std::string& hash, const std::string& pw, const std::string& address) {
  if (hash.empty()) return false;
  Gate::Pass pass(app.hashes, address);
  take_turn(app, pass);
  return crypto_pwhash_str_verify(hash.c_str(), pw.data(), pw.size()) == 0;
}

// Checking a password for an unknown address costs as much as for a known one.
const std::string& dummy_hash(App& app) {
  static std::once_flag once;
  static std::string h;
  std::call_once(once, [&] { h = hash_password(app, random_token(16), ""); });
  return h;
}

// User metadata travels in every access token: a large one would make each later request
// too large for the server to take.
void check_metadata_size(const App& app, const json& data) {
  if (static_cast<long long>(data.dump().size()) > app.cfg.max_user_metadata_bytes)
    throw auth_error(422, "validation_failed",
                     "User metadata is too large (at most " + std::to_string(app.cfg.max_user_metadata_bytes) +
                         " bytes)");
}

struct SessionReply {
  json body;
};

// A new access token and refresh token for the user, in a session (new or given).
json issue_session(App& app, Tx& tx, const std::string& user_id, std::string session_id) {
  if (session_id.empty()) {
    auto s = tx.exec("INSERT INTO auth.sessions (user_id) VALUES ($1) RETURNING id", {user_id});
    session_id = s.get(0, 0);
  }
  auto u = tx.exec(std::string("SELECT u.email, u.raw_app_meta_data::text, u.raw_user_meta_data::text, ") + kUserJson +
                       " FROM auth.users u WHERE u.id = $1",
                   {user_id});
  std::string refresh = random_token(32);
  tx.exec("INSERT INTO auth.refresh_tokens (token_hash, user_id, session_id) VALUES ($1, $2, $3)",
          {sha256_hex(refresh), user_id, session_id});
  std::int64_t expires_at = 0;
  std::string access = app.mint_access_token(user_id, u.get(0, 0), session_id, json::parse(u.get(0, 1)),
                                             json::parse(u.get(0, 2)), expires_at);
  return json{{"access_token", access},
              {"token_type", "bearer"},
              {"expires_in", app.cfg.jwt_exp},
              {"expires_at", expires_at},
              {"refresh_token", refresh},
              {"user", json::parse(u.get(0, 3))}};
}

void write_mail(const App& app, const std::string& to, const std::string& subject, const std::string& text) {
  std::string base = std::to_string(unix_now()) + "-" + random_token(6);
  std::string tmp = "." + base + ".tmp", dst = base + ".eml";
  std::string mail = "From: Varnotto <nao-responda@varnotto.local>\r\nTo: " + to + "\r\nSubject: " + subject +
                     "\r\nDate: " + iso8601_utc(unix_now()) +
                     "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
  int fd = app.outbox.open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < mail.size();) {
    ssize_t n = ::write(fd, mail.data() + done, mail.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (!written || ::renameat(app.outbox.fd(), tmp.c_str(), app.outbox.fd(), dst.c_str()) != 0) {
    app.outbox.remove(tmp);
    throw std::runtime_error("could not write to the outbox");
  }
}

std::string verify_link(const App& app, const std::string& token, const std::string& type) {
  std::string link = app.cfg.public_url + "/auth/v1/verify?token=" + url_encode_component(token) + "&type=" + type;
  if (!app.cfg.site_url.empty()) link += "&redirect_to=" + url_encode_component(app.cfg.site_url);
  return link;
}

void send_confirmation(const App& app, const std::string& email, const std::string& token) {
  write_mail(app, email, "Confirme seu e-mail",
             "Oi!\r\n\r\nPara ativar sua conta Varnotto, abra o link:\r\n" + verify_link(app, token, "signup") +
                 "\r\n\r\nSe não foi você, ignore esta mensagem.");
}

void send_recovery(const App& app, const std::string& email, const std::string& token) {
  write_mail(app, email, "Redefina sua senha",
             "Oi!\r\n\r\nPara criar uma senha nova, abra o link (vale por 1 hora):\r\n" +
                 verify_link(app, token, "recovery") + "\r\n\r\nSe não foi você, ignore esta mensagem.");
}

Response signup(App& app, const Request& req) {
  json b = body_object(req);
  std::string email = checked_email(string_member(b, "email"));
  std::string password = string_member(b, "password");
  check_password(password);
  json data = b.contains("data") && b["data"].is_object() ? b["data"] : json::object();
  check_metadata_size(app, data);
  // Accounts are free and instant: one address makes only so many, however many it is refused.
  int retry_after = 0;
  if (!app.signups.take(req.client_address, retry_after))
    throw too_many("Muitos cadastros feitos deste endereço. Tente de novo mais tarde.", retry_after);
  std::string hash = hash_password(app, password, req.client_address);
  std::string confirm_token;
  json reply;
  auto lease = app.pool.acquire(Pool::Use::auth);
  try {
    Tx tx(*lease, "auth_admin", "{}");
    auto found = tx.exec("SELECT id, email_confirmed_at IS NOT NULL, coalesce(encrypted_password, '') "
                         "FROM auth.users WHERE lower(email) = auth.normalise_email($1) FOR UPDATE",
                         {email});
    if (found.rows() && found.get(0, 1) == "t") throw auth_error(422, "user_already_exists", "User already registered");
    std::string user_id;
    if (found.rows()) {
      user_id = found.get(0, 0);  // registered but never confirmed
      if (app.cfg.confirm_email) {
        // Whoever signed up first must not keep an address they cannot read: each sign-up
        // sets the password and data the new link confirms, and the old link stops working.
        tx.exec("UPDATE auth.users SET encrypted_password = $2, raw_user_meta_data = $3::jsonb, updated_at = now() "
                "WHERE id = $1",
                {user_id, hash, data.dump()});
      } else {
        // Registered while links were required, and links are off now: signing in here would
        // skip both the link and the password, so only the account's own password finishes it.
        if (!verify_password(app, found.get(0, 2), password, req.client_address))
          throw auth_error(422, "user_already_exists", "User already registered");
        tx.exec("UPDATE auth.users SET email_confirmed_at = now(), confirmation_token_hash = NULL, "
                "updated_at = now() WHERE id = $1",
                {user_id});
      }
    } else {
      auto ins = tx.exec(
          "INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data) "
          "VALUES (auth.normalise_email($1), $2, CASE WHEN $3 THEN NULL ELSE now() END, $4::jsonb) RETURNING id",
          {email, hash, app.cfg.confirm_email ? "true" : "false", data.dump()});
      user_id = ins.get(0, 0);
    }
    if (app.cfg.confirm_email) {
      confirm_token = random_token(32);
      tx.exec("UPDATE auth.users SET confirmation_token_hash = $2, confirmation_sent_at = now(), updated_at = now() "
              "WHERE id = $1",
              {user_id, sha256_hex(confirm_token)});
      reply = json::parse(tx.exec(std::string("SELECT ") + kUserJson + " FROM auth.users u WHERE u.id = $1", {user_id})
                              .get(0, 0));
    } else {
      tx.exec("UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1", {user_id});
      reply = issue_session(app, tx, user_id, "");
    }
    tx.commit();
  } catch (const DbError& e) {
    if (e.sqlstate == "23505") throw auth_error(422, "user_already_exists", "User already registered");
    throw;
  }
  if (!confirm_token.empty()) send_confirmation(app, reply.value("email", email), confirm_token);
  return Response::json(200, reply);
}

Response password_grant(App& app, const Request& req) {
  json b = body_object(req);
  std::string email = trim(string_member(b, "email"));
  std::string password = string_member(b, "password");
  if (email.empty() || password.empty()) throw auth_error(400, "validation_failed", "missing email or phone");
  if (utf8_length(email) < 0) throw auth_error(400, "invalid_credentials", "Invalid login credentials");
  // Every attempt takes from the address's bucket of sign-ins, right password or not: a right one
  // costs a hash as a wrong one does. Each attempt also counts as a failure from the start, so
  // that a flood of them at once stops at the limit too; the ones whose password turns out right
  // are taken back. An address past either is refused before the database or the hash is touched.
  const std::string& address = req.client_address;
  int retry_after = 0;
  if (!app.signins.take(address, retry_after))
    throw too_many("Muitas entradas com senha feitas deste endereço. Tente de novo em alguns minutos.", retry_after);
  if (!app.failed_signins_per_address.take(address, retry_after))
    throw too_many("Muitas tentativas de entrar com senha errada deste endereço. Tente de novo mais tarde.",
                            retry_after);
  // The stored hash is read on a connection given back before the password is checked: a
  // flood of sign-ins waiting for their turn to hash must not hold the pooled connections
  // that every other request needs.
  std::string user_id, hash, account;
  bool confirmed = false;
  try {
    auto lease = app.pool.acquire(Pool::Use::auth);
    Result u = lease->exec_in_tx("auth_admin", "{}", true,
                                 "SELECT n.email, u.id, coalesce(u.encrypted_password, ''), "
                                 "u.email_confirmed_at IS NOT NULL "
                                 "FROM (SELECT auth.normalise_email($1) AS email) n "
                                 "LEFT JOIN auth.users u ON lower(u.email) = n.email",
                                 {email});
    if (u.rows()) {
      account = u.get(0, 0);
      if (!u.is_null(0, 1)) {
        user_id = u.get(0, 1);
        hash = u.get(0, 2);
        confirmed = u.get(0, 3) == "t";
      }
    }
  } catch (...) {
    // Never got as far as a password: no failure of the address (the database may be down, and
    // its owner's retries must not lock the address out once it is back; or its client is gone).
    app.failed_signins_per_address.give_back(address);
    throw;
  }
  // An address with no account is limited alike: the answer must not tell which ones have one.
  // The account's failures count for each client address apart: no one else's wrong passwords
  // refuse it to its owner's address.
  if (!app.failed_signins_per_account.take(account, retry_after, address))
    throw too_many("Muitas tentativas de entrar nesta conta com senha errada. Tente de novo mais tarde.",
                            retry_after);
  auto not_a_failure = [&] {
    app.failed_signins_per_address.give_back(address);
    app.failed_signins_per_account.give_back(account, address);
  };
  bool right = false;
  try {
    right = verify_password(app, user_id.empty() ? dummy_hash(app) : hash, password, address);
  } catch (const HttpError&) {
    not_a_failure();  // turned away before its turn to hash: no password was checked
    throw;
  }
  if (!right || user_id.empty()) throw auth_error(400, "invalid_credentials", "Invalid login credentials");
  not_a_failure();
  if (!confirmed) throw auth_error(400, "email_not_confirmed", "Email not confirmed");
  auto lease = app.pool.acquire(Pool::Use::auth);
  Tx tx(*lease, "auth_admin", "{}");
  // Only the password just checked signs in: one changed meanwhile does not.
  if (!tx.exec("UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1 AND encrypted_password = $2 "
               "AND email_confirmed_at IS NOT NULL RETURNING id",
               {user_id, hash})
           .rows())
    throw auth_error(400, "invalid_credentials", "Invalid login credentials");
  json reply = issue_session(app, tx, user_id, "");
  tx.commit();
  return Response::json(200, reply);
}

Response refresh_grant(App& app, const Request& req) {
  json b = body_object(req);
  std::string token = string_member(b, "refresh_token");
  if (token.empty()) throw auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  auto lease = app.pool.acquire(Pool::Use::auth);
  Tx tx(*lease, "auth_admin", "{}");
  // The row lock makes two refreshes with one token take turns: the second sees it used. A client
  // that refreshed twice at once (or lost the first answer) may still use it within the reuse
  // interval and gets a token of its own in the same session; later the used token is refused.
  auto rt = tx.exec("SELECT id, user_id, session_id, revoked, "
                    "updated_at > clock_timestamp() - make_interval(secs => $2::double precision) "
                    "FROM auth.refresh_tokens WHERE token_hash = $1 FOR UPDATE",
                    {sha256_hex(token), std::to_string(app.cfg.refresh_token_reuse_interval)});
  if (!rt.rows()) throw auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  if (rt.get(0, 3) == "t") {
    if (rt.get(0, 4) != "t") throw auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  } else {
    tx.exec("UPDATE auth.refresh_tokens SET revoked = true, updated_at = now() WHERE id = $1", {rt.get(0, 0)});
  }
  json reply = issue_session(app, tx, rt.get(0, 1), rt.get(0, 2));
  tx.commit();
  return Response::json(200, reply);
}

// How long a recovery request takes must not tell whether its address has an account: both
// run the same statement, neither waits for the disk, and the answer comes no sooner than
// this after the request, which covers the rest (the mail written for one of them).
constexpr auto kRecoverAnswerAfter = std::chrono::milliseconds(50);

// Mails to one account are bounded: one per interval, and a few per window. A request past
// them is answered as any other (the answer tells nothing of the account) but sends nothing,
// and leaves the link already sent valid until it is used or expires.
bool recovery_mail_due(App& app, const std::string& account) {
  int retry_after = 0;
  if (!app.recovery_mail_interval.take(account, retry_after)) return false;
  if (app.recovery_mails.take(account, retry_after)) return true;
  app.recovery_mail_interval.give_back(account);
  return false;
}

// A mail that was due but never went (the database failed first) is not counted: the owner's
// next request sends it.
void recovery_mail_not_sent(App& app, const std::string& account) {
  app.recovery_mail_interval.give_back(account);
  app.recovery_mails.give_back(account);
}

Response recover(App& app, const Request& req) {
  auto started = std::chrono::steady_clock::now();
  json b = body_object(req);
  std::string email = checked_email(string_member(b, "email"));
  int retry_after = 0;
  if (!app.recoveries.take(req.client_address, retry_after))
    throw too_many("Muitos pedidos de nova senha feitos deste endereço. Tente de novo mais tarde.", retry_after);
  std::string token = random_token(32), account, to;
  bool due = false;
  try {
    {
      auto lease = app.pool.acquire(Pool::Use::auth);
      Tx tx(*lease, "auth_admin", "{}");
      // A token lost with a crash costs its owner another request; waiting for the flush would
      // cost a known address a wait an unknown one, which writes nothing, never has.
      tx.exec("SET LOCAL synchronous_commit = off");
      account = tx.exec("SELECT auth.normalise_email($1)", {email}).get(0, 0);
      due = recovery_mail_due(app, account);
      // Every request runs the same statements, due or not, known or not.
      auto u = tx.exec("UPDATE auth.users SET recovery_token_hash = $2, recovery_sent_at = now(), updated_at = now() "
                       "WHERE lower(email) = $1 AND $3 RETURNING email",
                       {account, sha256_hex(token), due ? "true" : "false"});
      if (u.rows()) to = u.get(0, 0);
      tx.commit();
    }
    // The same answer whether or not the address has an account, and whether or not it was mailed.
    if (!to.empty()) send_recovery(app, to, token);
  } catch (...) {
    if (due) recovery_mail_not_sent(app, account);
    throw;
  }
  std::this_thread::sleep_until(started + kRecoverAnswerAfter);
  return Response::json(200, json::object());
}

Response verify(App& app, const Request& req) {
  std::string type, token, redirect;
  if (req.method == "GET") {
    if (auto v = req.query_value("type")) type = *v;
    if (auto v = req.query_value("token")) token = *v;
    if (auto v = req.query_value("redirect_to")) redirect = *v;
  } else if (req.method == "POST") {
    json b = body_object(req);
    type = string_member(b, "type");
    token = string_member(b, "token_hash");
    if (token.empty()) token = string_member(b, "token");
  } else {
    throw auth_error(405, "method_not_allowed", "Method not allowed");
  }
  // Only addresses under the configured site are redirect targets.
  std::string target = app.cfg.site_url;
  const std::string& site = app.cfg.site_url;
  // A line break cannot be written into the Location header: such an address is never taken.
  if (!redirect.empty() && !site.empty() && redirect.rfind(site, 0) == 0 &&
      redirect.find_first_of("\r\n") == std::string::npos &&
      (redirect.size() == site.size() || site.back() == '/' || std::string("/?#").find(redirect[site.size()]) != std::string::npos))
    target = redirect;
  if (req.method != "GET") target.clear();

  json session;
  try {
    std::string column;
    if (type == "signup" || type == "email") column = "confirmation";
    else if (type == "recovery") column = "recovery";
    else throw auth_error(400, "validation_failed", "Verify requires a verification type");
    if (token.empty()) throw auth_error(403, "otp_expired", "Token has expired or is invalid");
    auto lease = app.pool.acquire(Pool::Use::auth);
    Tx tx(*lease, "auth_admin", "{}");
    auto u = tx.exec("SELECT id, email FROM auth.users WHERE " + column + "_token_hash = $1 AND " + column +
                         "_sent_at > now() - interval '1 day' FOR UPDATE",
                     {sha256_hex(token)});
    if (!u.rows() || (column == "recovery" &&
                      tx.exec("SELECT 1 FROM auth.users WHERE id = $1 AND recovery_sent_at > now() - interval '1 hour'",
                              {u.get(0, 0)})
                              .rows() == 0))
      throw auth_error(403, "otp_expired", "Token has expired or is invalid");
    tx.exec("UPDATE auth.users SET " + column +
                "_token_hash = NULL, email_confirmed_at = coalesce(email_confirmed_at, now()), "
                "last_sign_in_at = now(), updated_at = now() WHERE id = $1",
            {u.get(0, 0)});
    session = issue_session(app, tx, u.get(0, 0), "");
    tx.commit();
    // The owner has shown the mailbox is theirs: the account's failures and changes, from any
    // address, no longer stand between them and the password they set now.
    if (column == "recovery") {
      app.failed_signins_per_account.clear(u.get(0, 1));
      app.password_changes.clear(u.get(0, 1));
    }
  } catch (const HttpError& e) {
    if (target.empty()) throw;
    Response r = Response::empty(303);
    r.with("Location", target + "#error=access_denied&error_code=" +
                           url_encode_component(e.body.value("error_code", "")) +
                           "&error_description=" + url_encode_component(e.body.value("msg", "")));
    return r;
  }
  if (target.empty()) return Response::json(200, session);
  Response r = Response::empty(303);
  r.with("Location", target + "#access_token=" + session["access_token"].get<std::string>() +
                         "&expires_at=" + std::to_string(session["expires_at"].get<std::int64_t>()) +
                         "&expires_in=" + std::to_string(app.cfg.jwt_exp) +
                         "&refresh_token=" + session["refresh_token"].get<std::string>() +
                         "&token_type=bearer&type=" + type);
  return r;
}

Caller signed_in(App& app, const Request& req) {
  Caller c = app.caller(req, Style::auth);
  if (c.user_id.empty()) throw auth_error(403, "no_authorization", "This endpoint requires a valid Bearer token");
  return c;
}

Response get_user(App& app, const Request& req) {
  Caller c = signed_in(app, req);
  auto lease = app.pool.acquire(Pool::Use::auth);
  Tx tx(*lease, "auth_admin", "{}");
  auto u = tx.exec(std::string("SELECT ") + kUserJson + " FROM auth.users u WHERE u.id = $1", {c.user_id});
  if (!u.rows()) throw auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
  tx.commit();
  return Response::raw_json(200, u.get(0, 0));
}

Response update_user(App& app, const Request& req) {
  Caller c = signed_in(app, req);
  json b = body_object(req);
  if (b.contains("email") || b.contains("phone"))
    throw auth_error(422, "validation_failed", "Changing the e-mail address is not available");
  std::optional<std::string> hash;
  json data = b.contains("data") && b["data"].is_object() ? b["data"] : json();
  if (data.is_object()) check_metadata_size(app, data);
  if (b.contains("password")) {
    std::string pw = b["password"].is_string() ? b["password"].get<std::string>() : "";
    check_password(pw);
    // A change takes a password hash as a sign-in does: it takes from the address's bucket of
    // sign-ins, and the account's changes from one address are bounded as its failed sign-ins
    // are. Past either, it is refused before hashing. It checks no password, so it is no failed
    // sign-in: one user changing a password never keeps the other accounts of an address, nor
    // its own, from signing in.
    const std::string& address = req.client_address;
    const std::string account = c.email.empty() ? "user:" + c.user_id : c.email;
    int retry_after = 0;
    if (!app.signins.take(address, retry_after))
      throw too_many("Muitas trocas de senha feitas deste endereço. Tente de novo em alguns minutos.", retry_after);
    if (!app.password_changes.take(account, retry_after, address))
      throw too_many("Muitas trocas de senha nesta conta. Tente de novo mais tarde.", retry_after);
    try {
      hash = hash_password(app, pw, address);
    } catch (const HttpError&) {
      // Turned away before its turn to hash: nothing was changed, and it counts as no change.
      app.password_changes.give_back(account, address);
      throw;
    }
  }
  auto lease = app.pool.acquire(Pool::Use::auth);
  Tx tx(*lease, "auth_admin", "{}");
  if (data.is_object()) {
    // The data is merged key by key into what the account has: the sum must fit too.
    auto cur = tx.exec("SELECT raw_user_meta_data::text FROM auth.users WHERE id = $1 FOR UPDATE", {c.user_id});
    if (cur.rows()) {
      json merged = json::parse(cur.get(0, 0));
      for (const auto& [k, v] : data.items()) merged[k] = v;
      check_metadata_size(app, merged);
    }
  }
  auto u = tx.exec(std::string("UPDATE auth.users u SET encrypted_password = coalesce($2, encrypted_password), "
                               "raw_user_meta_data = raw_user_meta_data || coalesce($3::jsonb, '{}'), "
                               "updated_at = now() WHERE u.id = $1 RETURNING ") +
                       kUserJson,
                   {c.user_id, hash, data.is_null() ? Param() : Param(data.dump())});
  if (!u.rows()) throw auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
  tx.commit();
  return Response::raw_json(200, u.get(0, 0));
}

Response logout(App& app, const Request& req) {
  Caller c = signed_in(app, req);
  std::string scope = req.query_value("scope") ? *req.query_value("scope") : "global";
  const std::string& session_id = c.session_id;
  auto lease = app.pool.acquire(Pool::Use::auth);
  Tx tx(*lease, "auth_admin", "{}");
  if (scope == "local") {
    tx.exec("DELETE FROM auth.sessions WHERE id::text = $1 AND user_id = $2", {session_id, c.user_id});
  } else if (scope == "others") {
    tx.exec("DELETE FROM auth.sessions WHERE id::text <> $1 AND user_id = $2", {session_id, c.user_id});
  } else {
    tx.exec("DELETE FROM auth.sessions WHERE user_id = $1", {c.user_id});
  }
  tx.commit();
  return Response::empty(204);
}

}  // namespace

Response handle_auth(App& app, const Request& req, const std::string& sub) {
  // Mail links are opened in a browser, without headers: their token is the credential.
  if (!(sub == "verify" && req.method == "GET")) app.require_apikey(req);
  try {
    if (sub == "health" && req.method == "GET")
      return Response::json(200, {{"name", "GoTrue"}, {"version", "vrn-gateway"},
                                  {"description", "Varnotto accounts"}});
    if (sub == "settings" && req.method == "GET")
      return Response::json(200, {{"external", {{"email", true}}},
                                  {"disable_signup", false},
                                  {"mailer_autoconfirm", !app.cfg.confirm_email}});
    if (sub == "signup" && req.method == "POST") return signup(app, req);
    if (sub == "token" && req.method == "POST") {
      const std::string* g = req.query_value("grant_type");
      if (g && *g == "password") return password_grant(app, req);
      if (g && *g == "refresh_token") return refresh_grant(app, req);
      throw auth_error(400, "validation_failed", "unsupported_grant_type");
    }
    if (sub == "recover" && req.method == "POST") return recover(app, req);
    if (sub == "verify") return verify(app, req);
    if (sub == "user" && req.method == "GET") return get_user(app, req);
    if (sub == "user" && req.method == "PUT") return update_user(app, req);
    if (sub == "logout" && req.method == "POST") return logout(app, req);
  } catch (const DbError& e) {
    if (e.unavailable()) throw database_unavailable(Style::auth, e);
    throw auth_error(500, "unexpected_failure", e.what());
  }
  throw auth_error(404, "not_found", "Not found");
}

}  // namespace vrn::gw
