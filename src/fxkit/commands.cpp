// The effect tools' commands: state, download and plug-ins, presets, control lists,
// probes, previews and renders under each tool's prefix, and the cancel and file dialogs the five pages
// share under the datamosh prefix.
#include "fxkit/dialogs.h"
#include "fxkit/plugins.h"
#include "fxkit/presets.h"
#include "fxkit/render.h"
#include "fxkit/runs.h"
#include "main/command.h"

namespace vrn {

namespace {

// Every reply built from an FxResult passes through here. A failure becomes an error reply with
// its text. On success the type T picks the form: monostate gives null, a string or bool becomes a
// JSON value, and an empty optional string gives null, so a cancelled preset import reaches the
// page as null and not as an error.
template <class T>
Outcome answer(const FxResult<T>& r) {
  if (!r) return Outcome::error(r.error());
  // The choice is made at compile time because the branches not taken would not compile for the
  // other types: a monostate, for one, has no JSON form.
  if constexpr (std::is_same_v<T, std::monostate>) return Outcome::null();
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) return Outcome::value(Json(r.value()));
  else if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return r.value() ? Outcome::value(Json(*r.value())) : Outcome::null();
  else return Outcome::value(r.value());
}

// For the file dialogs, which report no failure of their own: none means the user cancelled, and
// the page gets null.
Outcome optional_path(const std::optional<std::string>& p) { return p ? Outcome::value(Json(*p)) : Outcome::null(); }

// The names and types must match what inputs_of and the preview handler read: "a", "b" and
// "overlap" for datamosh, "path" for the others, and "params", "sets", "frame" and "maxw" for
// both.
std::vector<ArgSpec> preview_args(bool datamosh) {
  if (datamosh)
    return {{"a", ArgType::String},      {"b", ArgType::OptString}, {"params", ArgType::String},
            {"sets", ArgType::StringArray}, {"frame", ArgType::Int}, {"overlap", ArgType::Int},
            {"maxw", ArgType::Int}};
  return {{"path", ArgType::String}, {"params", ArgType::String}, {"sets", ArgType::StringArray},
          {"frame", ArgType::Int}, {"maxw", ArgType::Int}};
}

// The same split as preview_args, with "out" and "format" in place of "frame" and "maxw".
std::vector<ArgSpec> render_args(bool datamosh) {
  if (datamosh)
    return {{"a", ArgType::String},   {"b", ArgType::OptString}, {"params", ArgType::String},
            {"sets", ArgType::StringArray}, {"out", ArgType::String}, {"format", ArgType::String},
            {"overlap", ArgType::Int}};
  return {{"path", ArgType::String}, {"params", ArgType::String}, {"sets", ArgType::StringArray},
          {"out", ArgType::String}, {"format", ArgType::String}};
}

// The clip arguments and the clips among them, by prefix.
struct Inputs {
  // `args` goes on the renderer's command line; `clips` holds just the source paths, which
  // fx_render compares with the output so that a render never replaces its own source.
  std::vector<std::string> args, clips;
};
Inputs inputs_of(const Args& a, bool datamosh) {
  if (!datamosh) return {{a.str("path")}, {a.str("path")}};
  auto b = a.opt_str("b");
  // With a = "x.mp4" and no b, clips is {"x.mp4"}; with b = "y.mp4" it is {"x.mp4", "y.mp4"}. The
  // overlap goes into args alone.
  Inputs in{datamosh_inputs(a.str("a"), b, a.i64("overlap")), {a.str("a")}};
  if (b) in.clips.push_back(*b);
  return in;
}

}  // namespace

