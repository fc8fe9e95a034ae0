/*
 * Serves local files over HTTP on the loopback address from a thread that runs its own GLib main
 * loop. start() prepares the shared Impl, launches the thread and waits until it has reported a
 * port or an error; from then on libsoup calls handle() on that thread for each request. handle()
 * checks method, secret prefix, path and scope in that order, then maps the file and answers with
 * all or part of it. The destructor stops the loop, joins the thread and only then releases the
 * GLib objects.
 */
#include "shell/asset_server.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "main/app.h"
#include "shell/asset_scope.h"

namespace vrn::shell {

namespace fs = std::filesystem;

// Shared by the starting thread and the server thread. `roots` and `prefix` are set before the
// thread starts and not changed afterwards, so handle() reads them without a lock.
struct AssetServer::Impl {
  std::vector<fs::path> roots;
  std::string prefix;  // "/<secret>/"
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::thread thread;
};

namespace {

std::string make_secret() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom() may be interrupted or return fewer bytes than asked, so it is repeated until all
  // 16 are filled; they become 32 hex digits.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

const char* type_for(const fs::path& p) {
  std::string ext = p.extension().string();
  // The cast matters: tolower() is undefined for negative values, which a plain char can hold.
  // "CLIP.MP4" is thus matched as ".mp4".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".webm") return "video/webm";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".mp3") return "audio/mpeg";
  return "application/octet-stream";
}

// Replaces the status, content type and body but leaves other headers alone, so a Content-Range
// set beforehand is still sent.
void refuse(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* impl = static_cast<AssetServer::Impl*>(data);
  const char* method = soup_server_message_get_method(msg);
  bool head = g_strcmp0(method, "HEAD") == 0;
  if (!head && g_strcmp0(method, "GET") != 0) return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
  std::string_view p = path ? path : "";
  // Tested before any decoding or file access, so a request without the secret gets the same 404
  // whether or not the file exists.
  if (p.substr(0, impl->prefix.size()) != impl->prefix) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  auto decoded = percent_decode(p.substr(impl->prefix.size()));
  if (!decoded) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  // The open folders are asked for on each request, on the server's thread, not copied at start as
  // the roots are.
  auto file = resolve_in_scope(*decoded, impl->roots, folders_open_to_page());
  if (!file) return refuse(msg, SOUP_STATUS_FORBIDDEN);

  GError* err = nullptr;
  GMappedFile* mapped = g_mapped_file_new(file->c_str(), FALSE, &err);
  if (!mapped) {
    g_clear_error(&err);
    return refuse(msg, SOUP_STATUS_NOT_FOUND);
  }
  GBytes* all = g_mapped_file_get_bytes(mapped);
  // The GBytes holds its own reference to the mapping, so this one can go at once.
  g_mapped_file_unref(mapped);
  const unsigned long long size = g_bytes_get_size(all);

  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(out, "Accept-Ranges", "bytes");
  soup_message_headers_replace(out, "Cache-Control", "no-cache");
  soup_message_headers_set_content_type(out, type_for(*file), nullptr);

  ByteRange range;
  const char* rh = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
  RangeResult rr = rh ? parse_range(rh, size, range) : RangeResult::Whole;
  if (rr == RangeResult::Unsatisfiable) {
    g_bytes_unref(all);
    char cr[64];
    g_snprintf(cr, sizeof cr, "bytes */%llu", size);
    soup_message_headers_replace(out, "Content-Range", cr);
    return refuse(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
  }
  GBytes* body = all;
  if (rr == RangeResult::Partial) {
    // `last` is inclusive, hence the + 1: 500 to 799 is 300 bytes. The slice shares the mapped
    // data and keeps `all` alive, so our reference to it can be dropped.
    body = g_bytes_new_from_bytes(all, range.first, range.last - range.first + 1);
    g_bytes_unref(all);
    soup_message_headers_set_content_range(out, static_cast<goffset>(range.first),
                                           static_cast<goffset>(range.last), static_cast<goffset>(size));
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  if (head) {
    // HEAD reports the length that GET would send, partial or whole, without adding a body.
    soup_message_headers_set_content_length(out, static_cast<goffset>(g_bytes_get_size(body)));
  } else {
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
  }
  g_bytes_unref(body);
}

}  // namespace

std::unique_ptr<AssetServer> AssetServer::start(std::vector<fs::path> roots, std::string* error) {
  std::unique_ptr<AssetServer> self(new AssetServer());
  self->impl_ = std::make_unique<Impl>();
  Impl* impl = self->impl_.get();
  impl->roots = std::move(roots);
  const std::string secret = make_secret();
  impl->prefix = "/" + secret + "/";

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  int port = 0;
  std::string fail;
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  // `impl` is captured by value because the thread outlives start(). The locals captured by
  // reference may be touched only until `ready` is set.
  impl->thread = std::thread([&, impl] {
    // Must come before the server starts listening: libsoup attaches its sources to the thread's
    // default context, and this loop runs only that one.
    g_main_context_push_thread_default(impl->ctx);
    impl->server = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(impl->server, nullptr, handle, impl, nullptr);
    GError* err = nullptr;
    // Loopback only, IPv4: the page reaches it as 127.0.0.1.
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free port; the real number is read back from the server's URIs
    // below.
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    g_object_unref(lo);
    bool ok = soup_server_listen(impl->server, addr, static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(addr);
    if (ok) {
      GSList* uris = soup_server_get_uris(impl->server);
      if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    } else {
      fail = err ? err->message : "listen failed";
      g_clear_error(&err);
    }
    {
      // Notified under the lock: once start() sees `ready` it returns, and
      // the condition variable on its stack is gone.
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_one();
    }
    // When listening failed the loop is skipped and the thread ends, so the join in start() can
    // return.
    if (ok) g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->ctx);
  });
  std::unique_lock lock(mu);
  // The predicate covers a thread that finishes before the wait begins. Taking the same mutex also
  // makes its writes to `port` and `fail` visible here.
  cv.wait(lock, [&] { return ready; });
  if (port <= 0) {
    if (error) *error = "servidor de arquivos locais: " + (fail.empty() ? std::string("sem porta") : fail);
    lock.unlock();
    impl->thread.join();
    return nullptr;
  }
  self->origin_ = "http://127.0.0.1:" + std::to_string(port);
  self->base_ = self->origin_ + impl->prefix;
  return self;
}

AssetServer::~AssetServer() {
  if (!impl_) return;
  // Quit from inside the loop: a quit before the thread reaches
  // g_main_loop_run would be lost, and the join would wait forever.
  if (impl_->loop)
    g_main_context_invoke(
        impl_->ctx,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
  // The join comes before the releases below, because the thread uses the server, loop and context
  // until it ends. After a failed start it has already been joined.
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->server) g_object_unref(impl_->server);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->ctx) g_main_context_unref(impl_->ctx);
}

}  // namespace vrn::shell
