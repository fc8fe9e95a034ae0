// The gateway under floods spread over several client addresses, against the running
// backend (fixture "backend"): wrong passwords sent again and again, free accounts of a few
// addresses running slow statements, and names the catalogue lacks asked for meanwhile.
// Each attack runs against a gateway of its own (another process, or one in this process
// when the test must see who waits where), with small limits; the attackers send from
// 127.0.0.2 onward, and the assertions are what a client of another address sees.
#include "client.h"
#include "config.h"
#include "db.h"
#include "gateway.h"
#include "http.h"
#include "util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace vrn::test;
using nlohmann::json;

namespace {

const Env& env() { return Env::get(); }

std::string app_name(const std::string& tag) {
  return "vrn-" + tag + "-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(6));
}

Reply sign_in_from(const std::string& url, const std::string& from, const std::string& email,
                   const std::string& password) {
  auto h = key_only();
  h.push_back("Content-Type: application/json");
  Call c{"POST", url + "/auth/v1/token?grant_type=password", h,
         json{{"email", email}, {"password", password}}.dump(), true};
  c.from = from;
  c.timeout_s = 120;
  return send(c);
}

// A gateway in this process, for tests that must see who waits where.
std::unique_ptr<vrn::gw::App> app_with(std::map<std::string, std::string> sets) {
  return std::make_unique<vrn::gw::App>(vrn::gw::load_config(env().var("VRN_BACKEND_GATEWAY_CONFIG"), sets));
}

vrn::gw::Request request_from(const std::string& from, const std::string& method, const std::string& path,
                              const std::string& bearer, const std::string& body = "",
                              std::vector<std::pair<std::string, std::string>> query = {}) {
  vrn::gw::Request r;
  r.method = method;
  r.path = path;
  r.query = std::move(query);
  r.headers = {{"apikey", env().anon}, {"authorization", "Bearer " + bearer}, {"content-type", "application/json"}};
  r.client_address = from;
  r.body = body;
  return r;
}

std::string to_lower(std::string s) { return vrn::gw::to_lower_ascii(std::move(s)); }

// The gateway's server and its services in this process, with the fixture's configuration and
// the given settings, as the gateway's own start builds them.
struct ServedHere {
  std::unique_ptr<vrn::gw::App> app;
  std::unique_ptr<vrn::gw::Server> server;
  std::string url;
  explicit ServedHere(std::map<std::string, std::string> sets) : app(app_with(std::move(sets))) {
    vrn::gw::App* a = app.get();
    server = std::make_unique<vrn::gw::Server>(
        "127.0.0.1", 0, vrn::gw::server_limits(a->cfg),
        [a](const vrn::gw::Request& r) { return vrn::gw::plan_body(*a, r); },
        [a](const vrn::gw::Request& r) { return vrn::gw::route(*a, r); });
    server->start();
    url = "http://127.0.0.1:" + std::to_string(server->port());
  }
};

vrn::gw::Request slow_read_from(const std::string& from, const User& u) {
  return request_from(from, "GET", "/rest/v1/suggestions", u.access, "",
                      {{"select", "id"}, {"message", "match." + kSlowPattern}});
}

// A gateway with five pooled connections for general use, one caller holding at most one;
// an address alone may hold three. Its statements run as long as they take.
struct FiveConnections {
  std::string app = app_name("cinco");
  ExtraGateway gw{{"db_pool=6", "db_auth_reserve=1", "db_per_caller=1", "statement_timeout_ms=120000",
                   "db=" + db_conninfo(app)}};
  vrn::gw::Conn db{db_conninfo()};
  int running() { return active_statements(db, app); }
};

// An account made from an address, whose own suggestion makes the slow read slow.
User slow_account_from(const std::string& url, const std::string& from, const std::string& tag) {
  User u = account_from(url, from, tag);
  auto h = as_user(u);
  h.push_back("Content-Type: application/json");
  Call c{"POST", url + "/rest/v1/suggestions", h, json{{"kind", "ideia"}, {"message", kSlowText}}.dump(), true};
  c.from = from;
  Reply r = send(c);
  if (r.status != 201) throw std::runtime_error("could not add the slow text: " + r.body);
  return u;
}

// An account whose own suggestion makes the slow read slow.
User slow_account(const std::string& tag) {
  User u = sign_up(tag);
  Reply r = rest("POST", "suggestions", as_user(u), json{{"kind", "ideia"}, {"message", kSlowText}}.dump());
  if (r.status != 201) throw std::runtime_error("could not add the slow text: " + r.body);
  return u;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wrong passwords

TEST(Floods, FailedSignInsAreLimitedPerAddressAndPerAccountAnsweredLikeTheSignUpLimit) {
  ExtraGateway gw({"signin_failures_per_address=3", "signin_failures_per_account=2", "signin_failure_window_s=600"});
  User a = sign_up("limite-a"), b = sign_up("limite-b"), c = sign_up("limite-c"), d = sign_up("limite-d");
  auto expect_limited = [](const Reply& r, const std::string& what) {
    EXPECT_EQ(r.status, 429) << what << ": " << r.body;
    EXPECT_EQ(r.json().value("error_code", ""), "over_request_rate_limit") << what;
    EXPECT_EQ(r.json().value("code", 0), 429) << what;
    EXPECT_FALSE(r.json().value("msg", "").empty()) << what;
    int retry = std::atoi(r.header("retry-after").c_str());
    EXPECT_GE(retry, 1) << what;
    EXPECT_LE(retry, 600) << what;
  };
  auto expect_wrong = [](const Reply& r, const std::string& what) {
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
    EXPECT_EQ(r.json().value("msg", ""), "Invalid login credentials") << what;
  };

  // One address, each wrong password for another address of mail (known or not): three
  // failures, then the address is refused, even with the right password.
  expect_wrong(sign_in_from(gw.url, "127.0.0.2", a.email, "errada-1"), "1st failure of the address");
  expect_wrong(sign_in_from(gw.url, "127.0.0.2", unique_email("ninguem"), "errada-2"), "2nd failure of the address");
  expect_wrong(sign_in_from(gw.url, "127.0.0.2", b.email, "errada-3"), "3rd failure of the address");
  expect_limited(sign_in_from(gw.url, "127.0.0.2", c.email, "errada-4"), "4th failure of the address");
  expect_limited(sign_in_from(gw.url, "127.0.0.2", c.email, c.password), "right password from a refused address");
  EXPECT_EQ(sign_in_from(gw.url, "127.0.0.3", c.email, c.password).status, 200) << "another address is not refused";

  // One account from one address: two failures, then that address is refused the account, even
  // with the right password and in capitals (the same account); an address of mail with no
  // account behaves alike, so the answer tells nothing.
  std::string upper = d.email;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expect_wrong(sign_in_from(gw.url, "127.0.0.4", d.email, "errada-5"), "1st failure on the account");
  expect_wrong(sign_in_from(gw.url, "127.0.0.4", d.email, "errada-6"), "2nd failure on the account");
  expect_limited(sign_in_from(gw.url, "127.0.0.4", upper, d.password), "the account in capitals, right password");
  const std::string nobody = unique_email("ninguem");
  expect_wrong(sign_in_from(gw.url, "127.0.0.5", nobody, "errada-5"), "1st failure on no account");
  expect_wrong(sign_in_from(gw.url, "127.0.0.5", nobody, "errada-6"), "2nd failure on no account");
  expect_limited(sign_in_from(gw.url, "127.0.0.5", nobody, "errada-7"), "3rd failure on no account");
  // Those failures never refuse the account to an address that has not failed on it.
  EXPECT_EQ(sign_in_from(gw.url, "127.0.0.6", upper, d.password).status, 200) << "refused for others' failures";

  // Right passwords count for nothing, however many.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(sign_in_from(gw.url, "127.0.0.8", b.email, b.password).status, 200) << "sign-in " << i;
  // A failure between right ones still counts, and only the failures do.
  expect_wrong(sign_in_from(gw.url, "127.0.0.8", c.email, "errada-8"), "a failure after right passwords");
  EXPECT_EQ(sign_in_from(gw.url, "127.0.0.8", b.email, b.password).status, 200);
}

TEST(Floods, AnotherAddresssWrongPasswordsNeverKeepTheOwnerOutAndARecoveryResetClearsTheOwnersOwn) {
  ExtraGateway gw({"signin_failures_per_address=100", "signin_failures_per_account=3", "signin_failure_window_s=600"});
  User owner = sign_up("dono");
  // Someone who knows the owner's address of mail sends wrong passwords for it until refused.
  auto fail_until_refused = [&](const std::string& from) {
    int failures = 0;
    for (Reply r; failures <= 50; ++failures) {
      r = sign_in_from(gw.url, from, owner.email, "errada-" + std::to_string(failures));
      if (r.status != 400) {
        EXPECT_EQ(r.status, 429) << r.body;
        break;
      }
    }
    return failures;
  };
  EXPECT_EQ(fail_until_refused("127.0.0.2"), 3);
  EXPECT_EQ(sign_in_from(gw.url, "127.0.0.2", owner.email, owner.password).status, 429)
      << "the address that failed signs in with the right password";
  // The owner, from the owner's own address, signs in with the right password.
  Reply mine = sign_in_from(gw.url, "127.0.0.1", owner.email, owner.password);
  EXPECT_EQ(mine.status, 200) << mine.body;

  // The owner forgets the password and is refused too, then resets it through recovery: the new
  // password signs in from the owner's address.
  EXPECT_EQ(fail_until_refused("127.0.0.1"), 3);
  auto before = outbox_files();
  auto h = key_only();
  h.push_back("Content-Type: application/json");
  Call ask{"POST", gw.url + "/auth/v1/recover", h, json{{"email", owner.email}}.dump(), true};
  ASSERT_EQ(send(ask).status, 200);
  std::string token = link_token(mail_for(owner.email, before), "recovery");
  ASSERT_FALSE(token.empty());
  Reply link = get(gw.url + "/auth/v1/verify?token=" + token + "&type=recovery");
  ASSERT_EQ(link.status, 200) << link.body;
  h.push_back("Authorization: Bearer " + link.json()["access_token"].get<std::string>());
  Reply changed = send({"PUT", gw.url + "/auth/v1/user", h, R"({"password":"senha-nova-123"})", true});
  ASSERT_EQ(changed.status, 200) << changed.body;
  Reply signin = sign_in_from(gw.url, "127.0.0.1", owner.email, "senha-nova-123");
  EXPECT_EQ(signin.status, 200) << "the new password after a recovery: " << signin.body;
}

TEST(Floods, ABurstOfWrongPasswordsFromOneAddressStopsAtTheLimitAndAnotherAddressSignsIn) {
  ExtraGateway gw({"signin_failures_per_address=4", "max_password_hashes=2"});
  User victim = sign_up("rajada"), other = sign_up("rajada-outro");
  // 60 attempts at once, then again and again, each counted from its start: only the first
  // four reach a password check, however many arrive together.
  std::mutex mu;
  std::map<long, int> seen;
  std::string retry_after;
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 60; ++i)
    flood.emplace_back([&, i] {
      for (int n = 0; !stop && n < 5; ++n) {
        Reply r;
        try {
          r = sign_in_from(gw.url, "127.0.0.2", victim.email, "errada-" + std::to_string(i));
        } catch (const std::exception&) {
          r.status = -1;  // no answer
        }
        std::lock_guard lk(mu);
        ++seen[r.status];
        if (r.status == 429) retry_after = r.header("retry-after");
      }
    });
  // The flood is under way: the address has used its failures.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen[429] > 0;
  }));
  Reply signin = sign_in_from(gw.url, "127.0.0.3", other.email, other.password);
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(signin.status, 200) << signin.body;
  // (Attempts the server took no connection for, beyond the address's share of them, are
  // the connection limits' business.)
  EXPECT_LE(seen[400], 4) << "password checks made for the flooding address";
  EXPECT_FALSE(retry_after.empty());
}

