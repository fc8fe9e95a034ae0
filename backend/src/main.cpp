// vrn-gateway: the local hosted-backend service (auth, REST, server operations,
// storage) in front of PostgreSQL, plus its publishing and key commands.
#include "config.h"
#include "folder.h"
#include "gateway.h"
#include "jwt.h"
#include "util.h"

#include <malloc.h>
#include <sodium.h>

#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace vrn::gw;

static int usage() {
  std::cerr << "usage:\n"
               "  vrn-gateway serve --config <file> [--set key=value]...\n"
               "  vrn-gateway publish --config <file> <product> <version> <platform> <file>...\n"
               "  vrn-gateway mint --secret-file <file> --role anon|service_role [--days N]\n";
  return 2;
}

int main(int argc, char** argv) {
  // Large blocks (bodies held in memory, and what handlers make of them) are mapped on their
  // own and given back when freed. Left alone, the allocator raises this threshold once such a
  // block is freed and then keeps the next ones in its per-thread arenas, whose freed memory
  // stays with the process: with a thread per connection, the peak grew to several times the
  // budget for bodies.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (sodium_init() < 0) {
    std::cerr << "libsodium failed to start\n";
    return 1;
  }
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::string config_path, secret_file, role;
  long days = 3650;
  std::map<std::string, std::string> overrides;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--config") config_path = next();
      else if (a == "--secret-file") secret_file = next();
      else if (a == "--role") role = next();
      else if (a == "--days") days = std::stol(next());
      else if (a == "--set") {
        std::string kv = next();
        auto eq = kv.find('=');
        if (eq == std::string::npos) return usage();
        overrides[kv.substr(0, eq)] = kv.substr(eq + 1);
      } else positional.push_back(a);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return usage();
    }
  }

  try {
    if (cmd == "mint") {
      if (secret_file.empty() || (role != "anon" && role != "service_role")) return usage();
      std::string secret = trim(read_file(secret_file));
      if (secret.size() < 32) throw std::runtime_error("the secret must have at least 32 characters");
      std::int64_t now = unix_now();
      std::cout << jwt_sign({{"iss", "vrn-gateway"}, {"role", role}, {"iat", now}, {"exp", now + days * 86400}}, secret)
                << "\n";
      return 0;
    }
    if (cmd == "publish") {
      if (config_path.empty() || positional.size() < 4) return usage();
      Config cfg = load_config(config_path, overrides);
      return publish_package(cfg, positional[0], positional[1], positional[2],
                             std::vector<std::string>(positional.begin() + 3, positional.end()));
    }
    if (cmd == "serve") {
      if (config_path.empty() && overrides.empty()) return usage();
      Config cfg = load_config(config_path, overrides);
      if (!config_path.empty()) cfg.db = work_in_folder_of(config_path, cfg.db);
      // Blocked before any thread starts, so only sigwait below sees them.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::signal(SIGPIPE, SIG_IGN);
      App app(cfg);
      app.catalog.get(app.pool);  // fails early when the database is unreachable
      recover_storage(app);
      Server server(
          cfg.bind, cfg.port, server_limits(cfg), [&app](const Request& r) { return plan_body(app, r); },
          [&app](const Request& r) { return route(app, r); });
      server.start();
      std::cerr << "vrn-gateway listening on " << cfg.bind << ":" << server.port() << std::endl;
      int sig = 0;
      sigwait(&set, &sig);
      server.stop();
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "vrn-gateway: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
