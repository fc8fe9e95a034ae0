// The asset protocol's path: percent-decoded, then resolved against the
// allowed folders. The run builds a small tree with links that lead in, out,
// around and nowhere; a decoded path starting with "@" starts at that tree.
// Whatever the path, only a regular file inside an allowed folder may come
// back.
#include <system_error>

#include "fuzz.h"
#include "shell/asset_scope.h"

namespace fs = std::filesystem;
namespace sh = vrn::shell;

namespace {

struct Tree {
  fs::path top;
  std::vector<fs::path> roots;      // as the window gives them
  std::vector<fs::path> real_roots;  // where they really are
  Tree() {
    top = vrn::fuzz::scratch() / "tree";
    for (const char* d : {"root/sub/deep", "root/empty", "other/in", "secret", "root-sibling"})
      fs::create_directories(top / d);
    for (const char* f : {"root/a.txt", "root/sub/b.txt", "root/sub/deep/c.txt", "other/in/o.txt", "outside.txt",
                          "secret/s.txt", "root-sibling/x.txt", "root/..x"})
      vrn::fuzz::write_bytes(top / f, "x");
    fs::create_symlink("sub/b.txt", top / "root/link_in");
    fs::create_symlink("../outside.txt", top / "root/link_out");
    fs::create_symlink("../secret", top / "root/dir_out");
    fs::create_symlink(top / "secret/s.txt", top / "root/sub/abs_out");
    fs::create_symlink("loop", top / "root/loop");
    fs::create_symlink("missing", top / "root/dangling");
    fs::create_symlink("other", top / "root_link");
    roots = {top / "root", top / "root_link/", top / "not_yet"};
    real_roots = {fs::canonical(top / "root"), fs::canonical(top / "other")};
  }
};

bool inside(const fs::path& p, const fs::path& root) {
  fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Tree tree;
  std::string_view encoded(reinterpret_cast<const char*>(data), size);

  auto decoded = sh::percent_decode(encoded);
  if (encoded.find('\0') == std::string_view::npos) {
    // The page's encoding is undone exactly.
    auto back = sh::percent_decode(sh::percent_encode(encoded));
    FUZZ_CHECK(back && *back == encoded);
  }
  if (!decoded) return 0;
  FUZZ_CHECK(decoded->find('\0') == std::string::npos);
  FUZZ_CHECK(decoded->size() <= encoded.size());

  std::string path = *decoded;
  if (!path.empty() && path[0] == '@') path = tree.top.string() + path.substr(1);
  auto found = sh::resolve_in_scope(path, tree.roots);
  if (!found) return 0;
  std::error_code ec;
  FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*found, ec)));
  FUZZ_CHECK(*found == fs::canonical(*found, ec));
  bool ok = false;
  for (const auto& r : tree.real_roots) ok = ok || inside(*found, r);
  FUZZ_CHECK(ok);
  return 0;
}