TEST(Floods, TheHashGateTakesAddressesInTurnSoOneAddressesQueueDoesNotDelayAnother) {
  // In this process, so the test can take the one turn to hash and see who queues behind it.
  User victim = sign_up("fila-longa"), other = sign_up("fila-curta");
  auto app = app_with({{"max_password_hashes", "1"}});
  auto signin = [&](const std::string& from, const User& u, const std::string& password) {
    vrn::gw::Request r = request_from(from, "POST", "/auth/v1/token", env().anon,
                                      json{{"email", u.email}, {"password", password}}.dump(),
                                      {{"grant_type", "password"}});
    return vrn::gw::route(*app, r).status;
  };
  const int kFlood = 8;
  std::atomic<int> flood_done{0}, flood_done_before{-1};
  // (Declared before the turn the test holds, so that it is given back before they are waited for.)
  std::vector<std::future<int>> flood;
  std::future<int> quiet;
  std::optional<vrn::gw::Gate::Pass> busy;
  busy.emplace(app->hashes);
  for (int i = 0; i < kFlood; ++i)
    flood.push_back(std::async(std::launch::async, [&, i] {
      int s = signin("127.0.0.2", victim, "errada-" + std::to_string(i));
      ++flood_done;
      return s;
    }));
  ASSERT_TRUE(eventually([&] { return app->hashes.waiting() == kFlood; }));
  // Another address comes last, behind the whole queue of the first.
  quiet = std::async(std::launch::async, [&] {
    int s = signin("127.0.0.3", other, other.password);
    flood_done_before = flood_done.load();
    return s;
  });
  ASSERT_TRUE(eventually([&] { return app->hashes.waiting() == kFlood + 1; }));
  busy.reset();
  EXPECT_EQ(quiet.get(), 200);
  // Its turn came after one of the flood's (the next in rotation), not after all of them; the
  // check runs one hash later, when the flood's next may have finished too.
  EXPECT_LE(flood_done_before.load(), 2) << "the other address waited for the flood's whole queue";
  for (auto& f : flood) EXPECT_EQ(f.get(), 400);
}

