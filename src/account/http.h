#pragma once
// The one client for the hosted backend (authentication, REST, server
// operations, storage) and for plain file downloads. Every call is blocking,
// meant for command bodies on the blocking pool, and makes its own connection.
//
// Client settings (every request): 10 s to connect, 60 s for the whole
// exchange including the reply body, at most 5 redirects followed (HTTP and
// HTTPS only), HTTPS checked against the system's certificate store.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "account/backend.h"
#include "account/session.h"

namespace vrn::account {

using OJson = nlohmann::ordered_json;

// A value or an error; T and E may be the same type.
template <class T, class E>
class Expected {
 public:
  static Expected ok(T v) { return Expected(std::in_place_index<0>, std::move(v)); }
  static Expected fail(E e) { return Expected(std::in_place_index<1>, std::move(e)); }
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  template <size_t I, class V>
  Expected(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}
  std::variant<T, E> v_;
};

// The failure of a backend call.
struct ApiError {
  std::string code;     // "network", "no_session", else the reply's string "error", else ""
  std::string message;  // the text to show the user (Portuguese, or the service's own)
  OJson body;           // the error reply as JSON; null when none or not JSON
  uint16_t status = 0;  // HTTP status; 0 for transport failures, 401 for "no_session"
};

// ---- Raw HTTP ---------------------------------------------------------------
struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

// A fresh libcurl handle with the settings above; null only when libcurl
// cannot make one. Callers that stream a download themselves start here.
CurlPtr http_agent();

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PATCH", "DELETE", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; none sends no body
  // Stop reading the reply after this many bytes (0: no limit); the reply is
  // then returned cut, with `truncated` set.
  uint64_t max_body = 0;
};
struct HttpResponse {
  uint16_t status = 0;
  std::string body;
  std::string content_type;
  bool truncated = false;
};
// One exchange. Error: the client's own description of a transport failure
// (no connection, name resolution, TLS, time-out, too many redirects). A reply
// of any status is a response, not an error.
Expected<HttpResponse, std::string> http_send(const HttpRequest& req);

// "sem conexão com o servidor (<description>)"
std::string network_error_text(const std::string& description);

// ---- Backend calls ----------------------------------------------------------
// The service's error text in Portuguese: the first string among the reply's
// "message", "msg", "error_description", "error"; four known texts translated;
// none of them -> "o servidor respondeu <status>".
std::string auth_error_message(const OJson& reply, uint16_t status);

// POST of compact JSON to a full address, with apikey and, when a token is
// given, "Authorization: Bearer <token>". The reply as JSON (null when empty
// or not JSON).
Expected<OJson, ApiError> post_json(const std::string& url, const std::string& anon_key,
                                    const std::optional<std::string>& token, const OJson& body);

// A server operation, url + "/functions/v1/api/" + operation, as the signed-in
// user (session refreshed first when needed). Without a usable session: an
// ApiError with code "no_session", status 401 and the session's failure text.
Expected<OJson, ApiError> call_api(const Backend& backend, const fs::path& session_path,
                                   const std::string& operation, const OJson& body);

// A REST request to url + "/rest/v1/" + path (query included, already
// encoded). With a session path as the signed-in user, else with the public
// key. Error: the Portuguese text, with the REST service's known failures
// translated.
Expected<OJson, std::string> rest_request(const Backend& backend, const std::optional<fs::path>& session_path,
                                          const std::string& method, const std::string& path,
                                          const std::optional<std::string>& prefer,
                                          const std::optional<OJson>& body);

// A session valid for more than 60 s, refreshed when 60 s or less remain.
// Errors: "faça login" (no session); "sua sessão expirou; entre de novo" when
// the service refuses the refresh (the file is then deleted); the network or
// server text otherwise (the file stays). Only one refresh runs at a time in
// the process; a caller that waited for another's refresh uses its result.
Expected<Session, std::string> fresh_session(const Backend& backend, const fs::path& session_path);

}  // namespace vrn::account
