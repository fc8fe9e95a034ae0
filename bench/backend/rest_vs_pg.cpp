// Benchmark of the local backend, in three parts:
//   ratio    the authenticated 20-row REST select through vrn-gateway against PostgreSQL
//            doing the same per-request work (the transaction, the claims, the select
//            aggregated to JSON) and against the bare select, at each client count; runs
//            alternate in short rounds so that load from elsewhere hits both sides alike
//   hostile  the same REST select at 8 clients and a stream of sign-ins on an idle gateway,
//            then under each attack in turn: 256 slow-header clients with 16 slow regular
//            expressions of one account; many free accounts made and used from one address,
//            each with a slow regular expression; wrong passwords from one address at 16 and 60
//            threads (with the failure limits as set, and on a second gateway without them);
//            free accounts of 2 and of 4 addresses with slow regular expressions (as the attack
//            starts and once its shares hold); bodies announced at the cap and never sent;
//            bodies trickling in a byte at a time from 4 addresses; chunked bodies without end;
//            slow heads from 4 addresses on every slot each may have, opened again as soon as
//            one is cut; bodies from 16 addresses, 16 each, at 4,300 bytes a second; chunked
//            bodies of 1-byte chunks with 8 KiB of extensions each; password changes from 30
//            addresses with one free account each (as they start and once all are refused);
//            long bodies from 8 addresses, 16 each, at 4,300 bytes a second, and bodies of
//            40,961 bytes stalling after 40,960, with a ninth address uploading and inserting
//            meanwhile; wrong passwords for the measured client's own accounts from 10 other
//            addresses; on a gateway with the sign-in limits as they come (the signer moving to a
//            new address every 20 sign-ins), right passwords from 6 addresses with 3 free accounts
//            each and 17 threads per account, right passwords from one address at 6 threads,
//            one wrong-password sign-in waiting from each of 200 addresses, and long bodies from
//            130 addresses while the measured clients' address uploads two 300 kB photos at a
//            time (with anonymous reads on new connections beside the measured clients); clients
//            of 16 and of 30 addresses, three each, opening a connection, asking for the public
//            catalogue and hanging up 50 ms later, again and again, beside reads and sign-ins of
//            127.0.0.1 on new connections (also alone with --only churn); 8 addresses, each with a
//            free account and an 8 MiB object of its own, asking for it on 80 connections each with
//            a 4 KiB receive buffer and never reading the answer, their write side kept open and
//            shut right after the request, beside the same reads and sign-ins, with the gateway's
//            threads and open files (also alone with --only unread); then
//            the time a recovery request takes for an address with and without an account (limits
//            lifted, so every known one is mailed), and what a flood of recovery requests for one
//            account from one address sends
//   memory   the peak memory of a fresh gateway while 64 sign-ups and 16 large bodies
//            (8 of 256 MiB to a route that does not exist, 8 JSON bodies at the cap) arrive;
//            and of fresh gateways (128 MiB budget for bodies) while 48 senders send whole
//            4 MiB bodies, of spaces and of one JSON row to insert
//
//   rest_vs_pg <env file> <seconds per measurement> <clients>... [--only ratio|hostile|churn|unread|memory]
#include <curl/curl.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <strings.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

extern char** environ;

static std::map<std::string, std::string> env;

static size_t sink(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

static std::string http(CURL* h, const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& body, long* status,
                        long timeout_s = 60) {
  std::string out;
  curl_slist* hs = nullptr;
  for (const auto& x : headers) hs = curl_slist_append(hs, x.c_str());
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
  if (curl_easy_perform(h) != CURLE_OK) *status = 0;
  else curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(hs);
  return out;
}

static std::string base64url_decode(std::string in) {
  std::replace(in.begin(), in.end(), '-', '+');
  std::replace(in.begin(), in.end(), '_', '/');
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (char ch : in) {
    auto v = abc.find(ch);
    if (v == std::string::npos) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return out;
}

struct Stats {
  double rps = 0, p50_us = 0, p99_us = 0;
  long requests = 0, errors = 0;
};

static Stats summarise(std::vector<double> all, double elapsed, long errors) {
  std::sort(all.begin(), all.end());
  Stats s;
  s.requests = static_cast<long>(all.size());
  s.rps = all.size() / elapsed;
  s.p50_us = all.empty() ? 0 : all[all.size() / 2];
  s.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  s.errors = errors;
  return s;
}

// Runs `clients` workers for the time; each worker is made once and called in a loop.
template <class Make>
Stats run(int clients, double seconds, Make make_worker, std::vector<double>* samples = nullptr) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<long> errors{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      auto once = make_worker();
      while (Clock::now() < deadline) {
        auto t0 = Clock::now();
        // Only answers that are right count: a fast refusal is no throughput.
        if (once()) lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        else errors++;
      }
    });
  }
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  if (samples) samples->insert(samples->end(), all.begin(), all.end());
  return summarise(std::move(all), elapsed, errors);
}

struct Seeded {
  std::string product;
  std::vector<std::string> tokens;  // the 20 authors': each client of a run is one of them
  std::vector<std::string> emails;  // theirs, with the password "bench-password"
};

// 20 users each review one product the staff put in the catalogue; the staff approves them all.
static Seeded seed(const std::string& url, const std::string& anon, const std::string& service) {
  std::mt19937_64 rng(std::random_device{}());
  Seeded s;
  s.product = "bench-" + std::to_string(rng() % 1000000000);
  CURL* h = curl_easy_init();
  long st = 0;
  http(h, "POST", url + "/rest/v1/products",
       {"apikey: " + anon, "Authorization: Bearer " + service, "Content-Type: application/json"},
       json{{"id", s.product}, {"name", "Bench"}}.dump(), &st);
  if (st != 201) throw std::runtime_error("could not add the product: " + std::to_string(st));
  for (int i = 0; i < 20; ++i) {
    std::string email = s.product + "-" + std::to_string(i) + "@bench.dev";
    s.emails.push_back(email);
    json r = json::parse(http(h, "POST", url + "/auth/v1/signup", {"apikey: " + anon, "Content-Type: application/json"},
                              json{{"email", email}, {"password", "bench-password"}}.dump(), &st));
    s.tokens.push_back(r["access_token"]);
    json review = {{"product_id", s.product}, {"rating", 1 + i % 5}, {"title", "Título " + std::to_string(i)},
                   {"body", "Uma review de teste para medir o serviço, número " + std::to_string(i)},
                   {"display_name", "Bench " + std::to_string(i)}};
    http(h, "POST", url + "/rest/v1/reviews",
         {"apikey: " + anon, "Authorization: Bearer " + s.tokens.back(), "Content-Type: application/json",
          "Prefer: return=minimal"},
         review.dump(), &st);
    if (st != 201) throw std::runtime_error("seeding failed: " + std::to_string(st));
  }
  http(h, "PATCH", url + "/rest/v1/reviews?product_id=eq." + s.product,
       {"apikey: " + anon, "Authorization: Bearer " + service, "Content-Type: application/json"},
       R"({"status":"aprovada"})", &st);
  curl_easy_cleanup(h);
  return s;
}

static std::string rest_path(const std::string& product) {
  return "/rest/v1/reviews_public?select=id,rating,title,body,display_name,reply,created_at&product_id=eq." + product +
         "&order=created_at.desc&limit=50";
}

// A keep-alive HTTP/1.1 client sending one prepared request and reading each reply by its
// Content-Length: as little client work per request as libpq does on the PostgreSQL side,
// so the figures are the server's.
class KeepAlive {
 public:
  KeepAlive(const std::string& url, std::string request) : request_(std::move(request)) {
    auto colon = url.rfind(':');
    port_ = std::stoi(url.substr(colon + 1));
  }
  ~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The reply's status and body length; status 0 when the exchange failed.
  std::pair<int, std::size_t> exchange() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return {0, 0};
      if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_.size())) {
        auto r = read_reply();
        if (r.first) return r;
      }
      ::close(fd_);  // the server ended the connection: open another once
      fd_ = -1;
    }
    return {0, 0};
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) return true;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  std::pair<int, std::size_t> read_reply() {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, 0};
    int status = buf_.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(buf_.c_str() + 9) : 0;
    std::size_t length = 0;
    for (std::size_t p = buf_.find("\r\n"); p < head_end; p = buf_.find("\r\n", p + 2)) {
      if (strncasecmp(buf_.c_str() + p + 2, "content-length:", 15) == 0)
        length = std::strtoull(buf_.c_str() + p + 17, nullptr, 10);
    }
    while (buf_.size() < head_end + 4 + length)
      if (!fill()) return {0, 0};
    buf_.erase(0, head_end + 4 + length);
    return {status, length};
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::string request_, buf_;
  int port_ = 0, fd_ = -1;
};

static std::function<std::function<bool()>()> gateway_worker(const std::string& url, const std::string& path,
                                                            const std::string& anon,
                                                            const std::vector<std::string>& tokens) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [=] {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anon +
                          "\r\nAuthorization: Bearer " + tokens[(*next)++ % tokens.size()] + "\r\nAccept: */*\r\n\r\n";
    auto client = std::make_shared<KeepAlive>(url, request);
    return [client] {
      auto [status, length] = client->exchange();
      return status == 200 && length > 100;
    };
  };
}

// ---------------------------------------------------------------------------
// CPU time spent per request, by the client, the gateway and PostgreSQL together: unlike
// requests per second it hardly depends on what else the machine runs at the time.

static double ticks_to_s(long long t) { return static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK)); }

static std::vector<long long> stat_fields(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<long long> out;
  auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  while (rest >> f) out.push_back(std::atoll(f.c_str()));  // out[0] is field 3 (the state)
  return out;
}

