#include "main/entry.h"

#include "main/app.h"
#include "main/helpers.h"

namespace vrn {

std::optional<std::vector<std::string>> elevated_args(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i)
    if (argv[i] == "--elevated-op") return std::vector<std::string>(argv.begin() + i + 1, argv.end());
  return std::nullopt;
}

std::vector<std::filesystem::path> setup_app() { return {dc_cache_dir(), product_dir("editor")}; }

}  // namespace vrn
