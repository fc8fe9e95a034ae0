// The self-update against a loopback release server, with releases signed by
// Debian's minisign while the tests run.
#include "update/updater.h"
#include "update/version.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "loopback_server.h"
#include "main/build_settings.h"
#include "platform/platform.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vrn;
using update::Options;

namespace {

std::string b64(const std::string& s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void run(const std::string& cmd) {
  int rc = std::system((cmd + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// A port on which nothing listens: bound once, then released.
uint16_t closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname() reads it back, in network
  // byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Builds the manifest form that lists releases by platform, with one entry for the machine the
// tests run on. The signature goes in as given, so callers pass the base64 of the .minisig text,
// not the text itself.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& notes = "Correções") {
  OJson m;
  m["version"] = version;
  m["notes"] = notes;
  m["pub_date"] = "2026-12-01T12:00:00Z";
  m["platforms"][update::platform_target()] = {{"url", url}, {"signature", signature}};
  return m.dump();
}

// The started program runs on its own, so its mark may appear after the command has answered.
// Polls every 10 ms, 500 times: about 5 seconds before giving up.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Plays one installation per test: a temporary directory with an old program in it, a release
// server and a sink that records events. The key pairs are shared by the suite; the rest is fresh
// for each test. options() ties its hooks to this object, so the Options must not be used after
// the test ends.
class update_selfupdate : public ::testing::Test {
 protected:
  static inline fs::path keys;
  static inline std::string pub_a;

  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/vrn-selfupdate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    keys = tmpl;
    const std::string m = VRN_MINISIGN_PROGRAM, d = keys.string();
    run(m + " -G -W -f -p " + d + "/a.pub -s " + d + "/a.key");
    // Key b is a genuine key, but not the configured one; it signs a release that must be refused.
    run(m + " -G -W -f -p " + d + "/b.pub -s " + d + "/b.key");
    pub_a = test::read_text(keys / "a.pub");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(keys, ec);
  }

  // The .minisig text minisign makes for `content` with key "a" or "b".
  std::string sign(const std::string& content, const std::string& key = "a") {
    // The counter gives each call its own file, so a test can sign several contents or use both
    // keys without overwriting an earlier signature.
    const fs::path f = dir / ("signed-" + std::to_string(++signed_count));
    test::write_text(f, content);
    run(std::string(VRN_MINISIGN_PROGRAM) + " -S -s " + (keys / (key + ".key")).string() + " -m " + f.string() +
        " -x " + f.string() + ".minisig -t 'Varnotto release'");
    return test::read_text(f.string() + ".minisig");
  }

  // A release that records being started: a shell program padded so that
  // the download arrives in many chunks.
  std::string release_program() {
    // The script leaves at "exit 0", before the padding, which is made of comment lines. The
    // result is at least 300 * 1024 = 307200 bytes.
    std::string s = "#!/bin/sh\necho started > '" + (dir / "started").string() + "'\nexit 0\n";
    while (s.size() < 300 * 1024) s += "# preenchimento do instalador de teste ......................\n";
    return s;
  }

  Options options(std::vector<std::string> endpoints) {
    Options o;
    o.endpoints = std::move(endpoints);
    o.pubkey = b64(pub_a);
    // Fixed, so that which releases count as newer does not depend on the version being built:
    // 0.26.0 does, 0.25.1 and 0.25.1-rc.1 do not.
    o.current_version = "0.25.1";
    o.target = update::platform_target();
    o.install_path = dir / "Varnotto";
    // Besides counting, the hook notes how often the release file had been asked for at that
    // moment. That is how a test can prove that the render stopped before the download began.
    o.stop_render = [this] {
      ++stops;
      files_asked_at_stop = server.hits_of("/rel/Varnotto.AppImage");
    };
    // Records the code instead of ending the process, which would take the test runner with it.
    // Control therefore returns to the command after this call.
    o.exit_process = [this](int code) { exit_code = code; };
    return o;
  }

  // Goes through make_commands() and the command's name, so answers are checked as the JSON a
  // caller of the command gets. The commands are built anew for each call; the server, the sink
  // and the hooks' counters carry over between calls in a test.
  test::Answer call(const Options& o, const std::string& name) {
    return test::call(update::make_commands(o), name, "{}", &sink);
  }

  // Sets both routes a plain install needs. sig is the raw .minisig text and is encoded here, so
  // passing it already encoded would encode it twice.
  void publish(const std::string& version, const std::string& file, const std::string& sig,
               bool announce_length = true) {
    server.route("/updates/latest.json", {200, manifest(version, server.url("/rel/Varnotto.AppImage"), b64(sig))});
    server.route("/rel/Varnotto.AppImage", {200, file, announce_length});
  }

  // The launcher as it was before any install attempt.
  void expect_untouched() {
    EXPECT_EQ(test::read_text(dir / "Varnotto"), "programa antigo");
    EXPECT_FALSE(fs::exists(dir / "Varnotto.ovltmp"));
    EXPECT_FALSE(exit_code.has_value());
    EXPECT_FALSE(fs::exists(dir / "started"));
  }

  void SetUp() override { test::write_text(dir / "Varnotto", "programa antigo"); }

  test::TempDir dir;
  test::LoopbackServer server;
  test::RecordingSink sink;
  int signed_count = 0;
  std::atomic<int> stops{0};
  // Starts away from 0, so the check for "no download yet" fails if the hook never ran.
  size_t files_asked_at_stop = 99;
  // Empty until exit_process is called, which tells "did not exit" apart from exit code 0.
  std::optional<int> exit_code;
};

TEST(update_version, SemanticOrdering) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  // The rows follow the precedence rules of Semantic Versioning: numbers compare as numbers (10
  // after 9), a pre-release comes before its release, numeric identifiers come before words, and
  // build metadata does not count. A leading "v" is accepted as well.
  const Case cases[] = {
      {"0.26.0", "0.25.1", 1},     {"0.25.1", "0.25.1", 0},         {"0.25.10", "0.25.9", 1},
      {"1.0.0", "0.99.99", 1},     {"0.26.0-beta.1", "0.25.1", 1},  {"0.26.0-beta.1", "0.26.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.5", "1.0.0", 0}, {"v0.26.0", "0.26.0", 0},
  };
  for (const auto& c : cases) {
    auto a = update::parse_version(c.a), b = update::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = update::compare(*a, *b);
    // Reduces the result to -1, 0 or 1, since only the sign of compare() matters: 5 gives 1 - 0 =
    // 1, and -3 gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
  // Malformed versions must be refused, not guessed at: missing or extra parts, leading zeros in a
  // number, an empty suffix after "-" or "+", a space in front.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3"})
    EXPECT_FALSE(update::parse_version(bad)) << bad;
}

TEST(update_manifest, FormsAndInvalidManifests) {
  // A fixed target, so the test reads the same entry whatever machine runs it.
  const std::string t = "linux-x86_64";
  std::string err;
  auto plat = update::parse_manifest(
      R"({"version":"0.26.0","notes":"n","pub_date":"2026-12-01T12:00:00Z",
          "platforms":{"windows-x86_64":{"url":"https://w","signature":"sw"},
                       "linux-x86_64":{"url":"https://l","signature":"sl"}}})",
      t, &err);
  ASSERT_TRUE(plat) << err;
  EXPECT_EQ(plat->url, "https://l");
  EXPECT_EQ(plat->signature, "sl");
  EXPECT_EQ(plat->notes, "n");

  // The other accepted form has url and signature at the top level and names no platform. notes
  // may be absent and is then empty.
  auto flat = update::parse_manifest(R"({"version":"0.26.0","url":"https://f","signature":"sf"})", t, &err);
  ASSERT_TRUE(flat) << err;
  EXPECT_EQ(flat->url, "https://f");
  EXPECT_EQ(flat->notes, "");

  // A tag's "v" is not part of the version the page shows after its own "v".
  for (const char* tagged : {"v0.26.0", "V0.26.0"}) {
    auto v = update::parse_manifest(std::string(R"({"version":")") + tagged + R"(","url":"https://f","signature":"s"})",
                                    t, &err);
    ASSERT_TRUE(v) << tagged << ": " << err;
    EXPECT_EQ(v->version, "0.26.0") << tagged;
  }

  // Wrong types are refused, not converted: the number 26 as version, a list as notes. The last
  // text would pass many JSON parsers, which keep one of two equal keys; here it must fail,
  // because its two versions contradict each other.
  const char* invalid[] = {
      "",
      "[]",
      "<html>oops</html>",
      R"({"version":"0.26.0"})",
      R"({"version":"0.26.0","url":"https://f"})",
      R"({"version":"0.26.0","signature":"s"})",
      R"({"url":"https://f","signature":"s"})",
      R"({"version":"latest","url":"https://f","signature":"s"})",
      R"({"version":26,"url":"https://f","signature":"s"})",
      R"({"version":"0.26.0","notes":["x"],"url":"https://f","signature":"s"})",
      R"({"version":"0.26.0","platforms":{"windows-x86_64":{"url":"https://w","signature":"s"}}})",
      R"({"version":"0.26.0","platforms":{"linux-x86_64":{"url":"https://l"}}})",
      R"({"version":"0.26.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
      R"({"version":"0.26.0","platforms":[]})",
      R"({"version":"0.26.0","version":"0.27.0","url":"https://f","signature":"s"})",
  };
  for (const char* m : invalid) {
    // Cleared so that the reason left by the previous text cannot satisfy the check below.
    err.clear();
    EXPECT_FALSE(update::parse_manifest(m, t, &err)) << m;
    EXPECT_FALSE(err.empty()) << m;
  }
}

TEST_F(update_selfupdate, CheckAnswersTheOfferOrNull) {
  const auto o = options({server.url("/updates/latest.json")});
  // The .invalid domain never resolves, so an "ok" answer shows that the check reads the manifest
  // alone and leaves the release file for the install.
  server.route("/updates/latest.json", {200, manifest("0.26.0", "https://example.invalid/x", "c2ln", "Mais rápido")});
  auto a = call(o, "launcher_update_check");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"version":"0.26.0","current":"0.25.1","notes":"Mais rápido"})");
  EXPECT_EQ(server.hits().at(0).accept, "application/json");

  server.route("/updates/latest.json", {200, manifest("v0.26.0", "https://example.invalid/x", "c2ln", "")});
  a = call(o, "launcher_update_check");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"({"version":"0.26.0","current":"0.25.1","notes":""})");

