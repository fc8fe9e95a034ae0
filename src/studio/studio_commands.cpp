// The light studio's five commands. The app runs in a frame of the main page
// and reaches the machine and the backend only through these.
#include <algorithm>

#include "account/backend.h"
#include "account/http.h"
#include "account/session.h"
#include "main/command.h"
#include "main/helpers.h"
#include "studio/base64.h"
#include "studio/proxy.h"

namespace vrn {

namespace {

using account::OJson;

Outcome proxy_answer(const studio::ProxyResult& r) {
  return r ? Outcome::value(r.value()) : Outcome::error_value(r.error().to_json());
}

// The filter a proposed file name gets in the save dialog, by its extension.
std::vector<DialogFilter> save_filters(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string label = "Arquivo";
  if (ext == "orlumen") label = "Cena do Orlumen";
  else if (ext == "jpg" || ext == "jpeg") label = "Foto JPEG";
  else if (ext == "png") label = "Imagem PNG";
  else if (ext == "mp4") label = "Vídeo MP4";
  return {{label, {ext}}};
}

// The page's file arrives as base64 in the call's own text: it is checked
// before the dialog and decoded straight into the file after it, so it never
// stands whole in memory a second time.
Outcome save_with_dialog(CallContext& ctx, const std::string& title, const std::vector<DialogFilter>& filters,
                         const std::string& name, const TextArg& data) {
  if (auto e = studio::base64_check(data)) return Outcome::error(*e);
  auto picked = ctx.dialogs.save_file(title, filters, name);
  if (!picked) return Outcome::null();
  // Through a sibling and a rename: a failed write leaves the old file whole.
  auto e = write_file_atomic_with(*picked, [&](const PutBytes& put) { return studio::base64_decode_to(data, &put); });
  if (e) return Outcome::error(*picked + ": " + *e);
  return Outcome::value(Json(*picked));
}

}  // namespace

std::vector<CommandDef> studio_commands() {
  std::vector<CommandDef> t;
  t.push_back({"ol_session", Mode::Async, Work::Pool, {}, [](const Args&, CallContext&) {
                 // There is always a backend (the built-in one at least).
                 account::Backend b = account::load_backend();
                 OJson out = OJson::object();
                 out["server"] = true;
                 auto s = account::fresh_session(b, account::session_path());
                 out["user_id"] = s ? s.value().user_id : "";
                 out["email"] = s ? s.value().email : "";
                 return Outcome::value(out);
               }});
  t.push_back({"ol_rest", Mode::Async, Work::Pool,
               {{"method", ArgType::String}, {"path", ArgType::String}, {"body", ArgType::OptJson},
                {"prefer", ArgType::OptString}},
               [](const Args& a, CallContext&) {
                 account::Backend b = account::require_backend();
                 std::optional<std::string> body;
                 if (auto j = a.opt_json("body")) body = to_json_text(*j);
                 return proxy_answer(
                     studio::rest(b, account::session_path(), a.str("method"), a.str("path"), body, a.opt_str("prefer")));
               }});
  t.push_back({"ol_save_video", Mode::Async, Work::Pool, {{"name", ArgType::String}, {"data", ArgType::Text}},
               [](const Args& a, CallContext& ctx) {
                 return save_with_dialog(ctx, "Salvar o vídeo", {{"Vídeo MP4", {"mp4"}}}, a.str("name"), a.text("data"));
               }});
  t.push_back({"ol_save_file", Mode::Async, Work::Pool, {{"name", ArgType::String}, {"data", ArgType::Text}},
               [](const Args& a, CallContext& ctx) {
                 return save_with_dialog(ctx, "Salvar", save_filters(a.str("name")), a.str("name"), a.text("data"));
               }});
  t.push_back({"ol_storage", Mode::Async, Work::Pool,
               {{"op", ArgType::String}, {"path", ArgType::String}, {"data", ArgType::OptText},
                {"contentType", ArgType::OptString}},
               [](const Args& a, CallContext&) {
                 account::Backend b = account::require_backend();
                 // A shared model's bytes: decoded once from the call's text
                 // into the buffer the request sends.
                 std::optional<std::string> bytes;
                 if (auto d = a.opt_text("data")) {
                   bytes.emplace();
                   if (auto e = studio::base64_decode(*d, *bytes)) {
                     OJson o = OJson::object();
                     o["status"] = 400;
                     o["message"] = *e;
                     return Outcome::error_value(o);
                   }
                 }
                 return proxy_answer(studio::storage(b, account::session_path(), a.str("op"), a.str("path"),
                                                     std::move(bytes), a.opt_str("contentType")));
               }});
  return t;
}

}  // namespace vrn
