// Backends of their own (not the shared fixture): their PostgreSQL is killed,
// and `backend/ctl start` brings it back while the gateway keeps serving; their
// pid files name another folder's processes, or none of theirs, and ctl keeps
// to the processes of its own folder.
#include "client.h"
#include "db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

using namespace vrn::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

struct OwnBackend {
  fs::path state;
  // The ctl of this tree with the gateway of this build, wherever the build
  // folder lies (ctl alone looks for a gateway in build*/ folders of the tree).
  std::string ctl = VRN_BACKEND_CTL;
  OwnBackend() {
    char tmpl[] = "/tmp/vrn-restart-XXXXXX";
    state = mkdtemp(tmpl);
  }
  // Settings for ctl start, as NAME=value words.
  std::string settings;
  int start(int port) {
    return run(settings + " VRN_GATEWAY_BIN=" + shell_quoted(VRN_GATEWAY_BIN) + " " + shell_quoted(ctl) + " start " +
               shell_quoted(state.string()) + " " + std::to_string(port) + " 2>" +
               shell_quoted((state / "ctl.err").string()));
  }
  // Starts it on a free port; the port, or 0 when it could not start.
  int start_anywhere() {
    // ctl binds the port only once the database is set up, and a port free when chosen may be
    // another program's by then: the start goes again on another (the database is set up by then).
    for (int tried = 0; tried < 5; ++tried) {
      int port = free_port();
      if (start(port) == 0) return port;
      std::stringstream err;
      err << std::ifstream(state / "ctl.err").rdbuf();
      if (err.str().find("is taken by another program") == std::string::npos) return 0;
    }
    return 0;
  }
  ~OwnBackend() {
    run(shell_quoted(ctl) + " stop " + shell_quoted(state.string()) + " >/dev/null 2>&1");
    std::error_code ec;
    fs::remove_all(state, ec);
  }
  std::string var(const std::string& key) const {
    std::ifstream in(state / "env");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) {
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
        return v;
      }
    return "";
  }
  pid_t postmaster() const { return pid_in(state / "pg" / "postmaster.pid"); }
  pid_t gateway() const { return pid_in(state / "gateway.pid"); }
  static pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : -1;
  }
};

