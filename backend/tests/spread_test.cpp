// The gateway's connection slots and request bodies under attacks spread over several
// addresses (127.0.0.2 onward), against the running backend (fixture "backend"): slow heads
// opened again as soon as they are cut, slow bodies just above the minimum rate, bodies that
// would grow by copies, chunk lines padded with extensions. Each attack runs against a gateway
// of its own with few slots; what a client of another address sees meanwhile is what counts.
#include "client.h"
#include "http.h"
#include "util.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace vrn::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Connections from each address that send `first` once open and then `next` every period,
// each opened again as soon as the server ends it: an attacker who takes back every slot it
// loses. The answers the server gave them are kept.
class Attack {
 public:
  Attack(std::string url, const std::vector<std::string>& from, int per_address, std::string first,
         std::string next, int period_ms)
      : url_(std::move(url)), first_(std::move(first)), next_(std::move(next)), period_(period_ms) {
    for (const auto& a : from)
      for (int i = 0; i < per_address; ++i) conns_.push_back({a});
    th_ = std::thread([this] { loop(); });
  }
  ~Attack() {
    stop_ = true;
    th_.join();
  }
  // True when every connection is open and the server has read all it was sent.
  bool all_held() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_)
      if (!c.client || c.client->closed() || c.client->server_unread() != 0) return false;
    return true;
  }
  // How many of its connections the server answered with this text somewhere in the reply.
  int answered(const std::string& text) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(answers_.begin(), answers_.end(),
                                          [&](const std::string& a) { return a.find(text) != std::string::npos; }));
  }
  long opened() const { return opened_; }

 private:
  struct Conn {
    std::string from;
    std::unique_ptr<RawClient> client;
    std::string got;
    Clock::time_point next_at{};
  };
  void loop() {
    while (!stop_) {
      {
        std::lock_guard lk(mu_);
        auto now = Clock::now();
        for (auto& c : conns_) {
          if (c.client) c.got += c.client->read_some(0);
          if (!c.client || c.client->closed()) {
            if (!c.got.empty()) answers_.push_back(c.got);
            c.got.clear();
            c.client = std::make_unique<RawClient>(url_, c.from.c_str());
            c.client->send(first_);
            c.next_at = now + std::chrono::milliseconds(period_);
            ++opened_;
          } else if (!next_.empty() && now >= c.next_at) {
            c.client->send(next_);
            c.next_at += std::chrono::milliseconds(period_);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string url_, first_, next_;
  int period_;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<std::string> answers_;
  std::atomic<long> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

std::vector<std::string> addresses(int first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

// What a client of 127.0.0.1 gets for a health check, a sign-in and a read, one after the
// other, each from a new connection: their statuses, 0 for one that got none (refused, reset, or
// closed unanswered), and why each of those got none. Each waits as long as its answer takes: on
// a loaded machine a slow answer is no fault, an answer never given is.
struct Outcomes {
  std::vector<long> statuses;
  std::string why;
  bool all(long status) const {
    return !statuses.empty() && std::all_of(statuses.begin(), statuses.end(), [&](long s) { return s == status; });
  }
};

Outcomes ordinary_requests(const std::string& url, const User& u, int health_checks) {
  Outcomes got;
  auto status = [&](Call c) {
    c.timeout_s = 0;
    try {
      got.statuses.push_back(send(c).status);
    } catch (const std::exception& e) {
      got.statuses.push_back(0);
      got.why += std::string(got.why.empty() ? "" : "; ") + e.what();
    }
  };
  for (int i = 0; i < health_checks; ++i) status({"GET", url + "/auth/v1/health", key_only()});
  auto h = key_only();
  h.push_back("Content-Type: application/json");
  status({"POST", url + "/auth/v1/token?grant_type=password", h,
          json{{"email", u.email}, {"password", u.password}}.dump(), true});
  status({"GET", url + "/rest/v1/products_public?select=id", as_user(u)});
  return got;
}

// Clients that ask for answers they never read, their receive buffers 4 KiB: from each address,
// `per_address` connections each sending its address's request (and, with `half_close`, shutting
// its sending side after it), each kept until the server ends it and then opened again.
class Unread {
 public:
  Unread(std::string url, const std::vector<std::pair<std::string, std::string>>& requests, int per_address,
         bool half_close)
      : url_(std::move(url)), half_close_(half_close) {
    for (const auto& [from, request] : requests)
      for (int i = 0; i < per_address; ++i) conns_.push_back({from, request, nullptr});
    th_ = std::thread([this] { loop(); });
  }
  ~Unread() {
    stop_ = true;
    th_.join();
  }
  // Connections whose answer has begun to arrive, unread.
  int answering() {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) {
      return c.client && !c.client->ended() && c.client->unread() > 0;
    }));
  }
  long opened() const { return opened_; }

 private:
  struct Conn {
    std::string from, request;
    std::unique_ptr<RawClient> client;
  };
  void loop() {
    while (!stop_) {
      {
        std::lock_guard lk(mu_);
        for (auto& c : conns_) {
          if (c.client && !c.client->ended()) continue;
          c.client = std::make_unique<RawClient>(url_, c.from.c_str(), 4096);
          c.client->send(c.request);
          if (half_close_) c.client->finish_sending();
          ++opened_;
        }
      }
      // Refused connections are opened again at once, only paced so as not to take the machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string url_;
  bool half_close_;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::atomic<long> opened_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

int threads_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The most threads a process had while `during` ran.
int peak_threads(pid_t pid, const std::function<void()>& during) {
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), threads_of(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  during();
  done = true;
  sampler.join();
  return peak;
}

// An account made from the address, with a stored object of its own of `size` bytes
// (`<its id>/grande.bin`), and the request of a client that reads it.
std::pair<User, std::string> account_with_object(const std::string& from, std::size_t size) {
  User u = account_from(Env::get().url, from, "sem-ler");
  auto h = as_user(u);
  h.push_back("Content-Type: application/octet-stream");
  Call up{"POST", Env::get().url + "/storage/v1/object/orlumen/" + u.id + "/grande.bin", h, std::string(size, 'g'),
          true};
  up.from = from;
  Reply r = send(up);
  if (r.status != 200) throw std::runtime_error("could not store the object: " + r.body);
  return {u, head("GET", "/storage/v1/object/authenticated/orlumen/" + u.id + "/grande.bin", as_user(u))};
}

}  // namespace

TEST(Spread, SlowHeadsReopenedFromSeveralAddressesLeaveSlotsForAnother) {
  ExtraGateway gw({"max_connections=16", "max_connections_per_ip=4", "head_timeout_ms=1000"});
  User u = sign_up("cabecas");
  // Four addresses take every slot with heads sent a line at a time; each head cut at its
  // deadline is opened again at once.
  Attack heads(gw.url, addresses(2, 4), 4, "GET /auth/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
               "X-Devagar: sim\r\n", 200);
  ASSERT_TRUE(eventually([&] { return heads.all_held(); })) << "the attack never held every slot";
  Outcomes got = ordinary_requests(gw.url, u, 8);
  EXPECT_TRUE(got.all(200)) << testing::PrintToString(got.statuses) << " " << got.why << "; connections the attackers opened "
                            << heads.opened();
}

TEST(Spread, SlowBodiesFromSeveralAddressesHoldOnlyPartOfTheSlots) {
  // Half of the 16 slots may hold long bodies at once; each address may send four.
  ExtraGateway gw({"max_connections=16", "max_connections_per_ip=4", "max_bodies_per_ip=4", "body_min_rate=500",
                   "body_rate_window_ms=2000"});
  User u = sign_up("corpos-lentos");
  // Four addresses send long bodies on every slot they may have, a little above the minimum
  // rate, and open again each connection the server ends.
  Attack bodies(gw.url, addresses(2, 4), 4,
                head("POST", "/rest/v1/suggestions", as_user(u),
                     "Content-Type: application/json\r\nContent-Length: 1000000\r\n") + "{",
                std::string(70, ' '), 100);
  ASSERT_TRUE(eventually([&] { return bodies.answered("Too many requests with bodies in progress") > 0; }))
      << "the bodies never filled their part of the slots";
  Outcomes got = ordinary_requests(gw.url, u, 8);
  EXPECT_TRUE(got.all(200)) << testing::PrintToString(got.statuses) << " " << got.why << "; connections the attackers opened "
                            << bodies.opened();
}

TEST(Spread, LongBodiesFromEightAddressesGiveWayToAnUploadAndAnInsertFromANinth) {
  // 16 places for long bodies, and each address may send two bodies at once: eight addresses
  // fill every place.
  ExtraGateway gw({"max_connections=64", "max_connections_per_ip=8", "max_bodies=16", "max_bodies_per_ip=2",
                   "body_min_rate=500", "body_rate_window_ms=2000"});
  User attacker = sign_up("corpos-oito"), u = sign_up("corpos-nono");
  // Bodies announcing a megabyte, sent a little above the minimum rate; each connection the
  // server ends is opened again.
  Attack bodies(gw.url, addresses(2, 8), 2,
                head("POST", "/rest/v1/suggestions", as_user(attacker),
                     "Content-Type: application/json\r\nContent-Length: 1000000\r\n") + "{",
                std::string(70, ' '), 100);
  ASSERT_TRUE(eventually([&] { return bodies.all_held(); })) << "the bodies never held every place";
  // A ninth address uploads a 100 KB photo and inserts a 60 KB row.
  auto h = as_user(u);
  h.push_back("Content-Type: image/jpeg");
  Reply up = send({"POST", gw.url + "/storage/v1/object/orlumen/" + u.id + "/foto.jpg", h, std::string(100000, 'p'),
                   true});
  EXPECT_EQ(up.status, 200) << up.body;
  std::string row = R"({"kind":"ideia","message":"um corpo longo")" + std::string(60000, ' ') + "}";
  auto j = as_user(u);
  j.push_back("Content-Type: application/json");
  Reply insert = send({"POST", gw.url + "/rest/v1/suggestions", j, row, true});
  EXPECT_EQ(insert.status, 201) << insert.body;
}

TEST(Spread, ALongUploadThatGivesUpItsPlaceIsAnswered503BeforeItsConnectionCloses) {
  // Three places for long bodies; without a minimum rate, every body is a long one and none is
  // cut for its pace.
  ExtraGateway gw({"max_bodies=3", "max_bodies_per_ip=2", "body_min_rate=0"});
  User u = sign_up("cede-lugar"), other = sign_up("cede-outro");
  const std::string photo(300000, 'p');
  auto upload_head = [&](const std::string& name) {
    return head("POST", "/storage/v1/object/orlumen/" + u.id + "/" + name, as_user(u),
                "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(photo.size()) + "\r\n");
  };
  // The user uploads two photos from 127.0.0.1, both under way; another address sends a long body.
  RawClient first(gw.url), second(gw.url);
  ASSERT_TRUE(first.send(upload_head("primeira.jpg") + photo.substr(0, 26400)));
  ASSERT_TRUE(eventually([&] { return first.server_unread() == 0; }));
  ASSERT_TRUE(second.send(upload_head("segunda.jpg") + photo.substr(0, 26400)));
  ASSERT_TRUE(eventually([&] { return second.server_unread() == 0; }));
  RawClient slow(gw.url, "127.0.0.2");
  ASSERT_TRUE(slow.send(head("POST", "/rest/v1/suggestions", as_user(other),
                             "Content-Type: application/json\r\nContent-Length: 100000\r\n") + "{"));
  ASSERT_TRUE(eventually([&] { return slow.server_unread() == 0; }));
  // A third address's body finds every place taken: the user's address, holding the most, gives
  // up one of its uploads. Which one is the gateway's to choose (a socket read empty does not
  // mean its thread has begun that body yet, so on a loaded machine the second may count as the
  // older). Both go on sending, as clients do until they see an answer (all but their last bytes:
  // neither must end before the newcomer's head is read).
  RawClient newcomer(gw.url, "127.0.0.3");
  ASSERT_TRUE(newcomer.send(head("POST", "/rest/v1/suggestions", as_user(other),
                                 "Content-Type: application/json\r\nContent-Length: 100000\r\n") + "{"));
  RawClient* uploads[] = {&first, &second};
  std::string answers[2];
  std::size_t sent[2] = {26400, 26400};
  while (answers[0].empty() && answers[1].empty() && sent[0] + 4400 < photo.size())
    for (int k = 0; k < 2; ++k) {
      if (!uploads[k]->send(photo.substr(sent[k], 4400))) continue;
      sent[k] += 4400;
      answers[k] += uploads[k]->read_some(20);
    }
  // Neither answered yet (the old gateway's cut, without a word): read a while from both.
  for (int round = 0; round < 2 && answers[0].empty() && answers[1].empty(); ++round)
    for (int k = 0; k < 2; ++k) answers[k] += uploads[k]->read_some(15000);
  const int gave = answers[0].empty() ? 1 : 0, kept = 1 - gave;
  const char* names[] = {"primeira.jpg", "segunda.jpg"};
  std::string& answer = answers[gave];
  for (std::string more; answer.find("\r\n\r\n") == std::string::npos && !(more = uploads[gave]->read_some(30000)).empty();)
    answer += more;
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << "the upload that gave up its place: " << answer.substr(0, 80);
  EXPECT_NE(vrn::gw::to_lower_ascii(answer).find("retry-after: "), std::string::npos) << answer;
  EXPECT_TRUE(eventually([&] { return uploads[gave]->closed_by_server(); }));
  EXPECT_EQ(answers[kept], "") << "both uploads were answered";
  // The other upload finishes, and nothing of the one that gave up its place was stored.
  ASSERT_TRUE(uploads[kept]->send(photo.substr(sent[kept])));
  EXPECT_EQ(uploads[kept]->status(), 200);
  auto object = [&](const std::string& name) {
    return get(gw.url + "/storage/v1/object/authenticated/orlumen/" + u.id + "/" + name, as_user(u));
  };
  EXPECT_EQ(object(names[kept]).body.size(), photo.size());
  EXPECT_NE(object(names[gave]).status, 200);
}

// The server itself, in this process: what a handler is given shows how the body was stored.
TEST(Spread, ABodyIsStoredInOneReservationAndNeverGrownByCopies) {
  vrn::gw::ServerLimits limits;
  limits.body_memory_bytes = 1 << 20;
  std::mutex mu;
  std::size_t size = 0, capacity = 0;
  vrn::gw::Server server(
      "127.0.0.1", 0, limits,
      [](const vrn::gw::Request&) {
        vrn::gw::BodyPlan plan;
        plan.limit = 300000;
        return plan;
      },
      [&](const vrn::gw::Request& r) {
        std::lock_guard lk(mu);
        size = r.body.size();
        capacity = r.body.capacity();
        return vrn::gw::Response::empty(204);
      });
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string body(200000, 'c');
  struct Case {
    std::string what;
    bool chunked;
    std::size_t capacity;
  } cases[] = {
      {"announced length", false, body.size()},
      {"chunked, room for its limit", true, 300000},
  };
  for (const auto& c : cases) {
    RawClient raw(url);
    std::string sent;
    if (c.chunked) {
      sent = head("POST", "/x", {"Transfer-Encoding: chunked"});
      for (std::size_t at = 0; at < body.size(); at += 5000) sent += "1388\r\n" + body.substr(at, 5000) + "\r\n";
      sent += "0\r\n\r\n";
    } else {
      sent = head("POST", "/x", {"Content-Length: " + std::to_string(body.size())}) + body;
    }
    ASSERT_TRUE(raw.send(sent)) << c.what;
    ASSERT_EQ(raw.status(), 204) << c.what;
    std::lock_guard lk(mu);
    EXPECT_EQ(size, body.size()) << c.what;
    EXPECT_EQ(capacity, c.capacity) << c.what << ": the body grew by copies";
  }
}

TEST(Spread, LongBodiesHoldHalfTheMemoryBoundAndWhatParsingTakesCountsTowardIt) {
  // A bound of 2 MiB: long bodies may hold 1 MiB of it between them.
  ExtraGateway gw({"body_memory_mb=2", "max_json_body_kb=1024", "max_bodies_per_ip=32"});
  User u = sign_up("metade");
  auto long_head = [&] {
    return head("POST", "/rest/v1/suggestions", as_user(u),
                "Content-Type: application/json\r\nContent-Length: 1000000\r\n");
  };
  // Another address sends long bodies a quarter of a megabyte at a time, and stops there.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(gw.url, "127.0.0.2"));
    ASSERT_TRUE(held.back()->send(long_head() + std::string(250000, ' ')));
    ASSERT_TRUE(eventually([&] { return held.back()->server_unread() == 0; })) << i;
  }
  RawClient fifth(gw.url, "127.0.0.2");
  fifth.send(long_head() + std::string(250000, ' '));
  EXPECT_EQ(fifth.status(), 503) << "long bodies took more than their half of the bound";
  // The other half is there for short requests.
  Reply signin = post_json(gw.url + "/auth/v1/token?grant_type=password", {{"email", u.email}, {"password", u.password}},
                           key_only());
  EXPECT_EQ(signin.status, 200) << signin.body;
  held.clear();

  // Parsed, a body of many small values takes some twenty times its size: more than the
  // whole bound here, so it is refused before it is parsed.
  std::string many = "[";
  while (many.size() < 600000) many += R"({"kind":"ideia","message":"x"},)";
  many.back() = ']';
  long status = 0;
  EXPECT_TRUE(eventually([&] {  // once the long bodies' memory is back
    status = send({"POST", gw.url + "/rest/v1/suggestions", as_user(u), many, true}).status;
    return status != 503;
  }));
  EXPECT_EQ(status, 413);
  // A body of a few values of the same size is parsed as ever.
  std::string one = json{{"kind", "ideia"}, {"message", std::string(600000, 'x')}}.dump();
  EXPECT_EQ(send({"POST", gw.url + "/rest/v1/suggestions", as_user(u), one, true}).status, 400);  // PostgreSQL's check
}

TEST(Spread, ChunkExtensionsCountTowardTheBodysLimitAndAnOverlongChunkLineIs400) {
  ExtraGateway gw({"max_json_body_kb=64"});
  User u = sign_up("extensoes");
  auto chunked_head = head("POST", "/rest/v1/suggestions", as_user(u),
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
  {  // One byte of data per chunk, padded with 8 KiB of extensions, without end.
    RawClient raw(gw.url, "127.0.0.2");
    ASSERT_TRUE(raw.send(chunked_head));
    const std::string chunk = "1;" + std::string(8192, 'e') + "\r\n \r\n";
    std::uint64_t sent = 0;
    std::string answer;
    while (sent < (64ULL << 20) && answer.empty() && raw.send(chunk)) {
      sent += chunk.size();
      answer += raw.read_some(0);
    }
    if (answer.empty()) answer = raw.read_some(30000);
    EXPECT_LT(sent, 64ULL << 20) << "the server kept reading extensions";
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  }
  {  // A chunk line longer than the server reads at once.
    RawClient raw(gw.url, "127.0.0.2");
    raw.send(chunked_head + "1;" + std::string(256 << 10, 'e') + "\r\n \r\n0\r\n\r\n");
    std::string answer, more;
    while (answer.find("}") == std::string::npos && !(more = raw.read_some(30000)).empty()) answer += more;
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 80);
    EXPECT_NE(answer.find("chunk line"), std::string::npos) << answer;
  }
  // Extensions of a reasonable size are still read past, and the body taken.
  RawClient raw(gw.url);
  std::string text = json{{"kind", "ideia"}, {"message", "com extensões"}}.dump();
  char size[16];
  std::snprintf(size, sizeof size, "%zx", text.size());
  ASSERT_TRUE(raw.send(chunked_head + size + ";nome=valor\r\n" + text + "\r\n0\r\n\r\n"));
  EXPECT_EQ(raw.status(), 201);
}

TEST(Spread, ChurningConnectionsFromSixteenAddressesLeaveAnotherAddressEveryAnswer) {
  // A quarter of the slots and of the pooled connections the gateway comes with, so that what
  // nobody waits for would fill them sooner.
  ExtraGateway gw({"max_connections=64", "db_pool=4"});
  User u = sign_up("rodizio");
  // Sixteen addresses, three clients each, open a connection, ask for the public catalogue and
  // hang up 50 ms later, answered or not, again and again. Requests nobody waits for any more
  // must neither hold the slots nor queue for the database before those of a client who waits.
  Churn churn(gw.url, addresses(2, 16), 3, head("GET", "/rest/v1/products_public?select=id", as_anon()), 50);
  ASSERT_TRUE(eventually([&] { return churn.opened() >= 3000; })) << "the churn never got going";
  Outcomes got;
  for (int i = 0; i < 2; ++i) {
    Outcomes more = ordinary_requests(gw.url, u, 1);
    got.statuses.insert(got.statuses.end(), more.statuses.begin(), more.statuses.end());
    got.why += more.why;
  }
  EXPECT_TRUE(got.all(200)) << testing::PrintToString(got.statuses) << " " << got.why << "; connections the churn opened "
                            << churn.opened();
}

TEST(Spread, AnswersNobodyReadsFromEightAddressesLeaveAnotherAddressEveryAnswerAndTheThreadsBounded) {
  User u = sign_up("leitor");
  // Eight addresses, each with an account and a 4 MiB object of its own.
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& from : addresses(2, 8)) requests.push_back({from, account_with_object(from, 4 << 20).second});
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "clients that shut their sending side" : "clients that keep it open");
    const int slots = 32;
    ExtraGateway gw({"max_connections=" + std::to_string(slots)});
    // Twelve connections from each address ask for their object and never read it: every slot
    // holds an answer going nowhere, and the refused are opened again at once.
    Unread attack(gw.url, requests, 12, half_close);
    ASSERT_TRUE(eventually([&] { return attack.answering() >= slots; })) << "the answers never held every slot";
    Outcomes got;
    int peak = peak_threads(gw.pid, [&] {
      for (int round = 0; round < 2; ++round) {
        Outcomes more = ordinary_requests(gw.url, u, 1);
        got.statuses.insert(got.statuses.end(), more.statuses.begin(), more.statuses.end());
        got.why += more.why;
      }
    });
    EXPECT_TRUE(got.all(200)) << testing::PrintToString(got.statuses) << " " << got.why
                              << "; connections the attack opened " << attack.opened();
    EXPECT_LE(peak, slots * 3 / 2) << "the gateway's threads went past one and a half times its slots";
  }
}

TEST(Spread, AnAnswerItsClientStopsTakingEndsItsConnection) {
  // One connection an address; an answer that takes no bytes for half a second ends.
  ExtraGateway gw({"max_connections_per_ip=1", "reply_stall_ms=500"});
  auto [u, request] = account_with_object("127.0.0.2", 4 << 20);
  RawClient stalled(gw.url, "127.0.0.2", 4096);
  ASSERT_TRUE(stalled.send(request));
  ASSERT_TRUE(eventually([&] { return stalled.unread() > 0; })) << "the answer never began";
  // The address's one slot is held while the answer goes out; once it stalls, the next request
  // of the address is taken.
  long status = 0;
  EXPECT_TRUE(eventually([&] {
    Call c{"GET", gw.url + "/rest/v1/products_public?select=id", as_user(u)};
    c.from = "127.0.0.2";
    try {
      status = send(c).status;
    } catch (const std::exception&) {
      status = 0;  // refused: the slot is still held
    }
    return status != 0;
  })) << "the stalled answer kept its connection";
  EXPECT_EQ(status, 200);
}

TEST(Spread, ARequestWhoseClientShutsItsSendingSideIsAnsweredAsAnyOther) {
  ExtraGateway gw({});
  User u = sign_up("meia-volta");
  const std::string row = json{{"kind", "ideia"}, {"message", "enviada e meio fechada"}}.dump();
  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      {"anonymous read", head("GET", "/rest/v1/products_public?select=id", as_anon()), 200},
      {"read of one's own rows", head("GET", "/rest/v1/suggestions?select=id", as_user(u)), 200},
      {"insert", head("POST", "/rest/v1/suggestions", as_user(u),
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(row.size()) + "\r\n") +
                     row,
       201},
      {"server operation", head("POST", "/functions/v1/api/me", as_user(u), "Content-Length: 0\r\n"), 200},
  };
  for (auto& c : cases) {
    // As a tool speaking HTTP/1.0 sends it: the whole request, then its side shut.
    c.request.replace(c.request.find("HTTP/1.1"), 8, "HTTP/1.0");
    RawClient raw(gw.url);
    ASSERT_TRUE(raw.send(c.request)) << c.what;
    ASSERT_TRUE(raw.finish_sending()) << c.what;
    std::string answer;
    for (std::string more; !(more = raw.read_some(30000)).empty();) answer += more;
    EXPECT_EQ(answer.size() >= 12 ? answer.substr(9, 3) : answer, std::to_string(c.status))
        << c.what << ": " << answer.substr(0, 200);
  }
  Reply mine = rest("GET", "suggestions?select=message", as_user(u));
  EXPECT_NE(mine.body.find("enviada e meio fechada"), std::string::npos) << "the insert wrote nothing: " << mine.body;
}