// ---------------------------------------------------------------------------
// Right passwords, and sign-ins waiting for their turn to hash

TEST(Floods, SignInsAndPasswordChangesOfAnAddressAreRefusedPastItsRateWhateverTheirOutcome) {
  // A bucket of five for each address, given back one every 12 minutes: none comes back while
  // the test runs.
  ExtraGateway gw({"signins_per_address=5", "signin_refill_s=3600"});
  User a = sign_up("ritmo-a"), b = sign_up("ritmo-b");
  auto change_from = [&](const User& u) {
    auto h = as_user(u);
    h.push_back("Content-Type: application/json");
    Call c{"PUT", gw.url + "/auth/v1/user", h, R"({"password":"senha-nova-ritmo"})", true};
    c.from = "127.0.0.2";
    return send(c);
  };
  // Right passwords, a wrong one and a password change all take from the bucket.
  struct Step {
    std::string what;
    std::function<Reply()> send;
    long status;
  } steps[] = {
      {"1st right password", [&] { return sign_in_from(gw.url, "127.0.0.2", a.email, a.password); }, 200},
      {"2nd right password", [&] { return sign_in_from(gw.url, "127.0.0.2", a.email, a.password); }, 200},
      {"a wrong password", [&] { return sign_in_from(gw.url, "127.0.0.2", a.email, "errada-1"); }, 400},
      {"3rd right password", [&] { return sign_in_from(gw.url, "127.0.0.2", b.email, b.password); }, 200},
      {"a password change", [&] { return change_from(b); }, 200},
      {"a right password past the rate", [&] { return sign_in_from(gw.url, "127.0.0.2", a.email, a.password); }, 429},
      {"a change past the rate", [&] { return change_from(a); }, 429},
  };
  for (auto& s : steps) {
    Reply r = s.send();
    EXPECT_EQ(r.status, s.status) << s.what << ": " << r.body;
    if (s.status == 429) {
      EXPECT_EQ(r.json().value("error_code", ""), "over_request_rate_limit") << s.what;
      int retry = std::atoi(r.header("retry-after").c_str());
      EXPECT_GE(retry, 1) << s.what;
      EXPECT_LE(retry, 720) << s.what << ": longer than one of the bucket takes to come back";
    }
  }
  // Another address has its own bucket.
  EXPECT_EQ(sign_in_from(gw.url, "127.0.0.3", a.email, a.password).status, 200);
}

TEST(Floods, RightPasswordsFromSixAddressesLeaveAReaderAndASignerOfAnotherEveryAnswer) {
  // Few slots, so that the flood fills them: six addresses of twelve threads each, signing in
  // with the right password again and again, each request on a connection of its own.
  ExtraGateway gw({"max_connections=48", "max_connections_per_ip=16", "signins_per_address=30",
                   "signin_refill_s=300", "hash_waits_per_address=3"});
  User quiet = sign_up("seis-quieto");
  const std::vector<std::string> attackers = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                              "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  std::vector<std::pair<std::string, User>> accounts;
  for (const auto& from : attackers)
    for (int i = 0; i < 2; ++i) accounts.emplace_back(from, account_from(gw.url, from, "seis"));
  std::mutex mu;
  std::map<std::string, std::map<long, int>> seen;
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (const auto& [from, u] : accounts)
    for (int t = 0; t < 6; ++t)
      flood.emplace_back([&, from = from, u = u] {
        while (!stop) {
          long status = 0;
          try {
            status = sign_in_from(gw.url, from, u.email, u.password).status;
          } catch (const std::exception&) {
            // refused or reset
          }
          std::lock_guard lk(mu);
          ++seen[from][status];
        }
      });
  // The flood is under way: every address has been answered many times.
  bool under_way = eventually([&] {
    std::lock_guard lk(mu);
    for (const auto& a : attackers) {
      int answered = 0;
      for (const auto& [status, n] : seen[a]) answered += status ? n : 0;
      if (answered < 40) return false;
    }
    return true;
  }, 300);
  // A reader and a signer of 127.0.0.1, each request on a new connection.
  std::vector<std::string> failed;
  auto expect_ok = [&](const std::string& what, const std::function<Reply()>& call) {
    try {
      Reply r = call();
      if (r.status != 200) failed.push_back(what + ": " + std::to_string(r.status) + " " + r.body.substr(0, 120));
    } catch (const std::exception& e) {
      failed.push_back(what + ": " + e.what());
    }
  };
  for (int i = 0; i < 12; ++i) {
    expect_ok("read " + std::to_string(i), [&] {
      Call c{"GET", gw.url + "/rest/v1/products_public?select=id", as_anon()};
      c.timeout_s = 60;
      return send(c);
    });
    if (i % 2 == 0)
      expect_ok("sign-in " + std::to_string(i / 2),
                [&] { return sign_in_from(gw.url, "127.0.0.1", quiet.email, quiet.password); });
  }
  stop = true;
  for (auto& t : flood) t.join();
  ASSERT_TRUE(under_way);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 18 failed, the first: " << failed.front();
  // The flood was refused past each address's rate, not hashed without end.
  for (const auto& a : attackers) EXPECT_GT(seen[a][429], 0) << a;
}

