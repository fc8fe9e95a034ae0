// The program's entry: the elevated file-operation mode, or the window.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/entry.h"
#include "main/fatal.h"
#include "main/partials.h"
#include "platform/platform.h"

namespace {

struct ConfigJob {
  vrn::AppConfig config;
  bool ok = false;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = vrn::generated_context();
    job->ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "falha ao montar a configuração: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto rest = vrn::elevated_args(args)) return vrn::run_elevated_job(*rest);
  // Read before any thread starts: what the program opens for the user starts with it.
  vrn::platform::take_user_environment();
  // What an earlier run left half written goes before anything new is begun.
  vrn::start_partial_files();

  // The configuration is built on a thread with a large stack of its own.
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_config, &job) != 0)
    vrn::fatal("falha ao iniciar a thread de configuração");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ok) vrn::fatal("falha ao montar a configuração");

  std::string error;
  if (!vrn::run_window(job.config, &error)) {
    // A start the user can mend (no display to show on, say) is said and
    // ends with a failure, not as a broken program would: no abort, no core.
    std::fprintf(stderr, "erro ao iniciar o Varnotto: %s\n", error.c_str());
    vrn::end_partial_files();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Running tasks are left alone: the process just ends, and the programs
  // they started end with it. What they were writing goes first.
  vrn::end_partial_files();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
