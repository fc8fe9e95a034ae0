#pragma once
// A private Zeze Rera folder (and runtime folder for the pipe) per test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace vrn::live::testing
