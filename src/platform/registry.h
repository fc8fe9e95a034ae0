#pragma once
// Read-only access to the system's registry of installed programs. Linux has
// no registry: the keys come from an optional hive file, a JSON document.
//
// Hive file: the path in VRN_REGISTRY_HIVE when that variable is set and not
// empty, else /etc/varnotto/registry.json. Missing or unreadable: every key
// fails to open. Layout: the top-level object holds the roots by their
// Windows names ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"); inside a key an
// object member is a subkey and a string member a string value. Subkeys are
// enumerated in file order; key and value names match without regard to ASCII
// case, as on Windows. Example:
//
//   {"HKEY_LOCAL_MACHINE": {"SOFTWARE": {"Microsoft": {"Windows": {
//     "CurrentVersion": {"Uninstall": {
//       "{GUID}": {"DisplayName": "DaVinci Resolve Studio", "DisplayVersion": "19.1"}}}}}}}}
//
// A key path may also be written flat in one member name with backslashes
// ("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall": {...}).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrn::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

class RegistryKey {
 public:
  // Opens `path` (components separated by "\") for reading; none when it
  // cannot be opened.
  static std::optional<RegistryKey> open(RegistryRoot root, std::string_view path);
  // Names of the direct subkeys, in enumeration order.
  std::vector<std::string> subkey_names() const;
  std::optional<RegistryKey> open_subkey(std::string_view name) const;
  // A string value; none when missing or not a string.
  std::optional<std::string> string_value(std::string_view name) const;

 private:
  std::shared_ptr<const void> doc_;  // keeps the loaded hive alive
  const void* node_ = nullptr;
};

}  // namespace vrn::platform
