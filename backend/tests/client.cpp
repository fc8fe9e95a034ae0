/*
 * Drives a running gateway from the tests. Settings come from an env file that Env::get parses
 * once, and the request helpers all end in send, which runs one blocking libcurl transfer, returns
 * HTTP errors as ordinary replies and throws when the transfer itself fails. The account, product
 * and mail helpers build on those calls and on the outbox folder. RawClient works on a bare socket
 * instead, for half-closes, resets and partial requests, and Churn runs it in a loop on several
 * threads. ExtraGateway forks a gateway process and polls its health address before the test may
 * use it.
 */
#include "client.h"

#include "db.h"
#include "util.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vrn::test {

using nlohmann::json;

// The function-local static makes concurrent first calls wait for one initialisation; if the
// lambda throws, the next call tries again. libcurl's global setup happens here too, so this has
// to run before a handle is created.
const Env& Env::get() {
  static Env env = [] {
    const char* path = std::getenv("VRN_BACKEND_ENV");
    if (!path) throw std::runtime_error("VRN_BACKEND_ENV is not set (run through ctest with the backend fixture)");
    Env e;
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::string line;
    while (std::getline(in, line)) {
      // The first '=' alone splits the line, so a value may contain more of them: K=ab== gives "K"
      // and "ab==". Lines without one are skipped.
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      // Strips one pair of surrounding single quotes. The size check keeps a value that is a lone
      // quote from counting as both its own ends.
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      e.vars[line.substr(0, eq)] = v;
    }
    // var throws on a missing key, so an incomplete env file fails here by name and not later as a
    // puzzling refused request.
    e.url = e.var("VRN_BACKEND_URL");
    e.anon = e.var("VRN_BACKEND_ANON_KEY");
    e.service = e.var("VRN_BACKEND_SERVICE_KEY");
    e.secret = e.var("VRN_BACKEND_JWT_SECRET");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return e;
  }();
  return env;
}

std::string Env::var(const std::string& k) const {
  auto it = vars.find(k);
  if (it == vars.end()) throw std::runtime_error("env file lacks " + k);
  return it->second;
}

// An empty body reads as null. With exceptions off, malformed JSON gives a discarded value, on
// which contains() is false, so callers can report the raw body.
json Reply::json() const { return nlohmann::json::parse(body.empty() ? "null" : body, nullptr, false); }

// The lookup is exact and on_header stores lower-cased names, so ask for "etag", not "ETag". An
// absent header and an empty one both give "".
std::string Reply::header(const std::string& n) const {
  auto it = headers.find(n);
  return it == headers.end() ? "" : it->second;
}

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// size would abort the transfer.
static size_t on_body(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Called for the status line and the closing blank line as well; neither has a colon in the usual
// form, so they are passed over. A repeated header keeps its last value.
static size_t on_header(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = gw::to_lower_ascii(line.substr(0, colon));
    (*static_cast<std::map<std::string, std::string>*>(ud))[k] = gw::trim(line.substr(colon + 1));
  }
  return s * n;
}

Reply send(const Call& c) {
  // Makes sure curl_global_init has run, even when the caller never touched Env.
  Env::get();
  CURL* h = curl_easy_init();
  Reply r;
  curl_slist* hs = nullptr;
  for (const auto& x : c.headers) hs = curl_slist_append(hs, x.c_str());
  // A header with no value removes libcurl's own "Expect: 100-continue", which would otherwise
  // delay larger bodies while it waits for an interim answer.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  // With the method name alone, libcurl would wait for the body that a HEAD reply announces but
  // does not carry.
  if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // has_body lets an empty body be sent as a body. POSTFIELDS keeps the pointer without copying,
  // which works because c outlives the transfer, and the explicit size lets NUL bytes through.
  if (c.has_body || !c.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, c.timeout_s);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // The "host!" prefix makes libcurl take the value as an address and not as the name of a network
  // interface.
  if (!c.from.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + c.from).c_str());  // send "/../" as written, to test the service's own checks
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  // Thrown after the list and the handle are freed, so a failed transfer leaks neither.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("HTTP failure: ") + curl_easy_strerror(rc) + " " + c.url);
  return r;
}

Reply get(const std::string& url, const std::vector<std::string>& headers) { return send({"GET", url, headers, "", false}); }

Reply post_json(const std::string& url, const json& body, const std::vector<std::string>& headers) {
  auto h = headers;
  h.push_back("Content-Type: application/json");
  return send({"POST", url, h, body.dump(), true});
}

// The counter separates calls in one process, the pid separates test processes, and the random
// part separates runs on the same database.
std::string unique_email(const std::string& tag) {
  static std::atomic<int> n{0};
  return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" + gw::to_lower_ascii(gw::random_token(4)) + "@teste.dev";
}

std::vector<std::string> as_anon() {
  const auto& e = Env::get();
  return {"apikey: " + e.anon, "Authorization: Bearer " + e.anon};
}

std::vector<std::string> as_service() {
  const auto& e = Env::get();
  return {"apikey: " + e.anon, "Authorization: Bearer " + e.service};
}