// utime + stime (+ the reaped children's, when asked) of one process, in seconds.
static double process_cpu(pid_t pid, bool with_children = false) {
  auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  if (f.size() < 15) return 0;
  long long t = f[11] + f[12];  // fields 14 and 15
  if (with_children) t += f[13] + f[14];
  return ticks_to_s(t);
}

// The whole PostgreSQL cluster: the server, its running children and those that ended.
static double cluster_cpu(pid_t postmaster) {
  double total = process_cpu(postmaster, true);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = stat_fields(e.path() / "stat");
    if (f.size() > 1 && f[1] == postmaster) total += process_cpu(std::atoi(name.c_str()));
  }
  return total;
}

static double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static pid_t pid_in(const std::string& file) {
  std::ifstream in(file);
  long pid = 0;
  return in >> pid ? static_cast<pid_t>(pid) : -1;
}

struct Cpu {
  double client = 0, gateway = 0, database = 0;
  double total() const { return client + gateway + database; }
  Cpu operator-(const Cpu& o) const { return {client - o.client, gateway - o.gateway, database - o.database}; }
  Cpu& operator+=(const Cpu& o) {
    client += o.client, gateway += o.gateway, database += o.database;
    return *this;
  }
};

struct CpuMeter {
  pid_t gateway = pid_in(env["VRN_BACKEND_STATE_DIR"] + "/gateway.pid");
  pid_t postmaster = pid_in(env["PGHOST"] + "/.s.PGSQL." + env["PGPORT"] + ".lock");
  Cpu now() const { return {self_cpu(), gateway > 0 ? process_cpu(gateway) : 0, cluster_cpu(postmaster)}; }
};

// ---------------------------------------------------------------------------

static void bench_ratio(const std::string& url, const std::string& anon, const Seeded& d, double seconds,
                        const std::vector<int>& client_counts) {
  const std::string path = rest_path(d.product);
  // The statement the gateway runs for that path, and the claims it sets.
  const std::string inner =
      "SELECT \"id\", \"rating\", \"title\", \"body\", \"display_name\", \"reply\", \"created_at\" "
      "FROM public.\"reviews_public\" WHERE \"product_id\" = $1 ORDER BY \"created_at\" DESC LIMIT $2::bigint";
  const std::string aggregated = "SELECT coalesce(json_agg(_r), '[]')::text, count(*) FROM (" + inner + ") _r";
  const std::string product = d.product;
  // Each client's claims, as the gateway sets them: the payload of that author's token.
  std::vector<std::string> claims;
  for (const auto& t : d.tokens) claims.push_back(json::parse(base64url_decode(t.substr(t.find('.') + 1,
                                                                                      t.rfind('.') - t.find('.') - 1)))
                                                      .dump());
  // Connections opened once for the whole run: a backend that ends hands its CPU time to the
  // server only when reaped, which would count it in a later measurement.
  int most = *std::max_element(client_counts.begin(), client_counts.end());
  auto open_conns = [&](bool same_work) {
    std::vector<std::shared_ptr<PGconn>> conns;
    for (int i = 0; i < most; ++i) {
      auto conn = std::shared_ptr<PGconn>(PQconnectdb(""), PQfinish);  // PGHOST etc. from the environment
      if (PQstatus(conn.get()) != CONNECTION_OK) std::cerr << PQerrorMessage(conn.get());
      PQclear(PQexec(conn.get(), same_work ? "BEGIN; SET LOCAL ROLE authenticated" : "SET ROLE authenticated"));
      PQclear(PQprepare(conn.get(), "q", (same_work ? aggregated : inner).c_str(), 2, nullptr));
      PQclear(PQprepare(conn.get(), "who",
                        "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", 2, nullptr));
      if (same_work) PQclear(PQexec(conn.get(), "COMMIT"));
      conns.push_back(conn);
    }
    return conns;
  };
  auto same_conns = open_conns(true), bare_conns = open_conns(false);
  auto pg_worker = [&](bool same_work) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [&, same_work, next] {
      std::size_t i = (*next)++;
      auto conn = (same_work ? same_conns : bare_conns)[i % most];
      std::string own_claims = claims[i % claims.size()];
      return [conn, same_work, &product, own_claims] {
        const char* vals[2] = {product.c_str(), "50"};
        const char* who[2] = {"authenticated", own_claims.c_str()};
        if (same_work) {
          // What the gateway must do for each request, one statement at a time: a transaction
          // as the caller's role with the caller's claims, and the select aggregated to JSON.
          PQclear(PQexec(conn.get(), "BEGIN READ ONLY"));
          PQclear(PQexecPrepared(conn.get(), "who", 2, who, nullptr, nullptr, 0));
        }
        PGresult* r = PQexecPrepared(conn.get(), "q", 2, vals, nullptr, nullptr, 0);
        bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) >= 1;
        PQclear(r);
        if (same_work) PQclear(PQexec(conn.get(), "COMMIT"));
        return ok;
      };
    };
  };
  run(2, 1.0, gateway_worker(url, path, anon, d.tokens));  // warm-up
  const int rounds = 5;
  std::printf("\n== REST select through the gateway against PostgreSQL (%u cores, %d rounds of %.1f s each side)\n",
              std::thread::hardware_concurrency(), rounds, seconds / rounds);
  std::printf("%-34s %8s %10s %10s %10s %7s\n", "mode", "clients", "req/s", "p50(us)", "p99(us)", "errors");
  for (int c : client_counts) {
    std::vector<double> gs, ts, ps;
    double gt = 0, tt = 0, pt = 0;
    long ge = 0, te = 0, pe = 0;
    std::vector<double> round_ratios;
    CpuMeter cpu;
    Cpu gcpu, tcpu, pcpu;
    auto timed = [&](Cpu& spent, auto&& body) {
      Cpu before = cpu.now();
      auto r = body();
      spent += cpu.now() - before;
      return r;
    };
    for (int r = 0; r < rounds; ++r) {
      Stats g = timed(gcpu, [&] { return run(c, seconds / rounds, gateway_worker(url, path, anon, d.tokens), &gs); });
      Stats t = timed(tcpu, [&] { return run(c, seconds / rounds, pg_worker(true), &ts); });
      Stats p = timed(pcpu, [&] { return run(c, seconds / rounds, pg_worker(false), &ps); });
      gt += g.requests, tt += t.requests, pt += p.requests;
      ge += g.errors, te += t.errors, pe += p.errors;
      round_ratios.push_back(g.rps / t.rps);
    }
    double span = seconds;  // each side ran `seconds` in total
    Stats g = summarise(gs, span, ge), t = summarise(ts, span, te), p = summarise(ps, span, pe);
    std::sort(round_ratios.begin(), round_ratios.end());
    std::printf("%-34s %8d %10.0f %10.0f %10.0f %7ld\n", "gateway REST select", c, g.rps, g.p50_us, g.p99_us, g.errors);
    std::printf("%-34s %8d %10.0f %10.0f %10.0f %7ld\n", "PostgreSQL, same per-request work", c, t.rps, t.p50_us,
                t.p99_us, t.errors);
    std::printf("%-34s %8d %10.0f %10.0f %10.0f %7ld\n", "PostgreSQL, bare select", c, p.rps, p.p50_us, p.p99_us,
                p.errors);
    std::printf("%-34s %8d %10.2f   (rounds: %.2f .. %.2f)\n", "ratio gateway / same work", c, g.rps / t.rps,
                round_ratios.front(), round_ratios.back());
    std::printf("%-34s %8d %10.2f\n", "ratio gateway / bare select", c, g.rps / p.rps);
    auto per = [](double s, double n) { return s / n * 1e6; };
    std::printf("%-34s %8d %10.0f %10.0f %10.0f   (client, gateway, PostgreSQL)\n", "CPU us per request, gateway",
                c, per(gcpu.client, gt), per(gcpu.gateway, gt), per(gcpu.database, gt));
    std::printf("%-34s %8d %10.0f %10s %10.0f\n", "CPU us per request, same work", c, per(tcpu.client, tt), "",
                per(tcpu.database, tt));
    std::printf("%-34s %8d %10.2f\n", "CPU ratio same work / gateway", c,
                per(tcpu.total(), tt) / per(gcpu.total(), gt));
  }
}

// ---------------------------------------------------------------------------

