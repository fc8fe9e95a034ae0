/*
 * Checks a call from the page, adds the session's credentials, sends it to the backend and turns
 * the answer into JSON or a ProxyError. rest and storage share one order: path and header checks
 * first, then a fresh session, then the request through send_same_origin. A transport failure is
 * reported with status 0, a reply of 400 or above with the server's own status. The path checks
 * matter because the path is appended to the backend's address without escaping.
 */
#include "studio/proxy.h"

#include <algorithm>
#include <cctype>

namespace vrn::studio {

using account::Expected;
using account::HttpRequest;
using account::HttpResponse;

namespace {

bool is_hex_or_dash(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }

bool file_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The false argument turns off parse exceptions, so an empty body or one that is not JSON, such as
// an HTML error page, becomes null. Callers must therefore expect a reply that is not an object.
OJson reply_json(const std::string& body) {
  if (body.empty()) return nullptr;
  OJson v = OJson::parse(body, nullptr, false);
  return v.is_discarded() ? OJson(nullptr) : v;
}

ProxyError err(uint16_t status, std::string code, std::string message) {
  return ProxyError{status, std::move(code), std::move(message)};
}

std::string text_member(const OJson& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// libcurl calls this once for each block received; returning any count other than size * n would
// abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Owns the header lines of one request. libcurl keeps the pointer to the list without copying it,
// so this object has to outlive curl_easy_perform.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// An address relative to the one it came from; libcurl hands back absolute
// ones, so this only guards against an empty answer.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

OJson ProxyError::to_json() const {
  OJson o = OJson::object();
  o["status"] = status;
  if (code) o["code"] = *code;
  o["message"] = message;
  return o;
}

// Reduces an address to a form that can be compared as plain text. Under https, "Host:443" and
// "host" both give the host alone, while the same host under http stays a different origin.
std::string origin_of(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // What precedes the last "@" is user information, not host, and must not take part in the
  // comparison.
  auto at = auth.rfind('@');
  if (at != std::string::npos) auth = auth.substr(at + 1);
  std::transform(auth.begin(), auth.end(), auth.begin(), [](unsigned char c) { return std::tolower(c); });
  if ((scheme == "http" && auth.size() > 3 && auth.ends_with(":80")) ||
      (scheme == "https" && auth.size() > 4 && auth.ends_with(":443")))
    auth = auth.substr(0, auth.rfind(':'));
  if (auth.empty()) return "";
  return scheme + "://" + auth;
}

// A line break inside a value would end the header and start another one. The cast to unsigned
// matters: where char is signed, bytes from 0x80 up would be negative and count as control
// characters.
bool has_control(const std::string& value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Cuts at the first two slashes only; a further slash ends up in the file part, where file_char
// refuses it. The ban on a leading dot also rules out "." and ".." as file names, though "a..b"
// passes.
bool valid_storage_path(const std::string& path) {
  auto a = path.find('/');
  if (a == std::string::npos) return false;
  auto b = path.find('/', a + 1);
  if (b == std::string::npos) return false;
  std::string uid = path.substr(0, a), folder = path.substr(a + 1, b - a - 1), file = path.substr(b + 1);
  if (uid.size() != 36 || !std::all_of(uid.begin(), uid.end(), is_hex_or_dash)) return false;
  if (folder != "videos" && folder != "models") return false;
  if (file.empty() || file.size() > 120 || file[0] == '.') return false;
  return std::all_of(file.begin(), file.end(), file_char);
}

// "rpc/ol_x?y=1" is split into resource "ol_x" and query "y=1". The prefix is stripped once, so
// "rpc/rpc/ol_x" fails the "ol_" test.
bool valid_rest_path(const std::string& path) {
  auto q = path.find('?');
  std::string resource = path.substr(0, q);
  std::string query = q == std::string::npos ? "" : path.substr(q + 1);
  if (resource.size() >= 4 && resource.compare(0, 4, "rpc/") == 0) resource = resource.substr(4);
  if (resource.size() < 3 || resource.compare(0, 3, "ol_") != 0) return false;
  // Leaves no slash, dot or percent sign in the resource, so it stays a single segment and cannot
  // hide an escaped character.
  for (char c : resource)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  if (query.find('#') != std::string::npos) return false;
  // The resource can no longer hold a dot here, so in effect this limits the query: a filter value
  // containing ".." is refused as well.
  if (path.find("..") != std::string::npos) return false;
  // Whatever goes into the request line must stay one line of plain ASCII.
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Sends the request and repeats it by hand for each redirect, with a handle from http_agent for
// every hop. The origin is taken once from the first address, so a chain of redirects cannot drift
// away step by step.
Expected<HttpResponse, std::string> send_same_origin(HttpRequest req) {
  using R = Expected<HttpResponse, std::string>;
  const std::string origin = origin_of(req.url);
  for (int hop = 0;; ++hop) {
    account::CurlPtr c = account::http_agent();
    if (!c) return R::fail("não foi possível iniciar o cliente HTTP");
    CURL* h = c.get();
    // Redirects must come back to this loop; if libcurl followed them itself, the origin check
    // below would be skipped.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    HttpResponse res;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlList headers;
    // All headers go out again on every hop, credentials included, which is why the next address
    // is checked before it is used.
    for (const auto& [k, v] : req.headers) headers.add(k + ": " + v);
    // An empty value removes the Expect header libcurl may add to larger bodies, and with it the
    // wait for a 100 Continue answer.
    headers.add("Expect:");
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // POSTFIELDS makes the request a POST; CUSTOMREQUEST replaces only the method word, so PATCH
      // and DELETE are sent the same way, with an empty body if there is none.
      if (req.method == "POST") curl_easy_setopt(h, CURLOPT_POST, 1L);
      else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      const std::string& b = req.body ? *req.body : std::string();
      // The explicit size lets a body contain zero bytes; without it libcurl would measure the
      // data with strlen.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      // libcurl keeps this pointer instead of copying the data, so it must point into req.body,
      // which lasts through the transfer; b ends with this block.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return R::fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    res.status = static_cast<uint16_t>(status);
    char* ct = nullptr;
    // The string belongs to the handle, so it is copied into the response before the handle goes
    // away; the redirect address is copied for the same reason.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) res.content_type = ct;
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // A redirect status without a target is handed to the caller as an ordinary response.
    if (!is_redirect(status) || !next || !*next) return R::ok(std::move(res));
    // hop counts from 0, so five redirects are followed and a sixth fails, after six requests in
    // all.
    if (hop >= 5) return R::fail("redirecionamentos demais");
    std::string to = next;
    if (origin_of(to) != origin) return R::fail("redirecionamento para fora do servidor recusado");
    // As browsers and libcurl do: 303 always, and 301/302 after a POST, go on as GET without a body.
    if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
      // Other cases keep method and body: a 307 after a POST posts the same data again, and a 302
      // after a PATCH stays a PATCH.
      req.method = "GET";
      req.body.reset();
    }
    req.url = std::move(to);
  }
}

ProxyResult rest(const Backend& backend, const fs::path& session_path, const std::string& method,
                 const std::string& path, const std::optional<std::string>& body_json,
                 const std::optional<std::string>& prefer) {
  if (!valid_rest_path(path)) return ProxyResult::fail(err(400, "bad_path", "caminho não permitido: " + path));
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE")
    return ProxyResult::fail(err(400, "bad_method", method));
  if (prefer && has_control(*prefer))
    return ProxyResult::fail(err(400, "bad_header", "cabeçalho não permitido: Prefer"));
  // Asked for only after the arguments have passed, so a malformed call gets its 400 whether or
  // not anyone is signed in.
  auto s = account::fresh_session(backend, session_path);
  if (!s) return ProxyResult::fail(err(401, "no_session", s.error()));
  HttpRequest req;
  req.method = method;
  req.url = backend.url + "/rest/v1/" + path;
  req.headers = {{"apikey", backend.anon_key},
                 {"Authorization", "Bearer " + s.value().access_token},
                 {"Content-Type", "application/json"}};
  if (prefer) req.headers.emplace_back("Prefer", *prefer);
  if (body_json) req.body = *body_json;
  auto res = send_same_origin(std::move(req));
  if (!res) return ProxyResult::fail(err(0, "network", account::network_error_text(res.error())));
  OJson reply = reply_json(res.value().body);
  uint16_t status = res.value().status;
  // An empty or non-JSON body still counts as success here and yields null.
  if (status < 400) return ProxyResult::ok(std::move(reply));
  // The code is the reply's own "code" text, or an empty string when it has none.
  return ProxyResult::fail(err(status, text_member(reply, "code"), account::auth_error_message(reply, status)));
}

ProxyResult storage(const Backend& backend, const fs::path& session_path, const std::string& op,
                    const std::string& path, std::optional<std::string> data,
                    const std::optional<std::string>& content_type) {
  if (!valid_storage_path(path)) return ProxyResult::fail(err(400, "bad_path", "caminho não permitido: " + path));
  if (content_type && has_control(*content_type))
    return ProxyResult::fail(err(400, "bad_header", "cabeçalho não permitido: Content-Type"));
  auto s = account::fresh_session(backend, session_path);
  if (!s) return ProxyResult::fail(err(401, "no_session", s.error()));
  const auto& session = s.value();
  // The slash is part of the comparison, so an id that is merely the beginning of another does not
  // match. Signing is exempt: a link can be requested for any valid path. An unknown op on someone
  // else's path gets this 403, not bad_op.
  if (op != "sign" && path.compare(0, session.user_id.size() + 1, session.user_id + "/") != 0)
    return ProxyResult::fail(err(403, "not_owner", "só dá para mexer nos próprios arquivos"));
  HttpRequest req;
  req.headers = {{"apikey", backend.anon_key}, {"Authorization", "Bearer " + session.access_token}};
  if (op == "upload") {
    req.method = "POST";
    req.url = backend.url + "/storage/v1/object/orlumen/" + path;
    req.headers.emplace_back("Content-Type", content_type.value_or("application/octet-stream"));
    req.headers.emplace_back("x-upsert", "true");
    // Missing data is sent as an empty body, not refused.
    req.body = data ? std::move(*data) : std::string();
  } else if (op == "sign") {
    req.method = "POST";
    req.url = backend.url + "/storage/v1/object/sign/orlumen/" + path;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = R"({"expiresIn":3600})";
  } else if (op == "remove") {
    req.method = "DELETE";
    req.url = backend.url + "/storage/v1/object/orlumen/" + path;
  } else {
    return ProxyResult::fail(err(400, "bad_op", op));
  }
  auto res = send_same_origin(std::move(req));
  if (!res) return ProxyResult::fail(err(0, "network", account::network_error_text(res.error())));
  OJson reply = reply_json(res.value().body);
  uint16_t status = res.value().status;
  if (status >= 400) return ProxyResult::fail(err(status, "storage", account::auth_error_message(reply, status)));
  // Upload and remove pass the server's reply through as it is, null included; only sign needs its
  // answer reshaped.
  if (op != "sign") return ProxyResult::ok(std::move(reply));
  std::string signed_path;
  bool found = false;
  // Either spelling is accepted and the first one present decides: if "signedURL" exists but is
  // not text, "signedUrl" is not tried and the empty path fails below.
  for (const char* k : {"signedURL", "signedUrl"}) {
    if (reply.is_object() && reply.contains(k)) {
      if (reply[k].is_string()) signed_path = reply[k].get<std::string>();
      found = true;
      break;
    }
  }
  (void)found;
  // A link without a path would point at the store itself: an answer the
  // page cannot use is a failure, not a success.
  if (signed_path.empty()) return ProxyResult::fail(err(502, "storage", "resposta inesperada do servidor"));
  OJson out = OJson::object();
  // The reply's path is joined directly after "/storage/v1", so it has to bring its own leading
  // slash.
  out["url"] = backend.url + "/storage/v1" + signed_path;
  return ProxyResult::ok(std::move(out));
}

}  // namespace vrn::studio
