// The start's sweep of partial files left by runs of the program that ended
// without removing them (killed): only what their lists still name, only
// under the program's own partial names, never what a running one noted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "main/helpers.h"
#include "main/partials.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "test_support.h"

namespace vrn {
namespace {

// A process that has ended, with the start time it had.
std::pair<int64_t, uint64_t> ended_process() {
  std::string err;
  auto child = platform::spawn({"sleep", "60"}, {}, &err);
  EXPECT_TRUE(child) << err;
  const int64_t pid = child->pid();
  const auto start = platform::process_start_time(pid);
  EXPECT_TRUE(start);
  child->kill();
  child->wait();
  EXPECT_FALSE(platform::process_start_time(pid));
  return {pid, start.value_or(0)};
}

void write_list(const fs::path& file, const std::vector<std::pair<char, fs::path>>& entries,
                const std::string& tail = "") {
  std::string text;
  for (const auto& [kind, p] : entries) text += kind + p.string() + std::string(1, '\0');
  test::write_text(file, text + tail);
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(core_partials, own_partial_names) {
  test::TempDir tmp;
  test::EnvGuard data("VRN_DATA_DIR", (tmp / "data").string());
  const fs::path d = tmp.path();
  const struct {
    fs::path path;
    bool own;
  } cases[] = {
      {d / "A001_stab.mov.parcial-4242-0.mov", true},
      {d / "A001_stab.mov.parcial-4242-17.mov", true},
      {d / "lista.xml.tmp-4242-3", true},
      {d / "lote.tmp-4242-0", true},
      {d / "A001_stab.mov", false},                      // the movie itself
      {d / "A001_stab.mov.parcial-4243-0.mov", false},   // another run's
      {d / "A001_stab.mov.parcial-14242-0.mov", false},  // another run's, whose id ends the same
      {d / "A001_stab.mov.parcial-4242-.mov", false},    // no number
      {d / "A001_stab.mov.parcial-4242-0x.mov", false},  // not a number
      {d / ".parcial-4242-0", false},                    // no name before it
      {tmp / "data/downloads/stabilizer/1.2.partial", true},
      {tmp / "data/downloads/stabilizer/../stabilizer/1.2.partial", true},
      {tmp / "data/downloads/1.2.partial", false},       // not in a package's folder
      {tmp / "elsewhere/stabilizer/1.2.partial", false},
      {d / "clips/entrevista.partial", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_partial_name(c.path, 4242), c.own) << c.path;
}

TEST(core_partials, the_sweep_removes_what_ended_runs_left_and_nothing_else) {
  test::TempDir tmp;
  test::EnvGuard data("VRN_DATA_DIR", (tmp / "data").string());
  const fs::path lists = tmp / "data/parciais";
  const fs::path out = tmp / "saída com espaço\nquebra";  // names may hold line breaks
  fs::create_directories(out);
  fs::create_directories(lists);

  const auto [dead, dead_start] = ended_process();
  const std::string d = std::to_string(dead);
  const fs::path movie = out / "A001_stab.mov";
  const fs::path left = out / ("A001_stab.mov.parcial-" + d + "-0.mov");
  const fs::path moved = out / ("B_stab.mov.parcial-" + d + "-1.mov");  // renamed into place before the kill
  const fs::path struck = out / ("C.xml.tmp-" + d + "-2");               // a name that was taken: not its own
  const fs::path cut = out / ("D.xml.tmp-" + d + "-3");                  // its entry cut short by the kill
  const fs::path user = out / "notas.txt";                               // named, but no partial name
  const fs::path twin = tmp / "data/downloads/stabilizer/1.4.partial";
  for (const auto& f : {movie, left, struck, cut, user}) test::write_text(f, "x");
  fs::create_directories(twin / "sub");
  test::write_text(twin / "sub/szrender", "x");

  // A running instance (this test) noted a partial of the dead run's name: it stays.
  const int64_t self = platform::current_pid();
  const auto self_start = platform::process_start_time(self);
  ASSERT_TRUE(self_start);
  const fs::path shared = out / ("E.mov.parcial-" + d + "-4.mov");
  test::write_text(shared, "x");
  const fs::path running_list = lists / (std::to_string(self) + "-" + std::to_string(*self_start));
  write_list(running_list, {{'+', shared}});
  write_list(lists / (d + "-" + std::to_string(dead_start)),
             {{'+', left}, {'+', moved}, {'+', struck}, {'-', struck}, {'+', user}, {'+', twin}, {'+', shared}},
             "+" + cut.string());

  // This process under a start time it never had: an id given to another.
  const fs::path reused = out / ("F.mov.parcial-" + std::to_string(self) + "-0.mov");
  test::write_text(reused, "x");
  write_list(lists / (std::to_string(self) + "-" + std::to_string(*self_start + 1)), {{'+', reused}});
  // Not a list of the program's.
  test::write_text(lists / "leia-me.txt", "+" + movie.string() + std::string(1, '\0'));

  auto removed = sweep_partials_of_ended_runs(lists);
  std::set<fs::path> got(removed.begin(), removed.end());
  EXPECT_EQ(got, (std::set<fs::path>{left, twin, reused}));
  EXPECT_EQ(names(out), (std::set<std::string>{"A001_stab.mov", struck.filename().string(), cut.filename().string(),
                                                "notas.txt", shared.filename().string()}));
  EXPECT_FALSE(fs::exists(twin));
  EXPECT_TRUE(fs::exists(twin.parent_path()));
  // The ended runs' lists go; the running one's and the stranger stay.
  EXPECT_EQ(names(lists), (std::set<std::string>{running_list.filename().string(), "leia-me.txt"}));

  // Nothing left to do the second time.
  EXPECT_TRUE(sweep_partials_of_ended_runs(lists).empty());
  EXPECT_TRUE(sweep_partials_of_ended_runs(tmp / "absent").empty());
}

TEST(core_partials, a_file_written_whole_is_never_left_noted) {
  test::TempDir tmp;
  const fs::path target = tmp / "lista.xml";
  ASSERT_FALSE(write_file_atomic(target, "<xml/>"));
  ASSERT_TRUE(write_file_atomic_with(target, [](const PutBytes& put) -> std::optional<std::string> {
    if (auto e = put("meio")) return e;
    return std::string("falhou no meio");
  }));
  EXPECT_EQ(test::read_text(target), "<xml/>");
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"lista.xml"}));
  // A partial beside a name counts up and is made anew each time.
  auto a = open_partial_beside(tmp / "x.mov", "parcial", ".mov");
  auto b = open_partial_beside(tmp / "x.mov", "parcial", ".mov");
  ASSERT_GE(a.fd, 0) << a.error;
  ASSERT_GE(b.fd, 0) << b.error;
  EXPECT_NE(a.path, b.path);
  EXPECT_TRUE(own_partial_name(a.path, platform::current_pid())) << a.path;
  EXPECT_EQ(a.path.extension(), ".mov");
  for (auto* p : {&a, &b}) {
    ::close(p->fd);
    ::unlink(p->path.c_str());
    forget_partial(p->path);
  }
}

}  // namespace
}  // namespace vrn
