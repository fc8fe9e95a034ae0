// Plays the public model hub the editor downloads its models from:
//
//   model-hub-peer --root DIR --port N [--rate BYTES_PER_S] [--log FILE]
//
// serves GET /<owner>/<repo>/resolve/main/<file> from DIR/<owner>/<repo>/<file>
// with ranges ("bytes=N-" gives 206 and Content-Range, a start at or past the
// end gives 416 with "bytes */<size>"), prints "ready <port>" once listening
// (port 0 picks a free one) and logs every request with its Range header to
// FILE (else VRN_PEER_LOG).
//
// The scenario file (VRN_PEER_SCENARIO, see peerlib.h) is read again for every
// request; the verb is the requested file's name:
//   no-range       ignores Range: 200 with the whole file
//   no-length      no Content-Length (chunked)
//   cut N          closes the connection after N bytes of body
//   short N        ends the body N bytes early (chunked, so it ends cleanly)
//   wrong-start    a Range answered with 206 from the first byte
//   redirects N    N redirects before the file
//   status CODE    answers CODE
//   stall N        sends N bytes (default 64 KiB), then nothing more
//   hold N         sends N bytes (default 64 KiB), then the rest once this
//                  rule has left the scenario file
//   rate B         at most B bytes a second (overrides --rate)
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "peerlib.h"

