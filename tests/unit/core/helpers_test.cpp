#include <gtest/gtest.h>

#include "main/app_config.h"
#include "main/build_settings.h"
#include "main/helpers.h"
#include "main/strict_json.h"
#include "platform/platform.h"
#include "test_support.h"

namespace vrn {
namespace {

TEST(core_helpers, base64_matches_rfc4648_vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : vectors) EXPECT_EQ(base64_encode(std::string_view(in)), out) << in;
  const unsigned char high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(std::span<const unsigned char>(high)), "+/+/");
}

TEST(core_helpers, next_int_token_reads_progress_lines) {
  struct Case {
    const char* line;
    std::vector<std::optional<int64_t>> expect;
  };
  const Case cases[] = {
      {"progress 12 240", {12, 240, std::nullopt}},
      {"  progress\t+7   -3  ", {7, -3, std::nullopt}},
      {"progress 1.5 2", {2, std::nullopt}},
      {"progress 12345678901234567890 4", {4, std::nullopt}},
      {"progress - + 9", {9, std::nullopt}},
      {"progress -9223372036854775808 9223372036854775807",
       {INT64_MIN, INT64_MAX, std::nullopt}},
      {"progress 9223372036854775808", {std::nullopt}},
      {"progress +-1 1a 0x10 ++2", {std::nullopt}},
      {"", {std::nullopt}},
      // Any Unicode white space separates: no-break space, em space, ideographic space.
      {"progress\xC2\xA0" "12\xE2\x80\x83" "240\xE3\x80\x80", {12, 240, std::nullopt}},
      // A byte that is not UTF-8 is part of its token, never a separator.
      {"progress \xA0" "5 \xC2" "6 7", {7, std::nullopt}},
  };
  for (const auto& c : cases) {
    TokenCursor cur(c.line);
    for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(next_int_token(cur), c.expect[i]) << c.line << " #" << i;
  }
}

TEST(core_helpers, data_dir_follows_the_override_then_local_app_data) {
  test::TempDir tmp;
  {
    test::EnvGuard a("VRN_DATA_DIR", " " + tmp.path().string() + " ");
    EXPECT_EQ(data_dir(), fs::path(" " + tmp.path().string() + " "));  // used unchanged
  }
  {
    test::EnvGuard a("VRN_DATA_DIR", "");
    test::EnvGuard b("LOCALAPPDATA", tmp.path().string());
    EXPECT_EQ(data_dir(), tmp.path() / "Ombrevale");
    EXPECT_FALSE(fs::exists(tmp.path() / "Ombrevale"));  // named, never created
  }
  {
    // Without the Windows variable the platform's own data folder stands in.
    test::EnvGuard a("VRN_DATA_DIR", std::nullopt);
    test::EnvGuard b("LOCALAPPDATA", std::nullopt);
    test::EnvGuard c("XDG_DATA_HOME", tmp.path().string());
    EXPECT_EQ(data_dir(), tmp.path() / "Ombrevale");
  }
  test::EnvGuard e("VRN_TEST_EMPTY", "");
  EXPECT_EQ(env_path("VRN_TEST_EMPTY"), fs::path());
  EXPECT_EQ(env_path("VRN_TEST_SURELY_UNSET"), fs::path());
}

TEST(core_helpers, product_dir_maps_slugs_to_tool_folders) {
  test::TempDir tmp;
  test::EnvGuard a("VRN_DATA_DIR", tmp.path().string());
  EXPECT_EQ(product_dir("zeze-rera"), tmp.path() / "ZezeRera");
  EXPECT_EQ(product_dir("decupador"), tmp.path() / "Rivivuzev");
  EXPECT_EQ(product_dir("editor"), tmp.path() / "editor");
  EXPECT_EQ(product_dir("Vorideze"), tmp.path() / "Vorideze");
  EXPECT_EQ(dc_cache_dir(), tmp.path() / "Rivivuzev" / "cache");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Rivivuzev" / "cache"));
}

