// The whole `install` command: a signed-in user, a "zeze-rera" release
// published on a backend instance of this test's own, the download, the
// unpacking and the copies into a fake After Effects and DaVinci Resolve.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "live_fixture.h"
#include "main/command.h"
#include "ops/fileops.h"
#include "ops/hosts.h"
#include "platform/process.h"

namespace vrn::live {
namespace {

using testing::LiveFolders;
namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs backend/ctl; the exit code, with what it wrote on standard error.
int run_ctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{VRN_BACKEND_CTL};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts;
  opts.env = {{"VRN_GATEWAY_BIN", VRN_GATEWAY_BIN}};
  std::string err;
  auto child = platform::spawn(argv, opts, &err);
  if (!child) {
    *output = err;
    return -1;
  }
  *output = child->read_all();
  int rc = child->wait();
  *output += child->stderr_text();
  return rc;
}

bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A private backend: publishing into the shared fixture would change what
// every other test's "download" finds.
class OwnBackend {
 public:
  OwnBackend() {
    // The database runs as its own system user when we are root: it must be
    // able to reach the state folder, or it would live elsewhere for good.
    ::chmod(dir_.path().c_str(), 0711);
    // ctl binds the port only once the database is set up, tens of seconds
    // on a loaded machine, and a port free when chosen may be another
    // program's by then: the start goes again on the next free one (the
    // database is set up by then). The ports lie below the kernel's
    // ephemeral ones, which any outgoing connection may take.
    const int base = static_cast<int>(::getpid() % 1000);
    std::string out;
    for (int tried = 0, next = 0; tried < 5 && !started_; ++tried) {
      port_ = 0;
      for (int i = 0; i < 50 && port_ == 0; ++i, ++next)
        if (int p = 23000 + (base + next) % 1000; port_free(p)) port_ = p;
      out.clear();
      started_ = run_ctl({"start", state().string(), std::to_string(port_)}, &out) == 0;
      if (!started_ && out.find("is taken by another program") == std::string::npos) break;
    }
    EXPECT_TRUE(started_) << out;
    if (started_) env_ = test::read_env_file(state() / "env");
  }
  ~OwnBackend() {
    std::string out;
    EXPECT_EQ(run_ctl({"stop", state().string()}, &out), 0) << out;
  }
  bool started() const { return started_; }
  fs::path state() const { return dir_ / "b"; }
  std::string url() { return env_["VRN_BACKEND_URL"]; }
  std::string anon_key() { return env_["VRN_BACKEND_ANON_KEY"]; }
  bool publish(const std::string& version, const fs::path& file) {
    std::string out;
    int rc = run_ctl({"publish", state().string(), "zeze-rera", version, "linux", file.string()}, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
  }

 private:
  test::TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

// Content that a text-mode or truncating copy would not survive: every byte
// value, NULs and CR/LF pairs included.
std::string binary_content(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  s.replace(0, 4, std::string("MZ\r\n"));
  return s;
}

void write_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

TEST(live_download_install, a_published_release_is_downloaded_and_installed_byte_for_byte) {
  OwnBackend backend;
  ASSERT_TRUE(backend.started());

  LiveFolders f;
  test::EnvGuard temp("TEMP", (f.root() / "temp").string());
  test::EnvGuard hive("VRN_REGISTRY_HIVE", (f.root() / "registry.json").string());
  fs::create_directories(f.root() / "temp");
  set_elevated_executable_for_testing(VRN_BINARY);

  // The machine: two After Effects (only 2025 has a user panel folder) and
  // DaVinci Resolve with a script left by an older installation.
  const fs::path pf = f.root() / "pf";
  const fs::path ae24 = pf / "Adobe/Adobe After Effects 2024";
  const fs::path ae25 = pf / "Adobe/Adobe After Effects 2025";
  test::write_text(ae24 / "Support Files/AfterFX.exe", "");
  test::write_text(ae25 / "Support Files/AfterFX.exe", "");
  fs::create_directories(f.root() / "roaming/Adobe/After Effects/25.1");
  test::write_text(pf / "Blackmagic Design/DaVinci Resolve/Resolve.exe", "");
  const fs::path lua =
      f.root() / "roaming/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility/OVL Zeze Rera.lua";
  test::write_text(lua, "-- old script");

  // The release: one archive with the plug-ins, the panel, the Resolve script
  // and the version file.
  const std::string version = "3.1.4";
  const std::string aex = binary_content(300 * 1024 + 7, 1);
  const std::string ofx = binary_content(200 * 1024 + 3, 2);
  const std::string jsx = "// Zeze Rera status panel\r\n(function (thisObj) {\n  var w = new Window(\"palette\");\n})(this);\n";
  const std::string packaged_lua = "-- Zeze Rera for Resolve\nprint(\"ok\")\n";
  test::TempDir build;
  const fs::path zip = build / "zeze-rera-3.1.4.zip";
  ASSERT_NO_FATAL_FAILURE(write_zip(zip, {{"VERSION", version + "\n"},
                  {"ZezeRera.aex", aex},
                  {"ZezeRera.ofx", ofx},
                  {"OVL Zeze Rera Status.jsx", jsx},
                  {"OVL Zeze Rera.lua", packaged_lua}}));
  ASSERT_TRUE(backend.publish(version, zip));

  // A signed-in user on that backend.
  test::write_text(f.root() / "data/backend.json",
                   Json{{"url", backend.url()}, {"anon_key", backend.anon_key()}}.dump());
  auto signup = test::call(command_table(), "account_signup",
                           Json{{"email", "instala-" + std::to_string(::getpid()) + "@teste.example.com"},
                                {"password", "senha-boa-1"}}
                               .dump());
  ASSERT_TRUE(signup.ok) << signup.json;

  auto a = test::call(command_table(), "install", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value(), "Zeze Rera instalado em 2 After Effects e no DaVinci Resolve. (versão 3.1.4)");

  // The package as downloaded: the archive kept next to what it held.
  const fs::path pkg = f.root() / "data/downloads/zeze-rera/3.1.4";
  EXPECT_EQ(read_bytes(pkg / "zeze-rera-3.1.4.zip"), read_bytes(zip));
  EXPECT_EQ(read_bytes(pkg / "VERSION"), version + "\n");
  EXPECT_FALSE(fs::exists(f.root() / "data/downloads/zeze-rera/3.1.partial"));

  // The hosts: exact copies of the packaged files.
  for (const fs::path& ae : {ae24, ae25})
    EXPECT_EQ(read_bytes(ae / "Support Files/Plug-ins/Ombrevale/ZezeRera.aex"), aex) << ae;
  EXPECT_EQ(read_bytes(pf / "Common Files/OFX/Plugins/ZezeRera.ofx.bundle/Contents/Win64/ZezeRera.ofx"), ofx);
  EXPECT_EQ(read_bytes(f.root() / "roaming/Adobe/After Effects/25.1/Scripts/ScriptUI Panels/OVL Zeze Rera Status.jsx"),
            jsx);
  // The Resolve script is never installed, and an old copy goes away.
  EXPECT_FALSE(fs::exists(lua));

  auto state = test::call(command_table(), "get_state", "{}");
  ASSERT_TRUE(state.ok) << state.json;
  Json s = state.value();
  EXPECT_EQ(s["payload_version"], "3.1.4");
  ASSERT_EQ(s["after_effects"].size(), 2u) << s.dump();
  EXPECT_EQ(s["after_effects"][0]["plugin_state"], "atualizado");
  EXPECT_EQ(s["after_effects"][1]["plugin_state"], "atualizado");
  EXPECT_EQ(s["after_effects"][1]["panel_state"], "atualizado");
  EXPECT_EQ(s["resolve"]["ofx_state"], "atualizado");
}

}  // namespace
}  // namespace vrn::live
