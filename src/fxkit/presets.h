#pragma once
// The effect tools' user presets: one JSON file per preset in the tool's
// presets folder, stored byte for byte as the page sent it. The native side
// only checks that a text is a preset of the tool and version, and turns the
// name into a file name.
#include <optional>
#include <string>
#include <vector>

#include "fxkit/runs.h"
#include "main/command.h"

namespace vrn {

struct PresetEntry {
  std::string name;  // the file name without ".json"
  std::string json;  // the file's whole text
};
// [{"name":..,"json":..},...]
std::string serialize_preset_entries(const std::vector<PresetEntry>& list);

// None, or "Arquivo não é um preset do <display>." (not one JSON object with
// the tool's "format") or "Preset de uma versão mais nova do <display>."
// ("version" not the integer 1).
std::optional<std::string> fx_preset_check(const ToolDescriptor& tool, const std::string& text);
// Trims Unicode white space, keeps letters and numbers of any script and
// " -_().", and wants 1 to 60 bytes that do not name a Windows device; else
// "Nome de preset inválido (use letras, números, espaço, - e _).".
FxResult<std::string> fx_preset_name(const std::string& raw);

FxResult<std::monostate> fx_preset_save(const ToolDescriptor& tool, const std::string& name, const std::string& json);
FxResult<std::monostate> fx_preset_delete(std::string_view slug, const std::string& name);
// Sorted by the names' full lower-case forms as bytes, stably; entries that
// cannot be read as UTF-8 text are left out.
std::vector<PresetEntry> fx_preset_list(std::string_view slug);
// Saves the chosen file's text under its "name" member (or its file name);
// answers that name as found, before the name rule.
FxResult<std::string> fx_preset_import(const ToolDescriptor& tool, const fs::path& file);

// The dialogs around import and export. Import: "Importar preset do
// <display>" with `filter_name` over "json" (none: cancelled). Export:
// "Exportar preset", "<name>.json", filter "Preset (JSON)"; false when
// cancelled.
FxResult<std::optional<std::string>> fx_preset_import_dialog(const ToolDescriptor& tool, const std::string& filter_name,
                                                             Dialogs& dialogs);
FxResult<bool> fx_preset_export(Dialogs& dialogs, const std::string& name, const std::string& json);

}  // namespace vrn
