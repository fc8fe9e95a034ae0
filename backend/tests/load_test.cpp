// The gateway under hostile load, against the running backend (fixture "backend"):
// slow queries, large and unfinished bodies, slow request heads, floods of sign-ups.
// Each attack runs against a gateway of its own with small limits, so it stays quick
// and leaves the other tests alone.
#include "client.h"
#include "config.h"
#include "db.h"
#include "gateway.h"
#include "util.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

using namespace vrn::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const Env& env() { return Env::get(); }

long long peak_memory_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

}  // namespace

TEST(Load, SlowRegularExpressionsStopAtTheStatementTimeLimitAndSignInStillAnswers) {
  ExtraGateway gw({"statement_timeout_ms=300", "db_pool=2"});
  User u = sign_up("regex");
  ASSERT_EQ(rest("POST", "suggestions", as_user(u), json{{"kind", "ideia"}, {"message", kSlowText}}.dump()).status,
            201);
  std::vector<Reply> slow(4);
  std::vector<std::thread> ts;
  for (auto& r : slow)
    ts.emplace_back([&] {
      try {
        r = send({"GET", gw.url + "/rest/v1/" + slow_query(), as_user(u)});
      } catch (const std::exception& e) {
        r.body = e.what();  // still running when the client gave up
      }
    });
  Reply signin = post_json(gw.url + "/auth/v1/token?grant_type=password", {{"email", u.email}, {"password", u.password}},
                           key_only());
  for (auto& t : ts) t.join();
  EXPECT_EQ(signin.status, 200) << signin.body;
  for (const auto& r : slow) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.json()["code"], "57014") << r.body;
  }
  // The staff's own key has no such limit; an ordinary query still answers at once.
  EXPECT_EQ(send({"GET", gw.url + "/rest/v1/suggestions?select=id", as_user(u)}).status, 200);
}

// A client that is gone (its connection reset) leaves nobody to read the answer: its query is
// cancelled at once. One that has sent all it will may have hung up or may be reading still (a
// close looks like a half-close): its query runs on while nobody waits, and gives way to the next
// request that waits for the connection.
TEST(Load, AQueryIsCancelledWhenItsClientIsGoneAndGivesWayWhenItsClientHasOnlyFinishedSending) {
  std::string app = "vrn-hangup-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(6));
  ExtraGateway gw({"statement_timeout_ms=0", "db_pool=1", "db=" + db_conninfo(app)});
  User u = sign_up("desiste");
  ASSERT_EQ(rest("POST", "suggestions", as_user(u), json{{"kind", "ideia"}, {"message", kSlowText}}.dump()).status,
            201);
  vrn::gw::Conn db(db_conninfo());
  auto running = [&] { return active_statements(db, app) > 0; };
  // Left running, a query would hold its backend for hours.
  struct Cleanup {
    vrn::gw::Conn& db;
    std::string app;
    ~Cleanup() { db.exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = $1", {app}); }
  } cleanup{db, app};
  {
    RawClient c(gw.url);
    ASSERT_TRUE(c.send(head("GET", "/rest/v1/" + slow_query(), as_user(u))));
    ASSERT_TRUE(eventually(running)) << "the slow query never started";
    c.reset();
  }
  EXPECT_TRUE(eventually([&] { return !running(); })) << "the query kept running after its client's connection was reset";

  {
    RawClient c(gw.url);
    ASSERT_TRUE(c.send(head("GET", "/rest/v1/" + slow_query(), as_user(u))));
    ASSERT_TRUE(eventually(running)) << "the slow query never started";
  }  // the client closes its connection
  // The next request waits for the only pooled connection: the query gives it up.
  Call next{"GET", gw.url + "/rest/v1/suggestions?select=id", as_user(u)};
  next.timeout_s = 0;
  EXPECT_EQ(send(next).status, 200);
  EXPECT_TRUE(eventually([&] { return !running(); })) << "the query of a client that closed held on";
}

TEST(Load, OneCallersSlowQueriesLeaveThePooledConnectionsOfOthersFree) {
  std::string app = "vrn-share-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(6));
  // Both accounts come from one address here, whose share holds the whole pool.
  ExtraGateway gw({"db_pool=4", "db_per_caller=2", "db_per_address=4", "db_auth_reserve=0",
                   "statement_timeout_ms=120000", "db=" + db_conninfo(app)});
  User attacker = sign_up("fatia"), other = sign_up("vizinho");
  ASSERT_EQ(rest("POST", "suggestions", as_user(attacker), json{{"kind", "ideia"}, {"message", kSlowText}}.dump()).status,
            201);
  vrn::gw::Conn db(db_conninfo());
  auto running = [&] { return active_statements(db, app); };
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawClient>(gw.url));
    ASSERT_TRUE(slow.back()->send(head("GET", "/rest/v1/" + slow_query(), as_user(attacker))));
  }
  ASSERT_TRUE(eventually([&] { return running() >= 2; }));
  long status = 0;
  try {
    status = send({"GET", gw.url + "/rest/v1/products_public?select=id", as_user(other)}).status;
  } catch (const std::exception&) {
    // still waiting for a connection when the client gave up
  }
  EXPECT_EQ(status, 200) << "another account waited behind one account's slow queries";
  EXPECT_LE(running(), 2);
  for (auto& c : slow) c->reset();  // the attacker's connections are reset: its queries are cancelled
  EXPECT_TRUE(eventually([&] { return running() == 0; }));
}