  for (const char* same_or_older : {"0.25.1", "0.25.0", "0.25.1-rc.1"}) {
    server.route("/updates/latest.json", {200, manifest(same_or_older, "https://example.invalid/x", "c2ln")});
    a = call(o, "launcher_update_check");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null") << same_or_older;
  }

  // 204 means "no update" and is final: the second endpoint is not asked.
  server.route("/updates/latest.json", {204, ""});
  server.route("/mirror.json", {200, manifest("0.26.0", "https://example.invalid/x", "c2ln")});
  a = call(options({server.url("/updates/latest.json"), server.url("/mirror.json")}), "launcher_update_check");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(server.hits_of("/mirror.json"), 0u);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(update_selfupdate, CheckFallsOverToTheSecondEndpoint) {
  server.route("/mirror.json", {200, manifest("0.26.0", "https://example.invalid/x", "c2ln", "")});
  // Three ways for the first address to be useless: no connection, JSON cut off before its closing
  // brace, and an error status. Each must lead on to the mirror, unlike a 204.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/updates/latest.json";
  server.route("/broken.json", {200, "{\"version\":\"0.26.0\""});
  server.route("/error.json", {503, "maintenance"});
  for (const std::string& first : {refused, server.url("/broken.json"), server.url("/error.json")}) {
    auto a = call(options({first, server.url("/mirror.json")}), "launcher_update_check");
    ASSERT_TRUE(a.ok) << first << " " << a.json;
    EXPECT_EQ(a.json, R"({"version":"0.26.0","current":"0.25.1","notes":""})") << first;
  }

  // Nothing valid anywhere: the check fails and says why for each address.
  auto a = call(options({refused, server.url("/broken.json")}), "launcher_update_check");
  ASSERT_FALSE(a.ok);
  const std::string text = a.value().get<std::string>();
  EXPECT_EQ(text.rfind("não consegui verificar atualizações: ", 0), 0u) << text;
  EXPECT_NE(text.find(refused), std::string::npos) << text;
  EXPECT_NE(text.find(server.url("/broken.json")), std::string::npos) << text;
}

TEST_F(update_selfupdate, SetupFailuresAnswerTheirTextAlone) {
  struct Case {
    std::function<void(Options&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Options& o) { o.pubkey = ""; }, "esta compilação do Varnotto não tem a chave pública de atualização"},
      {[](Options& o) { o.pubkey = "não é chave"; }, "chave pública de atualização inválida: não é uma chave minisign"},
      {[](Options& o) { o.endpoints = {"http://updates.example.com/latest.json"}; },
       "o endereço de atualização precisa ser HTTPS: http://updates.example.com/latest.json"},
      {[](Options& o) { o.endpoints.clear(); }, "nenhum endereço de atualização configurado"},
  };
  // Each case breaks one setting of otherwise working options, so the error can come only from
  // that setting. The server address itself is plain HTTP, which is accepted for loopback but not
  // for other hosts.
  for (const auto& c : cases) {
    auto o = options({server.url("/updates/latest.json")});
    c.change(o);
    for (const char* cmd : {"launcher_update_check", "launcher_update_install"}) {
      auto a = call(o, cmd);
      ASSERT_FALSE(a.ok) << cmd;
      EXPECT_EQ(a.value(), c.error) << cmd;
    }
  }
  // Settings are checked before anything else happens: no request goes out and no render is
  // stopped.
  EXPECT_TRUE(server.hits().empty());
  EXPECT_EQ(stops, 0);
}

