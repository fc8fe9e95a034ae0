// The elevated mode as a black box on the real program, and the launcher's
// side that starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ops/fileops.h"
#include "ops_test_util.h"

namespace vrn {
namespace {

using test::EnvGuard;
using test::read_text;
using test::TempDir;
using test::write_text;

std::unique_ptr<platform::Child> start_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VRN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  platform::SpawnOptions o;
  o.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  return platform::spawn(argv, o, &err);
}

int run_program(const std::vector<std::string>& args) {
  auto c = start_program(args);
  if (!c) return -1;
  c->read_all();
  return c->wait();
}

// Polls for a state with a generous overall limit; false when it never came.
template <typename F>
bool eventually(F&& state) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!state()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Roots {
  TempDir t;
  EnvGuard pf{"ProgramW6432", (t / "pf").string()};
  EnvGuard temp{"TEMP", (t / "tmp").string()};
  fs::path plugins = t / "pf/Adobe/Adobe After Effects 2025/Support Files/Plug-ins";
  fs::path ofx = t / "pf/Common Files/OFX/Plugins";
  fs::path job_dir = t / "job";
  Roots() { fs::create_directories(job_dir); }
  // Each job gets a result file of its own, as the launcher's fresh job
  // folders give it: the elevated side never writes over an existing one.
  int run_job(const std::string& text, bool fresh = true) {
    write_job(text, fresh);
    return run_program({"--elevated-op", (job_dir / "job.json").string()});
  }
  void write_job(const std::string& text, bool fresh = true) {
    if (fresh) fs::remove(job_dir / "result.txt");
    write_text(job_dir / "job.json", text);
  }
  std::string copy_job(const fs::path& src, const fs::path& dst) {
    nlohmann::json job = {{"ops", {{{"src", src.string()}, {"dst", dst.string()}}}},
                          {"result_path", (job_dir / "result.txt").string()}};
    return job.dump();
  }
  std::string result() { return fs::exists(job_dir / "result.txt") ? read_text(job_dir / "result.txt") : "<none>"; }
};

TEST(ops_elevated, exit_codes_of_the_elevated_mode) {
  Roots r;
  const std::string res = (r.job_dir / "result.txt").string();
  EXPECT_EQ(run_program({"--elevated-op"}), 2);
  EXPECT_EQ(run_program({"--elevated-op", (r.job_dir / "missing.json").string()}), 3);
  EXPECT_EQ(r.run_job("{\"ops\":[],\"result_path\":\"x\xFF\"}"), 3);  // not UTF-8
  struct Case {
    std::string job;
    int code;
  } invalid[] = {
      {"[]", 4},
      {"{}", 4},
      {"not json", 4},
      {R"({"ops":[],"result_path":")" + res + R"("} x)", 4},                          // trailing text
      {R"({"ops":[],"ops":[],"result_path":")" + res + R"("})", 4},                   // a key twice
      {R"({"ops":[{"src":null}],"result_path":")" + res + R"("})", 4},                // no dst
      {R"({"ops":[{"src":1,"dst":"/a"}],"result_path":")" + res + R"("})", 4},       // wrong type
      {R"({"ops":[],"result_path":")" + (r.t / "elsewhere/result.txt").string() + R"("})", 4},
      {R"({"ops":[],"result_path":")" + (r.job_dir / "../result.txt").string() + R"("})", 4},
  };
  for (auto& c : invalid) {
    EXPECT_EQ(r.run_job(c.job), c.code) << c.job;
    EXPECT_EQ(r.result(), "<none>") << c.job;
  }
  EXPECT_FALSE(fs::exists(r.t / "elsewhere/result.txt"));

  // Valid: keys in any order, extra keys ignored, the array form, a missing src.
  EXPECT_EQ(r.run_job(R"( {"extra":1, "result_path":")" + res + R"(", "ops":[]} )"), 0);
  EXPECT_EQ(r.result(), "ok");
  fs::remove(res);
  EXPECT_EQ(r.run_job(R"([[["/nowhere/src",")" + (r.ofx / "A.ofx.bundle").string() + R"("]],")" + res + R"("])"), 1);
  EXPECT_TRUE(r.result().starts_with("/nowhere/src -> ")) << r.result();
  EXPECT_EQ(r.run_job(R"({"ops":[{"dst":")" + (r.plugins / "Ombrevale/gone.aex").string() + R"("}],"result_path":")" +
                      res + R"("})"),
            0);
}

