#pragma once
// A private Zeze Rera folder (and runtime folder for the pipe) per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

}  // namespace vrn::live::testing
