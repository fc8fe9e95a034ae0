/*
 * Finds, downloads, checks and installs a newer launcher. Options come from default_options or a
 * caller; Updater::setup validates them, and the other methods rely on that. The expected order is
 * check, which yields a Release, then download into memory, verify over the same bytes and
 * install. Both network steps go through perform, which runs one blocking libcurl transfer and
 * passes body chunks to a callback. Apart from check, which has its own result struct, the steps
 * answer an empty optional on success and otherwise a text for the user.
 */
#include "update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "main/app_config.h"
#include "main/partials.h"
#include "main/strict_json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "update/minisign.h"
#include "update/version.h"

namespace vrn::update {

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr size_t kManifestLimit = 1 << 20;

// curl_global_init has to come before other libcurl use and must not race with itself; call_once
// settles both for url_parts and perform, whichever runs first.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host;
};

// Uses libcurl's own parser, so the address is judged by the same rules that later fetch it. With
// flags 0 a missing scheme is an error and not guessed: "example.com/x" gives nullopt.
std::optional<UrlParts> url_parts(const std::string& url) {
  init_curl();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr;
    // curl_url_get allocates each string, so both are copied into the result before being freed.
    // curl_free accepts the null left by a failed call.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
      out = UrlParts{scheme, host};
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Releases travel over HTTPS. Plain HTTP is only taken from this machine,
// where the tests and a developer's local release server live.
std::optional<std::string> check_address(const std::string& url) {
  // The answer is the complaint, so nullopt means the address is accepted.
  auto p = url_parts(url);
  if (!p) return "endereço de atualização inválido: " + url;
  if (p->scheme == "https") return std::nullopt;
  if (p->scheme == "http" && is_loopback(p->host)) return std::nullopt;
  return "o endereço de atualização precisa ser HTTPS: " + url;
}

struct Request {
  std::string url;
  std::string accept;
  // Gets each chunk of a 2xx answer's body; false stops the transfer.
  std::function<bool(const char*, size_t, uint64_t announced)> on_body;
};

// Tells a transfer that failed from a server that answered with an error status: a 404 has sent =
// true and status 404, while a refused connection has sent = false and status 0.
struct Reply {
  bool sent = false;  // false: `error` holds the transport failure
  long status = 0;
  std::string error;
};

// Borrows the handle and the request from perform's frame; it is valid only while
// curl_easy_perform runs.
struct Transfer {
  CURL* curl;
  const Request* req;
  bool stopped = false;
};

// libcurl may call this many times for one body. Returning len means the chunk was handled;
// returning less makes the transfer fail with CURLE_WRITE_ERROR, which is how a false from on_body
// stops it.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of an error answer is not the release; it is dropped unseen.
  if (status < 200 || status > 299) return len;
  // libcurl gives -1 when the server sent no Content-Length; that and an empty length both reach
  // on_body as 0.
  curl_off_t announced = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (!t->req->on_body(data, len, announced > 0 ? static_cast<uint64_t>(announced) : 0)) {
    t->stopped = true;
    return 0;
  }
  return len;
}

// Blocks until the transfer ends. A status outside 2xx is not an error here, so callers must look
// at sent first and then at status.
Reply perform(const Request& req, const std::string& version) {
  init_curl();
  Reply r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "não consegui iniciar o cliente HTTP";
    return r;
  }
  auto parts = url_parts(req.url);
  const bool plain_ok = parts && parts->scheme == "http" && is_loopback(parts->host);
  // The same list governs redirects. A request that starts on HTTPS therefore fails if the server
  // redirects it to plain HTTP.
  const char* protocols = plain_ok ? "http,https" : "https";
  Transfer t{c, &req};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Accept: " + req.accept).c_str());
  const std::string agent = "Varnotto/" + version;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // A write error with stopped set is our own callback ending the transfer, not a network failure.
  // It counts as sent, and the caller knows from its own flag why it stopped.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) {
    r.sent = true;
  } else {
    // The buffer holds the detailed message when libcurl wrote one; otherwise the generic text for
    // the code is used.
    r.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    r.error = req.url + ": " + r.error;
  }
  // libcurl keeps a pointer to the header list and does not copy it, so it can be freed only after
  // the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// Answers an error text, or nullopt when all is well. A JSON null counts as absent: an error if
