#include "ops/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "main/partials.h"
#include "ops/fingerprint.h"
#include "ops/paths.h"
#include "platform/archive.h"
#include "platform/platform.h"

namespace vrn {

namespace {

using R = PackageResult;
using OJson = nlohmann::ordered_json;

constexpr uint64_t kMaxFile = 536'870'912;  // 512 MiB
// A package transfer ends when nothing arrives for this long; a large file on
// a slow link is never cut by a total time.
constexpr long kStallSeconds = 60;

std::mutex& slug_mutex(std::string_view slug) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(guard);
  auto it = locks.find(slug);
  if (it == locks.end()) it = locks.emplace(std::string(slug), std::make_unique<std::mutex>()).first;
  return *it->second;
}

bool valid_version(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  for (char c : v)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  // A twin that is the version folder itself would be deleted with it.
  auto ext = path_extension(v);
  return !(ext && *ext == "partial");
}

bool plain_file_name(std::string_view n) {
  if (n.empty() || n == ".") return false;
  if (n.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return n.find("..") == std::string_view::npos;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// One file streamed to disk while it is hashed.
struct Fetch {
  fs::path path;
  uint64_t limit = 0;  // more than this many bytes cannot match
  CURL* curl = nullptr;
  int fd = -1;
  uint64_t received = 0;
  Sha256 hash;
  bool too_long = false;
  long http_status = 0;
  std::optional<std::string> write_error;

  static size_t on_data(char* data, size_t, size_t n, void* self) {
    auto* f = static_cast<Fetch*>(self);
    if (f->fd < 0) {
      curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &f->http_status);
      if (f->http_status >= 400) return 0;
      if (!f->open()) return 0;
    }
    if (f->received + n > f->limit) {
      f->too_long = true;
      return 0;
    }
    f->hash.update(data, n);
    f->received += n;
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(f->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        f->write_error = platform::last_os_error_text();
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    return n;
  }

  bool open() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) write_error = platform::last_os_error_text();
    return fd >= 0;
  }

  ~Fetch() {
    if (fd >= 0) ::close(fd);
  }
};

std::string random_tag() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[rd() % 36];
  return s;
}

}  // namespace

fs::path partial_twin(const fs::path& version_folder) {
  return version_folder.parent_path() / with_extension(version_folder.filename().native(), "partial");
}