// A socket to the gateway from another loopback address: another client, as the gateway
// counts them. -1 when it cannot be made. A receive buffer, when given, is set before the
// connection is made, so that the window the server sees is that small from the start.
static int connect_from(const std::string& from, int port, bool nonblocking, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that each send `first` and then `next` every second (nothing when it is
// empty), from the given addresses; a connection the server ends is opened again.
class Trickle {
 public:
  Trickle(int port, std::vector<std::string> from, int per_address, std::string first, std::string next)
      : port_(port), first_(std::move(first)), next_(std::move(next)) {
    for (const auto& a : from)
      for (int i = 0; i < per_address; ++i) conns_.push_back({a, -1, false});
    th_ = std::thread([this] { loop(); });
  }
  ~Trickle() {
    stop_ = true;
    th_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  long opened() const { return opened_; }

 private:
  struct Conn {
    std::string from;
    int fd;
    bool started;
  };
  void loop() {
    while (!stop_) {
      for (auto& c : conns_) {
        if (c.fd < 0) {
          c.fd = connect_from(c.from, port_, true);
          c.started = false;
          ++opened_;
          continue;
        }
        char buf[512];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        const std::string& line = c.started ? next_ : first_;
        if (!line.empty() && ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) c.started = true;
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int port_;
  std::string first_, next_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::thread th_;
};

// Connections from each address that send `first` once open and then `next` every period,
// each opened again at once whenever the server ends it: an attacker who takes back every
// slot it loses. Counts what it opened and how often the server answered before ending one.
class Reopen {
 public:
  Reopen(int port, const std::vector<std::string>& from, int per_address, std::string first, std::string next,
         int period_ms)
      : port_(port), first_(std::move(first)), next_(std::move(next)), period_(period_ms) {
    for (const auto& a : from)
      for (int i = 0; i < per_address; ++i) conns_.push_back({a});
    th_ = std::thread([this] { loop(); });
  }
  ~Reopen() {
    stop_ = true;
    th_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  long opened() const { return opened_; }
  long answered() const { return answered_; }

 private:
  struct Conn {
    std::string from;
    int fd = -1;
    bool started = false, answered = false;
    Clock::time_point next_at{};
  };
  void loop() {
    std::vector<pollfd> fds;
    std::vector<Conn*> of;
    while (!stop_) {
      fds.clear();
      of.clear();
      for (auto& c : conns_) {
        if (c.fd < 0) {
          c.fd = connect_from(c.from, port_, true);
          c.started = c.answered = false;
          ++opened_;
          if (c.fd < 0) continue;
        }
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.started ? 0 : POLLOUT)), 0});
        of.push_back(&c);
      }
      ::poll(fds.data(), fds.size(), 10);
      auto now = Clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Conn& c = *of[i];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 && !c.answered) {
            c.answered = true;
            ++answered_;
          }
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
        }
        if (!c.started) {
          if ((fds[i].revents & POLLOUT) && ::send(c.fd, first_.data(), first_.size(), MSG_NOSIGNAL) > 0) {
            c.started = true;
            c.next_at = now + std::chrono::milliseconds(period_);
          }
        } else if (!next_.empty() && now >= c.next_at) {
          ::send(c.fd, next_.data(), next_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          c.next_at += std::chrono::milliseconds(period_);
        }
      }
    }
  }
  int port_;
  std::string first_, next_;
  int period_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0}, answered_{0};
  std::thread th_;
};

// Loopback addresses prefix.first .. prefix.(first + n - 1): that many other clients.
static std::vector<std::string> addresses(int first, int n, const std::string& prefix = "127.0.0.") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(first + i));
  return out;
}

// The statuses an attack's requests were answered with and their mean time, as
// "500 x16 (8.1 s)".
class Tally {
 public:
  void add(long status, double seconds) {
    std::lock_guard lk(mu_);
    auto& [n, total] = seen_[status];
    ++n;
    total += seconds;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    std::string t;
    char mean[32];
    for (const auto& [st, v] : seen_) {
      std::snprintf(mean, sizeof mean, "%.1f", v.second / v.first);
      t += (t.empty() ? "" : ", ") + std::to_string(st) + " x" + std::to_string(v.first) + " (" + mean + " s)";
    }
    return t.empty() ? "none" : t;
  }
  long total() {
    std::lock_guard lk(mu_);
    long n = 0;
    for (const auto& [st, v] : seen_) n += v.first;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<long, std::pair<long, double>> seen_;
};

// One request on a connection of its own, from another loopback address ("" for 127.0.0.1): its
// status (0 when none came) and time go to the tally.
static void timed_from(const std::string& from, const std::string& method, const std::string& url,
                       const std::vector<std::string>& headers, const std::string& body, Tally& tally,
                       long timeout_s = 60) {
  CURL* c = curl_easy_init();
  if (!from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str());
  long s = 0;
  auto t0 = Clock::now();
  http(c, method, url, headers, body, &s, timeout_s);
  tally.add(s, std::chrono::duration<double>(Clock::now() - t0).count());
  curl_easy_cleanup(c);
}

// Threads that each run `once` again and again until stopped.
class Loops {
 public:
  Loops(int n, std::function<void(int)> once) {
    for (int i = 0; i < n; ++i)
      ts_.emplace_back([this, i, once] {
        while (!stop_) once(i);
      });
  }
  ~Loops() {
    stop_ = true;
    for (auto& t : ts_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> ts_;
};

// Requests from 127.0.0.1, each on a new connection, one every period while it lives: what they
// were answered (0: refused or reset without a status) and how long they took.
class Fresh {
 public:
  Fresh(std::string method, std::string url, std::vector<std::string> headers, std::string body, int period_ms) {
    th_ = std::thread([this, method, url, headers, body, period_ms] {
      while (!stop_) {
        auto t0 = Clock::now();
        CURL* c = curl_easy_init();
        long s = 0;
        http(c, method, url, headers, body, &s, 60);
        curl_easy_cleanup(c);
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        answers_.add(s, took);
        if (s) statuses_.add(s, took);
        {
          std::lock_guard lk(mu_);
          took_.push_back(took);
          (s ? answered_ : failed_).push_back(took);
        }
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(period_ms));
      }
    });
  }
  ~Fresh() { stop(); }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  // "200 x40 (0.1 s), median 80 ms, max 300 ms"
  std::string text() {
    std::lock_guard lk(mu_);
    std::vector<double> t = took_;
    std::sort(t.begin(), t.end());
    char more[64] = "";
    if (!t.empty()) std::snprintf(more, sizeof more, ", median %.0f ms, max %.0f ms", t[t.size() / 2] * 1000, t.back() * 1000);
    return answers_.text() + more;
  }
  // "answered 38 of 50 (200 x38 (0.1 s)), median 80 ms, max 300 ms; 12 reset or failed, median 1 ms":
  // a reset comes back at once, so the times of the answered ones are kept apart from it.
  std::string counted() {
    std::lock_guard lk(mu_);
    auto times = [](std::vector<double> t) {
      std::sort(t.begin(), t.end());
      char out[64] = "";
      if (!t.empty())
        std::snprintf(out, sizeof out, ", median %.0f ms, max %.0f ms", t[t.size() / 2] * 1000, t.back() * 1000);
      return std::string(out);
    };
    std::string t = "answered " + std::to_string(answered_.size()) + " of " + std::to_string(took_.size());
    if (!answered_.empty()) t += " (" + statuses_.text() + ")" + times(answered_);
    if (!failed_.empty()) t += "; " + std::to_string(failed_.size()) + " reset or failed" + times(failed_);
    return t;
  }

 private:
  Tally answers_, statuses_;  // statuses_: the answered ones alone
  std::mutex mu_;
  std::vector<double> took_, answered_, failed_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Clients of each address that open a connection, send `request` and hang up `hold_ms` later,
// answered or not, again and again.
class Churn {
 public:
  Churn(int port, const std::vector<std::string>& from, int per_address, std::string request, int hold_ms)
      : port_(port), request_(std::move(request)), hold_(hold_ms) {
    for (const auto& a : from)
      for (int i = 0; i < per_address; ++i) ts_.emplace_back([this, a] { loop(a); });
  }
  ~Churn() {
    stop_ = true;
    for (auto& t : ts_) t.join();
  }
  long opened() const { return opened_; }
  long answered() const { return answered_; }

 private:
  void loop(const std::string& from) {
    while (!stop_) {
      int fd = connect_from(from, port_, false);
      if (fd < 0) continue;
      ++opened_;
      ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_));
      char buf[16];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answered_;
      ::close(fd);
    }
  }
  int port_;
  std::string request_;
  int hold_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0}, answered_{0};
  std::vector<std::thread> ts_;
};

// Threads of a process now (0 when it is gone).
static int threads_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Files a process has open now (0 when it is gone).
static int files_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The most threads and open files of a process, sampled every 100 ms while this lives.
class Peaks {
 public:
  explicit Peaks(pid_t pid) : pid_(pid), th_([this] { loop(); }) {}
  ~Peaks() { stop(); }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  int threads() const { return threads_; }
  int files() const { return files_; }

