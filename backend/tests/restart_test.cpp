// Backends of their own (not the shared fixture): their PostgreSQL is killed,
// and `backend/ctl start` brings it back while the gateway keeps serving; their
// pid files name another folder's processes, or none of theirs, and ctl keeps
// to the processes of its own folder; a folder moved while it serves keeps
// what its backend stores; their folders are named as users name
// theirs, and their ports are written as users write them or held by others.
#include "client.h"
#include "db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct OwnBackend {
  fs::path state;
  // The ctl of this tree with the gateway of this build, wherever the build
  // folder lies (ctl alone looks for a gateway in build*/ folders of the tree).
  std::string ctl = VRN_BACKEND_CTL;
  fs::path top;
  // In a folder of its own (`name`, else "backend") inside a folder of the test's under /tmp,
  // which keeps the test's own files (ctl's error output) out of the backend's: a start takes
  // only a folder that is new, empty or a backend's. The database's system user may go through
  // to it, so that the cluster lives in it, under its name.
  explicit OwnBackend(const std::string& name = "") {
    char tmpl[] = "/tmp/vrn-restart-XXXXXX";
    top = mkdtemp(tmpl);
    fs::permissions(top, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(state = top / (name.empty() ? "backend" : name));
  }
  // Settings for ctl start, as NAME=value words.
  std::string settings;
  int start(int port) { return start_as(std::to_string(port)); }
  // The port as a word, written as a user may write it.
  int start_as(const std::string& port) {
    return run(settings + " VRN_GATEWAY_BIN=" + shell_quoted(VRN_GATEWAY_BIN) + " " + shell_quoted(ctl) + " start " +
               shell_quoted(state.string()) + " " + shell_quoted(port) + " 2>" + shell_quoted(err_file().string()));
  }
  fs::path err_file() const { return top / "ctl.err"; }
  std::string err() const {
    std::stringstream out;
    out << std::ifstream(err_file()).rdbuf();
    return out.str();
  }
  // Starts it on a free port; the port, or 0 when it could not start.
  int start_anywhere() {
    // ctl binds the port only once the database is set up, and a port free when chosen may be
    // another program's by then: the start goes again on another (the database is set up by then).
    for (int tried = 0; tried < 5; ++tried) {
      int port = free_port();
      if (start(port) == 0) return port;
      if (err().find("is taken by another program") == std::string::npos) return 0;
    }
    return 0;
  }
  ~OwnBackend() {
    run(shell_quoted(ctl) + " stop " + shell_quoted(state.string()) + " >/dev/null 2>&1");
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  std::string var(const std::string& key) const {
    std::ifstream in(state / "env");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) {
        std::string v = line.substr(key.size() + 1);
        if (v.size() < 2 || v.front() != '\'') return v;
        // Single-quoted as a shell reads it, a quote written '\''.
        v = v.substr(1, v.size() - 2);
        for (size_t at; (at = v.find("'\\''")) != std::string::npos;) v.replace(at, 4, "'");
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

// A client's connection that took `port` as its own and closed first: its end lingers a minute
// (TIME-WAIT) on the port, where no program listens.
void leave_a_closed_connection_on(int port) {
  auto loopback = [](int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    return a;
  };
  int server = socket(AF_INET, SOCK_STREAM, 0), client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = loopback(0), from = loopback(port);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&at), &len), 0);
  ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << "port " << port << " is not free";
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  close(client);
  char c;
  EXPECT_EQ(read(accepted, &c, 1), 0);  // the client's end is closing
  close(accepted);
  close(server);
}

}  // namespace

TEST(Restarts, CtlStartRecoversFromAKilledPostgresAndTheGatewayKeepsServing) {
  OwnBackend b;
  int port = b.start_anywhere();
  ASSERT_NE(port, 0) << b.err();
  setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
  std::string url = b.var("VRN_BACKEND_URL"), key = b.var("VRN_BACKEND_ANON_KEY");
  std::vector<std::string> who = {"apikey: " + key};
  auto products = [&] { return get(url + "/rest/v1/products_public?select=id", who).status; };
  ASSERT_EQ(products(), 200);

  pid_t pm = b.postmaster();
  ASSERT_GT(pm, 0);
  ASSERT_EQ(kill(pm, SIGKILL), 0);
  // Started again at once, while the killed server may still linger as a zombie.
  EXPECT_EQ(b.start(port), 0) << b.err();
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
  ASSERT_NE(port, 0) << b.err();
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
  ASSERT_EQ(b.start(port), 0) << b.err();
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
  ASSERT_NE(port, 0) << b.err();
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

  EXPECT_EQ(ctl.get(), 0) << b.err();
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
  ASSERT_NE(pa, 0) << a.err();
  ASSERT_NE(pb, 0) << b.err();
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
  EXPECT_EQ(b.start(pb), 0) << b.err();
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
  ASSERT_NE(pa, 0) << a.err();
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
  EXPECT_EQ(a.start(pa), 0) << a.err();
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
  ASSERT_EQ(a.start(pa), 0) << a.err();
  const pid_t serving = a.gateway();
  EXPECT_NE(b.start(pa), 0) << "a gateway that could not listen was reported started";
  const std::string err = b.err();
  EXPECT_NE(err.find("port " + std::to_string(pa) + " is taken by another program"), std::string::npos) << err;
  EXPECT_EQ(err.find("backend ready"), std::string::npos) << err;
  EXPECT_TRUE(runs(serving));
  EXPECT_EQ(get(a.var("VRN_BACKEND_URL") + "/auth/v1/health", {"apikey: " + a.var("VRN_BACKEND_ANON_KEY")}).status, 200);
}

