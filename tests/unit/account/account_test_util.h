#pragma once
// Shared set-up of the account and community tests: an isolated data folder
// and user key, the local backend's address, and a canned HTTP peer for the
// reply shapes the local backend never produces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/http.h"
#include "test_support.h"

namespace vrn::test {

inline std::map<std::string, std::string> backend_env() {
#ifdef VRN_BACKEND_ENV_FILE
  return read_env_file(VRN_BACKEND_ENV_FILE);
#else
  return {};
#endif
}

// Every test gets its own data folder (backend.json, session.bin) and its own
// user key folder.
class AccountEnv {
 public:
  AccountEnv()
      : data_guard_("VRN_DATA_DIR", (dir_ / "data").string()),
        key_guard_("APPDATA", (dir_ / "appdata").string()) {}
  ~AccountEnv() { account::set_clock_for_testing({}); }
  fs::path data() const { return dir_ / "data"; }
  fs::path root() const { return dir_.path(); }
  void use_backend(const std::string& url, const std::string& key) {
    fs::create_directories(data());
    write_text(data() / "backend.json", Json{{"url", url}, {"anon_key", key}}.dump());
  }
  // The local backend from the test fixture.
  account::Backend use_local_backend() {
    auto env = backend_env();
    use_backend(env["VRN_BACKEND_URL"], env["VRN_BACKEND_ANON_KEY"]);
    return account::Backend{env["VRN_BACKEND_URL"], env["VRN_BACKEND_ANON_KEY"]};
  }
  // A loopback port where nothing listens.
  account::Backend use_dead_backend() {
    use_backend("http://127.0.0.1:9", "anon");
    return account::Backend{"http://127.0.0.1:9", "anon"};
  }

 private:
  TempDir dir_;
  EnvGuard data_guard_;
  EnvGuard key_guard_;
};

inline std::string unique_email(const std::string& tag) {
  static std::atomic<unsigned> n{0};
  std::random_device rd;
  return tag + "-" + std::to_string(rd()) + "-" + std::to_string(n++) + "@teste.example.com";
}

// Answers every request on a loopback port with one fixed HTTP reply and keeps
// what it received.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  static std::string reply(int status, const std::string& content_type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // Head, then as much body as Content-Length says.
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t want = 0;
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want = std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + want) break;
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(got);
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace vrn::test