 private:
  void loop() {
    while (!stop_) {
      threads_ = std::max(threads_.load(), threads_of(pid_));
      files_ = std::max(files_.load(), files_of(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  pid_t pid_;
  std::atomic<int> threads_{0}, files_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Connections that each send one request and never read a byte of the answer, with a
// receive buffer of 4 KiB set before connecting: the answer stops in the server's send
// buffer at once and whatever serves it waits on a window that never opens. Each is held
// 30 s, or until the server ends it, and then opened again; one that ended within 100 ms
// of its opening waits out the rest before the next, so that refusals do not turn the
// attack into a churn of connections. With `half_close` the client shuts its write side
// once the request is out, as one that has said all it will.
class Unread {
 public:
  struct Asker {
    std::string from, request;
  };
  Unread(int port, const std::vector<Asker>& askers, int per_asker, bool half_close)
      : port_(port), half_close_(half_close), askers_(askers) {
    for (std::size_t k = 0; k < askers_.size(); ++k)
      for (int i = 0; i < per_asker; ++i) conns_.push_back({k});
    th_ = std::thread([this] { loop(); });
  }
  ~Unread() {
    stop_ = true;
    th_.join();
    // Closing with the answer unread resets the connection: the server's wait ends at once.
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  // "opened 700: 60 ended by the server (or never taken) with no byte of an answer, 4 ended by the
  // server after their answer began, 0 held 30 s; 256 open with their answer begun at the end"
  std::string text() const {
    return "opened " + std::to_string(opened_) + ": " + std::to_string(unanswered_) +
           " ended by the server (or never taken) with no byte of an answer, " + std::to_string(cut_) +
           " ended by the server after their answer began, " + std::to_string(held_) + " held 30 s; " +
           std::to_string(waiting_) + " open with their answer begun at the end";
  }

 private:
  struct Conn {
    std::size_t asker;
    int fd = -1;
    bool sent = false, answered = false;
    Clock::time_point opened_at{};
  };
  // Whether any of the answer came, without taking it off the socket.
  static bool answer_began(const Conn& c) {
    int queued = 0;
    return c.answered || (::ioctl(c.fd, FIONREAD, &queued) == 0 && queued > 0);
  }
  void end(Conn& c, bool by_server) {
    bool began = answer_began(c);
    ::close(c.fd);
    c.fd = -1;
    ++(!by_server ? held_ : began ? cut_ : unanswered_);
  }
  void loop() {
    std::vector<pollfd> fds;
    std::vector<Conn*> of;
    while (!stop_) {
      fds.clear();
      of.clear();
      auto now = Clock::now();
      long waiting = 0;
      for (auto& c : conns_) {
        if (c.fd >= 0 && now - c.opened_at >= std::chrono::seconds(30)) end(c, !c.sent);  // not sent: never taken
        if (c.fd < 0) {
          if (now - c.opened_at < std::chrono::milliseconds(100)) continue;
          c.fd = connect_from(askers_[c.asker].from, port_, true, 4096);
          c.sent = c.answered = false;
          c.opened_at = now;
          ++opened_;
          if (c.fd < 0) {
            ++unanswered_;
            continue;
          }
        }
        waiting += c.answered;
        // POLLIN is asked for only until the answer begins, and nothing is ever read: the answer
        // is left where it lies. An end from the server shows as POLLRDHUP (its FIN) or
        // POLLHUP/POLLERR (a reset, or both sides shut).
        short want = c.sent ? static_cast<short>(POLLRDHUP | (c.answered ? 0 : POLLIN)) : POLLOUT;
        fds.push_back({c.fd, want, 0});
        of.push_back(&c);
      }
      waiting_ = waiting;
      ::poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Conn& c = *of[i];
        short ev = fds[i].revents;
        if (ev & (POLLERR | POLLHUP | POLLRDHUP)) {
          end(c, true);
          continue;
        }
        if (ev & POLLIN) c.answered = true;
        if (!c.sent && (ev & POLLOUT)) {
          const std::string& r = askers_[c.asker].request;
          if (::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size())) {
            c.sent = true;
            if (half_close_) ::shutdown(c.fd, SHUT_WR);
          }
        }
      }
    }
  }
  int port_;
  bool half_close_;
  std::vector<Asker> askers_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0}, unanswered_{0}, cut_{0}, held_{0}, waiting_{0};
  std::thread th_;
};

static std::string slow_regex_path(const std::string& url) {
  CURL* h = curl_easy_init();
  char* pattern = curl_easy_escape(h, "(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1z*$", 0);
  std::string slow = url + "/rest/v1/suggestions?select=id&message=match." + pattern;
  curl_free(pattern);
  curl_easy_cleanup(h);
  return slow;
}

// An account signed up from an address (password "bench-password"); its token, or "" when refused.
static std::string account_from(const std::string& url, const std::string& anon, const std::string& email,
                                const std::string& from) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + from).c_str());
  long st = 0;
  json who = json::parse(http(h, "POST", url + "/auth/v1/signup", {"apikey: " + anon, "Content-Type: application/json"},
                              json{{"email", email}, {"password", "bench-password"}}.dump(), &st),
                         nullptr, false);
  curl_easy_cleanup(h);
  return st == 200 && who.is_object() ? who.value("access_token", "") : "";
}

// Signs an account up from an address and gives it a text PostgreSQL takes hours to match
// the slow regular expression against; its token, or "" when the sign-up was refused.
static std::string slow_regex_account(const std::string& url, const std::string& anon, const std::string& email,
                                      const std::string& from) {
  std::string token = account_from(url, anon, email, from);
  if (token.empty()) return token;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + from).c_str());
  long st = 0;
  http(h, "POST", url + "/rest/v1/suggestions",
       {"apikey: " + anon, "Authorization: Bearer " + token, "Content-Type: application/json"},
       json{{"kind", "ideia"}, {"message", std::string(80, 'a') + "b"}}.dump(), &st);
  curl_easy_cleanup(h);
  return token;
}

// A client of one more address that uploads a 100 KB photo and inserts a 60 KB row in turn,
// every quarter of a second, as the authors of the benchmark's reviews: the answers each got.
class Uploads {
 public:
  Uploads(std::string url, std::string anon, const std::vector<std::string>& tokens, std::string from)
      : url_(std::move(url)), anon_(std::move(anon)), tokens_(tokens), from_(std::move(from)) {
    th_ = std::thread([this] { loop(); });
  }
  ~Uploads() {
    stop_ = true;
    th_.join();
  }
  std::string text() { return "uploads " + uploads_.text() + "; inserts " + inserts_.text(); }

 private:
  void loop() {
    const std::string photo(100000, 'p');
    const std::string row = R"({"kind":"ideia","message":"bench")" + std::string(60000, ' ') + "}";
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from_).c_str());
    for (std::size_t i = 0; !stop_; ++i) {
      const std::string& token = tokens_[(i / 2) % tokens_.size()];
      std::vector<std::string> h = {"apikey: " + anon_, "Authorization: Bearer " + token};
      long st = 0;
      auto t0 = Clock::now();
      if (i % 2 == 0) {
        std::string payload = token.substr(token.find('.') + 1);
        std::string sub = json::parse(base64url_decode(payload.substr(0, payload.find('.'))), nullptr, false)
                              .value("sub", "");
        h.push_back("Content-Type: image/jpeg");
        h.push_back("x-upsert: true");
        http(c, "POST", url_ + "/storage/v1/object/orlumen/" + sub + "/bench-foto.jpg", h, photo, &st, 60);
        uploads_.add(st, std::chrono::duration<double>(Clock::now() - t0).count());
      } else {
        h.push_back("Content-Type: application/json");
        h.push_back("Prefer: return=minimal");
        http(c, "POST", url_ + "/rest/v1/suggestions", h, row, &st, 60);
        inserts_.add(st, std::chrono::duration<double>(Clock::now() - t0).count());
      }
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(250));
    }
    curl_easy_cleanup(c);
  }
  std::string url_, anon_;
  std::vector<std::string> tokens_;
  std::string from_;
  Tally uploads_, inserts_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Mails in the outbox addressed to one address of mail.
static std::vector<std::string> mails_to(const std::string& email) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(env["VRN_BACKEND_OUTBOX"])) {
    if (e.path().extension() != ".eml") continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("To: " + email + "\r\n") != std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

struct Measured {
  Stats rest;
  std::vector<double> signin_ms;
  long signin_failures = 0;
};

// The REST select at 8 clients while one more client signs in again and again, from 127.0.0.1,
// or, against a gateway that holds each address to its bucket of sign-ins, from a new address
// every 20 sign-ins (127.0.3.1 onward), so that the signer's own rate never refuses it.
static Measured measure(const std::string& url, const std::string& anon, const Seeded& d, double seconds,
                        bool signer_moves = false) {
  Measured m;
  std::atomic<bool> done{false};
  std::thread signer([&] {
    static std::atomic<int> moved{0};
    CURL* h = curl_easy_init();
    for (std::size_t i = 0; !done; ++i) {
      if (signer_moves && i % 20 == 0) {
        int n = moved++;
        std::string from = "127.0.3." + std::to_string(1 + n % 250);
        curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + from).c_str());
      }
      long st = 0;
      auto t0 = Clock::now();
      http(h, "POST", url + "/auth/v1/token?grant_type=password", {"apikey: " + anon, "Content-Type: application/json"},
           json{{"email", d.emails[i % d.emails.size()]}, {"password", "bench-password"}}.dump(), &st, 60);
      if (st == 200) m.signin_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      else ++m.signin_failures;
    }
    curl_easy_cleanup(h);
  });
  m.rest = run(8, seconds, gateway_worker(url, rest_path(d.product), anon, d.tokens));
  done = true;
  signer.join();
  return m;
}

