/*
 * Reports what the editor has installed and downloads its models and its package. A model is
 * written to a ".part" file beside its final name and renamed only at the end, so a stopped
 * download leaves a part that the next call continues. download_model prepares a Transfer for each
 * attempt and libcurl drives it through the three callbacks: begin opens the part once the
 * answer's status is known, on_data appends to it, and finish checks the size and renames. Pausing
 * goes through the editor's shared cancel flag, which download_model clears before it starts.
 */
#include "editor/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <charconv>
#include <mutex>
#include <set>

#include <curl/curl.h>

#include "account/backend.h"
#include "account/session.h"
#include "editor/assembly_scripts.h"
#include "editor/engine.h"
#include "editor/folders.h"
#include "ops/download.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn::editor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPaused[] = "download pausado: continua de onde parou na próxima vez";

std::mutex g_active_mu;
std::set<std::string, std::less<>> g_active;

// Keeps a model's id in the set of running downloads for the life of one call.
class ActiveDownload {
 public:
  explicit ActiveDownload(std::string_view id) {
    std::lock_guard lock(g_active_mu);
    ok_ = g_active.emplace(id).second;
    if (ok_) id_ = id;
  }
  ~ActiveDownload() {
    // A refused second download must not take out the entry of the one still running.
    if (!ok_) return;
    std::lock_guard lock(g_active_mu);
    g_active.erase(id_);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::string id_;
};

// The whole text must be digits that fit 64 bits: "", "-1", "12 " and "*" all give none.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// A header of the final answer (the last request of a redirect chain).
std::optional<std::string> final_header(CURL* curl, const char* name) {
  struct curl_header* h = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return std::nullopt;
  return trim(h->value);
}

// "bytes <first>-<last>/<size or *>" or "bytes */<size>".
struct ContentRange {
  std::optional<uint64_t> first, last, size;
};
ContentRange parse_content_range(std::string_view v) {
  ContentRange r;
  if (v.substr(0, 6) != "bytes ") return r;
  v.remove_prefix(6);
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return r;
  std::string_view span = v.substr(0, slash), size = v.substr(slash + 1);
  r.size = parse_u64(size);
  size_t dash = span.find('-');
  if (dash != std::string_view::npos) {
    r.first = parse_u64(span.substr(0, dash));
    r.last = parse_u64(span.substr(dash + 1));
  }
  return r;
}

// The state of one attempt. libcurl holds its address as callback data, so it must stay in place
// until the transfer ends. It owns fd; failure and paused record why a callback stopped the
// transfer, which libcurl's own code would not tell.
struct Transfer {
  const EditorModel* model = nullptr;
  fs::path part;
  EventSink* events = nullptr;
  CURL* curl = nullptr;
  uint64_t offset = 0;  // the Range asked for (0: none)
  int fd = -1;
  bool started = false;       // the body's first bytes (or its end) were handled
  bool final_answer = false;  // the headers of a success answer arrived
  uint64_t done = 0, total = 0;
  std::optional<std::string> failure;  // our own reason to stop the transfer
  bool paused = false;
  Clock::time_point last_event;

  ~Transfer() {
    // Covers the attempts that end without finish, which closes the file itself and sets fd to -1.
    if (fd >= 0) ::close(fd);
  }

  std::string what() const { return std::string(model->what); }

  // The event is [id, done, total], with total 0 while the size is unknown.
  void emit(uint64_t d, uint64_t t) {
    OJson p = OJson::array({std::string(model->id), d, t});
    // Runs inside libcurl's C callbacks, which an exception must not cross.
    try {
      events->emit("ed-model", to_json_text(p));
    } catch (...) {
    }
  }

