/*
 * Gates the test-only behaviour of the window behind a compile-time macro and a run-time
 * environment variable. With both on, run_window allows automation, puts the test site's origin in
 * the content policy and appends the extra commands to the dispatcher's table. Otherwise the same
 * three functions give false, nullopt and an empty list, so the caller needs no conditional code
 * of its own.
 */
#include "shell/test_hooks.h"

#include "main/app_config.h"
#include "platform/platform.h"

namespace vrn::shell {

#ifdef VRN_TEST_HOOKS
namespace {
// Only the exact text "1" counts: unset, empty or "true" all leave the hooks off. The variable is
// read again on each call.
bool hooks_on() {
  auto v = platform::env_var("VRN_TEST_HOOKS");
  return v && *v == "1";
}
}  // namespace

bool automation_enabled() { return hooks_on(); }

std::optional<std::string> test_site_origin() {
  if (!hooks_on()) return std::nullopt;
  // An empty variable counts as unset, so the configured site origin stays in the policy.
  auto v = platform::env_var("VRN_TEST_ORLUMEN_SITE");
  if (!v || v->empty()) return std::nullopt;
  return policy_origin(*v);
}

std::vector<CommandDef> test_commands() {
  if (!hooks_on()) return {};
  std::vector<CommandDef> out;
  out.push_back({"test_echo", Mode::Async, Work::Pool, {{"value", ArgType::OptJson}},
                 [](const Args& a, CallContext&) { return Outcome::value(a.opt_json("value").value_or(Json())); }});
  // Same handler as test_echo, but declared Sync on Main, so the two differ only in how they are
  // dispatched.
  out.push_back({"test_echo_sync", Mode::Sync, Work::Main, {{"value", ArgType::OptJson}},
                 [](const Args& a, CallContext&) { return Outcome::value(a.opt_json("value").value_or(Json())); }});
  out.push_back({"test_burst", Mode::Async, Work::Pool, {{"count", ArgType::Int}, {"tag", ArgType::String}},
                 [](const Args& a, CallContext& ctx) {
                   const int64_t n = a.i64("count");
                   // With count 3 this emits i = 0, 1, 2 and then answers 3. Events and answer go
                   // through the same view queue, so the page must see them in that order. A count
                   // of zero or less emits nothing and is still echoed back.
                   for (int64_t i = 0; i < n; ++i) {
                     OJson p;
                     p["tag"] = a.str("tag");
                     p["i"] = i;
                     ctx.events.emit("test-burst", to_json_text(p));
                   }
                   return Outcome::value(Json(n));
                 }});
  // A native dialog asked for from a pool thread, as the pick commands do.
  out.push_back({"test_dialog", Mode::Async, Work::Pool, {{"kind", ArgType::String}},
                 [](const Args& a, CallContext& ctx) {
                   const std::string& kind = a.str("kind");
                   std::optional<std::string> picked;
                   if (kind == "save") {
                     picked = ctx.dialogs.save_file("Salvar teste", {{"Vídeo", {"mp4"}}}, "saida.mp4");
                   } else if (kind == "folder") {
                     // Any kind other than "save" or "folder" falls through to the open dialog.
                     picked = ctx.dialogs.pick_folder("Pasta teste");
                   } else {
                     picked = ctx.dialogs.open_file("Abrir teste", {{"Vídeos", {"mp4", "mov"}}});
                   }
                   // A dialog that yields no path answers null, not an error.
                   return picked ? Outcome::value(Json(*picked)) : Outcome::null();
                 }});
  out.push_back({"test_orlumen_site", Mode::Async, Work::Pool, {}, [](const Args&, CallContext&) {
                   auto site = test_site_origin();
                   if (!site) return Outcome::null();
                   OJson o = OJson::object();
                   // The origin carries no trailing slash here; the path added supplies it.
                   o["catalog"] = *site + "/orlumen/";
                   // Page tests on software rendering: fewer pixels and samples.
                   auto fast = platform::env_var("VRN_TEST_ORLUMEN_FAST");
                   o["fast"] = fast && *fast == "1";
                   return Outcome::value(o);
                 }});
  out.push_back({"test_fail", Mode::Async, Work::Pool, {},
                 [](const Args&, CallContext&) { return Outcome::error("falhou de propósito"); }});
  return out;
}
#else
bool automation_enabled() { return false; }
std::optional<std::string> test_site_origin() { return std::nullopt; }
std::vector<CommandDef> test_commands() { return {}; }
#endif

}  // namespace vrn::shell
