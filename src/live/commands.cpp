// The Zeze Rera page's commands.
#include "live/comps.h"
#include "live/config.h"
#include "live/events.h"
#include "live/install.h"
#include "live/pipe_client.h"
#include "live/status.h"
#include "main/command.h"

namespace vrn {

namespace {
// Connects the page's commands to the functions in live: a handler reads its arguments, calls into
// live and turns the answer into an Outcome, and live_commands lists the handlers with their
// argument types and the kind of worker each runs on. Calls that return an optional error text
// answer null when there is none; from_body and from_install convert the two richer result types.
// Listing and benchmarking first look up the main After Effects instance, then run their body
// under a deadline.
Outcome cmd_set_config(const Args& args, CallContext&) {
  if (auto err = live::set_config(live::config_from_args(args.raw("config")))) return Outcome::error(*err);
  return Outcome::null();
}

Outcome cmd_flush_memory(const Args&, CallContext&) {
  if (auto err = live::flush_memory()) return Outcome::error(*err);
  return Outcome::null();
}
Outcome from_body(const live::BodyResult& r) {
  return r.ok ? Outcome::value(r.value) : Outcome::error(r.error);
}

Outcome cmd_list_comps(const Args&, CallContext&) {
  std::string error;
  auto main = live::find_main_ae_instance(&error);
  if (!main) return Outcome::error(error);
  // The body gets its own copies of pid and project because its thread may still be running after
  // the deadline, when this function's locals are gone.
  return from_body(live::run_with_deadline(
      [pid = main->pid, project = main->project] { return live::list_comps_body(pid, project); },
      std::chrono::seconds(8)));
}

Outcome cmd_bench(const Args& args, CallContext&) {
  std::string error;
  auto main = live::find_main_ae_instance(&error);
  if (!main) return Outcome::error(error);
  const int64_t item = args.i64("item"), from = args.i64("from");
  // A request for 1 frame measures 4 and one for 500 measures 96.
  const int64_t count = live::clamp_bench_count(args.i64("count"));
  // The limit spans the whole bench, connection and listing included, not one frame.
  return from_body(live::run_with_deadline(
      [pid = main->pid, item, from, count] { return live::bench_body(pid, item, from, count); },
      std::chrono::seconds(180)));
}
Outcome cmd_get_state(const Args&, CallContext&) { return Outcome::value(live::live_link_state()); }
Outcome cmd_get_runtime(const Args&, CallContext&) { return Outcome::value(live::to_ojson(live::live_status())); }
Outcome cmd_report(const Args&, CallContext&) { return Outcome::value(Json(live::live_report())); }
Outcome cmd_open_logs(const Args&, CallContext&) {
  if (auto err = live::open_logs()) return Outcome::error(*err);
  return Outcome::null();
}
Outcome cmd_recent_events(const Args&, CallContext&) { return Outcome::value(live::recent_events_json()); }
Outcome cmd_conflicts(const Args&, CallContext&) { return Outcome::value(live::conflicts_json()); }
// One text field serves both ways: the answer on success, the error message otherwise.
Outcome from_install(const live::InstallOutcome& r) {
  return r.ok ? Outcome::value(Json(r.text)) : Outcome::error(r.text);
}
Outcome cmd_install(const Args&, CallContext&) { return from_install(live::install_command()); }
Outcome cmd_uninstall(const Args&, CallContext&) { return from_install(live::uninstall_live_link()); }
}  // namespace

// Sync entries run on Work::Main; Async ones name another kind of worker.
std::vector<CommandDef> live_commands() {
  std::vector<CommandDef> t;
  // The record decodes here, not in the dispatcher: every key is optional
  // with the default settings behind it.
  t.push_back({"set_config", Mode::Sync, Work::Main, {{"config", ArgType::Record, live::config_fields(), "LiveLinkConfig"}}, cmd_set_config});
  t.push_back({"flush_memory", Mode::Sync, Work::Main, {}, cmd_flush_memory});
  // This command and bench block in run_with_deadline for up to 8 and 180 seconds, so each gets
  // its own thread instead of holding a shared worker.
  t.push_back({"list_comps", Mode::Async, Work::OwnThread, {}, cmd_list_comps});
  // These names must match the keys cmd_bench reads from its arguments.
  t.push_back({"bench", Mode::Async, Work::OwnThread,
               {{"item", ArgType::Int}, {"from", ArgType::Int}, {"count", ArgType::Int}}, cmd_bench});
  t.push_back({"install", Mode::Async, Work::Pool, {}, cmd_install});
  // Keeps its runtime worker until the elevated job ends.
  t.push_back({"uninstall", Mode::Async, Work::Handler, {}, cmd_uninstall});
  t.push_back({"get_state", Mode::Async, Work::Handler, {}, cmd_get_state});
  t.push_back({"get_runtime", Mode::Async, Work::Handler, {}, cmd_get_runtime});
  t.push_back({"report", Mode::Async, Work::Handler, {}, cmd_report});
  t.push_back({"open_logs", Mode::Sync, Work::Main, {}, cmd_open_logs});
  t.push_back({"recent_events", Mode::Async, Work::Handler, {}, cmd_recent_events});
  t.push_back({"conflicts", Mode::Async, Work::Handler, {}, cmd_conflicts});
  return t;
}

}  // namespace vrn
