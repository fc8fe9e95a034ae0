/*
 * Stores each tool's presets as JSON files in its own folder and moves them in and out through
 * file dialogs. A save checks the text, turns the name into a file name, looks for an entry that
 * differs only in case, and writes atomically; an import reads a file and then takes that same
 * path. List and delete work on the folder as it stands, with no cache, so files placed there by
 * hand count as well. Export writes the page's text to the chosen file without the preset check.
 */
#include "fxkit/presets.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "live/text.h"
#include "main/helpers.h"
#include "ops/paths.h"
#include "platform/platform.h"

namespace vrn {

namespace {

const char* kNameMessage = "Nome de preset inválido (use letras, números, espaço, - e _).";

// Digits are not alphabetic in Unicode, so the number categories are asked for separately; "²"
// passes as an other number. Separators such as "/", "\" and ":" fail each test, which keeps a
// cleaned name inside its folder.
bool kept(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_' || c == '(' || c == ')' || c == '.') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t gc = u_charType(c);
  return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any case, as Windows reads a
// name: trailing spaces and dots do not count.
bool windows_device(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.remove_suffix(1);
  // Folding ASCII is enough, since the device names are ASCII. "com1. " becomes "COM1" and
  // matches; "COM0" and "COM10" do not.
  std::string up;
  for (char c : name) up += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

// The entry of the folder that `file` names when file names ignore case:
// `file` itself when it is there (on Linux "Foo.json" and "foo.json" can
// both be), else the first entry listed that differs only in case, else
// `file`.
fs::path entry_ignoring_case(const fs::path& folder, const std::string& file) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as an entry.
  if (::lstat((folder / file).c_str(), &st) == 0) return folder / file;
  const std::string want = live::lower(file);
  std::error_code ec;
  // A missing folder or a read error ends the search, and the caller gets the plain path.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (platform::is_valid_utf8(name) && live::lower(name) == want) return it->path();
  }
  return folder / file;
}

}  // namespace

std::string serialize_preset_entries(const std::vector<PresetEntry>& list) {
  OJson out = OJson::array();
  for (const auto& e : list) {
    OJson o;
    o["name"] = e.name;
    // The preset goes in as a JSON string, not as a nested object, so the page gets back the exact
    // text that was stored.
    o["json"] = e.json;
    out.push_back(std::move(o));
  }
  return to_json_text(out);
}

std::optional<std::string> fx_preset_check(const ToolDescriptor& tool, const std::string& text) {
  const std::string display(tool.display_name);
  const std::string not_preset = "Arquivo não é um preset do " + display + ".";
  // One JSON value and white space around it; a byte-order mark is neither.
  if (text.starts_with("\xEF\xBB\xBF")) return not_preset;
  // With `false` a syntax error gives a discarded value instead of an exception.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return not_preset;
  auto f = v.find("format");
  // Checked before the version, so another tool's preset is called foreign and not newer.
  if (f == v.end() || !f->is_string() || f->get<std::string>() != tool.preset_format) return not_preset;
  auto ver = v.find("version");
  // The parser stores a plain 1 as unsigned; the signed test covers the other integer form. 1.0,
  // "1" and a missing version do not pass.
  const bool one = ver != v.end() && ((ver->is_number_integer() && ver->get<int64_t>() == 1) ||
                                      (ver->is_number_unsigned() && ver->get<uint64_t>() == 1));
  if (!one) return "Preset de uma versão mais nova do " + display + ".";
  return std::nullopt;
}

// "  Glitch/01* " is trimmed and loses "/" and "*", giving "Glitch01". The limit of 60 counts
// bytes, so "é" uses two.
FxResult<std::string> fx_preset_name(const std::string& raw) {
  using R = FxResult<std::string>;
  const std::string trimmed = live::trim_ws(raw);
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
  const int32_t n = static_cast<int32_t>(trimmed.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the whole character and gives a negative c for malformed bytes, which are
    // dropped; good characters are copied as their original bytes.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && kept(c)) out.append(trimmed, size_t(start), size_t(i - start));
  }
  // Tested after the filter, because dropping characters can empty a name or form a device name:
  // "C*ON" becomes "CON".
  if (out.empty() || out.size() > 60 || windows_device(out)) return R::fail(kNameMessage);
  return R::ok(out);
}

// Success does not return the cleaned name, so the spelling on disk shows only in the next list.
FxResult<std::monostate> fx_preset_save(const ToolDescriptor& tool, const std::string& name, const std::string& json) {
  using R = FxResult<std::monostate>;
  if (auto bad = fx_preset_check(tool, json)) return R::fail(*bad);
  const fs::path folder = fx_presets_dir(tool.slug);
  auto clean = fx_preset_name(name);
  if (!clean) return R::fail(clean.error());
  // A preset whose name differs only in case is the same file, as on
  // Windows: it is replaced and keeps its spelling. Written through a
  // sibling, so a failed write leaves the old preset whole.
  if (auto err = write_file_atomic(entry_ignoring_case(folder, clean.value() + ".json"), json)) return R::fail(*err);
  return R::ok({});
}

FxResult<std::monostate> fx_preset_delete(std::string_view slug, const std::string& name) {
  using R = FxResult<std::monostate>;
  const fs::path folder = fx_presets_dir(slug);
  // A file placed by hand under a name the rule would change is listed under
  // that name; deleting it addresses it as listed, never another preset.
  fs::path target;
  // The raw name is used as a path only when it stays one entry of the folder. A NUL is refused
  // because the system calls would end the path there.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos;
  if (plain) {
    fs::path as_given = entry_ignoring_case(folder, name + ".json");
    struct stat st;
    // entry_ignoring_case returns a path even when nothing matches, so existence is tested here
    // before the raw name is accepted.
    if (::lstat(as_given.c_str(), &st) == 0) target = as_given;
  }
  // Lets a preset be deleted by the name it was saved with: "Glitch/01" is not plain, is cleaned
  // to "Glitch01" and finds that file.
  if (target.empty()) {
    auto clean = fx_preset_name(name);
    if (!clean) return R::fail(clean.error());
    target = entry_ignoring_case(folder, clean.value() + ".json");
  }
  // The error text is taken straight after unlink, before another call can change errno. A preset
  // that does not exist fails here too.
  if (::unlink(target.c_str()) != 0) return R::fail(platform::last_os_error_text());
  return R::ok({});
}

std::vector<PresetEntry> fx_preset_list(std::string_view slug) {
  const fs::path folder = fx_presets_dir(slug);
  std::vector<PresetEntry> out;
  std::error_code ec;
  // A missing folder gives an empty list; an error midway keeps what was read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    auto ext = path_extension(file);
    if (!ext || *ext != "json") continue;
    auto text = fx_read_file(it->path());
    if (!text || !platform::is_valid_utf8(text.value())) continue;
    // Cuts the five bytes of ".json": "Glitch01.json" has 13, so the first 8 remain.
    out.push_back({live::utf8_lossy(file.substr(0, file.size() - 5)), std::move(text.value())});
  }
  // Lower-case keys are computed once and sorted with their indexes, so the preset texts are not
  // moved about. "beta", "Alpha" give ("beta", 0), ("alpha", 1), which sort to 1, 0. Each index
  // occurs once, so moving the entries out afterwards is sound.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(live::lower(out[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PresetEntry> sorted;
  for (auto& [k, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

FxResult<std::string> fx_preset_import(const ToolDescriptor& tool, const fs::path& file) {
  using R = FxResult<std::string>;
  auto text = fx_read_file(file);
  if (!text) return R::fail(text.error());
  // Tested ahead of the preset check to give its own message; the list would leave such a file
  // out.
  if (!platform::is_valid_utf8(text.value())) return R::fail("o arquivo não é texto UTF-8 válido");
  if (auto bad = fx_preset_check(tool, text.value())) return R::fail(*bad);
  std::string name = file.stem().string();
  // fx_preset_check has already parsed this text as an object, so this parse succeeds and find()
  // is valid. A missing, non-string or blank "name" leaves the file's stem in use.
  Json v = Json::parse(text.value(), nullptr, false);
  if (auto it = v.find("name"); it != v.end() && it->is_string() && !live::trim_ws(it->get<std::string>()).empty())
    name = it->get<std::string>();
  auto saved = fx_preset_save(tool, name, text.value());
  if (!saved) return R::fail(saved.error());
  return R::ok(name);
}

FxResult<std::optional<std::string>> fx_preset_import_dialog(const ToolDescriptor& tool, const std::string& filter_name,
                                                             Dialogs& dialogs) {
  using R = FxResult<std::optional<std::string>>;
  auto file = dialogs.open_file("Importar preset do " + std::string(tool.display_name), {{filter_name, {"json"}}});
  // Cancelling is a success without a name, kept apart from a failed import.
  if (!file || file->empty()) return R::ok(std::nullopt);
  auto name = fx_preset_import(tool, *file);
  if (!name) return R::fail(name.error());
  return R::ok(name.value());
}

FxResult<bool> fx_preset_export(Dialogs& dialogs, const std::string& name, const std::string& json) {
  using R = FxResult<bool>;
  // `name` is only a suggestion for the dialog, so it skips the preset name rule; the user's
  // choice decides the path.
  auto file = dialogs.save_file("Exportar preset", {{"Preset (JSON)", {"json"}}}, name + ".json");
  if (!file || file->empty()) return R::ok(false);
  if (auto err = write_file_atomic(*file, json)) return R::fail(*err);
  return R::ok(true);
}

}  // namespace vrn
