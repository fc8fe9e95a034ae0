// The Zeze Rera page's commands.
#include "live/config.h"
#include "main/command.h"

namespace vrn {

namespace {
Outcome cmd_set_config(const Args& args, CallContext&) {
  live::LiveLinkConfig config;
  if (auto err = live::decode_config_arg(args.raw("config"), config)) return Outcome::error(*err);
  if (auto err = live::set_config(config)) return Outcome::error(*err);
  return Outcome::null();
}

Outcome cmd_flush_memory(const Args&, CallContext&) {
  if (auto err = live::flush_memory()) return Outcome::error(*err);
  return Outcome::null();
}
}  // namespace

std::vector<CommandDef> live_commands() {
  std::vector<CommandDef> t;
  // The record decodes here, not in the dispatcher: every key is optional
  // with the default settings behind it.
  t.push_back({"set_config", Mode::Sync, Work::Main, {{"config", ArgType::OptJson}}, cmd_set_config});
  t.push_back({"flush_memory", Mode::Sync, Work::Main, {}, cmd_flush_memory});
  return t;
}

}  // namespace vrn
