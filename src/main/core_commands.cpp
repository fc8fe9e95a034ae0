// The shell's own command and the table that joins every area's commands.
#include "main/command.h"
#include "main/helpers.h"

namespace vrn {

namespace {
Outcome open_link(const Args& args, CallContext&) {
  auto address = link_address(args.str("which"));
  if (!address) return Outcome::error("link desconhecido");
  if (address->size() < 8 || address->compare(0, 8, "https://") != 0)
    return Outcome::error("endereço inválido");
  if (auto err = open_in_explorer(*address)) return Outcome::error(*err);
  return Outcome::null();
}
}  // namespace

std::vector<CommandDef> command_table() {
  std::vector<CommandDef> table;
  table.push_back({"open_link", Mode::Sync, Work::Main, {{"which", ArgType::String}}, open_link});
  for (auto& c : area_commands()) table.push_back(std::move(c));
  return table;
}

}  // namespace vrn
