#pragma once
// The launcher's self-update: release manifests from the configured
// endpoints, the download of the release file, its minisign signature and the
// hand-over to the new program.
//
// On Linux the release file is the new launcher itself: one self-contained
// executable (the AppImage the release process builds). "Installing" writes
// it beside the running program ($APPIMAGE when the launcher runs as an
// AppImage, else the executable's own path), gives it mode 0755, renames it
// over the running program, starts it and ends this process with code 0. No
// question is asked, so the "passive" install mode needs nothing more here. A
// program in a folder the user cannot write (a system package) cannot update
// itself; the install then fails with the system's text and nothing changes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/command.h"

namespace vrn::update {

namespace fs = std::filesystem;

// Everything the updater depends on. `default_options()` fills it from the
// build's configuration; tests build their own to reach loopback servers and
// to keep the test process alive at the end of an install.
//
// Page tests of a build with test hooks (VRN_TEST_HOOKS, never a Release
// build) run the real window with VRN_TEST_HOOKS=1 and may set:
//   VRN_TEST_UPDATE_ENDPOINTS     manifest addresses, separated by spaces
//   VRN_TEST_UPDATE_PUBKEY        the public key to check releases with
//   VRN_TEST_UPDATE_INSTALL_PATH  the program file an install replaces
struct Options {
  std::vector<std::string> endpoints;  // manifest addresses, asked in order
  std::string pubkey;                  // minisign public key (see minisign.h)
  std::string install_mode = "passive";
  std::string current_version;  // the running launcher's version
  std::string target;           // key in the manifest's "platforms" object
  fs::path install_path;        // empty: the running program
  std::function<void()> stop_render;         // stops a running effect render
  std::function<void(int)> exit_process;     // ends the process
};

Options default_options();

// "linux-x86_64", "linux-aarch64", ...: the platforms key of this build.
std::string platform_target();

// One release as the manifest describes it.
struct Release {
  std::string version;
  std::string current;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// Reads a manifest. Answers the release or, in `error`, why it is invalid.
std::optional<Release> parse_manifest(std::string_view body, std::string_view target, std::string* error);

class Updater {
 public:
  // Fails with a text when the configuration cannot work: no endpoint, an
  // address that is neither HTTPS nor loopback, an unknown install mode, or a
  // public key that cannot be read.
  static std::optional<Updater> setup(Options options, std::string* error);

  struct Check {
    bool ok = false;
    std::optional<Release> release;  // none: no newer release
    std::string error;
  };
  // Asks the endpoints in order. 204 from an endpoint means "no update" and
  // ends the search; a failure or an invalid manifest moves on to the next
  // endpoint; only when all fail is the check a failure.
  Check check() const;

  // Fetches the release file into `out`. `on_chunk(length, announced)` runs
  // once per received chunk (announced: the Content-Length, 0 without one).
  std::optional<std::string> download(const Release& release,
                                      const std::function<void(uint64_t, uint64_t)>& on_chunk,
                                      std::vector<uint8_t>& out) const;

  // Checks the release's signature over the whole file.
  std::optional<std::string> verify(const Release& release, std::span<const uint8_t> file) const;

  // Puts the verified file in place, starts it and ends the process through
  // `exit_process`. Answers only on failure (or when the exit hook returns).
  std::optional<std::string> install(std::span<const uint8_t> file) const;

  const Options& options() const { return opts_; }

 private:
  explicit Updater(Options o) : opts_(std::move(o)) {}
  Options opts_;
};

// The two commands, over the given options.
std::vector<CommandDef> make_commands(Options options);

}  // namespace vrn::update

namespace vrn {
// Stops a running effect render. The effect kit provides it; until then the
// self-update links a stand-in that does nothing.
void fx_cancel_render();
}  // namespace vrn
