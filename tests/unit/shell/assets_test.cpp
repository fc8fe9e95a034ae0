// The embedded front end against the files it was made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shell/assets.h"

namespace fs = std::filesystem;
using vrn::shell::asset_entries;
using vrn::shell::find_asset;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
const fs::path kUi = VRN_UI_DIR;
}  // namespace

TEST(shell_assets, EveryFileOfTheFrontEndIsEmbeddedAndNothingElse) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(kUi); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), kUi);
    if (rel == "parts") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && rel.filename().string()[0] != '.') files.insert("/" + rel.generic_string());
  }
  // Apps built elsewhere, each under its own prefix.
  std::stringstream extra(VRN_EMBED_DIRS);
  for (std::string item; std::getline(extra, item, '|');) {
    if (item.empty()) continue;
    auto eq = item.rfind('=');
    fs::path dir = item.substr(0, eq);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      auto rel = fs::relative(it->path(), dir);
      if (it->is_regular_file() && rel.filename().string()[0] != '.')
        files.insert("/" + item.substr(eq + 1) + "/" + rel.generic_string());
    }
  }
  std::set<std::string> embedded;
  for (const auto& e : asset_entries()) embedded.insert(e.path);
  EXPECT_EQ(embedded, files);
  EXPECT_TRUE(embedded.count("/index.html"));
  EXPECT_FALSE(find_asset("/parts/live.html"));
  // The light studio's copies of the main page's files are the same bytes.
  if (auto studio = find_asset("/orlumen/fonts/Geist.woff2")) {
    EXPECT_EQ(studio->bytes, find_asset("/fonts/Geist.woff2")->bytes);
    EXPECT_EQ(find_asset("/orlumen/logo-mark.png")->bytes, find_asset("/assets/logo-mark.png")->bytes);
  }
}

TEST(shell_assets, PlainFilesComeBackByteForByte) {
  for (const char* p : {"/hub.js", "/fonts/Geist.woff2", "/fonts/GeistMono.woff2", "/assets/logo-mark.png",
                        "/theme-boot.js", "/datamosh.js"}) {
    auto a = find_asset(p);
    ASSERT_TRUE(a) << p;
    EXPECT_EQ(a->bytes, slurp(kUi / std::string(p).substr(1))) << p;
  }
  EXPECT_FALSE(find_asset("/nao-existe.js"));
  EXPECT_FALSE(find_asset("hub.js"));    // paths carry their leading slash
  EXPECT_FALSE(find_asset("/HUB.JS"));   // and match exactly
  EXPECT_FALSE(find_asset("/fonts/"));
}

TEST(shell_assets, EntryFilesHaveTheirPartsPulledIn) {
  struct Case {
    const char* path;
    std::regex marker;
    const char* ext;
  };
  const Case cases[] = {
      {"/index.html", std::regex(R"(<!--#include parts/([a-z_-]+)\.html-->)"), "html"},
      {"/app.js", std::regex(R"(//#include parts/([a-z_-]+)\.js\n)"), "js"},
      {"/styles.css", std::regex(R"(/\*#include parts/([a-z_-]+)\.css\*/)"), "css"},
  };
  for (const auto& c : cases) {
    const std::string source = slurp(kUi / std::string(c.path).substr(1));
    // Rebuild the expected text from the source and the part files.
    std::string expected;
    size_t last = 0;
    int parts = 0;
    for (std::sregex_iterator it(source.begin(), source.end(), c.marker), end; it != end; ++it) {
      expected += source.substr(last, it->position() - last);
      expected += slurp(kUi / "parts" / ((*it)[1].str() + "." + c.ext));
      last = it->position() + it->length();
      ++parts;
    }
    expected += source.substr(last);
    EXPECT_GE(parts, 1) << c.path;
    auto a = find_asset(c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, expected) << c.path;
    EXPECT_EQ(a->bytes.find("#include parts/"), std::string::npos) << c.path;
  }
}

TEST(shell_assets, IdenticalContentsAreStoredOnce) {
  // The empty page scripts of areas still to come share one blob.
  auto entries = asset_entries();
  const vrn::shell::AssetBlob* empty = nullptr;
  size_t paths_sharing = 0;
  std::set<const vrn::shell::AssetBlob*> blobs;
  std::set<std::string> contents;
  for (const auto& e : entries) {
    blobs.insert(e.blob);
    auto a = find_asset(e.path);
    ASSERT_TRUE(a);
    contents.insert(a->bytes);
    if (a->bytes.empty()) {
      if (!empty) empty = e.blob;
      EXPECT_EQ(e.blob, empty) << e.path;
      ++paths_sharing;
    }
  }
  EXPECT_EQ(blobs.size(), contents.size());
  if (paths_sharing > 1) EXPECT_LT(blobs.size(), entries.size());
}

TEST(shell_assets, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},   {"/styles.css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"}, {"/fonts/Geist.woff2", "font/woff2"},
      {"/assets/logo-mark.png", "image/png"},        {"/assets/velto-160.webp", "image/webp"},
  };
  for (auto [path, type] : cases) {
    auto a = find_asset(path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->content_type, type) << path;
  }
}
