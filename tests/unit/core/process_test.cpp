#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "test_support.h"

namespace vrn::platform {
namespace {

TEST(core_process, reads_stdout_lines_and_the_exit_code) {
  std::string err;
  auto c = spawn({"sh", "-c", "printf 'progress 1 2\\r\\nlast'; exit 7"}, {}, &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->read_line(), "progress 1 2");
  EXPECT_EQ(c->read_line(), "last");
  EXPECT_EQ(c->read_line(), std::nullopt);
  EXPECT_EQ(c->wait(), 7);
}

TEST(core_process, a_child_flooding_stderr_does_not_deadlock) {
  std::string err;
  // 4 MiB on stderr before a single stdout line: far more than a pipe holds.
  auto c = spawn({"sh", "-c", "head -c 4194304 /dev/zero | tr '\\0' x >&2; echo done"}, {}, &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->read_line(), "done");
  EXPECT_EQ(c->wait(), 0);
  EXPECT_EQ(c->stderr_text().size(), SpawnOptions{}.stderr_keep);
  SpawnOptions discard;
  discard.stderr_mode = SpawnOptions::Stderr::Discard;
  auto d = spawn({"sh", "-c", "head -c 1048576 /dev/zero >&2; echo ok"}, discard, &err);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->read_all(), "ok\n");
  EXPECT_EQ(d->wait(), 0);
}

TEST(core_process, a_killed_child_reads_as_exit_code_1) {
  std::string err;
  auto c = spawn({"sh", "-c", "echo up; exec sleep 30"}, {}, &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->read_line(), "up");
  std::thread killer([&] { c->kill(); });
  EXPECT_EQ(c->wait(), 1);
  killer.join();
  c->kill();  // after the end: harmless
  EXPECT_EQ(c->try_wait(), 1);
}

TEST(core_process, kill_from_another_thread_while_waiting) {
  std::string err;
  auto c = spawn({"sleep", "30"}, {}, &err);
  ASSERT_TRUE(c);
  std::thread waiter([&] { EXPECT_EQ(c->wait(), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c->kill();
  waiter.join();
}

TEST(core_process, no_descriptor_of_ours_leaks_into_another_child) {
  std::string err;
  auto holder = spawn({"sleep", "5"}, {}, &err);  // its pipes stay open in this process
  ASSERT_TRUE(holder);
  auto c = spawn({"sh", "-c", "ls /proc/$$/fd"}, {}, &err);
  ASSERT_TRUE(c);
  std::set<std::string> fds;
  while (auto l = c->read_line()) fds.insert(*l);
  c->wait();
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  holder->kill();
  holder->wait();
}

TEST(core_process, missing_program_and_working_folder_give_the_system_text) {
  // The program is looked for in folders the test may enter: one in the
  // user's PATH they may not (another user's) makes the system's answer
  // "Permission denied" instead, once no folder holds the program.
  test::TempDir searched;
  // A child started apart fails in a process the program never waits for;
  // its failure comes back all the same.
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "apart" : "the program's own");
    std::string err;
    SpawnOptions o;
    o.apart = apart;
    {
      test::EnvGuard path("PATH", searched.path().string());
      EXPECT_FALSE(spawn({"vrn-no-such-program"}, o, &err));
    }
    EXPECT_EQ(err, "No such file or directory (os error 2)");
    err.clear();
    o.cwd = "/nonexistent-folder-vrn";
    EXPECT_FALSE(spawn({"true"}, o, &err));
    EXPECT_EQ(err, "No such file or directory (os error 2)");
  }
}

TEST(core_process, environment_additions_and_priority) {
  SpawnOptions o;
  o.env = {{"VRN_X", "1"}, {"HOME", "/elsewhere"}};
  o.below_normal_priority = true;
  std::string err;
  auto c = spawn({"sh", "-c", "echo $VRN_X $HOME $(cut -d' ' -f19 /proc/self/stat)"}, o, &err);
  ASSERT_TRUE(c);
  auto line = c->read_line();
  c->wait();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, 12), "1 /elsewhere");
  EXPECT_NE(line->substr(13), "0");  // niceness raised
}

TEST(core_process, snapshot_sees_a_renamed_copy_and_liveness_follows_the_end) {
  test::TempDir tmp;
  auto fake = tmp / "Renamed.exe";
  fs::copy_file("/bin/sleep", fake);
  std::string err;
  auto c = spawn({fake.string(), "30"}, {}, &err);
  ASSERT_TRUE(c) << err;
  bool seen = false;
  for (const auto& p : process_snapshot())
    if (p.pid == c->pid()) seen = p.name == "Renamed.exe" && p.parent == current_pid();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(pid_alive(c->pid()));
  c->kill();
  c->wait();
  EXPECT_FALSE(pid_alive(c->pid()));
  EXPECT_FALSE(pid_alive(0));
  EXPECT_TRUE(pid_alive(current_pid()));
}