TEST(Floods, OnlyAFewSignInsOfOneAddressWaitForTheHashTheOthersAreRefusedAtOnce) {
  // In this process, so the test can take the one turn to hash and see who queues behind it.
  User u = sign_up("espera"), other = sign_up("espera-outro");
  auto app = app_with({{"max_password_hashes", "1"}, {"hash_waits_per_address", "2"}});
  auto signin = [&](const std::string& from, const User& who) {
    return std::async(std::launch::async, [&, from, who] {
      return vrn::gw::route(*app, request_from(from, "POST", "/auth/v1/token", env().anon,
                                               json{{"email", who.email}, {"password", who.password}}.dump(),
                                               {{"grant_type", "password"}}));
    });
  };
  std::future<vrn::gw::Response> first, second, third, elsewhere;
  std::optional<vrn::gw::Gate::Pass> busy;
  busy.emplace(app->hashes);
  first = signin("127.0.0.2", u);
  second = signin("127.0.0.2", u);
  ASSERT_TRUE(eventually([&] { return app->hashes.waiting() == 2; }));
  // A third of the same address is answered at once; another address still queues.
  third = signin("127.0.0.2", u);
  bool answered = third.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  elsewhere = signin("127.0.0.3", other);
  EXPECT_TRUE(eventually([&] { return app->hashes.waiting() == 3; })) << "another address found no place to wait";
  busy.reset();
  EXPECT_TRUE(answered) << "a third sign-in of one address waited for the hash";
  vrn::gw::Response r = third.get();
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("over_request_rate_limit"), std::string::npos) << r.body;
  bool retry_after = false;
  for (const auto& [k, v] : r.headers) retry_after |= k == "Retry-After" && std::atoi(v.c_str()) >= 1;
  EXPECT_TRUE(retry_after);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(elsewhere.get().status, 200);
}

TEST(Floods, SignInsAndChangesTheHashTurnsAwayCountAsNoFailedAttempts) {
  // Two failures a window; a wait for the hash of half a second at most.
  User u = sign_up("sem-falha");
  auto app = app_with({{"max_password_hashes", "1"}, {"hash_wait_ms", "500"}, {"signin_failures_per_address", "2"},
                       {"signin_failures_per_account", "2"}});
  auto signin = [&] {
    return vrn::gw::route(*app, request_from("127.0.0.2", "POST", "/auth/v1/token", env().anon,
                                             json{{"email", u.email}, {"password", u.password}}.dump(),
                                             {{"grant_type", "password"}}));
  };
  auto change = [&] {
    return vrn::gw::route(*app, request_from("127.0.0.2", "PUT", "/auth/v1/user", u.access,
                                             json{{"password", u.password}}.dump()));
  };
  std::optional<vrn::gw::Gate::Pass> busy;
  busy.emplace(app->hashes);
  // Turned away for want of a turn to hash, again and again: no password was checked, so none of
  // them failed, and each is turned away by the hash, not by the limit of failures.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(signin().status, 503) << "sign-in " << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(change().status, 503) << "change " << i;
  busy.reset();
  vrn::gw::Response after = signin();
  EXPECT_EQ(after.status, 200) << "the address was refused for sign-ins the hash never checked: " << after.body;
  EXPECT_EQ(change().status, 200);
}

TEST(Floods, ASignInThatCannotBeHashedWithinTheBoundIsAnswered503) {
  User u = sign_up("sem-vez");
  auto app = app_with({{"max_password_hashes", "1"}, {"hash_wait_ms", "1000"}});
  std::future<vrn::gw::Response> waiting;
  std::optional<vrn::gw::Gate::Pass> busy;
  busy.emplace(app->hashes);  // the one turn to hash is held for as long as the test lasts
  waiting = std::async(std::launch::async, [&] {
    return vrn::gw::route(*app, request_from("127.0.0.2", "POST", "/auth/v1/token", env().anon,
                                             json{{"email", u.email}, {"password", u.password}}.dump(),
                                             {{"grant_type", "password"}}));
  });
  bool answered = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_EQ(app->hashes.waiting(), 0);
  busy.reset();
  ASSERT_TRUE(answered) << "a sign-in waited for the hash past its bound";
  vrn::gw::Response r = waiting.get();
  EXPECT_EQ(r.status, 503) << r.body;
  bool retry_after = false;
  for (const auto& [k, v] : r.headers) retry_after |= k == "Retry-After" && std::atoi(v.c_str()) >= 1;
  EXPECT_TRUE(retry_after);
  // With the turn free again, the next one signs in.
  EXPECT_EQ(vrn::gw::route(*app, request_from("127.0.0.2", "POST", "/auth/v1/token", env().anon,
                                              json{{"email", u.email}, {"password", u.password}}.dump(),
                                              {{"grant_type", "password"}}))
                .status,
            200);
}