// required, otherwise *out keeps its value. A present value of another type is an error even for
// an optional field.
std::optional<std::string> str_field(const Json& obj, const char* key, std::string* out, bool required,
                                     std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return "falta \"" + std::string(key) + "\" " + std::string(where);
    return std::nullopt;
  }
  if (!it->is_string()) return "\"" + std::string(key) + "\" não é texto " + std::string(where);
  *out = it->get<std::string>();
  return std::nullopt;
}

std::string error_text(int code) { return platform::os_error_text(code); }

fs::path running_program() {
  // An AppImage runs from a read-only mount; the file to replace is the
  // image itself, which its runtime names in APPIMAGE.
  if (auto image = platform::env_var("APPIMAGE"); image && !image->empty()) return *image;
  return platform::current_exe();
}

}  // namespace

std::string platform_target() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#elif defined(__arm__)
  const char* arch = "armv7";
#else
  const char* arch = "unknown";
#endif
  return std::string(platform::platform_name()) + "-" + arch;
}

Options default_options() {
  const AppConfig cfg = generated_context();
  Options o;
  // Blank entries are dropped, so a configuration holding nothing else ends up empty and setup
  // reports that no address is configured.
  for (const auto& e : cfg.updater.endpoints)
    if (!e.empty()) o.endpoints.push_back(e);
  o.pubkey = cfg.updater.pubkey;
  o.install_mode = cfg.updater.install_mode;
  o.current_version = cfg.version;
  o.target = platform_target();
  o.stop_render = [] { fx_cancel_render(); };
  // _Exit runs no destructors and no atexit handlers, so the partial files must be dealt with by
  // hand before it.
  o.exit_process = [](int code) {
    end_partial_files();
    std::_Exit(code);
  };
#ifdef VRN_UPDATE_TEST_HOOKS
  // Page tests drive the real window against a release server on loopback.
  // Only builds with test hooks compile this, and only VRN_TEST_HOOKS=1 in
  // the environment opens it; a release build has no way to redirect.
  if (platform::env_var("VRN_TEST_HOOKS").value_or("") == "1") {
    if (auto e = platform::env_var("VRN_TEST_UPDATE_ENDPOINTS"); e && !e->empty()) {
      o.endpoints.clear();
      size_t start = 0;
      // Splits at single spaces and skips empty pieces: "a  b" yields "a", then an empty piece at
      // index 2, then "b" from index 3, where no further space ends the loop.
      while (start <= e->size()) {
        size_t sp = e->find(' ', start);
        std::string one = e->substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        if (!one.empty()) o.endpoints.push_back(one);
        if (sp == std::string::npos) break;
        start = sp + 1;
      }
    }
    // Unlike the other two variables, an empty value counts here; setup then reports that the
    // build has no key.
    if (auto k = platform::env_var("VRN_TEST_UPDATE_PUBKEY")) o.pubkey = *k;
    if (auto p = platform::env_var("VRN_TEST_UPDATE_INSTALL_PATH"); p && !p->empty()) o.install_path = *p;
  }
#endif
  return o;
}

