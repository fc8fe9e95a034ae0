// The decupador's commands.
#include "decupador/analyze.h"
#include "decupador/media.h"
#include "decupador/package.h"
#include "main/command.h"

namespace vrn {

// Builds the table that ties the dc_ names to functions in vrn::dc. Apart from dc_cancel, the
// entries run on the pool, since they start processes, touch files or wait for a dialog. Each
// argument must be read under the name and type declared in its entry.
std::vector<CommandDef> decupador_commands() {
  std::vector<CommandDef> t;
  t.push_back({"dc_state", Mode::Async, Work::Pool, {}, [](const Args&, CallContext&) {
                 // dc::state() gives a bare value, so it is wrapped here; most of the other
                 // functions return a finished Outcome.
                 return Outcome::value(dc::state());
               }});
  t.push_back({"dc_download", Mode::Async, Work::Pool, {}, [](const Args&, CallContext&) { return dc::download(); }});
  t.push_back({"dc_analyze", Mode::Async, Work::Pool,
               {{"paths", ArgType::StringArray}, {"every", ArgType::Int}, {"jobs", ArgType::UInt}},
               [](const Args& a, CallContext& ctx) {
                 // Holds its pool thread until the run is over. The command itself answers null,
                 // because the results have already gone out through ctx.events.
                 dc::analyze(a.strings("paths"), a.i64("every"), a.u64("jobs"), ctx.events);
                 return Outcome::null();
               }});
  // On the main thread: kills and returns, never waits for an analyser.
  t.push_back({"dc_cancel", Mode::Sync, Work::Main, {}, [](const Args&, CallContext&) {
                 // Has to stay quick, as it runs on the main thread. The dc_analyze call still in
                 // progress then winds down on its own pool thread.
                 dc::cancel();
                 return Outcome::null();
               }});
  t.push_back({"dc_frame", Mode::Async, Work::Pool,
               {{"path", ArgType::String}, {"frame", ArgType::Int}, {"maxw", ArgType::Int}},
               [](const Args& a, CallContext&) { return dc::frame(a.str("path"), a.i64("frame"), a.i64("maxw")); }});
  t.push_back({"dc_thumb", Mode::Async, Work::Pool, {{"dir", ArgType::String}, {"index", ArgType::Int}},
               [](const Args& a, CallContext&) { return dc::thumb(a.str("dir"), a.i64("index")); }});
  t.push_back({"dc_pick_files", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext& ctx) { return dc::pick_files(ctx.dialogs); }});
  t.push_back({"dc_pick_folder", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext& ctx) { return dc::pick_folder(ctx.dialogs); }});
  // The content comes from the caller as finished text; ext and label only shape the dialog's
  // filter and the file name.
  t.push_back({"dc_save", Mode::Async, Work::Pool,
               {{"content", ArgType::String}, {"name", ArgType::String}, {"ext", ArgType::String},
                {"label", ArgType::String}},
               [](const Args& a, CallContext& ctx) {
                 return dc::save(ctx.dialogs, a.str("content"), a.str("name"), a.str("ext"), a.str("label"));
               }});
  t.push_back({"dc_clear_cache", Mode::Async, Work::Pool, {}, [](const Args&, CallContext&) {
                 return dc::clear_cache();
               }});
  return t;
}

}  // namespace vrn
