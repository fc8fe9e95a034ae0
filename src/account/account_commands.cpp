// The account commands: who is signed in, sign-in, sign-up, password recovery
// and sign-out. Each body makes at most one call to the backend.
#include "account/account_commands.h"

#include "account/http.h"
#include "account/text.h"
#include "main/command.h"

namespace vrn {
namespace account {

// Tells three cases apart: no stored session, a session the backend accepted, and a session whose
// "me" call failed. The session is loaded here before call_api loads it again, so the e-mail can
// still be shown when that call ends up deleting the file.
OJson account_state() {
  Backend backend = load_backend();
  fs::path path = session_path();
  OJson out;
  out["server"] = true;
  // A file that is missing, cannot be unsealed or has the wrong shape counts as signed out, with
  // no error shown.
  auto s = load_session(path);
  if (!s) {
    out["logged_in"] = false;
    out["email"] = "";
    out["me"] = nullptr;
    out["error"] = nullptr;
    return out;
  }
  auto me = call_api(backend, path, "me", OJson::object());
  if (me) {
    out["logged_in"] = true;
    out["email"] = s->email;
    out["me"] = std::move(me.value());
    out["error"] = nullptr;
  } else {
    // Looked up again because the failed call may have changed the answer. A refresh refused with
    // 400 or 401 removes the file, which gives false; a network failure keeps it, which gives true
    // together with the error text.
    out["logged_in"] = load_session(path).has_value();
    out["email"] = s->email;
    out["me"] = nullptr;
    out["error"] = me.error().message;
  }
  return out;
}

Expected<std::string, std::string> account_login(const Backend& backend, const std::string& email,
                                                 const std::string& password) {
  using R = Expected<std::string, std::string>;
  fs::path path = session_path();
  // The e-mail is trimmed but the password goes exactly as typed, since spaces may belong to it.
  auto reply = post_json(backend.url + "/auth/v1/token?grant_type=password", backend.anon_key, std::nullopt,
                         OJson{{"email", trim_unicode(email)}, {"password", password}});
  if (!reply) return R::fail(reply.error().message);
  auto s = session_from_auth_response(reply.value());
  // A status below 400 is not enough: the reply must also hold both tokens as strings.
  if (!s) return R::fail("resposta inesperada do servidor");
  // Later commands read the session from the file, not from memory, so a session that cannot be
  // stored is a failed sign-in.
  if (auto err = save_session(path, *s)) return R::fail(*err);
  return R::ok(s->email);
}

Expected<std::string, std::string> account_signup(const Backend& backend, const std::string& email,
                                                  const std::string& password) {
  using R = Expected<std::string, std::string>;
  fs::path path = session_path();
  auto reply = post_json(backend.url + "/auth/v1/signup", backend.anon_key, std::nullopt,
                         OJson{{"email", trim_unicode(email)}, {"password", password}});
  if (!reply) return R::fail(reply.error().message);
  auto s = session_from_auth_response(reply.value());
  // Unlike in account_login, a successful reply without both tokens is no error: it is taken as an
  // account awaiting confirmation. Nothing is saved, and a session file already there stays as it
  // was.
  if (!s) return R::ok("Conta criada. Confirme pelo link que enviamos para o seu e-mail e depois entre.");
  if (auto err = save_session(path, *s)) return R::fail(*err);
  return R::ok("Conta criada.");
}

std::optional<std::string> account_recover(const Backend& backend, const std::string& email) {
  auto reply = post_json(backend.url + "/auth/v1/recover", backend.anon_key, std::nullopt,
                         OJson{{"email", trim_unicode(email)}});
  if (!reply) return reply.error().message;
  return std::nullopt;
}

// The access token has to be read before the file is removed. It is sent as stored, without going
// through fresh_session, so signing out never triggers a refresh.
void account_logout(const Backend& backend) {
  fs::path path = session_path();
  if (auto s = load_session(path)) {
    // Best effort: the local session goes whatever the service says.
    (void)post_json(backend.url + "/auth/v1/logout", backend.anon_key, s->access_token, OJson::object());
  }
  // Runs even when load_session found nothing, so a file that exists but cannot be read is cleared
  // too.
  remove_session_file(path);
}

}  // namespace account

// The bodies block on network calls, hence Work::Pool for every entry. The names in each argument
// list must match the ones the body passes to a.str.
std::vector<CommandDef> account_commands() {
  using namespace account;
  std::vector<CommandDef> t;
  t.push_back({"account_state", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext&) { return Outcome::value(account_state()); }});
  t.push_back({"account_login", Mode::Async, Work::Pool,
               {{"email", ArgType::String}, {"password", ArgType::String}},
               [](const Args& a, CallContext&) {
                 Backend b = require_backend();
                 auto r = account_login(b, a.str("email"), a.str("password"));
                 return r ? Outcome::value(Json(r.value())) : Outcome::error(r.error());
               }});
  t.push_back({"account_signup", Mode::Async, Work::Pool,
               {{"email", ArgType::String}, {"password", ArgType::String}},
               [](const Args& a, CallContext&) {
                 Backend b = require_backend();
                 auto r = account_signup(b, a.str("email"), a.str("password"));
                 // The value here is a sentence to display, whereas account_login gives an e-mail
                 // address.
                 return r ? Outcome::value(Json(r.value())) : Outcome::error(r.error());
               }});
  t.push_back({"account_recover", Mode::Async, Work::Pool, {{"email", ArgType::String}},
               [](const Args& a, CallContext&) {
                 Backend b = require_backend();
                 auto err = account_recover(b, a.str("email"));
                 // The test is the reverse of the sign-in one: a held value is the error text, an
                 // empty optional means success.
                 return err ? Outcome::error(*err) : Outcome::null();
               }});
  t.push_back({"account_logout", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext&) {
                 Backend b = require_backend();
                 account_logout(b);
                 return Outcome::null();
               }});
  return t;
}

}  // namespace vrn