TEST(Load, BodiesAreRefusedFromTheHeadAloneBeforeAnyOfThemIsRead) {
  User u = sign_up("corpos");
  const std::string key = "apikey: " + env().anon, bearer = "Authorization: Bearer " + u.access;
  struct Case {
    std::string what, method, path;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"unknown route", "POST", "/nada/de/nada", {key}, 404},
      {"no key", "POST", "/rest/v1/suggestions", {}, 401},
      {"wrong key", "POST", "/auth/v1/signup", {"apikey: x" + env().anon}, 401},
      {"JSON larger than any JSON body", "POST", "/rest/v1/suggestions", {key, bearer}, 413},
      {"sign-up of a gigabyte", "POST", "/auth/v1/signup", {key}, 413},
      {"upload with a forged token", "POST", "/storage/v1/object/orlumen/" + u.id + "/x.mp4",
       {key, "Authorization: Bearer " + u.access + "x"}, 401},
      {"upload to a bucket that does not exist", "POST", "/storage/v1/object/nao-existe/x.mp4", {key, bearer}, 404},
      {"upload past the service's limit", "POST", "/storage/v1/object/orlumen/" + u.id + "/x.mp4", {key, bearer}, 413},
  };
  for (const auto& c : cases) {
    RawClient raw(env().url);
    auto h = c.headers;
    h.push_back("Content-Type: application/json");
    h.push_back("Content-Length: " + std::to_string(1LL << 40));
    ASSERT_TRUE(raw.send(head(c.method, c.path, h))) << c.what;
    EXPECT_EQ(raw.status(), c.status) << c.what;  // none of the terabyte was sent
  }
  EXPECT_EQ(get(env().url + "/auth/v1/health", key_only()).status, 200);
}