std::vector<std::string> as_user(const User& u) {
  return {"apikey: " + Env::get().anon, "Authorization: Bearer " + u.access};
}

User sign_up(const std::string& tag) {
  const auto& e = Env::get();
  User u;
  u.email = unique_email(tag);
  u.password = "senha-" + gw::random_token(6);
  Reply r = post_json(e.url + "/auth/v1/signup", {{"email", u.email}, {"password", u.password}}, {"apikey: " + e.anon});
  auto j = r.json();
  // A 200 without an access token throws too, so a returned user can make requests at once.
  if (r.status != 200 || !j.contains("access_token")) throw std::runtime_error("sign-up failed: " + r.body);
  u.id = j["user"]["id"];
  u.access = j["access_token"];
  u.refresh = j["refresh_token"];
  return u;
}

Reply sign_up_from(const std::string& url, const std::string& from, const std::string& email) {
  auto h = key_only();
  h.push_back("Content-Type: application/json");
  Call c{"POST", url + "/auth/v1/signup", h, json{{"email", email}, {"password", "senha-longa-1"}}.dump(), true};
  c.from = from;
  return send(c);
}

User account_from(const std::string& url, const std::string& from, const std::string& tag) {
  User u;
  u.email = unique_email(tag);
  u.password = "senha-longa-1";
  Reply r = sign_up_from(url, from, u.email);
  if (r.status != 200) throw std::runtime_error("sign-up failed: " + r.body);
  auto j = r.json();
  u.id = j["user"]["id"];
  u.access = j["access_token"];
  u.refresh = j["refresh_token"];
  return u;
}

Reply rest(const std::string& method, const std::string& path, const std::vector<std::string>& who,
           const std::string& body, const std::string& prefer) {
  auto h = who;
  h.push_back("Content-Type: application/json");
  if (!prefer.empty()) h.push_back("Prefer: " + prefer);
  // The path goes into the URL as given, so callers encode it. An empty body is sent as no body at
  // all, as reads need.
  return send({method, Env::get().url + "/rest/v1/" + path, h, body, !body.empty()});
}

std::vector<std::string> key_only() { return {"apikey: " + Env::get().anon}; }

std::string new_product(bool visible) {
  // random_token may contain '_', which the loop below replaces so that the id holds just letters,
  // digits and '-'.
  std::string id = "teste-" + gw::to_lower_ascii(gw::random_token(6));
  for (auto& c : id)
    if (c == '_') c = 'x';
  Reply r = rest("POST", "products", as_service(), json{{"id", id}, {"name", id}, {"visible", visible}}.dump());
  if (r.status != 201) throw std::runtime_error("could not add a product: " + r.body);
  return id;
}

std::set<std::string> outbox_files() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(Env::get().var("VRN_BACKEND_OUTBOX")))
    if (e.path().extension() == ".eml") out.insert(e.path().string());
  return out;
}

