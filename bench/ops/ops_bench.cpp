// Timings of the host-integration work that handles large data: a package
// download, a folder fingerprint and a zip extraction. Driven by run.sh,
// which times the reference tools on the same data.
//
//   ops_bench signup <env file>                  signs a new user in (VRN_DATA_DIR)
//   ops_bench url <env file> <product>           prints the first file's address
//   ops_bench download <env file> <product>      downloads the package
//   ops_bench fingerprint <folder>
//   ops_bench unzip <zip> <folder>
// Each timed mode prints "seconds=<s> peak_rss_mib=<m>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "account/account_commands.h"
#include "account/session.h"
#include "ops/download.h"
#include "ops/fingerprint.h"
#include "platform/archive.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

vrn::account::Backend backend_of(const char* env_file) {
  auto env = vrn::test::read_env_file(env_file);
  return {env["VRN_BACKEND_URL"], env["VRN_BACKEND_ANON_KEY"]};
}

void report(std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("seconds=%.3f peak_rss_mib=%.1f\n", s, ru.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  auto start = std::chrono::steady_clock::now();
  if (mode == "signup" && argc == 3) {
    std::random_device rd;
    auto r = vrn::account::account_signup(backend_of(argv[2]), "bench" + std::to_string(rd()) + "@teste.example.com",
                                          "senha-forte-123");
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
  }
  if (mode == "url" && argc == 4) {
    auto r = vrn::account::call_api(backend_of(argv[2]), vrn::account::session_path(), "download",
                                    {{"product", argv[3]}, {"platform", std::string(vrn::platform::platform_name())}});
    if (!r) return 1;
    std::printf("%s\n", r.value()["files"][0]["url"].get<std::string>().c_str());
    return 0;
  }
  if (mode == "download" && argc == 4) {
    auto r = vrn::download_package(backend_of(argv[2]), vrn::account::session_path(), argv[3]);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    report(start);
    return 0;
  }
  if (mode == "fingerprint" && argc == 3) {
    auto fp = vrn::path_fingerprint(argv[2]);
    if (!fp) return 1;
    report(start);
    return 0;
  }
  if (mode == "unzip" && argc == 4) {
    if (auto e = vrn::platform::extract_zip(argv[2], argv[3])) {
      std::fprintf(stderr, "%s\n", e->c_str());
      return 1;
    }
    report(start);
    return 0;
  }
  return 2;
}
