/*
 * Drives the live pipe client against a real peer process and checks both the bytes it sends and
 * what it makes of the replies. LiveFolders redirects the environment to temporary folders before
 * a peer starts, so client and peer look for instance files and sockets in the same private place.
 * PeerProcess returns once the peer has printed its ready line, which lets a test connect at once.
 * Functions here report failure through an empty result plus a text, and the tests compare that
 * text exactly because it is what the user reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "live/config.h"
#include "live/pipe_client.h"
#include "live_fixture.h"
#include "peer_process.h"
#include "platform/pipe.h"
#include "platform/platform.h"

namespace vrn::live {
namespace {

using testing::LiveFolders;
using testing::PeerProcess;

const std::string kEnd(kTerminator);

// Gives a pid that no longer runs. The pid is read before wait(), and wait() reaps the child, so
// not even a zombie still holds the number.
int64_t ended_pid() {
  std::string err;
  auto c = platform::spawn({"true"}, {}, &err);
  int64_t pid = c->pid();
  c->wait();
  return pid;
}

TEST(live_pipe, main_instance_is_a_running_non_worker_with_a_strict_pid) {
  LiveFolders f;
  std::string error;
  // The instances folder does not exist yet. That must read as "no instance", with the same text
  // as a folder full of unusable files further down.
  EXPECT_FALSE(find_main_ae_instance(&error));
  EXPECT_EQ(error, kNoInstanceText);

  const std::string me = std::to_string(platform::current_pid());
  auto inst = f.zeze() / "instances";
  fs::create_directories(inst);
  // The pid is alive, so the role alone keeps this file from being picked.
  test::write_text(inst / "w.txt", "pid=" + me + "\nrole=worker\nproject_name=W\n");
  // With pid 1234 the first two entries are "+1234 " and "-1234". The plus is accepted later in
  // this test, so the trailing space is what sinks the first. 99999999999 is a well-formed number
  // but lies above 4294967295, the top of a 32-bit pid.
  const std::vector<std::string> bad = {"+" + me + " ", "-" + me, "0", "", "99999999999", "abc"};
  for (size_t i = 0; i < bad.size(); ++i)
    test::write_text(inst / ("bad" + std::to_string(i) + ".txt"), "pid=" + bad[i] + "\nproject_name=bad\n");
  test::write_text(inst / "dead.txt", "pid=" + std::to_string(ended_pid()) + "\nproject_name=dead\n");
  // A byte FF cannot occur in UTF-8. The pid is alive, so the encoding is the one reason to reject
  // this file.
  test::write_text(inst / "invalid.txt", "pid=" + me + "\nproject_name=\xFF\n");
  // Cleared so the next comparison cannot pass on text left by the first call.
  error.clear();
  EXPECT_FALSE(find_main_ae_instance(&error));
  EXPECT_EQ(error, kNoInstanceText);

  // A leading plus is read; a role other than exactly "worker" is a main one;
  // values are taken untrimmed and decoded.
  test::write_text(inst / "main.txt", "pid=+" + me + "\nrole=Worker\nproject_name= Meu%0Aprojeto.aep\n");
  auto m = find_main_ae_instance(&error);
  ASSERT_TRUE(m);
  EXPECT_EQ(int64_t(m->pid), platform::current_pid());
  EXPECT_EQ(m->project, " Meu\nprojeto.aep");
  // Rewriting the file drops role and project_name: a missing role still counts as a main
  // instance, and a missing name gives an empty one.
  test::write_text(inst / "main.txt", "pid=" + me + "\n");
  EXPECT_EQ(find_main_ae_instance(&error)->project, "");
}

class live_peer : public ::testing::Test {
 protected:
  // Must stay above requests_, whose initializer asks it for the root: members are built in
  // declaration order.
  LiveFolders folders_;
  std::string requests_ = (folders_.root() / "requests.bin").string();

  std::optional<LiveConnection> connect(const PeerProcess& peer, std::string* err) {
    return live_pipe_connect(uint32_t(peer.pid()), err);
  }
};

TEST_F(live_peer, requests_carry_the_common_fields_in_byte_order_and_count_per_connection) {
  PeerProcess peer({"--requests", requests_});
  std::string err;
  auto conn = connect(peer, &err);
  ASSERT_TRUE(conn) << err;
  // The caller's v is overridden: 9 goes in here, v=1 goes out. The fields also leave sorted by
  // key, whatever order the caller gave.
  auto r1 = live_request(*conn, {{"op", "list_comps"}, {"v", "9"}}, 5000, &err);
  ASSERT_TRUE(r1) << err;
  EXPECT_EQ((*r1)["ok"], "1");
  auto r2 = live_request(*conn, {{"op", "render"}, {"item", "12"}, {"frame", "0"}}, 60000, &err);
  ASSERT_TRUE(r2) << err;
  const std::string pid = std::to_string(platform::current_pid());
  EXPECT_EQ(test::read_text(requests_),
            "client=varnotto\nclient_pid=" + pid + "\nop=list_comps\nreq=1\ntimeout_ms=5000\nv=1\n" + kEnd +
                "client=varnotto\nclient_pid=" + pid + "\nframe=0\nitem=12\nop=render\nreq=2\ntimeout_ms=60000\nv=1\n" +
                kEnd);
  // A new connection counts from 1 again.
  auto conn2 = connect(peer, &err);
  // Dropped after the second connection is open, so the two overlap and the request below still
  // has to work once the first is gone.
  conn.reset();
  ASSERT_TRUE(conn2) << err;
  ASSERT_TRUE(live_request(*conn2, {{"op", "list_comps"}}, 5000, &err)) << err;
  EXPECT_NE(test::read_text(requests_).rfind("req=1\ntimeout_ms=5000\nv=1\n" + kEnd), std::string::npos);
}

TEST_F(live_peer, framing_edge_cases) {
  struct Case {
    const char* scenario;
    const char* error;  // nullptr: the reply arrives
  };
  const Case cases[] = {
      {"split-terminator", nullptr},
      {"bytes-after", nullptr},
      {"close-early", "o After Effects fechou a conexão"},
      {"oversized", "resposta grande demais"},
  };
  for (const auto& c : cases) {
    // The scenario is a command-line argument, so a new one needs a new peer.
    PeerProcess peer({"--scenario", c.scenario});
    std::string err;
    auto conn = connect(peer, &err);
    ASSERT_TRUE(conn) << err;
    auto reply = live_request(*conn, {{"op", "render"}, {"item", "1"}, {"frame", "0"}}, 60000, &err);
    if (c.error) {
      EXPECT_FALSE(reply) << c.scenario;
      EXPECT_EQ(err, c.error) << c.scenario;
    } else {
      ASSERT_TRUE(reply) << c.scenario << ": " << err;
      EXPECT_EQ((*reply)["ok"], "1") << c.scenario;
      EXPECT_EQ((*reply)["width"], "1920") << c.scenario;
    }
  }
}

TEST_F(live_peer, bytes_after_the_terminator_wait_for_a_later_one) {
  PeerProcess peer({"--scenario", "bytes-after"});
  std::string err;
  auto conn = connect(peer, &err);
  ASSERT_TRUE(conn) << err;
  auto bytes = [&] {
    // Writing by hand skips live_request, which would parse the reply and hide its raw bytes. The
    // counter is therefore stepped here too. write_all yields an error on failure, hence
    // EXPECT_FALSE.
    conn->counter++;
    EXPECT_FALSE(conn->stream->write_all("op=render\n" + kEnd));
    return live_read_reply(*conn, &err);
  }();
  ASSERT_TRUE(bytes) << err;
  // The first terminator sat inside the reply; only the final one ended it.
  EXPECT_TRUE(bytes->ends_with(kEnd + "late=1\n" + kEnd));
}

TEST_F(live_peer, invalid_utf8_and_escapes_in_a_reply) {
  const fs::path comps = folders_.root() / "comps.txt";
  test::write_text(comps, "ok=1\nnote=a%0Ab\nno equals sign\n");
  PeerProcess peer({"--comps", comps.string(), "--scenario", "invalid-utf8"});
  std::string err;
  auto conn = connect(peer, &err);
  ASSERT_TRUE(conn) << err;
  auto reply = live_request(*conn, {{"op", "list_comps"}}, 5000, &err);
  ASSERT_TRUE(reply) << err;
  // The line without an equals sign is dropped and %0A becomes a newline. Invalid bytes do not
  // fail the reply: they turn into U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(*reply, (KvMap{{"ok", "1"}, {"note", "a\nb"}, {"bad", "a\xEF\xBF\xBD\xEF\xBF\xBDz"}}));
}

TEST_F(live_peer, a_second_connection_is_answered_while_the_first_stays_open) {
  // A composition list asked during a speed test: each has its own
  // connection, and neither waits for the other to end.
  PeerProcess peer({});
  std::string err;
  auto first = connect(peer, &err);
  ASSERT_TRUE(first) << err;
  ASSERT_TRUE(live_request(*first, {{"op", "render"}, {"item", "12"}, {"frame", "0"}}, 60000, &err)) << err;
  auto second = connect(peer, &err);
  ASSERT_TRUE(second) << err;
  // The task borrows second by reference, so reply.get() must run before second goes out of scope.
  auto reply = std::async(std::launch::async, [&second] {
    std::string e;
    return live_request(*second, {{"op", "list_comps"}}, 5000, &e);
  });
  const bool in_time = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  first.reset();  // a server that takes one client at a time gets to the second now
  EXPECT_TRUE(in_time);
  auto r = reply.get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], "1");
}

TEST_F(live_peer, connecting_retries_a_busy_pipe_for_three_seconds) {
  {
    PeerProcess peer({"--scenario", "busy=600"});
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    auto conn = connect(peer, &err);
    ASSERT_TRUE(conn) << err;
    // The bound sits below 600 to leave room for time that passed before t0 was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    ASSERT_TRUE(live_request(*conn, {{"op", "list_comps"}}, 5000, &err)) << err;
  }
  {
    PeerProcess peer({"--scenario", "busy=5000"});
    std::string err;
    // A pipe busy for 5000 outlasts the three seconds of retries, so the last EAGAIN is what the
    // user sees.
    EXPECT_FALSE(connect(peer, &err));
    EXPECT_EQ(err, "não foi possível conectar ao After Effects (" + platform::os_error_text(EAGAIN) + ")");
  }
}

TEST_F(live_peer, missing_pipe_and_a_server_that_is_not_the_instance) {
  std::string err;
  const int64_t dead = ended_pid();
  EXPECT_FALSE(live_pipe_connect(uint32_t(dead), &err));
  EXPECT_EQ(err, "não foi possível conectar ao After Effects (" + platform::os_error_text(ENOENT) + ")");

  // Another program serving under the instance's pipe name is refused.
  PeerProcess impostor({});
  const uint32_t victim = uint32_t(platform::current_pid());
  // Renaming a socket file does not disturb its listener. Connecting under the victim's name thus
  // reaches the impostor, whose pid differs from the one asked for, and that mismatch must come
  // out as EACCES.
  fs::rename(platform::pipe_socket_path(live_pipe_name(uint32_t(impostor.pid()))),
             platform::pipe_socket_path(live_pipe_name(victim)));
  EXPECT_FALSE(live_pipe_connect(victim, &err));
  EXPECT_EQ(err, "não foi possível conectar ao After Effects (" + platform::os_error_text(EACCES) + ")");
}

}  // namespace
}  // namespace vrn::live
