/*
 * Works out from one ToolDescriptor where the tool's renderer and its own folders lie.
 * fx_check_package ties the lookups together: package folder, then the renderer's path inside it,
 * then a stat of that path, with a separate message for a missing package and an incomplete one.
 */
#include "fxkit/tools.h"

#include <sys/stat.h>

#include "main/helpers.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn {

std::optional<fs::path> fx_package_dir(const ToolDescriptor& tool) {
  if (auto downloaded = newest_download(tool.slug)) return downloaded;
  // The string copy supplies the terminating null that a string_view does not promise.
  auto override_dir = platform::env_var(std::string(tool.payload_env).c_str());
  if (!override_dir || override_dir->empty()) return std::nullopt;
  return fs::path(*override_dir);
}

fs::path fx_renderer_path(const ToolDescriptor& tool, const fs::path& package) {
  return package / (std::string(tool.renderer_stem) + std::string(platform::exe_suffix()));
}

// `error` must not be null; it is written on failure and left alone on success.
std::optional<fs::path> fx_check_package(const ToolDescriptor& tool, std::string* error) {
  auto package = fx_package_dir(tool);
  if (!package) {
    *error = "Baixe o " + std::string(tool.display_name) + " primeiro (botão Instalar).";
    return std::nullopt;
  }
  fs::path renderer = fx_renderer_path(tool, *package);
  // Any entry whose metadata can be read passes (a link is followed).
  struct stat st;
  if (::stat(renderer.c_str(), &st) != 0) {
    *error = "pacote do " + std::string(tool.display_name) + " incompleto: falta o renderizador";
    return std::nullopt;
  }
  return renderer;
}

namespace {
fs::path tool_subdir(std::string_view slug, const char* name) {
  fs::path p = product_dir(slug) / name;
  std::error_code ec;
  // With an error_code a failure does not throw, and a folder that already exists is no failure,
  // so repeated calls are fine.
  fs::create_directories(p, ec);
  return p;
}
}  // namespace

fs::path fx_work_dir(std::string_view slug) { return tool_subdir(slug, "work"); }
fs::path fx_presets_dir(std::string_view slug) { return tool_subdir(slug, "presets"); }

}  // namespace vrn
