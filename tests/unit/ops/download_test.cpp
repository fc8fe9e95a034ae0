// The package download against the local backend: a real signed-in user, real
// published packages, real signed file addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "account/account_commands.h"
#include "account/session.h"
#include "ops/download.h"
#include "ops/fingerprint.h"
#include "ops/paths.h"
#include "ops_test_util.h"
#include "platform/platform.h"
#include "zip_util.h"

namespace vrn {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using test::EnvGuard;
using test::read_text;
using test::TempDir;
using test::write_text;

// Returns a fresh map by value, so SetUp can look keys up with operator[], which needs a map it
// may change: a missing key gives an empty string there instead of an error.
std::map<std::string, std::string> backend_env() {
  return test::read_env_file(VRN_BACKEND_ENV_FILE);
}

// The tests sign up and publish against the same backend, so the tag gets a random suffix from 0
// to 99999999 to keep names apart. It is not padded with zeros, so its length varies; a clash is
// unlikely but not ruled out.
std::string unique(const std::string& tag) {
  std::random_device rd;
  return tag + std::to_string(rd() % 100000000);
}

// One signed-in user and one data folder per test; packages published under
// product names of their own.
class ops_download : public ::testing::Test {
 protected:
  // Must stay the first member: the two guards below build their values from it, and members are
  // initialised in the order they are declared. Destruction runs the other way, so the guards end
  // before the folder object does.
  TempDir t;
  EnvGuard data{"VRN_DATA_DIR", (t / "data").string()};
  EnvGuard appdata{"APPDATA", (t / "appdata").string()};
  account::Backend backend;

  void SetUp() override {
    auto env = backend_env();
    backend = {env["VRN_BACKEND_URL"], env["VRN_BACKEND_ANON_KEY"]};
    // Also catches a fixture file without the URL key, since the lookup above then yields an empty
    // string.
    ASSERT_FALSE(backend.url.empty()) << "no backend fixture";
    auto r = account::account_signup(backend, unique("ops") + "@teste.example.com", "senha-forte-123");
    ASSERT_TRUE(r) << r.error();
    // The tests hand this session file to download_package and release, so a signup that left none
    // would make them fail for the wrong reason.
    ASSERT_TRUE(fs::exists(account::session_path())) << r.value();
  }

  // The ASSERTs here end only this helper, not the test that called it; after a failed publish the
  // test runs on and fails again at its download.
  void publish(const std::string& product, const std::string& version, const std::vector<fs::path>& files) {
    std::vector<std::string> argv = {VRN_SOURCE_DIR "/backend/ctl", "publish", VRN_BACKEND_STATE, product, version,
                                     std::string(platform::platform_name())};
    for (auto& f : files) argv.push_back(f.string());
    platform::SpawnOptions o;
    o.env = {{"VRN_GATEWAY_BIN", VRN_GATEWAY_BIN}};
    std::string err;
    auto c = platform::spawn(argv, o, &err);
    ASSERT_TRUE(c) << err;
    // The output is read to its end before the wait, so a child that prints a lot cannot stall on
    // a full pipe while the test waits for it to exit.
    c->read_all();
    ASSERT_EQ(c->wait(), 0) << c->stderr_text();
  }

  // The backend's reply for a product, to be altered by a test.
  OJson release(const std::string& product) {
    auto r = account::call_api(backend, account::session_path(), "download",
                               OJson{{"product", product}, {"platform", "linux"}});
    // A function that returns a value cannot use ASSERT, so a failure is only recorded and the
    // caller gets a null JSON value.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r.value() : OJson();
  }
  // The pointer leads into rel itself, so it holds only while rel lives and its file list is not
  // changed. The tests dereference it unchecked; a name that was not published would be a null
  // pointer.
  static OJson* file_named(OJson& rel, const std::string& name) {
    for (auto& f : rel["files"])
      if (f["name"] == name) return &f;
    return nullptr;
  }