// A state folder where a user keeps one: spaces, quotes, an ampersand, a dollar sign, a
// backslash and accented letters in its name are that folder to PostgreSQL, its tools, the
// gateway and the env file, and no part of the name is read as a setting (the second name
// would make the gateway log in as another user; a comma moves the socket out of the folder,
// as libpq would read it as a second host). The port is read as the decimal number it is
// written as, leading zero and all.
TEST(OwnFolder, AFolderNamedAsUsersNameThemServesAndStopsOnThePortAsWritten) {
  for (const std::string name : {"Meus projetos/d'Ávila & $HOME \"aspas\" \\barra",
                                 "Edição 2/x' user='postgres' dbname='postgres, vírgula"}) {
    SCOPED_TRACE(name);
    OwnBackend b(name);
    const int port = free_port();
    ASSERT_EQ(b.start_as("0" + std::to_string(port)), 0) << b.err();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(b.var("VRN_BACKEND_URL"), url);
    EXPECT_EQ(b.var("VRN_BACKEND_STATE_DIR"), b.state.string());
    setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
    Reply signup = post_json(url + "/auth/v1/signup", {{"email", unique_email("pasta")}, {"password", "senha-longa-1"}},
                             {"apikey: " + b.var("VRN_BACKEND_ANON_KEY")});
    EXPECT_EQ(signup.status, 200) << signup.body;
    EXPECT_EQ(get(url + "/rest/v1/products_public?select=id", {"apikey: " + b.var("VRN_BACKEND_ANON_KEY")}).status, 200);
    // Its files are where its folder is, and its settings are those ctl writes, once each.
    EXPECT_TRUE(fs::is_directory(b.state / "storage"));
    EXPECT_TRUE(fs::exists(b.state / "pg" / "PG_VERSION"));
    std::ifstream conf(b.state / "gateway.conf");
    std::set<std::string> keys;
    for (std::string line; std::getline(conf, line);)
      EXPECT_TRUE(keys.insert(line.substr(0, line.find('='))).second) << "twice: " << line;
    EXPECT_EQ(keys, (std::set<std::string>{"bind", "port", "public_url", "db", "jwt_secret_file", "anon_key_file",
                                           "service_key_file", "storage_dir", "outbox_dir", "confirm_email", "jwt_exp",
                                           "site_url"}));

    const pid_t gateway = b.gateway(), postmaster = b.postmaster();
    ASSERT_TRUE(runs(gateway) && runs(postmaster));
    // The comma moves the socket out of the folder, into one the backend makes for itself.
    const fs::path sockets = b.var("PGHOST");
    EXPECT_EQ(sockets.string().rfind("/tmp/vrn-pg-", 0) == 0, name.find(',') != std::string::npos) << sockets;
    EXPECT_EQ(run(shell_quoted(b.ctl) + " status " + shell_quoted(b.state.string()) + " >/dev/null"), 0);
    EXPECT_EQ(run(shell_quoted(b.ctl) + " stop " + shell_quoted(b.state.string()) + " 2>/dev/null"), 0);
    EXPECT_TRUE(eventually([&] { return !runs(gateway) && !runs(postmaster); }, 60)) << "ctl stop left it running";
    EXPECT_EQ(run(shell_quoted(b.ctl) + " status " + shell_quoted(b.state.string()) + " >/dev/null"), 3 << 8);
    if (sockets.string().rfind("/tmp/vrn-pg-", 0) == 0) EXPECT_FALSE(fs::exists(sockets)) << "left behind: " << sockets;
  }
}

