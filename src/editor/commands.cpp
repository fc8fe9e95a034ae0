// The editor's IPC commands.
#include "editor/commands.h"

#include "editor/assembly_scripts.h"

namespace vrn {

std::vector<CommandDef> editor_commands() {
  return {
      {"ed_install_scripts", Mode::Async, Work::Pool, {},
       [](const Args&, CallContext&) {
         auto r = editor::install_assembly_scripts();
         return r.ok ? Outcome::value(Json(r.text)) : Outcome::error(r.text);
       }},
  };
}

}  // namespace vrn