TEST_F(update_selfupdate, InstallDownloadsVerifiesReplacesStartsAndExits) {
  const std::string file = release_program();
  publish("0.26.0", file, sign(file));
  auto a = call(options({server.url("/updates/latest.json")}), "launcher_update_install");
  ASSERT_TRUE(a.ok) << a.json;

  EXPECT_EQ(stops, 1);
  EXPECT_EQ(files_asked_at_stop, 0u) << "the render must be stopped before the download";
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(test::read_text(dir / "Varnotto"), file);
  // The download carries no file mode, so the install has to make the new program executable
  // before it can start it.
  EXPECT_EQ(fs::status(dir / "Varnotto").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dir / "Varnotto.ovltmp"));
  EXPECT_TRUE(wait_for_file(dir / "started")) << "the new program was not started";

  const auto events = sink.events();
  ASSERT_GE(events.size(), 3u) << "expected several chunks";
  uint64_t last = 0;
  // The loop leaves out the last event, which has text in place of a count. Counts are running
  // totals, so each must exceed the one before; starting from 0 also rules out an event for 0
  // bytes. The payload is compared as text, [received,total], without spaces.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "launcher-update-progress");
    auto p = Json::parse(events[i].second);
    EXPECT_EQ(events[i].second, "[" + std::to_string(p[0].get<uint64_t>()) + "," + std::to_string(file.size()) + "]");
    EXPECT_GT(p[0].get<uint64_t>(), last);
    last = p[0].get<uint64_t>();
  }
  EXPECT_EQ(last, file.size());
  EXPECT_EQ(events.back().second, R"(["instalando",0])");
  EXPECT_EQ(server.hits().back().accept, "application/octet-stream");
}

