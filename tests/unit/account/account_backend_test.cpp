// The account commands and the session refresh against the real local backend.
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "account/account_commands.h"
#include "account_test_util.h"
#include "platform/process.h"

namespace vrn {
std::vector<CommandDef> account_commands();
}

namespace vrn::test {
namespace {

using account::OJson;

// The table is built once, but each call gets a new dispatcher, so a session passes from one
// command to the next through session.bin in the data folder.
Answer run(const std::string& name, const Json& args = Json::object()) {
  static const auto table = account_commands();
  return call(table, name, args.dump());
}

// Leaves the environment pointing at the local backend with a new account signed in and its
// session saved. The checks are EXPECT because the ASSERT macros return without a value and do not
// compile in a function that returns a string.
std::string signed_up(AccountEnv& env, const std::string& tag, std::string* password_out = nullptr) {
  env.use_local_backend();
  std::string email = unique_email(tag);
  auto a = run("account_signup", {{"email", email}, {"password", "senha-boa-1"}});
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Conta criada.");
  if (password_out) *password_out = "senha-boa-1";
  return email;
}

TEST(account_Commands, SignUpSignInStateAndSignOut) {
  AccountEnv env;
  std::string email = signed_up(env, "fluxo");
  fs::path sp = env.data() / "session.bin";
  ASSERT_TRUE(account::load_session(sp));

  auto st = run("account_state");
  ASSERT_TRUE(st.ok);
  // OJson keeps the keys in the order of the text, which lets the test pin the order of the
  // answer's fields and not just their presence.
  auto ordered = OJson::parse(st.json);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "logged_in", "email", "me", "error"}));
  EXPECT_EQ(ordered["server"], true);
  EXPECT_EQ(ordered["logged_in"], true);
  EXPECT_EQ(ordered["email"], email);
  EXPECT_TRUE(ordered["me"].is_object()) << st.json;
  EXPECT_TRUE(ordered["error"].is_null());

  auto out = run("account_logout");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.json, "null");
  EXPECT_FALSE(fs::exists(sp));

  // Sign-in trims the typed e-mail; the answer is the service's e-mail.
  auto in = run("account_login", {{"email", "  " + email + "\t"}, {"password", "senha-boa-1"}});
  ASSERT_TRUE(in.ok) << in.json;
  EXPECT_EQ(in.value(), email);
  EXPECT_EQ(account::load_session(sp)->email, email);
}

