// ol_save_video of a 100 MB file: the page's base64 text goes through the
// real dispatcher (JSON decoding, base64, the write through a sibling and a
// rename) with the dialog answered at once; against `base64 -d > file` on the
// same text. Prints wall times, the ratio and peak memory of each.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "main/helpers.h"
#include "test_support.h"

namespace vrn {
std::vector<CommandDef> studio_commands();
}

using namespace vrn;
using Clock = std::chrono::steady_clock;

static long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int main() {
  const size_t size = 100u * 1000 * 1000;
  test::TempDir dir;
  std::string bytes(size, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::string b64 = base64_encode(bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  std::string args = "{\"name\":\"orlumen-bench.mp4\",\"data\":\"" + b64 + "\"}";
  {
    std::ofstream(dir / "in.b64") << b64;
  }
  b64.clear();
  b64.shrink_to_fit();
  const long before = peak_kib();

  auto table = studio_commands();
  double best_cmd = 1e9;
  for (int i = 0; i < 3; ++i) {
    test::ScriptedDialogs dialogs;
    dialogs.push({(dir / "out.mp4").string()});
    auto t0 = Clock::now();
    auto a = test::call(table, "ol_save_video", args, nullptr, &dialogs);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!a.ok) {
      std::fprintf(stderr, "ol_save_video failed: %s\n", a.json.c_str());
      return 1;
    }
    best_cmd = std::min(best_cmd, s);
  }
  const long after = peak_kib();

  double best_b64 = 1e9;
  long b64_peak = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      FILE* in = std::freopen((dir / "in.b64").c_str(), "rb", stdin);
      FILE* out = std::freopen((dir / "out-b64.mp4").c_str(), "wb", stdout);
      if (!in || !out) _exit(127);
      execlp("base64", "base64", "-d", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best_b64 = std::min(best_b64, s);
    b64_peak = std::max(b64_peak, u.ru_maxrss);
  }
  std::printf("ol_save_video 100 MB (best of 3): %.3f s; base64 -d > file: %.3f s; ratio %.2f\n", best_cmd, best_b64,
              best_cmd / best_b64);
  std::printf("peak memory: process with the 133 MB argument text %.0f MiB before the calls, %.0f MiB after "
              "(+%.0f MiB for decoding and writing); base64 -d %.1f MiB\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0, b64_peak / 1024.0);
  return 0;
}
