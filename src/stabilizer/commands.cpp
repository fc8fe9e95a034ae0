/*
 * Carries out the commands of the stabilizer's page and lists them in the table that connects
 * command names to functions. Each renderer command notes the cancel generation first and hands it
 * to its run, so one cancel ends both waiting and running work. Measuring, re-solving and
 * rendering share params.json and plan.json and take the work turn in sequence; previews use a
 * turn per picture kind. A measurement has to come before re-solves, previews and renders, which
 * work from the plan.json it leaves. Results and failures return as FxResult and become an Outcome
 * only in the table's lambdas.
 */
#include "stabilizer/commands.h"

#include <array>

#include "fxkit/plugins.h"
#include "fxkit/render.h"
#include "fxkit/tools.h"
#include "main/dialog_folders.h"
#include "main/helpers.h"

namespace vrn {

namespace {

template <class T>
using R = FxResult<T>;

// The clip last opened on the stabilizer's page: the first render's save
// dialog opens in its folder.
ClipFolder stabilizer_clips;

// The callback keeps a reference to `events`, so it must not outlive the command call. The runs
// here meet that because they block until the renderer has ended.
SzProgress pair_progress(EventSink& events) {
  return [&events](int64_t done, int64_t total) { (void)emit_pair_progress(events, "sz-progress", done, total); };
}

// A plan the page cannot read would leave it waiting: the renderer's plan
// must be a JSON object, else the run fails with a text that says so.
FxResult<std::string> read_plan_text(const fs::path& plan) {
  auto text = fx_read_file(plan);
  if (!text) return text;
  // Parsed only as a check: the caller gets the renderer's text itself, with its number formatting
  // and key order untouched.
  auto doc = fx_parse_document(text);
  if (!doc) return R<std::string>::fail("O Zarazeradu gravou um plano ilegível: " + doc.error());
  if (!doc.value().is_object())
    return R<std::string>::fail("O Zarazeradu gravou um plano ilegível: não é um objeto JSON.");
  return text;
}

}  // namespace

FxResult<nlohmann::ordered_json> sz_info(const std::string& path) {
  // Counting every packet of a long clip takes a while, and the page shows
  // it as busy work that its cancel ends.
  return fx_parse_document(sz_collect_renderer(sz_args_info(path), sz_note_generation()));
}

FxResult<std::string> sz_plan(const std::string& path, int64_t from, int64_t to, const std::string& params,
                              EventSink& events) {
  // Noted before the wait for the turn, so a cancel also ends a queued run: noted at 4, moved to 5
  // while waiting, the run answers "cancelado" and writes nothing.
  const SzGeneration generation = sz_note_generation();
  SzTurnHeld turn(sz_work_turn(), generation);
  if (!turn) return R<std::string>::fail("cancelado");
  // Written only once the turn is held; earlier, it could replace the parameters another run's
  // renderer is about to read.
  auto params_file = sz_write_params(params);
  if (!params_file) return R<std::string>::fail(params_file.error());
  const fs::path plan = sz_work_dir() / "plan.json";
  std::error_code ec;
  // With the old plan gone, a failed measurement cannot leave another stretch's plan for later
  // re-solves, previews and renders. A plan that was never there is no error.
  fs::remove(plan, ec);
  auto run = sz_run_renderer(sz_args_plan(path, from, to, params_file.value(), plan), pair_progress(events),
                             generation);
  if (!run) return R<std::string>::fail(run.error());
  // The turn is held until the function returns, so no other measurement or re-solve can change
  // the plan before it is read.
  return read_plan_text(plan);
}

FxResult<std::string> sz_resolve(const std::string& params) {
  // Holding the work files, a re-solve can be cancelled like the runs that
  // wait behind it.
  const SzGeneration generation = sz_note_generation();
  SzTurnHeld turn(sz_work_turn(), generation);
  if (!turn) return R<std::string>::fail("cancelado");
  auto params_file = sz_write_params(params);
  if (!params_file) return R<std::string>::fail(params_file.error());
  // Both input and result: the renderer gets no video or stretch here, only this file, so unlike
  // in sz_plan it must not be deleted first.
  const fs::path plan = sz_work_dir() / "plan.json";
  auto run = sz_collect_renderer(sz_args_resolve(plan, params_file.value()), generation);
  if (!run) return R<std::string>::fail(run.error());
  return read_plan_text(plan);
}

FxResult<std::string> sz_preview(const std::string& path, int64_t frame, int64_t maxw, bool original) {
  // No work-folder turn: a preview only reads plan.json, which the renderer
  // replaces whole by a rename. Previews of one kind share one picture file
  // and take turns from the run to the read, so each gets its own picture.
  const SzGeneration generation = sz_note_generation();
  const fs::path work = sz_work_dir();
  // Separate names let the as-shot picture and the stabilized one be made at the same time;
  // `original` also picks the matching turn below.
  const fs::path picture = work / (original ? "prev_a.jpg" : "prev_b.jpg");
  SzTurnHeld turn(sz_picture_turn(original), generation);
  if (!turn) return R<std::string>::fail("cancelado");
  auto run = sz_collect_renderer(sz_args_preview(path, work / "plan.json", frame, picture, maxw, original), generation);
  if (!run) return R<std::string>::fail(run.error());
  auto bytes = fx_read_file(picture);
  if (!bytes) return R<std::string>::fail(bytes.error());
  return R<std::string>::ok(base64_encode(bytes.value()));
}

FxResult<SzWarnings> sz_render(const std::string& path, int64_t from, int64_t to, const std::string& params,
                               const std::string& out, EventSink& events) {
  const SzGeneration generation = sz_note_generation();
  // sz_render_file takes the work turn itself. Taking it here as well would wait forever on a turn
  // this same call holds. The `true` makes it render with the work folder's plan.json.
  return sz_render_file(path, from, to, params, out, true, pair_progress(events), generation);
}

std::optional<std::string> sz_pick_video(Dialogs& dialogs) {
  DialogFilter video{"Vídeo", {}};
  for (auto ext : VIDEO_EXTENSIONS) video.extensions.emplace_back(ext);
  auto chosen = dialogs.open_file("Escolha um vídeo", {video});
  if (!chosen || chosen->empty()) return std::nullopt;
  // Reached only after a real choice, so a cancelled dialog keeps the folder remembered before.
  stabilizer_clips.opened(*chosen);
  return chosen;
}

std::optional<std::string> sz_pick_output(Dialogs& dialogs, const std::string& suggested) {
  auto chosen = dialogs.save_file("Salvar o vídeo estabilizado", {{"QuickTime ProRes 4444 XQ", {"mov"}}}, suggested,
                                  stabilizer_clips.folder());
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

namespace {

template <class T>
Outcome answer(const FxResult<T>& r) {
  if (!r) return Outcome::error(r.error());
  // A string result, such as the plan's text, reaches the page as one JSON string that it parses
  // itself; other results go on as the values they are.
  if constexpr (std::is_same_v<T, std::string>) return Outcome::value(Json(r.value()));
  else return Outcome::value(r.value());
}

// A cancelled dialog answers null, not an error.
Outcome optional_path(const std::optional<std::string>& p) { return p ? Outcome::value(Json(*p)) : Outcome::null(); }

// Every record must already hold these four fields with these types, as the `jobs` ArgSpec below
// declares: a const operator[] does not handle a missing key. Order is kept, because batch events
// name a job by its position, the second being index 1.
std::vector<SzBatchJob> batch_jobs(const Json& jobs) {
  std::vector<SzBatchJob> out;
  for (const auto& j : jobs)
    out.push_back({j["path"].get<std::string>(), j["from"].get<int64_t>(), j["to"].get<int64_t>(),
                   j["out"].get<std::string>()});
  return out;
}

}  // namespace

std::vector<CommandDef> stabilizer_commands() {
  // The lambdas below refer to STABILIZER itself through this reference, so they stay valid after
  // this function returns.
  const ToolDescriptor& tool = STABILIZER;
  const std::vector<ArgSpec> stretch{{"path", ArgType::String}, {"from", ArgType::Int}, {"to", ArgType::Int},
                                     {"params", ArgType::String}};
  std::vector<CommandDef> t;
  t.push_back({"sz_state", Mode::Async, Work::Pool, {},
               [&tool](const Args&, CallContext&) { return Outcome::value(to_json(fx_state(tool))); }});
  t.push_back({"sz_download", Mode::Async, Work::Pool, {},
               [&tool](const Args&, CallContext&) { return answer(fx_download_tool(tool)); }});
  t.push_back({"sz_install", Mode::Async, Work::Pool, {},
               [&tool](const Args&, CallContext&) { return answer(fx_install_tool(tool)); }});
  t.push_back({"sz_uninstall", Mode::Async, Work::Pool, {},
               [&tool](const Args&, CallContext&) { return answer(fx_uninstall_hosts(tool)); }});
  t.push_back({"sz_info", Mode::Async, Work::Pool, {{"path", ArgType::String}},
               [](const Args& a, CallContext&) { return answer(sz_info(a.str("path"))); }});
  t.push_back({"sz_plan", Mode::Async, Work::Pool, stretch, [](const Args& a, CallContext& ctx) {
                 return answer(sz_plan(a.str("path"), a.i64("from"), a.i64("to"), a.str("params"), ctx.events));
               }});
  t.push_back({"sz_resolve", Mode::Async, Work::Pool, {{"params", ArgType::String}},
               [](const Args& a, CallContext&) { return answer(sz_resolve(a.str("params"))); }});
  t.push_back({"sz_preview", Mode::Async, Work::Pool,
               {{"path", ArgType::String}, {"frame", ArgType::Int}, {"maxw", ArgType::Int},
                {"original", ArgType::Bool}},
               [](const Args& a, CallContext&) {
                 return answer(sz_preview(a.str("path"), a.i64("frame"), a.i64("maxw"), a.boolean("original")));
               }});
  // A copy, so that "out" is asked of sz_render alone and not of sz_plan and sz_test, which use
  // `stretch` too.
  std::vector<ArgSpec> render_args = stretch;
  render_args.push_back({"out", ArgType::String});
  t.push_back({"sz_render", Mode::Async, Work::Pool, render_args, [](const Args& a, CallContext& ctx) {
                 auto r = sz_render(a.str("path"), a.i64("from"), a.i64("to"), a.str("params"), a.str("out"),
                                    ctx.events);
                 if (!r) return Outcome::error(r.error());
                 // Without warnings the page gets an empty array, not null.
                 return Outcome::value(Json(r.value()));
               }});
  t.push_back({"sz_pick_video", Mode::Async, Work::Pool, {},
               [](const Args&, CallContext& ctx) { return optional_path(sz_pick_video(ctx.dialogs)); }});
  t.push_back({"sz_pick_output", Mode::Async, Work::Pool, {{"suggested", ArgType::String}},
               [](const Args& a, CallContext& ctx) {
                 return optional_path(sz_pick_output(ctx.dialogs, a.str("suggested")));
               }});
  ArgSpec jobs{"jobs",
               ArgType::RecordArray,
               {{"path", ArgType::String}, {"from", ArgType::Int}, {"to", ArgType::Int}, {"out", ArgType::String}},
               "BatchJob"};
  t.push_back({"sz_render_batch", Mode::Async, Work::Pool, {jobs, {"params", ArgType::String}},
               [](const Args& a, CallContext& ctx) {
                 // The answer is null even when jobs failed; each job's outcome travels in its
                 // "sz-batch-job" event.
                 sz_render_batch(batch_jobs(a.raw("jobs")), a.str("params"), ctx.events);
                 return Outcome::null();
               }});
  t.push_back({"sz_test", Mode::Async, Work::Pool, stretch, [](const Args& a, CallContext& ctx) {
                 return answer(sz_test(a.str("path"), a.i64("from"), a.i64("to"), a.str("params"), ctx.events));
               }});
  // Runs outside the pool, so it need not queue behind the very runs it is meant to end, and it
  // returns without waiting for them to stop.
  t.push_back({"sz_cancel", Mode::Sync, Work::Main, {}, [](const Args&, CallContext&) {
                 sz_cancel_runs();
                 return Outcome::null();
               }});
  return t;
}

}  // namespace vrn