TEST(core_helpers, link_addresses_are_the_site_routes_and_the_profile) {
  std::string base = build::kSiteOrigin;
  if (base.back() != '/') base += '/';
  EXPECT_EQ(link_address("conta"), base + "#/conta");
  EXPECT_EQ(link_address("privacidade"), base + "#/privacidade");
  EXPECT_EQ(link_address("instagram"), std::string(build::kInstagramUrl));
  EXPECT_EQ(link_address("Conta"), std::nullopt);
  EXPECT_EQ(link_address("conta "), std::nullopt);
}

TEST(core_helpers, open_link_starts_the_desktop_opener_with_the_address) {
  test::TempDir tmp;
  // A stand-in opener first on PATH records what it was given.
  test::write_text(tmp / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (tmp / "opened").string() + "\"\n");
  fs::permissions(tmp / "bin/xdg-open", fs::perms::owner_all);
  test::EnvGuard path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
  auto table = command_table();
  auto a = test::call(table, "open_link", R"({"which":"instagram"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  auto b = test::call(table, "open_link", R"({"which":"Instagram"})");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value(), "link desconhecido");
  auto c = test::call(table, "open_link", R"({})");
  EXPECT_EQ(c.value(), "invalid args `which` for command `open_link`: command open_link missing required key which");
  // The opener runs on its own: wait for its whole line, however slow the machine.
  for (int i = 0; i < 6000 && !test::read_text(tmp / "opened").ends_with("\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_text(tmp / "opened"), std::string(build::kInstagramUrl) + "\n");

  test::EnvGuard nopath("PATH", (tmp / "nothing").string());
  auto d = test::call(table, "open_link", R"({"which":"conta"})");
  EXPECT_FALSE(d.ok);
  // Without the desktop's opener the user reads what is missing, in words.
  EXPECT_EQ(d.value(), "Não há programa para abrir pastas e endereços neste computador: instale o pacote xdg-utils.");
}

TEST(core_platform_text, utf8_check_refuses_ill_formed_sequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"plain", true}, {"ação", true}, {"\xF0\x9F\x8E\xAC", true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut short
      {"\x80", false},              // a lone continuation byte
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(platform::is_valid_utf8(text), ok) << text;
}

TEST(core_helpers, strict_json_refuses_duplicates_bom_and_trailing_text) {
  EXPECT_TRUE(parse_strict_json(R"({"a":1,"b":{"a":2}})"));
  EXPECT_TRUE(parse_strict_json(" [1, 2] \n"));
  EXPECT_FALSE(parse_strict_json(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_strict_json(R"({"x":{"a":1,"a":1}})"));
  EXPECT_FALSE(parse_strict_json("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_strict_json("{} x"));
  EXPECT_FALSE(parse_strict_json("{}{}"));
  EXPECT_FALSE(parse_strict_json(""));
  auto o = parse_strict_ordered_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->begin().key(), "z");
  EXPECT_TRUE((*parse_strict_json("12")).is_number_integer());
  EXPECT_TRUE((*parse_strict_json("12.0")).is_number_float());
}

TEST(core_helpers, strict_json_reads_the_whole_text_a_nul_byte_included) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"{}"s, true},
      {"{}\0x"s, false},
      {"{}\0"s, false},
      {"[1]\0\0"s, false},
      {"{} \0 "s, false},
      {"\0{}"s, false},
      {"{\"a\":1\0}"s, false},
      {"\"a\0b\""s, false},      // raw inside a string
      {"\"a\\u0000b\""s, true},  // escaped, as JSON wants it
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(parse_strict_json(text).has_value(), ok);
    EXPECT_EQ(parse_strict_ordered_json(text).has_value(), ok);
    DuplicateKeys dups;
    EXPECT_EQ(parse_json_noting_duplicates(text, dups).has_value(), ok);
  }
  EXPECT_EQ(parse_strict_json("\"a\\u0000b\"")->get<std::string>(), "a\0b"s);
}

TEST(core_helpers, repeated_keys_are_noted_by_json_pointer) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> noted;  // pointer, first repeated key
    std::vector<std::string> clean;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2,"b":3,"b":4})", {{"", "a"}}, {"/a", "/b"}},
      {R"({"x":{"b":1,"b":2},"y":{"b":1}})", {{"/x", "b"}}, {"", "/y", "/x/b"}},
      {R"([0,{"k":1,"k":1},{"j":1}])", {{"/1", "k"}}, {"", "/0", "/2"}},
      {R"({"p":[{"m":1},{"m":1,"m":2}]})", {{"/p/1", "m"}}, {"/p", "/p/0"}},
      {R"([[[{"z":0,"y":0,"z":0,"y":0}]]])", {{"/0/0/0", "z"}}, {"/0/0", "0/0/0", "/0/0/0/z"}},
      // Keys holding "/" and "~" are escaped in a pointer.
      {R"({"a/b":{"q":1,"q":1},"~":{"r":1,"r":1}})", {{"/a~1b", "q"}, {"/~0", "r"}}, {"/a/b", "/~", "/~2"}},
      // A repeated member that holds an object with repeats of its own.
      {R"({"c":{"a":1,"a":1},"c":{}})", {{"", "c"}, {"/c", "a"}}, {}},
      {R"({"a":{"b":1}})", {}, {"", "/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DuplicateKeys dups;
    ASSERT_TRUE(parse_json_noting_duplicates(c.text, dups));
    EXPECT_EQ(dups.size(), c.noted.size());
    for (const auto& [pointer, key] : c.noted) {
      const std::string* got = dups.find(pointer);
      ASSERT_NE(got, nullptr) << pointer;
      EXPECT_EQ(*got, key) << pointer;
    }
    for (const auto& pointer : c.clean) EXPECT_EQ(dups.find(pointer), nullptr) << pointer;
    EXPECT_EQ(parse_strict_json(c.text).has_value(), c.noted.empty());
  }
}

