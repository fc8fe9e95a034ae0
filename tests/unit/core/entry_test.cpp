/*
 * Checks how the command line selects the elevated mode, first by calling elevated_args on
 * argument lists, then by spawning the built binary and reading its output and exit code.
 */
#include <gtest/gtest.h>

#include "main/entry.h"
#include "platform/process.h"

namespace vrn {
namespace {

TEST(core_entry, elevated_switch_is_exact_and_first_occurrence_wins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(elevated_args({"varnotto", "--elevated-op", "job.json"}), V{"job.json"});
  // An empty list still means the switch was found; only nullopt, tested below, means it was
  // absent.
  EXPECT_EQ(elevated_args({"varnotto", "--elevated-op"}), V{});
  EXPECT_EQ(elevated_args({"varnotto", "x", "--elevated-op", "a", "--elevated-op", "b"}),
            (V{"a", "--elevated-op", "b"}));
  EXPECT_EQ(elevated_args({"--elevated-op", "j"}), V{"j"});  // the program's own path is scanned too
  for (const char* other : {"--Elevated-Op", "--elevated-op=job", "-elevated-op", "--elevated-op "})
    EXPECT_EQ(elevated_args({"varnotto", other}), std::nullopt) << other;
}

TEST(core_entry, elevated_mode_without_a_job_path_exits_2_on_the_real_binary) {
  std::string err;
  platform::SpawnOptions o;
  o.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};  // no window may be needed in this mode
  auto c = platform::spawn({VRN_BINARY, "--elevated-op"}, o, &err);
  // Must stop the test on a failed spawn, since the next lines dereference c.
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->read_all(), "");
  EXPECT_EQ(c->wait(), 2);
}

}  // namespace
}  // namespace vrn