static std::string signin_request(const User& u, const std::string& version = "HTTP/1.1") {
  std::string body = json{{"email", u.email}, {"password", u.password}}.dump();
  std::string h = head("POST", "/auth/v1/token?grant_type=password", key_only(),
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
  return h.replace(h.find("HTTP/1.1"), 8, version) + body;
}

TEST(Floods, ASignInWaitingForTheHashWhoseClientFinishedSendingIsHashedAloneAndGivesWayToAnother) {
  // The server and the gateway in this process, so the test can hold the one turn to hash.
  User u = sign_up("meio-fechado");
  ServedHere here(std::map<std::string, std::string>{{"max_password_hashes", "1"}});
  std::optional<vrn::gw::Gate::Pass> busy;
  busy.emplace(here.app->hashes);
  {  // Alone in the queue, a client that shuts its side after its request is still answered.
    RawClient half(here.url, "127.0.0.2");
    ASSERT_TRUE(half.send(signin_request(u, "HTTP/1.0")));
    ASSERT_TRUE(eventually([&] { return here.app->hashes.waiting() == 1; }));
    ASSERT_TRUE(half.finish_sending());
    busy.reset();
    EXPECT_EQ(half.status(), 200) << "a sign-in whose client half-closed was turned away";
  }
  // Beside another address's sign-in, one whose client closed gives its place up.
  busy.emplace(here.app->hashes);
  RawClient waits(here.url, "127.0.0.3");
  ASSERT_TRUE(waits.send(signin_request(u)));
  ASSERT_TRUE(eventually([&] { return here.app->hashes.waiting() == 1; }));
  {
    RawClient gone(here.url, "127.0.0.2");
    ASSERT_TRUE(gone.send(signin_request(u)));
    ASSERT_TRUE(eventually([&] { return here.app->hashes.waiting() == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return here.app->hashes.waiting() == 1; }))
      << "a sign-in whose client closed kept its place before another address's";
  busy.reset();
  EXPECT_EQ(waits.status(), 200);
}

TEST(Floods, SignInsWaitingForTheHashOnEverySlotGiveOneUpToAnotherAddress) {
  User u = sign_up("desligou");
  ServedHere here({{"max_password_hashes", "1"}, {"max_connections", "3"}, {"max_connections_per_ip", "3"}});
  auto signin_head = [&] { return signin_request(u); };
  std::optional<vrn::gw::Gate::Pass> busy;
  busy.emplace(here.app->hashes);
  // An address whose sign-ins wait on every slot gives one of them up to another address: the
  // one given up is answered 503 and its connection closed.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawClient>(here.url, "127.0.0.2"));
    ASSERT_TRUE(waiting.back()->send(signin_head()));
    ASSERT_TRUE(eventually([&] { return here.app->hashes.waiting() == i + 1; })) << i;
  }
  long health = 0;
  try {
    health = get(here.url + "/auth/v1/health", key_only()).status;
  } catch (const std::exception&) {
    // no slot
  }
  EXPECT_EQ(health, 200) << "sign-ins waiting for the hash held every slot";
  std::string answer;
  EXPECT_TRUE(eventually([&] {
    for (auto& w : waiting) {
      std::string got = w->read_some(0);
      if (!got.empty()) answer = got;
    }
    return !answer.empty();
  })) << "none of the waiting sign-ins was answered";
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 80);
  EXPECT_NE(to_lower(answer).find("retry-after: "), std::string::npos) << answer;
  EXPECT_TRUE(eventually([&] { return here.app->hashes.waiting() == 2; })) << "the sign-in given up kept waiting";
  busy.reset();
}

// ---------------------------------------------------------------------------
// Recovery requests and password changes

TEST(Floods, RecoveryRequestsFromOneAddressMailTheAccountAFewTimesAndLeaveTheOutstandingLinkValid) {
  auto recover_from = [](const std::string& url, const std::string& from, const std::string& email) {
    auto h = key_only();
    h.push_back("Content-Type: application/json");
    Call c{"POST", url + "/auth/v1/recover", h, json{{"email", email}}.dump(), true};
    c.from = from;
    return send(c);
  };
  struct Case {
    std::string what;
    std::vector<std::string> sets;
    std::size_t mails;  // that the account gets in all, for the owner's request and the others
  } cases[] = {
      {"within the interval", {"recoveries_per_address=6", "recovery_mail_interval_s=3600"}, 1},
      {"past the few of the window",
       {"recoveries_per_address=6", "recovery_mail_interval_s=0", "recovery_mails_per_account=3"},
       3},
  };
  for (const auto& c : cases) {
    ExtraGateway gw(c.sets);
    User owner = sign_up("recupera");
    auto before = outbox_files();
    ASSERT_EQ(recover_from(gw.url, "127.0.0.1", owner.email).status, 200) << c.what;
    // Another address asks for the owner's account again and again, each answered as any
    // request is, until the address is refused.
    int asked = 0;
    for (; asked <= 50; ++asked) {
      Reply r = recover_from(gw.url, "127.0.0.2", owner.email);
      if (r.status != 200) {
        EXPECT_EQ(r.status, 429) << c.what << ": " << r.body;
        EXPECT_EQ(r.json().value("error_code", ""), "over_request_rate_limit") << c.what;
        EXPECT_GE(std::atoi(r.header("retry-after").c_str()), 1) << c.what;
        break;
      }
      EXPECT_EQ(r.body, "{}") << c.what;
    }
    EXPECT_EQ(asked, 6) << c.what << ": requests the address made before it was refused";
    auto mails = mails_for(owner.email, before);
    EXPECT_EQ(mails.size(), c.mails) << c.what;
    // The link of the last mail sent opens: the requests that sent nothing left it as it was.
    int opened = 0;
    for (const auto& m : mails)
      opened += get(gw.url + "/auth/v1/verify?token=" + link_token(m, "recovery") + "&type=recovery").status == 200;
    EXPECT_EQ(opened, 1) << c.what;
  }
}

