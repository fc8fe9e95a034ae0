#pragma once
#include <vector>

#include "main/command.h"

namespace vrn {

// Every ed_ command, for the command table.
std::vector<CommandDef> editor_commands();

}  // namespace vrn
