#pragma once
// Tool packages: the backend's "download" operation names the files of a
// product's current release; each file is fetched, checked by length and
// SHA-256, gathered in a "partial" twin of the version folder
// (<data dir>/downloads/<slug>/<version>), swapped into place, checked again
// where it lies, and the ".zip" files among them unpacked into the folder.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/backend.h"
#include "account/http.h"

namespace vrn {

namespace fs = std::filesystem;

struct DownloadedPackage {
  std::string version;  // exactly as the backend gave it
  fs::path folder;      // the version folder
};
using PackageResult = account::Expected<DownloadedPackage, std::string>;

// Blocking; fetches every file again on every call. Only one download of a
// slug runs at a time in the process (a second one waits for the first).
// Error: the backend's message, or one of the package texts ("versão
// inválida", "<name> chegou corrompido (verificação SHA-256 falhou); tente de
// novo", "<name> foi alterado depois do download", "não foi possível extrair
// <name>", ...).
PackageResult download_package(const account::Backend& backend, const fs::path& session_path, std::string_view slug);

// Everything after the backend's answer, for a reply already in hand.
PackageResult install_release(const nlohmann::ordered_json& release, std::string_view slug);

// The folder a version would take under downloads/<slug>, and its twin.
fs::path partial_twin(const fs::path& version_folder);

}  // namespace vrn