TEST(Floods, OneAccountsPasswordChangesNeverKeepTheAccountsOfItsAddressFromSigningIn) {
  // The limits of failed sign-ins as they come; the bucket of sign-ins stays as the fixture
  // lifted it, so that only those limits can refuse.
  ExtraGateway gw({"signin_failures_per_address=50", "signin_failures_per_account=20", "signin_failure_window_s=900"});
  const std::string office = "127.0.0.2";
  User changer = account_from(gw.url, office, "troca-muitas"), colleague = account_from(gw.url, office, "colega");
  auto h = as_user(changer);
  h.push_back("Content-Type: application/json");
  std::map<long, int> seen;
  std::string refused, last_password = changer.password;
  for (int i = 0; i < 60; ++i) {
    std::string password = "senha-trocada-" + std::to_string(i);
    Call c{"PUT", gw.url + "/auth/v1/user", h, json{{"password", password}}.dump(), true};
    c.from = office;
    Reply r = send(c);
    ++seen[r.status];
    if (r.status == 200) last_password = password;
    if (r.status == 429) refused = r.json().value("msg", "");
  }
  EXPECT_EQ(seen[200], 20);
  EXPECT_EQ(seen[429], 40);
  EXPECT_NE(refused.find("trocas de senha"), std::string::npos) << "the refusal does not name the changes: " << refused;
  // Neither a colleague behind the same address nor the account itself is refused its sign-in.
  Reply other = sign_in_from(gw.url, office, colleague.email, colleague.password);
  EXPECT_EQ(other.status, 200) << other.body;
  Reply own = sign_in_from(gw.url, office, changer.email, last_password);
  EXPECT_EQ(own.status, 200) << own.body;
}

TEST(Floods, PasswordChangesFromSeveralAddressesStopBeforeTheirHashAndAnotherAddressSignsInBehindNone) {
  // Each address changes its one account's password: three changes of an account are hashed.
  ExtraGateway gw({"signin_failures_per_account=3", "max_password_hashes=1"});
  User quiet = sign_up("troca-quieto");
  const std::vector<std::string> attackers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<User> accounts;
  for (const auto& from : attackers) accounts.push_back(account_from(gw.url, from, "troca"));
  // Each address, with its one free account, changes its password again and again.
  std::mutex mu;
  std::map<std::string, int> answers;
  std::map<long, int> seen;
  std::string retry_after;
  std::atomic<bool> stop{false}, signing_in{false};
  std::atomic<int> changed_meanwhile{0};
  std::vector<std::thread> flood;
  for (std::size_t i = 0; i < attackers.size(); ++i)
    flood.emplace_back([&, i] {
      auto h = as_user(accounts[i]);
      h.push_back("Content-Type: application/json");
      for (int n = 0; !stop; ++n) {
        Call c{"PUT", gw.url + "/auth/v1/user", h, json{{"password", "senha-troca-" + std::to_string(n)}}.dump(), true};
        c.from = attackers[i];
        c.timeout_s = 120;
        Reply r;
        try {
          r = send(c);
        } catch (const std::exception&) {
          r.status = -1;  // no answer
        }
        if (r.status == 200 && signing_in) ++changed_meanwhile;
        std::lock_guard lk(mu);
        ++answers[attackers[i]];
        ++seen[r.status];
        if (r.status == 429) retry_after = r.header("retry-after");
      }
    });
  // The flood is under way: every address has been answered more times than it may change.
  bool under_way = eventually([&] {
    std::lock_guard lk(mu);
    for (const auto& a : attackers)
      if (answers[a] < 5) return false;
    return true;
  }, 300);
  signing_in = true;
  Reply signin = sign_in_from(gw.url, "127.0.0.1", quiet.email, quiet.password);
  signing_in = false;
  stop = true;
  for (auto& t : flood) t.join();
  ASSERT_TRUE(under_way);
  EXPECT_EQ(signin.status, 200) << signin.body;
  EXPECT_EQ(changed_meanwhile.load(), 0) << "the sign-in waited for the flood's password hashes";
  EXPECT_LE(seen[200], 3 * static_cast<int>(attackers.size())) << "password changes hashed for the flood";
  EXPECT_FALSE(retry_after.empty());
}

// ---------------------------------------------------------------------------
// Free accounts of several addresses running slow statements

TEST(Floods, FourAddressesOfFreeAccountsLeaveAQuietAddressAConnection) {
  FiveConnections five;
  auto& gw = five.gw;
  auto running = [&] { return five.running(); };
  const std::vector<std::string> attackers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::map<std::string, std::vector<User>> accounts;
  for (const auto& from : attackers)
    for (int i = 0; i < 2; ++i) accounts[from].push_back(slow_account_from(gw.url, from, "enxame"));
  User quiet = sign_up("sossegado");
  std::vector<std::unique_ptr<RawClient>> slow;
  auto attack = [&](const std::string& from, const User& u) {
    slow.push_back(std::make_unique<RawClient>(gw.url, from.c_str()));
    return slow.back()->send(head("GET", "/rest/v1/" + slow_query(), as_user(u)));
  };
  // Each address starts one slow statement, then all its accounts ask for more: with four
  // addresses busy, each holds one of the five connections and waits for more.
  for (const auto& from : attackers) ASSERT_TRUE(attack(from, accounts[from][0]));
  ASSERT_TRUE(eventually([&] { return running() == 4; }));
  std::size_t first_round = slow.size();
  for (const auto& from : attackers)
    for (const auto& u : accounts[from])
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(attack(from, u));
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = first_round; i < slow.size(); ++i)
      if (slow[i]->server_unread() != 0) return false;
    return true;
  })) << "the gateway never read the attackers' later requests";

  // A quiet address reads, again and again, and is answered while the attack holds on.
  for (int i = 0; i < 3; ++i) {
    long status = 0;
    try {
      Call c{"GET", gw.url + "/rest/v1/products_public?select=id", as_user(quiet)};
      c.timeout_s = 60;
      status = send(c).status;
    } catch (const std::exception&) {
      // still waiting for a connection when the client gave up
    }
    EXPECT_EQ(status, 200) << "a quiet address waited behind four addresses' slow statements";
  }
  EXPECT_LE(running(), 4) << "an address took more than its share of the connections";
  // Anonymous reads from yet another address, and sign-in, answer too.
  Call anon{"GET", gw.url + "/rest/v1/products_public?select=id", as_anon()};
  anon.from = "127.0.0.9";
  EXPECT_EQ(send(anon).status, 200);
  EXPECT_EQ(sign_in_from(gw.url, "127.0.0.9", quiet.email, quiet.password).status, 200);

  // The attackers' connections are reset: their statements, and the ones still waiting, are cancelled.
  for (auto& c : slow) c->reset();
  EXPECT_TRUE(eventually([&] { return running() == 0; }));
}