static int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Another gateway on the benchmark's database with settings of its own, once it answers.
struct SpawnedGateway {
  pid_t pid = -1;
  int port = 0;
  std::string url;
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

static SpawnedGateway spawn_gateway(const std::string& anon, const std::vector<std::string>& sets) {
  SpawnedGateway g;
  g.port = free_port();
  g.url = "http://127.0.0.1:" + std::to_string(g.port);
  std::vector<std::string> args = {env["VRN_BACKEND_GATEWAY"], "serve", "--config", env["VRN_BACKEND_GATEWAY_CONFIG"],
                                   "--set", "port=" + std::to_string(g.port), "--set", "public_url=" + g.url};
  for (const auto& x : sets) {
    args.push_back("--set");
    args.push_back(x);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawn(&g.pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    g.pid = -1;
    return g;
  }
  CURL* h = curl_easy_init();
  long st = 0;
  for (int i = 0; i < 300 && st != 200; ++i) {
    http(h, "GET", g.url + "/auth/v1/health", {"apikey: " + anon}, "", &st, 2);
    if (st != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  curl_easy_cleanup(h);
  return g;
}

struct Row {
  std::string mode;
  Measured m;
  std::string note;
  std::size_t idle = 0;  // the row of the same gateway idle, for the ratios
};

static void print_rows(std::vector<Row>& rows) {
  auto signin_p50 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  std::printf("%-46s %8s %8s %9s %6s %6s %6s %10s %10s %7s %5s\n", "mode", "req/s", "p50(us)", "p99(us)", "errors",
              "x rps", "x p99", "signin p50", "signin max", "x sign", "fail");
  for (auto& r : rows) {
    const Stats& idle = rows[r.idle].m.rest;
    auto& v = r.m.signin_ms;
    double p50 = signin_p50(v), max = v.empty() ? 0 : v.back(), idle_p50 = signin_p50(rows[r.idle].m.signin_ms);
    std::printf("%-46s %8.0f %8.0f %9.0f %6ld %6.2f %6.2f %8.0fms %8.0fms %7.2f %5ld\n", r.mode.c_str(), r.m.rest.rps,
                r.m.rest.p50_us, r.m.rest.p99_us, r.m.rest.errors, r.m.rest.rps / idle.rps,
                r.m.rest.p99_us / idle.p99_us, p50, max, idle_p50 > 0 ? p50 / idle_p50 : 0.0, r.m.signin_failures);
  }
  for (const auto& r : rows)
    if (!r.note.empty()) std::printf("(%s: %s)\n", r.mode.c_str(), r.note.c_str());
}

// Clients of 16 and of 30 addresses, three each, opening a connection, asking for the public
// catalogue and hanging up 50 ms later, again and again. Reads and sign-ins of 127.0.0.1, each on
// a new connection (those wait for the gateway to take their connection, as the churn's do), first
// alone as an owner's would be, then beside the measured clients; against the same idle. With the
// gateway's threads at their peak and three seconds after the churn stopped. The idle row's index.
static std::size_t churn_rows(std::vector<Row>& rows, const std::string& url, const std::string& anon, const Seeded& d,
                              double seconds) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  pid_t gateway = pid_in(env["VRN_BACKEND_STATE_DIR"] + "/gateway.pid");
  const std::string read = url + "/rest/v1/products_public?select=id";
  const std::string signin_body = json{{"email", d.emails[0]}, {"password", "bench-password"}}.dump();
  // New-connection reads and sign-ins while `during` runs: their answers, with the gateway's most threads.
  auto fresh = [&](const std::function<void()>& during) {
    Fresh reads("GET", read, {"apikey: " + anon}, "", 100);
    Fresh signins("POST", url + "/auth/v1/token?grant_type=password",
                  {"apikey: " + anon, "Content-Type: application/json"}, signin_body, 500);
    Peaks peak(gateway);
    during();
    peak.stop();
    reads.stop();
    signins.stop();
    return "reads " + reads.text() + "; sign-ins " + signins.text() + "; gateway threads at most " +
           std::to_string(peak.threads());
  };
  auto measured = [&](const std::string& label, std::size_t idle) {
    std::string alone = fresh([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    std::string beside = fresh([&] { rows.push_back({label, measure(url, anon, d, seconds), "", idle}); });
    rows.back().note = "new connections alone: " + alone + "; beside the measured clients: " + beside;
  };
  std::size_t idle = rows.size();
  measured("idle gateway, new connections too", idle);
  for (int n : {16, 30}) {
    long opened = 0, answered = 0;
    {
      Churn churn(port, addresses(2, n, "127.0.4."), 3,
                  "GET /rest/v1/products_public?select=id HTTP/1.1\r\nHost: x\r\napikey: " + anon + "\r\n\r\n", 50);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      measured("churning connections, " + std::to_string(n) + " addresses x 3", idle);
      opened = churn.opened();
      answered = churn.answered();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rows.back().note += "; " + std::to_string(threads_of(gateway)) + " threads 3 s after; the churn opened " +
                        std::to_string(opened) + " connections, " + std::to_string(answered) +
                        " answered within their 50 ms";
  }
  return idle;
}

static std::string user_id_of(const std::string& token) {
  std::string payload = token.substr(token.find('.') + 1);
  return json::parse(base64url_decode(payload.substr(0, payload.find('.'))), nullptr, false).value("sub", "");
}

// The measured clients' row, with an owner's reads and sign-ins of 127.0.0.1 on new connections
// for as long again before it, alone, and beside it: how many of those were answered and how
// fast, in the row's note.
static void owner_and_measured(std::vector<Row>& rows, const std::string& label, std::size_t idle,
                               const std::string& url, const std::string& anon, const Seeded& d, double seconds) {
  const std::string signin_body = json{{"email", d.emails[0]}, {"password", "bench-password"}}.dump();
  auto owner = [&](const std::function<void()>& during) {
    Fresh reads("GET", url + "/rest/v1/products_public?select=id", {"apikey: " + anon}, "", 100);
    Fresh signins("POST", url + "/auth/v1/token?grant_type=password",
                  {"apikey: " + anon, "Content-Type: application/json"}, signin_body, 500);
    during();
    reads.stop();
    signins.stop();
    return "reads " + reads.counted() + "; sign-ins " + signins.counted();
  };
  std::string alone = owner([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  std::string beside = owner([&] { rows.push_back({label, measure(url, anon, d, seconds), "", idle}); });
  rows.back().note = "owner's new connections alone: " + alone + "; beside the measured clients: " + beside;
}

// Answers nobody reads: 8 addresses, each with a free account of its own and an 8 MiB object
// of its own in storage, open 80 connections each that ask for that object and never read the
// answer (a 4 KiB receive buffer), holding each 30 s or until the gateway ends it; once with
// the clients' write side left open, once shut right after the request, as a client that hung
// up would. Beside them an owner's reads and sign-ins on new connections, alone and beside the
// measured clients; with the gateway's threads and open files at their peak and 3 s after.
static void unread_rows(std::vector<Row>& rows, const std::string& url, const std::string& anon, const Seeded& d,
                        double seconds, std::size_t idle) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  pid_t gateway = pid_in(env["VRN_BACKEND_STATE_DIR"] + "/gateway.pid");
  std::vector<Unread::Asker> askers;
  const std::string big(8u << 20, 'b');
  Tally uploads;
  for (const auto& a : addresses(1, 8, "127.0.6.")) {
    std::string token = account_from(url, anon, d.product + "-unread-" + a + "@bench.dev", a);
    if (token.empty()) continue;
    const std::string object = user_id_of(token) + "/big.bin";
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + a).c_str());
    long st = 0;
    auto t0 = Clock::now();
    http(c, "POST", url + "/storage/v1/object/orlumen/" + object,
         {"apikey: " + anon, "Authorization: Bearer " + token, "Content-Type: application/octet-stream"}, big, &st);
    uploads.add(st, std::chrono::duration<double>(Clock::now() - t0).count());
    curl_easy_cleanup(c);
    if (st == 200)
      askers.push_back({a, "GET /storage/v1/object/authenticated/orlumen/" + object +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anon +
                               "\r\nAuthorization: Bearer " + token + "\r\n\r\n"});
  }
  const std::string setup = std::to_string(askers.size()) +
                            " of 8 addresses with an account and an object, their 8 MiB uploads " + uploads.text();
  for (bool half_close : {false, true}) {
    std::string attack;
    int peak_threads = 0, peak_files = 0;
    {
      Peaks peak(gateway);
      Unread unread(port, askers, 80, half_close);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      owner_and_measured(rows,
                         half_close ? "answers nobody reads, half-closed, 8 x 80"
                                    : "answers nobody reads, 8 addresses x 80",
                         idle, url, anon, d, seconds);
      peak.stop();
      peak_threads = peak.threads();
      peak_files = peak.files();
      attack = unread.text();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rows.back().note += "; gateway threads at most " + std::to_string(peak_threads) + " (" +
                        std::to_string(threads_of(gateway)) + " 3 s after), open files at most " +
                        std::to_string(peak_files) + " (" + std::to_string(files_of(gateway)) +
                        " 3 s after); the attack's connections: " + attack + "; " + setup;
  }
}

static void bench_hostile(const std::string& url, const std::string& anon, const Seeded& d, double seconds) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  std::printf("\n== REST select at 8 clients and one client signing in, idle and under each attack (%u cores, %.0f s "
              "each)\n",
              std::thread::hardware_concurrency(), seconds);
  run(2, 1.0, gateway_worker(url, rest_path(d.product), anon, d.tokens));
  const std::string slow = slow_regex_path(url);
  auto slow_regex = [&](const std::string& token, const std::string& from, Tally& answered) {
    return [&, token, from](int) {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str());
      long s = 0;
      auto t0 = Clock::now();
      http(c, "GET", slow, {"apikey: " + anon, "Authorization: Bearer " + token}, "", &s, 30);
      if (s) answered.add(s, std::chrono::duration<double>(Clock::now() - t0).count());
      curl_easy_cleanup(c);
    };
  };

  std::vector<Row> rows;
  std::string recovery_line, recovery_flood_line;
  rows.push_back({"idle gateway", measure(url, anon, d, seconds), ""});

  // The old attacks: slow heads and one account's slow regular expressions, from another
  // address; and once more with the regular expressions from the measured clients' own
  // address, whose share of the pooled connections they then take.
  for (const std::string regex_from : {"127.0.0.2", "127.0.0.1"}) {
    std::string token =
        slow_regex_account(url, anon, d.product + "-regex-" + regex_from + "@bench.dev", regex_from);
    Tally answered;
    Trickle heads(port, {"127.0.0.2"}, 256, "GET /auth/v1/health HTTP/1.1\r\nHost: x\r\n", "X-Devagar: sim\r\n");
    Loops regexes(16, slow_regex(token, regex_from, answered));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({regex_from == "127.0.0.2" ? "slow heads + regexes (other address)"
                                              : "slow heads + regexes (clients' address)",
                    m,
                    "slow-head connections opened " + std::to_string(heads.opened()) +
                        ", regex answers " + answered.text()});
  }
  {  // Free accounts, as many as one address may make, each running a slow regular expression.
    std::vector<std::string> tokens;
    int tried = 40;
    for (int i = 0; i < tried; ++i) {
      std::string t = slow_regex_account(url, anon, d.product + "-swarm" + std::to_string(i) + "@bench.dev", "127.0.0.3");
      if (!t.empty()) tokens.push_back(t);
    }
    Tally answered;
    std::vector<std::function<void(int)>> each;
    for (const auto& t : tokens) each.push_back(slow_regex(t, "127.0.0.3", answered));
    Loops regexes(static_cast<int>(each.size()), [&](int i) { each[i](i); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({"free accounts of one address", m,
                    "accounts made " + std::to_string(tokens.size()) + " of " + std::to_string(tried) +
                        " tried, regex answers " + answered.text()});
  }
  // ---- Floods of failed sign-ins from one address; free accounts of several addresses ----
  {
    // Wrong passwords for addresses of mail nobody has, from one address, each thread sending
    // its next as soon as it has its answer.
    std::atomic<long> nobody{0};
    auto wrong_passwords = [&](const std::string& target, const std::string& from, Tally& answered) {
      return [&, target, from](int) {
        timed_from(from, "POST", target + "/auth/v1/token?grant_type=password",
                   {"apikey: " + anon, "Content-Type: application/json"},
                   json{{"email", "nobody-" + std::to_string(nobody++) + "@" + d.product + ".dev"},
                        {"password", "wrong-password"}}
                       .dump(),
                   answered);
      };
    };
    auto sign_in_flood = [&](const std::string& target, const std::string& label, std::size_t idle,
                             const std::string& from, int threads) {
      Tally answered;
      {
        Loops flood(threads, wrong_passwords(target, from, answered));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rows.push_back({label, measure(target, anon, d, seconds), "", idle});
      }
      rows.back().note = "wrong-password answers " + answered.text();
    };
    // With the limits as they are set, the flooding address is refused once it has used its
    // failures; with them lifted, every attempt waits for its turn at the password hash.
    sign_in_flood(url, "failed sign-ins, 16 threads of one address", 0, "127.0.0.10", 16);
    sign_in_flood(url, "failed sign-ins, 60 threads of one address", 0, "127.0.0.11", 60);
    SpawnedGateway unlimited = spawn_gateway(
        anon, {"signin_failures_per_address=100000000", "signin_failures_per_account=100000000",
               "recoveries_per_address=100000000", "recovery_mails_per_account=100000000", "recovery_mail_interval_s=0",
               "signins_per_address=100000000", "hash_waits_per_address=100000000", "hash_wait_ms=600000"});
    if (unlimited.pid > 0) {
      std::size_t idle = rows.size();
      rows.push_back({"idle gateway, failure limits lifted", measure(unlimited.url, anon, d, seconds), "", idle});
      sign_in_flood(unlimited.url, "  failed sign-ins, 16 threads, no limit", idle, "127.0.0.10", 16);
      sign_in_flood(unlimited.url, "  failed sign-ins, 60 threads, no limit", idle, "127.0.0.11", 60);
      // A recovery request for an address with an account against one without, interleaved; with
      // the limits lifted, every request for a known address writes its mail.
      std::vector<double> known, unknown;
      CURL* c = curl_easy_init();
      for (int i = 0; i < 200; ++i) {
        for (bool k : {i % 2 == 0, i % 2 != 0}) {
          long s = 0;
          auto t0 = Clock::now();
          http(c, "POST", unlimited.url + "/auth/v1/recover", {"apikey: " + anon, "Content-Type: application/json"},
               json{{"email", k ? d.emails[i % d.emails.size()] : "nobody-" + std::to_string(nobody++) + "@bench.dev"}}.dump(),
               &s);
          (k ? known : unknown).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      }
      curl_easy_cleanup(c);
      std::sort(known.begin(), known.end());
      std::sort(unknown.begin(), unknown.end());
      char text[160];
      std::snprintf(text, sizeof text, "recovery, median of %zu: known address %.2f ms, unknown %.2f ms (p90 %.2f, %.2f)",
                    known.size(), known[known.size() / 2], unknown[unknown.size() / 2], known[known.size() * 9 / 10],
                    unknown[unknown.size() * 9 / 10]);
      recovery_line = text;
      unlimited.stop();
    }

    // Free accounts, two to each address, each account with 8 slow regular expressions at
    // once; measured as the attack starts, and once its first statements have run out of
    // time (8 s), when the shares of the busy addresses hold.
    auto swarm = [&](const std::vector<std::string>& from, const std::string& label) {
      Tally answered;
      std::vector<std::function<void(int)>> each;
      for (const auto& a : from)
        for (int k = 0; k < 2; ++k) {
          std::string t = slow_regex_account(url, anon, d.product + "-" + a + "-" + std::to_string(k) + "@bench.dev", a);
          for (int i = 0; i < 8 && !t.empty(); ++i) each.push_back(slow_regex(t, a, answered));
        }
      {
        Loops regexes(static_cast<int>(each.size()), [&](int i) { each[i](i); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto start = Clock::now();
        rows.push_back({label + ", as it starts", measure(url, anon, d, seconds), ""});
        std::this_thread::sleep_until(start + std::chrono::seconds(10));
        rows.push_back({label + ", after 10 s", measure(url, anon, d, seconds), ""});
      }
      rows.back().note = std::to_string(each.size() / 8) + " accounts, regex answers " + answered.text();
    };
    swarm({"127.0.0.12", "127.0.0.13"}, "free accounts of 2 addresses");
    swarm({"127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17"}, "free accounts of 4 addresses");

  }
  {  // Bodies announced at the cap, one byte sent, with only the public key.
    Trickle idle(port, {"127.0.0.4"}, 32,
                 "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                     "\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n\r\n{",
                 "");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({"bodies announced, never sent", m, "connections opened " + std::to_string(idle.opened())});
  }
  {  // Bodies trickling in a byte a second from 4 addresses, every slot each may have.
    Trickle bodies(port, {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}, 64,
                   "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                       "\r\nContent-Type: application/json\r\nContent-Length: 65536\r\n\r\n{",
                   " ");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({"slow bodies from 4 addresses", m, "connections opened " + std::to_string(bodies.opened())});
  }
  {  // Chunked bodies without end, opened again whenever the gateway cuts one off.
    std::atomic<long long> streamed{0};
    std::atomic<long> cut{0};
    {
      Loops endless(4, [&](int) {
        int fd = connect_from("127.0.0.9", port, false);
        if (fd < 0) return;
        std::string h = "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        for (long long sent = 0; sent < (1LL << 30);) {
          ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
          streamed += n;
        }
        ++cut;
        ::close(fd);
      });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Measured m = measure(url, anon, d, seconds);
      rows.push_back({"endless chunked bodies", m, ""});
    }
    rows.back().note = "streamed " + std::to_string(streamed.load() >> 20) + " MiB, bodies cut off " +
                       std::to_string(cut.load());
  }

  // ---- Attacks spread over several addresses: slots held by heads and by slow bodies, and
  // chunked bodies made mostly of chunk extensions.
  {  // Slow heads from 4 addresses, every slot each may have, reopened as soon as one is cut.
    Reopen heads(port, addresses(10, 4), 64, "GET /auth/v1/health HTTP/1.1\r\nHost: x\r\n", "X-Devagar: sim\r\n",
                 1000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({"slow heads reopened, 4 addresses", m,
                    "connections opened " + std::to_string(heads.opened()) + ", answered before their end " +
                        std::to_string(heads.answered())});
  }
  {  // Bodies from 16 addresses, 16 each, at 4,300 bytes a second: just above the minimum rate.
    Reopen bodies(port, addresses(20, 16), 16,
                  "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                      "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{",
                  std::string(430, ' '), 100);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({"slow bodies, 16 addresses x 16", m,
                    "connections opened " + std::to_string(bodies.opened()) + ", answered before their end " +
                        std::to_string(bodies.answered())});
  }
  {  // Chunked bodies of 1-byte chunks, each with 8 KiB of chunk extensions, from 4 addresses.
    std::atomic<long long> streamed{0};
    Tally answers;
    {
      Loops senders(4, [&](int i) {
        int fd = connect_from("127.0.0." + std::to_string(40 + i), port, false);
        if (fd < 0) return;
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string h = "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        const std::string chunk = "1;" + std::string(8192, 'e') + "\r\n \r\n";
        auto t0 = Clock::now();
        for (long long sent = 0; sent < (1LL << 30);) {
          ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
          streamed += n;
        }
        char buf[256] = "";
        ssize_t got = ::recv(fd, buf, sizeof buf - 1, 0);
        answers.add(got > 12 && std::strncmp(buf, "HTTP/1.1 ", 9) == 0 ? std::atol(buf + 9) : 0,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        ::close(fd);
      });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Measured m = measure(url, anon, d, seconds);
      rows.push_back({"1-byte chunks, 8 KiB extensions", m, ""});
    }
    rows.back().note = "streamed " + std::to_string(streamed.load() >> 20) + " MiB, answers " + answers.text();
  }

  // ---- Attacks on others' accounts, and long bodies spread over 8 addresses.
  {  // 30 addresses, each with one free account, changing its password again and again; measured
     // as the attack starts and once every address has been refused.
    std::vector<std::pair<std::string, std::string>> who;  // address, token
    for (const auto& a : addresses(100, 30)) {
      std::string t = account_from(url, anon, d.product + "-troca-" + a + "@bench.dev", a);
      if (!t.empty()) who.emplace_back(a, t);
    }
    Tally answered;
    std::mutex mu;
    std::set<int> refused;
    Clock::time_point began = Clock::now(), all_refused{};
    {
      Loops changes(static_cast<int>(who.size()), [&](int i) {
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + who[i].first).c_str());
        long s = 0;
        auto t0 = Clock::now();
        http(c, "PUT", url + "/auth/v1/user",
             {"apikey: " + anon, "Authorization: Bearer " + who[i].second, "Content-Type: application/json"},
             json{{"password", "bench-password-" + std::to_string(t0.time_since_epoch().count() % 1000)}}.dump(), &s, 120);
        answered.add(s, std::chrono::duration<double>(Clock::now() - t0).count());
        curl_easy_cleanup(c);
        std::lock_guard lk(mu);
        if (s == 429 && refused.insert(i).second && refused.size() == who.size()) all_refused = Clock::now();
      });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      rows.push_back({"password changes, 30 addresses, as it starts", measure(url, anon, d, seconds), ""});
      for (auto until = Clock::now() + std::chrono::seconds(300); Clock::now() < until;) {
        {
          std::lock_guard lk(mu);
          if (refused.size() == who.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      rows.push_back({"password changes, 30 addresses, all refused", measure(url, anon, d, seconds), ""});
    }
    char after[64] = "never";
    if (all_refused != Clock::time_point{})
      std::snprintf(after, sizeof after, "after %.1f s", std::chrono::duration<double>(all_refused - began).count());
    rows.back().note = std::to_string(who.size()) + " accounts, every address refused " + after +
                       ", change answers " + answered.text();
  }
  {  // Recovery requests for one account from one address, 16 threads for 10 s, after its owner
     // asked for a link.
    const std::string owner = d.product + "-recupera@bench.dev";
    account_from(url, anon, owner, "127.0.0.1");
    CURL* c = curl_easy_init();
    long s = 0;
    http(c, "POST", url + "/auth/v1/recover", {"apikey: " + anon, "Content-Type: application/json"},
         json{{"email", owner}}.dump(), &s);
    std::string token;
    auto mails = mails_to(owner);
    if (!mails.empty()) {
      auto at = mails[0].find("token=");
      if (at != std::string::npos) token = mails[0].substr(at + 6, mails[0].find('&', at) - at - 6);
    }
    Tally answered;
    {
      Loops asks(16, [&](int) {
        timed_from("127.0.0.180", "POST", url + "/auth/v1/recover",
                   {"apikey: " + anon, "Content-Type: application/json"}, json{{"email", owner}}.dump(), answered);
      });
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    long link = 0;
    http(c, "GET", url + "/auth/v1/verify?token=" + token + "&type=recovery", {}, "", &link);
    curl_easy_cleanup(c);
    recovery_flood_line = "recovery requests for one account from one address, 16 threads for 10 s: answers " +
                          answered.text() + "; mails to the account " + std::to_string(mails_to(owner).size()) +
                          " (its owner's included); the owner's link answers " + std::to_string(link);
  }
  {  // Long bodies from 8 addresses, 16 each (every place), announcing 4 MiB and sending 4,300
     // bytes a second; one more address uploads and inserts meanwhile.
    Reopen bodies(port, addresses(140, 8), 16,
                  "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                      "\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n\r\n{",
                  std::string(430, ' '), 100);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Uploads ninth(url, anon, d.tokens, "127.0.0.160");
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({"long bodies, 8 addresses x 16 at 4,300 B/s", m,
                    "connections opened " + std::to_string(bodies.opened()) + ", a ninth address's " + ninth.text()});
  }
  {  // Bodies announcing 40,961 bytes that send 40,960 and stall, from 8 addresses, 16 each.
    Reopen bodies(port, addresses(150, 8), 16,
                  "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                      "\r\nContent-Type: application/json\r\nContent-Length: 40961\r\n\r\n" +
                      std::string(40960, ' '),
                  "", 1000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Uploads ninth(url, anon, d.tokens, "127.0.0.161");
    Measured m = measure(url, anon, d, seconds);
    rows.push_back({"bodies of 40,961 B stalling at 40,960, 8 x 16", m,
                    "connections opened " + std::to_string(bodies.opened()) + ", a ninth address's " + ninth.text()});
  }
  {  // Wrong passwords for the accounts the measured client signs in to, from 10 other addresses,
     // two accounts each, as long as they are answered.
    Tally answered;
    {
      Loops wrong(20, [&](int i) {
        timed_from("127.0.0." + std::to_string(170 + i / 2), "POST", url + "/auth/v1/token?grant_type=password",
                   {"apikey: " + anon, "Content-Type: application/json"},
                   json{{"email", d.emails[i % d.emails.size()]}, {"password", "wrong-password"}}.dump(), answered);
      });
      std::this_thread::sleep_for(std::chrono::seconds(5));
      rows.push_back({"wrong passwords for the signers' accounts", measure(url, anon, d, seconds), ""});
    }
    rows.back().note = "10 addresses, 2 accounts each; wrong-password answers " + answered.text();
  }

  // ---- Connections opened, asked on and hung up at once, again and again, from many addresses.
  std::size_t churn_idle = churn_rows(rows, url, anon, d, seconds);

  // ---- Answers nobody reads, from 8 addresses, their clients' write side open and shut.
  unread_rows(rows, url, anon, d, seconds, churn_idle);

  // ---- Sign-ins that hash: right passwords from a few addresses, sign-ins waiting for the hash
  // from many, and long uploads of the measured clients' address that give up their places. On a
  // gateway with the sign-in limits as they come (the benchmark's own backend lifts the bucket
  // of sign-ins, since its measured client signs in again and again from one address).
  SpawnedGateway held = spawn_gateway(anon, {"signins_per_address=30", "signin_refill_s=300",
                                             "hash_waits_per_address=3", "hash_wait_ms=3000"});
  if (held.pid > 0) {
    int held_port = held.port;
    const std::string& hurl = held.url;
    auto right_passwords = [&](const std::string& from, const std::string& email, Tally& answered) {
      return [&, from, email](int) {
        timed_from(from, "POST", hurl + "/auth/v1/token?grant_type=password",
                   {"apikey: " + anon, "Content-Type: application/json"},
                   json{{"email", email}, {"password", "bench-password"}}.dump(), answered, 120);
      };
    };
    std::size_t idle = rows.size();
    {
      Fresh reads("GET", hurl + "/rest/v1/products_public?select=id", {"apikey: " + anon}, "", 100);
      rows.push_back({"idle gateway, sign-in limits as they come", measure(hurl, anon, d, seconds, true), "", idle});
      rows.back().note = "new-connection reads " + reads.text();
    }
    {  // Six addresses, three free accounts each, 17 threads per account signing in with the right
       // password.
      std::vector<std::pair<std::string, std::string>> who;  // address, e-mail
      for (const auto& a : addresses(60, 6))
        for (int k = 0; k < 3; ++k) {
          std::string email = d.product + "-certa-" + a + "-" + std::to_string(k) + "@bench.dev";
          if (!account_from(hurl, anon, email, a).empty()) who.emplace_back(a, email);
        }
      Tally answered;
      std::vector<std::function<void(int)>> each;
      for (const auto& [a, email] : who)
        for (int t = 0; t < 17; ++t) each.push_back(right_passwords(a, email, answered));
      {
        Fresh reads("GET", hurl + "/rest/v1/products_public?select=id", {"apikey: " + anon}, "", 100);
        Loops flood(static_cast<int>(each.size()), [&](int i) { each[i](i); });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rows.push_back({"right passwords, 6 addresses x 3 accounts x 17", measure(hurl, anon, d, seconds, true), "",
                        idle});
        rows.back().note = "new-connection reads " + reads.text();
      }
      rows.back().note += "; " + std::to_string(who.size()) + " accounts, sign-in answers " + answered.text();
    }
    {  // One address, 6 threads signing in with the right password, measured once it has had more
       // answers than its bucket holds: how many it had hashed, in how long.
      std::string email = d.product + "-certa-so@bench.dev";
      account_from(hurl, anon, email, "127.0.0.70");
      Tally answered;
      auto began = Clock::now();
      {
        Loops flood(6, right_passwords("127.0.0.70", email, answered));
        for (auto until = began + std::chrono::seconds(120); answered.total() < 40 && Clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rows.push_back({"right passwords, 1 address x 6 threads", measure(hurl, anon, d, seconds, true), "", idle});
      }
      char took[48];
      std::snprintf(took, sizeof took, " in %.0f s", std::chrono::duration<double>(Clock::now() - began).count());
      rows.back().note = "sign-in answers " + answered.text() + took;
    }
    {  // 200 addresses each keeping one wrong-password sign-in waiting: each sends one, and the
       // next a minute after it sent the last (or once answered, when that comes later).
      Tally answered;
      std::vector<std::string> from = addresses(1, 200, "127.0.1.");
      std::atomic<bool> enough{false};
      {
        Fresh reads("GET", hurl + "/rest/v1/products_public?select=id", {"apikey: " + anon}, "", 100);
        Loops waiting(static_cast<int>(from.size()), [&](int i) {
          if (enough) return std::this_thread::sleep_for(std::chrono::milliseconds(10));
          auto sent = Clock::now();
          timed_from(from[i], "POST", hurl + "/auth/v1/token?grant_type=password",
                     {"apikey: " + anon, "Content-Type: application/json"},
                     json{{"email", d.emails[i % d.emails.size()]}, {"password", "wrong-password"}}.dump(), answered,
                     120);
          while (!enough && Clock::now() < sent + std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rows.push_back({"waiting sign-ins, 200 addresses x 1", measure(hurl, anon, d, seconds, true), "", idle});
        rows.back().note = "new-connection reads " + reads.text();
        enough = true;
      }
      rows.back().note += "; sign-in answers " + answered.text();
    }
    {  // Long bodies from 130 addresses, one each, at 4,300 bytes a second, while the measured
       // clients' address uploads two 300 kB photos at a time: what its uploads were answered
       // (0: cut without a status).
      Reopen bodies(held_port, addresses(1, 130, "127.0.2."), 1,
                    "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                        "\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n\r\n{",
                    std::string(430, ' '), 100);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Tally uploads;
      {
        Loops photos(2, [&](int i) {
          const std::string& token = d.tokens[i];
          std::string payload = token.substr(token.find('.') + 1);
          std::string sub =
              json::parse(base64url_decode(payload.substr(0, payload.find('.'))), nullptr, false).value("sub", "");
          static const std::string photo(300000, 'p');
          std::string name = "bench-300k-" + std::to_string(i) + ".jpg";
          timed_from("", "POST", hurl + "/storage/v1/object/orlumen/" + sub + "/" + name,
                     {"apikey: " + anon, "Authorization: Bearer " + token, "Content-Type: image/jpeg",
                      "x-upsert: true"},
                     photo, uploads);
        });
        rows.push_back({"long bodies, 130 addresses x 1, 2 uploads", measure(hurl, anon, d, seconds, true), "", idle});
      }
      rows.back().note = "connections opened " + std::to_string(bodies.opened()) + ", the clients' 300 kB uploads " +
                         uploads.text();
    }
    held.stop();
  }

  print_rows(rows);
  if (!recovery_line.empty()) std::printf("%s\n", recovery_line.c_str());
  if (!recovery_flood_line.empty()) std::printf("%s\n", recovery_flood_line.c_str());
}

// Only the idle gateway and the churning connections.
static void bench_churn(const std::string& url, const std::string& anon, const Seeded& d, double seconds) {
  std::printf("\n== REST select at 8 clients and one client signing in, idle and beside churning connections (%u "
              "cores, %.0f s each)\n",
              std::thread::hardware_concurrency(), seconds);
  run(2, 1.0, gateway_worker(url, rest_path(d.product), anon, d.tokens));
  std::vector<Row> rows;
  churn_rows(rows, url, anon, d, seconds);
  print_rows(rows);
}

// Only the idle gateway and the answers nobody reads.
static void bench_unread(const std::string& url, const std::string& anon, const Seeded& d, double seconds) {
  std::printf("\n== REST select at 8 clients and one client signing in, idle and beside answers nobody reads (%u "
              "cores, %.0f s each)\n",
              std::thread::hardware_concurrency(), seconds);
  run(2, 1.0, gateway_worker(url, rest_path(d.product), anon, d.tokens));
  std::vector<Row> rows;
  pid_t gateway = pid_in(env["VRN_BACKEND_STATE_DIR"] + "/gateway.pid");
  owner_and_measured(rows, "idle gateway, new connections too", 0, url, anon, d, seconds);
  rows.back().note += "; gateway threads " + std::to_string(threads_of(gateway)) + ", open files " +
                      std::to_string(files_of(gateway));
  unread_rows(rows, url, anon, d, seconds, 0);
  print_rows(rows);
}

// ---------------------------------------------------------------------------

static long long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// Sends a head and then the body (or `length` spaces when none is given) as fast as the
// server takes it, from the given address, until all is sent or the server answers or
// closes; the answer's status (0 when none came).
static int push_body(int port, const std::string& head, std::size_t length, const std::string& from = "127.0.0.1",
                     const std::string* body = nullptr) {
  int fd = connect_from(from, port, false);
  if (fd < 0) return 0;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk(1 << 16, ' ');
  if (body) length = body->size();
  for (std::size_t sent = 0; sent < length;) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR))) break;
    ssize_t n = body ? ::send(fd, body->data() + sent, std::min<std::size_t>(1 << 16, length - sent), MSG_NOSIGNAL)
                     : ::send(fd, chunk.data(), std::min(chunk.size(), length - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buf[4096] = "";
  pollfd p{fd, POLLIN, 0};
  ssize_t got = ::poll(&p, 1, 30000) > 0 ? ::recv(fd, buf, sizeof buf - 1, 0) : 0;
  ::close(fd);
  return got > 12 && std::strncmp(buf, "HTTP/1.1 ", 9) == 0 ? std::atoi(buf + 9) : 0;
}

static void bench_memory(const std::string& anon, const Seeded& d) {
  // Every client here comes from one address: its limit must not turn any of them away.
  SpawnedGateway gw = spawn_gateway(anon, {"max_connections_per_ip=256", "signups_per_address=1000"});
  if (gw.pid < 0) {
    std::cerr << "cannot start a gateway for the memory run\n";
    return;
  }
  pid_t pid = gw.pid;
  int port = gw.port;
  std::string url = gw.url;
  long long before = peak_kib(pid);
  std::atomic<long> signed_up{0};
  std::vector<std::thread> ts;
  std::string tag = std::to_string(std::random_device{}());
  for (int i = 0; i < 64; ++i)
    ts.emplace_back([&, i] {
      CURL* c = curl_easy_init();
      long s = 0;
      http(c, "POST", url + "/auth/v1/signup", {"apikey: " + anon, "Content-Type: application/json"},
           json{{"email", "mem-" + tag + "-" + std::to_string(i) + "@bench.dev"}, {"password", "bench-password"}}.dump(),
           &s, 300);
      if (s == 200) ++signed_up;
      curl_easy_cleanup(c);
    });
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      push_body(port,
                "POST /nada HTTP/1.1\r\nHost: x\r\napikey: " + anon + "\r\nContent-Length: " +
                    std::to_string(256LL << 20) + "\r\n\r\n",
                256u << 20);
    });
    ts.emplace_back([&] {
      std::size_t n = (4u << 20) - 1024;
      push_body(port,
                "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon + "\r\nAuthorization: Bearer " +
                    d.tokens[0] + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n",
                n);
    });
  }
  for (auto& t : ts) t.join();
  long long after = peak_kib(pid);
  gw.stop();
  std::printf("\n== Peak memory of a fresh gateway while 64 sign-ups and 16 large bodies arrive at once (%u cores)\n",
              std::thread::hardware_concurrency());
  std::printf("peak before %lld MiB, during %lld MiB (+%lld MiB); sign-ups answered 200: %ld of 64\n", before / 1024,
              after / 1024, (after - before) / 1024, signed_up.load());
}

// 48 senders of whole 4 MiB bodies, from 3 addresses, against a fresh gateway with the
// default memory budget for bodies (128 MiB): the peak memory of the gateway. The bodies are
// spaces (the handler has next to nothing to do: what the bodies themselves take) or one JSON
// row to insert (the handler parses it and sends it to PostgreSQL as well).
static void bench_memory_bodies(const std::string& anon, const Seeded& d, bool json_rows) {
  SpawnedGateway gw = spawn_gateway(anon, {});
  if (gw.pid < 0) {
    std::cerr << "cannot start a gateway for the memory run\n";
    return;
  }
  pid_t pid = gw.pid;
  int port = gw.port;
  const std::size_t length = 4u << 20;
  std::string body = json_rows ? json{{"kind", "ideia"}, {"message", std::string(length - 64, 'x')}}.dump() : "";
  body.resize(length, ' ');
  long long before = peak_kib(pid);
  Tally statuses;
  std::vector<std::thread> ts;
  for (int i = 0; i < 48; ++i)
    ts.emplace_back([&, i] {
      auto t0 = Clock::now();
      int st = push_body(port,
                         "POST /rest/v1/suggestions HTTP/1.1\r\nHost: x\r\napikey: " + anon +
                             "\r\nAuthorization: Bearer " + d.tokens[i % d.tokens.size()] +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                             "\r\n\r\n",
                         length, "127.0.0." + std::to_string(50 + i / 16), &body);
      statuses.add(st, std::chrono::duration<double>(Clock::now() - t0).count());
    });
  for (auto& t : ts) t.join();
  long long after = peak_kib(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::printf("\n== Peak memory of a fresh gateway (128 MiB budget for bodies) while 48 senders send whole 4 MiB "
              "bodies at once, %s (%u cores)\n",
              json_rows ? "JSON rows to insert" : "spaces", std::thread::hardware_concurrency());
  std::printf("peak before %lld MiB, during %lld MiB (+%lld MiB); answers %s\n", before / 1024, after / 1024,
              (after - before) / 1024, statuses.text().c_str());
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: rest_vs_pg <env file> <seconds> <clients>... [--only ratio|hostile|churn|unread|memory]\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    env[line.substr(0, eq)] = v;
  }
  double seconds = std::stod(argv[2]);
  std::vector<int> client_counts;
  std::string only;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    else client_counts.push_back(std::stoi(a));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = env["VRN_BACKEND_URL"], anon = env["VRN_BACKEND_ANON_KEY"],
                    service = env["VRN_BACKEND_SERVICE_KEY"];
  Seeded d = seed(url, anon, service);
  if (only.empty() || only == "ratio") bench_ratio(url, anon, d, seconds, client_counts);
  if (only.empty() || only == "hostile") bench_hostile(url, anon, d, seconds);
  if (only == "churn") bench_churn(url, anon, d, seconds);
  if (only == "unread") bench_unread(url, anon, d, seconds);
  if (only.empty() || only == "memory") {
    bench_memory(anon, d);
    bench_memory_bodies(anon, d, false);
    bench_memory_bodies(anon, d, true);
  }
  return 0;
}