// Builds the table in two parts: the loop adds one set of commands per effect tool, named by
// prefix ("dm" gives "dm_state"), then the commands without a tool of their own are added once.
std::vector<CommandDef> fxkit_commands() {
  std::vector<CommandDef> t;
  for (const auto& fx : EFFECT_TOOLS) {
    // The handlers run long after this loop and capture `tool` by reference. That reference is
    // bound to the descriptor itself, not to a loop variable, so the descriptors must outlive the
    // table.
    const ToolDescriptor& tool = *fx.tool;
    const bool dm = fx.prefix == "dm";
    const std::string p(fx.prefix);
    // An owned copy, captured by value in the render handler, so the event name stays valid for
    // the whole render.
    const std::string event(fx.progress_event);
    t.push_back({p + "_state", Mode::Async, Work::Pool, {},
                 [&tool](const Args&, CallContext&) { return Outcome::value(to_json(fx_state(tool))); }});
    t.push_back({p + "_download", Mode::Async, Work::Pool, {},
                 [&tool](const Args&, CallContext&) { return answer(fx_download_tool(tool)); }});
    t.push_back({p + "_install", Mode::Async, Work::Pool, {},
                 [&tool](const Args&, CallContext&) { return answer(fx_install_tool(tool)); }});
    t.push_back({p + "_uninstall", Mode::Async, Work::Pool, {},
                 [&tool](const Args&, CallContext&) { return answer(fx_uninstall_hosts(tool)); }});
    // The list is already JSON text, so it goes into the Outcome directly; answer() would wrap it
    // once more as a quoted string.
    t.push_back({p + "_presets", Mode::Async, Work::Pool, {}, [&tool](const Args&, CallContext&) {
                   return Outcome{true, serialize_preset_entries(fx_preset_list(tool.slug))};
                 }});
    t.push_back({p + "_preset_save", Mode::Async, Work::Pool, {{"name", ArgType::String}, {"json", ArgType::String}},
                 [&tool](const Args& a, CallContext&) {
                   return answer(fx_preset_save(tool, a.str("name"), a.str("json")));
                 }});
    t.push_back({p + "_preset_delete", Mode::Async, Work::Pool, {{"name", ArgType::String}},
                 [&tool](const Args& a, CallContext&) { return answer(fx_preset_delete(tool.slug, a.str("name"))); }});
    t.push_back({p + "_preset_import", Mode::Async, Work::Pool, {},
                 [&tool, filter = std::string(fx.import_filter)](const Args&, CallContext& ctx) {
                   return answer(fx_preset_import_dialog(tool, filter, ctx.dialogs));
                 }});
    t.push_back({p + "_specs", Mode::Async, Work::Pool, {},
                 [&tool](const Args&, CallContext&) { return answer(fx_specs(tool)); }});
    t.push_back({p + "_probe", Mode::Async, Work::Pool, {{"path", ArgType::String}},
                 [&tool](const Args& a, CallContext&) { return answer(fx_probe(tool, a.str("path"))); }});
    // Uses only `args`: a preview takes no output path from the page, so there is no source clip
    // to guard.
    t.push_back({p + "_preview", Mode::Async, Work::Pool, preview_args(dm), [&tool, dm](const Args& a, CallContext&) {
                   return answer(fx_preview(tool, inputs_of(a, dm).args, a.str("params"), a.strings("sets"),
                                            a.i64("frame"), a.i64("maxw")));
                 }});
    // Holds its pool worker until the renderer ends, sending progress through `event` meanwhile;
    // the reply comes last.
    t.push_back({p + "_render", Mode::Async, Work::Pool, render_args(dm),
                 [&tool, dm, event](const Args& a, CallContext& ctx) {
                   Inputs in = inputs_of(a, dm);
                   return answer(fx_render(tool, in.args, in.clips, a.str("params"), a.strings("sets"), a.str("out"),
                                           a.str("format"), event, ctx.events));
                 }});
  }
  // Runs on the main thread, so it needs no free pool worker while a render occupies one. The
  // render slot is shared, so this stops the running render of whichever tool started it, and
  // replies null even when none is running.
  t.push_back({"dm_cancel", Mode::Sync, Work::Main, {}, [](const Args&, CallContext&) {
                 fx_cancel_render();
                 return Outcome::null();
               }});
  // Null means the slot is free at this moment only. Another render may still take it before the
  // page's own starts, so fx_render checks again under the lock.
  t.push_back({"dm_render_free", Mode::Sync, Work::Main, {}, [](const Args&, CallContext&) {
                 if (auto refusal = fx_render_refusal()) return Outcome::error(*refusal);
                 return Outcome::null();
               }});
  t.push_back({"dm_pick_video", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext& ctx) { return optional_path(dm_pick_video(ctx.dialogs)); }});
  t.push_back({"dm_pick_output", Mode::Async, Work::Pool, {{"suggested", ArgType::String}, {"format", ArgType::String}},
               [](const Args& a, CallContext& ctx) {
                 return optional_path(dm_pick_output(ctx.dialogs, a.str("suggested"), a.str("format")));
               }});
  // Needs no descriptor, so one command serves all the pages. It replies true once written and
  // false on cancel, where the pickers reply null.
  t.push_back({"dm_preset_export", Mode::Async, Work::Pool, {{"name", ArgType::String}, {"json", ArgType::String}},
               [](const Args& a, CallContext& ctx) {
                 return answer(fx_preset_export(ctx.dialogs, a.str("name"), a.str("json")));
               }});
  t.push_back({"dm_open_folder", Mode::Sync, Work::Main, {{"path", ArgType::String}}, [](const Args& a, CallContext&) {
                 // Here a value is the error text and none is success, the reverse of the pickers'
                 // optional.
                 if (auto err = dm_open_folder(a.str("path"))) return Outcome::error(*err);
                 return Outcome::null();
               }});
  return t;
}

}  // namespace vrn
