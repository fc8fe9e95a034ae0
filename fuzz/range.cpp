// "Range" headers, as both the asset protocol and the gateway's object store
// read them. The first eight input bytes give the file's size; the rest is the
// header.
#include <cstring>

#include "fuzz.h"
#include "shell/asset_scope.h"
#include "storage_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  // Mostly small files, where the edges are.
  if (data[7] < 0xF0) file_size %= 4096;
  std::string header(reinterpret_cast<const char*>(data) + 8, size - 8);

  vrn::shell::ByteRange a;
  auto ka = vrn::shell::parse_range(header, file_size, a);
  if (ka == vrn::shell::RangeResult::Partial) FUZZ_CHECK(a.first <= a.last && a.last < file_size);

  auto b = vrn::gw::parse_range(header, file_size);
  if (b.kind == vrn::gw::ByteRange::partial) FUZZ_CHECK(b.start <= b.end && b.end < file_size);
  if (b.kind == vrn::gw::ByteRange::unsatisfiable) FUZZ_CHECK(file_size == 0 || header.find("bytes=") != std::string::npos);

  // Either may answer with the whole file where the other would not (both
  // are allowed to ignore a header), but where both read it they agree.
  if (ka != vrn::shell::RangeResult::Whole && b.kind != vrn::gw::ByteRange::whole) {
    FUZZ_CHECK((ka == vrn::shell::RangeResult::Partial) == (b.kind == vrn::gw::ByteRange::partial));
    if (b.kind == vrn::gw::ByteRange::partial) FUZZ_CHECK(a.first == b.start && a.last == b.end);
  }
  return 0;
}