TEST_F(update_selfupdate, DownloadWithoutContentLengthAnnouncesZero) {
  const std::string file = release_program();
  publish("0.26.0", file, sign(file), /*announce_length=*/false);
  auto a = call(options({server.url("/updates/latest.json")}), "launcher_update_install");
  ASSERT_TRUE(a.ok) << a.json;
  auto payloads = sink.payloads("launcher-update-progress");
  ASSERT_GE(payloads.size(), 3u);
  // Without a Content-Length the total is not known; 0 stands in its place, while the first number
  // still counts up to the full size.
  for (size_t i = 0; i + 1 < payloads.size(); ++i) EXPECT_EQ(Json::parse(payloads[i])[1], 0) << payloads[i];
  EXPECT_EQ(payloads[payloads.size() - 2], "[" + std::to_string(file.size()) + ",0]");
  EXPECT_EQ(exit_code, 0);
}

TEST_F(update_selfupdate, RedirectsAreFollowedAndTheirBodiesAreNotProgress) {
  // Release files usually sit behind a redirect to a storage address.
  const std::string file = release_program();
  server.route("/updates/latest.json",
               {200, manifest("0.26.0", server.url("/download/latest"), b64(sign(file)))});
  server.route("/download/latest", {302, "moved", true, server.url("/rel/Varnotto.AppImage")});
  server.route("/rel/Varnotto.AppImage", {200, file});
  auto a = call(options({server.url("/updates/latest.json")}), "launcher_update_install");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(server.hits_of("/download/latest"), 1u);
  auto payloads = sink.payloads("launcher-update-progress");
  ASSERT_GE(payloads.size(), 2u);
  // Had the 5 bytes of "moved" been added to the count, it would end at file.size() + 5.
  EXPECT_EQ(payloads[payloads.size() - 2], "[" + std::to_string(file.size()) + "," + std::to_string(file.size()) + "]");
  EXPECT_EQ(test::read_text(dir / "Varnotto"), file);
  EXPECT_EQ(exit_code, 0);
}

