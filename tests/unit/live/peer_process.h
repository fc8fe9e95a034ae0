#pragma once
// Starts the plug-in peer for one test and stops it at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vrn::live::testing {

class PeerProcess {
 public:
  // `exe` lets a test run a copy under a host's executable name.
  explicit PeerProcess(std::vector<std::string> args, std::filesystem::path exe = VRN_PEER) {
    // A test that dies must not leave its peer holding the runner's output.
    std::vector<std::string> argv{exe.string(), "--exit-with-parent"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    platform::SpawnOptions opts;
    opts.stderr_mode = platform::SpawnOptions::Stderr::Inherit;
    child_ = platform::spawn(argv, opts, &err);
    if (!child_) {
      ADD_FAILURE() << "peer did not start: " << err;
      return;
    }
    auto line = child_->read_line();
    if (!line || line->rfind("ready ", 0) != 0) {
      ADD_FAILURE() << "peer did not get ready";
      return;
    }
    pid_ = std::stoll(line->substr(6));
  }
  ~PeerProcess() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }
  int64_t pid() const { return pid_; }

 private:
  std::unique_ptr<platform::Child> child_;
  int64_t pid_ = 0;
};

}  // namespace vrn::live::testing
