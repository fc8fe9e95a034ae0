// Release manifests as the update endpoints serve them, read for this
// platform's key.
#include "fuzz.h"
#include "main/strict_json.h"
#include "update/updater.h"
#include "update/version.h"

namespace up = vrn::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string target = up::platform_target();
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto r = up::parse_manifest(body, target, &error);
  if (!r) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  // Only a whole, strict JSON object is a manifest, and the offer holds its
  // texts as they were.
  auto doc = vrn::parse_strict_json(body);
  FUZZ_CHECK(doc && doc->is_object());
  FUZZ_CHECK(up::parse_version(r->version).has_value());
  FUZZ_CHECK(!r->version.empty() && r->version[0] != 'v' && r->version[0] != 'V');
  const std::string& given = (*doc)["version"].get_ref<const std::string&>();
  FUZZ_CHECK(given == r->version || given.substr(1) == r->version);
  const nlohmann::json& where = doc->contains("platforms") ? (*doc)["platforms"][target] : *doc;
  FUZZ_CHECK(where["url"] == r->url && where["signature"] == r->signature);
  return 0;
}
