// /functions/v1/api/<operation>: the account record ("me") and tool package
// releases ("download"), computed in PostgreSQL as the signed-in user.
#include "gateway.h"
#include "util.h"

namespace vrn::gw {

using nlohmann::json;

namespace {

HttpError fn_error(int status, const std::string& message) {
  return error_in_style(Style::functions, status, "", message);
}

// Runs one read-only statement as the caller and returns its first column as text; no row and SQL
// NULL both come back as an empty string, which the callers answer as not found.
std::string run_as(App& app, const Caller& c, const std::string& sql, const std::vector<Param>& params) {
  Shares::Hold share(app.shares, c.share, c.address_share);
  auto lease = app.pool.acquire();
  // Declared after the lease so that it is destroyed first: the canceller stops whatever the
  // connection is running when called, and once released the connection may serve another request.
  Shares::Running running(share, lease->canceller());
  try {
    // Read-only also lets exec_in_tx repeat the statement once on a new connection if the first
    // one breaks midway.
    Result r = lease->exec_in_tx(c.role, c.claims_text, true, sql, params);
    return r.rows() && !r.is_null(0, 0) ? r.get(0, 0) : std::string();
  } catch (const DbError& e) {
    if (e.unavailable()) throw database_unavailable(Style::functions, e);
    throw fn_error(500, e.what());
  }
}

}  // namespace

Response handle_functions(App& app, const Request& req, const std::string& sub) {
  Caller c = app.caller(req, Style::functions);
  if (sub != "api/me" && sub != "api/download") throw fn_error(404, "Function not found");
  if (req.method != "POST" && req.method != "GET") throw fn_error(405, "Method not allowed");
  // The staff's key may fetch any release, a hidden product's too; everybody else signs in.
  bool staff = c.role == "service_role" && sub == "api/download";
  if (c.user_id.empty() && !staff) throw fn_error(401, "faça login");

  if (sub == "api/me") {
    std::string me = run_as(app, c, "SELECT vrn.me()::text", {});
    if (me.empty()) throw fn_error(401, "conta não encontrada; entre de novo");
    // Already JSON text from the database, so it is passed on without being parsed.
    return Response::raw_json(200, me);
  }

  // An empty body counts as {}, so it gets the 400 about the missing product below instead of a
  // parse error.
  json body = req.body.empty() ? json::object() : parse_json_body(req.body);
  if (!body.is_object() || !body.contains("product") || !body["product"].is_string())
    throw fn_error(400, "informe o produto");
  std::string product = body["product"].get<std::string>();
  // A platform that is missing or not a string falls back to "windows".
  std::string platform =
      body.contains("platform") && body["platform"].is_string() ? body["platform"].get<std::string>() : "windows";
  std::string found = run_as(app, c, "SELECT vrn.download($1, $2)::text", {product, platform});
  if (found.empty()) throw fn_error(404, "nenhuma versão publicada de " + product + " para " + platform);
  json rel = json::parse(found);
  json files = json::array();
  for (const auto& f : rel["files"]) {
    // The database gives the object's key in "packages"; the answer carries a URL signed for this
    // request instead, with the configured lifetime and the caller's role.
    files.push_back({{"name", f["name"]},
                     {"url", app.cfg.public_url + "/storage/v1" +
                                 app.signed_object_path("packages", f["object"].get<std::string>(),
                                                        app.cfg.signed_package_url_ttl, c.role)},
                     {"sha256", f["sha256"]},
                     {"size", f["size"]}});
  }
  return Response::json(200, {{"product", rel["product"]},
                              {"platform", rel["platform"]},
                              {"version", rel["version"]},
                              {"published_at", rel["published_at"]},
                              {"files", files}});
}

}  // namespace vrn::gw
