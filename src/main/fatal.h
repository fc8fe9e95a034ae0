#pragma once
#include <string_view>

namespace vrn {
// A broken invariant ends the whole process at once: no unwinding, no
// clean-up, no answer to pending calls.
[[noreturn]] void fatal(std::string_view message) noexcept;
}  // namespace vrn