// Deep nesting full of repeated keys is read in one pass over the text; the
// bookkeeping used to grow with depth times repeats (a 640 KB call took
// minutes, and texts like these would not finish at all).
TEST(core_helpers, deep_text_full_of_repeated_keys_is_read) {
  // Arrays as deep as allowed around one object repeating a key 100 000 times.
  const size_t depth = kJsonMaxDepth - 1, repeats = 100000;
  std::string text(depth, '[');
  text += "{";
  for (size_t i = 0; i < repeats; ++i) text += R"("a":0,)";
  text += R"("a":1})" + std::string(depth, ']');
  DuplicateKeys deep;
  ASSERT_TRUE(parse_json_noting_duplicates(text, deep));
  EXPECT_EQ(deep.size(), 1u);
  std::string pointer;
  for (size_t i = 0; i < depth; ++i) pointer += "/0";
  ASSERT_NE(deep.find(pointer), nullptr);
  EXPECT_EQ(*deep.find(pointer), "a");

  // Objects as deep as allowed, each repeating a key and holding the next.
  const size_t levels = kJsonMaxDepth;
  text.clear();
  for (size_t i = 0; i < levels; ++i) text += R"({"a":0,"a":0,"c":)";
  text += "0" + std::string(levels, '}');
  DuplicateKeys every;
  ASSERT_TRUE(parse_json_noting_duplicates(text, every));
  EXPECT_EQ(every.size(), levels);
  pointer.clear();
  for (size_t i = 0; i + 1 < levels; ++i) pointer += "/c";
  for (const std::string& p : {std::string(), std::string("/c"), pointer}) {
    ASSERT_NE(every.find(p), nullptr) << p.size();
    EXPECT_EQ(*every.find(p), "a");
  }
  EXPECT_EQ(every.find(pointer + "/c"), nullptr);
}