// A folder that holds no backend (a mistyped name, a folder of the user's) is said to hold none:
// stop fails, status says so, and neither makes or changes anything there. A start with no port
// comes back on the port the folder's backend last served on, where a session's window knows it.
TEST(OwnFolder, AFolderWithNoBackendIsSaidToHoldNoneAndAStartWithNoPortComesBackOnItsLastPort) {
  OwnBackend b;
  const fs::path cwd = fs::current_path();
  fs::current_path(b.top);
  fs::create_directory(b.top / "meus vídeos");
  { std::ofstream(b.top / "meus vídeos" / "projeto.txt") << "corte 3\n"; }
  fs::permissions(b.top / "meus vídeos", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto listing = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(b.top)) out.insert(e.path().string());
    return out;
  };
  const std::set<std::string> before = listing();
  struct Case {
    std::string folder, said;
  };
  for (const Case& c : std::vector<Case>{
           {"typo/backend", "no backend in " + (b.top / "typo/backend").string() + ": there is no such folder"},
           {"meus vídeos", "no backend in " + (b.top / "meus vídeos").string()}}) {
    SCOPED_TRACE(c.folder);
    const std::string out = (b.top / "out").string();
    EXPECT_EQ(run(shell_quoted(b.ctl) + " stop " + shell_quoted(c.folder) + " 2>" + shell_quoted(out)), 1 << 8);
    std::stringstream stop;
    stop << std::ifstream(out).rdbuf();
    EXPECT_EQ(stop.str(), "backend/ctl: " + c.said + "; nothing was stopped\n");
    EXPECT_EQ(run(shell_quoted(b.ctl) + " status " + shell_quoted(c.folder) + " >" + shell_quoted(out)), 3 << 8);
    std::stringstream status;
    status << std::ifstream(out).rdbuf();
    EXPECT_EQ(status.str(), c.said + "\n");
    fs::remove(out);
    EXPECT_EQ(listing(), before) << "a folder or file was made";
    EXPECT_EQ(fs::status(b.top / "meus vídeos").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec) << "the folder's rights changed";
  }
  fs::current_path(cwd);

  const int port = b.start_anywhere();
  ASSERT_NE(port, 0) << b.err();
  ASSERT_EQ(run(shell_quoted(b.ctl) + " stop " + shell_quoted(b.state.string()) + " 2>/dev/null"), 0);
  b.settings = "env -u VRN_BACKEND_PORT";
  ASSERT_EQ(b.start_as(""), 0) << b.err();
  EXPECT_EQ(b.var("VRN_BACKEND_URL"), "http://127.0.0.1:" + std::to_string(port));
  setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
  EXPECT_EQ(get(b.var("VRN_BACKEND_URL") + "/auth/v1/health", {"apikey: " + b.var("VRN_BACKEND_ANON_KEY")}).status,
            200);
}