TEST(ops_elevated, destinations_outside_the_plugin_roots_are_refused) {
  Roots r;
  write_text(r.t / "pkg/Z.aex", "z");
  const std::string res = (r.job_dir / "result.txt").string();
  for (fs::path bad : {r.t / "pf/evil", r.t / "outside/x", r.plugins, r.plugins / "../Scripts/x.jsx",
                       r.t / "pf/Adobe/Adobe Premiere Pro 2025/Support Files/Plug-ins/x"}) {
    nlohmann::json job = {{"ops", {{{"src", (r.t / "pkg/Z.aex").string()}, {"dst", bad.string()}}}},
                          {"result_path", res}};
    EXPECT_EQ(r.run_job(job.dump()), 1) << bad;
    EXPECT_EQ(r.result(), "destino fora das pastas de plug-ins: " + bad.string());
    EXPECT_FALSE(fs::exists(bad)) << bad;
  }
  // A root written with a trailing separator is the root itself: removing it
  // would take the host's own plug-ins and other makers' bundles with it.
  write_text(r.plugins / "HostOwn.aex", "the host's own");
  write_text(r.ofx / "Other.ofx.bundle/x", "another maker's");
  for (const std::string root : {r.plugins.string() + "/", r.ofx.string() + "/", r.plugins.string() + "//"}) {
    nlohmann::json job = {{"ops", {{{"src", nullptr}, {"dst", root}}}}, {"result_path", res}};
    EXPECT_EQ(r.run_job(job.dump()), 1) << root;
    EXPECT_EQ(r.result(), "destino fora das pastas de plug-ins: " + root);
  }
  EXPECT_TRUE(fs::exists(r.plugins / "HostOwn.aex"));
  EXPECT_TRUE(fs::exists(r.ofx / "Other.ofx.bundle/x"));
  // A link planted inside a root that leads out is refused too.
  fs::create_directories(r.ofx);
  fs::create_directories(r.t / "outside");
  fs::create_directory_symlink(r.t / "outside", r.ofx / "Sneaky.ofx.bundle");
  nlohmann::json job = {{"ops", {{{"src", (r.t / "pkg/Z.aex").string()}, {"dst", (r.ofx / "Sneaky.ofx.bundle/x").string()}}}},
                        {"result_path", res}};
  EXPECT_EQ(r.run_job(job.dump()), 1);
  EXPECT_FALSE(fs::exists(r.t / "outside/x"));
  // A link at the result file's name is not followed.
  fs::remove(res);
  fs::create_symlink(r.t / "outside/victim", res);
  EXPECT_EQ(r.run_job(R"({"ops":[],"result_path":")" + res + R"("})", false), 0);
  EXPECT_FALSE(fs::exists(r.t / "outside/victim"));
}

