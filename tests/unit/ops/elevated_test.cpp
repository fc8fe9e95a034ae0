// The elevated mode as a black box on the real program, and the launcher's
// side that starts it.
#include <gtest/gtest.h>

#include <thread>

#include "ops/fileops.h"
#include "ops_test_util.h"

namespace vrn {
namespace {

using test::EnvGuard;
using test::read_text;
using test::TempDir;
using test::write_text;

int run_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VRN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  platform::SpawnOptions o;
  o.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  auto c = platform::spawn(argv, o, &err);
  if (!c) return -1;
  c->read_all();
  return c->wait();
}

struct Roots {
  TempDir t;
  EnvGuard pf{"ProgramW6432", (t / "pf").string()};
  EnvGuard temp{"TEMP", (t / "tmp").string()};
  fs::path plugins = t / "pf/Adobe/Adobe After Effects 2025/Support Files/Plug-ins";
  fs::path ofx = t / "pf/Common Files/OFX/Plugins";
  fs::path job_dir = t / "job";
  Roots() { fs::create_directories(job_dir); }
  int run_job(const std::string& text) {
    write_text(job_dir / "job.json", text);
    return run_program({"--elevated-op", (job_dir / "job.json").string()});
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
  EXPECT_EQ(r.run_job(R"({"ops":[],"result_path":")" + res + R"("})"), 0);
  EXPECT_FALSE(fs::exists(r.t / "outside/victim"));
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
  set_elevated_executable_for_testing("/nonexistent/program");
  EXPECT_EQ(run_elevated_ops({{std::nullopt, aex}}), "permissão de administrador negada ou cancelada");
  set_elevated_executable_for_testing({});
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
