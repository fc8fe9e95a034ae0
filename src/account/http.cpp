/*
 * Sends HTTP requests through libcurl and turns backend replies into JSON or an error text to
 * show. Calls that act for the signed-in user first get a session from fresh_session, then add
 * address and headers and end in http_send, which takes a new handle from http_agent each time.
 * The backend calls treat a status of 400 or more as an error, whereas http_send fails only on
 * transport problems. Threads share the one-time libcurl setup and refresh_mu; the session itself
 * is passed between calls through its file.
 */
#include "account/http.h"

#include <mutex>

namespace vrn::account {
namespace {

// libcurl needs its global setup before any handle exists. With call_once, threads that make their
// first request together wait until that setup is finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  uint64_t max;
  bool truncated = false;
};

// libcurl may call this many times for one reply, and a return value below len makes it abort with
// CURLE_WRITE_ERROR. With max 10, 8 bytes held and 5 arriving, 13 exceeds 10, so 2 bytes are kept
// and the reply is marked cut. A reply of exactly max bytes is not cut.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->max != 0 && s->body->size() + len > s->max) {
    s->body->append(data, static_cast<size_t>(s->max - s->body->size()));
    s->truncated = true;
    return 0;  // stops the transfer; reported as a cut reply, not a failure
  }
  s->body->append(data, len);
  return len;
}

// libcurl keeps only the pointer to the list, so this object must outlive curl_easy_perform.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Parsing runs with exceptions off, so an HTML error page becomes null and the caller can still
// build a message from the status.
OJson reply_json(const std::string& body) {
  if (body.empty()) return nullptr;
  OJson v = OJson::parse(body, nullptr, false);
  return v.is_discarded() ? OJson(nullptr) : v;
}

// Invalid UTF-8 is replaced, because the default handler would make dump throw.
std::string compact(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// Held by fresh_session from its second read of the file until the new tokens are saved.
std::mutex refresh_mu;

}  // namespace

CurlPtr http_agent() {
  global_init();
  CurlPtr c(curl_easy_init());
  if (!c) return c;
  CURL* h = c.get();
  // Requests run on pool threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Varnotto");
  return c;
}

Expected<HttpResponse, std::string> http_send(const HttpRequest& req) {
  using R = Expected<HttpResponse, std::string>;
  CurlPtr c = http_agent();
  if (!c) return R::fail("não foi possível iniciar o cliente HTTP");
  CURL* h = c.get();
  HttpResponse res;
  // The sink writes straight into res.body, so res has to stay in place until the transfer ends.
  Sink sink{&res.body, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlList headers;
  for (const auto& [k, v] : req.headers) headers.add(k + ": " + v);
  // A header name with nothing after the colon tells libcurl to leave that header out.
  if (!req.body) headers.add("Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (req.method == "HEAD") {
    // Without this libcurl would wait for a body that a HEAD reply does not carry.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so req
    // must stay alive during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    // A POST with no data set would make libcurl ask its read callback, which by default reads
    // standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  CURLcode rc = curl_easy_perform(h);
  // This write error was caused on purpose by on_body at the size limit; any other write error
  // remains a failure.
  if (rc == CURLE_WRITE_ERROR && sink.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) return R::fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<uint16_t>(status);
  char* ct = nullptr;
  // The string belongs to the handle, so it is copied before the handle is freed.
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) res.content_type = ct;
  res.truncated = sink.truncated;
  return R::ok(std::move(res));
}

std::string network_error_text(const std::string& description) {
  return "sem conexão com o servidor (" + description + ")";
}

// The order of the names decides which text wins, and values that are not strings are skipped. For
// example, {"code":400,"msg":"Invalid login credentials"} has no "message", so "msg" is used and
// gives "e-mail ou senha incorretos".
std::string auth_error_message(const OJson& reply, uint16_t status) {
  std::optional<std::string> text;
  if (reply.is_object()) {
    for (const char* k : {"message", "msg", "error_description", "error"}) {
      auto it = reply.find(k);
      if (it != reply.end() && it->is_string()) {
        text = it->get<std::string>();
        break;
      }
    }
  }
  if (!text) return "o servidor respondeu " + std::to_string(status);
  if (*text == "Invalid login credentials") return "e-mail ou senha incorretos";
  if (*text == "User already registered") return "já existe uma conta com este e-mail";
  if (*text == "Email not confirmed") return "confirme seu e-mail (veja a caixa de entrada) antes de entrar";
  if (*text == "Password should be at least 6 characters.") return "a senha precisa ter pelo menos 6 caracteres";
  // Unknown texts pass through unchanged; rest_request relies on this when it searches them for
  // known words.
  return *text;
}

Expected<OJson, ApiError> post_json(const std::string& url, const std::string& anon_key,
                                    const std::optional<std::string>& token, const OJson& body) {
  using R = Expected<OJson, ApiError>;
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"apikey", anon_key}, {"Content-Type", "application/json"}};
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.body = compact(body);
  auto res = http_send(req);
  if (!res) return R::fail(ApiError{"network", network_error_text(res.error()), nullptr, 0});
  OJson reply = reply_json(res.value().body);
  uint16_t status = res.value().status;
  if (status < 400) return R::ok(std::move(reply));
  ApiError e;
  if (reply.is_object()) {
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) e.code = it->get<std::string>();
  }
  e.message = auth_error_message(reply, status);
  // Moved only after the code and message have been read from the reply.
  e.body = std::move(reply);
  e.status = status;
  return R::fail(std::move(e));
}