TEST(Load, BodiesHeldInMemoryShareOneBoundAndUploadsGoToDisk) {
  // Long bodies may hold half the bound: 1 MiB of it.
  ExtraGateway gw({"body_memory_mb=2", "max_json_body_kb=800"});
  User u = sign_up("memoria");
  auto json_head = [&](std::size_t length) {
    return head("POST", "/rest/v1/suggestions", as_user(u),
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n");
  };
  const std::size_t big = 700 * 1024;
  std::string body = json{{"kind", "ideia"}, {"message", std::string(big - 40, 'x')}}.dump();
  body.resize(big, ' ');
  // The first body stops short of its end: once what arrived of it is in, it holds most of
  // the bound, and another whole body no longer fits beside it. That one is refused as it
  // arrives and its connection ended.
  RawClient first(gw.url);
  ASSERT_TRUE(first.send(json_head(big) + body.substr(0, 600 * 1024)));
  ASSERT_TRUE(eventually([&] { return first.server_unread() == 0; }));
  RawClient second(gw.url);
  second.send(json_head(big) + body);
  EXPECT_EQ(second.status(), 503);
  EXPECT_TRUE(eventually([&] { return second.closed_by_server(); }));
  ASSERT_TRUE(first.send(body.substr(600 * 1024)));
  EXPECT_EQ(first.status(), 400);  // its message is too long for the table: PostgreSQL's own answer
  // The share comes back once the server has finished with the request, a
  // moment after its answer went out (long on a loaded machine): a body that
  // comes meanwhile is refused as busy, and one taken later proves it.
  int third_status = 0;
  EXPECT_TRUE(eventually([&] {
    RawClient third(gw.url);
    if (!third.send(json_head(big) + body)) return false;
    third_status = third.status();
    return third_status != 503;
  }));
  EXPECT_EQ(third_status, 400) << "the first body's share was not given back";
  // Past the limit of JSON bodies, even when the bound has room.
  EXPECT_EQ(send({"POST", gw.url + "/rest/v1/suggestions", as_user(u), std::string(900 * 1024, ' '), true}).status,
            413);

  
  // Uploads are written to disk as they arrive: far larger than the memory bound, and whole.
  std::string video(3 << 20, '\0');
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>((i * 131) >> 3);
  auto h = as_user(u);
  h.push_back("Content-Type: video/mp4");
  std::string path = gw.url + "/storage/v1/object/orlumen/" + u.id + "/grande.mp4";
  Reply up = send({"POST", path, h, video, true});
  ASSERT_EQ(up.status, 200) << up.body;
  Reply back = get(gw.url + "/storage/v1/object/authenticated/orlumen/" + u.id + "/grande.mp4", as_user(u));
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == video);
}

TEST(Load, AnUploadPastItsBucketsLimitIsRefusedFromItsHead) {
  std::string bucket = "limite-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(6));
  std::replace(bucket.begin(), bucket.end(), '_', 'x');
  vrn::gw::Conn db(db_conninfo());
  db.exec("SET ROLE service_role");
  db.exec("INSERT INTO storage.buckets (id, name, file_size_limit) VALUES ($1, $1, 1000)", {bucket});
  RawClient raw(env().url);
  auto h = as_service();
  h.push_back("Content-Type: application/octet-stream");
  h.push_back("Content-Length: 5000");
  ASSERT_TRUE(raw.send(head("POST", "/storage/v1/object/" + bucket + "/a.bin", h)));
  EXPECT_EQ(raw.status(), 413);
  auto put = as_service();
  put.push_back("Content-Type: application/octet-stream");
  EXPECT_EQ(send({"POST", env().url + "/storage/v1/object/" + bucket + "/a.bin", put, std::string(800, 'a'), true}).status,
            200);
  EXPECT_EQ(send({"POST", env().url + "/storage/v1/object/" + bucket + "/b.bin", put, std::string(1001, 'b'), true}).status,
            413);
  send({"DELETE", env().url + "/storage/v1/object/" + bucket + "/a.bin", as_service()});
  db.exec("DELETE FROM storage.buckets WHERE id = $1", {bucket});
}

TEST(Load, SlowRequestHeadsAreCutOffAndOneAddressCannotTakeEverySlot) {
  ExtraGateway gw({"head_timeout_ms=1000", "max_connections=16", "max_connections_per_ip=6"});
  // Attackers from another loopback address, each sending its head a line at a time.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawClient>(gw.url, "127.0.0.2"));
    slow.back()->send("GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->send("X-Devagar: sim\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) {
    long status = 0;
    try {
      status = get(gw.url + "/auth/v1/health", key_only()).status;
    } catch (const std::exception&) {
      // refused: no slot left
    }
    EXPECT_EQ(status, 200) << "a client of another address found no slot";
  }
  bool all_cut = eventually([&] {
    for (auto& c : slow)
      if (!c->closed_by_server()) return false;
    return true;
  });
  stop = true;
  trickle.join();
  EXPECT_TRUE(all_cut) << "a head that kept trickling in kept its connection";
}

