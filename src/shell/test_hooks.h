#pragma once
// What a build with test hooks adds. Both answers are empty unless the build
// option VRN_TEST_HOOKS is on *and* VRN_TEST_HOOKS=1 is in the environment;
// a release build compiles none of it.
#include <optional>
#include <string>
#include <vector>

#include "main/command.h"

namespace vrn::shell {

// Lets WebKitWebDriver drive the window (its own mechanism: the web context
// allows automation and the view is created controlled by it).
bool automation_enabled();
// Commands that exist only for the page tests: echo, and a burst of events
// before an answer (to watch the channel's order).
std::vector<CommandDef> test_commands();
// The light studio's site stand-in (VRN_TEST_ORLUMEN_SITE, an origin): the
// policy names it in place of the maker's site, and the command
// test_orlumen_site hands the app its catalogue base.
std::optional<std::string> test_site_origin();

}  // namespace vrn::shell
