// A small program that starts children as the launcher does, for the tests of
// what happens to them when it ends:
//
//   core_spawn_helper exit|wait <stop file> <done file> [<go file>]
//
// It starts, from a thread that has ended before it goes on, `sleep 1000`
// (which must end with this program) and a shell that outlives it on purpose
// (it waits for the stop file, then writes the done file). It prints the two
// process ids on one line, then ends by itself once the go file exists
// ("exit": the test has seen its children alive by then) or waits to be
// killed ("wait").
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != (mode == "exit" ? 5 : 4)) return 2;
  const std::string wait_for_stop = std::string("while [ ! -e '") + argv[2] + "' ]; do sleep 0.05; done; : > '" +
                                    argv[3] + "'";
  std::unique_ptr<vrn::platform::Child> ends, outlives;
  pid_t tid = 0;
  std::thread starter([&] {
    tid = gettid();
    std::string err;
    ends = vrn::platform::spawn({"sleep", "1000"}, {}, &err);
    vrn::platform::SpawnOptions keep;
    keep.ends_with_program = false;
    outlives = vrn::platform::spawn({"sh", "-c", wait_for_stop}, keep, &err);
  });
  starter.join();
  if (!ends || !outlives) return 3;
  // The thread is gone for good (the kernel has done with it) before anyone
  // hears of the children.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
  while (std::filesystem::exists(task)) std::this_thread::yield();
  std::printf("%lld %lld\n", static_cast<long long>(ends->pid()), static_cast<long long>(outlives->pid()));
  std::fflush(stdout);
  if (mode == "exit") {
    while (!std::filesystem::exists(argv[4])) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::_Exit(0);  // as the program does once its window has closed
  }
  for (;;) pause();
}