// The job folder lies where the user can write; the user may swap it for a
// link to a folder of root's while the job runs (a source can hold the job as
// long as the user likes). The result must still land in the folder the job
// started in, and nothing may appear where the link points.
TEST(ops_elevated, a_job_folder_swapped_for_a_link_while_the_job_runs_changes_nothing_outside) {
  Roots r;
  fs::path src = r.t / "pkg/Z.aex";
  write_text(src, "z");
  fs::create_directories(r.t / "outside");
  r.write_job(r.copy_job(src, r.ofx / "Z.ofx"));

  // A write lease on the source holds the elevated side inside its open()
  // until the lease is given up, and shows when it got there.
  auto old_sigio = ::signal(SIGIO, SIG_IGN);
  int lease = ::open(src.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  if (::fcntl(lease, F_SETLEASE, F_WRLCK) != 0) {
    ::close(lease);
    ::signal(SIGIO, old_sigio);
    GTEST_SKIP() << "no file leases here: " << std::strerror(errno);
  }
  auto child = start_program({"--elevated-op", (r.job_dir / "job.json").string()});
  ASSERT_TRUE(child);
  EXPECT_TRUE(eventually([&] { return ::fcntl(lease, F_GETLEASE) != F_WRLCK || child->try_wait(); }));
  EXPECT_EQ(::fcntl(lease, F_GETLEASE), F_RDLCK);  // the job waits to read the source
  fs::rename(r.job_dir, r.t / "job-moved");
  fs::create_directory_symlink(r.t / "outside", r.job_dir);
  ::fcntl(lease, F_SETLEASE, F_UNLCK);
  ::close(lease);
  ::signal(SIGIO, old_sigio);

  EXPECT_EQ(child->wait(), 0);
  EXPECT_TRUE(fs::is_empty(r.t / "outside"));
  EXPECT_EQ(read_text(r.t / "job-moved/result.txt"), "ok");
  EXPECT_EQ(read_text(r.ofx / "Z.ofx"), "z");
}

// Only a real folder of the invoking user's that nobody else may write to is
// taken as the job's folder; anything else ends at once, with no result
// written anywhere.
TEST(ops_elevated, the_job_folder_must_be_the_users_own) {
  Roots r;
  r.write_job(r.copy_job(r.t / "nothing", r.ofx / "Z.ofx"));
  fs::create_directory_symlink(r.job_dir, r.t / "link");
  EXPECT_EQ(run_program({"--elevated-op", (r.t / "link/job.json").string()}), 3);
  fs::permissions(r.job_dir, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(run_program({"--elevated-op", (r.job_dir / "job.json").string()}), 3);
  fs::permissions(r.job_dir, fs::perms::others_write, fs::perm_options::remove);
  fs::permissions(r.job_dir, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(run_program({"--elevated-op", (r.job_dir / "job.json").string()}), 3);
  fs::permissions(r.job_dir, fs::perms::group_write, fs::perm_options::remove);
  fs::create_directory(r.job_dir / "sub.json");  // a job "file" that is no file
  EXPECT_EQ(run_program({"--elevated-op", (r.job_dir / "sub.json").string()}), 3);
  fs::create_symlink(r.job_dir / "job.json", r.job_dir / "link.json");
  EXPECT_EQ(run_program({"--elevated-op", (r.job_dir / "link.json").string()}), 3);
  EXPECT_EQ(r.result(), "<none>");
  if (geteuid() == 0) {  // a folder that belongs to someone else
    ASSERT_EQ(::chown(r.job_dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run_program({"--elevated-op", (r.job_dir / "job.json").string()}), 3);
    EXPECT_EQ(r.result(), "<none>");
  }
  EXPECT_FALSE(fs::exists(r.ofx / "Z.ofx"));
}

// A FIFO as a source would hold the job open (and its bytes would be copied
// with root's rights); it is refused without being opened.
TEST(ops_elevated, a_fifo_source_is_refused_without_being_opened) {
  Roots r;
  fs::path fifo = r.t / "pkg/fifo.aex";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  r.write_job(r.copy_job(fifo, r.ofx / "Z.ofx"));
  auto child = start_program({"--elevated-op", (r.job_dir / "job.json").string()});
  ASSERT_TRUE(child);
  // Should the elevated side open the FIFO after all, each opening gets bytes
  // to copy instead of hanging the test.
  EXPECT_TRUE(eventually([&] {
    if (child->try_wait()) return true;
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) {
      EXPECT_EQ(::write(w, "fifo", 4), 4);
      ::close(w);
    }
    return false;
  }));
  EXPECT_EQ(child->wait(), 1);
  EXPECT_EQ(r.result(), "origem não é um arquivo comum: " + fifo.string());
  EXPECT_FALSE(fs::exists(r.ofx / "Z.ofx"));
}

// Through the prompt, sources are read with the rights of the user who
// answered it: another user's file, a link or a device is never copied into
// a plug-in folder. A direct run as administrator keeps the administrator's
// rights.
TEST(ops_elevated, sources_are_read_with_the_invoking_users_rights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the rights to act as another user";
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no unprivileged user";
  const std::string uid = std::to_string(nobody->pw_uid);
  Roots r;
  fs::permissions(r.t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown(r.job_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  write_text(r.t / "pkg/public.aex", "public");
  write_text(r.t / "pkg/secret", "root's own");
  fs::permissions(r.t / "pkg/secret", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(r.t / "pkg/secret", r.t / "pkg/link.aex");
  write_text(r.t / "pkg/bundle/Contents/ok.ofx", "ofx");
  fs::create_symlink(r.t / "pkg/secret", r.t / "pkg/bundle/Contents/inner-link");
  write_text(r.t / "pkg/other-bundle/Contents/secret", "root's own");
  fs::permissions(r.t / "pkg/other-bundle/Contents/secret", fs::perms::owner_read);
  write_text(r.t / "pkg/closed/in.aex", "behind a closed folder");
  fs::permissions(r.t / "pkg/closed", fs::perms::owner_all);

  EnvGuard as_nobody("PKEXEC_UID", uid);
  struct Case {
    fs::path src;
    std::string result;
  } cases[] = {
      {r.t / "pkg/public.aex", "ok"},
      {r.t / "pkg/secret", "origem sem permissão de leitura para o usuário: " + (r.t / "pkg/secret").string()},
      {r.t / "pkg/closed/in.aex",
       "origem sem permissão de leitura para o usuário: " + (r.t / "pkg/closed/in.aex").string()},
      {r.t / "pkg/link.aex", "origem é um link: " + (r.t / "pkg/link.aex").string()},
      {"/dev/null", "origem não é um arquivo comum: /dev/null"},
      {r.t / "pkg/bundle", "origem é um link: " + (r.t / "pkg/bundle/Contents/inner-link").string()},
      {r.t / "pkg/other-bundle",
       "origem sem permissão de leitura para o usuário: " + (r.t / "pkg/other-bundle/Contents/secret").string()},
  };
  for (const auto& c : cases) {
    fs::remove_all(r.ofx);
    EXPECT_EQ(r.run_job(r.copy_job(c.src, r.ofx / "X.ofx.bundle")), c.result == "ok" ? 0 : 1) << c.src;
    EXPECT_EQ(r.result(), c.result) << c.src;
    if (c.result == "ok")
      EXPECT_EQ(read_text(r.ofx / "X.ofx.bundle"), "public");
    else
      EXPECT_FALSE(fs::exists(r.ofx / "X.ofx.bundle")) << c.src;
  }
  // The result file is the user's, as if the user had written it.
  struct stat st {};
  ASSERT_EQ(::stat((r.job_dir / "result.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);

  EnvGuard direct("PKEXEC_UID", std::nullopt);
  ASSERT_EQ(::chown(r.job_dir.c_str(), 0, 0), 0);
  EXPECT_EQ(r.run_job(r.copy_job(r.t / "pkg/secret", r.ofx / "Y.ofx")), 0) << r.result();
  EXPECT_EQ(read_text(r.ofx / "Y.ofx"), "root's own");
  EXPECT_EQ(r.run_job(r.copy_job(r.t / "pkg/link.aex", r.ofx / "Y.ofx")), 1);
  EXPECT_EQ(r.result(), "origem é um link: " + (r.t / "pkg/link.aex").string());
  EnvGuard bad("PKEXEC_UID", "nobody");
  EXPECT_EQ(r.run_job(r.copy_job(r.t / "pkg/public.aex", r.ofx / "Y.ofx")), 3);
}

TEST(ops_elevated, run_elevated_ops_through_the_real_program) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the rights to run the elevated job without a prompt";
  Roots r;
  set_elevated_executable_for_testing(VRN_BINARY);
  write_text(r.t / "pkg/ZezeRera.aex", "aex");
  write_text(r.t / "pkg/bundle/Contents/Win64/ZezeRera.ofx", "ofx");
  fs::path aex = r.plugins / "Ombrevale/ZezeRera.aex";
  fs::path bundle = r.ofx / "ZezeRera.ofx.bundle";
  EXPECT_EQ(run_elevated_ops({{r.t / "pkg/ZezeRera.aex", aex}, {r.t / "pkg/bundle", bundle}}), std::nullopt);
  EXPECT_EQ(read_text(aex), "aex");
  EXPECT_EQ(read_text(bundle / "Contents/Win64/ZezeRera.ofx"), "ofx");

  // Two jobs at once from two threads: each gets its own answer.
  std::optional<std::string> a, b;
  std::thread ta([&] { a = run_elevated_ops({{std::nullopt, aex}}); });
  std::thread tb([&] { b = run_elevated_ops({{r.t / "pkg/missing", r.ofx / "Glomara.ofx.bundle"}}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->starts_with((r.t / "pkg/missing").string() + " -> ")) << *b;
  EXPECT_FALSE(fs::exists(r.plugins / "Ombrevale"));

  // Refused destinations come back as the job's text; job folders are gone.
  auto e = run_elevated_ops({{r.t / "pkg/ZezeRera.aex", r.t / "home/x.aex"}});
  EXPECT_EQ(e, "destino fora das pastas de plug-ins: " + (r.t / "home/x.aex").string());
  EXPECT_TRUE(fs::is_empty(r.t / "tmp"));

  // A program that writes no result.
  set_elevated_executable_for_testing("/bin/true");
  EXPECT_EQ(run_elevated_ops({{std::nullopt, aex}}), "o processo elevado não respondeu");
  // One that cannot be started was never refused: it says why.
  set_elevated_executable_for_testing("/nonexistent/program");
  EXPECT_EQ(run_elevated_ops({{std::nullopt, aex}}),
            "não foi possível iniciar o processo elevado: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(r.t / "tmp"));
  set_elevated_executable_for_testing({});
}

// Without administrator rights, a list whose every change the user may
// already make runs with the user's own rights and asks for nothing (so the
// user's settings, such as where Program Files is, still hold); a change the
// user may not make sends the whole list through the prompt; the destination
// rule holds either way.
TEST(ops_elevated, plugin_folders_the_user_may_change_need_no_elevation) {
  auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << "no ordinary user to act as";
  TempDir t;
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path plugins = t / "pf/Adobe/Adobe After Effects 2025/Support Files/Plug-ins";
  const fs::path ofx = t / "pf/Common Files/OFX/Plugins";
  fs::create_directories(plugins);
  fs::create_directories(ofx);
  fs::create_directories(t / "tmp");
  fs::create_directories(t / "marks");
  write_text(t / "pkg/ZezeRera.aex", "aex");
  write_text(t / "pkg/bundle/Contents/Win64/ZezeRera.ofx", "ofx");
  // The prompt is a stand-in that notes each request and refuses it.
  write_text(t / "bin/pkexec", "#!/bin/sh\necho \"$*\" >> '" + (t / "marks/asked").string() + "'\nexit 126\n");
  fs::permissions(t / "bin/pkexec", fs::perms::all);
  test::give_to(t.path(), *user);
  EnvGuard pf("ProgramW6432", (t / "pf").string());
  EnvGuard temp("TEMP", (t / "tmp").string());
  EnvGuard path("PATH", (t / "bin").string() + ":" + std::getenv("PATH"));
  set_elevated_executable_for_testing({});
  auto run = [&](const std::vector<FileOp>& ops) {
    auto text = test::run_as(*user, [&] {
      auto err = run_elevated_ops(ops);
      return err ? *err : std::string("<ok>");
    });
    return text.value_or("<the child failed>");
  };
  auto asked = [&] { return fs::exists(t / "marks/asked"); };
  const fs::path aex = plugins / "Ombrevale/ZezeRera.aex";
  const fs::path bundle = ofx / "ZezeRera.ofx.bundle";

  EXPECT_EQ(run({{t / "pkg/ZezeRera.aex", aex}, {t / "pkg/bundle", bundle}}), "<ok>");
  EXPECT_FALSE(asked());
  EXPECT_EQ(read_text(aex), "aex");
  EXPECT_EQ(read_text(bundle / "Contents/Win64/ZezeRera.ofx"), "ofx");
  struct stat st {};
  ASSERT_EQ(::stat(aex.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid);  // written with the user's rights
  EXPECT_TRUE(fs::is_empty(t / "tmp"));  // no job was made

  // A destination outside the plug-in folders refuses the list before any change.
  write_text(t / "pf/evil.aex", "old");
  test::give_to(t / "pf/evil.aex", *user);
  EXPECT_EQ(run({{t / "pkg/ZezeRera.aex", ofx / "Other.ofx.bundle"}, {t / "pkg/ZezeRera.aex", t / "pf/evil.aex"}}),
            "destino fora das pastas de plug-ins: " + (t / "pf/evil.aex").string());
  EXPECT_FALSE(asked());
  EXPECT_EQ(read_text(t / "pf/evil.aex"), "old");
  EXPECT_FALSE(fs::exists(ofx / "Other.ofx.bundle"));

  // A folder the user may not change: the whole list asks for the rights.
  write_text(plugins / "Locked/Contents/in.aex", "host's own");
  test::give_to(plugins / "Locked", *user);
  fs::permissions(plugins / "Locked/Contents", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(run({{std::nullopt, aex}, {std::nullopt, plugins / "Locked"}}),
            "permissão de administrador negada ou cancelada");
  EXPECT_TRUE(asked());
  EXPECT_TRUE(fs::exists(aex));
  EXPECT_TRUE(fs::exists(plugins / "Locked/Contents/in.aex"));
  fs::remove(t / "marks/asked");
  fs::permissions(ofx, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(run({{t / "pkg/ZezeRera.aex", ofx / "New.ofx.bundle"}}), "permissão de administrador negada ou cancelada");
  EXPECT_TRUE(asked());
  EXPECT_FALSE(fs::exists(ofx / "New.ofx.bundle"));
  fs::permissions(ofx, fs::perms::owner_all);
  fs::remove(t / "marks/asked");

  // Removal: the emptied plug-in folders are pruned, the roots stay.
  EXPECT_EQ(run({{std::nullopt, aex}, {std::nullopt, bundle}}), "<ok>");
  EXPECT_FALSE(asked());
  EXPECT_FALSE(fs::exists(plugins / "Ombrevale"));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_TRUE(fs::exists(ofx));
}

// A prompt nobody could be shown is no refusal: the user reads what is
// missing (pkexec itself, an agent to show the prompt, polkit's service) and
// what to install. A prompt dismissed, or a request the system turned down,
// is refused. The stand-in prompts use only the shell's own commands, so
// each case's PATH is a folder of its own, with its pkexec or with none.
TEST(ops_elevated, an_elevation_that_cannot_ask_says_what_is_missing) {
  auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << "no ordinary user to act as";
  const std::string cannot = "não foi possível pedir permissão de administrador: ";
  const std::string refused = "permissão de administrador negada ou cancelada";
  struct Case {
    const char* name;
    std::optional<std::string> pkexec;  // the stand-in's script; none: no pkexec at all
    std::string answer;
  } cases[] = {
      {"missing", std::nullopt, cannot + "o pkexec não está instalado (instale o pacote pkexec)"},
      {"no agent",
       "echo 'Error executing command as another user: No authentication agent found.' >&2\nexit 127",
       cannot + "nenhum agente de autenticação está em execução nesta sessão (instale o agente da sua área de "
                "trabalho, ou o pacote lxpolkit, e entre de novo na sessão)"},
      {"no polkit service",
       "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or "
       "directory' >&2\nexit 127",
       cannot + "o serviço polkit não está em execução (instale o pacote polkitd, ou inicie o serviço se já "
                "estiver instalado)"},
      {"dismissed", "exit 126", refused},
      {"not authorized", "echo 'Error executing command as another user: Not authorized' >&2\nexit 127", refused},
  };
  TempDir t;
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path ofx = t / "pf/Common Files/OFX/Plugins";
  fs::create_directories(ofx);
  fs::create_directories(t / "tmp");
  for (const auto& c : cases) {
    fs::create_directories(t / "path" / c.name);
    if (!c.pkexec) continue;
    write_text(t / "path" / c.name / "pkexec", "#!/bin/sh\n" + *c.pkexec + "\n");
    fs::permissions(t / "path" / c.name / "pkexec", fs::perms::all);
  }
  test::give_to(t.path(), *user);
  fs::permissions(ofx, fs::perms::owner_read | fs::perms::owner_exec);  // only the prompt may change it
  EnvGuard pf("ProgramW6432", (t / "pf").string());
  EnvGuard temp("TEMP", (t / "tmp").string());
  set_elevated_executable_for_testing({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard path("PATH", (t / "path" / c.name).string());
    auto text = test::run_as(*user, [&] {
      auto err = run_elevated_ops({{std::nullopt, ofx / "X.ofx.bundle"}});
      return err ? *err : std::string("<ok>");
    });
    EXPECT_EQ(text.value_or("<the child failed>"), c.answer);
    EXPECT_TRUE(fs::is_empty(t / "tmp"));  // the job folder is gone whatever the answer
  }
}

// Only the result file decides: "ok" with white space around it succeeds,
// any other text comes back exactly as written.
TEST(ops_elevated, result_file_text_decides_the_outcome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the rights to run the elevated job without a prompt";
  Roots r;
  struct Case {
    const char* written;  // printf format the stand-in writes
    std::optional<std::string> answer;
  } cases[] = {
      {"ok", std::nullopt},
      {"ok\\n", std::nullopt},
      {" \\tok\\r\\n", std::nullopt},
      {"OK", "OK"},
      {"falhou\\n", "falhou\n"},
      {"ok ok", "ok ok"},
  };
  for (const auto& c : cases) {
    // The stand-in also exits with a failure code, which must not count.
    fs::path stand_in = r.t / "stand-in.sh";
    write_text(stand_in, std::string("#!/bin/sh\nprintf '") + c.written +
                             "' > \"$(dirname \"$2\")/result.txt\"\nexit 1\n");
    fs::permissions(stand_in, fs::perms::owner_all);
    set_elevated_executable_for_testing(stand_in);
    EXPECT_EQ(run_elevated_ops({{std::nullopt, r.ofx / "X.ofx"}}), c.answer) << c.written;
    EXPECT_TRUE(fs::is_empty(r.t / "tmp")) << c.written;  // the job folder is gone
  }
  set_elevated_executable_for_testing({});
}

}  // namespace
}  // namespace vrn
