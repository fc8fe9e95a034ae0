// The gateway's shared state and the entry points of its four services.
#pragma once

#include "catalog.h"
#include "config.h"
#include "db.h"
#include "http.h"

#include <nlohmann/json.hpp>

#include <string>

namespace vrn::gw {

// Who is calling, from the bearer token (or the public key when there is none).
struct Caller {
  std::string role;  // anon, authenticated or service_role
  nlohmann::json claims;
  std::string claims_text;
  std::string user_id;  // empty unless a user's token
  std::string email;
};

// How each service words its failures.
enum class Style { rest, auth, storage, functions };

struct App {
  explicit App(Config c) : cfg(std::move(c)), pool(cfg.db, cfg.db_pool) {}
  Config cfg;
  Pool pool;
  Catalog catalog;

  // Every request needs the public key (or the staff key) in "apikey".
  void require_apikey(const Request& req) const;
  // The caller of a request; throws HttpError for a missing, bad or expired token.
  Caller caller(const Request& req, Style style) const;
  std::string mint_access_token(const std::string& user_id, const std::string& email, const std::string& session_id,
                                const nlohmann::json& app_meta, const nlohmann::json& user_meta,
                                std::int64_t& expires_at) const;
  // A link that serves one stored object without headers until it expires.
  std::string signed_object_path(const std::string& bucket, const std::string& name, std::int64_t expires_in) const;
};

HttpError error_in_style(Style style, int status, const std::string& code, const std::string& message);

Response route(App& app, const Request& req);
Response handle_auth(App& app, const Request& req, const std::string& sub);
Response handle_rest(App& app, const Request& req, const std::string& sub);
Response handle_functions(App& app, const Request& req, const std::string& sub);
Response handle_storage(App& app, const Request& req, const std::string& sub);
std::string storage_name_tail(const std::string& name);
// Deletes from disk the files whose object rows the database removed on its
// own (queued in storage.purge_queue); an object uploaded again meanwhile stays.
void purge_removed_objects(App& app);

// Publishes a tool package; prints the release as JSON. Returns the exit code.
int publish_package(const Config& cfg, const std::string& product, const std::string& version,
                    const std::string& platform, const std::vector<std::string>& files);

}  // namespace vrn::gw