TEST(Load, ConcurrentSignUpsHashTheirPasswordsWithinTheBound) {
  ExtraGateway gw({"max_password_hashes=1"});
  // Each waits its turn behind the others, however long a loaded machine takes over them.
  auto signup = [&](const std::string& tag) {
    auto h = key_only();
    h.push_back("Content-Type: application/json");
    return send({"POST", gw.url + "/auth/v1/signup", h,
                 json{{"email", unique_email(tag)}, {"password", "senha-longa-1"}}.dump(), true, 0});
  };
  ASSERT_EQ(signup("aquece").status, 200);  // one hash has run: the peak now holds its memory
  long long before = peak_memory_kib(gw.pid);
  ASSERT_GT(before, 0);
  std::vector<long> statuses(12);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    ts.emplace_back([&, i] {
      try {
        statuses[i] = signup("enxurrada").status;
      } catch (const std::exception&) {
        statuses[i] = 0;  // the connection failed
      }
    });
  for (auto& t : ts) t.join();
  for (long s : statuses) EXPECT_EQ(s, 200);  // the others waited their turn
  long long grown = peak_memory_kib(gw.pid) - before;
  // Each hash takes 64 MiB while it runs: twelve at once would have taken 768.
  EXPECT_LT(grown, 96 * 1024) << "peak memory grew by " << grown / 1024 << " MiB";
}

TEST(Load, SignInsWaitingForTheirTurnToHashHoldNoPooledConnection) {
  // A gateway in this process, so the test can take the one turn to hash itself and see the
  // sign-in queue behind it, as it would behind a flood of others.
  User u = sign_up("fila");
  vrn::gw::App app(vrn::gw::load_config(env().var("VRN_BACKEND_GATEWAY_CONFIG"),
                                        {{"db_pool", "1"}, {"max_password_hashes", "1"}}));
  auto request = [&](const std::string& method, const std::string& path, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> query = {}) {
    vrn::gw::Request r;
    r.method = method;
    r.path = path;
    r.query = std::move(query);
    r.headers = {{"apikey", env().anon}, {"content-type", "application/json"}};
    r.client_address = "127.0.0.1";
    r.body = body;
    return r;
  };
  vrn::gw::Request signin = request("POST", "/auth/v1/token",
                                    json{{"email", u.email}, {"password", u.password}}.dump(),
                                    {{"grant_type", "password"}});
  vrn::gw::Request read = request("GET", "/rest/v1/products_public", "", {{"select", "id"}});

  std::optional<vrn::gw::Gate::Pass> busy;
  busy.emplace(app.hashes);
  auto signed_in = std::async(std::launch::async, [&] { return vrn::gw::route(app, signin).status; });
  ASSERT_TRUE(eventually([&] { return app.hashes.waiting() == 1; })) << "the sign-in never reached its turn to hash";
  // Meanwhile the only pooled connection serves everybody else.
  auto answered = std::async(std::launch::async, [&] { return vrn::gw::route(app, read).status; });
  bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  busy.reset();
  EXPECT_TRUE(in_time) << "a read waited for a sign-in that held the pooled connection while it waited to hash";
  EXPECT_EQ(answered.get(), 200);
  EXPECT_EQ(signed_in.get(), 200);
}

// ---------------------------------------------------------------------------
// Attacks by many free accounts and by bodies that never end

