// The embedded front end against the files it was made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shell/assets.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vrn::shell::asset_entries;
using vrn::shell::find_asset;

namespace {
// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as empty
// text, not as an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
const fs::path kUi = VRN_UI_DIR;
}  // namespace

// The scripts index.html loads by address, as served paths.
std::set<std::string> scripts_by_address() {
  std::set<std::string> found;
  const std::string html = slurp(kUi / "index.html");
  // Matches one folder and a file name, so app.js, which has no folder, is left out. Names with
  // capitals or a deeper path do not match either.
  static const std::regex tag(R"(<script src="([a-z0-9_-]+/[a-z0-9_-]+\.js)\")");
  // Group 1 is the address without its leading slash: frame/theme-boot.js is kept as
  // /frame/theme-boot.js.
  for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) found.insert("/" + (*it)[1].str());
  return found;
}

TEST(shell_assets, ServedAreTheEntriesTheStaticFoldersAndTheScriptsLoadedByAddress) {
  std::set<std::string> files = scripts_by_address();
  // Fixes the list itself, so a page that loads one more script by address has to be entered here.
  EXPECT_EQ(files, std::set<std::string>{"/frame/theme-boot.js"});
  for (auto it = fs::recursive_directory_iterator(kUi); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), kUi);
    std::string first = rel.begin()->string();
    // The path is relative to the front end: index.html has no parent and is served, assets/x.png
    // is served for its first folder, and a/one.js is not.
    bool served = !rel.has_parent_path() || first == "assets" || first == "fonts";
    // The regular file test matters for the folders at the top, which have no parent either and
    // would pass as served. Names that begin with a dot are skipped.
    if (it->is_regular_file() && served && rel.filename().string()[0] != '.') files.insert("/" + rel.generic_string());
  }
  // Apps built elsewhere, each under its own prefix.
  std::stringstream extra(VRN_EMBED_DIRS);
  // The list reads folder=prefix|folder=prefix, and an empty list adds nothing.
  for (std::string item; std::getline(extra, item, '|');) {
    if (item.empty()) continue;
    // The last equals sign splits the item, so a folder's path may hold one itself: /b/x=1/out=app
    // gives the folder /b/x=1/out and the prefix app.
    auto eq = item.rfind('=');
    fs::path dir = item.substr(0, eq);
    // The whole tree of such an app is served, unlike the front end above, where only some folders
    // are.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      auto rel = fs::relative(it->path(), dir);
      if (it->is_regular_file() && rel.filename().string()[0] != '.')
        files.insert("/" + item.substr(eq + 1) + "/" + rel.generic_string());
    }
  }
  std::set<std::string> embedded;
  for (const auto& e : asset_entries()) embedded.insert(e.path);
  // Equality works both ways: a file left out of the program fails it, and so does an embedded
  // path with no file behind it.
  EXPECT_EQ(embedded, files);
  for (const char* p : {"/index.html", "/app.js", "/styles.css"}) EXPECT_TRUE(embedded.count(p)) << p;
  EXPECT_FALSE(find_asset("/live/live.html"));
  EXPECT_FALSE(find_asset("/frame/hub.js"));
  // The light studio's copies of the main page's files are the same bytes.
  if (auto studio = find_asset("/orlumen/fonts/Geist.woff2")) {
    EXPECT_EQ(studio->bytes, find_asset("/fonts/Geist.woff2")->bytes);
    EXPECT_EQ(find_asset("/orlumen/logo-mark.png")->bytes, find_asset("/assets/logo-mark.png")->bytes);
  }
}

TEST(shell_assets, PlainFilesComeBackByteForByte) {
  // None of these is an entry file with includes, so what is served must equal the file on disk.
  for (const char* p : {"/frame/theme-boot.js", "/fonts/Geist.woff2", "/fonts/GeistMono.woff2",
                        "/assets/logo-mark.png"}) {
    auto a = find_asset(p);
    ASSERT_TRUE(a) << p;
    // The leading slash has to go: joining a path with an absolute one gives the absolute one
    // alone, and the front end's folder would be lost.
    EXPECT_EQ(a->bytes, slurp(kUi / std::string(p).substr(1))) << p;
  }
  EXPECT_FALSE(find_asset("/nao-existe.js"));
  EXPECT_FALSE(find_asset("app.js"));    // paths carry their leading slash
  EXPECT_FALSE(find_asset("/APP.JS"));   // and match exactly
  EXPECT_FALSE(find_asset("/fonts/"));
}

