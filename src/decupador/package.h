#pragma once
// What every decupador command stands on: where the package and its analyser
// are, the analysis cache and the content key that names a clip's files in
// it, and the process-wide cancel flag and list of running analysers.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/command.h"
#include "platform/process.h"

namespace vrn::dc {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoPackage = "Baixe o Rivivuzev primeiro (botão Baixar).";
inline constexpr std::string_view kNoAnalyser = "pacote do Rivivuzev incompleto: falta o analisador";

// The newest finished download of "decupador", else the folder named by
// VRN_DECUPADOR_PAYLOAD (used whether it exists or not), else none.
std::optional<fs::path> package_dir();
// The analyser in the package; none with `error` set to one of the two
// texts above.
std::optional<fs::path> analyzer_path(std::string* error);

// "<size>:<seconds since 1970>" of a file, through links; "0:0" when its
// metadata cannot be read. Reads no content.
std::string file_fingerprint(const fs::path& path);
// 24 lower-case hex digits: the first 12 bytes of SHA-256 over the clip path
// as given, the clip's fingerprint, the step as 8 little-endian bytes, and the
// fingerprints of the analyser and of scene.bin beside it.
std::string cache_key(std::string_view clip, uint64_t step, const fs::path& analyser);
// A whole file, or the system's reason it cannot be read.
bool read_bytes(const fs::path& path, std::string& bytes, std::string& error);
// A file's bytes in standard base64; none when it cannot be read.
std::optional<std::string> read_file_base64(const fs::path& path);

// Set by dc_cancel, cleared when a run starts; a run's workers read it.
extern std::atomic<bool> DECUPADOR_CANCEL;

struct RunningAnalyser {
  uint32_t pid = 0;
  std::shared_ptr<platform::Child> child;  // killed through here; its output stays with its worker
};
// Held only to add, kill or remove entries, never while waiting or reading.
struct AnalyserList {
  std::mutex mu;
  std::vector<RunningAnalyser> entries;
};
extern AnalyserList DECUPADOR_CHILDREN;

// dc_state's value: {"downloaded": "" | the package's version}.
OJson state();
// "Rivivuzev <version> pronto." or the download's error. The command takes
// the package "decupador"; tests publish the same package under a name of
// their own, so no other test sees the release.
Outcome download(std::string_view slug = "decupador");
// Removes everything in the cache folder: "<n> arquivos de análise apagados."
Outcome clear_cache();
// Sets the flag and kills every listed analyser; waits for none.
void cancel();

}  // namespace vrn::dc