TEST(Load, FreeAccountsFromOneAddressShareItsConnectionsAndAuthKeepsAReserve) {
  std::string app = "vrn-contas-" + vrn::gw::to_lower_ascii(vrn::gw::random_token(6));
  ExtraGateway gw({"db_pool=4", "db_per_caller=1", "db_per_address=2", "db_auth_reserve=1", "signups_per_address=3",
                   "statement_timeout_ms=120000", "db=" + db_conninfo(app)});
  vrn::gw::Conn db(db_conninfo());
  auto running = [&] { return active_statements(db, app); };
  // Accounts are free, but one address makes only so many.
  std::vector<User> attackers;
  for (int i = 0; i < 3; ++i) attackers.push_back(account_from(gw.url, "127.0.0.2", "enxame"));
  Reply fourth = sign_up_from(gw.url, "127.0.0.2", unique_email("enxame"));
  EXPECT_EQ(fourth.status, 429) << fourth.body;
  EXPECT_EQ(fourth.json()["error_code"], "over_request_rate_limit");
  EXPECT_FALSE(fourth.header("retry-after").empty());
  User other = account_from(gw.url, "127.0.0.1", "vizinha");  // another address still may

  for (const auto& a : attackers) {
    auto h = as_user(a);
    h.push_back("Content-Type: application/json");
    Call c{"POST", gw.url + "/rest/v1/suggestions", h, json{{"kind", "ideia"}, {"message", kSlowText}}.dump(), true};
    c.from = "127.0.0.2";
    ASSERT_EQ(send(c).status, 201);
  }
  // Each account asks twice for a regular expression PostgreSQL would take hours over.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const auto& a : attackers)
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<RawClient>(gw.url, "127.0.0.2"));
      ASSERT_TRUE(slow.back()->send(head("GET", "/rest/v1/" + slow_query(), as_user(a))));
    }
  ASSERT_TRUE(eventually([&] { return running() >= 2; }));
  // The address holds its share, not one connection per account: another client reads.
  long status = 0;
  try {
    status = send({"GET", gw.url + "/rest/v1/products_public?select=id", as_user(other)}).status;
  } catch (const std::exception&) {
    // still waiting for a connection when the client gave up
  }
  EXPECT_EQ(status, 200) << "another client waited behind the accounts of one address";
  EXPECT_EQ(running(), 2);

  // A second address takes what the others may use of the pool; only the reserve is left.
  User second = account_from(gw.url, "127.0.0.3", "enxame2");
  {
    auto h = as_user(second);
    h.push_back("Content-Type: application/json");
    Call c{"POST", gw.url + "/rest/v1/suggestions", h, json{{"kind", "ideia"}, {"message", kSlowText}}.dump(), true};
    c.from = "127.0.0.3";
    ASSERT_EQ(send(c).status, 201);
  }
  slow.push_back(std::make_unique<RawClient>(gw.url, "127.0.0.3"));
  ASSERT_TRUE(slow.back()->send(head("GET", "/rest/v1/" + slow_query(), as_user(second))));
  ASSERT_TRUE(eventually([&] { return running() == 3; }));
  // Signing in, refreshing and signing up still answer.
  Reply signin = post_json(gw.url + "/auth/v1/token?grant_type=password",
                           {{"email", other.email}, {"password", other.password}}, key_only());
  EXPECT_EQ(signin.status, 200) << signin.body;
  Reply refreshed = post_json(gw.url + "/auth/v1/token?grant_type=refresh_token",
                              {{"refresh_token", signin.json().value("refresh_token", "")}}, key_only());
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(sign_up_from(gw.url, "127.0.0.4", unique_email("recem")).status, 200);

  for (auto& c : slow) c->reset();  // the attackers' connections are reset: their queries are cancelled
  EXPECT_TRUE(eventually([&] { return running() == 0; }));
}

TEST(Load, BodiesAnnouncedButNotSentHoldNoneOfTheMemoryBound) {
  // Long bodies may hold half the bound: 1 MiB of it.
  ExtraGateway gw({"body_memory_mb=2", "max_json_body_kb=1024", "max_bodies_per_ip=32"});
  User u = sign_up("anunciado");
  // With only the public key, each announces a body as large as all long bodies may hold and, once
  // its head is taken (100 Continue), sends one byte of it.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<RawClient>(gw.url, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->send(head("POST", "/auth/v1/token?grant_type=password", key_only(),
                                       "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                       "Content-Length: 1048576\r\n")));
    ASSERT_EQ(idle.back()->status(), 100) << i;
    ASSERT_TRUE(idle.back()->send("{"));
  }
  Reply signin = post_json(gw.url + "/auth/v1/token?grant_type=password", {{"email", u.email}, {"password", u.password}},
                           key_only());
  EXPECT_EQ(signin.status, 200) << signin.body;
  // A body that does arrive still has the bound to itself.
  std::string big = json{{"kind", "ideia"}, {"message", std::string(700 * 1024, 'x')}}.dump();
  EXPECT_EQ(send({"POST", gw.url + "/rest/v1/suggestions", as_user(u), big, true}).status, 400);  // PostgreSQL's check
}