// Checks shape and fields only. The signature is copied as text and first parsed in verify; the
// url is checked in download.
std::optional<Release> parse_manifest(std::string_view body, std::string_view target, std::string* error) {
  auto parsed = parse_strict_json(body);
  if (!parsed) {
    *error = "manifesto de atualização não é JSON válido";
    return std::nullopt;
  }
  const Json& doc = *parsed;
  if (!doc.is_object()) {
    *error = "manifesto de atualização não é um objeto JSON";
    return std::nullopt;
  }
  Release r;
  const std::string in_manifest = "no manifesto de atualização";
  // The comma expression stores the text in *error and then returns nullopt; the same form is used
  // for the fields below.
  if (auto e = str_field(doc, "version", &r.version, true, in_manifest)) return *error = *e, std::nullopt;
  if (!parse_version(r.version)) {
    *error = "versão inválida no manifesto de atualização: " + r.version;
    return std::nullopt;
  }
  // Release tags carry a "v"; the offer gives the bare version, which the
  // page shows after its own "v".
  if (r.version[0] == 'v' || r.version[0] == 'V') r.version.erase(0, 1);
  if (auto e = str_field(doc, "notes", &r.notes, false, in_manifest)) return *error = *e, std::nullopt;
  if (auto e = str_field(doc, "pub_date", &r.pub_date, false, in_manifest)) return *error = *e, std::nullopt;
  // When "platforms" exists, only the target's entry counts. A missing target is an error even if
  // the top level also has a url and signature; those are read only in a manifest without
  // "platforms".
  if (doc.contains("platforms")) {
    const Json& plats = doc.at("platforms");
    if (!plats.is_object()) {
      *error = "\"platforms\" não é um objeto no manifesto de atualização";
      return std::nullopt;
    }
    auto it = plats.find(std::string(target));
    if (it == plats.end()) {
      *error = "o manifesto de atualização não traz a plataforma " + std::string(target);
      return std::nullopt;
    }
    if (!it->is_object()) {
      *error = "a entrada da plataforma " + std::string(target) + " não é um objeto";
      return std::nullopt;
    }
    const std::string where = "na plataforma " + std::string(target) + " do manifesto de atualização";
    if (auto e = str_field(*it, "url", &r.url, true, where)) return *error = *e, std::nullopt;
    if (auto e = str_field(*it, "signature", &r.signature, true, where)) return *error = *e, std::nullopt;
  } else {
    if (auto e = str_field(doc, "url", &r.url, true, in_manifest)) return *error = *e, std::nullopt;
    if (auto e = str_field(doc, "signature", &r.signature, true, in_manifest)) return *error = *e, std::nullopt;
  }
  return r;
}

// The only way to get an Updater from outside the class, since the constructor is private. It
// makes no request; it only ensures that the later steps start from options that can be parsed.
std::optional<Updater> Updater::setup(Options options, std::string* error) {
  if (options.endpoints.empty()) {
    *error = "nenhum endereço de atualização configurado";
    return std::nullopt;
  }
  for (const auto& e : options.endpoints)
    if (auto bad = check_address(e)) return *error = *bad, std::nullopt;
  if (options.install_mode != "passive" && options.install_mode != "basicUi" && options.install_mode != "quiet") {
    *error = "modo de instalação desconhecido: " + options.install_mode;
    return std::nullopt;
  }
  if (options.pubkey.empty()) {
    *error = "esta compilação do Varnotto não tem a chave pública de atualização";
    return std::nullopt;
  }
  if (auto key = minisign::parse_public_key(options.pubkey); !key.value) {
    *error = key.error;
    return std::nullopt;
  }
  if (!parse_version(options.current_version)) {
    *error = "versão atual inválida: " + options.current_version;
    return std::nullopt;
  }
  return Updater(std::move(options));
}

Updater::Check Updater::check() const {
  // The dereference relies on setup having refused a version that does not parse.
  const Version current = *parse_version(opts_.current_version);
  std::vector<std::string> reasons;
  for (const auto& endpoint : opts_.endpoints) {
    std::string body;
    bool too_big = false;
    Request req{endpoint, "application/json", [&](const char* d, size_t n, uint64_t) {
                  // Tested before appending, so body never grows beyond 1048576 bytes. The comma
                  // expression sets the flag and returns false, which stops the transfer.
                  if (body.size() + n > kManifestLimit) return too_big = true, false;
                  body.append(d, n);
                  return true;
                }};
    Reply rep = perform(req, opts_.current_version);
    if (!rep.sent) {
      reasons.push_back(rep.error);
      continue;
    }
    // Must come before the manifest is parsed: a 204 has no body, and an empty text would count as
    // an invalid manifest.
    if (rep.status == 204) return {true, std::nullopt, {}};
    if (rep.status < 200 || rep.status > 299) {
      reasons.push_back(endpoint + ": status " + std::to_string(rep.status));
      continue;
    }
    // A stopped transfer still arrives here as sent with a 2xx status, so the flag is needed to
    // keep the cut-off body from being parsed.
    if (too_big) {
      reasons.push_back(endpoint + ": manifesto grande demais");
      continue;
    }
    std::string why;
    auto release = parse_manifest(body, opts_.target, &why);
    if (!release) {
      reasons.push_back(endpoint + ": " + why);
      continue;
    }
    release->current = opts_.current_version;
    // The first valid manifest settles the matter, even when it offers nothing newer: running
    // 1.4.0 and offered 1.4.0 or 1.3.9, the answer is "no update" and later endpoints are not
    // asked. parse_manifest already validated the version, so the dereference holds.
    if (compare(*parse_version(release->version), current) <= 0) return {true, std::nullopt, {}};
    return {true, std::move(release), {}};
  }
  std::string joined;
  for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
  return {false, std::nullopt, "nenhum endereço deu um manifesto de atualização válido (" + joined + ")"};
}