TEST(shell_assets, EntryFilesHaveTheirAreaFilesPulledIn) {
  struct Case {
    const char* path;
    std::regex marker;
  };
  // Group 1 of each marker is the area file. The script marker takes the newline after it as well;
  // the markup and style markers stop at their own end.
  const Case cases[] = {
      {"/index.html", std::regex(R"(<!--#include ([a-z0-9_-]+/[a-z0-9_-]+\.html)-->)")},
      {"/app.js", std::regex(R"(//#include ([a-z0-9_-]+/[a-z0-9_-]+\.js)\n)")},
      {"/styles.css", std::regex(R"(/\*#include ([a-z0-9_-]+/[a-z0-9_-]+\.css)\*/)")},
  };
  for (const auto& c : cases) {
    const std::string source = slurp(kUi / std::string(c.path).substr(1));
    // Rebuild the expected text from the source and the area files.
    std::string expected;
    // Where the last marker ended in the source, so that the text between two markers is copied
    // once. A marker at 10 that is 20 long copies 0 to 9, then sets this to 30.
    size_t last = 0;
    int parts = 0;
    for (std::sregex_iterator it(source.begin(), source.end(), c.marker), end; it != end; ++it) {
      expected += source.substr(last, it->position() - last);
      std::string body = slurp(kUi / (*it)[1].str());
      // The script marker swallowed its newline, so a script that lacks a final one gets it back;
      // otherwise the next script would begin on its last line. An empty script adds nothing.
      if (std::string(c.path) == "/app.js" && !body.empty() && body.back() != '\n') body += '\n';
      expected += body;
      last = it->position() + it->length();
      ++parts;
    }
    expected += source.substr(last);
    // Without a marker the comparison below would show only that the file was copied.
    EXPECT_GE(parts, 1) << c.path;
    auto a = find_asset(c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, expected) << c.path;
    // Includes go one level deep. A marker inside an area file would stand in both texts and pass
    // the comparison, but it fails here.
    EXPECT_FALSE(std::regex_search(a->bytes, c.marker)) << c.path;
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
  // Blobs are counted by address and contents by value, so a content stored twice makes the first
  // count larger. Five paths with three different contents must give three blobs.
  EXPECT_EQ(blobs.size(), contents.size());
  // Two empty files are sure to share a blob, so there must then be fewer blobs than paths.
  // Without them no sharing is certain and nothing is claimed.
  if (paths_sharing > 1) EXPECT_LT(blobs.size(), entries.size());
}

TEST(shell_assets, ContentTypesFollowTheExtension) {
  // Text types name their charset; fonts and images have none.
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

// The asset build's own checks, on small front ends: every area file is used,
// no script runs twice, includes name real area files.
TEST(shell_assets, TheBuildRefusesAFrontEndWithFilesLeftOutOrLoadedTwice) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    const char* error;  // nullptr: the build succeeds
  };
  // Most cases start from this page, which includes a/a.html, so each of them has to supply that
  // file.
  const std::string html = "<html><!--#include a/a.html--><script src=\"app.js\"></script></html>";
  // Uses are added up over both ways of loading, so a script listed once and loaded by address
  // once counts as 2. The static folder case supplies assets/x.js, so that include is refused for
  // its place and not for being missing.
  const Case cases[] = {
      {"complete",
       {{"index.html", html}, {"app.js", "//#include a/one.js\n//#include a/two.js\n"}, {"a/one.js", "var one;"},
        {"a/two.js", "var two;\n"}, {"a/a.html", "<p>"}, {"styles.css", "/*#include a/a.css*/"}, {"a/a.css", "p{}"},
        {"assets/x.png", "png"}},
       nullptr},
      {"a script nobody loads",
       {{"index.html", html}, {"app.js", "//#include a/one.js\n"}, {"a/one.js", ""}, {"a/two.js", ""}, {"a/a.html", ""}},
       "a/two.js is never loaded"},
      {"a script listed twice",
       {{"index.html", html}, {"app.js", "//#include a/one.js\n//#include a/one.js\n"}, {"a/one.js", ""},
        {"a/a.html", ""}},
       "a/one.js is loaded 2 times"},
      {"a script listed and loaded by address",
       {{"index.html", "<script src=\"a/one.js\"></script>" + html}, {"app.js", "//#include a/one.js\n"},
        {"a/one.js", ""}, {"a/a.html", ""}},
       "a/one.js is loaded 2 times"},
      {"markup nobody includes",
       {{"index.html", html}, {"app.js", ""}, {"a/a.html", ""}, {"a/b.html", ""}}, "a/b.html is never used"},
      {"styles nobody includes",
       {{"index.html", html}, {"app.js", ""}, {"a/a.html", ""}, {"a/a.css", ""}}, "a/a.css is never used"},
      {"an include of a missing file",
       {{"index.html", html}, {"app.js", "//#include a/gone.js\n"}, {"a/a.html", ""}}, "missing"},
      {"an include that leaves the front end",
       {{"index.html", html}, {"app.js", "//#include ../a.js\n"}, {"a/a.html", ""}}, "bad area file '../a.js'"},
      {"an include of a static folder",
       {{"index.html", html}, {"app.js", "//#include assets/x.js\n"}, {"assets/x.js", ""}, {"a/a.html", ""}},
       "bad area file"},
      {"a file that is no page file",
       {{"index.html", html}, {"app.js", ""}, {"a/a.html", ""}, {"a/notes.txt", ""}}, "a/notes.txt is not a page file"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, since a file left by the one before would count as unused.
    vrn::test::TempDir dir;
    for (const auto& [rel, text] : c.files) {
      fs::create_directories((dir / "ui" / rel).parent_path());
      vrn::test::write_text(dir / "ui" / rel, text);
    }
    // The arguments are the front end's folder and the two files to write. popen reads standard
    // output only, so the errors are sent there too.
    std::string cmd = std::string(VRN_ASSETGEN) + " " + (dir / "ui").string() + " " + (dir / "t.cpp").string() + " " +
                      (dir / "t.bin").string() + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // This is a wait status and not the exit code itself, but it is 0 exactly when the tool exits
    // with 0, which is all the checks below need.
    int status = pclose(p);
    if (!c.error) {
      EXPECT_EQ(status, 0) << c.what << ": " << out;
      std::string table = vrn::test::read_text(dir / "t.cpp");
      // The quotes are part of the search, so a longer path that merely contains the name does not
      // count.
      for (const char* served : {"\"/index.html\"", "\"/app.js\"", "\"/styles.css\"", "\"/assets/x.png\""})
        EXPECT_NE(table.find(served), std::string::npos) << c.what << ": " << served;
      // Area files are pulled into the entries and must get no address of their own.
      EXPECT_EQ(table.find("\"/a/"), std::string::npos) << c.what;
    } else {
      EXPECT_NE(status, 0) << c.what;
      // A failing exit is not enough: the message has to name this case's own fault, as the tool
      // could have stopped for another reason.
      EXPECT_NE(out.find(c.error), std::string::npos) << c.what << ": " << out;
    }
  }
}