// A port ctl cannot read, or a folder its files cannot name, is refused in words that name
// the setting, before anything is set up.
TEST(OwnFolder, APortThatIsNoNumberAndAFolderWithALineBreakAreRefusedInWords) {
  struct Case {
    std::string folder, port, settings, said;
  };
  const std::vector<Case> cases = {
      {"", "0x12", "", "the port given to start (0x12) is not a port: a whole number from 1 to 65535"},
      {"", "70000", "", "the port given to start (70000) is not a port: a whole number from 1 to 65535"},
      {"", "0", "", "the port given to start (0) is not a port: a whole number from 1 to 65535"},
      {"", "", "VRN_BACKEND_PORT=5432a", "VRN_BACKEND_PORT (5432a) is not a port: a whole number from 1 to 65535"},
      {"duas\nlinhas", "54999", "", "the state folder $'{top}/duas\\nlinhas' holds a line break in its name, "
                                        "which its configuration files cannot carry: choose another folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port + c.settings + c.folder);
    OwnBackend b(c.folder);
    b.settings = c.settings;
    // A folder it cannot take is not made either.
    if (!c.folder.empty()) fs::remove(b.state);
    EXPECT_NE(b.start_as(c.port), 0);
    std::string said = c.said;
    if (auto at = said.find("{top}"); at != std::string::npos) said.replace(at, 5, b.top.string());
    EXPECT_NE(b.err().find("backend/ctl: " + said), std::string::npos) << b.err();
    EXPECT_FALSE(fs::exists(b.state / "pg")) << "the database was set up";
    if (!c.folder.empty()) EXPECT_FALSE(fs::exists(b.state)) << "the folder was made";
  }
}

// A backend folder moved while it serves (mv of the folder, or of a folder above it): its gateway
// keeps storing objects and mails in the folder where it went, and reaches the database through
// the socket that went with it (a short path keeps it in the folder), on connections it makes
// after the move too; nothing is made where the folder was, and ctl finds the backend where it
// is now. A storage folder removed under it (or moved to another disk, which copies and removes
// it) takes no upload: the answer says so, never that the object was stored.
TEST(OwnFolder, ABackendFolderMovedWhileItServesKeepsWhatItStoresWhereItWent) {
  OwnBackend b;
  ASSERT_NE(b.start_anywhere(), 0) << b.err();
  ASSERT_TRUE(fs::is_socket(b.state / "run" / ".s.PGSQL.5432")) << "the socket lies out of the folder";
  setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
  const std::string url = b.var("VRN_BACKEND_URL"), password = b.var("PGPASSWORD");
  User u = sign_up("movida");
  const std::string own = url + "/storage/v1/object/orlumen/" + u.id + "/";
  auto put = [&](const std::string& name, const std::string& data) {
    auto h = as_user(u);
    h.push_back("Content-Type: application/octet-stream");
    return send({"POST", own + name, h, data, true});
  };
  auto read = [&](const std::string& name) {
    return get(url + "/storage/v1/object/authenticated/orlumen/" + u.id + "/" + name, as_user(u));
  };
  ASSERT_EQ(put("antes.bin", "bytes de antes").status, 200);

  const fs::path was = b.state;
  b.state = b.top / "pasta movida";
  fs::rename(was, b.state);
  // Every connection the gateway had is ended: those it makes from now on must find the socket where it went.
  vrn::gw::Conn db("host='" + (b.state / "run").string() + "' port=5432 dbname=vrn user=authenticator password=" +
                   password);
  const std::string others = "FROM pg_stat_activity WHERE usename = 'authenticator' AND pid <> pg_backend_pid()";
  db.exec("SELECT pg_terminate_backend(pid) " + others);
  ASSERT_TRUE(eventually([&] { return db.exec("SELECT count(*) " + others).get(0, 0) == "0"; }));

  Reply before = read("antes.bin");
  EXPECT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body, "bytes de antes");
  Reply stored = put("depois.bin", "bytes de depois");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(read("depois.bin").body, "bytes de depois");
  EXPECT_TRUE(fs::is_regular_file(b.state / "storage" / "orlumen" / u.id / "depois.bin"));
  ASSERT_EQ(post_json(url + "/auth/v1/recover", {{"email", u.email}}, as_anon()).status, 200);
  bool mailed = false;
  for (const auto& e : fs::directory_iterator(b.state / "outbox")) {
    std::ifstream in(e.path());
    mailed |= std::string((std::istreambuf_iterator<char>(in)), {}).find("To: " + u.email) != std::string::npos;
  }
  EXPECT_TRUE(mailed) << "the recovery mail is not in the outbox where the folder went";
  EXPECT_FALSE(fs::exists(was)) << "something was made where the folder was";

  const std::string ctl = shell_quoted(b.ctl) + " ", here = shell_quoted(b.state.string());
  EXPECT_EQ(run(ctl + "status " + here + " >/dev/null"), 0) << "ctl status found no backend where the folder went";

  // Its storage removed: an upload is answered with what happened, and nothing is made in its stead.
  fs::remove_all(b.state / "storage");
  Reply lost = put("perdido.bin", "bytes que nada guardaria");
  EXPECT_EQ(lost.status, 503) << lost.body;
  EXPECT_EQ(lost.json().value("error", ""), "StorageUnavailable") << lost.body;
  EXPECT_FALSE(fs::exists(b.state / "storage"));

  const pid_t gateway = b.gateway(), postmaster = b.postmaster();
  ASSERT_TRUE(runs(gateway) && runs(postmaster));
  EXPECT_EQ(run(ctl + "stop " + here + " 2>/dev/null"), 0);
  EXPECT_FALSE(runs(gateway)) << "ctl stop left the moved folder's gateway running";
  EXPECT_FALSE(runs(postmaster)) << "ctl stop left the moved folder's PostgreSQL running";
  EXPECT_FALSE(fs::exists(was)) << "something was made where the folder was";
}

// A port held only by a closed connection lingering on it delays a start until the system
// lets the port go; one a program listens on is said at once, before the database is set up.
TEST(Ports, AStartWaitsForAPortOnlyAClosedConnectionHoldsAndFailsAtOnceOnOneAProgramListensOn) {
  OwnBackend b;
  const int port = free_port();
  leave_a_closed_connection_on(port);
  ASSERT_EQ(b.start(port), 0) << b.err();
  EXPECT_NE(b.err().find("backend/ctl: port " + std::to_string(port) + " is held by connections ("), std::string::npos)
      << b.err();
  setenv("VRN_BACKEND_ENV", (b.state / "env").c_str(), 1);
  EXPECT_EQ(get(b.var("VRN_BACKEND_URL") + "/auth/v1/health", {"apikey: " + b.var("VRN_BACKEND_ANON_KEY")}).status,
            200);

  OwnBackend c;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int taken = ntohs(at.sin_port);
  EXPECT_NE(c.start(taken), 0);
  EXPECT_NE(c.err().find("backend/ctl: port " + std::to_string(taken) + " is taken by another program"),
            std::string::npos) << c.err();
  EXPECT_FALSE(fs::exists(c.state / "pg")) << "the database was set up before the port was checked";
  close(listener);
}
