/*
 * Writes the message to stderr and flushes it before abort ends the process.
 */
#include "main/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace vrn {
void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}
}  // namespace vrn
