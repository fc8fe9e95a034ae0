// A backend of its own (not the shared fixture): its PostgreSQL is killed, and
// `backend/ctl start` brings it back while the gateway keeps serving.
#include "client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  pid_t postmaster() const {
    std::ifstream in(state / "pg" / "postmaster.pid");
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : -1;
  }
};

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
