#pragma once
#include <optional>
#include <string>
#include <vector>

namespace vrn {
// The arguments after the first exact "--elevated-op" (the program's own path
// is scanned too), or none when the switch is absent.
std::optional<std::vector<std::string>> elevated_args(const std::vector<std::string>& argv);
}  // namespace vrn
