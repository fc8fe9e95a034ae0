// The loopback server behind the asset protocol: it serves while it lives
// and goes away, thread and port, when it is destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/app.h"
#include "shell/asset_scope.h"
#include "shell/asset_server.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vrn::shell;

namespace {

int port_of(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status line of a GET for `target`.
std::string status_line(int port, const std::string& target) {
  int fd = connect_to(port);
  if (fd < 0) return "no connection";
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

TEST(shell_asset_server, ServesWhileAliveAndStopsWhenDestroyedEvenRightAfterStarting) {
  vrn::test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  vrn::test::write_text(root / "a.txt", "abc");

  std::string error;
  auto server = AssetServer::start({root}, &error);
  ASSERT_TRUE(server) << error;
  const int port = port_of(server->origin());
  const std::string secret = server->base().substr(server->origin().size());
  EXPECT_EQ(status_line(port, secret + percent_encode((root / "a.txt").string())), "HTTP/1.0 200 OK");
  EXPECT_EQ(status_line(port, "/wrong-secret/" + percent_encode((root / "a.txt").string())),
            "HTTP/1.0 404 Not Found");
  server.reset();
  EXPECT_EQ(connect_to(port), -1);

  // Destroyed before its thread may have reached its loop: the stop must not
  // be lost (the destructor would wait forever).
  for (int i = 0; i < 20; ++i) {
    auto quick = AssetServer::start({root}, &error);
    ASSERT_TRUE(quick) << error;
  }
}

// A folder opened while the server runs (an edit's, for its preview): its own
// files are served from then on; its subfolders and its neighbours are not.
TEST(shell_asset_server, ServesTheFilesOfAFolderOpenedWhileItRuns) {
  vrn::test::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path root = base / "raiz", edit = base / "edições" / "Aula três";
  vrn::test::write_text(root / "a.txt", "abc");
  vrn::test::write_text(edit / "previa.mp4", "mp4");
  vrn::test::write_text(edit / "fontes" / "bruto.mp4", "mp4");
  vrn::test::write_text(base / "edições" / "outra.mp4", "mp4");

  std::string error;
  auto server = AssetServer::start({root}, &error);
  ASSERT_TRUE(server) << error;
  const int port = port_of(server->origin());
  const std::string secret = server->base().substr(server->origin().size());
  auto get = [&](const fs::path& p) { return status_line(port, secret + percent_encode(p.string())); };
  EXPECT_EQ(get(edit / "previa.mp4"), "HTTP/1.0 403 Forbidden");
  vrn::open_folder_to_page(edit);
  EXPECT_EQ(get(edit / "previa.mp4"), "HTTP/1.0 200 OK");
  EXPECT_EQ(get(root / "a.txt"), "HTTP/1.0 200 OK");
  EXPECT_EQ(get(edit / "fontes" / "bruto.mp4"), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(get(base / "edições" / "outra.mp4"), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(get(edit), "HTTP/1.0 403 Forbidden");
}
