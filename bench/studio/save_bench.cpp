// ol_save_video of a 100 MB file: the page's message, as the window's bridge
// receives it, goes through the bridge's reading and the real dispatcher
// (argument decoding, base64, the write through a sibling and a rename) with
// the dialog answered at once; against `base64 -d > file` on the same text.
// Prints wall times, their ratio and the memory the call adds to the
// process that holds the message.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>

#include "main/dispatcher.h"
#include "main/helpers.h"
#include "shell/bridge.h"
#include "test_support.h"

namespace vrn {
std::vector<CommandDef> studio_commands();
}

using namespace vrn;
using Clock = std::chrono::steady_clock;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
static long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return 0;
}

// Starts the peak (VmHWM) again from what the process holds now.
static void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
  {
    std::ofstream(dir / "in.b64") << b64;
  }
  // The message as the page posts it; the bridge hands its text over whole.
  auto message = std::make_shared<const std::string>(
      "{\"id\":1,\"cmd\":\"ol_save_video\",\"args\":{\"name\":\"orlumen-bench.mp4\",\"data\":\"" + b64 + "\"}}");
  const double arg_mib = b64.size() / 1048576.0;
  b64.clear();
  b64.shrink_to_fit();
  const long before = status_kib("VmRSS");
  reset_peak();

  auto table = studio_commands();
  test::RecordingSink sink;
  double best_cmd = 1e9;
  for (int i = 0; i < 3; ++i) {
    test::ScriptedDialogs dialogs;
    dialogs.push({(dir / "out.mp4").string()});
    Dispatcher d(table, sink, dialogs);
    std::promise<std::pair<bool, std::string>> answered;
    auto t0 = Clock::now();
    auto call = shell::read_call(*message);
    if (!call) {
      std::fprintf(stderr, "the message was not read as a call\n");
      return 1;
    }
    d.invoke(call->cmd, ArgsText(message, call->args),
             [&](bool ok, std::string json) { answered.set_value({ok, std::move(json)}); });
    auto [ok, json] = answered.get_future().get();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) {
      std::fprintf(stderr, "ol_save_video failed: %s\n", json.c_str());
      return 1;
    }
    best_cmd = std::min(best_cmd, s);
  }
  const long after = status_kib("VmHWM");

  double best_b64 = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 0, (dir / "in.b64").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&io, 1, (dir / "out-b64.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>("base64"), const_cast<char*>("-d"), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "base64", &io, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "base64 did not start\n");
      return 1;
    }
    posix_spawn_file_actions_destroy(&io);
    int status = 0;
    waitpid(pid, &status, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best_b64 = std::min(best_b64, s);
  }
  std::printf("ol_save_video 100 MB (best of 3): %.3f s; base64 -d > file: %.3f s; ratio %.2f\n", best_cmd, best_b64,
              best_cmd / best_b64);
  std::printf("peak memory: process with the %.0f MiB argument text %.0f MiB before the calls, peak %.0f MiB during them "
              "(+%.0f MiB for reading, decoding and writing: %.2f× the argument)\n",
              arg_mib, before / 1024.0, after / 1024.0, (after - before) / 1024.0,
              (after - before) / 1024.0 / arg_mib);
  return 0;
}
