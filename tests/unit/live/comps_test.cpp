/*
 * Runs the list_comps and bench commands against a peer process that plays the After Effects side
 * of the pipe, and tests the percentile and verdict arithmetic directly. A test writes the peer's
 * answer to comps.txt, starts the peer with options that shape its behaviour, calls the command
 * through the table and compares the JSON. Where the frames asked for matter, the peer also logs
 * its requests, which are read back afterwards. The peer has to be alive during the call, since
 * without one the commands answer that there is no instance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "live/comps.h"
#include "live/pipe_client.h"
#include "live_fixture.h"
#include "main/command.h"
#include "peer_process.h"

namespace vrn::live {
namespace {

using testing::LiveFolders;
using testing::PeerProcess;
namespace fs = std::filesystem;

const std::string kEnd(kTerminator);

// The table is built on the first call and then shared by all tests of this file.
test::Answer call(std::string_view name, const std::string& args) {
  static const auto table = command_table();
  return test::call(table, name, args);
}

class live_comps : public ::testing::Test {
 protected:
  // Has to stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order of declaration.
  LiveFolders folders_;
  fs::path comps_ = folders_.root() / "comps.txt";
  std::string requests_ = (folders_.root() / "requests.bin").string();

  // The frames of every render request the peer received, in order.
  std::vector<std::string> rendered() {
    std::vector<std::string> frames;
    std::string all = test::read_text(requests_);
    // Each pass takes the text up to the next terminator and continues behind it. A last piece
    // without a terminator is ignored.
    for (size_t pos = 0, end; (end = all.find(kEnd, pos)) != std::string::npos; pos = end + kEnd.size()) {
      KvMap req = parse_kv_text(all.substr(pos, end - pos));
      // Other operations land in the same log and are skipped. The frame stays text, as it was
      // sent.
      if (req["op"] == "render") frames.push_back(req["frame"]);
    }
    return frames;
  }
};

TEST_F(live_comps, list_is_sorted_by_lower_cased_name_and_read_by_the_number_rules) {
  test::write_text(comps_,
                   "ok=1\ncomps=3\nc0.id=1\nc0.name=beta\nc0.width=1920.7\nc0.height=1080\nc0.fps=29.97\nc0.frames=1e3\n"
                   "c1.id=2\nc1.name=Alpha\nc1.fps=nan\nc2.id=3\nc2.name=alpha\nc2.fps=x\nc3.name=beyond the count\n");
  PeerProcess peer({"--comps", comps_.string(), "--project", "Meu projeto.aep"});
  auto a = call("list_comps", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  // "Alpha" and "alpha" are equal once lower-cased and keep their order in the file, ids 2 and 3.
  // A rate of nan becomes null, as JSON has no NaN, while the unreadable "x" becomes 0.0. Index 3
  // lies outside comps=3 and is dropped.
  EXPECT_EQ(a.json,
            R"({"project":"Meu projeto.aep","comps":[)"
            R"({"id":2,"name":"Alpha","width":0,"height":0,"fps":null,"frames":0},)"
            R"({"id":3,"name":"alpha","width":0,"height":0,"fps":0.0,"frames":0},)"
            R"({"id":1,"name":"beta","width":1920,"height":1080,"fps":29.97,"frames":1000}]})");
}

TEST_F(live_comps, a_huge_count_reads_only_the_compositions_present) {
  // The count is 2^64-1, so a loop up to it would never end in practice; the work has to follow
  // the keys that exist. "c07" is refused because of its leading zero, otherwise it would collide
  // with c7.
  test::write_text(comps_, "ok=1\ncomps=18446744073709551615\nc0.name=a\nc7.name=b\nc07.name=not an index\n");
  PeerProcess peer({"--comps", comps_.string()});
  auto a = call("list_comps", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  auto names = a.value()["comps"];
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"], "a");
  EXPECT_EQ(names[1]["name"], "b");
}

TEST_F(live_comps, list_failures) {
  struct Case {
    std::string comps_text;
    std::vector<std::string> scenario;
    bool ok;
    std::string answer;
  };
  // An unreadable count is taken as 0, even with c0.name present. "ok=true" is a refusal, and the
  // stock text is used only if the error key is absent: an empty error stays empty.
  const Case cases[] = {
      {"ok=1\n", {}, true, R"({"project":"Projeto Demo.aep","comps":[]})"},
      {"ok=1\ncomps=abc\nc0.name=x\n", {}, true, R"({"project":"Projeto Demo.aep","comps":[]})"},
      {"ok=0\nerror=projeto fechado\n", {}, false, "\"projeto fechado\""},
      {"ok=0\nerror=\n", {}, false, "\"\""},
      {"ok=true\n", {}, false, "\"o After Effects recusou o pedido\""},
      {"", {"--scenario", "close-early"}, false, "\"o After Effects fechou a conexão\""},
  };
  for (const auto& c : cases) {
    test::write_text(comps_, c.comps_text);
    std::vector<std::string> args{"--comps", comps_.string()};
    args.insert(args.end(), c.scenario.begin(), c.scenario.end());
    PeerProcess peer(args);
    auto a = call("list_comps", "{}");
    EXPECT_EQ(a.ok, c.ok) << c.comps_text;
    EXPECT_EQ(a.json, c.answer) << c.comps_text;
  }
  // The peers lived inside the loop body, so none is running any more.
  auto none = call("list_comps", "{}");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value(), kNoInstanceText);
}

TEST_F(live_comps, the_handler_stops_waiting_at_its_deadline) {
  PeerProcess peer({"--scenario", "delay=1500"});
  auto t0 = std::chrono::steady_clock::now();
  // The pid is copied into the body because the body can still be waiting for the peer after
  // run_with_deadline has returned.
  const auto pid = uint32_t(peer.pid());
  auto r = run_with_deadline([pid] { return list_comps_body(pid, "p"); },
                             std::chrono::milliseconds(200));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kTooLateText);
  // The limit lies between the 200 ms deadline and the peer's 1500 ms delay, so passing it shows
  // that the reply was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  // A body that ends without a result is answered the same way.
  auto thrown = run_with_deadline([]() -> BodyResult { throw std::runtime_error("lost"); },
                                  std::chrono::seconds(5));
  EXPECT_EQ(thrown.error, kTooLateText);
}

// Builds a list whose second entry, id 9, is the one the bench tests ask for. The first has
// another id and 50 frames, so taking the wrong entry would change the result. A null fps leaves
// that line out, and frames_text replaces the number to allow odd spellings.
std::string comp_list(int frames, const char* fps = "25", const char* frames_text = nullptr) {
  std::string s = "ok=1\ncomps=2\nc0.id=5\nc0.name=other\nc0.frames=50\nc1.id=9\nc1.name=test\n";
  if (fps) s += std::string("c1.fps=") + fps + "\n";
  s += "c1.frames=" + (frames_text ? std::string(frames_text) : std::to_string(frames)) + "\n";
  return s;
}

TEST_F(live_comps, bench_clamps_count_and_start_to_the_composition) {
  struct Case {
    int frames;
    int64_t from, count;
    std::vector<std::string> expect;
  };
  // Half-open: b itself is not included, so range(8, 10) is frames 8 and 9.
  auto range = [](int a, int b) {
    std::vector<std::string> v;
    for (int i = a; i < b; ++i) v.push_back(std::to_string(i));
    return v;
  };
  // The count is brought into 4 to 96 first, then cut at the end of the composition: from 3 with
  // count 2 gives frames 3 to 6, and from 8 of 10 with count 48 gives only 8 and 9. A negative
  // start becomes 0, and a start past the end becomes the last frame, 9.
  const Case cases[] = {
      {200, 0, 0, range(0, 4)},     {200, 3, 2, range(3, 7)},     {200, 0, 500, range(0, 96)},
      {200, 0, -7, range(0, 4)},    {10, 8, 48, range(8, 10)},    {10, -5, 4, range(0, 4)},
      {10, 50, 24, range(9, 10)},
  };
  for (const auto& c : cases) {
    test::write_text(comps_, comp_list(c.frames));
    // Clears the log so that rendered() sees the requests of this case alone.
    fs::remove(requests_);
    PeerProcess peer({"--comps", comps_.string(), "--render-ms", "20", "--requests", requests_});
    auto a = call("bench", R"({"item":9,"from":)" + std::to_string(c.from) + R"(,"count":)" +
                               std::to_string(c.count) + "}");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(rendered(), c.expect) << c.frames << " " << c.from << " " << c.count;
    // The answer reports the frames really rendered, not the count asked for.
    EXPECT_EQ(a.value()["frames"], c.expect.size());
  }
}

TEST_F(live_comps, bench_counts_cached_and_non_finite_times_and_reads_sizes) {
  test::write_text(comps_, comp_list(100));
  PeerProcess peer({"--comps", comps_.string(), "--render-ms", "1.5,-,12.0,14.0,nan,inf,-inf,abc",
                    "--scenario", "render-size=3840x2160"});
  auto a = call("bench", R"({"item":9,"from":0,"count":8})");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = a.value();
  EXPECT_EQ(v["frames"], 8);
  // Only 12.0 and 14.0 count as real renders. The short time 1.5, the "-" entry, the three
  // non-finite values and the unreadable one make the six.
  EXPECT_EQ(v["from_cache"], 6);
  // With two samples the median position is 0.5, which rounds up to the second, hence 14 and not
  // 13.
  EXPECT_EQ(v["render_p50_ms"], 14.0);
  EXPECT_EQ(v["render_p95_ms"], 14.0);
  EXPECT_EQ(v["comp_fps"], 25.0);
  EXPECT_EQ(v["width"], 3840);
  EXPECT_EQ(v["height"], 2160);
  EXPECT_GT(v["fps_measured"].get<double>(), 0);
  EXPECT_EQ(v["verdict"], "Tempo real: o After Effects principal sozinho já acompanha o play.");
  // Key order of the result.
  std::vector<std::string> keys;
  // A plain nlohmann::json sorts its keys, so the order can be checked only on an ordered parse of
  // the raw text.
  const auto ordered = nlohmann::ordered_json::parse(a.json);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"frames", "fps_measured", "comp_fps", "render_p50_ms", "render_p95_ms",
                                            "from_cache", "width", "height", "verdict"}));
}

TEST_F(live_comps, bench_failures) {
  struct Case {
    std::string comps_text;
    std::vector<std::string> extra;
    std::string item;
    std::string error;
  };
  // A composition without frames is treated like a missing one. The count "1e3" is refused too,
  // although list_comps reads it as 1000. A refused render joins code and message with ": ", which
  // is all that remains when both are empty.
  const Case cases[] = {
      {"ok=1\n", {}, "9", kNoCompText},
      {"ok=1\ncomps=0\n", {}, "9", kNoCompText},
      {comp_list(10), {}, "4", kNoCompText},
      {comp_list(0), {}, "9", kNoCompText},
      {comp_list(0, "25", "1e3"), {}, "9", kNoCompText},
      {comp_list(10), {"--scenario", "refuse-render=E42:sem memória"}, "9", "E42: sem memória"},
      {comp_list(10), {"--scenario", "refuse-render-bare"}, "9", ": "},
      {comp_list(10), {"--scenario", "oversized"}, "9", "resposta grande demais"},
  };
  for (const auto& c : cases) {
    test::write_text(comps_, c.comps_text);
    std::vector<std::string> args{"--comps", comps_.string(), "--render-ms", "30"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    PeerProcess peer(args);
    auto a = call("bench", R"({"item":)" + c.item + R"(,"from":0,"count":4})");
    EXPECT_FALSE(a.ok) << c.comps_text;
    EXPECT_EQ(a.value(), c.error) << c.comps_text;
  }
  // Argument errors come from the table: item must be a whole number.
  auto bad = call("bench", R"({"item":1.5,"from":0,"count":4})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value().get<std::string>().find("invalid args `item` for command `bench`"), std::string::npos);
}

// The expected values follow from sorting and taking index p x (n - 1), rounded. For four values
// and 0.5 that is 1.5, rounded to 2, so the third smallest, 3. For twenty and 0.95 it is 18.05, so
// index 18, the value 19. No samples give 0.
TEST(live_bench, percentile_rounds_half_away_from_zero) {
  EXPECT_EQ(percentile({}, 0.5), 0);
  EXPECT_EQ(percentile({7}, 0.95), 7);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 0.5), 3);
  EXPECT_EQ(percentile({4, 1, 3, 2}, 0.95), 4);
  EXPECT_EQ(percentile({12, 14}, 0.5), 14);
  std::vector<double> twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(percentile(twenty, 0.5), 11);
  EXPECT_EQ(percentile(twenty, 0.95), 19);
}

TEST(live_bench, verdict_boundaries) {
  const std::string rt = "Tempo real: o After Effects principal sozinho já acompanha o play.";
  const std::string near = "Quase tempo real: com o render em segundo plano ligado e o projeto salvo, o play fica fluido.";
  auto heavy = [](int n) {
    return "Comp pesada: cada frame custa ~" + std::to_string(n) +
           "x o tempo do play. O primeiro play fica lento e os seguintes saem da memória; mais cópias do AE (aba "
           "Desempenho) ou o modo Preview Leve no Resolve ajudam.";
  };
  // An empty sample list decides before any timing is looked at. In the calls below the list is
  // merely non-empty; the verdict comes from p50, p95 and the rate.
  EXPECT_EQ(bench_verdict({}, 0, 0, 25),
            "Todos os frames já estavam prontos no cache do After Effects. Rode de novo depois de editar a comp para "
            "medir o render real.");
  // Real time is judged by the third argument, p95, and the bound itself still passes. The weaker
  // verdict looks at p50.
  EXPECT_EQ(bench_verdict({1}, 10, 32, 25), rt);        // exactly 0.8 x 40 ms
  EXPECT_EQ(bench_verdict({1}, 60, 70, 25), near);      // p50 within 1.6 x 40 ms
  EXPECT_EQ(bench_verdict({1}, 64, 70, 25), near);      // exactly 1.6 x 40 ms
  // The factor is p50 over the frame budget: 100 / 40 = 2.5, shown as 3.
  EXPECT_EQ(bench_verdict({1}, 100, 120, 25), heavy(3));  // 2.5 rounds up
  EXPECT_EQ(bench_verdict({1}, 80, 90, 25), heavy(2));
  // No rate, or one that is not finite: the 41.7 ms budget.
  EXPECT_EQ(bench_verdict({1}, 30, 33.36, 0), rt);
  // 0.8 x 41.7 is 33.36, so the line above sits on the bound and this one just past it.
  EXPECT_EQ(bench_verdict({1}, 30, 33.37, 0), near);
  EXPECT_EQ(bench_verdict({1}, 500, 500, std::nan("")), heavy(12));
  EXPECT_EQ(bench_verdict({1}, 500, 500, INFINITY), heavy(12));
  // The factor saturates at the largest int64, which heavy() cannot take as an int. So the text is
  // built with INT32_MAX, and its ten digits, which start at byte 31, are replaced.
  EXPECT_EQ(bench_verdict({1}, 1e300, 1e300, 25), heavy(INT32_MAX).replace(31, 10, "9223372036854775807"));
}

}  // namespace
}  // namespace vrn::live
