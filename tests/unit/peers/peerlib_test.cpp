#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "peerlib.h"
#include "test_support.h"

namespace {

TEST(peerlib, scenario_rules_apply_by_verb_and_argument_text) {
  const std::string text =
      "# a comment\n"
      "render error boom\n"
      "* slow 250\n"
      "preview error only for b @clip b.mp4\n"
      "render exit 3 stderr no disk\n"
      "render\n"
      "\n";
  // Three of the lines give rules here: error, slow (through the * verb) and exit. The comment,
  // the preview line, the bare verb and the blank line add none.
  peer::Scenario render("render", {"render", "--out", "x.mp4"}, text);
  ASSERT_EQ(render.rules().size(), 3u);
  EXPECT_EQ(render.find("error")->arg, "boom");
  EXPECT_EQ(render.find("slow")->number(), 250);
  EXPECT_EQ(render.find("exit")->words(), (std::vector<std::string>{"3", "stderr", "no", "disk"}));

  peer::Scenario a("preview", {"preview", "/m/clip a.mp4"}, text);
  EXPECT_FALSE(a.has("error"));
  peer::Scenario b("preview", {"preview", "/m/clip b.mp4"}, text);
  // The text after @ is matched inside an argument, spaces included: "clip b.mp4" is found in
  // "/m/clip b.mp4" but not in "/m/clip a.mp4".
  ASSERT_TRUE(b.has("error"));
  EXPECT_EQ(b.find("error")->arg, "only for b");
  EXPECT_EQ(b.find("error")->when, "clip b.mp4");
  EXPECT_EQ(peer::Rule{}.number(7), 7);
}

TEST(peerlib, scenario_file_is_read_at_every_start) {
  vrn::test::TempDir dir;
  auto file = dir / "scenario";
  vrn::test::EnvGuard env("VRN_PEER_SCENARIO", file.string());
  EXPECT_TRUE(peer::Scenario("info", {}).rules().empty());  // no file yet
  std::ofstream(file) << "info hang\n";
  EXPECT_TRUE(peer::Scenario("info", {}).has("hang"));
  // The temporary stream truncates the file and closes at the end of the statement, so the next
  // Scenario sees only this rule.
  std::ofstream(file) << "info crash\n";
  EXPECT_FALSE(peer::Scenario("info", {}).has("hang"));
}

TEST(peerlib, call_log_keeps_one_whole_record_a_line_across_writers) {
  vrn::test::TempDir dir;
  auto log = dir / "calls.jsonl";
  vrn::test::EnvGuard env("VRN_PEER_LOG", log.string());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      // Each thread repeats its own letter 500 times; records that interleaved would break the
      // parse or the count of 4 * 200.
      for (int i = 0; i < 200; ++i) peer::log_call("dmrender", {"render", std::string(500, char('a' + t))});
    });
  for (auto& w : writers) w.join();
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    auto rec = peer::Json::parse(line);
    EXPECT_EQ(rec["tool"], "dmrender");
    ++n;
  }
  EXPECT_EQ(n, 800);
}

TEST(peerlib, a_child_dies_with_its_peer) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t middle = fork();
  if (middle == 0) {
    // The peer: starts a long child, reports its pid, then is killed.
    peer::Proc p = peer::spawn({"sleep", "600"});
    if (write(ready[1], &p.pid, sizeof p.pid) != sizeof p.pid) _exit(2);
    pause();
    _exit(0);
  }
  pid_t child = -1;
  // Blocks until the peer has reported its child's pid, so the kill cannot come before the child
  // exists.
  ASSERT_EQ(read(ready[0], &child, sizeof child), ssize_t(sizeof child));
  ASSERT_GT(child, 0);
  kill(middle, SIGKILL);
  waitpid(middle, nullptr, 0);
  // The orphan is reparented and killed by the kernel; wait until it is gone
  // (a zombie reaped by init counts as gone too).
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) break;
    // The state letter follows the last parenthesis, as in "123 (sleep) Z"; searching from the
    // right copes with a command name that holds one itself.
    auto close = s.rfind(')');
    if (close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SUCCEED();
}

TEST(peerlib, run_collects_both_streams_and_the_exit_code) {
  auto r = peer::run({"sh", "-c", "echo out; echo err >&2; exit 4"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(peer::run({"/no/such/program"}).code, -1);
}

TEST(peerlib, program_name_drops_folder_and_suffix) {
  EXPECT_EQ(peer::program_name("/x/y/dmrender.exe"), "dmrender");
  EXPECT_EQ(peer::program_name("knrender"), "knrender");
}

}  // namespace