std::vector<std::string> mails_for(const std::string& email, const std::set<std::string>& before) {
  std::vector<std::string> out;
  for (const auto& f : outbox_files()) {
    if (before.count(f)) continue;
    std::ifstream in(f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line end is part of the search, so an address that is merely the start of a longer one
    // does not match. Results follow the order of the paths, not of arrival.
    if (text.find("To: " + email + "\r\n") != std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

std::string mail_for(const std::string& email, const std::set<std::string>& before) {
  auto all = mails_for(email, before);
  return all.empty() ? "" : all.front();
}

std::string link_token(const std::string& mail, const std::string& type) {
  std::smatch m;
  // The group accepts the base64url alphabet and so stops at '&': "token=ab_9&type=signup" yields
  // "ab_9". type enters the pattern unescaped.
  std::regex re("/auth/v1/verify\\?token=([A-Za-z0-9_-]+)&type=" + type);
  return std::regex_search(mail, m, re) ? m[1].str() : "";
}

// Binding to port 0 lets the kernel choose; getsockname then tells which one. The socket is closed
// so that the gateway can bind the port itself.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

std::string db_conninfo(const std::string& application_name) {
  const auto& e = Env::get();
  std::string info = "host='" + e.var("PGHOST") + "' port='" + e.var("PGPORT") + "' dbname='" + e.var("PGDATABASE") +
                     "' user='" + e.var("PGUSER") + "' password='" + e.var("PGPASSWORD") + "'";
  if (!application_name.empty()) info += " application_name='" + application_name + "'";
  return info;
}

// The query is itself active while it counts, so db must carry another application name than app
// or it adds one.
int active_statements(vrn::gw::Conn& db, const std::string& app) {
  return std::stoi(
      db.exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND state = 'active'", {app})
          .get(0, 0));
}

// The text's one 'b' is its last character. A match that starts before the end would need a second
// 'b' for the back-references, so the engine keeps trying other ways to split the 80 'a's among
// five groups.
const std::string kSlowPattern = "(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1z*$";
const std::string kSlowText = std::string(80, 'a') + "b";

std::string slow_query() {
  return "suggestions?select=id&message=match." + gw::url_encode_component(kSlowPattern);
}

ExtraGateway::ExtraGateway(const std::vector<std::string>& sets) {
  const auto& e = Env::get();
  int port = free_port();
  url = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {e.var("VRN_BACKEND_GATEWAY"), "serve", "--config",
                                   e.var("VRN_BACKEND_GATEWAY_CONFIG"), "--set", "port=" + std::to_string(port),
                                   "--set", "public_url=" + url};
  for (const auto& s : sets) {
    args.push_back("--set");
    args.push_back(s);
  }
  // The pointers refer into args, which must not change from here on. Building the array before
  // the fork also spares the child from allocating memory, which is risky when the parent has
  // other threads.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A test that dies on an assertion or a crash must not leave its gateway behind, holding
    // the output that ctest waits on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. One that died earlier shows as
    // a changed parent pid.
    if (getppid() != parent) _exit(1);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
    try {
      // Until the gateway listens, get throws on the refused connection; that just means another
      // round.
      if (get(url + "/auth/v1/health", key_only()).status == 200) return;
    } catch (...) {
    }
    // Notices a gateway that stopped, for example over a bad setting, without waiting out the 60
    // seconds.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      throw std::runtime_error("extra gateway exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A throwing constructor gets no destructor call, so the child is killed and reaped here.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  throw std::runtime_error("extra gateway did not start");
}

ExtraGateway::~ExtraGateway() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& cond, int seconds) {
  for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check counts a condition that came true during the final sleep.
  return cond();
}

// The port is read after the last ':', so the URL must end with it. A failed connect does not
// throw; it leaves connected() false.
RawClient::RawClient(const std::string& url, const char* from, int receive_buffer) {
  port_ = std::stoi(url.substr(url.rfind(':') + 1));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive window's scale is settled in the handshake, so a size set after connecting would
  // come too late for it.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) close();
}

// Loops because the kernel may take part of the data. MSG_NOSIGNAL turns a broken connection into
// false in place of a SIGPIPE. True means handed to the kernel, not read by the server.
bool RawClient::send(const std::string& data) {
  for (std::size_t done = 0; fd_ >= 0 && done < data.size();) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawClient::read_some(int ms) {
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll wait forever, so it is clamped to 0. After a timeout
  // closed_ stays false, which tells it from an ended connection.
  if (fd_ < 0 || ::poll(&p, 1, std::max(ms, 0)) <= 0) return "";
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return "";
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

int RawClient::status(int ms) {
  std::string got;
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (got.find("\r\n") == std::string::npos && !closed_ && Clock::now() < until)
    got += read_some(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
  // In "HTTP/1.1 200 OK" the code starts at index 9. Whatever arrived behind the status line was
  // consumed and is dropped.
  return got.rfind("HTTP/1.", 0) == 0 && got.size() > 9 ? std::atoi(got.c_str() + 9) : 0;
}

// Takes up to 4096 waiting bytes per call and discards them. An end that lies behind unread data
// shows only once repeated calls have drained it.
bool RawClient::closed_by_server() {
  if (fd_ < 0 || closed_) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) closed_ = true;
  return closed_;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// POLLRDHUP reports the server's end even with unread data in front of it, where a read would
// return the data first.
bool RawClient::ended() const {
  pollfd p{fd_, POLLRDHUP, 0};
  return fd_ < 0 || closed_ || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

long RawClient::unread() const {
  int n = 0;
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
}

void RawClient::reset() {
  if (fd_ >= 0) {
    // Lingering with a zero timeout makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close();
}

bool RawClient::finish_sending() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

int RawClient::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// Looks for the server's socket in the kernel's table: its local port is the server's and its
// remote port is ours. Ports and queue sizes are hexadecimal, so 1F90 is 8080, and the receive
// queue follows the colon: 00000000:0000001A means 26 bytes.
long RawClient::server_unread() const {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    auto port_of = [](const std::string& a) { return std::stoi(a.substr(a.find(':') + 1), nullptr, 16); };
    if (port_of(local) == port_ && port_of(remote) == local_port())
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

Churn::Churn(std::string url, const std::vector<std::string>& from, int per_address, std::string request, int hold_ms)
    : url_(std::move(url)), request_(std::move(request)), hold_(hold_ms) {
  // The address is captured by value, since the loop variable is gone before the thread ends.
  for (const auto& a : from)
    for (int i = 0; i < per_address; ++i) th_.emplace_back([this, a] { loop(a); });
}

// Joining waits for each thread's current round, including its hold time.
Churn::~Churn() {
  stop_ = true;
  for (auto& t : th_) t.join();
}

void Churn::loop(const std::string& from) {
  while (!stop_) {
    RawClient c(url_, from.c_str());
    // Counts rounds, whether or not the connect succeeded. The client closes its socket when it
    // goes out of scope at the end of the round.
    ++opened_;
    c.send(request_);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_));
  }
}

std::string head(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                 const std::string& extra) {
  std::string h = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& x : headers) h += x + "\r\n";
  return h + extra + "\r\n";
}

}  // namespace vrn::test
