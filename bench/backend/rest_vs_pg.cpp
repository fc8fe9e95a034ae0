// Authenticated REST select through vrn-gateway against the same query run
// directly on PostgreSQL: requests per second and median latency at N clients.
//
//   rest_vs_pg <env file> <seconds per run> <clients>...
#include <curl/curl.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

static std::map<std::string, std::string> env;

static size_t sink(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

static std::string http(CURL* h, const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& body, long* status) {
  std::string out;
  curl_slist* hs = nullptr;
  for (const auto& x : headers) hs = curl_slist_append(hs, x.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  if (!body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (curl_easy_perform(h) != CURLE_OK) *status = 0;
  else curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(hs);
  return out;
}

struct Stats {
  double rps = 0, p50_us = 0;
  long errors = 0;
};

template <class Worker>
Stats run(int clients, double seconds, Worker make_worker) {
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
        if (!once()) errors++;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Stats s;
  s.rps = all.size() / elapsed;
  s.p50_us = all.empty() ? 0 : all[all.size() / 2];
  s.errors = errors;
  return s;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: rest_vs_pg <env file> <seconds> <clients>...\n";
    return 2;
  }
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
  for (int i = 3; i < argc; ++i) client_counts.push_back(std::stoi(argv[i]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = env["VRN_BACKEND_URL"], anon = env["VRN_BACKEND_ANON_KEY"],
                    service = env["VRN_BACKEND_SERVICE_KEY"];

  // Data: 20 users each review one product; the staff approves them all.
  std::mt19937_64 rng(std::random_device{}());
  std::string product = "bench-" + std::to_string(rng() % 1000000000);
  CURL* h = curl_easy_init();
  long st = 0;
  std::string token;
  for (int i = 0; i < 20; ++i) {
    std::string email = product + "-" + std::to_string(i) + "@bench.dev";
    json r = json::parse(http(h, "POST", url + "/auth/v1/signup", {"apikey: " + anon, "Content-Type: application/json"},
                              json{{"email", email}, {"password", "bench-password"}}.dump(), &st));
    token = r["access_token"];
    json review = {{"product_id", product}, {"rating", 1 + i % 5}, {"title", "Título " + std::to_string(i)},
                   {"body", "Uma review de teste para medir o serviço, número " + std::to_string(i)},
                   {"display_name", "Bench " + std::to_string(i)}};
    http(h, "POST", url + "/rest/v1/reviews",
         {"apikey: " + anon, "Authorization: Bearer " + token, "Content-Type: application/json", "Prefer: return=minimal"},
         review.dump(), &st);
    if (st != 201) {
      std::cerr << "seeding failed: " << st << "\n";
      return 1;
    }
  }
  http(h, "PATCH", url + "/rest/v1/reviews?product_id=eq." + product,
       {"apikey: " + anon, "Authorization: Bearer " + service, "Content-Type: application/json"},
       R"({"status":"aprovada"})", &st);
  curl_easy_cleanup(h);

  const std::string path = "/rest/v1/reviews_public?select=id,rating,title,body,display_name,reply,created_at"
                           "&product_id=eq." + product + "&order=created_at.desc&limit=50";
  // The statement the gateway runs for that path, and the claims it sets.
  const std::string inner =
      "SELECT \"id\", \"rating\", \"title\", \"body\", \"display_name\", \"reply\", \"created_at\" "
      "FROM public.\"reviews_public\" WHERE \"product_id\" = $1 ORDER BY \"created_at\" DESC LIMIT $2::bigint";
  const std::string aggregated = "SELECT coalesce(json_agg(_r), '[]')::text, count(*) FROM (" + inner + ") _r";
  std::string payload = token.substr(token.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));

  auto gateway_worker = [&] {
    auto hh = std::shared_ptr<CURL>(curl_easy_init(), curl_easy_cleanup);
    return [hh, &url, &path, &anon, &token] {
      long s = 0;
      std::string body = http(hh.get(), "GET", url + path, {"apikey: " + anon, "Authorization: Bearer " + token}, "", &s);
      return s == 200 && body.size() > 100;
    };
  };
  auto pg_worker = [&](bool same_shape) {
    return [&, same_shape] {
      auto conn = std::shared_ptr<PGconn>(PQconnectdb(""), PQfinish);  // PGHOST etc. from the environment
      if (PQstatus(conn.get()) != CONNECTION_OK) std::cerr << PQerrorMessage(conn.get());
      PQclear(PQexec(conn.get(), "SET ROLE authenticated"));
      PQclear(PQprepare(conn.get(), "q", (same_shape ? aggregated : inner).c_str(), 2, nullptr));
      return [conn, same_shape, &product] {
        const char* vals[2] = {product.c_str(), "50"};
        bool ok = true;
        if (same_shape) {
          // BEGIN, claims, the aggregated select, COMMIT: what the gateway sends per request.
          PQclear(PQexec(conn.get(), "BEGIN READ ONLY"));
          PQclear(PQexec(conn.get(), "SELECT set_config('request.jwt.claims', '{\"role\":\"authenticated\"}', true)"));
        }
        PGresult* r = PQexecPrepared(conn.get(), "q", 2, vals, nullptr, nullptr, 0);
        ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) >= 1;
        PQclear(r);
        if (same_shape) PQclear(PQexec(conn.get(), "COMMIT"));
        return ok;
      };
    };
  };

  // Warm-up, then the measured runs.
  run(2, 1.0, gateway_worker);
  std::printf("%-34s %8s %12s %12s %8s\n", "mode", "clients", "req/s", "median(us)", "errors");
  for (int c : client_counts) {
    Stats g = run(c, seconds, gateway_worker);
    Stats p = run(c, seconds, pg_worker(false));
    Stats t = run(c, seconds, pg_worker(true));
    std::printf("%-34s %8d %12.0f %12.0f %8ld\n", "gateway REST select", c, g.rps, g.p50_us, g.errors);
    std::printf("%-34s %8d %12.0f %12.0f %8ld\n", "PostgreSQL, same select", c, p.rps, p.p50_us, p.errors);
    std::printf("%-34s %8d %12.0f %12.0f %8ld\n", "PostgreSQL, same tx + json_agg", c, t.rps, t.p50_us, t.errors);
    std::printf("%-34s %8d %12.2f %12.2f\n", "ratio gateway / plain select", c, g.rps / p.rps, g.p50_us / p.p50_us);
    std::printf("%-34s %8d %12.2f %12.2f\n", "ratio gateway / same tx", c, g.rps / t.rps, g.p50_us / t.p50_us);
  }
  return 0;
}
