/*
 * Checks what the launcher reports about the running system: the get_runtime, get_state, report
 * and open_logs commands, and live_status beneath them. Most tests write instance and status files
 * by hand, using this process's pid for a live writer and an ended child's for a dead one, then
 * read the merged result as JSON or text. The last test lets peers posing as the two hosts write
 * those files themselves and polls until the state settles. LiveFolders must be the first local in
 * a test, since the paths depend on its environment and it has to outlive processes running from
 * its folder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "live/config.h"
#include "live/status.h"
#include "live_fixture.h"
#include "peer_process.h"
#include "main/command.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn::live {
namespace {

using testing::HostProcess;
using testing::LiveFolders;
using testing::PeerProcess;
namespace fs = std::filesystem;

// The table is built on the first call and shared by later tests in the same process. Commands
// must therefore look up their folders on each call, because every test brings its own.
test::Answer call(std::string_view name, const std::string& args = "{}") {
  static const auto table = command_table();
  return test::call(table, name, args);
}

// Which hosts run belongs to the whole machine; the other fields are ours.
std::string without_hosts(std::string text) {
  // The first two keys occur in the JSON answers, the third in the report text, so one helper
  // serves both.
  for (const char* key : {"\"ae_running\":", "\"resolve_running\":", "AE aberto: "}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      // The value starts right after the key. "ae_running":true becomes "ae_running":false, and a
      // value that is already false stays, so the expected strings can be written with false
      // throughout.
      size_t v = at + std::string_view(key).size();
      if (text.compare(v, 4, "true") == 0) text.replace(v, 4, "false");
    }
  }
  return text;
}


// A pid that is certain to be running while the files are read.
std::string me() { return std::to_string(platform::current_pid()); }

// Neither the instances nor the status folder exists here, and that is no error: the answer is
// complete, with zeros and empty strings.
TEST(live_status, nothing_there_gives_the_quiet_defaults) {
  LiveFolders f;
  auto a = call("get_runtime");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(without_hosts(a.json),
            R"({"ae_running":false,"resolve_running":false,"ae_service":"inativo","davinci_connected":false,)"
            R"("workers":0,"frames_served":0,"idle_cache":"","last_error":""})");
}

TEST(live_status, instance_and_status_files_count_only_for_running_pids) {
  LiveFolders f;
  auto inst = f.zeze() / "instances", st = f.zeze() / "status";
  fs::create_directories(inst);
  fs::create_directories(st);
  std::string err;
  auto gone = platform::spawn({"true"}, {}, &err);
  const std::string dead = std::to_string(gone->pid());
  // Without the wait the child could linger as a zombie and its pid would still exist.
  gone->wait();

  test::write_text(inst / "w1", "pid=" + me() + "\nrole=worker\n");
  // Spaces around both key and value are accepted by this reader, whereas the main-instance lookup
  // used for connecting refuses a pid with a trailing space.
  test::write_text(inst / "w2", " pid = " + me() + " \n role = worker \n");  // trimmed reader
  test::write_text(inst / "dead", "pid=" + dead + "\n");
  // Zero, empty, negative and non-numeric pids. If one of them slipped through, it would have no
  // role and would turn ae_service to "ativo" below.
  for (const char* bad : {"0", "", "-1", "x"}) test::write_text(inst / (std::string("bad") + bad), std::string("pid=") + bad + "\n");
  auto a = call("get_runtime").value();
  EXPECT_EQ(a["ae_service"], "inativo");
  // Both worker files hold the same pid and still give 2: files are counted, not distinct
  // processes.
  EXPECT_EQ(a["workers"], 2);
  // The role is compared with its case, so "Worker" is not a worker and this file counts as a main
  // instance.
  test::write_text(inst / "main", "pid=" + me() + "\nrole=Worker\n");
  EXPECT_EQ(call("get_runtime").value()["ae_service"], "ativo");

  test::write_text(st / "a", "pid=" + me() + "\ndavinci_connections=0\nframes_served=1000\nidle_cache=12 frames\n");
  test::write_text(st / "b", "pid=" + me() + "\ndavinci_connections=2\nframes_served=+234567\n");
  test::write_text(st / "c", "pid=" + dead + "\ndavinci_connections=5\nframes_served=9\nlast_error=velho\nlast_error_ms_ago=1\n");
  // Files of running pids are merged: 1000 + 234567 = 235567, with the plus sign accepted. The 9
  // frames of the dead writer are left out, and so is its error, although that is just 1 ms old.
  // One file with a connection count above zero is enough for davinci_connected, and idle_cache
  // comes from the file that has one.
  a = call("get_runtime").value();
  EXPECT_TRUE(a["davinci_connected"]);
  EXPECT_EQ(a["frames_served"], 235567);
  EXPECT_EQ(a["idle_cache"], "12 frames");
  EXPECT_EQ(a["last_error"], "");

  // A huge total stays at the top instead of wrapping.
  test::write_text(st / "d", "pid=" + me() + "\nframes_served=18446744073709551615\n");
  // 18446744073709551615 is the largest 64-bit value. Adding the 235567 from the other files would
  // wrap round to 235566.
  EXPECT_EQ(call("get_runtime").value()["frames_served"], 18446744073709551615ull);
}

TEST(live_status, last_error_shows_only_while_younger_than_a_minute) {
  LiveFolders f;
  auto st = f.zeze() / "status";
  fs::create_directories(st);
  struct Case {
    const char* age;
    bool shown;
  };
  // The age is read as a decimal number and must lie from 0 up to, but not including, 60000. A
  // missing or unreadable age hides the error, and so do nan and inf, which parse as numbers but
  // fit no such range.
  const Case cases[] = {{"59999.9", true}, {"0", true},   {"60000", false}, {"-1", false},
                        {"nan", false},    {"inf", false}, {nullptr, false}, {"abc", false}};
  for (const auto& c : cases) {
    std::string text = "pid=" + me() + "\nlast_error=Falha no render\n";
    if (c.age) text += std::string("last_error_ms_ago=") + c.age + "\n";
    test::write_text(st / "s", text);
    EXPECT_EQ(live_status().last_error, c.shown ? "Falha no render" : "") << (c.age ? c.age : "(none)");
  }
  // A fresh age with an empty text still means there is no error.
  test::write_text(st / "s", "pid=" + me() + "\nlast_error=\nlast_error_ms_ago=5\n");
  EXPECT_EQ(live_status().last_error, "");
}

TEST(live_status, hosts_run_by_executable_name_in_any_case) {
  LiveFolders f;
  // The odd capitals are the point: the file name must match without regard to case.
  HostProcess ae(f.root() / "bin1", "afterfx.EXE");
  // Taken before the second host starts, so it also shows that one host does not set the other's
  // flag.
  auto a = call("get_runtime").value();
  EXPECT_TRUE(a["ae_running"]);
  EXPECT_FALSE(a["resolve_running"]);
  HostProcess resolve(f.root() / "bin2", "Resolve.exe");
  EXPECT_TRUE(call("get_runtime").value()["resolve_running"]);
}

// A machine with one After Effects (with its user folder) and a payload.
void fake_machine(const LiveFolders& f) {
  // The folders mirror the variables LiveFolders sets: pf is ProgramW6432, roaming is APPDATA and
  // data is VRN_DATA_DIR. A path changed on one side has to change on the other.
  const fs::path ae = f.root() / "pf/Adobe/Adobe After Effects 2025";
  test::write_text(ae / "Support Files/AfterFX.exe", "");
  fs::create_directories(f.root() / "roaming/Adobe/After Effects/25.2");
  const fs::path payload = f.root() / "data/downloads/zeze-rera/1.4.2";
  // The padding and the CRLF must be trimmed, since the tests expect plain 1.4.2.
  test::write_text(payload / "VERSION", "  1.4.2\r\n");
  test::write_text(payload / "ZezeRera.aex", "aex");
  test::write_text(payload / "ZezeRera.ofx", "ofx");
  test::write_text(payload / "OVL Zeze Rera Status.jsx", "jsx");
  // Same bytes as the payload's plug-in, which the tests expect to read as "atualizado". The panel
  // is put in the payload but not in the user folder, so it reads as "ausente".
  test::write_text(ae / "Support Files/Plug-ins/Ombrevale/ZezeRera.aex", "aex");
}

TEST(live_status, state_gathers_versions_hosts_runtime_and_settings_in_order) {
  LiveFolders f;
  fake_machine(f);
  fs::create_directories(f.zeze());
  // Just one setting is given; the rest of the expected config block is defaults.
  test::write_text(f.config(), "cache_max_mb=100000\n");
  auto a = call("get_state");
  ASSERT_TRUE(a.ok);
  a.json = without_hosts(a.json);
  const fs::path ae = f.root() / "pf/Adobe/Adobe After Effects 2025";
  // The panel's path is reported even though no file is there yet.
  const std::string panel =
      (f.root() / "roaming/Adobe/After Effects/25.2/Scripts/ScriptUI Panels/OVL Zeze Rera Status.jsx").string();
  // Comparing the whole string also pins the order of the fields. The paths can be pasted in raw
  // because they hold no quotes or backslashes that JSON would escape.
  EXPECT_EQ(a.json,
            R"({"launcher_version":"0.25.1","payload_version":"1.4.2","after_effects":[{"name":"Adobe After Effects 2025","dir":")" +
                ae.string() + R"(","plugin_path":")" + (ae / "Support Files/Plug-ins/Ombrevale/ZezeRera.aex").string() +
                R"(","plugin_state":"atualizado","panel_path":")" + panel +
                R"(","panel_state":"ausente"}],"resolve":{"found":false,"name":"DaVinci Resolve","version":"",)"
                R"("ofx_state":"ausente","panel_state":"ausente"},"runtime":{"ae_running":false,"resolve_running":false,)"
                R"("ae_service":"inativo","davinci_connected":false,"workers":0,"frames_served":0,"idle_cache":"",)"
                R"("last_error":""},"config":{"workers":"auto","cache_max_mb":100000,"background":true,)"
                R"("worker_idle_min":5,"ram_reserve_gb":0,"playback_f16":true,"main_prefetch":true,"disk_cache":true,)"
                R"("disk_cache_gb":50}})");
}

TEST(live_status, report_lines) {
  LiveFolders f;
  fake_machine(f);
  fs::create_directories(f.zeze() / "status");
  // Settings are shown normalised: "off" comes out as false.
  test::write_text(f.config(), "workers=2\nplayback_f16=off\n");
  test::write_text(f.zeze() / "status/s", "pid=" + me() + "\ndavinci_connections=1\nframes_served=42\nidle_cache=ok\n"
                                          "last_error=Render falhou\nlast_error_ms_ago=10\n");
  auto a = call("report");
  ASSERT_TRUE(a.ok);
  // The two spaces after "DaVinci Resolve" are where an empty version was printed. The Config line
  // is shorter than the block in get_state: background and worker_idle_min are not in it.
  EXPECT_EQ(without_hosts(a.value()),
            "Varnotto 0.25.1 — Zeze Rera 1.4.2\n"
            "Adobe After Effects 2025: plugin atualizado, painel ausente\n"
            "DaVinci Resolve  (encontrado: false): OFX ausente, painel ausente\n"
            "AE aberto: false | serviço: inativo | DaVinci conectado: true | workers: 0 | frames entregues: 42 | "
            "cache ocioso: ok\n"
            "Último erro: Render falhou\n"
            "Config: workers=2 cache_max_mb=0 ram_reserve_gb=0 playback_f16=false main_prefetch=true disk_cache=true "
            "disk_cache_gb=50\n");
}

TEST(live_status, report_without_hosts_or_errors_and_open_logs_creates_the_folder) {
  LiveFolders f;
  test::EnvGuard path("PATH", (f.root() / "nobin").string());  // no opener: open_logs fails after creating
  auto a = call("report");
  ASSERT_TRUE(a.ok);
  const std::string r = a.value();
  EXPECT_EQ(r.find("Último erro"), std::string::npos);
  EXPECT_EQ(r.find("Adobe After Effects"), std::string::npos);
  // Without a payload the version is empty, which leaves the space before the line break.
  EXPECT_TRUE(r.starts_with("Varnotto 0.25.1 — Zeze Rera \n"));
  EXPECT_TRUE(r.ends_with("disk_cache_gb=50\n"));
  auto logs = call("open_logs");
  EXPECT_TRUE(fs::is_directory(f.zeze() / "logs"));
  EXPECT_FALSE(logs.ok);
}

// Polls get_runtime until `done` holds for it, and returns that answer. The
// limit lies far beyond any state change here, even on a loaded machine: it
// ends a hang, not a slow step.
template <typename Pred>
Json runtime_when(Pred done, const char* what) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    // The state is fetched and tested before the clock is looked at, so a condition met on the
    // last round still counts.
    auto rt = call("get_runtime").value();
    if (done(rt)) return rt;
    if (std::chrono::steady_clock::now() > limit) {
      // A non-fatal failure: the caller gets the last answer and goes on, so its own checks show
      // what state things were stuck in.
      ADD_FAILURE() << "never: " << what << " (last: " << rt.dump() << ")";
      return rt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(live_status, resolve_counts_as_connected_and_takes_frames_only_while_it_runs_with_its_ofx) {
  LiveFolders f;
  // Just a path for now. The file is written later, which is how the test switches the plug-in on.
  const fs::path bin = f.root() / "hosts", ofx = f.root() / "pf/Common Files/OFX/ZezeRera.ofx";
  fs::create_directories(bin);
  // Hosts are recognised by executable name, so the peer is copied under both names.
  fs::copy_file(VRN_PEER, bin / "AfterFX.exe");
  fs::copy_file(VRN_PEER, bin / "Resolve.exe");
  // Held by pointer so that reset() can close a host at a chosen moment.
  auto ae = std::make_unique<PeerProcess>(std::vector<std::string>{}, bin / "AfterFX.exe");
  auto open_resolve = [&] {
    return std::make_unique<PeerProcess>(std::vector<std::string>{"--role", "resolve", "--ofx", ofx.string()},
                                         bin / "Resolve.exe");
  };
  auto connected = [](const Json& rt) { return rt["davinci_connected"] == true && rt["frames_served"] > 0; };
  auto report_line = [] {
    const std::string r = call("report").value();
    const size_t at = r.find("DaVinci conectado: ");
    return r.substr(at, r.find(" | workers", at) - at);
  };

  auto rt = runtime_when([](const Json& rt) { return rt["ae_service"] == "ativo"; }, "After Effects serves");
  EXPECT_EQ(rt["davinci_connected"], false);
  EXPECT_EQ(rt["frames_served"], 0);

  // A Resolve without the OFX plug-in runs, and nothing connects.
  auto resolve = open_resolve();
  rt = runtime_when([](const Json& rt) { return rt["resolve_running"] == true; }, "Resolve runs");
  EXPECT_EQ(rt["davinci_connected"], false);
  EXPECT_EQ(rt["frames_served"], 0);
  EXPECT_FALSE(fs::exists(f.zeze() / "logs" / ("ofx-" + std::to_string(resolve->pid()) + ".log")));
  resolve.reset();

  // With it, Resolve connects and plays: the frames count up, and the report agrees.
  test::write_text(ofx, "ofx");
  resolve = open_resolve();
  // Greater than zero, because connected asks for frames as well as the connection. The next wait
  // must then see it grow.
  const auto first = runtime_when(connected, "Resolve connected with frames")["frames_served"].get<uint64_t>();
  runtime_when([&](const Json& rt) { return rt["frames_served"] > first; }, "frames count up");
  EXPECT_EQ(report_line(), "DaVinci conectado: true");
  ASSERT_TRUE(call("list_comps").ok) << "the launcher is answered beside Resolve's connection";

  // Closed, it is no longer connected and takes no more frames.
  resolve.reset();
  rt = runtime_when([](const Json& rt) { return rt["davinci_connected"] == false; }, "Resolve gone");
  // Taken from the same answer that shows the disconnection. The frames stay counted, because the
  // After Effects peer that served them is still running.
  const auto total = rt["frames_served"].get<uint64_t>();
  EXPECT_GE(total, first);
  EXPECT_EQ(report_line(), "DaVinci conectado: false");
  // Two of the peer's status periods: a count that still grew would show.
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(call("get_runtime").value()["frames_served"], total);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // A Resolve open before After Effects connects once After Effects opens,
  // and again after After Effects was closed and opened again.
  ae.reset();
  resolve = open_resolve();
  // Waiting for both conditions avoids reading the moment when After Effects is gone but Resolve
  // is not up yet. With the serving process gone its frames no longer count, so the total falls
  // back to 0.
  rt = runtime_when([](const Json& rt) { return rt["ae_service"] == "inativo" && rt["resolve_running"] == true; },
                    "only Resolve runs");
  EXPECT_EQ(rt["davinci_connected"], false);
  EXPECT_EQ(rt["frames_served"], 0);
  // The same Resolve process lives through both rounds. Round 0 is After Effects opened after it,
  // round 1 is After Effects reopened, which needs a reconnect.
  for (int round = 0; round < 2; ++round) {
    ae = std::make_unique<PeerProcess>(std::vector<std::string>{}, bin / "AfterFX.exe");
    runtime_when(connected, "Resolve connected to the After Effects opened after it");
    ae.reset();
    runtime_when([](const Json& rt) { return rt["ae_service"] == "inativo" && rt["davinci_connected"] == false; },
                 "After Effects closed");
  }
}

}  // namespace
}  // namespace vrn::live