TEST(Load, SlowBodiesFromAFewAddressesHoldFewSlotsAndAreCutOffButBodiesThatKeepUpAreNot) {
  // Every slot may hold a body here: the bound is each address's.
  ExtraGateway gw({"max_connections=16", "max_connections_per_ip=5", "max_bodies_per_ip=3", "max_bodies=16",
                   "body_min_rate=500", "body_rate_window_ms=2000"});
  User u = sign_up("lento");
  // Three addresses open every slot they may, each announcing a body and sending a byte of it
  // now and then.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 5; ++i) {
      slow.push_back(std::make_unique<RawClient>(gw.url, from));
      slow.back()->send(head("POST", "/rest/v1/suggestions", as_user(u),
                             "Content-Type: application/json\r\nContent-Length: 100000\r\n") + "{");
    }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->send(" ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Meanwhile the slots they may not hold serve others.
  long status = 0;
  try {
    status = get(gw.url + "/auth/v1/health", key_only()).status;
  } catch (const std::exception&) {
    // no slot
  }
  // Each address has its few bodies taken; the others are refused from their heads, and the
  // taken ones, too slow, are ended without an answer.
  std::map<std::string, std::vector<int>> answers;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    int got = slow[i]->status();
    if (got == 0 && !slow[i]->closed_by_server()) got = -1;  // neither answered nor ended
    answers[std::to_string(i / 5)].push_back(got);
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(status, 200) << "a client of another address found no slot";
  for (auto& [from, got] : answers) {
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 503, 503})) << "address " << from;
  }

  // A body sent in parts over several windows, each part above the rate, is taken whole.
  std::string body = json{{"kind", "ideia"}, {"message", std::string(6000, 'y')}}.dump();
  RawClient steady(gw.url);
  ASSERT_TRUE(steady.send(head("POST", "/rest/v1/suggestions", as_user(u),
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n")));
  for (std::size_t at = 0; at < body.size(); at += 1500) {
    ASSERT_TRUE(steady.send(body.substr(at, 1500)));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(steady.status(), 400);  // PostgreSQL's own check of the message's length: the body was read whole
}

TEST(Load, AChunkedBodyPastTheLimitIsAnswered413AndCutOffThere) {
  ExtraGateway gw({"max_json_body_kb=64", "max_body_mb=1"});
  User u = sign_up("sem-fim");
  struct Case {
    std::string what, path, type;
    std::uint64_t limit;
  } cases[] = {
      {"JSON body", "/rest/v1/suggestions", "application/json", 64 << 10},
      {"upload", "/storage/v1/object/orlumen/" + u.id + "/sem-fim.bin", "application/octet-stream", 1 << 20},
  };
  for (const auto& c : cases) {
    RawClient raw(gw.url);
    ASSERT_TRUE(raw.send(head("POST", c.path, as_user(u),
                              "Content-Type: " + c.type + "\r\nTransfer-Encoding: chunked\r\n")));
    // Chunks without end, until the server answers or hangs up; far past the limit, the test stops.
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
    std::uint64_t sent = 0;
    std::string answer;
    while (sent < (64ULL << 20) && answer.empty() && raw.send(chunk)) {
      sent += 0x4000;
      answer += raw.read_some(0);
    }
    if (answer.empty()) answer = raw.read_some(30000);
    EXPECT_LT(sent, 64ULL << 20) << c.what << ": the server kept reading";
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << c.what << ": " << answer.substr(0, 80);
    EXPECT_TRUE(eventually([&] { return raw.closed_by_server(); })) << c.what;
  }
  EXPECT_EQ(get(gw.url + "/auth/v1/health", key_only()).status, 200);
}
