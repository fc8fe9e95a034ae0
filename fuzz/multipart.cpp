// Upload bodies in multipart/form-data: the "Content-Type" header on the first
// line, the body after it. The file part found must lie inside the body and
// end where the next boundary starts.
#include "fuzz.h"
#include "storage_util.h"

namespace gw = vrn::gw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = vrn::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n", 2);
  if (parts.size() < 2) return 0;
  std::string content_type(parts[0]);
  std::string_view body = parts[1];
  (void)gw::active_content_type(content_type);

  auto file = gw::parse_multipart(content_type, body);
  if (!file) return 0;
  FUZZ_CHECK(file->offset <= body.size() && file->length <= body.size() - file->offset);
  FUZZ_CHECK(body.substr(file->offset + file->length, 4) == "\r\n--");
  FUZZ_CHECK(file->offset >= 4 && body.substr(file->offset - 4, 4) == "\r\n\r\n");
  return 0;
}