  fs::path src(const std::string& name, const std::string& content) {
    write_text(t / "src" / name, content);
    return t / "src" / name;
  }
};

TEST_F(ops_download, a_published_package_lands_unpacked_in_its_version_folder) {
  const std::string slug = unique("opspkg");
  // The blank and the line break around the version are there on purpose: read_version_file must
  // give back "1.4.2" without them.
  test::make_zip(t / "src/pack.zip", {{"inner/tool", "tool bytes"}, {"VERSION", " 1.4.2\n"}});
  test::make_zip(t / "src/KEEP.ZIP", {{"never", "x"}});
  publish(slug, "1.4.2", {src("a.bin", std::string(300000, 'a')), t / "src/pack.zip", t / "src/KEEP.ZIP"});

  auto r = download_package(backend, account::session_path(), slug);
  ASSERT_TRUE(r) << r.error();
  fs::path folder = t / "data/downloads" / slug / "1.4.2";
  EXPECT_EQ(r.value().version, "1.4.2");
  EXPECT_EQ(r.value().folder, folder);
  EXPECT_EQ(read_text(folder / "a.bin"), std::string(300000, 'a'));
  EXPECT_EQ(read_text(folder / "inner/tool"), "tool bytes");
  EXPECT_TRUE(fs::exists(folder / "pack.zip"));  // the archive stays
  EXPECT_FALSE(fs::exists(folder / "never"));     // upper-case .ZIP is not unpacked
  // The working folder's name swaps the part after the last dot for "partial": 1.4.2 gives
  // 1.4.partial, 2.0 gives 2.partial, and 7, with no dot, gives 7.partial.
  EXPECT_FALSE(fs::exists(t / "data/downloads" / slug / "1.4.partial"));
  EXPECT_EQ(newest_download(slug), folder);
  EXPECT_EQ(read_version_file(folder), "1.4.2");

  // Downloaded again: the folder is replaced, another version stays.
  write_text(folder / "marker", "old download");
  fs::create_directories(t / "data/downloads" / slug / "1.0.0");
  r = download_package(backend, account::session_path(), slug);
  ASSERT_TRUE(r) << r.error();
  // The marker is in no package, so its absence shows that the folder was replaced and not written
  // over file by file.
  EXPECT_FALSE(fs::exists(folder / "marker"));
  EXPECT_TRUE(fs::exists(t / "data/downloads" / slug / "1.0.0"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(t / "data/downloads" / slug)) names.push_back(e.path().filename());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.0.0", "1.4.2"}));  // nothing set aside is left

  // Two downloads of one slug at once both end well.
  std::optional<PackageResult> a, b;
  // Each thread fills an optional of its own, and both are read only after the joins, so the test
  // adds no race to the one it provokes: both downloads want the same version folder.
  std::thread ta([&] { a.emplace(download_package(backend, account::session_path(), slug)); });
  std::thread tb([&] { b.emplace(download_package(backend, account::session_path(), slug)); });
  ta.join();
  tb.join();
  EXPECT_TRUE(*a) << a->error();
  EXPECT_TRUE(*b) << b->error();
  EXPECT_EQ(read_text(folder / "inner/tool"), "tool bytes");
}

TEST_F(ops_download, backend_failures_and_versions_that_are_refused) {
  // Unknown product: the backend's own text; signed out: the session text.
  auto r = download_package(backend, account::session_path(), unique("nothing"));
  ASSERT_FALSE(r);
  // Only the start is compared, because the random product name makes the rest differ from run to
  // run.
  EXPECT_TRUE(r.error().starts_with("nenhuma versão publicada de")) << r.error();
  EXPECT_FALSE(fs::exists(t / "data/downloads"));

  const std::string slug = unique("opsver");
  fs::path slug_dir = t / "data/downloads" / slug;
  fs::create_directories(slug_dir / "0.9");
  // The null entry stands for a reply with no version key, and 7 for one of the wrong type; both
  // get the same text. "1.partial" has a legal shape but would look like a working folder.
  struct Case {
    OJson version;
    const char* text;
  } cases[] = {
      {nullptr, "resposta sem versão"}, {7, "resposta sem versão"},   {"1.4/2", "versão inválida"},
      {"", "versão inválida"},          {".", "versão inválida"},      {"..", "versão inválida"},
      {"1.partial", "versão inválida"}, {"1 0", "versão inválida"},    {"ü", "versão inválida"},
  };
  for (auto& c : cases) {
    OJson rel = {{"files", OJson::array()}};
    if (!c.version.is_null()) rel["version"] = c.version;
    auto res = install_release(rel, slug);
    ASSERT_FALSE(res) << c.version;
    EXPECT_EQ(res.error(), c.text) << c.version;
    EXPECT_TRUE(fs::exists(slug_dir / "0.9")) << c.version;  // nothing else is touched
  }
  // An empty list of files is a valid, empty package; version 7 goes through 7.partial.
  // An old folder left set aside by an interrupted swap is never a package and goes away.
  fs::create_directories(slug_dir / "7~old-abc123.partial/x");
  // The leftover's name begins with 7, which is above 0.9, yet 0.9 is the answer.
  EXPECT_EQ(newest_download(slug), slug_dir / "0.9");
  auto res = install_release({{"version", "7"}, {"files", OJson::array()}}, slug);
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(fs::is_empty(slug_dir / "7"));
  EXPECT_FALSE(fs::exists(slug_dir / "7.partial"));
  EXPECT_FALSE(fs::exists(slug_dir / "7~old-abc123.partial"));
  // The version is accepted and the working folder made before the missing list is noticed, so an
  // empty 8.partial stays behind.
  res = install_release({{"version", "8"}}, slug);
  EXPECT_EQ(res.error(), "resposta sem arquivos");
  EXPECT_TRUE(fs::is_empty(slug_dir / "8.partial"));
}

TEST_F(ops_download, failure_table_texts_and_what_stays_on_disk) {
  const std::string product = unique("opsfail");
  // Unpacked in downloads/<slug>/2.partial, "../../escape.txt" would climb two levels and land at
  // downloads/escape.txt, the very path checked at the end of this test.
  test::make_zip(t / "src/evil.zip", {{"fine.txt", "x"}, {"../../escape.txt", "bad"}});
  test::make_zip(t / "src/link.zip", {{"fine.txt", "x"}, {"out", "", "/etc"}});
  publish(product, "2.0", {src("VERSION", "2.0"), src("a.bin", "aaaa"), src("bad.zip", "not a zip"),
                           t / "src/evil.zip", t / "src/link.zip", src("empty", "")});
  OJson base = release(product);
  ASSERT_EQ(base["files"].size(), 6u);
  // The folder on disk follows the slug given to install_release, not the product that was
  // published, so the two may differ.
  const std::string slug = unique("opsslug");
  fs::path twin = t / "data/downloads" / slug / "2.partial";
  fs::path folder = t / "data/downloads" / slug / "2.0";

  // Works on a copy of the real reply, so base keeps its signed addresses for later calls. The
  // order of the list matters: the checks below rely on VERSION being handled before the bad
  // entry.
  auto with_files = [&](std::vector<OJson> files) {
    OJson rel = base;
    rel["files"] = files;
    return install_release(rel, slug);
  };
  OJson version_f = *file_named(base, "VERSION");
  OJson a = *file_named(base, "a.bin");

  // Most rows carry no size or digest, so the name and link checks must come first for these texts
  // to appear. "version" counts as a repeat of "VERSION": names are compared without regard to
  // case.
  struct Row {
    const char* what;
    OJson bad;
    std::string text;
  } rows[] = {
      {"no name", {{"url", a["url"]}, {"sha256", a["sha256"]}, {"size", 4}}, "arquivo sem nome"},
      {"name not text", {{"name", 3}, {"url", a["url"]}}, "arquivo sem nome"},
      {"slash", {{"name", "x/y"}, {"url", a["url"]}}, "nome de arquivo inválido"},
      {"backslash", {{"name", "x\\y"}, {"url", a["url"]}}, "nome de arquivo inválido"},
      {"colon", {{"name", "c:y"}, {"url", a["url"]}}, "nome de arquivo inválido"},
      {"two dots in a word", {{"name", "a..b"}, {"url", a["url"]}}, "nome de arquivo inválido"},
      {"dot", {{"name", "."}, {"url", a["url"]}}, "nome de arquivo inválido"},
      {"repeated name", {{"name", "version"}, {"url", a["url"]}}, "arquivo repetido no pacote: version"},
      {"no url", {{"name", "b.bin"}}, "arquivo sem link"},
      {"status 404", {{"name", "b.bin"}, {"url", backend.url + "/storage/v1/object/sign/packages/none?token=x"}},
       "falha ao baixar b.bin: o servidor respondeu "},
      {"no connection", {{"name", "b.bin"}, {"url", "http://127.0.0.1:9/x"}}, "falha ao baixar b.bin: "},
  };
  for (auto& row : rows) {
    // Entries are checked as they are reached, not all beforehand: VERSION is already on disk when
    // the second entry is refused, even for a fault in its name.
    auto r = with_files({version_f, row.bad});
    ASSERT_FALSE(r) << row.what;
    EXPECT_TRUE(r.error().starts_with(row.text)) << row.what << ": " << r.error();
    // The twin keeps the files written before the failure, and only those.
    EXPECT_EQ(read_text(twin / "VERSION"), "2.0") << row.what;
    EXPECT_FALSE(fs::exists(twin / "b.bin")) << row.what;
    EXPECT_FALSE(fs::exists(folder)) << row.what;
    EXPECT_EQ(newest_download(slug), std::nullopt) << row.what;
  }

  // Length or digest mismatch removes the twin.
  const std::string corrupted = "a.bin chegou corrompido (verificação SHA-256 falhou); tente de novo";
  // Each change is made to a fresh copy of the a.bin entry, so the cases do not add up.
  auto mutate = [&](auto change) {
    OJson f = a;
    change(f);
    return with_files({version_f, f});
  };
  // Every lambda has a type of its own; std::function gives them a common one for the vector. The
  // file holds 4 bytes, so 3 and 5 miss by one on either side, while 4.0 is refused although equal
  // in value: the size must be an integer.
  for (auto change : std::vector<std::function<void(OJson&)>>{
           [](OJson& f) { f["sha256"] = std::string(64, '0'); },
           [](OJson& f) { f.erase("sha256"); },
           [](OJson& f) { f.erase("size"); },
           [](OJson& f) { f["size"] = 3; },
           [](OJson& f) { f["size"] = 5; },
           [](OJson& f) { f["size"] = 4.0; },
           [](OJson& f) { f["size"] = -4; },
       }) {
    auto r = mutate(change);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), corrupted);
    // Unlike the failures above, this one also takes away VERSION, which had arrived intact.
    EXPECT_FALSE(fs::exists(twin));
  }
  // Upper-case digests are accepted; an empty file needs no size.
  OJson empty = *file_named(base, "empty");
  // A missing size acts like 0: wrong for the 4 bytes of a.bin, right for a file with none.
  empty.erase("size");
  auto r = mutate([](OJson& f) {
    std::string s = f["sha256"];
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    f["sha256"] = s;
  });
  ASSERT_TRUE(r) << r.error();
  r = with_files({version_f, empty});
  ASSERT_TRUE(r) << r.error();

