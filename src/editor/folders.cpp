/*
 * Works out each location anew on every call, from a product folder or an environment variable,
 * and stores no result here. engine_exe_path builds on editor_package_dir, and editor_model_path
 * joins find_model with editor_models_dir.
 */
#include "editor/folders.h"

#include "main/build_settings.h"
#include "main/helpers.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn::editor {

const EditorModel* find_model(std::string_view id) {
  // The pointer leads into the constant table, so it stays valid for the whole run and nobody
  // frees it.
  for (const auto& m : EDITOR_MODELS)
    if (m.id == id) return &m;
  return nullptr;
}

namespace {
std::string hub_origin() {
#ifdef VRN_EDITOR_TEST_HOOKS
  // Only builds with test hooks compile this, and only VRN_TEST_HOOKS=1 opens it.
  if (platform::env_var("VRN_TEST_HOOKS").value_or("") == "1") {
    if (auto v = platform::env_var("VRN_TEST_MODEL_HUB"); v && !v->empty()) return *v;
  }
#endif
  return build::kModelHubOrigin;
}
}  // namespace

std::string model_url(const EditorModel& m) {
  std::string hub = hub_origin();
  while (!hub.empty() && hub.back() == '/') hub.pop_back();
  const char* owner = m.whisper ? build::kModelHubWhisperOwner : build::kModelHubLlmOwner;
  return hub + "/" + owner + "/" + std::string(m.repo) + "/resolve/main/" + std::string(m.file);
}

std::optional<fs::path> editor_package_dir() {
  if (auto p = newest_download("cortilo")) return p;
  if (auto v = platform::env_var("VRN_EDITOR_PAYLOAD"); v && !v->empty()) return fs::path(*v);
  return std::nullopt;
}

EnginePath engine_exe_path() {
  auto dir = editor_package_dir();
  if (!dir) return {false, {}, "Baixe o Editor primeiro (botão Baixar)."};
  fs::path exe = *dir / ("edrender" + std::string(platform::exe_suffix()));
  std::error_code ec;
  // Looks at the entry itself without following a link; an error while looking counts as missing.
  if (!fs::exists(fs::symlink_status(exe, ec))) return {false, {}, "pacote do Editor incompleto: falta o edrender"};
  return {true, exe, {}};
}

fs::path editor_models_dir() {
  if (auto v = platform::env_var("VRN_EDITOR_MODELS"); v && !v->empty()) return fs::path(*v);
  return product_dir("editor") / "modelos";
}

std::optional<fs::path> editor_model_path(std::string_view id) {
  const EditorModel* m = find_model(id);
  // Only an unknown id gives none; a known one gives its path whether or not the file is there.
  if (!m) return std::nullopt;
  return editor_models_dir() / std::string(m->file);
}

fs::path editor_projects_dir() { return product_dir("editor") / "projetos"; }

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  // Follows links; a missing file or a failed lookup gives false.
  return fs::is_regular_file(p, ec);
}

}  // namespace vrn::editor