  // Opens the part for the answer now known; false stops the transfer.
  bool begin() {
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    auto length = final_header(curl, "Content-Length");
    const auto parsed_length = length ? parse_u64(*length) : std::nullopt;
    const bool has_length = parsed_length.has_value();
    const uint64_t content_length = parsed_length.value_or(0);
    // With O_NOFOLLOW the open fails if the part's name is a symbolic link.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (status == 206) {
      auto range = parse_content_range(final_header(curl, "Content-Range").value_or(""));
      // The first byte sent must be exactly the one after the part's last: with 500 bytes on disk,
      // only a range starting at 500 is accepted.
      if (!range.first || *range.first != offset) {
        // Appending another part of the file would corrupt it for good.
        (void)!::truncate(part.c_str(), 0);
        failure = "não consegui baixar " + what() + " (o servidor mandou outro trecho)";
        return false;
      }
      flags |= O_APPEND;
      done = offset;
      // Content-Length of a 206 counts only the bytes still to come: 500 on disk plus a length of
      // 500 makes 1000. Without it the range's size is used, then its span.
      if (has_length) total = content_length + done;
      else if (range.size) total = *range.size;
      else if (range.last && *range.last >= *range.first) total = (*range.last - *range.first + 1) + offset;
      else total = 0;
    } else {
      // Any other success status carries the file from its start, even if a range was asked for,
      // so the old bytes are dropped instead of appended to.
      flags |= O_TRUNC;
      done = 0;
      // 0 when the server gave no length; finish then has no size to compare.
      total = content_length;
    }
    fd = ::open(part.c_str(), flags, 0644);
    if (fd < 0) {
      failure = platform::last_os_error_text();
      return false;
    }
    last_event = Clock::now();
    if (editor_cancelled()) {
      paused = true;
      return false;
    }
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    // A blank line ends one header block, and each redirect has its own. Only a 2xx block sets the
    // mark, which later separates a refused download from a connection lost midway.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status < 300) t->final_answer = true;
    }
    return size * n;
  }

  // Returning anything but n makes libcurl abort, so each return of 0 has failure or paused set
  // first.
  static size_t on_data(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->started && !t->begin()) return 0;
    // write may take only some of the bytes, so the rest is offered again.
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(t->fd, data + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        t->failure = platform::last_os_error_text();
        return 0;
      }
      off += static_cast<size_t>(w);
    }
    t->done += n;
    auto now = Clock::now();
    if (now - t->last_event > std::chrono::milliseconds(250)) {
      t->emit(t->done, t->total);
      t->last_event = now;
    }
    // Checked after the write, so the bytes just received stay in the part for the next call.
    if (editor_cancelled()) {
      t->paused = true;
      return 0;
    }
    return n;
  }

  // Called at least once a second, also while nothing arrives.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    // Catches a cancel while connecting or stalled, when on_data is not called; a non-zero return
    // aborts the transfer.
    if (editor_cancelled()) {
      t->paused = true;
      return 1;
    }
    return 0;
  }
};

uint64_t part_size(const fs::path& part) {
  std::error_code ec;
  auto n = fs::file_size(part, ec);
  // A missing part counts as 0, which means no range is asked for.
  return ec ? 0 : n;
}

Answer finish(Transfer& t) {
  if (t.fd >= 0) {
    // Closed before the rename because close can still report a failed write.
    int rc = ::close(t.fd);
    t.fd = -1;
    if (rc != 0) return {false, platform::last_os_error_text()};
  }
  // With 900 of 1000 bytes the part keeps its name, so the next call asks from byte 900.
  if (t.total != 0 && t.done != t.total) return {false, "download incompleto: tente de novo (continua de onde parou)"};
  fs::path file = t.part;
  file.replace_extension();  // drops ".part"
  if (::rename(t.part.c_str(), file.c_str()) != 0) return {false, platform::last_os_error_text()};
  // The last event reaches the end even when the size was unknown: 900 done with total 0 is sent
  // as 900 of 900.
  t.emit(t.done, std::max(t.total, t.done));
  return {true, t.what() + " pronto (" + std::to_string(t.done / 1'000'000) + " MB)."};
}

}  // namespace

