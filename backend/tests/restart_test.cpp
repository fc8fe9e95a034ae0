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

using namespace vrn::test;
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
  int start(int port) {
    return run("VRN_GATEWAY_BIN=" + shell_quoted(VRN_GATEWAY_BIN) + " " + shell_quoted(ctl) + " start " +
               shell_quoted(state.string()) + " " + std::to_string(port) + " 2>" +
               shell_quoted((state / "ctl.err").string()));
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
  // ctl binds the port only once the database is set up, and a port free
  // when chosen may be another program's by then: the start goes again on
  // another (the database is set up by then).
  int port = 0, started = -1;
  for (int tried = 0; tried < 5 && started != 0; ++tried) {
    port = free_port();
    started = b.start(port);
    std::stringstream err;
    err << std::ifstream(b.state / "ctl.err").rdbuf();
    ASSERT_TRUE(started == 0 || err.str().find("is taken by another program") != std::string::npos) << err.str();
  }
  ASSERT_EQ(started, 0) << std::ifstream(b.state / "ctl.err").rdbuf();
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