TEST(Floods, StatementsOfAnAddressOverItsShareAreCancelledForAQuietAddressWhenNoneIsFree) {
  FiveConnections five;
  auto& gw = five.gw;
  auto running = [&] { return five.running(); };
  std::vector<std::unique_ptr<RawClient>> slow;
  std::map<std::size_t, std::string> from_of;
  auto attack = [&](const std::string& from, int accounts) {
    for (int i = 0; i < accounts; ++i) {
      User u = slow_account_from(gw.url, from, "excesso");
      from_of[slow.size()] = from;
      slow.push_back(std::make_unique<RawClient>(gw.url, from.c_str()));
      ASSERT_TRUE(slow.back()->send(head("GET", "/rest/v1/" + slow_query(), as_user(u))));
    }
  };
  // The first address takes three connections while it is alone; the second, the two left.
  attack("127.0.0.2", 3);
  ASSERT_TRUE(eventually([&] { return running() == 3; }));
  attack("127.0.0.3", 2);
  ASSERT_TRUE(eventually([&] { return running() == 5; }));

  // A quiet address reads: with three addresses busy each has one connection to itself, and
  // the first address, two over its share, gives one back.
  Call quiet{"GET", gw.url + "/rest/v1/products_public?select=id", as_anon()};
  quiet.from = "127.0.0.9";
  quiet.timeout_s = 60;
  long status = 0;
  try {
    status = send(quiet).status;
  } catch (const std::exception&) {
    // still waiting when the client gave up
  }
  EXPECT_EQ(status, 200) << "a quiet address waited for statements of addresses over their shares";
  // One attacker's request is answered: its statement was cancelled.
  std::map<std::size_t, int> answered;
  EXPECT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < slow.size(); ++i)
      if (!answered.count(i))
        if (int st = slow[i]->status(20)) answered[i] = st;
    return !answered.empty();
  }));
  EXPECT_EQ(running(), 4);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(from_of[answered.begin()->first], "127.0.0.2") << "not a statement of the address furthest over its share";
  EXPECT_EQ(answered.begin()->second, 500);
  // The connection given back stays for quiet addresses.
  quiet.from = "127.0.0.10";
  EXPECT_EQ(send(quiet).status, 200);
  EXPECT_EQ(running(), 4);

  for (auto& c : slow) c->reset();
  EXPECT_TRUE(eventually([&] { return running() == 0; }));
}

TEST(Floods, AfterABurstFreedConnectionsGoFirstToTheAddressesHoldingFewest) {
  // In this process, so the test can hold every connection while the whole attack queues, and
  // then let them go: the attack arrives at once, as a burst does.
  std::string name = app_name("rajada");
  auto app = app_with({{"db_pool", "6"}, {"db_auth_reserve", "1"}, {"db_per_caller", "1"},
                       {"statement_timeout_ms", "120000"}, {"db", db_conninfo(name)}});
  vrn::gw::Conn db(db_conninfo());
  const std::vector<std::string> attackers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::pair<std::string, User>> accounts;
  for (const auto& from : attackers)
    for (int i = 0; i < 2; ++i) accounts.emplace_back(from, slow_account("rajada"));

  // (Declared before the connections the test holds, so that those are given back before they
  // are waited for.)
  std::vector<std::future<int>> attack;
  std::future<int> quiet, next;
  std::vector<std::unique_ptr<vrn::gw::Shares::Hold>> staff;
  for (int i = 0; i < app->pool.general_size(); ++i)
    staff.push_back(std::make_unique<vrn::gw::Shares::Hold>(app->shares, "", ""));
  for (const auto& [from, u] : accounts)
    for (int i = 0; i < 2; ++i)
      attack.push_back(std::async(std::launch::async, [&, from = from, u = u] {
        return vrn::gw::route(*app, slow_read_from(from, u)).status;
      }));
  const int queued = static_cast<int>(attack.size());
  ASSERT_TRUE(eventually([&] { return app->shares.waiting() == queued; }));
  auto quiet_read = [&](const std::string& from) {
    return std::async(std::launch::async, [&, from] {
      return vrn::gw::route(*app, request_from(from, "GET", "/rest/v1/products_public", env().anon, "",
                                               {{"select", "id"}}))
          .status;
    });
  };
  quiet = quiet_read("127.0.0.9");
  ASSERT_TRUE(eventually([&] { return app->shares.waiting() == queued + 1; }));

  staff.clear();
  // Five connections come free: one to each address, the quiet one's included, whatever the
  // order they came in; the attackers' others wait.
  bool answered = quiet.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the quiet address got none of the freed connections";
  if (answered) EXPECT_EQ(quiet.get(), 200);
  EXPECT_TRUE(eventually([&] { return active_statements(db, name) == 4; }));
  EXPECT_EQ(app->shares.waiting(), queued - 4);
  // The connection the quiet address gave back stays for the next one.
  next = quiet_read("127.0.0.10");
  answered = next.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the attackers took the connection a quiet address gave back";
  if (answered) EXPECT_EQ(next.get(), 200);

  // The statements are cancelled until every request of the attack has had its turn and ended
  // (the slow text takes PostgreSQL a minute or so: a few may end on their own).
  bool ended = eventually([&] {
    db.exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = $1", {name});
    for (auto& f : attack)
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  }, 300);
  EXPECT_TRUE(ended);
}

