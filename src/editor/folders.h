#pragma once
// Where the editor finds its package, its engine, its models and its edits,
// and the table of models it downloads from the model hub.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrn::editor {

namespace fs = std::filesystem;

struct EditorModel {
  std::string_view id;
  std::string_view file;
  std::string_view what;  // the label the user sees
  uint64_t mb;            // display size in decimal megabytes
  std::string_view repo;  // repository on the hub
  bool whisper;           // owned by the speech-recognition owner, else the scoring one
};

inline constexpr std::array<EditorModel, 3> EDITOR_MODELS = {{
    {"turbo", "ggml-large-v3-turbo-q5_0.bin", "Transcrição (recomendada)", 574, "whisper.cpp", true},
    {"small", "ggml-small-q5_1.bin", "Transcrição leve (PC sem placa de vídeo)", 190, "whisper.cpp", true},
    {"llm", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "Notas das falas (escolhe os melhores trechos)", 2497,
     "Qwen3-4B-Instruct-2507-GGUF", false},
}};

// The table row with exactly this id.
const EditorModel* find_model(std::string_view id);
// <hub>/<owner>/<repository>/resolve/main/<file>. The hub is the build's
// setting; builds with test hooks let VRN_TEST_MODEL_HUB replace it when
// VRN_TEST_HOOKS=1.
std::string model_url(const EditorModel& m);

// The newest finished "cortilo" download, else VRN_EDITOR_PAYLOAD (set, not
// empty); none otherwise.
std::optional<fs::path> editor_package_dir();
struct EnginePath {
  bool ok = false;
  fs::path path;
  std::string error;
};
// <package>/edrender, or "Baixe o Editor primeiro (botão Baixar)." /
// "pacote do Editor incompleto: falta o edrender".
EnginePath engine_exe_path();
// VRN_EDITOR_MODELS (set, not empty), else <data dir>/editor/modelos.
fs::path editor_models_dir();
std::optional<fs::path> editor_model_path(std::string_view id);
// <data dir>/editor/projetos.
fs::path editor_projects_dir();

bool regular_file_exists(const fs::path& p);

}  // namespace vrn::editor
