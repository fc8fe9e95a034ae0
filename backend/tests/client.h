// Test client for the running backend: reads the fixture's env file and speaks HTTP with libcurl.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

namespace vrn::gw {
class Conn;
}

namespace vrn::test {

struct Env {
  std::map<std::string, std::string> vars;
  std::string url, anon, service, secret;
  static const Env& get();  // from $VRN_BACKEND_ENV
  std::string var(const std::string& k) const;
};

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-cased names
  nlohmann::json json() const;
  std::string header(const std::string& n) const;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  bool has_body = false;
  long timeout_s = 30;  // 0: as long as the answer takes (for requests that wait their turn)
  std::string from;     // the local address to send from (another loopback address: another client)
};
Reply send(const Call& c);

// Common shapes of calls to the service.
Reply get(const std::string& url, const std::vector<std::string>& headers = {});
Reply post_json(const std::string& url, const nlohmann::json& body, const std::vector<std::string>& headers = {});

struct User {
  std::string id, email, password, access, refresh;
};
std::string unique_email(const std::string& tag);
User sign_up(const std::string& tag);
// A sign-up from another local address (another client, as the gateway counts them), and
// the account it made (throws when refused).
Reply sign_up_from(const std::string& url, const std::string& from, const std::string& email);
User account_from(const std::string& url, const std::string& from, const std::string& tag);
std::vector<std::string> as_user(const User& u);  // apikey + bearer
std::vector<std::string> as_anon();
std::vector<std::string> as_service();

Reply rest(const std::string& method, const std::string& path, const std::vector<std::string>& who,
           const std::string& body = "", const std::string& prefer = "");

std::vector<std::string> key_only();  // the public key and nothing else

// A new product in the catalogue, put there by the staff; its id.
std::string new_product(bool visible = true);

// Mails in the outbox (paths), and the one that arrived for an address since `before` ("" if none).
std::set<std::string> outbox_files();
std::string mail_for(const std::string& email, const std::set<std::string>& before);
std::vector<std::string> mails_for(const std::string& email, const std::set<std::string>& before);  // every one
std::string link_token(const std::string& mail, const std::string& type);

int free_port();
// libpq connection string of the fixture's database, as the gateway's own login.
std::string db_conninfo(const std::string& application_name = "");
// Statements running on the connections of one gateway (by its application name).
int active_statements(vrn::gw::Conn& db, const std::string& app);

// A regular expression PostgreSQL takes hours to match against a short text, the text, and
// the REST path of a read of one's suggestions that asks it to: a statement that runs until
// it is cancelled or runs out of time.
extern const std::string kSlowPattern, kSlowText;
std::string slow_query();

// A second gateway on the same database with other settings, for the duration of a test.
// It ends with the test's process, however that ends.
struct ExtraGateway {
  pid_t pid = -1;
  std::string url;
  explicit ExtraGateway(const std::vector<std::string>& sets);
  ~ExtraGateway();
  ExtraGateway(const ExtraGateway&) = delete;
  ExtraGateway& operator=(const ExtraGateway&) = delete;
};

// Polls until the condition holds or a generous time has passed; true when it held.
bool eventually(const std::function<bool()>& cond, int seconds = 60);

// A client speaking HTTP by hand over one connection: for heads without bodies, bodies
// sent in parts, and connections left hanging.
class RawClient {
 public:
  // receive_buffer: the socket's receive buffer in bytes, set before it connects (0: the system's).
  explicit RawClient(const std::string& url, const char* from = "127.0.0.1", int receive_buffer = 0);
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(const std::string& data);
  // What the server sends next (waiting at most ms), "" when nothing came or it closed.
  std::string read_some(int ms);
  // The status of the next reply's head (0 when none came within the time).
  int status(int ms = 30000);
  // True once the server has ended the connection.
  bool closed_by_server();
  // True once a read has found the connection ended (reads nothing itself).
  bool closed() const { return fd_ < 0 || closed_; }
  // True once the server has ended or reset the connection, found without reading anything.
  bool ended() const;
  // Bytes of the server's answer that arrived and this client has not read.
  long unread() const;
  void close();
  // Ends the connection with a reset: a client that is certainly gone (a close only says that it
  // has sent all it will, as a half-close does).
  void reset();
  // Shuts its sending side (a half-close), as tools do that send a whole request and then
  // only read.
  bool finish_sending();
  bool connected() const { return fd_ >= 0; }
  int local_port() const;
  int server_port() const { return port_; }
  // Bytes this client sent that the server has not read yet (its side of the connection's
  // receive queue), or -1 when the connection is not found.
  long server_unread() const;

 private:
  int fd_ = -1, port_ = 0;
  bool closed_ = false;
};

// Clients of each address that open a connection, send `request` and hang up `hold_ms` later,
// answered or not, again and again while the object lives: the churn of many short-lived
// connections.
class Churn {
 public:
  Churn(std::string url, const std::vector<std::string>& from, int per_address, std::string request, int hold_ms);
  ~Churn();
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;
  long opened() const { return opened_; }

 private:
  void loop(const std::string& from);
  std::string url_, request_;
  int hold_;
  std::atomic<long> opened_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> th_;
};

// A request head as a client would write it, with the given header lines and any extra text
// (more header lines, already ended by CRLF) before its blank line.
std::string head(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                 const std::string& extra = "");

}  // namespace vrn::test