TEST(Floods, AReadWaitingForAPooledConnectionWhoseClientFinishedSendingGivesWayToAnotherAndIsAnsweredAlone) {
  // The server and the gateway in this process, so the test can hold every pooled connection.
  ServedHere here({{"db_pool", "3"}, {"db_auth_reserve", "1"}});
  auto read_head = head("GET", "/rest/v1/products_public?select=id", as_anon());
  std::vector<std::unique_ptr<vrn::gw::Shares::Hold>> staff;
  auto hold_all = [&] {
    for (int i = 0; i < here.app->pool.general_size(); ++i)
      staff.push_back(std::make_unique<vrn::gw::Shares::Hold>(here.app->shares, "", ""));
  };
  hold_all();
  RawClient waits(here.url, "127.0.0.3");
  ASSERT_TRUE(waits.send(read_head));
  ASSERT_TRUE(eventually([&] { return here.app->shares.waiting() == 1; }));
  {  // A client that asks and shuts its side (a close looks the same) while its read waits
     // beside another's: it is still reading, and finds why it was sent away.
    std::string request = read_head;
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    RawClient half(here.url, "127.0.0.2");
    ASSERT_TRUE(half.send(request));
    ASSERT_TRUE(eventually([&] { return here.app->shares.waiting() == 2; }));
    ASSERT_TRUE(half.finish_sending());
    EXPECT_TRUE(eventually([&] { return here.app->shares.waiting() == 1; }))
        << "a read whose client finished sending kept its place before another's";
    std::string answer;
    for (std::string more; !(more = half.read_some(30000)).empty();) answer += more;
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(to_lower(answer).find("retry-after: 1"), std::string::npos) << answer;
    auto body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    EXPECT_EQ(json::parse(answer.substr(body + 4)).value("message", ""),
              "Another request waits for a database connection and this one gave way to it, as its client "
              "had finished sending; try again");
  }
  staff.clear();
  EXPECT_EQ(waits.status(), 200);
  // Alone in the queue, a client that shuts its side after its request is answered as any other.
  hold_all();
  RawClient half(here.url, "127.0.0.4");
  ASSERT_TRUE(half.send(read_head));
  ASSERT_TRUE(eventually([&] { return here.app->shares.waiting() == 1; }));
  ASSERT_TRUE(half.finish_sending());
  staff.clear();
  EXPECT_EQ(half.status(), 200) << "a read whose client half-closed was turned away";
}

TEST(Floods, SignInsWhoseClientsHungUpWhileTheyWaitForTheDatabaseLeaveTheirSlotsToAnotherAddress) {
  // Two slots, and the test holds both pooled connections: sign-ins wait for one, as they do
  // whatever their client does meanwhile.
  User u = sign_up("sem-ninguem");
  ServedHere here({{"db_pool", "2"}, {"max_connections", "2"}, {"max_connections_per_ip", "2"}});
  std::optional<vrn::gw::Pool::Lease> first, second;
  first.emplace(here.app->pool.acquire(vrn::gw::Pool::Use::auth));
  second.emplace(here.app->pool.acquire(vrn::gw::Pool::Use::auth));
  std::string body = json{{"email", u.email}, {"password", u.password}}.dump();
  std::string signin = head("POST", "/auth/v1/token?grant_type=password", key_only(),
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n") +
                       body;
  {  // Two clients of one address ask and hang up before their answer.
    RawClient a(here.url, "127.0.0.2"), b(here.url, "127.0.0.2");
    ASSERT_TRUE(a.send(signin));
    ASSERT_TRUE(b.send(signin));
    ASSERT_TRUE(eventually([&] { return here.app->pool.waiting() == 2; }));
  }
  long health = 0;
  try {
    health = get(here.url + "/auth/v1/health", key_only()).status;
  } catch (const std::exception&) {
    // no slot: the connection was closed unanswered
  }
  EXPECT_EQ(health, 200) << "requests nobody waits for held every slot";
  first.reset();
  second.reset();
  EXPECT_TRUE(eventually([&] { return here.app->pool.waiting() == 0; }));
}

TEST(Floods, ANameTheCatalogueLacksWaitsInItsAskersShareNotBeforeOtherRequests) {
  std::string name = app_name("catalogo");
  // Two connections for general use; an anonymous address holds at most one.
  auto app = app_with({{"db_pool", "3"}, {"db_auth_reserve", "1"}, {"db_per_caller", "1"}, {"db", db_conninfo(name)}});
  auto read = [&](const std::string& from, const std::string& table) {
    return std::async(std::launch::async, [&, from, table] {
      return vrn::gw::route(*app, request_from(from, "GET", "/rest/v1/" + table, env().anon, "", {{"select", "*"}}))
          .status;
    });
  };
  ASSERT_EQ(read("127.0.0.1", "products_public").get(), 200);  // the catalogue is read

  // (The requests are declared first, so that whatever happens the connections and the share
  // they wait for are given back before their ends are waited for.)
  std::future<int> unknown, quiet;
  // The attacker holds its share, and the test holds both connections.
  std::optional<vrn::gw::Shares::Hold> attacker;
  attacker.emplace(app->shares, "address:127.0.0.2", "address:127.0.0.2");
  std::optional<vrn::gw::Pool::Lease> first, second;
  first.emplace(app->pool.acquire());
  second.emplace(app->pool.acquire());
  ASSERT_TRUE(eventually([&] { return !app->catalog.fresh(); }));  // so an unknown name reads it again
  unknown = read("127.0.0.2", "nao_existe_" + vrn::gw::to_lower_ascii(vrn::gw::random_token(4)));
  ASSERT_TRUE(eventually([&] { return app->shares.waiting() == 1; })) << "the unknown name took no share";
  quiet = read("127.0.0.9", "products_public");
  second.reset();  // one connection comes free
  bool answered = quiet.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a read of a known table waited behind the unknown name";
  if (answered) EXPECT_EQ(quiet.get(), 200);
  EXPECT_NE(unknown.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the unknown name took a connection beyond its asker's share";
  attacker.reset();
  first.reset();
  EXPECT_EQ(unknown.get(), 404);
}

TEST(Floods, TheCataloguesReadingWaitsForItsConnectionWithoutHoldingOffTheCataloguesReaders) {
  auto app = app_with({{"db_pool", "1"}});
  app->catalog.get(app->pool);
  std::future<std::shared_ptr<const vrn::gw::Schema>> reading, read;
  std::optional<vrn::gw::Pool::Lease> only;
  only.emplace(app->pool.acquire());
  ASSERT_TRUE(eventually([&] { return !app->catalog.fresh(); }));
  reading = std::async(std::launch::async, [&] { return app->catalog.refresh(app->pool); });
  ASSERT_TRUE(eventually([&] { return app->pool.waiting() == 1; }));
  // A request of a known name meanwhile reads the catalogue it has.
  read = std::async(std::launch::async, [&] { return app->catalog.get(app->pool); });
  EXPECT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "reading the catalogue held it while it waited for a connection";
  only.reset();
  EXPECT_NE(reading.get(), nullptr);
}
