#pragma once
// The asset protocol's HTTP form: a loopback server that hands the page the
// files of the allowed folders. Every address carries a secret made for
// this run, so other local programs cannot read through it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vrn::shell {

class AssetServer {
 public:
  // Starts listening on 127.0.0.1 on a free port, on a thread of its own.
  // Returns null with `error` set when it cannot listen.
  static std::unique_ptr<AssetServer> start(std::vector<std::filesystem::path> roots, std::string* error);
  ~AssetServer();

  // "http://127.0.0.1:<port>", the origin that goes into the page's policy.
  const std::string& origin() const { return origin_; }
  // The origin plus "/<secret>/": a file's address is this plus its
  // percent-encoded absolute path.
  const std::string& base() const { return base_; }

  struct Impl;

 private:
  AssetServer() = default;
  std::unique_ptr<Impl> impl_;
  std::string origin_, base_;
};

}  // namespace vrn::shell
