#include "main/command.h"

namespace vrn {

std::string to_json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_json_text(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

const Json& Args::raw(std::string_view key) const { return v_.at(std::string(key)); }
const std::string& Args::str(std::string_view key) const { return raw(key).get_ref<const std::string&>(); }
std::optional<std::string> Args::opt_str(std::string_view key) const {
  const Json& v = raw(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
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
