#pragma once
// Semantic versions of launcher releases (major.minor.patch, optional
// pre-release and build metadata), ordered the way semver 2.0 orders them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // ignored by the ordering
};

// Strict semver; a leading "v" is tolerated because release tags carry one.
std::optional<Version> parse_version(std::string_view text);

// <0, 0, >0 as a orders before, equal to or after b. Build metadata is ignored.
int compare(const Version& a, const Version& b);

}  // namespace vrn::update
