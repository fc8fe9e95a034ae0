// Backend settings, data protection and the session store: no network.
#include <sys/stat.h>

#include "account/backend.h"
#include "account/session.h"
#include "account/text.h"
#include "account_test_util.h"
#include "main/build_settings.h"
#include "platform/protect.h"

namespace vrn::test {
namespace {

using account::Backend;
using account::Session;

TEST(account_Settings, BackendJsonFormsAndTheDefault) {
  // The expected default goes through the same slash trimming as a url from the file, so the
  // comparison also holds when the built-in origin ends in a slash.
  const Backend def = account::trim_backend_url({build::kBackendOrigin, build::kBackendAnonKey});
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Backend want;
  };
  // The object itself is one nesting level, so 127 arrays inside it make 128 levels and load,
  // while 129 arrays make 130 and fall back to the default. Repeating url refuses the file but
  // repeating an unread member does not. A url of slashes alone trims to empty and is still
  // accepted, whereas an empty key is not.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, def},
      {"object", R"({"url":"https://a.example","anon_key":"k"})", {"https://a.example", "k"}},
      {"object with a nested extra member",
       R"( {"x":[{"a":1},{"b":[2]}],"anon_key":"k","url":"https://a.example"} )" "\n",
       {"https://a.example", "k"}},
      {"extra member nested past the bound",
       R"({"url":"https://a","anon_key":"k","x":)" + std::string(129, '[') + std::string(129, ']') + "}", def},
      {"extra member nested to the bound",
       R"({"url":"https://a","anon_key":"k","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       {"https://a", "k"}},
      {"extra member repeated is still skipped", R"({"x":1,"x":2,"url":"https://a","anon_key":"k"})",
       {"https://a", "k"}},
      {"array of two", R"(["https://b.example","k2"])", {"https://b.example", "k2"}},
      {"array of one", R"(["https://b.example"])", def},
      {"array of three", R"(["https://b.example","k","z"])", def},
      {"url twice", R"({"url":"https://a","url":"https://b","anon_key":"k"})", def},
      {"key as number", R"({"url":"https://a","anon_key":5})", def},
      {"key null", R"({"url":"https://a","anon_key":null})", def},
      {"missing key", R"({"url":"https://a"})", def},
      {"three trailing slashes", R"({"url":"https://a.example///","anon_key":"k"})", {"https://a.example", "k"}},
      {"only slashes", R"({"url":"///","anon_key":"k"})", {"", "k"}},
      {"empty key", R"({"url":"https://a","anon_key":""})", def},
      {"byte-order mark", "\xEF\xBB\xBF{\"url\":\"https://a\",\"anon_key\":\"k\"}", def},
      {"trailing text", R"({"url":"https://a","anon_key":"k"} x)", def},
      {"NUL then text", std::string(R"({"url":"https://a","anon_key":"k"})") + '\0' + "x", def},
      {"NUL at the end", std::string(R"({"url":"https://a","anon_key":"k"})") + '\0', def},
      {"a string", R"("https://a")", def},
      {"empty file", "", def},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that each row starts from its own environment instead of the
    // previous row's file.
    AccountEnv env;
    if (c.file) {
      // nullopt writes nothing, while an empty string writes a file of zero bytes. Both rows end
      // in the default, by different paths.
      fs::create_directories(env.data());
      write_text(env.data() / "backend.json", *c.file);
    }
    Backend got = account::load_backend();
    EXPECT_EQ(got.url, c.want.url) << c.name;
    EXPECT_EQ(got.anon_key, c.want.anon_key) << c.name;
    // require_backend has to agree with load_backend on the url, whether it came from the file or
    // from the default.
    Backend req = account::require_backend();
    EXPECT_EQ(req.url, got.url) << c.name;
  }
}

// Both loads run in one process with the file rewritten between them, so a result cached by the
// first call would fail the second check. The second url also loses its trailing slash.
TEST(account_Settings, EditedFileAppliesToTheNextCall) {
  AccountEnv env;
  env.use_backend("https://one.example", "k1");
  EXPECT_EQ(account::load_backend().url, "https://one.example");
  env.use_backend("https://two.example/", "k2");
  EXPECT_EQ(account::load_backend().url, "https://two.example");
}

TEST(account_Protect, SealsForThisUserOnly) {
  AccountEnv env;
  auto sealed = platform::protect_data("segredo");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("segredo"), std::string::npos);
  EXPECT_EQ(platform::unprotect_data(*sealed), "segredo");
  // Each seal uses a fresh nonce.
  EXPECT_NE(*platform::protect_data("segredo"), *sealed);

  // The first protect_data call above made this key, under the application data folder of the test
  // environment.
  fs::path key = env.root() / "appdata" / "Ombrevale" / "user.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Text that was never sealed is refused, not handed back as it is.
  EXPECT_FALSE(platform::unprotect_data("segredo"));
  std::string damaged = *sealed;
  // Flipping the lowest bit of the last byte is enough for a refusal, so a changed blob does not
  // open to changed text.
  damaged.back() ^= 1;
  EXPECT_FALSE(platform::unprotect_data(damaged));

  // Another user: another key folder, another key.
  TempDir other;
  // Declared after other, so the guard is destroyed first and the variable stops pointing at the
  // folder before the folder goes.
  EnvGuard g("APPDATA", other.path().string());
  EXPECT_FALSE(platform::unprotect_data(*sealed));
  EXPECT_FALSE(fs::exists(other.path() / "Ombrevale" / "user.key")) << "opening never makes a key";
}

// The quote inside the access token makes the JSON writer escape it, which the exact text
// comparison below then checks.
Session sample() { return Session{"acc\"ess", "ref", 1700000000, "ana@ex.com", "u-1"}; }

// Needs a live AccountEnv, because sealing uses the key of the current user folder and the result
// is dereferenced at once.
std::string seal(const std::string& plain) { return *platform::protect_data(plain); }

TEST(account_Session, FileIsSealedCompactJsonInRecordOrder) {
  AccountEnv env;
  fs::path p = env.data() / "deeper" / "session.bin";  // folder chain made on write
  // save_session returns an optional error, so nullopt means the file was written.
  ASSERT_EQ(account::save_session(p, sample()), std::nullopt);
  std::string raw = read_text(p);
  EXPECT_EQ(raw.find("ana@ex.com"), std::string::npos) << "never plain JSON on disk";
  // The whole text is compared, so a changed member order, an added space or a new member fails
  // here.
  EXPECT_EQ(*platform::unprotect_data(raw),
            R"({"access_token":"acc\"ess","refresh_token":"ref","expires_at":1700000000,"email":"ana@ex.com","user_id":"u-1"})");
  auto back = account::load_session(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "acc\"ess");
  EXPECT_EQ(back->expires_at, 1700000000u);
  EXPECT_EQ(back->user_id, "u-1");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No sibling left behind by the write.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator{}), 1);
}

// Only a sealed blob with all five values of the right type loads. An object may order its members
// freely and carry extra ones; an array must hold exactly five in the order access token, refresh
// token, expiry, email, user id.
TEST(account_Session, WhatCountsAsSignedOut) {
  struct Case {
    const char* name;
    std::string bytes;  // the file's content
    bool loads;
  };
  AccountEnv env;  // the key these blobs are sealed under
  // The table is built after env because seal runs while it is being filled. The expiry must be
  // written as an integer from 0 to 18446744073709551615: one more is refused, and so is 1.7e9, a
  // whole number in value but a floating-point one in JSON. The plain JSON row is complete and
  // fails only because it is not sealed.
  const std::vector<Case> cases = {
      {"plain JSON", R"({"access_token":"a","refresh_token":"r","expires_at":1,"email":"","user_id":""})", false},
      {"object in another order with an extra member",
       seal(R"({"user_id":"u","x":[1],"email":"e","expires_at":5,"refresh_token":"r","access_token":"a"})"), true},
      {"five-element array", seal(R"(["a","r",5,"e","u"])"), true},
      {"four-element array", seal(R"(["a","r",5,"e"])"), false},
      {"missing user_id", seal(R"({"access_token":"a","refresh_token":"r","expires_at":5,"email":"e"})"), false},
      {"repeated member", seal(R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":5,"email":"e","user_id":"u"})"), false},
      {"expires_at as 1.7e9", seal(R"({"access_token":"a","refresh_token":"r","expires_at":1.7e9,"email":"e","user_id":"u"})"), false},
      {"expires_at negative", seal(R"({"access_token":"a","refresh_token":"r","expires_at":-1,"email":"e","user_id":"u"})"), false},
      {"expires_at beyond 64 bits", seal(R"(["a","r",18446744073709551616,"e","u"])"), false},
      {"trailing text", seal(R"(["a","r",5,"e","u"] x)"), false},
      {"email not text", seal(R"(["a","r",5,null,"u"])"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(env.data());
    fs::path p = env.data() / "session.bin";
    write_text(p, c.bytes);
    EXPECT_EQ(account::load_session(p).has_value(), c.loads) << c.name;
    EXPECT_TRUE(fs::exists(p)) << c.name << ": a file that does not load stays";
  }
}

// The session path is fixed before APPDATA moves, so the same file is read and only the key lookup
// changes.
TEST(account_Session, ForeignKeyReadsAsSignedOut) {
  AccountEnv env;
  fs::path p = env.data() / "session.bin";
  ASSERT_EQ(account::save_session(p, sample()), std::nullopt);
  TempDir other;
  EnvGuard g("APPDATA", other.path().string());
  EXPECT_FALSE(account::load_session(p));
}

// The expiry is the clock plus expires_in: 1000 + 120 = 1120. A missing, negative or fractional
// expires_in counts as 3600, giving 4600, but 0 is kept and gives 1000.
TEST(account_Session, FromAuthResponse) {
  AccountEnv env;
  account::set_clock_for_testing([] { return uint64_t{1000}; });
  using J = nlohmann::ordered_json;
  struct Case {
    const char* name;
    J reply;
    std::optional<Session> want;
  };
  // Only the two tokens are required, and it is their type that counts: an empty access token
  // passes, a number does not. User fields that are absent or not text become empty strings.
  const std::vector<Case> cases = {
      {"full", J::parse(R"({"access_token":"a","refresh_token":"r","expires_in":120,"user":{"email":"e@x","id":"u"}})"),
       Session{"a", "r", 1120, "e@x", "u"}},
      {"no expires_in", J::parse(R"({"access_token":"a","refresh_token":"r"})"), Session{"a", "r", 4600, "", ""}},
      {"expires_in 0", J::parse(R"({"access_token":"","refresh_token":"r","expires_in":0})"), Session{"", "r", 1000, "", ""}},
      {"expires_in fractional", J::parse(R"({"access_token":"a","refresh_token":"r","expires_in":5.5})"),
       Session{"a", "r", 4600, "", ""}},
      {"expires_in negative", J::parse(R"({"access_token":"a","refresh_token":"r","expires_in":-5})"),
       Session{"a", "r", 4600, "", ""}},
      {"user fields not text", J::parse(R"({"access_token":"a","refresh_token":"r","user":{"email":1,"id":null}})"),
       Session{"a", "r", 4600, "", ""}},
      {"access token a number", J::parse(R"({"access_token":1,"refresh_token":"r"})"), std::nullopt},
      {"no refresh token", J::parse(R"({"access_token":"a"})"), std::nullopt},
      {"not an object", J::parse(R"([1])"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = account::session_from_auth_response(c.reply);
    // ASSERT stops here on a mismatch, so both optionals are known to hold a value when they are
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    // Comparing the JSON forms covers every field the session file stores in one check.
    EXPECT_EQ(account::session_json(*got), account::session_json(*c.want)) << c.name;
  }
}

TEST(account_Text, TrimAndCount) {
  // Beyond ASCII blanks, the no-break space, the ideographic space and the paragraph separator are
  // trimmed too.
  EXPECT_EQ(account::trim_unicode(" \t\u00A0\u3000ana@ex.com\u2029\n "), "ana@ex.com");
  EXPECT_EQ(account::trim_unicode("   "), "");
  EXPECT_EQ(account::trim_unicode("a b"), "a b");
  // Four characters in six UTF-8 bytes, since ç and ã take two each; a byte count would give 6.
  EXPECT_EQ(account::char_count("ação"), 4u);
  EXPECT_EQ(account::char_count(""), 0u);
}

}  // namespace
}  // namespace vrn::test
