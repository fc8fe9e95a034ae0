#pragma once
// What the fuzz targets share: the entry point libFuzzer (or the corpus
// driver) calls, a check that stops the run on a broken invariant, and small
// helpers to cut one input into the several texts a reader takes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vrn::fuzz {

[[noreturn]] void fail(const char* what, const char* file, int line);

// Cuts `data` at each `sep`; at most `max` pieces (the last keeps the rest).
std::vector<std::string_view> split(std::string_view data, std::string_view sep, size_t max);

// How deep a JSON text nests: the most brackets open at once, outside
// strings, as a reader meets them (counted on the text, so a reader that
// refuses nothing cannot hide its depth).
size_t json_nesting(std::string_view text);

// A folder of this process's own under the temporary folder, removed when
// the process ends normally.
const std::filesystem::path& scratch();

// Writes `bytes` to `path`, replacing it.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vrn::fuzz

#define FUZZ_CHECK(cond)                                             \
  do {                                                               \
    if (!(cond)) ::vrn::fuzz::fail(#cond, __FILE__, __LINE__);       \
  } while (0)