  // Archives open before the version folder is swapped in: a failed extraction
  // leaves the version that was there (none here), and nothing half unpacked.
  for (const char* zip : {"bad.zip", "evil.zip", "link.zip"}) {
    test::make_zip(t / "src/good.zip", {{"good.txt", "g"}});
    // The two successful installs above left 2.0 in place; without this the checks for its absence
    // would fail.
    fs::remove_all(folder);
    // The entry keeps its true size and digest, so even "not a zip" passes the download checks and
    // fails only when it is opened as an archive.
    r = with_files({version_f, *file_named(base, zip)});
    ASSERT_FALSE(r) << zip;
    EXPECT_EQ(r.error(), std::string("não foi possível extrair ") + zip);
    EXPECT_EQ(newest_download(slug), std::nullopt) << zip;
    EXPECT_FALSE(fs::exists(folder)) << zip;
    EXPECT_FALSE(fs::exists(twin)) << zip;
    EXPECT_FALSE(fs::exists(t / "data/downloads/escape.txt")) << zip;
  }
}

TEST_F(ops_download, signed_out_answers_the_session_text) {
  // SetUp has signed the user in, so the session file has to go first. The backend and the path
  // passed below stay valid; only the file is gone.
  account::remove_session_file(account::session_path());
  auto r = download_package(backend, account::session_path(), "zeze-rera");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "faça login");
}

}  // namespace
}  // namespace vrn