PackageResult install_release(const OJson& release, std::string_view slug) {
  auto vit = release.is_object() ? release.find("version") : release.end();
  if (vit == release.end() || !vit->is_string()) return R::fail("resposta sem versão");
  const std::string version = vit->get<std::string>();
  if (!valid_version(version)) return R::fail("versão inválida");

  const fs::path slug_dir = downloads_dir(slug);
  const fs::path folder = slug_dir / version;
  const fs::path twin = partial_twin(folder);

  remove_quietly(twin);
  // Old folders set aside by an interrupted swap go too.
  std::error_code ec;
  for (fs::directory_iterator it(slug_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.find("~old-") != std::string::npos && n.ends_with(".partial")) remove_quietly(it->path());
  }
  ec.clear();
  // A download under way when the program ends goes with it; a failed one
  // waits for the next download of its version, or the program's end.
  if (!note_partial(twin)) return R::fail("o Varnotto está fechando");
  fs::create_directories(twin, ec);
  if (ec) return R::fail(platform::os_error_text(ec.value()));

  auto fit = release.find("files");
  if (fit == release.end() || !fit->is_array()) return R::fail("resposta sem arquivos");
  const OJson& files = *fit;

  struct Expect {
    std::string name, sha;
  };
  std::vector<Expect> expected;
  std::vector<std::string> seen;
  for (const auto& f : files) {
    auto field = [&](const char* key) -> const OJson* {
      if (!f.is_object()) return nullptr;
      auto it = f.find(key);
      return it == f.end() ? nullptr : &*it;
    };
    const OJson* name_v = field("name");
    if (!name_v || !name_v->is_string()) return R::fail("arquivo sem nome");
    const std::string name = name_v->get<std::string>();
    if (!plain_file_name(name)) return R::fail("nome de arquivo inválido");
    // Two files of one name would overwrite each other and fail later checks.
    const std::string folded = ascii_lower(name);
    for (const auto& s : seen)
      if (s == folded) return R::fail("arquivo repetido no pacote: " + name);
    seen.push_back(folded);
    const OJson* url_v = field("url");
    if (!url_v || !url_v->is_string()) return R::fail("arquivo sem link");
    const OJson* sha_v = field("sha256");
    std::string sha = sha_v && sha_v->is_string() ? ascii_lower(sha_v->get<std::string>()) : "";
    const OJson* size_v = field("size");
    uint64_t size = 0;
    if (size_v && size_v->is_number_unsigned()) size = size_v->get<uint64_t>();
    else if (size_v && size_v->is_number_integer() && size_v->get<int64_t>() >= 0) size = size_v->get<uint64_t>();

    Fetch fetch;
    fetch.path = twin / name;
    fetch.limit = std::min(size, kMaxFile);
    account::CurlPtr curl = account::http_agent();
    if (!curl) return R::fail("falha ao baixar " + name + ": não foi possível iniciar o cliente HTTP");
    fetch.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = url_v->get<std::string>();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger writes
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Fetch::on_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetch);
    CURLcode rc = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);

    auto drop_file = [&] {
      if (fetch.fd >= 0) {
        ::close(fetch.fd);
        fetch.fd = -1;
        ::unlink(fetch.path.c_str());
      }
    };
    if (fetch.too_long) {
      drop_file();
      remove_quietly(twin);
      return R::fail(name + " chegou corrompido (verificação SHA-256 falhou); tente de novo");
    }
    if (fetch.write_error) {
      drop_file();
      return R::fail(*fetch.write_error);
    }
    if (status >= 400) {
      drop_file();
      return R::fail("falha ao baixar " + name + ": o servidor respondeu " + std::to_string(status));
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      drop_file();
      // Before any reply the fetch failed; after it, the body did.
      if (status == 0) return R::fail("falha ao baixar " + name + ": " + text);
      return R::fail(text);
    }
    if (fetch.fd < 0 && !fetch.open()) return R::fail(*fetch.write_error);  // an empty body
    if (::close(fetch.fd) != 0) {
      fetch.fd = -1;
      auto e = platform::last_os_error_text();
      ::unlink(fetch.path.c_str());
      return R::fail(e);
    }
    fetch.fd = -1;
    if (fetch.received != size || fetch.hash.hex() != sha) {
      remove_quietly(twin);
      return R::fail(name + " chegou corrompido (verificação SHA-256 falhou); tente de novo");
    }
    expected.push_back({name, sha});
  }

  // Zips open in the twin, before the swap: a version folder is what the
  // pages read as downloaded, and one that is still being extracted has no
  // VERSION yet (read as "?") and half a renderer.
  for (const auto& e : expected) {
    if (!e.name.ends_with(".zip")) continue;
    if (platform::extract_zip(twin / e.name, twin)) {
      remove_quietly(twin);
      return R::fail("não foi possível extrair " + e.name);
    }
  }

  // Swap: the old folder is set aside, the twin renamed in, and only then the
  // old one deleted; a failed rename puts the old folder back.
  fs::path aside;
  if (fs::exists(fs::symlink_status(folder, ec))) {
    aside = slug_dir / (version + "~old-" + random_tag() + ".partial");
    if (::rename(folder.c_str(), aside.c_str()) != 0) return R::fail(platform::last_os_error_text());
  }
  if (::rename(twin.c_str(), folder.c_str()) != 0) {
    auto e = platform::last_os_error_text();
    if (!aside.empty()) ::rename(aside.c_str(), folder.c_str());
    return R::fail(e);
  }
  forget_partial(twin);
  if (!aside.empty()) remove_quietly(aside);

  for (const auto& e : expected) {
    auto fp = file_fingerprint(folder / e.name);
    if (!fp || *fp != e.sha) return R::fail(e.name + " foi alterado depois do download");
  }
  return R::ok({version, folder});
}

PackageResult download_package(const account::Backend& backend, const fs::path& session_path,
                               std::string_view slug) {
  std::lock_guard lock(slug_mutex(slug));
  OJson body;
  body["product"] = std::string(slug);
  body["platform"] = std::string(platform::platform_name());
  auto reply = account::call_api(backend, session_path, "download", body);
  if (!reply) return R::fail(reply.error().message);
  return install_release(reply.value(), slug);
}

}  // namespace vrn
