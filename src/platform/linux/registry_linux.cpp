// The installed-programs registry read from a JSON hive file (see registry.h).
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "platform/registry.h"

namespace vrn::platform {

namespace {

using OJson = nlohmann::ordered_json;

// Answers registry lookups from a JSON document in which objects are keys and string members are
// values. RegistryKey::open parses the file anew on each call, walks to the node for the path and
// returns a key that points into that document. Subkeys opened from it share the document, so they
// keep seeing the same snapshot after the file changes.
fs::path hive_path() {
  auto v = env_var("VRN_REGISTRY_HIVE");
  if (v && !v->empty()) return fs::path(*v);
  return "/etc/varnotto/registry.json";
}

std::shared_ptr<const OJson> load_hive() {
  std::ifstream in(hive_path(), std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, malformed JSON yields a discarded value, which is treated like a
  // missing file.
  OJson doc = OJson::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  return std::make_shared<const OJson>(std::move(doc));
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, 'S' (83) to 's' (115); other bytes must match exactly.
    auto la = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    auto lb = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
    if (la != lb) return false;
  }
  return true;
}

// Finds a member whose name equals `path` or is a prefix of it at a "\" (so
// both nested and flat spellings work); returns the node reached and the
// rest of the path still to walk.
const OJson* descend(const OJson* node, std::string_view path) {
  while (!path.empty()) {
    if (!node->is_object()) return nullptr;
    const OJson* next = nullptr;
    std::string_view rest;
    size_t best = 0;
    for (auto it = node->begin(); it != node->end(); ++it) {
      if (!it->is_object()) continue;
      std::string_view key = it.key();
      // The longest match wins: for "Software\Foo\Bar", a member "Software\Foo" beats "Software"
      // and leaves "Bar". There is no backtracking to the shorter one. Starting best at 0 also
      // rejects an empty name, so each step shortens the path.
      if (key.size() > path.size() || key.size() <= best) continue;
      if (!same_name(key, path.substr(0, key.size()))) continue;
      // Keeps "Soft" from matching the start of "Software".
      if (key.size() < path.size() && path[key.size()] != '\\') continue;
      next = &*it;
      best = key.size();
      rest = key.size() < path.size() ? path.substr(key.size() + 1) : std::string_view();
    }
    if (!next) return nullptr;
    node = next;
    path = rest;
  }
  return node;
}

}  // namespace

std::optional<RegistryKey> RegistryKey::open(RegistryRoot root, std::string_view path) {
  auto doc = load_hive();
  if (!doc) return std::nullopt;
  std::string full = root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  if (!path.empty()) full += "\\" + std::string(path);
  const OJson* node = descend(doc.get(), full);
  if (!node || !node->is_object()) return std::nullopt;
  RegistryKey key;
  // The node is a raw pointer into the document, so the key must hold the document too.
  key.doc_ = doc;
  key.node_ = node;
  return key;
}

std::vector<std::string> RegistryKey::subkey_names() const {
  std::vector<std::string> out;
  const auto* node = static_cast<const OJson*>(node_);
  // A flat member is listed under its whole name, such as "Foo\Bar", which open_subkey accepts.
  for (auto it = node->begin(); it != node->end(); ++it)
    if (it->is_object()) out.push_back(it.key());
  return out;
}

std::optional<RegistryKey> RegistryKey::open_subkey(std::string_view name) const {
  const OJson* node = descend(static_cast<const OJson*>(node_), name);
  if (!node) return std::nullopt;
  RegistryKey key;
  key.doc_ = doc_;
  key.node_ = node;
  return key;
}

// Members that are not strings are skipped, so a number under this name reads as absent.
std::optional<std::string> RegistryKey::string_value(std::string_view name) const {
  const auto* node = static_cast<const OJson*>(node_);
  for (auto it = node->begin(); it != node->end(); ++it)
    if (it->is_string() && same_name(it.key(), name)) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace vrn::platform