TEST_F(update_selfupdate, BadSignaturesRefuseTheUpdateWithNothingInstalled) {
  const std::string file = release_program();
  const std::string good = sign(file);
  std::string tampered_file = file;
  tampered_file[tampered_file.size() / 2] ^= 0x01;
  std::string tampered_comment = good;
  auto at = tampered_comment.find("Varnotto release");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 16 characters long; only the comment changes, and the signature lines stay as
  // minisign wrote them.
  tampered_comment.replace(at, 16, "Varnotto relea5e");

  struct Case {
    const char* what;
    std::string served, signature, error;
  };
  const std::vector<Case> cases = {
      {"tampered file", tampered_file, good, "a atualização falhou: a assinatura não confere com o arquivo baixado"},
      {"other key", file, sign(file, "b"), "a atualização falhou: a assinatura foi feita com outra chave ("},
      {"tampered trusted comment", file, tampered_comment,
       "a atualização falhou: o comentário confiável da assinatura foi alterado"},
      {"not a signature", file, "isto não é uma assinatura",
       "a atualização falhou: assinatura inválida: não é uma assinatura minisign"},
  };
  // The cases share one installation, so expect_untouched() runs after each of them, before the
  // next case could cover up what was left behind.
  for (const auto& c : cases) {
    server.route("/updates/latest.json",
                 {200, manifest("0.26.0", server.url("/rel/Varnotto.AppImage"), b64(c.signature))});
    server.route("/rel/Varnotto.AppImage", {200, c.served});
    auto a = call(options({server.url("/updates/latest.json")}), "launcher_update_install");
    ASSERT_FALSE(a.ok) << c.what;
    const std::string text = a.value().get<std::string>();
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.what << ": " << text;
    expect_untouched();
  }
  // The whole file arrived each time; "instalando" marks the end of each download.
  EXPECT_EQ(sink.payloads("launcher-update-progress").back(), R"(["instalando",0])");
}

TEST_F(update_selfupdate, InstallFailuresAndNoRelease) {
  const std::string file = release_program();
  auto o = options({server.url("/updates/latest.json")});

  // Same version: nothing to install, and a render is left alone.
  publish("0.25.1", file, sign(file));
  auto a = call(o, "launcher_update_install");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "O Varnotto já está na versão mais nova.");
  // The counter runs through the whole test, as the same hooks serve each call. It must still be 0
  // here and after the failing check, and becomes 1 below, once a newer release is found.
  EXPECT_EQ(stops, 0);
  server.route("/updates/latest.json", {204, ""});
  a = call(o, "launcher_update_install");
  EXPECT_EQ(a.value(), "O Varnotto já está na versão mais nova.");

  // A failing check answers its text without a prefix.
  server.route("/updates/latest.json", {500, ""});
  a = call(o, "launcher_update_install");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value().get<std::string>().rfind("nenhum endereço deu um manifesto de atualização válido (", 0), 0u)
      << a.json;
  EXPECT_EQ(stops, 0);

  // The release file is gone: the render has been stopped all the same.
  server.route("/updates/latest.json", {200, manifest("0.26.0", server.url("/rel/missing"), b64(sign(file)))});
  a = call(o, "launcher_update_install");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "a atualização falhou: Download request failed with status: 404");
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(sink.payloads("launcher-update-progress").empty()) << "an error body is not progress";
  expect_untouched();

  // A release address that is plain HTTP off this machine is not fetched.
  server.route("/updates/latest.json",
               {200, manifest("0.26.0", "http://releases.example.com/Varnotto.AppImage", b64(sign(file)))});
  a = call(o, "launcher_update_install");
  EXPECT_EQ(a.value(),
            "a atualização falhou: o endereço de atualização precisa ser HTTPS: "
            "http://releases.example.com/Varnotto.AppImage");
  expect_untouched();
}

