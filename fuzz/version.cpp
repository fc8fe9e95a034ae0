// Release versions: up to three texts, one a line. What reads must be exactly
// what the semver grammar allows (one leading "v" tolerated), and the order
// must be an order.
#include <regex>

#include "fuzz.h"
#include "update/version.h"

namespace up = vrn::update;

namespace {

std::string print(const up::Version& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) s += (i ? "." : "-") + v.pre[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

bool same(const up::Version& a, const up::Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

// The grammar of semver 2.0 itself, as its own regular expression.
bool grammar(std::string_view text) {
  static const std::regex re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, re)) return false;
  // Numbers past 64 bits are no version this program can hold.
  for (int i = 1; i <= 3; ++i) {
    std::string n = m[i].str();
    if (n.size() > 20 || (n.size() == 20 && n > "18446744073709551615")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto texts = vrn::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n", 3);
  std::vector<up::Version> vs;
  for (auto t : texts) {
    auto v = up::parse_version(t);
    // The regular expression recurses per character: short texts only.
    if (t.size() <= 200) {
      std::string_view bare = t;
      if (!bare.empty() && (bare[0] == 'v' || bare[0] == 'V')) bare.remove_prefix(1);
      FUZZ_CHECK(v.has_value() == grammar(bare));
    }
    if (!v) continue;
    auto again = up::parse_version(print(*v));
    FUZZ_CHECK(again && same(*again, *v));
    auto tagged = up::parse_version("v" + print(*v));
    FUZZ_CHECK(tagged && same(*tagged, *v));
    up::Version other_build = *v;
    other_build.build = v->build.empty() ? "b1" : "";
    FUZZ_CHECK(up::compare(*v, other_build) == 0);
    // A release ranks above its pre-releases.
    if (!v->pre.empty()) {
      up::Version release = *v;
      release.pre.clear();
      FUZZ_CHECK(up::compare(*v, release) < 0);
    }
    vs.push_back(std::move(*v));
  }
  for (const auto& a : vs) {
    FUZZ_CHECK(up::compare(a, a) == 0);
    for (const auto& b : vs) {
      int ab = up::compare(a, b);
      FUZZ_CHECK(ab == -up::compare(b, a) && ab >= -1 && ab <= 1);
      for (const auto& c : vs)
        if (ab <= 0 && up::compare(b, c) <= 0) FUZZ_CHECK(up::compare(a, c) <= 0);
    }
  }
  return 0;
}