std::optional<std::string> Updater::download(const Release& release,
                                             const std::function<void(uint64_t, uint64_t)>& on_chunk,
                                             std::vector<uint8_t>& out) const {
  if (auto bad = check_address(release.url)) return bad;
  out.clear();
  Request req{release.url, "application/octet-stream", [&](const char* d, size_t n, uint64_t announced) {
                // Reports this chunk's length, not a running total; a caller that shows progress
                // has to add them up.
                on_chunk(n, announced);
                out.insert(out.end(), reinterpret_cast<const uint8_t*>(d), reinterpret_cast<const uint8_t*>(d) + n);
                return true;
              }};
  Reply rep = perform(req, opts_.current_version);
  // A broken transfer may have delivered part of the file, so out is emptied and a caller cannot
  // mistake it for a whole one.
  if (!rep.sent) {
    out.clear();
    return rep.error;
  }
  if (rep.status < 200 || rep.status > 299) {
    out.clear();
    return "Download request failed with status: " + std::to_string(rep.status);
  }
  return std::nullopt;
}

std::optional<std::string> Updater::verify(const Release& release, std::span<const uint8_t> file) const {
  return minisign::verify(opts_.pubkey, release.signature, file);
}

// Does not check the signature itself: verify must have accepted these same bytes first. The
// running program is not touched until the rename, so a failure before it leaves the old version
// in place.
std::optional<std::string> Updater::install(std::span<const uint8_t> file) const {
  const fs::path target = opts_.install_path.empty() ? running_program() : opts_.install_path;
  if (target.empty()) return std::string("não encontrei o programa do Varnotto para substituir");
  fs::path tmp = target;
  // += appends to the file name where /= would add a folder level: "/opt/app" becomes
  // "/opt/app.ovltmp". Staying in the same folder keeps the rename within one filesystem, where it
  // replaces the target in one step.
  tmp += ".ovltmp";
  // O_TRUNC discards what an interrupted install may have left, and O_CLOEXEC keeps the descriptor
  // out of child processes.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return tmp.string() + ": " + error_text(errno);
  size_t done = 0;
  // write may take only part of the data, so the loop continues from done; a call interrupted by a
  // signal before writing anything is repeated.
  while (done < file.size()) {
    ssize_t n = ::write(fd, file.data() + done, file.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first, because close and unlink can overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return tmp.string() + ": " + error_text(err);
    }
    done += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode; the program must be runnable.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return tmp.string() + ": " + error_text(err);
  }
  ::close(fd);
  // The contents were synced before this point, so the program's name is not switched to data that
  // is still unwritten. The running process keeps its old file open; writing straight into a
  // running executable would be refused on Linux.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return target.string() + ": " + error_text(err);
  }
  platform::SpawnOptions so;
  so.pipe_stdout = false;
  so.stderr_mode = platform::SpawnOptions::Stderr::Inherit;
  so.ends_with_program = false;  // the new version takes over as this one ends
  std::string err;
  auto child = platform::spawn({target.string()}, so, &err);
  // The new file is already in place here, so a failed start does not undo the update; this
  // process goes on and the next launch runs the new version.
  if (!child) return "não consegui abrir a versão nova (" + target.string() + "): " + err;
  // The hook must be set, since calling an empty std::function throws. The default one does not
  // return; a hook that does return leads to the nullopt below.
  opts_.exit_process(0);
  return std::nullopt;
}

}  // namespace vrn::update