TEST_F(update_selfupdate, AFailedReplacementLeavesNoSiblingAndDoesNotExit) {
  const std::string file = release_program();
  publish("0.26.0", file, sign(file));
  auto o = options({server.url("/updates/latest.json")});

  o.install_path = dir / "nao-existe" / "Varnotto";  // the sibling cannot be written
  auto a = call(o, "launcher_update_install");
  ASSERT_FALSE(a.ok);
  // The path in the message is that of the sibling, which is written first, in the same directory
  // as the target; the install does not create missing directories.
  EXPECT_EQ(a.value(), "a atualização falhou: " + (dir / "nao-existe" / "Varnotto.ovltmp").string() +
                           ": No such file or directory (os error 2)");

  // A file cannot be renamed over a directory, so here the sibling is written and the last step
  // fails. The old contents must survive and the sibling must be removed.
  fs::create_directories(dir / "busy" / "Varnotto" / "inside");  // the rename cannot replace it
  o.install_path = dir / "busy" / "Varnotto";
  a = call(o, "launcher_update_install");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value().get<std::string>().rfind("a atualização falhou: " + o.install_path.string() + ": ", 0), 0u)
      << a.json;
  EXPECT_FALSE(fs::exists(dir / "busy" / "Varnotto.ovltmp"));
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "Varnotto" / "inside"));
  EXPECT_FALSE(exit_code.has_value());
  EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST(update_commands, RegisteredInTheCommandTable) {
  size_t found = 0;
  // A name missing from the table runs none of the expectations in the loop; the count of 2 after
  // it is what reports that.
  for (const auto& c : command_table()) {
    if (c.name == "launcher_update_check") {
      ++found;
      EXPECT_EQ(c.work, Work::Handler);
    }
    if (c.name == "launcher_update_install") {
      ++found;
      EXPECT_EQ(c.work, Work::Runtime);
    }
  }
  EXPECT_EQ(found, 2u);
}

}  // namespace

namespace {

TEST(update_options, DefaultsComeFromTheBuild) {
  test::EnvGuard hooks("VRN_TEST_HOOKS", std::nullopt);
  test::EnvGuard endpoints("VRN_TEST_UPDATE_ENDPOINTS", "http://127.0.0.1:1/x.json");
  const auto o = update::default_options();
  std::vector<std::string> want;
  // An empty build setting means no endpoint, so the expected list can have zero to two entries.
  for (const char* e : {build::kUpdateEndpoint1, build::kUpdateEndpoint2})
    if (*e) want.push_back(e);
  EXPECT_EQ(o.endpoints, want) << "the page-test variables need VRN_TEST_HOOKS=1";
  EXPECT_EQ(o.pubkey, build::kUpdatePubkey);
  EXPECT_EQ(o.install_mode, "passive");
  // A literal, unlike the build settings above, so it has to change together with the version the
  // defaults report.
  EXPECT_EQ(o.current_version, "0.25.1");
  EXPECT_EQ(o.target, update::platform_target());
  // The target begins with the platform name and a hyphen, as in linux-x86_64.
  EXPECT_EQ(o.target.rfind(std::string(platform::platform_name()) + "-", 0), 0u) << o.target;
  EXPECT_TRUE(o.install_path.empty());
  EXPECT_TRUE(o.stop_render && o.exit_process);
}

}  // namespace