// The curl processes checking the health of the gateway on this port now (ctl's): their pids.
std::set<pid_t> health_checks(int port) {
  const std::string target = "127.0.0.1:" + std::to_string(port) + "/auth/v1/health";
  std::set<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline");
    std::string argv0, rest;
    if (!std::getline(in, argv0, '\0')) continue;
    std::getline(in, rest, '\n');
    if (fs::path(argv0).filename() == "curl" && rest.find(target) != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

// The largest number of bytes both ends' socket buffers of one connection may hold.
long socket_buffers_at_most() {
  long most = 0;
  for (const char* f : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(f);
    long low = 0, normal = 0, high = 0;
    in >> low >> normal >> high;
    most += high;
  }
  return most;
}

// True while the process runs (an ended one waiting to be reaped does not).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Puts `from`'s content at `to` with the owner of `to`'s folder, as a pid file copied with
// its folder (or written by the program that owns it) would be.
void plant(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat folder {};
  if (::stat(to.parent_path().c_str(), &folder) == 0) (void)!::chown(to.c_str(), folder.st_uid, folder.st_gid);
}

}  // namespace

TEST(Restarts, CtlStartRecoversFromAKilledPostgresAndTheGatewayKeepsServing) {
  OwnBackend b;
  int port = b.start_anywhere();
  ASSERT_NE(port, 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
  std::string url = b.var("VRN_BACKEND_URL"), key = b.var("VRN_BACKEND_ANON_KEY");
  std::vector<std::string> who = {"apikey: " + key};
  auto products = [&] { return get(url + "/rest/v1/products_public?select=id", who).status; };
  ASSERT_EQ(products(), 200);

  pid_t pm = b.postmaster();
  ASSERT_GT(pm, 0);
  ASSERT_EQ(kill(pm, SIGKILL), 0);
  // Started again at once, while the killed server may still linger as a zombie.
  EXPECT_EQ(b.start(port), 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  EXPECT_NE(b.postmaster(), pm);
  // The same gateway serves on, on connections of its own to the new server.
  EXPECT_EQ(products(), 200);
  Reply signup = post_json(url + "/auth/v1/signup", {{"email", unique_email("reinicio")}, {"password", "senha-longa-1"}},
                           who);
  EXPECT_EQ(signup.status, 200) << signup.body;
}

TEST(Restarts, WhileTheDatabaseIsDownEveryPathAnswers503WithoutTheServersInsidesAndAllAnswerOnceItIsBack) {
  OwnBackend b;
  // Two failed sign-ins an address: sign-ins that never reached a password must not count.
  b.settings = "VRN_BACKEND_SIGNIN_FAILURES_PER_ADDRESS=2";
  int port = b.start_anywhere();
  ASSERT_NE(port, 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
  // Its own keys, not the ones a test run before it in this process read.
  const std::string url = b.var("VRN_BACKEND_URL"), anon = b.var("VRN_BACKEND_ANON_KEY"),
                    socket_dir = b.var("PGHOST");
  auto with_json = [](std::vector<std::string> h) {
    h.push_back("Content-Type: application/json");
    return h;
  };
  auto key_only = [&] { return std::vector<std::string>{"apikey: " + anon}; };
  auto as_anon = [&] { return std::vector<std::string>{"apikey: " + anon, "Authorization: Bearer " + anon}; };
  auto as_user = [&](const User& who) {
    return std::vector<std::string>{"apikey: " + anon, "Authorization: Bearer " + who.access};
  };
  User u{"", unique_email("fora-do-ar"), "senha-longa-1", "", ""};
  Reply made = send({"POST", url + "/auth/v1/signup", with_json(key_only()),
                     json{{"email", u.email}, {"password", u.password}}.dump(), true});
  ASSERT_EQ(made.status, 200) << made.body;
  u.id = made.json()["user"]["id"];
  u.access = made.json()["access_token"];
  u.refresh = made.json()["refresh_token"];
  const std::string object = "/storage/v1/object/orlumen/" + u.id + "/foto.jpg";
  auto image = as_user(u);
  image.push_back("Content-Type: image/jpeg");
  auto sign_in = [&] {
    return Call{"POST", url + "/auth/v1/token?grant_type=password", with_json(key_only()),
                json{{"email", u.email}, {"password", u.password}}.dump(), true};
  };
  struct Case {
    std::string what;
    Call call;
  };
  std::vector<Case> cases = {
      {"sign-in", sign_in()},
      {"sign-in again", sign_in()},
      {"sign-in a third time", sign_in()},
      {"refresh", {"POST", url + "/auth/v1/token?grant_type=refresh_token", with_json(key_only()),
                   json{{"refresh_token", u.refresh}}.dump(), true}},
      {"sign-up", {"POST", url + "/auth/v1/signup", with_json(key_only()),
                   json{{"email", unique_email("fora-do-ar")}, {"password", "senha-longa-1"}}.dump(), true}},
      {"recovery", {"POST", url + "/auth/v1/recover", with_json(key_only()), json{{"email", u.email}}.dump(), true}},
      {"mail link", {"GET", url + "/auth/v1/verify?token=qualquer&type=recovery", {}}},
      {"account", {"GET", url + "/auth/v1/user", as_user(u)}},
      {"password change", {"PUT", url + "/auth/v1/user", with_json(as_user(u)), R"({"password":"senha-nova-1"})", true}},
      {"sign-out", {"POST", url + "/auth/v1/logout", as_user(u)}},
      {"REST read", {"GET", url + "/rest/v1/products_public?select=id", as_anon()}},
      {"REST write", {"POST", url + "/rest/v1/suggestions", with_json(as_user(u)),
                      json{{"kind", "ideia"}, {"message", "fora do ar"}}.dump(), true}},
      {"remote procedure", {"POST", url + "/rest/v1/rpc/suggestions_left_today", with_json(as_user(u)), "{}", true}},
      {"server operation", {"POST", url + "/functions/v1/api/me", with_json(as_user(u)), "{}", true}},
      {"upload", {"POST", url + object, image, std::string(1000, 'p'), true}},
      {"stored object", {"GET", url + "/storage/v1/object/authenticated/orlumen/" + u.id + "/foto.jpg", as_user(u)}},
      {"signed link", {"POST", url + "/storage/v1/object/sign/orlumen/" + u.id + "/foto.jpg", with_json(as_user(u)),
                       R"({"expiresIn":60})", true}},
  };

  // PostgreSQL stops (a fast shutdown: its sessions, the gateway's pooled connections, end).
  pid_t pm = b.postmaster();
  ASSERT_GT(pm, 0);
  ASSERT_EQ(kill(pm, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists(b.state / "pg" / "postmaster.pid"); })) << "PostgreSQL never stopped";
  for (const auto& c : cases) {
    Reply r = send(c.call);
    std::string wrong;
    if (r.status != 503) wrong += " status " + std::to_string(r.status) + ";";
    if (std::atoi(r.header("retry-after").c_str()) < 1) wrong += " no Retry-After;";
    for (const std::string& inside : {socket_dir, std::string(".s.PGSQL"), std::string("socket"), b.state.string()})
      if (r.body.find(inside) != std::string::npos) wrong += " names \"" + inside + "\";";
    EXPECT_EQ(wrong, "") << c.what << ": " << r.body;
  }
  std::stringstream log;
  log << std::ifstream(b.state / "gateway.log").rdbuf();
  EXPECT_NE(log.str().find(socket_dir), std::string::npos) << "the gateway's log lacks the detail";

  // Started again, every path answers.
  ASSERT_EQ(b.start(port), 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  Reply signin = send(sign_in());
  ASSERT_EQ(signin.status, 200) << "sign-ins the outage turned away counted as failures: " << signin.body;
  User back = u;
  back.access = signin.json()["access_token"];
  for (auto [what, call, status] : std::vector<std::tuple<std::string, Call, long>>{
           {"refresh", {"POST", url + "/auth/v1/token?grant_type=refresh_token", with_json(key_only()),
                        json{{"refresh_token", signin.json()["refresh_token"]}}.dump(), true}, 200},
           {"sign-up", {"POST", url + "/auth/v1/signup", with_json(key_only()),
                        json{{"email", unique_email("de-volta")}, {"password", "senha-longa-1"}}.dump(), true}, 200},
           {"recovery", {"POST", url + "/auth/v1/recover", with_json(key_only()), json{{"email", u.email}}.dump(), true}, 200},
           {"account", {"GET", url + "/auth/v1/user", as_user(back)}, 200},
           {"REST read", {"GET", url + "/rest/v1/products_public?select=id", as_anon()}, 200},
           {"server operation", {"POST", url + "/functions/v1/api/me", with_json(as_user(back)), "{}", true}, 200},
           {"upload", {"POST", url + object, image, std::string(1000, 'p'), true}, 200},
       }) {
    Reply r = send(call);
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
  }
}

TEST(Restarts, CtlStartWhileASlowGatewayIsChurnedWithTheDatabaseDownKeepsItAndItsConnections) {
  OwnBackend b;
  int port = b.start_anywhere();
  ASSERT_NE(port, 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
  const std::string url = b.var("VRN_BACKEND_URL"), anon = b.var("VRN_BACKEND_ANON_KEY");
  const std::vector<std::string> as_anon = {"apikey: " + anon, "Authorization: Bearer " + anon};
  Reply made = post_json(url + "/auth/v1/signup",
                         {{"email", unique_email("lento")}, {"password", "senha-longa-1"}}, {"apikey: " + anon});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string uid = made.json()["user"]["id"];
  const std::vector<std::string> as_owner = {"apikey: " + anon,
                                             "Authorization: Bearer " + made.json()["access_token"].get<std::string>()};
  auto as_owner_json = [&] {
    auto h = as_owner;
    h.push_back("Content-Type: application/json");
    return h;
  };
  // The owner downloads a file larger than the connection's socket buffers can hold, taking
  // it a little at a time, so that the gateway is still sending it all the while: a connection
  // merely kept idle would be ended by the gateway's own head timeout, and an answer nobody
  // takes by its stall bound, whatever ctl did.
  const long size = socket_buffers_at_most() + (16L << 20);
  const std::string object = "/storage/v1/object/orlumen/" + uid + "/grande.jpg";
  Call upload{"POST", url + object, as_owner, std::string(static_cast<std::size_t>(size), 'g'), true};
  upload.headers.push_back("Content-Type: image/jpeg");
  upload.timeout_s = 0;
  Reply stored = send(upload);
  ASSERT_EQ(stored.status, 200) << stored.body;

  std::vector<std::string> churners;
  for (int a = 2; a < 18; ++a) churners.push_back("127.0.0." + std::to_string(a));
  Churn churn(url, churners, 3, head("GET", "/rest/v1/products_public?select=id", as_anon), 50);
  ASSERT_TRUE(eventually([&] { return churn.opened() >= 500; })) << "the churn never got going";

  // The owner's download, begun on a kept-alive connection: its head and a first part.
  RawClient owner(url);
  ASSERT_TRUE(owner.send(head("GET", "/storage/v1/object/authenticated/orlumen/" + uid + "/grande.jpg", as_owner)));
  std::string got;
  ASSERT_TRUE(eventually([&] {
    got += owner.read_some(1000);
    return got.find("\r\n\r\n") != std::string::npos || owner.closed();
  }));
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  ASSERT_NE(got.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << got.substr(0, head_end);
  std::atomic<long> body{static_cast<long>(got.size() - head_end - 4)};
  std::atomic<bool> hurry{false};
  std::thread reader([&] {
    // 64 KiB every 50 ms until told to take the rest at once: the file outlasts what the gateway
    // sends while it runs before ctl is done.
    while (body < size && !owner.closed()) {
      long part = static_cast<long>(owner.read_some(1000).size());
      body += part;
      if (!hurry && part > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& hurry;
    ~Join() {
      hurry = true;
      if (t.joinable()) t.join();
    }
  } join{reader, hurry};

  // A statement of the owner's runs as PostgreSQL stops (fast shutdown): its request is answered
  // 503, as is one sent while the database is down.
  Reply slow_text = send({"POST", url + "/rest/v1/suggestions", as_owner_json(),
                          json{{"kind", "ideia"}, {"message", kSlowText}}.dump(), true});
  ASSERT_EQ(slow_text.status, 201) << slow_text.body;
  RawClient waiting(url);
  ASSERT_TRUE(waiting.send(head("GET", "/rest/v1/" + slow_query(), as_owner)));
  {
    vrn::gw::Conn db("host='" + b.var("PGHOST") + "' port='" + b.var("PGPORT") + "' dbname='" + b.var("PGDATABASE") +
                     "' user='" + b.var("PGUSER") + "' password='" + b.var("PGPASSWORD") + "'");
    ASSERT_TRUE(eventually([&] {
      return db.exec("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%message%' "
                         "AND pid <> pg_backend_pid()")
                 .get(0, 0) != "0";
    })) << "the slow statement never started";
  }
  pid_t pm = b.postmaster();
  ASSERT_GT(pm, 0);
  ASSERT_EQ(kill(pm, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists(b.state / "pg" / "postmaster.pid"); })) << "PostgreSQL never stopped";
  EXPECT_EQ(waiting.status(), 503) << "a request waiting on the database as it stopped got no status";
  Reply down = get(url + "/rest/v1/products_public?select=id", as_anon);
  EXPECT_EQ(down.status, 503) << down.body;

  // The gateway answers nothing while ctl brings PostgreSQL back and looks at it: stopped, it
  // is as slow as can be, whatever the machine's load. It goes on once ctl has given up at
  // least one health check on it (a second one begun), or ctl has ended.
  const pid_t gateway = b.gateway();
  ASSERT_GT(gateway, 0);
  ASSERT_EQ(kill(gateway, SIGSTOP), 0);
  std::future<int> ctl = std::async(std::launch::async, [&] { return b.start(port); });
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{gateway};
  auto ctl_ended = [&] { return ctl.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  std::set<pid_t> checks;
  ASSERT_TRUE(eventually([&] {
    for (pid_t p : health_checks(port)) checks.insert(p);
    return checks.size() >= 2 || ctl_ended();
  }, 120)) << "ctl never checked the gateway";
  ASSERT_EQ(kill(gateway, SIGCONT), 0);
  ASSERT_TRUE(eventually(ctl_ended, 150)) << "ctl start never ended";

  EXPECT_EQ(ctl.get(), 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  EXPECT_EQ(b.gateway(), gateway) << "ctl replaced the gateway";
  EXPECT_EQ(kill(gateway, 0), 0) << "the gateway is gone";
  // The download goes on to its end, and the connection serves the owner's next request.
  hurry = true;
  reader.join();
  EXPECT_EQ(body, size) << "the download broke off";
  EXPECT_TRUE(owner.send(head("GET", "/rest/v1/products_public?select=id", as_anon)));
  EXPECT_EQ(owner.status(), 200) << "the kept-alive connection no longer answers";
}

// A state folder copied while its backend ran holds pid files of the other folder's gateway
// and PostgreSQL: its ctl stop and start must leave those serving.
TEST(OwnFolder, CtlStopAndStartOfAFolderWhosePidFilesNameAnothersBackendLeaveThatOneServing) {
  OwnBackend a, b;
  const int pa = a.start_anywhere(), pb = b.start_anywhere();
  ASSERT_NE(pa, 0) << std::ifstream(a.state / "ctl.err").rdbuf();
  ASSERT_NE(pb, 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  setenv("VRN_BACKEND_ENV", (a.state / "env").c_str(), 1);
  const std::string url_a = a.var("VRN_BACKEND_URL"), url_b = b.var("VRN_BACKEND_URL");
  auto health = [](const std::string& url, const OwnBackend& o) {
    return get(url + "/auth/v1/health", {"apikey: " + o.var("VRN_BACKEND_ANON_KEY")}).status;
  };
  auto a_serves = [&] {
    EXPECT_EQ(health(url_a, a), 200) << "the other folder's gateway no longer answers";
    EXPECT_EQ(get(url_a + "/rest/v1/products_public?select=id", {"apikey: " + a.var("VRN_BACKEND_ANON_KEY")}).status,
              200) << "the other folder's database no longer answers";
  };
  const pid_t gateway = a.gateway(), postmaster = a.postmaster();
  ASSERT_TRUE(runs(gateway) && runs(postmaster));
  ASSERT_EQ(run(shell_quoted(b.ctl) + " stop " + shell_quoted(b.state.string()) + " 2>/dev/null"), 0);

  // Stopped, with the other's pid files in it.
  plant(a.state / "gateway.pid", b.state / "gateway.pid");
  plant(a.state / "pg" / "postmaster.pid", b.state / "pg" / "postmaster.pid");
  EXPECT_EQ(run(shell_quoted(b.ctl) + " status " + shell_quoted(b.state.string()) + " >/dev/null"), 3 << 8)
      << "another folder's backend passed for this one's";
  EXPECT_EQ(run(shell_quoted(b.ctl) + " stop " + shell_quoted(b.state.string()) + " 2>/dev/null"), 0);
  EXPECT_TRUE(runs(gateway)) << "ctl stop stopped another folder's gateway";
  EXPECT_TRUE(runs(postmaster)) << "ctl stop stopped another folder's PostgreSQL";
  a_serves();

  // Started from there: a backend of its own, beside the other.
  EXPECT_EQ(b.start(pb), 0) << std::ifstream(b.state / "ctl.err").rdbuf();
  EXPECT_EQ(health(url_b, b), 200);
  EXPECT_NE(b.gateway(), gateway);
  EXPECT_NE(b.postmaster(), postmaster);
  EXPECT_TRUE(runs(gateway)) << "ctl start stopped another folder's gateway";
  EXPECT_TRUE(runs(postmaster)) << "ctl start stopped another folder's PostgreSQL";
  a_serves();

  // Running, with the other's gateway in its pid file: its own gateway is the one it stops.
  const pid_t own = b.gateway();
  plant(a.state / "gateway.pid", b.state / "gateway.pid");
  EXPECT_EQ(run(shell_quoted(b.ctl) + " stop " + shell_quoted(b.state.string()) + " 2>/dev/null"), 0);
  EXPECT_TRUE(runs(gateway)) << "ctl stop stopped another folder's gateway";
  EXPECT_FALSE(runs(own)) << "ctl stop left its own gateway running";
  a_serves();
}

// A pid file naming some other program (its pid given again, say) neither hides a folder's
// gateway from ctl nor makes that program ctl's; and a gateway that could not start is a
// failed start, whatever answers on its port.
TEST(OwnFolder, CtlFindsItsGatewayWhateverThePidFileNamesAndAStartThatFailsIsReportedSoWhateverAnswersOnThePort) {
  OwnBackend a, b;
  const int pa = a.start_anywhere();
  ASSERT_NE(pa, 0) << std::ifstream(a.state / "ctl.err").rdbuf();
  setenv("VRN_BACKEND_ENV", (a.state / "env").c_str(), 1);
  const pid_t gateway = a.gateway();

  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  auto reap_other = [&] {
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
  };
  {
    std::ofstream(a.state / "gateway.pid") << other << "\n";
  }
  EXPECT_EQ(a.start(pa), 0) << std::ifstream(a.state / "ctl.err").rdbuf();
  EXPECT_EQ(a.gateway(), gateway) << "ctl start replaced the gateway serving its folder";
  EXPECT_TRUE(runs(gateway));
  {
    std::ofstream(a.state / "gateway.pid") << other << "\n";
  }
  EXPECT_EQ(run(shell_quoted(a.ctl) + " stop " + shell_quoted(a.state.string()) + " 2>/dev/null"), 0);
  EXPECT_FALSE(runs(gateway)) << "ctl stop said stopped and left its gateway serving";
  EXPECT_TRUE(runs(other)) << "ctl stop stopped a program that is no gateway of its folder";
  reap_other();

  // Another folder's gateway serves on the port this one is told to take.
  ASSERT_EQ(a.start(pa), 0) << std::ifstream(a.state / "ctl.err").rdbuf();
  const pid_t serving = a.gateway();
  EXPECT_NE(b.start(pa), 0) << "a gateway that could not listen was reported started";
  std::stringstream err;
  err << std::ifstream(b.state / "ctl.err").rdbuf();
  EXPECT_NE(err.str().find("port " + std::to_string(pa) + " is taken by another program"), std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find("backend ready"), std::string::npos) << err.str();
  EXPECT_TRUE(runs(serving));
  EXPECT_EQ(get(a.var("VRN_BACKEND_URL") + "/auth/v1/health", {"apikey: " + a.var("VRN_BACKEND_ANON_KEY")}).status, 200);
}