// Nesting past the bound is refused by every reader before anything deeper is
// built (a value 100 000 levels deep used to be read whole, and the first
// copy of it overflowed the stack); the refusal names the top object's member
// that went too deep.
TEST(core_helpers, strict_json_refuses_nesting_past_the_bound) {
  const size_t max = kJsonMaxDepth;
  struct Case {
    std::string text;
    bool ok;
    std::string member;  // of a refusal for depth
  };
  const Case cases[] = {
      {test::nested(max, "[", "]", ""), true, ""},
      {test::nested(max + 1, "[", "]", ""), false, ""},
      {test::nested(max, "{\"a\":", "}", "1"), true, ""},
      {test::nested(max + 1, "{\"a\":", "}", "1"), false, "a"},
      {test::nested(max / 2, "{\"x\":[", "]}", ""), true, ""},
      {test::nested(max / 2, "{\"x\":[", "]}", "{}"), false, "x"},
      {R"({"ok":1,"v":)" + test::nested(max - 1, "[", "]", "") + "}", true, ""},
      {R"({"ok":1,"v":)" + test::nested(max, "[", "]", "") + "}", false, "v"},
      {R"({"v":)" + test::nested(100000, "[", "]", "") + "}", false, "v"},  // 200 KB
      // Brackets inside strings nest nothing.
      {"[\"" + std::string(100000, '[') + "\"]", true, ""},
      // Too deep and broken beyond: refused for the depth, met first.
      {R"({"v":)" + test::nested(max, "[", "]", "") + "} x", false, "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60) + " (" + std::to_string(c.text.size()) + " bytes)");
    JsonRefusal strict, ordered, noting;
    EXPECT_EQ(parse_strict_json(c.text, &strict).has_value(), c.ok);
    EXPECT_EQ(parse_strict_ordered_json(c.text, &ordered).has_value(), c.ok);
    DuplicateKeys dups;
    EXPECT_EQ(parse_json_noting_duplicates(c.text, dups, &noting).has_value(), c.ok);
    for (const JsonRefusal* why : {&strict, &ordered, &noting}) {
      EXPECT_EQ(why->too_deep, !c.ok);
      EXPECT_EQ(why->member, c.member);
    }
  }
  // A repeated key before the depth is reached: the strict readers stop at
  // the key, the lenient one at the depth.
  const std::string repeated = R"({"v":1,"v":)" + test::nested(max, "[", "]", "") + "}";
  JsonRefusal strict, noting;
  EXPECT_FALSE(parse_strict_json(repeated, &strict));
  EXPECT_FALSE(strict.too_deep);
  DuplicateKeys dups;
  EXPECT_FALSE(parse_json_noting_duplicates(repeated, dups, &noting));
  EXPECT_TRUE(noting.too_deep);
  EXPECT_EQ(noting.member, "v");
  // A refusal is the reading's own: a later good reading says nothing.
  JsonRefusal why;
  EXPECT_FALSE(parse_strict_json(test::nested(max + 1, "[", "]", ""), &why));
  EXPECT_TRUE(why.too_deep);
  EXPECT_TRUE(parse_strict_json("[]", &why));
  EXPECT_FALSE(why.too_deep);
}

TEST(core_helpers, write_file_atomic_replaces_whole_and_leaves_no_sibling) {
  test::TempDir tmp;
  auto p = tmp / "config.txt";
  ASSERT_FALSE(write_file_atomic(p, "one"));
  ASSERT_FALSE(write_file_atomic(p, "two"));
  EXPECT_EQ(test::read_text(p), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(p), "two");
  EXPECT_EQ(read_file(tmp.path()), std::nullopt);  // a folder is not a file
  EXPECT_EQ(read_file(tmp / "absent"), std::nullopt);
  auto err = write_file_atomic(tmp / "missing/dir/f", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "No such file or directory (os error 2)");
}

TEST(core_config, identity_window_and_policy) {
  auto c = generated_context();
  EXPECT_EQ(c.product_name, "Varnotto");
  EXPECT_EQ(c.version, "0.25.1");
  EXPECT_EQ(c.identifier, "com.ombrevale.varnotto");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1120);
  EXPECT_EQ(c.window.min_height, 600);
  ASSERT_EQ(c.updater.endpoints.size(), 2u);
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/updates/latest.json"));
  EXPECT_TRUE(c.updater.endpoints[1].ends_with("/updates/latest.json"));
  auto csp = content_security_policy(c, "http://127.0.0.1:5555");
  EXPECT_EQ(csp,
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost " + c.site_origin + " " +
                c.backend_origin + " blob:; img-src 'self' data: blob: asset: http://127.0.0.1:5555 " + c.site_origin +
                "; media-src 'self' blob: asset: http://127.0.0.1:5555 " + c.backend_origin +
                "; style-src 'self' 'unsafe-inline'; script-src 'self'");
}

}  // namespace
}  // namespace vrn