namespace {

namespace fs = std::filesystem;
using peer::OJson;

fs::path g_root;
long long g_rate = 0;
std::string g_log;
std::mutex g_log_mu;

void log_request(const OJson& rec) {
  if (g_log.empty()) {
    peer::log_record(rec);
    return;
  }
  std::lock_guard lock(g_log_mu);
  std::ofstream out(g_log, std::ios::app);
  out << rec.dump(-1, ' ', false, OJson::error_handler_t::replace) << "\n";
}

struct Body {
  std::ifstream file;
  uint64_t start = 0;       // file offset of the first body byte
  uint64_t length = 0;      // bytes of the file to send
  uint64_t cut = 0;         // close after this many (0: never)
  uint64_t stall = 0;       // stop sending after this many (0: never)
  uint64_t hold = 0;        // wait after this many while the rule stays (0: never)
  std::string name;         // the scenario's verb and arguments for the hold
  std::vector<std::string> args;
  long long rate = 0;       // bytes a second (0: no limit)
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

ssize_t read_body(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* b = static_cast<Body*>(cls);
  if (pos >= b->length) return MHD_CONTENT_READER_END_OF_STREAM;
  if (b->cut && pos >= b->cut) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (b->stall && pos >= b->stall) {
    // The client sees an open connection that sends nothing; the test ends us.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (b->hold && pos >= b->hold) {
    peer::hold_while(b->name, b->args);
    b->hold = 0;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, b->length - pos));
  if (b->cut) n = static_cast<size_t>(std::min<uint64_t>(n, b->cut - pos));
  if (b->hold) n = static_cast<size_t>(std::min<uint64_t>(n, b->hold - pos));
  if (b->stall) n = static_cast<size_t>(std::min<uint64_t>(n, b->stall - pos));
  if (b->rate > 0) {
    n = std::min<size_t>(n, std::max<size_t>(1, static_cast<size_t>(b->rate / 20)));
    // Not ahead of the rate: wait until these bytes are due.
    auto due = b->t0 + std::chrono::microseconds(static_cast<long long>((pos + n) * 1e6 / double(b->rate)));
    std::this_thread::sleep_until(due);
  }
  b->file.seekg(static_cast<std::streamoff>(b->start + pos));
  b->file.read(buf, static_cast<std::streamsize>(n));
  if (b->file.gcount() <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  return b->file.gcount();
}

void free_body(void* cls) { delete static_cast<Body*>(cls); }

MHD_Result reply_text(MHD_Connection* c, unsigned status, const std::string& text,
                      const char* header = nullptr, const std::string& value = {}) {
  MHD_Response* r = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (header) MHD_add_response_header(r, header, value.c_str());
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result handle(void*, MHD_Connection* c, const char* url_c, const char* method, const char*, const char*,
                  size_t*, void** state) {
  // MHD calls twice: once for the headers, once to answer.
  if (*state == nullptr) {
    static int marker;
    *state = &marker;
    return MHD_YES;
  }
  const std::string url = url_c;
  const char* range_c = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Range");
  const std::string range = range_c ? range_c : "";
  OJson rec{{"tool", "model-hub"}, {"method", method}, {"path", url}, {"range", range_c ? OJson(range) : OJson()}};
  if (std::strcmp(method, "GET") != 0) {
    rec["status"] = 405;
    log_request(rec);
    return reply_text(c, 405, "método não aceito");
  }

  // "/r/<k>/<path>": the k-th redirect on the way to <path>.
  std::string path = url;
  long long hop = 0;
  if (path.rfind("/r/", 0) == 0) {
    size_t slash = path.find('/', 3);
    if (slash == std::string::npos) return reply_text(c, 404, "não encontrado");
    hop = std::atoll(path.substr(3, slash - 3).c_str());
    path = path.substr(slash);
  }
  const std::string file_name = fs::path(path).filename().string();
  peer::Scenario sc(file_name, {path, range});

  if (auto* r = sc.find("redirects"); r && hop < r->number()) {
    rec["status"] = 302;
    log_request(rec);
    return reply_text(c, 302, "", "Location", "/r/" + std::to_string(hop + 1) + path);
  }
  if (auto* r = sc.find("status")) {
    rec["status"] = r->number(500);
    log_request(rec);
    return reply_text(c, static_cast<unsigned>(r->number(500)), "falha de teste");
  }

  // /<owner>/<repo>/resolve/main/<file> -> <root>/<owner>/<repo>/<file>
  std::vector<std::string> parts;
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  bool shape = parts.size() == 5 && parts[2] == "resolve" && parts[3] == "main";
  for (const auto& p : parts) shape = shape && !p.empty() && p != "." && p != "..";
  const fs::path file = shape ? g_root / parts[0] / parts[1] / parts[4] : fs::path();
  std::error_code ec;
  const uint64_t size = shape ? fs::file_size(file, ec) : 0;
  if (!shape || ec) {
    rec["status"] = 404;
    log_request(rec);
    return reply_text(c, 404, "não encontrado");
  }

  auto body = std::make_unique<Body>();
  body->file.open(file, std::ios::binary);
  body->rate = sc.find("rate") ? sc.find("rate")->number(0) : g_rate;
  unsigned status = 200;
  std::string content_range;
  uint64_t start = 0, last = size - 1;
  if (!range.empty() && !sc.has("no-range") && range.rfind("bytes=", 0) == 0) {
    char* end = nullptr;
    start = std::strtoull(range.c_str() + 6, &end, 10);
    if (end && *end == '-' && end[1] >= '0' && end[1] <= '9') last = std::min<uint64_t>(last, std::strtoull(end + 1, nullptr, 10));
    if (start >= size) {
      rec["status"] = 416;
      log_request(rec);
      return reply_text(c, 416, "", "Content-Range", "bytes */" + std::to_string(size));
    }
    if (sc.has("wrong-start")) start = 0;
    status = 206;
    if (last < start) last = size - 1;
    content_range = "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(size);
  }
  body->start = start;
  body->length = last + 1 - start;
  if (auto* r = sc.find("cut")) body->cut = static_cast<uint64_t>(r->number(0));
  if (auto* r = sc.find("stall")) body->stall = static_cast<uint64_t>(r->number(65536));
  if (auto* r = sc.find("hold")) {
    body->hold = static_cast<uint64_t>(r->number(65536));
    body->name = file_name;
    body->args = {path, range};
  }
  bool chunked = sc.has("no-length");
  if (auto* r = sc.find("short")) {
    body->length -= std::min<uint64_t>(body->length, static_cast<uint64_t>(r->number(1)));
    chunked = true;
  }
  MHD_Response* resp =
      MHD_create_response_from_callback(chunked ? MHD_SIZE_UNKNOWN : body->length, 64 * 1024, &read_body, body.get(), &free_body);
  body.release();
  if (!content_range.empty()) MHD_add_response_header(resp, "Content-Range", content_range.c_str());
  MHD_add_response_header(resp, "Accept-Ranges", "bytes");
  MHD_add_response_header(resp, "Content-Type", "application/octet-stream");
  rec["status"] = status;
  log_request(rec);
  MHD_Result ok = MHD_queue_response(c, status, resp);
  MHD_destroy_response(resp);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long long port = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--root") g_root = argv[i + 1];
    else if (k == "--port") port = std::atoll(argv[i + 1]);
    else if (k == "--rate") g_rate = std::atoll(argv[i + 1]);
    else if (k == "--log") g_log = argv[i + 1];
    else {
      std::fprintf(stderr, "model-hub-peer: opção desconhecida %s\n", k.c_str());
      return 2;
    }
  }
  if (g_root.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "uso: model-hub-peer --root DIR --port N [--rate B/s] [--log FILE]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* d = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
                                   static_cast<uint16_t>(port), nullptr, nullptr, &handle, nullptr,
                                   MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_END);
  if (!d) {
    std::fprintf(stderr, "model-hub-peer: não consegui escutar na porta %lld\n", port);
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  peer::say("ready " + std::to_string(info ? info->port : port));
  for (;;) ::pause();
}