OJson editor_state() {
  OJson st;
  auto pkg = editor_package_dir();
  st["downloaded"] = pkg ? read_version_file(*pkg) : std::string();
  OJson models = OJson::array();
  for (const auto& m : EDITOR_MODELS) {
    OJson row;
    row["id"] = std::string(m.id);
    row["what"] = std::string(m.what);
    row["mb"] = m.mb;
    // Only the final name counts, so a model with just a ".part" is not ready.
    row["ready"] = regular_file_exists(editor_models_dir() / std::string(m.file));
    models.push_back(std::move(row));
  }
  st["models"] = std::move(models);
  st["projects"] = editor_projects_dir().string();
  auto script = resolve_edit_scripts_path();
  std::error_code ec;
  st["scripts"] = script && fs::exists(*script, ec);
  st["full_mp4"] = true;
  return st;
}

Answer download_model(std::string_view id, EventSink& events) {
  const EditorModel* model = find_model(id);
  if (!model) return {false, "modelo desconhecido"};
  const fs::path dir = editor_models_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {false, platform::os_error_text(ec.value())};
  const fs::path file = dir / std::string(model->file);
  if (regular_file_exists(file)) return {true, std::string(model->what) + " já está baixado."};
  // Two downloads into one part would interleave their bytes.
  ActiveDownload active(id);
  if (!active.ok()) return {false, std::string(model->what) + " já está sendo baixado."};
  // Comes after the duplicate check, so a refused second call does not undo a cancel meant for the
  // running download.
  clear_editor_cancel();

  fs::path part = file;
  part += ".part";
  const std::string url = model_url(*model);
  // Allows one restart from zero; a second 416 ends in an error instead of a loop.
  bool refetched = false;
  for (;;) {
    Transfer t;
    t.model = model;
    t.part = part;
    t.events = &events;
    t.offset = refetched ? 0 : part_size(part);

    CURL* curl = curl_easy_init();
    if (!curl) return {false, "não consegui baixar " + t.what() + " (não foi possível iniciar o cliente HTTP)"};
    // Declared after t, so the handle is cleaned up before the Transfer its callbacks point to.
    std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
    t.curl = curl;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Open-ended, as in "500-": everything from that byte on.
    const std::string range = std::to_string(t.offset) + "-";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // No limit on the whole transfer, as models can have gigabytes; a stalled one ends after 60
    // seconds below 1 byte per second.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 8L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A status of 400 or more fails without handing its body to on_data, so an error page never
    // lands in the part.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 1024L * 1024);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Varnotto");
    if (t.offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(curl);
    const std::string e = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

    // Our own reasons come first, because for a stop made in a callback libcurl reports only an
    // aborted transfer.
    if (t.failure) return {false, *t.failure};
    if (t.paused) return {false, kPaused};
    if (rc == CURLE_OK) {
      // on_data was never called, so the part is opened here to give finish a file to rename.
      if (!t.started && !t.begin()) {  // an empty body
        if (t.failure) return {false, *t.failure};
        return {false, kPaused};
      }
      return finish(t);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_HTTP_RETURNED_ERROR && status == 416 && t.offset > 0) {
      auto cr = parse_content_range(final_header(curl, "Content-Range").value_or(""));
      if (cr.size && *cr.size == t.offset) {
        // The part already holds the whole file.
        t.started = true;
        t.done = t.total = t.offset;
        return finish(t);
      }
      if (!refetched) {
        // The part is longer than the file, or the server changed it: start over.
        if (::truncate(part.c_str(), 0) != 0) return {false, platform::last_os_error_text()};
        refetched = true;
        continue;
      }
    }
    // Without success headers no byte of the model came; otherwise the connection broke midway and
    // the part stays for the next call.
    if (!t.final_answer) return {false, "não consegui baixar " + t.what() + " (" + e + ")"};
    return {false, "a conexão caiu (" + e + "): continua de onde parou na próxima vez"};
  }
}

Answer download_editor() {
  const account::Backend backend = account::require_backend();
  auto r = download_package(backend, account::session_path(), "cortilo");
  if (!r) return {false, r.error()};
  (void)install_assembly_scripts();
  return {true, "Editor " + r.value().version + " pronto."};
}

}  // namespace vrn::editor
