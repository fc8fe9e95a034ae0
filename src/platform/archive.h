#pragma once
// Unpacking downloaded zip archives in-process.
#include <filesystem>
#include <optional>
#include <string>

namespace vrn::platform {

// Unpacks the zip `archive` into the existing folder `dest`; files already
// there are replaced. The whole archive is checked before anything is
// written: an entry with an absolute path, a drive letter or a ".." step, a
// link whose target leads outside `dest` (followed through the archive's own
// links and those already in `dest`), or an entry that is neither a file, a
// folder nor a link refuses it. Nothing is ever written through a link.
// Error: a description of the failure.
std::optional<std::string> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace vrn::platform
