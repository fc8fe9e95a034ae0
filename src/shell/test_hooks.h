#pragma once
// What a build with test hooks adds. Both answers are empty unless the build
// option VRN_TEST_HOOKS is on *and* VRN_TEST_HOOKS=1 is in the environment;
// a release build compiles none of it.
#include <vector>

#include "main/command.h"

namespace vrn::shell {

// Lets WebKitWebDriver drive the window (its own mechanism: the web context
// allows automation and the view is created controlled by it).
bool automation_enabled();
// Commands that exist only for the page tests: echo, and a burst of events
// before an answer (to watch the channel's order).
std::vector<CommandDef> test_commands();

}  // namespace vrn::shell
