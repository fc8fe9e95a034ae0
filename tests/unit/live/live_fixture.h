#pragma once
// A private Zeze Rera folder (and runtime folder for the pipe) per test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>

#include "platform/platform.h"
#include "platform/process.h"
#include "test_support.h"

namespace vrn::live::testing {

namespace fs = std::filesystem;

class LiveFolders {
 public:
  LiveFolders()
      : local_("LOCALAPPDATA", (tmp_ / "local").string()),
        runtime_("XDG_RUNTIME_DIR", (tmp_ / "run").string()),
        data_("VRN_DATA_DIR", (tmp_ / "data").string()),
        appdata_("APPDATA", (tmp_ / "roaming").string()),
        pf_("ProgramW6432", (tmp_ / "pf").string()) {
    fs::create_directories(tmp_ / "run");
  }
  fs::path root() const { return tmp_.path(); }
  fs::path zeze() const { return tmp_ / "local/Ombrevale/ZezeRera"; }
  fs::path config() const { return zeze() / "config.txt"; }

 private:
  test::TempDir tmp_;
  test::EnvGuard local_, runtime_, data_, appdata_, pf_;
};

// A process whose executable file carries a host's name, running until the
// end of the test; it is only returned once the process table shows it.
class HostProcess {
 public:
  HostProcess(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::copy_file("/bin/sleep", dir / name, fs::copy_options::overwrite_existing);
    std::string err;
    child_ = platform::spawn({(dir / name).string(), "60"}, {}, &err);
    EXPECT_TRUE(child_) << err;
    if (!child_) return;
    for (int i = 0; i < 200; ++i) {
      for (const auto& p : platform::process_snapshot())
        if (p.pid == child_->pid() && p.name == name) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~HostProcess() {
    if (!child_) return;
    child_->kill();
    child_->wait();
  }
  int64_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::unique_ptr<platform::Child> child_;
};

// A host process that is not this test's: started through a shell that
// leaves it behind, without this test's scope in its environment, so it is
// nobody's child here, as an After Effects the user has open elsewhere on the
// machine. Host detection must not see it.
class StrayHost {
 public:
  explicit StrayHost(const fs::path& dir, const std::string& name = "AfterFX.exe") {
    fs::create_directories(dir);
    exe_ = dir / name;
    fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing);
    std::string err;
    auto sh = platform::spawn({"/bin/sh", "-c", "env -u VRN_PROCESS_SCOPE setsid \"$0\" 120 </dev/null >/dev/null 2>&1 & echo $!", exe_.string()},
                              {}, &err);
    EXPECT_TRUE(sh) << err;
    if (!sh) return;
    auto line = sh->read_line();
    sh->wait();
    if (line) pid_ = std::stoll(*line);
    // Seen on the whole machine, outside this test's scope.
    test::EnvGuard whole("VRN_PROCESS_SCOPE", std::nullopt);
    for (int i = 0; i < 2000 && !seen_on_machine(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(seen_on_machine()) << "stray host did not start";
  }
  ~StrayHost() {
    test::EnvGuard whole("VRN_PROCESS_SCOPE", std::nullopt);
    if (seen_on_machine()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
  int64_t pid() const { return pid_; }

 private:
  bool seen_on_machine() const {
    for (const auto& p : platform::process_snapshot())
      if (p.pid == pid_ && p.name == exe_.filename().string()) return true;
    return false;
  }
  fs::path exe_;
  int64_t pid_ = 0;
};

}  // namespace vrn::live::testing
