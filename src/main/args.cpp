/*
 * Writes JSON values as compact text and gives command bodies typed access to their arguments. A
 * string is looked up first among the views in texts_ and then in the JSON object v_, while the
 * other types come straight from v_. Reading a view through str or opt_str stores a whole copy in
 * whole_, the only member these const methods change, under its own mutex.
 */
#include "main/command.h"

namespace vrn {

std::string to_json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_json_text(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// Throws when the key is absent, so an optional argument must be present as null, not left out.
const Json& Args::raw(std::string_view key) const { return v_.at(std::string(key)); }

const std::string* Args::kept_text(std::string_view key) const {
  auto it = texts_.find(key);
  if (it == texts_.end()) return nullptr;
  std::lock_guard lock(whole_mu_);
  auto w = whole_.find(key);
  // Filled on first use. The pointer stays good after the lock is released because map nodes don't
  // move and nothing here erases them.
  if (w == whole_.end()) w = whole_.emplace(std::string(key), it->second.str()).first;
  return &w->second;
}

const std::string& Args::str(std::string_view key) const {
  if (const std::string* kept = kept_text(key)) return *kept;
  return raw(key).get_ref<const std::string&>();
}
std::optional<std::string> Args::opt_str(std::string_view key) const {
  if (const std::string* kept = kept_text(key)) return *kept;
  const Json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
TextArg Args::text(std::string_view key) const {
  auto it = texts_.find(key);
  if (it != texts_.end()) return it->second;
  // get_ref throws on null, so an argument that may be null has to be read with opt_text.
  return TextArg::plain(raw(key).get_ref<const std::string&>());
}
std::optional<TextArg> Args::opt_text(std::string_view key) const {
  auto it = texts_.find(key);
  if (it != texts_.end()) return it->second;
  const Json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return TextArg::plain(v.get_ref<const std::string&>());
}
std::vector<std::string> Args::strings(std::string_view key) const { return raw(key).get<std::vector<std::string>>(); }
int64_t Args::i64(std::string_view key) const { return raw(key).get<int64_t>(); }
uint64_t Args::u64(std::string_view key) const { return raw(key).get<uint64_t>(); }
double Args::num(std::string_view key) const { return raw(key).get<double>(); }
bool Args::boolean(std::string_view key) const { return raw(key).get<bool>(); }
std::optional<Json> Args::opt_json(std::string_view key) const {
  const Json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v;
}

}  // namespace vrn