// Polls `done` until it holds, for a generous while on a loaded machine.
template <typename F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Children are started from pool threads that come and go: the end of the
// thread that started a child must not end the child.
TEST(core_process, a_child_outlives_the_thread_that_started_it) {
  std::unique_ptr<Child> c;
  pid_t tid = 0;
  std::string err;
  std::thread([&] {
    tid = gettid();
    c = spawn({"sleep", "30"}, {}, &err);
  }).join();
  ASSERT_TRUE(c) << err;
  // Once the thread's entry is gone the kernel has done with it, a signal
  // for its end included.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); }));
  ::kill(static_cast<pid_t>(c->pid()), SIGTERM);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(c->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGTERM) << "ended by signal " << info.si_status << " before ours";
  EXPECT_EQ(c->wait(), 1);
}

// A process forked from this one without an exec (as a test that takes
// another user's rights does) has none of our threads; it starts children
// all the same.
TEST(core_process, a_process_forked_without_exec_starts_children) {
  std::string err;
  auto first = spawn({"true"}, {}, &err);  // the forker of this process exists
  ASSERT_TRUE(first) << err;
  first->wait();
  const pid_t forked = ::fork();
  if (forked == 0) {
    std::string e;
    auto c = spawn({"sh", "-c", "exit 7"}, {}, &e);
    _exit(c ? c->wait() : 99);
  }
  ASSERT_GT(forked, 0);
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(forked, &status, WNOHANG) == forked; });
  if (!ended) {
    ::kill(forked, SIGKILL);
    ::waitpid(forked, &status, 0);
  }
  ASSERT_TRUE(ended) << "the forked process hung starting its child";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Whichever way the program ends (it exits once its window has closed, or it
// is sent SIGTERM or SIGKILL), what it started ends with it, though the
// thread that started it had ended; what it started to outlive it (the
// desktop's opener) goes on.
TEST(core_process, children_end_with_the_program_however_it_ends) {
  for (const auto& [how, sig] : {std::pair{"exit", 0}, std::pair{"SIGTERM", SIGTERM}, std::pair{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(how);
    test::TempDir dir;
    const fs::path stop = dir / "stop", done = dir / "done", go = dir / "go";
    std::string err;
    std::vector<std::string> argv{VRN_SPAWN_HELPER, sig ? "wait" : "exit", stop.string(), done.string()};
    if (!sig) argv.push_back(go.string());
    auto program = spawn(argv, {}, &err);
    ASSERT_TRUE(program) << err;
    auto line = program->read_line();
    ASSERT_TRUE(line) << program->stderr_text();
    long long ends = 0, outlives = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "%lld %lld", &ends, &outlives), 2) << *line;
    // The program ends by itself only once told to: its child is seen alive
    // before, whatever the machine's load.
    EXPECT_TRUE(pid_alive(ends));
    if (sig) ::kill(static_cast<pid_t>(program->pid()), sig);
    else test::write_text(go, "");
    program->wait();
    EXPECT_TRUE(eventually([&] { return !pid_alive(ends); })) << "sleep " << ends << " still runs";
    // Still there to see the stop file, and to say so.
    test::write_text(stop, "");
    EXPECT_TRUE(eventually([&] { return fs::exists(done); })) << "the shell that outlives it is gone";
    if (pid_alive(ends)) ::kill(static_cast<pid_t>(ends), SIGKILL);
  }
}

// What the desktop's opener becomes (a browser, a file manager) is the
// user's: it runs in a session of its own, outside the program's process
// group and process tree, and without the local session's mark, so neither a
// Ctrl-C in the program's terminal nor the end of the session stops it.
TEST(core_process, what_the_desktop_opener_starts_runs_apart_from_the_program) {
  test::TempDir tmp;
  const fs::path seen = tmp / "seen", stop = tmp / "stop";
  // A stand-in opener notes where it runs, then stays like a browser until
  // told to stop, or until its folder goes with the test.
  test::write_text(tmp / "bin/xdg-open",
                   "#!/bin/sh\n"
                   "read -r stat < /proc/$$/stat\n"
                   "set -- ${stat##*) }\n"  // state, parent, process group, session
                   "mark=${VRN_SESSION_OF+present}\n"
                   "echo \"$$ $2 $3 $4 ${mark:-absent}\" > '" + seen.string() + ".new'\n"
                   "mv '" + seen.string() + ".new' '" + seen.string() + "'\n"
                   "while [ -d '" + tmp.path().string() + "' ] && [ ! -e '" + stop.string() +
                       "' ]; do sleep 0.05; done\n");
  fs::permissions(tmp / "bin/xdg-open", fs::perms::owner_all);
  test::EnvGuard path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
  test::EnvGuard mark("VRN_SESSION_OF", tmp.path().string());

  ASSERT_EQ(shell_open("https://example.org/"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  long long pid = 0, parent = 0, group = 0, session = 0;
  char env_mark[16] = {};
  const std::string line = test::read_text(seen);
  ASSERT_EQ(std::sscanf(line.c_str(), "%lld %lld %lld %lld %15s", &pid, &parent, &group, &session, env_mark), 5)
      << line;
  EXPECT_TRUE(pid_alive(pid));
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(group, ::getpgrp());
  EXPECT_NE(parent, ::getpid());
  EXPECT_STREQ(env_mark, "absent");

  test::write_text(stop, "");
  EXPECT_TRUE(eventually([&] { return !pid_alive(pid); })) << "the stand-in opener " << pid << " still runs";
}

// What the program opens for the user starts with the environment the user
// has, handed over by a launcher that made one of its own for the program
// (a local session's, with its mark and the backend's keys), and in the
// user's home folder. With no display of the user's in it, nothing is opened
// and the user is told where it would have led. Each case runs in a process
// of its own, since the handed-over environment is the program's for its
// lifetime; that process runs the test again from its start, and works in
// the folder this one made, which it is told of through the environment.
void open_with_handed_environment(bool display, const fs::path& tmp) {
  const fs::path home = tmp / "casa", seen = tmp / "seen";
  fs::create_directories(home);
  test::write_text(tmp / "bin/xdg-open", "#!/bin/sh\n{ pwd; env; } > '" + seen.string() + ".new'\nmv '" +
                                             seen.string() + ".new' '" + seen.string() + "'\n");
  fs::permissions(tmp / "bin/xdg-open", fs::perms::owner_all);
  const std::string path = (tmp / "bin").string() + ":" + std::getenv("PATH");
  auto opened = [&] {
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(2);
    const std::string nul(1, '\0');
    std::string env = "HOME=" + home.string() + nul + "PATH=" + path + nul + "LANG=pt_BR.UTF-8" + nul;
    if (display) env += "DISPLAY=:5" + nul;
    if (::write(fds[1], env.data(), env.size()) != ssize_t(env.size())) std::_Exit(2);
    ::close(fds[1]);
    ::setenv("VRN_USER_ENV_FD", std::to_string(fds[0]).c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("VRN_SESSION_OF", tmp.c_str(), 1);
    ::setenv("VRN_BACKEND_SERVICE_KEY", "chave-de-servico", 1);
    ::setenv("DISPLAY", ":99", 1);
    take_user_environment();
    // Read whole and let go: nothing the program starts later keeps it.
    if (std::getenv("VRN_USER_ENV_FD") || ::fcntl(fds[0], F_GETFD) != -1) std::_Exit(3);
    auto err = shell_open("https://example.org/tutoriais");
    if (display == bool(err)) std::_Exit(4);
    if (err) {
      std::fprintf(stderr, "[%s]\n", err->c_str());
      std::_Exit(fs::exists(seen) ? 5 : 0);
    }
    for (int i = 0; i < 3000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::_Exit(fs::exists(seen) ? 0 : 6);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (display) {
    EXPECT_EXIT(opened(), ::testing::ExitedWithCode(0), "");
    const std::string got = test::read_text(seen);
    EXPECT_EQ(got.substr(0, got.find('\n')), home.string()) << "it starts in the program's folder";
    EXPECT_NE(got.find("\nDISPLAY=:5\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\nLANG=pt_BR.UTF-8\n"), std::string::npos) << got;
    for (const char* not_theirs : {"VRN_", "chave-de-servico", ":99"})
      EXPECT_EQ(got.find(not_theirs), std::string::npos) << not_theirs << " reached it:\n" << got;
  } else {
    EXPECT_EXIT(opened(), ::testing::ExitedWithCode(0),
                "varnotto: Não há tela sua onde abrir isto: a janela está numa tela virtual que só ela usa\\. "
                "Abra você mesmo: https://example\\.org/tutoriais\n\\[Não há tela sua");
    EXPECT_FALSE(fs::exists(seen)) << "something was opened";
  }
}

// The folder is made by the test's own run alone: the case's process, which
// ends without unwinding, would leave one of its own behind.
fs::path opener_folder(std::optional<test::TempDir>& own) {
  const char* given = std::getenv("VRN_TEST_OPENER_DIR");
  if (given) return given;
  own.emplace();
  ::setenv("VRN_TEST_OPENER_DIR", own->path().c_str(), 1);
  return own->path();
}

TEST(core_process, what_the_desktop_opener_starts_gets_the_environment_the_user_handed_over) {
  std::optional<test::TempDir> own;
  open_with_handed_environment(true, opener_folder(own));
  ::unsetenv("VRN_TEST_OPENER_DIR");
}

TEST(core_process, with_no_display_of_the_users_nothing_is_opened_and_the_user_is_told_where_it_leads) {
  std::optional<test::TempDir> own;
  open_with_handed_environment(false, opener_folder(own));
  ::unsetenv("VRN_TEST_OPENER_DIR");
}

TEST(core_platform, known_folders_honour_windows_variables) {
  test::TempDir tmp;
  {
    test::EnvGuard a("APPDATA", tmp.path().string());
    EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), tmp.path());
  }
  {
    test::EnvGuard a("APPDATA", "");
    test::EnvGuard b("XDG_CONFIG_HOME", (tmp / "cfg").string());
    EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), tmp / "cfg");
  }
  test::EnvGuard p("ProgramW6432", (tmp / "pf").string());
  EXPECT_EQ(known_folder(KnownFolder::ProgramFiles), tmp / "pf");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(platform_name(), "linux");
}

}  // namespace
}  // namespace vrn::platform
