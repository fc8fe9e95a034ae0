// Test client for the running backend: reads the fixture's env file and speaks HTTP with libcurl.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sys/types.h>
#include <string>
#include <vector>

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
std::string link_token(const std::string& mail, const std::string& type);

int free_port();
// libpq connection string of the fixture's database, as the gateway's own login.
std::string db_conninfo(const std::string& application_name = "");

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

}  // namespace vrn::test
