/*
 * Drives the "recent_events" and "conflicts" commands, and the log-reading functions behind the
 * first, against fake folders on disk. The event tests write small log files with a chosen age,
 * then compare either the command's exact JSON or the event list from recent_events(). Between
 * them they pin which files are read, which lines become events, how a source is named and in what
 * order events come out. The conflict test builds plug-in folders step by step and calls the
 * command after each stage.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "live/events.h"
#include "live_fixture.h"
#include "main/command.h"

namespace vrn::live {
namespace {

using testing::LiveFolders;
namespace fs = std::filesystem;

// The command table is built on the first call and shared by the tests after it; the arguments are
// an empty JSON object.
test::Answer call(std::string_view name) {
  static const auto table = command_table();
  return test::call(table, name, "{}");
}

class live_events : public ::testing::Test {
 protected:
  LiveFolders f_;
  // Built from f_, so it has to stay declared after it.
  fs::path logs_ = f_.zeze() / "logs";

  // Writes a log file last written `hours_ago` hours ago.
  fs::path log(const std::string& name, const std::string& text, double hours_ago = 0.1) {
    fs::path p = logs_ / name;
    test::write_text(p, text);
    // Hours go through seconds held as a double, so the default 0.1 means 360 seconds. The cast
    // back is needed because a floating duration does not convert by itself to the file clock's
    // ticks. The time is set after the text is written, since writing would reset it.
    auto when = fs::file_time_type::clock::now() -
                std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(hours_ago * 3600));
    fs::last_write_time(p, when);
    return p;
  }
  std::vector<RecentEvent> events() { return recent_events(file_time_now()); }
};

TEST_F(live_events, no_logs_folder_gives_an_empty_list) {
  auto a = call("recent_events");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json, "[]");
}

// Thirteen lines go in and eight events come out. FRAME and "diag " lines are noise, while
// "diagnóstico" stays because the whole word must match. A stamp with two decimals or a wrong
// separator is dropped. Only a leading [t…] tag followed by a space is removed, and only once. In
// the "cortado" line byte 8 is the second half of "é", so cutting the time there would split a
// character.
TEST_F(live_events, lines_become_events_with_tag_kind_and_noise_rules) {
  log("ae-main.log",
      "14:03:27.512 [t1234] Renderer pronto\n"
      "14:03:28.000   Erro e pronto ao mesmo tempo  \r\n"
      "14:03:29.000 Cache LENTO no disco\n"
      "14:03:30.000 FRAME Exact 12\n"
      "14:03:31.000 diag memória\n"
      "14:03:32.000 diagnóstico comum\n"
      "14:03:33.00\n"
      "14-03:34.000 sem dois pontos\n"
      "14:03:35.000 [t9]sem espaço\n"
      "14:03:36.000 [x] outra etiqueta\n"
      "14:03:37.000 [t1] [t2] dupla\n"
      "14:03:3\xC3\xA9.000 cortado\n"
      "14:03:38.000 Não abriu o projeto");
  auto a = call("recent_events");
  ASSERT_TRUE(a.ok);
  // Newest first, and compared as text, so key order counts too. "Erro e pronto" shows that err
  // wins over ok, and LENTO that letter case is ignored.
  EXPECT_EQ(a.json,
            R"([{"time":"14:03:38","source":"After Effects","text":"Não abriu o projeto","kind":"err"},)"
            R"({"time":"14:03:37","source":"After Effects","text":"[t2] dupla","kind":"info"},)"
            R"({"time":"14:03:36","source":"After Effects","text":"[x] outra etiqueta","kind":"info"},)"
            R"({"time":"14:03:35","source":"After Effects","text":"[t9]sem espaço","kind":"info"},)"
            R"({"time":"14:03:32","source":"After Effects","text":"diagnóstico comum","kind":"info"},)"
            R"({"time":"14:03:29","source":"After Effects","text":"Cache LENTO no disco","kind":"warn"},)"
            R"({"time":"14:03:28","source":"After Effects","text":"Erro e pronto ao mesmo tempo","kind":"err"},)"
            R"({"time":"14:03:27","source":"After Effects","text":"Renderer pronto","kind":"ok"}])");
}

// The extension matches in either case but the "ofx" prefix does not: OFX-Main.LOG is read, yet
// counted as After Effects. The age limit falls between 23 and 25 hours.
TEST_F(live_events, file_names_sources_and_age) {
  log("ofx-main.log", "10:00:00.000 ofx\n");
  log("OFX-Main.LOG", "10:00:01.000 capital\n");
  log("ae-main.txt", "10:00:02.000 not a log\n");
  log("ae.log", "10:00:03.000 not a log either\n");
  log("ae-worker.log", "10:00:04.000 [worker 2] linha\n");
  log("ae-old.log", "10:00:05.000 velho\n", 25);
  log("ae-day.log", "10:00:06.000 de ontem\n", 23);
  std::map<std::string, std::string> by_text;
  for (const auto& e : events()) by_text[e.text] = e.source;
  EXPECT_EQ(by_text, (std::map<std::string, std::string>{{"ofx", "DaVinci Resolve"},
                                                         {"capital", "After Effects"},
                                                         {"[worker 2] linha", "Render em segundo plano"},
                                                         {"de ontem", "After Effects"}}));
}

TEST_F(live_events, worker_mark_far_from_the_end_is_found_by_streaming_valid_utf8_only) {
  std::string filler;
  for (int i = 0; i < 3000; ++i) filler += "10:00:00.000 linha comum número " + std::to_string(i) + " ação\n";
  // The filler must be longer than one 64 KiB read piece, so that a mark at the start lies outside
  // the last piece.
  ASSERT_GT(filler.size(), 70000u);
  auto found = log("ae-w1.log", "[worker 1] iniciado\n" + filler + "10:00:01.000 fim\n");
  auto invalid = log("ae-w2.log", "[worker 1] iniciado\n\xFF\n" + filler);
  // The mark cut across two read pieces (64 KiB) still counts.
  std::string cut(65536 - 3, 'a');
  // With 65,533 bytes ahead of it, "[wo" ends the first piece and "rker" opens the second.
  auto across = log("ae-w3.log", cut + "[worker" + filler);
  EXPECT_TRUE(whole_file_mentions_worker(found));
  // The mark comes before the bad byte and the answer is still false, so finding the mark cannot
  // end the read.
  EXPECT_FALSE(whole_file_mentions_worker(invalid));
  EXPECT_TRUE(whole_file_mentions_worker(across));
  // A character cut across the pieces is no invalid byte.
  auto split_char = log("ae-w4.log", std::string(65535, 'a') + "é[worker");
  EXPECT_TRUE(whole_file_mentions_worker(split_char));
  EXPECT_FALSE(whole_file_mentions_worker(logs_ / "missing.log"));
  // "fim" has a later stamp than the filler lines, so the forty-event limit does not push it out.
  for (const auto& e : events())
    if (e.text == "fim") EXPECT_EQ(e.source, "Render em segundo plano");
}

TEST_F(live_events, the_tail_is_bounded_and_decoded_lossily) {
  auto p = log("ae-big.log", std::string(300000, 'x') + "\n12:00:00.000 \xE2\x82 ok\n");
  std::string tail = read_log_tail(p, 262144);
  // The limit counts raw bytes read, not decoded ones, so the result may be longer than asked:
  // 262,145 here.
  EXPECT_EQ(tail.size(), 262144u - 2 + 3);  // two bad bytes become one U+FFFD
  EXPECT_EQ(read_log_tail(logs_ / "none", 10), "");
  EXPECT_EQ(read_log_tail(p, 3), "ok\n");
}

TEST_F(live_events, only_six_newest_files_and_forty_greatest_stamps) {
  // Eight files; the two oldest must not be read.
  for (int i = 0; i < 8; ++i) {
    std::string text;
    for (int k = 0; k < 12; ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "%02d:%02d:00.000 f%d l%d\n", 10 + i, k, i, k);
      text += line;
    }
    // Ages run from 8 hours down to 1, well within a day, so it is the file count and not the age
    // that leaves out ae-0 and ae-1.
    log("ae-" + std::to_string(i) + ".log", text, 8 - i);  // ae-7 is the newest
  }
  auto ev = events();
  ASSERT_EQ(ev.size(), 40u);
  EXPECT_EQ(ev.front().time, "17:11:00");
  // 6 files x 12 lines = 72; the 40 greatest stamps are hours 17, 16, 15 and 4 lines of 14.
  EXPECT_EQ(ev.back().time, "14:08:00");
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_GE(ev[i - 1].stamp, ev[i].stamp);
  for (const auto& e : ev) EXPECT_EQ(e.text.find("f0 "), std::string::npos);
  for (const auto& e : ev) EXPECT_EQ(e.text.find("f1 "), std::string::npos);
}

TEST_F(live_events, equal_stamps_keep_newer_files_first_then_line_order) {
  // The modification times, not the names, make ae-b the newer file.
  log("ae-a.log", "09:00:00.000 old first\n09:00:00.000 old second\n", 2);
  log("ae-b.log", "09:00:00.000 new first\n", 1);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  // Sorted ascending stably (new first, old first, old second), then reversed.
  EXPECT_EQ(ev[0].text, "old second");
  EXPECT_EQ(ev[1].text, "old first");
  EXPECT_EQ(ev[2].text, "new first");
}

TEST(live_conflicts, tethra_in_after_effects_and_resolve) {
  LiveFolders f;
  EXPECT_EQ(call("conflicts").json, "[]");
  const fs::path adobe = f.root() / "pf/Adobe";
  test::write_text(adobe / "Adobe After Effects 2024/Support Files/Plug-ins/Tethra.aex", "");
  // A second After Effects without the plug-in: only the 2024 folder may be named in the detail
  // below.
  fs::create_directories(adobe / "Adobe After Effects 2025/Support Files/Plug-ins");
  auto one = call("conflicts").value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["title"], "Perimo Link instalado no After Effects");
  EXPECT_EQ(one[0]["detail"],
            "O Tethra.aex (Adobe After Effects 2024) carrega em toda janela do After Effects, inclusive nas cópias que "
            "o Zeze Rera usa para renderizar em segundo plano: cada uma abre um servidor e um anel de memória extra. "
            "Os dois funcionam juntos, mas desinstalar o que não estiver em uso libera recursos.");
  fs::create_directories(f.root() / "pf/Common Files/OFX/Plugins/Tethra.ofx.bundle");
  // Here Tethra.aex is a folder, and it counts just as the empty file did: the check is for the
  // name being there.
  fs::create_directories(adobe / "Adobe After Effects 2025/Support Files/Plug-ins/Tethra.aex");
  auto two = call("conflicts");
  auto v = two.value();
  ASSERT_EQ(v.size(), 2u);
  // The names come in the order the folder lists them, which the file system
  // decides.
  std::string names;
  for (const auto& e : fs::directory_iterator(adobe))
    names += (names.empty() ? "" : ", ") + e.path().filename().string();
  EXPECT_NE(v[0]["detail"].get<std::string>().find("O Tethra.aex (" + names + ") carrega"), std::string::npos)
      << names;
  // Searched in the raw text to pin the key order, and the closing bracket shows that the Resolve
  // entry comes last.
  EXPECT_TRUE(two.json.find(R"({"title":"Gerador Perimo Link no DaVinci Resolve","detail":"O tethra.ofx também está instalado. Não interfere no Zeze Rera, mas carrega junto no Resolve."}])") != std::string::npos);
}

}  // namespace
}  // namespace vrn::live
