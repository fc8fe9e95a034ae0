#pragma once
// The six tools built around a renderer program from a downloaded package
// (the five effects and the stabilizer): one constant record each, and the
// folder rules that follow from it. The kit's operations take a record and
// never name a tool themselves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrn {

namespace fs = std::filesystem;

struct ToolDescriptor {
  std::string_view slug;           // catalogue key: download name, downloads/<slug>, product folder
  std::string_view display_name;   // the tool's name in every message and dialog title
  std::string_view folder_name;    // product folder and stem of <folder_name>.aex / .ofx
  std::string_view renderer_stem;  // the renderer program's file stem in the package
  std::string_view preset_format;  // the "format" member preset or parameter files carry
  std::string_view payload_env;    // variable naming a package folder when none is downloaded
  bool has_ae_plugin;              // false: no .aex is checked, installed or removed
};

inline constexpr ToolDescriptor STRIAMO{"striamo",     "Vodiduze",           "Striamo",
                                        "crrender",    "ovl-striamo-preset", "VRN_STRIAMO_PAYLOAD",
                                        true};
inline constexpr ToolDescriptor GLOMARA{"glomara",     "Dari",               "Glomara",
                                        "gmrender",    "ovl-glomara-preset", "VRN_GLOMARA_PAYLOAD",
                                        true};
inline constexpr ToolDescriptor TESSARO{"tessaro",     "Zevodorod",          "Tessaro",
                                        "tsrender",    "ovl-tessaro-preset", "VRN_TESSARO_PAYLOAD",
                                        true};
inline constexpr ToolDescriptor KINETTO{"kinetto",     "Dururo Vuv",         "Kinetto",
                                        "knrender",    "ovl-kinetto-preset", "VRN_KINETTO_PAYLOAD",
                                        true};
inline constexpr ToolDescriptor DATAMOSH{"datamosh",    "Vorideze",            "Vorideze",
                                         "dmrender",    "ovl-datamosh-preset", "VRN_DATAMOSH_PAYLOAD",
                                         true};
inline constexpr ToolDescriptor STABILIZER{"stabilizer", "Zarazeradu",            "Zarazeradu",
                                           "szrender",   "ovl-stabilizer-params", "VRN_STABILIZER_PAYLOAD",
                                           false};

// The five effect tools by command prefix ("dm", "kn", "ts", "gm", "cr").
struct EffectTool {
  std::string_view prefix;
  const ToolDescriptor* tool;
  std::string_view progress_event;  // "<prefix>-progress"
  std::string_view import_filter;   // the preset import dialog's filter name
};
inline constexpr EffectTool EFFECT_TOOLS[] = {
    {"dm", &DATAMOSH, "dm-progress", "Preset (JSON)"},
    {"kn", &KINETTO, "kn-progress", "Preset do Dururo Vuv"},
    {"ts", &TESSARO, "ts-progress", "Preset do Zevodorod"},
    {"gm", &GLOMARA, "gm-progress", "Preset do Dari"},
    {"cr", &STRIAMO, "cr-progress", "Preset do Vodiduze"},
};

// The package folder: the newest finished download of the slug, else the
// folder the payload variable names (unset, not text or empty: none). Read
// afresh on every call; the override's existence is not tested here.
std::optional<fs::path> fx_package_dir(const ToolDescriptor& tool);

// <package>/<renderer_stem> plus the platform's executable suffix.
fs::path fx_renderer_path(const ToolDescriptor& tool, const fs::path& package);

// The renderer's path when the package holds an entry of that name, else
// false with `error` set to "Baixe o <display_name> primeiro (botão
// Instalar)." or "pacote do <display_name> incompleto: falta o renderizador".
std::optional<fs::path> fx_check_package(const ToolDescriptor& tool, std::string* error);

// <product folder>/work and <product folder>/presets, created (with parents)
// on every call; a failure to create is left for the next file operation to
// report.
fs::path fx_work_dir(std::string_view slug);
fs::path fx_presets_dir(std::string_view slug);

}  // namespace vrn