TEST(account_Commands, AuthFailuresInPortuguese) {
  AccountEnv env;
  std::string email = signed_up(env, "falhas");
  fs::path sp = env.data() / "session.bin";
  // Signing up left a session behind; it is removed so that the later check proves the refused
  // sign-in wrote none.
  fs::remove(sp);

  auto wrong = run("account_login", {{"email", email}, {"password", "errada-123"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value(), "e-mail ou senha incorretos");
  EXPECT_FALSE(fs::exists(sp)) << "no file is written on a refused sign-in";

  auto again = run("account_signup", {{"email", email}, {"password", "outra-senha"}});
  EXPECT_EQ(again.value(), "já existe uma conta com este e-mail");

  auto short_pw = run("account_signup", {{"email", unique_email("curta")}, {"password", "123"}});
  EXPECT_EQ(short_pw.value(), "a senha precisa ter pelo menos 6 caracteres");

  // Nobody signed up with this address, yet the command answers plain success, so the answer does
  // not tell whether an account exists.
  auto rec = run("account_recover", {{"email", " " + unique_email("ninguem") + " "}});
  EXPECT_TRUE(rec.ok) << rec.json;
  EXPECT_EQ(rec.json, "null");

  auto missing = run("account_login", {{"email", email}});
  EXPECT_FALSE(missing.ok) << "a missing argument is refused by the dispatcher";
}

TEST(account_Commands, SignedOutAndOffline) {
  AccountEnv env;
  env.use_dead_backend();
  // No session: no request is made, so the dead backend is never noticed.
  auto st = run("account_state");
  EXPECT_EQ(st.json, R"({"server":true,"logged_in":false,"email":"","me":null,"error":null})");
  EXPECT_EQ(run("account_logout").json, "null");

  // A session valid for a while, backend unreachable.
  fs::path sp = env.data() / "session.bin";
  // An hour left is far above the 60-second refresh margin, so the session is used as it is and
  // only the request for the profile fails. That is why the state still says logged in, with a
  // null profile and an error.
  ASSERT_EQ(account::save_session(sp, {"a", "r", account::unix_now() + 3600, "ana@ex.com", "u"}), std::nullopt);
  auto off = run("account_state").value();
  EXPECT_EQ(off["logged_in"], true);
  EXPECT_EQ(off["email"], "ana@ex.com");
  EXPECT_TRUE(off["me"].is_null());
  // rfind with position 0 can match only at the start, so this is a prefix test; the detail inside
  // the parentheses is left open.
  EXPECT_EQ(off["error"].get<std::string>().rfind("sem conexão com o servidor (", 0), 0u) << off;

  // An expiring session whose refresh cannot reach the server stays.
  ASSERT_EQ(account::save_session(sp, {"a", "r", account::unix_now() + 10, "ana@ex.com", "u"}), std::nullopt);
  // Ten seconds left is inside the margin, so a refresh is attempted. Failing to connect is not a
  // refusal, and the saved session has to survive it.
  auto fs_ = account::fresh_session(account::load_backend(), sp);
  ASSERT_FALSE(fs_);
  EXPECT_EQ(fs_.error().rfind("sem conexão com o servidor (", 0), 0u);
  EXPECT_TRUE(account::load_session(sp));

  // Sign-out offline still forgets the session.
  EXPECT_EQ(run("account_logout").json, "null");
  EXPECT_FALSE(fs::exists(sp));
}

// Pins the edge of the refresh margin with a fake clock: a session with 61 seconds left is
// returned untouched, one with 60 is exchanged. The refresh token shows which happened, since it
// changes with each exchange.
TEST(account_Refresh, SixtyOneSecondsUsedAsIsSixtyRefreshed) {
  AccountEnv env;
  std::string email = signed_up(env, "limite");
  auto backend = account::load_backend();
  fs::path sp = env.data() / "session.bin";
  auto stored = *account::load_session(sp);

  // The clock reads stored by reference, so stored has to outlive every call made while this clock
  // is set.
  account::set_clock_for_testing([&] { return stored.expires_at - 61; });
  auto same = account::fresh_session(backend, sp);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same.value().refresh_token, stored.refresh_token);
  EXPECT_EQ(account::load_session(sp)->refresh_token, stored.refresh_token);

  account::set_clock_for_testing([&] { return stored.expires_at - 60; });
  auto fresh = account::fresh_session(backend, sp);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh.value().refresh_token, stored.refresh_token);
  EXPECT_EQ(fresh.value().email, email);
  // Read back from disk, because the rotated token must be saved as well as returned; the old one
  // can't be relied on for the next refresh.
  auto now_stored = *account::load_session(sp);
  EXPECT_EQ(now_stored.refresh_token, fresh.value().refresh_token);
  // The fake time is expires_at - 60, so the new session must last more than 60 seconds from then.
  // With an old expiry of 1000 the clock stands at 940 and the new expiry must exceed 1000;
  // otherwise the session would be due for refresh again at once.
  EXPECT_GT(now_stored.expires_at, stored.expires_at - 60 + 60);

  // call_api uses the refreshed token.
  account::set_clock_for_testing({});
  auto me = account::call_api(backend, sp, "me", OJson::object());
  EXPECT_TRUE(me) << me.error().message;
}

