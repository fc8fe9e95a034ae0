// The editor's IPC commands.
#include "editor/commands.h"

#include "editor/assembly_scripts.h"
#include "editor/edits.h"
#include "editor/engine.h"
#include "editor/models.h"

namespace vrn {

namespace {

// These overloads turn the editor's result structs into command outcomes: Answer carries its text
// in one field for both cases, ProjectAnswer keeps the project and the error apart.
Outcome answer(const editor::Answer& a) { return a.ok ? Outcome::value(Json(a.text)) : Outcome::error(a.text); }
Outcome answer(const editor::ProjectAnswer& a) { return a.ok ? Outcome::value(a.value) : Outcome::error(a.error); }

// The values are positional, in the order captions, sfx, color. Captions "nenhuma" and sfx
// "nenhum" add no engine flag, while a false color adds --no-color.
editor::ExportOptions options(const Args& a) {
  return {a.str("captions"), a.str("sfx"), a.boolean("color")};
}

// These names must match the keys options() reads; ed_preview, ed_render and ed_pack share them.
const std::vector<ArgSpec> kExportArgs = {
    {"captions", ArgType::String}, {"sfx", ArgType::String}, {"color", ArgType::Bool}};

// Puts "path" ahead of a command's own arguments: path_and(kExportArgs) yields path, captions,
// sfx, color.
std::vector<ArgSpec> path_and(std::vector<ArgSpec> more) {
  std::vector<ArgSpec> out{{"path", ArgType::String}};
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace

// Each entry pairs a command's name and argument types with a lambda that reads those arguments by
// the same names, so a rename must be made in both places. Long work gets c.events to report its
// progress through.
std::vector<CommandDef> editor_commands() {
  using namespace editor;
  std::vector<CommandDef> t;
  t.push_back({"ed_state", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext&) { return Outcome::value(editor_state()); }});
  t.push_back({"ed_download", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext&) { return answer(download_editor()); }});
  t.push_back({"ed_model_download", Mode::Async, Work::Pool, {{"id", ArgType::String}},
               [](const Args& a, CallContext& c) { return answer(download_model(a.str("id"), c.events)); }});
  t.push_back({"ed_edit", Mode::Async, Work::Pool,
               {{"name", ArgType::String}, {"files", ArgType::StringArray}, {"profile", ArgType::String},
                {"target", ArgType::Number}, {"goal", ArgType::String}, {"whisper", ArgType::String},
                {"llm", ArgType::Bool}, {"cpu", ArgType::Bool}},
               [](const Args& a, CallContext& c) {
                 // Positional, so the order must follow EditRequest's fields. A whisper value
                 // other than "small" selects "turbo", and a target of zero or less sends no
                 // --target.
                 EditRequest r{a.str("name"), a.strings("files"), a.str("profile"), a.num("target"),
                               a.str("goal"),  a.str("whisper"),   a.boolean("llm"), a.boolean("cpu")};
                 // Success answers with the new project's path, not its content; ed_load reads the
                 // content from that path.
                 return answer(run_edit(r, c.events));
               }});
  // Beyond reading the project, this opens its folder to the page, provided the file ends in .ovd
  // and holds a JSON object.
  t.push_back({"ed_load", Mode::Async, Work::Pool, {{"path", ArgType::String}},
               [](const Args& a, CallContext&) { return answer(open_edit_project(a.str("path"))); }});
  t.push_back({"ed_restore", Mode::Async, Work::Pool,
               path_and({{"source", ArgType::UInt}, {"t0", ArgType::Number}, {"t1", ArgType::Number},
                         {"on", ArgType::Bool}}),
               [](const Args& a, CallContext& c) {
                 // `source` indexes the project's sources, and one past the end is refused. Stored
                 // pairs within 0.005 of both t0 and t1 are dropped before `on` adds the new one:
                 // with 1.0 to 2.0 stored, 1.004 to 2.0 replaces it when on and just removes it
                 // when off.
                 return answer(restore_cut(a.str("path"), a.u64("source"), a.num("t0"), a.num("t1"),
                                           a.boolean("on"), c.events));
               }});
  t.push_back({"ed_set_view", Mode::Async, Work::Pool,
               path_and({{"source", ArgType::UInt}, {"frameIn", ArgType::Int}, {"plan", ArgType::String}}),
               [](const Args& a, CallContext& c) {
                 // The choice is stored under "source:frameIn", so source 2 and frame 150 give
                 // "2:150". The plan "auto" erases that entry instead of storing it.
                 return answer(set_view(a.str("path"), a.u64("source"), a.i64("frameIn"), a.str("plan"), c.events));
               }});
  // There is no output argument: the preview goes to previa.mp4 beside the project.
  t.push_back({"ed_preview", Mode::Async, Work::Pool, path_and(kExportArgs),
               [](const Args& a, CallContext& c) { return answer(make_preview(a.str("path"), options(a), c.events)); }});
  t.push_back({"ed_render", Mode::Async, Work::Pool,
               path_and({{"out", ArgType::String}, kExportArgs[0], kExportArgs[1], kExportArgs[2]}),
               [](const Args& a, CallContext& c) {
                 // Refused when `out` is one of the edit's own sources, which rendering would
                 // overwrite while reading.
                 return answer(render_video(a.str("path"), a.str("out"), options(a), c.events));
               }});
  t.push_back({"ed_pack", Mode::Async, Work::Pool, path_and(kExportArgs),
               [](const Args& a, CallContext& c) { return answer(make_pack(a.str("path"), options(a), c.events)); }});
  t.push_back({"ed_install_scripts", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext&) {
                 auto r = install_assembly_scripts();
                 return r.ok ? Outcome::value(Json(r.text)) : Outcome::error(r.text);
               }});
  t.push_back({"ed_pick_media", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext& c) { return Outcome::value(Json(pick_media(c.dialogs))); }});
  t.push_back({"ed_pick_project", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext& c) {
                 auto p = pick_project(c.dialogs);
                 // No chosen project answers null rather than an error.
                 return p ? Outcome::value(Json(*p)) : Outcome::null();
               }});
  t.push_back({"ed_open_folder", Mode::Sync, Work::Main, {{"path", ArgType::String}},
               [](const Args& a, CallContext&) {
                 auto err = open_folder(a.str("path"));
                 return err ? Outcome::error(*err) : Outcome::null();
               }});
  // Asked for on Work::Main, apart from the Work::Pool runs it is meant to stop. Edits, review
  // changes and exports clear the cancel state as they begin, so a cancel sent before one starts
  // does not carry over into it.
  t.push_back({"ed_cancel", Mode::Sync, Work::Main, {},
               [](const Args&, CallContext&) {
                 editor_cancel();
                 return Outcome::null();
               }});
  return t;
}

}  // namespace vrn