Expected<Session, std::string> fresh_session(const Backend& backend, const fs::path& session_path) {
  using R = Expected<Session, std::string>;
  auto s = load_session(session_path);
  if (!s) return R::fail("faça login");
  // With expires_at 1000, the token is used as it is at 939 (1000 > 999) but refreshed at 940
  // (1000 > 1000 is false). This first check takes no lock, so callers with a valid session do not
  // wait behind a refresh.
  if (s->expires_at > unix_now() + 60) return R::ok(std::move(*s));

  // One refresh at a time: refresh tokens rotate, so a second refresh with the
  // same token would be refused and would sign the user out. A caller that
  // waited here reads what the first one wrote.
  std::lock_guard lock(refresh_mu);
  s = load_session(session_path);
  if (!s) return R::fail("faça login");
  if (s->expires_at > unix_now() + 60) return R::ok(std::move(*s));

  auto reply = post_json(backend.url + "/auth/v1/token?grant_type=refresh_token", backend.anon_key, std::nullopt,
                         OJson{{"refresh_token", s->refresh_token}});
  if (!reply) {
    const ApiError& e = reply.error();
    // Only these statuses count as a refused refresh token. A network failure (status 0) or a 500
    // keeps the file, so a later call can try again.
    if (e.status == 400 || e.status == 401) {
      // Only the session that was refused goes; a newer sign-in stays.
      auto now_stored = load_session(session_path);
      if (!now_stored || now_stored->refresh_token == s->refresh_token) remove_session_file(session_path);
      return R::fail("sua sessão expirou; entre de novo");
    }
    return R::fail(e.message);
  }
  auto fresh = session_from_auth_response(reply.value());
  if (!fresh) return R::fail("resposta inesperada do servidor");
  // The refresh reply may come without the user's e-mail, so the known one is carried over.
  if (fresh->email.empty()) fresh->email = s->email;
  // The new pair must reach the file before use: the old refresh token is already spent, and other
  // callers read only the file.
  if (auto err = save_session(session_path, *fresh)) return R::fail(*err);
  return R::ok(std::move(*fresh));
}

Expected<OJson, ApiError> call_api(const Backend& backend, const fs::path& session_path,
                                   const std::string& operation, const OJson& body) {
  using R = Expected<OJson, ApiError>;
  auto s = fresh_session(backend, session_path);
  if (!s) return R::fail(ApiError{"no_session", s.error(), nullptr, 401});
  return post_json(backend.url + "/functions/v1/api/" + operation, backend.anon_key, s.value().access_token, body);
}

Expected<OJson, std::string> rest_request(const Backend& backend, const std::optional<fs::path>& session_path,
                                          const std::string& method, const std::string& path,
                                          const std::optional<std::string>& prefer,
                                          const std::optional<OJson>& body) {
  using R = Expected<OJson, std::string>;
  // Without a session path the public key serves as bearer token too, so both headers carry it.
  std::string token = backend.anon_key;
  if (session_path) {
    auto s = fresh_session(backend, *session_path);
    if (!s) return R::fail(s.error());
    token = s.value().access_token;
  }
  HttpRequest req;
  req.method = method;
  req.url = backend.url + "/rest/v1/" + path;
  req.headers = {{"apikey", backend.anon_key},
                 {"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"}};
  if (prefer) req.headers.emplace_back("Prefer", *prefer);
  if (body) req.body = compact(*body);
  auto res = http_send(req);
  if (!res) return R::fail(network_error_text(res.error()));
  OJson reply = reply_json(res.value().body);
  uint16_t status = res.value().status;
  if (status < 400) return R::ok(std::move(reply));
  std::string text = auth_error_message(reply, status);
  // These tests look for words inside the service's text, and the first match wins. If the
  // server's wording changes, the user sees the raw text instead.
  if (text.find("limite de 10") != std::string::npos) return R::fail("Você já mandou 10 sugestões hoje. Volte amanhã!");
  if (text.find("char_length") != std::string::npos || text.find("check constraint") != std::string::npos)
    return R::fail("Confira o tamanho do texto e a nota.");
  if (text.find("JWT") != std::string::npos) return R::fail("Sua sessão expirou; entre de novo.");
  return R::fail(text);
}

}  // namespace vrn::account
