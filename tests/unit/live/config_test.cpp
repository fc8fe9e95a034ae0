/*
 * Tests how the live link settings are read from the config file and changed by its two writers,
 * set_config and flush_memory. set_config checks the whole request, clamps the numbers and merges
 * nine settings into the file through the trimming reader, which does not decode. flush_memory
 * raises a counter through the untrimmed reader, which decodes, and escapes again on writing. Both
 * replace the file as a whole, so the tests compare its full text, including the keys that neither
 * writer owns.
 */
#include <gtest/gtest.h>

#include "live/config.h"
#include "live_fixture.h"
#include "main/command.h"

namespace vrn::live {
namespace {

using testing::LiveFolders;

test::Answer call(std::string_view name, const std::string& args) {
  static const auto table = command_table();
  return test::call(table, name, args);
}

// The nine settings at their defaults, in the sorted order in which the file is written.
const char* kNine =
    "background=on\ncache_max_mb=0\ndisk_cache=on\ndisk_cache_gb=50\nmain_prefetch=on\n"
    "playback_f16=on\nram_reserve_gb=0\nworker_idle_min=5\nworkers=auto\n";

TEST(live_config, no_folder_reads_defaults_and_each_writer_creates_it) {
  LiveFolders f;
  EXPECT_EQ(to_ojson(read_live_link_config()).dump(),
            R"({"workers":"auto","cache_max_mb":0,"background":true,"worker_idle_min":5,"ram_reserve_gb":0,)"
            R"("playback_f16":true,"main_prefetch":true,"disk_cache":true,"disk_cache_gb":50})");
  auto a = call("set_config", R"({"config":{}})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(test::read_text(f.config()), kNine);
  // A successful write must not leave its temporary sibling behind.
  EXPECT_FALSE(fs::exists(f.zeze() / "config.tmp"));

  // Puts the second writer in the same position, without a folder. It writes its counter alone and
  // adds no defaults.
  fs::remove_all(f.zeze());
  ASSERT_TRUE(call("flush_memory", "{}").ok);
  EXPECT_EQ(test::read_text(f.config()), "flush=1\n");
}

TEST(live_config, set_config_clamps_trims_and_keeps_other_keys) {
  LiveFolders f;
  fs::create_directories(f.zeze());
  // Holds what a hand edit may leave: a comment, padded keys, a repeated key and a value that
  // looks escaped. The comment and the blank line are lost on rewriting, while "%0A" must come
  // through untouched.
  test::write_text(f.config(), "# hand note\n flush = 7 \nzz=%0A kept\ncache_max_mb=1\ncache_max_mb=2\n\n");
  auto a = call("set_config", R"({"config":{"workers":"  2  ","cache_max_mb":100000,"worker_idle_min":1000,
      "ram_reserve_gb":65,"disk_cache_gb":5000,"background":false,"playback_f16":false,"unknown":[1]}})");
  ASSERT_TRUE(a.ok) << a.json;
  // Numbers above a limit are lowered to it: 100000 to 65536, 1000 to 240, 65 to 64 and 5000 to
  // 4096. The padded "  2  " is stored as 2, the unknown field is ignored, and the two flags given
  // in neither place come out as on.
  EXPECT_EQ(test::read_text(f.config()),
            "background=off\ncache_max_mb=65536\ndisk_cache=on\ndisk_cache_gb=4096\nflush=7\n"
            "main_prefetch=on\nplayback_f16=off\nram_reserve_gb=64\nworker_idle_min=240\nworkers=2\nzz=%0A kept\n");
}

TEST(live_config, set_config_refuses_bad_input_before_any_write) {
  LiveFolders f;
  fs::create_directories(f.zeze());
  const std::string before = "workers=3\nflush=2\n";
  test::write_text(f.config(), before);
  struct Case {
    const char* args;
    const char* error;
  };
  // Clamping applies only to values that fit the field's type: -1, 1.5 and 4294967296, which is
  // 2^32, are refused and not pulled into range. "auto" has to be in lower case. A repeated field
  // is an error in a request, although a repeated key in the file is accepted.
  const Case cases[] = {
      {R"({"config":{"workers":"5"}})", "valor de workers inválido"},
      {R"({"config":{"workers":"AUTO"}})", "valor de workers inválido"},
      {R"({"config":{"workers":""}})", "valor de workers inválido"},
      {R"({"config":{"workers":"12"}})", "valor de workers inválido"},
      {R"({"config":{"workers":2}})",
       "invalid args `config` for command `set_config`: invalid type: integer `2`, expected a string"},
      {R"({"config":{"cache_max_mb":-1}})",
       "invalid args `config` for command `set_config`: invalid value: integer `-1`, expected u64"},
      {R"({"config":{"worker_idle_min":4294967296}})",
       "invalid args `config` for command `set_config`: invalid value: integer `4294967296`, expected u32"},
      {R"({"config":{"disk_cache_gb":1.5}})",
       "invalid args `config` for command `set_config`: invalid type: floating point `1.5`, expected u32"},
      {R"({"config":{"background":"on"}})",
       "invalid args `config` for command `set_config`: invalid type: string \"on\", expected a boolean"},
      {R"({"config":{"workers":"auto","disk_cache":true,"workers":"2"}})",
       "invalid args `config` for command `set_config`: duplicate field `workers`"},
      {R"({})",
       "invalid args `config` for command `set_config`: command set_config missing required key config"},
      {R"({"config":null})",
       "invalid args `config` for command `set_config`: invalid type: null, expected struct LiveLinkConfig"},
      {R"({"config":[1]})",
       "invalid args `config` for command `set_config`: invalid type: sequence, expected struct LiveLinkConfig"},
  };
  for (const auto& c : cases) {
    auto a = call("set_config", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.value(), c.error) << c.args;
    // Comparing the full text shows that a refused request changes nothing, not even the order of
    // the lines.
    EXPECT_EQ(test::read_text(f.config()), before) << c.args;
    EXPECT_FALSE(fs::exists(f.zeze() / "config.tmp"));
  }
}

TEST(live_config, reading_follows_the_number_and_flag_rules) {
  LiveFolders f;
  fs::create_directories(f.zeze());
  test::write_text(f.config(),
                   "workers= \n cache_max_mb = +512 \nworker_idle_min=-1\nram_reserve_gb=4 GB\n"
                   "disk_cache_gb=4294967296\nbackground=OFF\nplayback_f16=false\nmain_prefetch=0\ndisk_cache=\n");
  auto c = read_live_link_config();
  // An empty workers value is returned as it is; "auto" stands in only when the key is absent.
  // set_config would refuse the same empty value.
  EXPECT_EQ(c.workers, "");
  EXPECT_EQ(c.cache_max_mb, 512u);
  // Unreadable numbers fall back to the field's default: "-1" gives 5, "4 GB" gives 0 and 2^32
  // gives 50.
  EXPECT_EQ(c.worker_idle_min, 5u);
  EXPECT_EQ(c.ram_reserve_gb, 0u);
  EXPECT_EQ(c.disk_cache_gb, 50u);
  EXPECT_FALSE(c.background);
  // "false", "0" and an empty value all leave a flag on, because only "off" switches it off, in
  // any case.
  EXPECT_TRUE(c.playback_f16);
  EXPECT_TRUE(c.main_prefetch);
  EXPECT_TRUE(c.disk_cache);
  // No clamp when reading a hand-edited value.
  test::write_text(f.config(), "cache_max_mb=100000\n");
  EXPECT_EQ(read_live_link_config().cache_max_mb, 100000u);
  // Invalid UTF-8 reads as empty, and set_config then writes the nine alone.
  test::write_text(f.config(), "flush=3\nx=\xFF\n");
  EXPECT_EQ(read_live_link_config().workers, "auto");
  ASSERT_TRUE(call("set_config", R"({"config":{}})").ok);
  EXPECT_EQ(test::read_text(f.config()), kNine);
}

TEST(live_config, flush_counts_up_escapes_and_restarts_at_the_top) {
  LiveFolders f;
  fs::create_directories(f.zeze());
  struct Case {
    const char* before;
    const char* after;
  };
  // Text that is no int64 counts as 0 and so becomes 1. The largest int64 cannot be raised without
  // overflow and restarts at 1, and the number after it is already unreadable. In the note row
  // "%0a" is plain text on reading, so its percent sign is written as "%25"; a second pass would
  // give the same line again.
  const Case cases[] = {
      {"flush=41\n", "flush=42\n"},
      {"flush=-3\n", "flush=-2\n"},
      {"flush=abc\n", "flush=1\n"},
      {"flush=+5\n", "flush=6\n"},
      {"flush=9223372036854775807\n", "flush=1\n"},
      {"flush=9223372036854775808\n", "flush=1\n"},
      // Untrimmed reader: " flush " stays its own key.
      {" flush = 7\n", " flush = 7\nflush=1\n"},
      // Values decoded on read and escaped again on write; lower-case escapes stay.
      {"note=a%0Ab%0ac%25\r\n", "flush=1\nnote=a%0Ab%250ac%25\n"},
      {"\xFF\n", "flush=1\n"},
  };
  for (const auto& c : cases) {
    test::write_text(f.config(), c.before);
    ASSERT_TRUE(call("flush_memory", "{}").ok) << c.before;
    EXPECT_EQ(test::read_text(f.config()), c.after) << c.before;
  }
}

TEST(live_config, a_value_with_a_line_feed_survives_both_writers) {
  LiveFolders f;
  fs::create_directories(f.zeze());
  // The writers reach the same bytes by different ways: set_config carries "%0A" through as text,
  // flush_memory decodes it and escapes it again. Escaping without decoding first would turn it
  // into "%250A".
  test::write_text(f.config(), "note=a%0Ab\n");
  ASSERT_TRUE(call("set_config", R"({"config":{}})").ok);
  EXPECT_NE(test::read_text(f.config()).find("note=a%0Ab\n"), std::string::npos);
  ASSERT_TRUE(call("flush_memory", "{}").ok);
  EXPECT_NE(test::read_text(f.config()).find("note=a%0Ab\n"), std::string::npos);
  EXPECT_NE(test::read_text(f.config()).find("flush=1\n"), std::string::npos);
}

TEST(live_config, a_failed_write_keeps_the_old_file) {
  LiveFolders f;
  fs::create_directories(f.zeze());
  test::write_text(f.config(), "workers=1\n");
  // config.tmp as a folder: the sibling cannot be opened, the file stays.
  fs::create_directories(f.zeze() / "config.tmp");
  auto a = call("set_config", R"({"config":{}})");
  EXPECT_FALSE(a.ok);
  // 21 is EISDIR on Linux, the error for opening a folder for writing. It arises on the sibling,
  // before config itself is touched, which is why the old text survives.
  EXPECT_NE(a.value().get<std::string>().find("(os error 21)"), std::string::npos) << a.json;
  EXPECT_EQ(test::read_text(f.config()), "workers=1\n");
  // The other writer has to fail in the same way, without adding its counter.
  auto b = call("flush_memory", "{}");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(test::read_text(f.config()), "workers=1\n");
}

}  // namespace
}  // namespace vrn::live