TEST(account_Refresh, RefusedRefreshDeletesTheSession) {
  AccountEnv env;
  signed_up(env, "recusa");
  fs::path sp = env.data() / "session.bin";
  auto s = *account::load_session(sp);
  // A token the server does not know, on a session already expired, forces a refresh that is
  // refused. Unlike a lost connection, a refusal deletes the file.
  s.refresh_token = "nao-existe";
  s.expires_at = account::unix_now();  // expired
  ASSERT_EQ(account::save_session(sp, s), std::nullopt);

  auto st = run("account_state").value();
  EXPECT_EQ(st["logged_in"], false);
  EXPECT_EQ(st["error"], "sua sessão expirou; entre de novo");
  // The e-mail is still reported although the session is gone.
  EXPECT_EQ(st["email"], s.email);
  EXPECT_FALSE(fs::exists(sp));

  // The first refusal deleted the file, so the same bad session is saved again to see how call_api
  // reports it.
  ASSERT_EQ(account::save_session(sp, s), std::nullopt);
  auto r = account::call_api(account::load_backend(), sp, "me", OJson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_session");
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, "sua sessão expirou; entre de novo");
  EXPECT_FALSE(fs::exists(sp));
}

// Refresh tokens rotate: without one refresh at a time, the losers of this
// race would be refused and delete the winner's session.
TEST(account_Refresh, ConcurrentRefreshesKeepTheUserSignedIn) {
  AccountEnv env;
  signed_up(env, "corrida");
  fs::path sp = env.data() / "session.bin";
  auto s = *account::load_session(sp);
  // Five seconds left is inside the margin, so the saved session is due for refresh when the
  // threads start.
  s.expires_at = account::unix_now() + 5;
  ASSERT_EQ(account::save_session(sp, s), std::nullopt);
  auto backend = account::load_backend();

  std::vector<std::thread> threads;
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. They are read after the joins.
  std::vector<std::string> errors(6);
  for (size_t i = 0; i < errors.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = account::fresh_session(backend, sp);
      if (!r) errors[i] = r.error();
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto after = account::load_session(sp);
  ASSERT_TRUE(after);
  // A changed token shows a refresh really took place, and the call below shows that the token
  // left on disk still works.
  EXPECT_NE(after->refresh_token, s.refresh_token);
  EXPECT_TRUE(account::call_api(backend, sp, "me", OJson::object()));
}

// The port in the address stays zero, so the kernel picks an unused one; getsockname then tells
// which. Closing the socket frees it for the gateway to bind.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The same database behind a second gateway that wants e-mails confirmed.
TEST(account_Commands, SignUpThatNeedsConfirmation) {
  auto envf = backend_env();
  uint16_t port = free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string err;
  platform::SpawnOptions opt;
  opt.pipe_stdout = false;
  opt.stderr_mode = platform::SpawnOptions::Stderr::Discard;
  // The overrides sit on top of the configuration the main gateway uses, changing the port, the
  // public address that goes with it, and the confirmation rule.
  auto child = platform::spawn({envf["VRN_BACKEND_GATEWAY"], "serve", "--config", envf["VRN_BACKEND_GATEWAY_CONFIG"],
                                "--set", "port=" + std::to_string(port), "--set", "public_url=" + url, "--set",
                                "confirm_email=1"},
                               opt, &err);
  ASSERT_TRUE(child) << err;
  bool up = false;
  // The gateway needs time before it listens. Up to 100 tries with 100 ms between them give it
  // about ten seconds, plus the time the requests take.
  for (int i = 0; i < 100 && !up; ++i) {
    account::HttpRequest h;
    h.url = url + "/auth/v1/health";
    h.headers = {{"apikey", envf["VRN_BACKEND_ANON_KEY"]}};
    auto r = account::http_send(h);
    up = r && r.value().status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up);

  AccountEnv env;
  env.use_backend(url, envf["VRN_BACKEND_ANON_KEY"]);
  std::string email = unique_email("confirma");
  auto a = run("account_signup", {{"email", email}, {"password", "senha-boa-1"}});
  EXPECT_EQ(a.value(), "Conta criada. Confirme pelo link que enviamos para o seu e-mail e depois entre.");
  // The account exists but the server gave no session, so there is nothing to save.
  EXPECT_FALSE(fs::exists(env.data() / "session.bin"));
  auto in = run("account_login", {{"email", email}, {"password", "senha-boa-1"}});
  EXPECT_EQ(in.value(), "confirme seu e-mail (veja a caixa de entrada) antes de entrar");
  child->kill();
  // Waiting after the kill reaps the child, so it does not stay behind as a zombie.
  child->wait();
}

}  // namespace
}  // namespace vrn::test
