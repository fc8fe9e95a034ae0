// Object and bucket names of the gateway's object store, and the UTF-8 reader
// its names (and e-mail addresses and passwords) are counted with, against
// the launcher's own UTF-8 reader: the backend keeps a copy of its own, and
// the two must agree on every byte string.
#include "fuzz.h"
#include "platform/platform.h"
#include "storage_util.h"
#include "util.h"

namespace gw = vrn::gw;

namespace {
bool url_safe(std::string_view s, bool slash) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (slash && c == '/');
    if (plain) continue;
    auto hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
    if (c != '%' || i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);

  long length = gw::utf8_length(name);
  bool valid = vrn::platform::is_valid_utf8(name);
  FUZZ_CHECK((length >= 0) == valid);
  if (valid) {
    long counted = 0;
    for (size_t i = 0; i < name.size(); ++counted) {
      size_t n = vrn::platform::utf8_sequence_at(name, i);
      FUZZ_CHECK(n > 0);
      i += n;
    }
    FUZZ_CHECK(counted == length);
  }

  if (gw::valid_object_name(name)) {
    FUZZ_CHECK(valid && !name.empty() && name.size() <= 1024);
    for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '\\');
    for (const auto& part : gw::split(name, '/')) FUZZ_CHECK(!part.empty() && part != "." && part != "..");
  }
  if (gw::valid_bucket_id(name)) {
    FUZZ_CHECK(!name.empty() && name.size() <= 63 && name[0] != '-' && name[0] != '_');
    for (char c : name) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }

  FUZZ_CHECK(url_safe(gw::url_encode_path(name), true));
  FUZZ_CHECK(url_safe(gw::url_encode_component(name), false));
  return 0;
}
