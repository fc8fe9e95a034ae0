/*
 * Picks the backend address and key for each call: a complete, well-formed backend.json wins,
 * otherwise the built-in pair is used. Both pass through trim_backend_url, because callers append
 * paths that begin with "/".
 */
#include "account/backend.h"

#include "account/text.h"
#include "main/build_settings.h"
#include "main/helpers.h"

namespace vrn::account {
namespace {

std::optional<Backend> from_file() {
  auto bytes = read_file(data_dir() / "backend.json");
  if (!bytes) return std::nullopt;
  auto v = parse_record(*bytes, {"url", "anon_key"});
  if (!v) return std::nullopt;
  Backend b;
  // Two shapes are accepted: an array of exactly two strings, url first, or an object holding both
  // names. Anything else falls back to the default.
  if (v->is_array()) {
    if (v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_string()) return std::nullopt;
    b.url = (*v)[0].get<std::string>();
    b.anon_key = (*v)[1].get<std::string>();
  } else if (v->is_object()) {
    auto u = v->find("url");
    auto k = v->find("anon_key");
    if (u == v->end() || k == v->end() || !u->is_string() || !k->is_string()) return std::nullopt;
    b.url = u->get<std::string>();
    b.anon_key = k->get<std::string>();
  } else {
    return std::nullopt;
  }
  // Both from the file or both from the default, never one of each.
  if (b.url.empty() || b.anon_key.empty()) return std::nullopt;
  return b;
}

}  // namespace

Backend trim_backend_url(Backend b) {
  while (!b.url.empty() && b.url.back() == '/') b.url.pop_back();
  return b;
}

Backend load_backend() {
  if (auto b = from_file()) return trim_backend_url(std::move(*b));
  return trim_backend_url(Backend{build::kBackendOrigin, build::kBackendAnonKey});
}

Backend require_backend() { return load_backend(); }

}  // namespace vrn::account
