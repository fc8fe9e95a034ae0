// The decupador's commands against the analyser peer, in temporary data
// folders: packages, cache keys, runs with their events, cancel, frames,
// thumbnails, dialogs, saving and clearing the cache.
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "clips.h"
#include "decupador/analyze.h"
#include "decupador/media.h"
#include "decupador/package.h"
#include "main/helpers.h"
#include "platform/platform.h"
#include "main/command.h"
#include "test_support.h"

namespace vrn {
namespace {

namespace fs = std::filesystem;
using test::Clip;

// Polls until `ready` holds; false after a generous while.
template <class F>
bool wait_for(F ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// Waits for a run's answer; a run that does not end is a failure, and is then
// cancelled until it ends so the test can go on.
test::Answer finish(std::future<test::Answer>& run) {
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the run did not end after its cancel";
    while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      test::call(command_table(), "dc_cancel", "{}");
  }
  return run.get();
}

std::vector<Json> log_records(const fs::path& log) {
  std::vector<Json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::vector<Json> analyser_starts(const fs::path& log) {
  std::vector<Json> out;
  for (auto& r : log_records(log))
    if (r.contains("start") && r.value("tool", "") == "dcanalyze") out.push_back(r);
  return out;
}

std::string b64decode(const std::string& s) {
  std::string out(s.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "<not base64>";
  out.resize(len);
  return out;
}

// A data folder, an analyser package of its own (the peer copied, with the
// built scene table) and a scenario file and call log for the peer.
class Decupador : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_.path() / "data");
    pkg_ = t_.path() / "pkg";
    fs::create_directories(pkg_);
    fs::copy_file(VRN_DCANALYZE, pkg_ / "dcanalyze");
    fs::copy_file(fs::path(VRN_DC_PACKAGE) / "scene.bin", pkg_ / "scene.bin");
    test::write_text(pkg_ / "VERSION", " 1.0.0\n");
    test::write_text(t_.path() / "scenario", "");
    dc::DECUPADOR_CANCEL.store(false);
  }
  fs::path cache() const { return t_.path() / "data" / "Rivivuzev" / "cache"; }
  fs::path clip(const std::string& name, Clip kind = Clip::Still) {
    fs::path p = t_.path() / "clips" / name;
    fs::create_directories(p.parent_path());
    static std::map<Clip, fs::path> made;
    fs::path src = t_.path() / "clips" / ("src-" + std::to_string(int(kind)) + ".mp4");
    if (!fs::exists(src)) test::make_clip(kind, src);
    fs::copy_file(src, p, fs::copy_options::overwrite_existing);
    return p;
  }
  void scenario(const std::string& text) { test::write_text(t_.path() / "scenario", text); }
  fs::path log() const { return t_.path() / "peer.log"; }

  // Runs dc_analyze through the dispatcher; the answer.
  test::Answer analyze(const std::vector<std::string>& paths, const std::string& extra = "\"every\":6,\"jobs\":2") {
    Json args = {{"paths", paths}};
    return test::call(command_table(), "dc_analyze", "{" + Json(args).dump().substr(1, Json(args).dump().size() - 2) +
                                                         "," + extra + "}",
                      &sink_);
  }
  std::map<std::string, OJson> clips_by_path() const {
    std::map<std::string, OJson> out;
    for (auto& p : sink_.payloads("dc-clip")) {
      OJson c = OJson::parse(p);
      out[c["path"]] = c;
    }
    return out;
  }

  test::TempDir t_;
  fs::path pkg_;
  test::RecordingSink sink_;
  test::EnvGuard data_{"VRN_DATA_DIR", (t_.path() / "data").string()};
  test::EnvGuard payload_{"VRN_DECUPADOR_PAYLOAD", (t_.path() / "pkg").string()};
  test::EnvGuard scenario_{"VRN_PEER_SCENARIO", (t_.path() / "scenario").string()};
  test::EnvGuard log_{"VRN_PEER_LOG", (t_.path() / "peer.log").string()};
};

TEST_F(Decupador, package_folder_analyser_and_state) {
  const fs::path clip_path = clip("a.mp4");
  auto state = [] { return test::call(command_table(), "dc_state", "{}").value(); };
  auto frame_error = [&] {
    return test::call(command_table(), "dc_frame", Json{{"path", clip_path}, {"frame", 0}, {"maxw", 100}}.dump())
        .value();
  };
  // The payload folder, its version trimmed.
  EXPECT_EQ(state(), (Json{{"downloaded", "1.0.0"}}));
  // Without VERSION, "?"; without the analyser, every clip and frame says so.
  fs::remove(pkg_ / "VERSION");
  fs::remove(pkg_ / "dcanalyze");
  EXPECT_EQ(state(), (Json{{"downloaded", "?"}}));
  EXPECT_EQ(frame_error(), std::string(dc::kNoAnalyser));
  analyze({clip_path.string()});
  ASSERT_EQ(sink_.payloads("dc-clip").size(), 1u);
  EXPECT_EQ(OJson::parse(sink_.payloads("dc-clip")[0]).dump(),
            OJson({{"path", clip_path.string()}, {"analysis", nullptr}, {"poster", nullptr}, {"thumbs", nullptr},
                   {"proxy", nullptr}, {"error", std::string(dc::kNoAnalyser)}, {"cached", false}})
                .dump());
  {
    // No package at all.
    test::EnvGuard none("VRN_DECUPADOR_PAYLOAD", std::nullopt);
    EXPECT_EQ(state(), (Json{{"downloaded", ""}}));
    EXPECT_EQ(frame_error(), std::string(dc::kNoPackage));
    test::EnvGuard empty("VRN_DECUPADOR_PAYLOAD", "");
    EXPECT_EQ(state(), (Json{{"downloaded", ""}}));
  }
  // A download wins over the payload variable.
  const fs::path dl = t_.path() / "data" / "downloads" / "decupador" / "2.1.0";
  fs::create_directories(dl);
  fs::copy_file(VRN_DCANALYZE, dl / "dcanalyze");
  test::write_text(dl / "VERSION", "2.1.0");
  EXPECT_EQ(state(), (Json{{"downloaded", "2.1.0"}}));
  std::string error;
  EXPECT_EQ(dc::analyzer_path(&error), dl / "dcanalyze");
  // An unfinished download does not count.
  fs::create_directories(t_.path() / "data" / "downloads" / "decupador" / "3.0.0.partial");
  EXPECT_EQ(state(), (Json{{"downloaded", "2.1.0"}}));
}

TEST_F(Decupador, fingerprints_and_cache_keys) {
  const fs::path f = t_.path() / "f.bin";
  test::write_text(f, std::string(1234, 'x'));
  auto set_mtime = [](const fs::path& p, time_t sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  set_mtime(f, 1700000000, 999999999);  // rounded down
  EXPECT_EQ(dc::file_fingerprint(f), "1234:1700000000");
  fs::create_symlink(f, t_.path() / "link");
  EXPECT_EQ(dc::file_fingerprint(t_.path() / "link"), "1234:1700000000");  // through the link
  set_mtime(f, -5000, 0);
  EXPECT_EQ(dc::file_fingerprint(f), "1234:0");
  EXPECT_EQ(dc::file_fingerprint(t_.path() / "missing"), "0:0");
  set_mtime(f, 1700000000, 0);

  // The key recomputed here from its parts.
  const fs::path an = pkg_ / "dcanalyze";
  auto expected = [&](const std::string& clip, uint64_t step) {
    std::string bytes = clip + dc::file_fingerprint(clip);
    for (int i = 0; i < 8; ++i) bytes += char((step >> (8 * i)) & 0xff);
    bytes += dc::file_fingerprint(an) + dc::file_fingerprint(pkg_ / "scene.bin");
    unsigned char h[32];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[25];
    for (int i = 0; i < 12; ++i) std::snprintf(hex + 2 * i, 3, "%02x", h[i]);
    return std::string(hex);
  };
  const std::string clip = f.string();
  const std::string key = dc::cache_key(clip, 6, an);
  EXPECT_EQ(key, expected(clip, 6));
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(dc::cache_key(clip, 300, an), expected(clip, 300));
  EXPECT_NE(dc::cache_key(clip, 7, an), key);
  // Another text for the same file is another key.
  std::string upper = clip, back = clip, dotted = t_.path().string() + "/./f.bin";
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::replace(back.begin(), back.end(), '/', '\\');
  for (const auto& other : {upper, back, dotted}) EXPECT_NE(dc::cache_key(other, 6, an), key) << other;
  // A touched clip, a missing scene table and a new one each change the key.
  set_mtime(f, 1700000001, 0);
  const std::string touched = dc::cache_key(clip, 6, an);
  EXPECT_NE(touched, key);
  fs::rename(pkg_ / "scene.bin", t_.path() / "scene.bin");
  EXPECT_EQ(dc::cache_key(clip, 6, an), expected(clip, 6));
  EXPECT_NE(dc::cache_key(clip, 6, an), touched);
}

TEST_F(Decupador, clamps_of_step_and_workers) {
  struct Case {
    int64_t every;
    uint64_t step;
  };
  for (auto c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{2, 2}, Case{120, 120}, Case{500, 120}})
    EXPECT_EQ(dc::clamp_every(c.every), c.step) << c.every;
  for (auto [jobs, workers] : std::vector<std::pair<uint64_t, unsigned>>{{0, 1}, {1, 1}, {2, 2}, {4, 4}, {9, 4}})
    EXPECT_EQ(dc::clamp_jobs(jobs), workers) << jobs;

  // The clamped step goes to the analyser and into the key.
  const fs::path a = clip("a.mp4");
  auto r = analyze({a.string()}, "\"every\":500,\"jobs\":0");
  EXPECT_TRUE(r.ok);
  auto starts = analyser_starts(log());
  ASSERT_EQ(starts.size(), 1u);
  const auto argv = starts[0]["argv"];
  auto at = std::find(argv.begin(), argv.end(), "--every");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), "120");
  EXPECT_EQ(argv[4], (cache() / (dc::cache_key(a.string(), 120, pkg_ / "dcanalyze") + ".json")).string());

  // A fraction or a negative worker count never reaches the body.
  for (const char* bad : {"\"every\":2.5,\"jobs\":1", "\"every\":6,\"jobs\":-1"}) {
    auto refused = analyze({a.string()}, bad);
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_NE(refused.json.find("dc_analyze"), std::string::npos) << refused.json;
  }
  EXPECT_EQ(analyser_starts(log()).size(), 1u);
}

TEST_F(Decupador, a_run_reports_every_clip_then_serves_it_from_the_cache) {
  const fs::path a = clip("a.mp4", Clip::Pan), b = clip("b.mp4", Clip::Cut);
  const fs::path missing = t_.path() / "clips" / "nada.mp4";
  auto r = analyze({a.string(), b.string(), missing.string(), (t_.path() / "clips").string()});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  // dc-finished closes the run, after every clip.
  auto events = sink_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"dc-finished", "null"}));
  auto clips = clips_by_path();
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_EQ(clips[missing.string()]["error"], "arquivo não encontrado");
  EXPECT_EQ(clips[(t_.path() / "clips").string()]["error"], "arquivo não encontrado");  // a folder is no clip

  const std::string key = dc::cache_key(a.string(), 6, pkg_ / "dcanalyze");
  const OJson& ra = clips[a.string()];
  std::vector<std::string> keys;
  for (auto& [k, v] : ra.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "analysis", "poster", "thumbs", "proxy", "error", "cached"}));
  EXPECT_EQ(ra["analysis"], test::read_text(cache() / (key + ".json")));
  EXPECT_EQ(b64decode(ra["poster"]), test::read_text(cache() / (key + ".png")));
  EXPECT_EQ(ra["thumbs"], (cache() / key).string());
  EXPECT_EQ(ra["proxy"], (cache() / (key + ".mp4")).string());
  EXPECT_TRUE(ra["error"].is_null());
  EXPECT_EQ(ra["cached"], false);
  EXPECT_EQ(Json::parse(ra["analysis"].get<std::string>())["frames"], 50);
  // Progress per sample of each clip: [path, done, total].
  int progress_a = 0;
  for (auto& p : sink_.payloads("dc-progress")) {
    Json e = Json::parse(p);
    ASSERT_EQ(e.size(), 3u);
    if (e[0] == a.string()) ++progress_a;
  }
  EXPECT_EQ(progress_a, 9);
  // The scene table beside the analyser is passed to it.
  for (auto& s : analyser_starts(log())) {
    auto argv = s["argv"];
    EXPECT_EQ(argv.back(), (pkg_ / "scene.bin").string());
  }

  // Again: from the cache, without a process.
  const size_t runs = analyser_starts(log()).size();
  EXPECT_EQ(runs, 2u);
  test::RecordingSink again;
  Json args = {{"paths", {a.string()}}, {"every", 6}, {"jobs", 2}};
  ASSERT_TRUE(test::call(command_table(), "dc_analyze", args.dump(), &again).ok);
  ASSERT_EQ(again.payloads("dc-clip").size(), 1u);
  OJson cached = OJson::parse(again.payloads("dc-clip")[0]);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["analysis"], ra["analysis"]);
  EXPECT_EQ(cached["poster"], ra["poster"]);
  EXPECT_TRUE(again.payloads("dc-progress").empty());
  EXPECT_EQ(analyser_starts(log()).size(), runs);
  // Without scene.bin the key changes and the analyser runs without --scene.
  fs::remove(pkg_ / "scene.bin");
  ASSERT_TRUE(test::call(command_table(), "dc_analyze", args.dump(), &again).ok);
  auto starts = analyser_starts(log());
  ASSERT_EQ(starts.size(), runs + 1);
  EXPECT_EQ(std::count(starts.back()["argv"].begin(), starts.back()["argv"].end(), "--scene"), 0);
  EXPECT_EQ(starts.back()["argv"].size(), 19u);
}

// What the analyser prints decides each clip's outcome; every clip of one run
// of four workers has its own behaviour.
TEST_F(Decupador, progress_and_error_lines) {
  struct Case {
    std::string name;
    std::string rules;               // scenario lines without the "@name"
    std::vector<std::string> progress;  // the dc-progress payloads' numbers, in order
    std::optional<std::string> error;   // none: success
    bool proxy = true;
  };
  // "exit 0" ends a run before it writes an analysis: only its lines count.
  const std::string no_file = "No such file or directory (os error 2)";
  const std::vector<Case> cases = {
      {"of.mp4", "analyze say progress 3 of 10\nanalyze exit 0", {"3,10"}, no_file},
      {"one.mp4", "analyze say progress 5\nanalyze say Progress 1 2\nanalyze say progress\nanalyze exit 0", {},
       no_file},
      {"signs.mp4", "analyze say progress -1 +7\nanalyze say progress 99999999999999999999 2 3\nanalyze exit 0",
       {"-1,7", "2,3"}, no_file},
      {"errors.mp4", "analyze error primeiro\nanalyze error segundo", {}, "segundo"},
      {"exit3.mp4", "analyze exit 3", {}, "o analisador parou com erro"},
      {"empty.mp4", "analyze say error\\x20\nanalyze exit 0", {}, ""},
      {"errexit.mp4", "analyze error disco cheio\nanalyze exit 4", {}, "disco cheio"},
      {"flood.mp4", "analyze flood 3000\nanalyze exit 0", {}, no_file},
      {"noproxy.mp4", "analyze no-proxy", {}, std::nullopt, false},
      // A line that is not UTF-8 stops nothing: the analysis after it arrives.
      {"badutf.mp4", "analyze say progress \\xff\\xfe 1 2\nanalyze say \\xc3\\x28 lixo", {"1,2"}, std::nullopt},
  };
  std::string rules;
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    std::string lines = c.rules;
    size_t pos = 0;
    while (pos <= lines.size()) {
      size_t nl = lines.find('\n', pos);
      rules += lines.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) + " @" + c.name + "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    paths.push_back(clip(c.name).string());
  }
  scenario(rules);
  ASSERT_TRUE(analyze(paths, "\"every\":12,\"jobs\":4").ok);
  auto clips = clips_by_path();
  ASSERT_EQ(clips.size(), cases.size());
  std::map<std::string, std::vector<std::string>> progress;
  for (auto& p : sink_.payloads("dc-progress")) {
    Json e = Json::parse(p);
    progress[e[0]].push_back(std::to_string(e[1].get<int64_t>()) + "," + std::to_string(e[2].get<int64_t>()));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const OJson& r = clips[paths[i]];
    const std::string key = dc::cache_key(paths[i], 12, pkg_ / "dcanalyze");
    if (c.error) {
      EXPECT_EQ(r["error"], *c.error) << c.name;
      EXPECT_TRUE(r["analysis"].is_null() && r["thumbs"].is_null() && r["proxy"].is_null()) << c.name;
      // Nothing of a failed analysis stays in the cache.
      for (const char* ext : {".json", ".png", ".mp4", ""}) EXPECT_FALSE(fs::exists(cache() / (key + ext))) << c.name;
    } else {
      EXPECT_TRUE(r["error"].is_null()) << c.name << r.dump();
      EXPECT_EQ(r["thumbs"], (cache() / key).string()) << c.name;
      EXPECT_EQ(r["proxy"].is_null(), !c.proxy) << c.name;
    }
    std::vector<std::string> got = progress[paths[i]];
    if (c.name == "flood.mp4") {
      EXPECT_EQ(got.size(), 3000u);
      continue;
    }
    // The analyser's own per-sample lines follow the scripted ones.
    if (!c.error) got.resize(std::min(got.size(), c.progress.size()));
    EXPECT_EQ(got, c.progress) << c.name;
  }
}

TEST_F(Decupador, a_failed_or_cut_off_analysis_is_never_served_from_the_cache) {
  const fs::path a = clip("a.mp4"), b = clip("b.mp4");
  const std::string ka = dc::cache_key(a.string(), 6, pkg_ / "dcanalyze");
  const std::string kb = dc::cache_key(b.string(), 6, pkg_ / "dcanalyze");
  // a: the analysis written, then an error; b: cut off in the middle, exit 0.
  // The rules name the clips with their slash: a cache name is hexadecimal and
  // its proxy "<key>.mp4" may end in "a.mp4" or "b.mp4".
  scenario("analyze fail-after sem espaço @/a.mp4\nanalyze truncate-json @/b.mp4\n");
  ASSERT_TRUE(analyze({a.string(), b.string()}).ok);
  auto clips = clips_by_path();
  EXPECT_EQ(clips[a.string()]["error"], "sem espaço");
  EXPECT_FALSE(fs::exists(cache() / (ka + ".json")));
  EXPECT_FALSE(fs::exists(cache() / ka));
  EXPECT_FALSE(fs::exists(cache() / (ka + ".mp4")));
  // The page gets the text as written (it tells the user it cannot read it).
  EXPECT_TRUE(clips[b.string()]["error"].is_null()) << clips[b.string()].dump();
  EXPECT_EQ(clips[b.string()]["analysis"], test::read_text(cache() / (kb + ".json")));

  scenario("");
  test::RecordingSink again;
  Json args = {{"paths", {a.string(), b.string()}}, {"every", 6}, {"jobs", 1}};
  ASSERT_TRUE(test::call(command_table(), "dc_analyze", args.dump(), &again).ok);
  for (auto& p : again.payloads("dc-clip")) {
    OJson c = OJson::parse(p);
    EXPECT_EQ(c["cached"], false) << c["path"];
    EXPECT_TRUE(c["error"].is_null()) << c["path"];
    EXPECT_TRUE(Json::parse(c["analysis"].get<std::string>()).is_object()) << c["path"];
  }
  EXPECT_EQ(analyser_starts(log()).size(), 4u);
}

TEST_F(Decupador, cancel_ends_the_running_analysers_and_takes_no_further_clip) {
  std::vector<std::string> paths;
  for (int i = 0; i < 14; ++i) paths.push_back(clip("c" + std::to_string(i) + ".mp4").string());
  scenario("analyze hang\n");
  auto run = std::async(std::launch::async, [&] { return analyze(paths, "\"every\":6,\"jobs\":4"); });
  // Four analysers running: each said "progress 0 1".
  ASSERT_TRUE(wait_for([&] { return sink_.payloads("dc-progress").size() >= 4; }));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lk(dc::DECUPADOR_CHILDREN.mu);
    return dc::DECUPADOR_CHILDREN.entries.size() == 4;
  }));
  auto cancel = test::call(command_table(), "dc_cancel", "{}");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "null");
  auto answer = finish(run);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");

  auto events = sink_.events();
  std::vector<std::string> names;
  for (auto& [e, p] : events)
    if (e != "dc-progress") names.push_back(e);
  EXPECT_EQ(names, (std::vector<std::string>{"dc-clip", "dc-clip", "dc-clip", "dc-clip", "dc-finished"}));
  for (auto& p : sink_.payloads("dc-clip")) EXPECT_EQ(OJson::parse(p)["error"], "cancelado");
  // No analyser of the run is left, and none was started for the other ten.
  auto starts = analyser_starts(log());
  EXPECT_EQ(starts.size(), 4u);
  for (auto& s : starts) EXPECT_FALSE(platform::pid_alive(s["pid"].get<int64_t>())) << s.dump();
  EXPECT_TRUE(dc::DECUPADOR_CHILDREN.entries.empty());
  EXPECT_TRUE(dc::DECUPADOR_CANCEL.load());

  // The flag stays set until the next run, which clears it.
  scenario("");
  ASSERT_TRUE(test::call(command_table(), "dc_cancel", "{}").ok);
  test::RecordingSink next;
  Json args = {{"paths", {paths[0]}}, {"every", 6}, {"jobs", 1}};
  ASSERT_TRUE(test::call(command_table(), "dc_analyze", args.dump(), &next).ok);
  ASSERT_EQ(next.payloads("dc-clip").size(), 1u);
  EXPECT_TRUE(OJson::parse(next.payloads("dc-clip")[0])["error"].is_null());
}

TEST_F(Decupador, a_cancel_at_the_start_of_a_run_leaves_no_analyser_behind) {
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(clip("h" + std::to_string(i) + ".mp4").string());
  scenario("analyze hang\n");
  for (int round = 0; round < 5; ++round) {
    dc::DECUPADOR_CANCEL.store(true);  // as a cancel before the run leaves it
    test::RecordingSink sink;
    Json args = {{"paths", paths}, {"every", 6}, {"jobs", 4}};
    auto run = std::async(std::launch::async,
                          [&] { return test::call(command_table(), "dc_analyze", args.dump(), &sink); });
    // The run has begun once it cleared the flag; cancel at once.
    ASSERT_TRUE(wait_for([&] { return !dc::DECUPADOR_CANCEL.load(); }));
    ASSERT_TRUE(test::call(command_table(), "dc_cancel", "{}").ok);
    finish(run);
    for (auto& p : sink.payloads("dc-clip")) EXPECT_EQ(OJson::parse(p)["error"], "cancelado");
  }
  for (auto& s : analyser_starts(log())) EXPECT_FALSE(platform::pid_alive(s["pid"].get<int64_t>()));
}

TEST_F(Decupador, never_more_analysers_at_once_than_workers) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(clip("w" + std::to_string(i) + ".mp4").string());
  scenario("analyze delay 400\nanalyze exit 0\n");
  for (auto [jobs, most] : std::vector<std::pair<int, size_t>>{{2, 2}, {9, 4}, {0, 1}}) {
    fs::remove(log());
    ASSERT_TRUE(analyze(paths, "\"every\":6,\"jobs\":" + std::to_string(jobs)).ok);
    // Start and end of every analyser, in the order they happened.
    std::vector<std::pair<int64_t, int>> marks;
    for (auto& r : log_records(log())) {
      if (r.value("tool", "") != "dcanalyze") continue;
      if (r.contains("start")) marks.push_back({r["start"].get<int64_t>(), 1});
      if (r.contains("end")) marks.push_back({r["end"].get<int64_t>(), -1});
    }
    ASSERT_EQ(marks.size(), 12u);
    std::sort(marks.begin(), marks.end());  // an end before a start at the same millisecond
    int now = 0, top = 0;
    for (auto& m : marks) top = std::max(top, now += m.second);
    EXPECT_EQ(size_t(top), most) << "jobs " << jobs;
  }
}

TEST_F(Decupador, frames_come_from_the_analyser_and_its_first_error_line) {
  const fs::path a = clip("a.mp4", Clip::Cut);
  auto frame = [&](const fs::path& p, int64_t n) {
    return test::call(command_table(), "dc_frame", Json{{"path", p.string()}, {"frame", n}, {"maxw", 120}}.dump());
  };
  auto plain = frame(a, 10);
  ASSERT_TRUE(plain.ok) << plain.json;
  const std::string jpeg = b64decode(plain.value().get<std::string>());
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // Two calls at once each get their own frame (the shot before the cut and the one after).
  auto early = std::async(std::launch::async, [&] { return frame(a, 10); });
  auto late = std::async(std::launch::async, [&] { return frame(a, 80); });
  auto e = early.get(), l = late.get();
  ASSERT_TRUE(e.ok && l.ok);
  EXPECT_EQ(e.json, plain.json);
  EXPECT_NE(l.json, plain.json);
  EXPECT_EQ(frame(a, 80).json, l.json);

  scenario("frame error primeiro @b.mp4\nframe error segundo @b.mp4\nframe exit 3 @c.mp4\n");
  const fs::path b = clip("b.mp4", Clip::Cut), c = clip("c.mp4", Clip::Cut);
  auto two = frame(b, 10);
  EXPECT_FALSE(two.ok);
  EXPECT_EQ(two.value(), "primeiro");
  auto code3 = frame(c, 10);  // the exit code says nothing: the picture is there
  EXPECT_TRUE(code3.ok);
  EXPECT_EQ(code3.json, plain.json);
  auto past = frame(a, 5000);
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.value().get<std::string>().rfind("não consegui extrair o quadro", 0), 0u) << past.json;
  // No picture is left behind in the cache.
  size_t pictures = 0;
  for (auto& entry : fs::directory_iterator(cache())) pictures += entry.path().extension() == ".jpg";
  EXPECT_EQ(pictures, 0u);
}

TEST_F(Decupador, thumbnails_only_from_a_folder_directly_in_the_cache) {
  const fs::path thumbs = cache() / "0123456789abcdef01234567";
  fs::create_directories(thumbs);
  for (const char* n : {"000000.jpg", "000002.jpg", "1234567.jpg"}) test::write_text(thumbs / n, std::string("J") + n);
  auto thumb = [](const std::string& dir, int64_t index) {
    return test::call(command_table(), "dc_thumb", Json{{"dir", dir}, {"index", index}}.dump());
  };
  std::string back = thumbs.string();
  std::replace(back.begin(), back.end(), '/', '\\');
  struct Case {
    std::string dir;
    int64_t index;
    std::string answer;  // the file read, or the error
  };
  const std::string invalid = "pasta de miniaturas inválida";
  const std::vector<Case> cases = {
      {thumbs.string(), 0, "J000000.jpg"},
      {thumbs.string(), -5, "J000000.jpg"},
      {thumbs.string(), 2, "J000002.jpg"},
      {thumbs.string(), 1234567, "J1234567.jpg"},
      {thumbs.string() + "/", 2, "J000002.jpg"},
      {back, 2, "J000002.jpg"},
      {back + "\\", 0, "J000000.jpg"},
      {thumbs.string(), 4, "miniatura não encontrada"},
      {cache().string(), 0, invalid},
      {cache().string() + "/", 0, invalid},
      {(cache() / "..").string(), 0, invalid},
      {(cache() / ".").string(), 0, invalid},
      {(cache() / "x" / ".." / thumbs.filename()).string(), 0, invalid},
      {(thumbs / "inner").string(), 0, invalid},
      {(t_.path() / "elsewhere").string(), 0, invalid},
      {"", 0, invalid},
      {thumbs.filename().string(), 0, invalid},
  };
  for (const auto& c : cases) {
    auto r = thumb(c.dir, c.index);
    std::string got = r.value();
    if (r.ok) got = b64decode(got);
    EXPECT_EQ(got, c.answer) << c.dir << " " << c.index;
  }
}

TEST_F(Decupador, clip_and_folder_dialogs) {
  test::ScriptedDialogs dialogs;
  dialogs.push({"/x/A.MP4", "/y/b.mov"});
  dialogs.push({});
  auto files = test::call(command_table(), "dc_pick_files", "{}", nullptr, &dialogs);
  EXPECT_EQ(files.value(), (Json{"/x/A.MP4", "/y/b.mov"}));
  EXPECT_EQ(test::call(command_table(), "dc_pick_files", "{}", nullptr, &dialogs).json, "[]");
  auto req = dialogs.requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].kind, "open_many");
  EXPECT_EQ(req[0].title, "Escolha os clipes");
  ASSERT_EQ(req[0].filters.size(), 1u);
  EXPECT_EQ(req[0].filters[0].name, "Vídeo");
  EXPECT_EQ(req[0].filters[0].extensions,
            (std::vector<std::string>{"mp4", "mov", "m4v", "mxf", "mkv", "avi", "mts", "m2ts", "webm", "3gp"}));

  // The footage walk.
  const fs::path root = t_.path() / "material";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    test::write_text(p, "");
  };
  for (const char* f : {"CLIP.MP4", "._CLIP.MP4", "notes.txt", ".mp4", "b/x.MkV", "b/c/y.m2ts", "b/c/z.3gp.txt",
                        "a/Stabilizeds/a_stab.mp4", "a/clip.webm", "a/.hidden.mov", "noext"})
    touch(root / f);
  fs::create_symlink(root, root / "b" / "loop");            // a cycle
  fs::create_symlink(t_.path() / "clips", root / "outside");  // a link to a folder: not entered
  touch(t_.path() / "clips" / "far.mp4");
  fs::create_symlink(root / "CLIP.MP4", root / "link.mov");   // a link to a file is a file
  dialogs.push({root.string()});
  auto picked = test::call(command_table(), "dc_pick_folder", "{}", nullptr, &dialogs);
  ASSERT_TRUE(picked.ok) << picked.json;
  EXPECT_EQ(picked.json,
            OJson({{"root", root.string()},
                   {"files",
                    {(root / "CLIP.MP4").string(), (root / "a/.hidden.mov").string(), (root / "a/clip.webm").string(),
                     (root / "b/c/y.m2ts").string(), (root / "b/x.MkV").string(), (root / "link.mov").string()}}})
                .dump());
  EXPECT_EQ(dialogs.requests().back().title, "Escolha a pasta do material");
  EXPECT_EQ(dialogs.requests().back().kind, "folder");
  // Chosen inside a Stabilizeds folder: nothing.
  dialogs.push({(root / "a" / "Stabilizeds").string()});
  EXPECT_EQ(test::call(command_table(), "dc_pick_folder", "{}", nullptr, &dialogs).value()["files"], Json::array());
  dialogs.push({});
  EXPECT_EQ(test::call(command_table(), "dc_pick_folder", "{}", nullptr, &dialogs).json, "null");
}

TEST_F(Decupador, the_folder_walk_stops_only_after_a_whole_folder_passes_5000) {
  const fs::path root = t_.path() / "big";
  fs::create_directories(root / "one" / "deeper");
  for (int i = 0; i < 7000; ++i) test::write_text(root / "one" / ("c" + std::to_string(10000 + i) + ".mp4"), "");
  test::write_text(root / "one" / "deeper" / "never.mp4", "");
  auto files = dc::footage_under(root.string());
  EXPECT_EQ(files.size(), 7000u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_EQ(std::count(files.begin(), files.end(), (root / "one" / "deeper" / "never.mp4").string()), 0);
}

TEST_F(Decupador, saving_an_edit_list) {
  test::ScriptedDialogs dialogs;
  const fs::path target = t_.path() / "out" / "corte.xml";
  fs::create_directories(target.parent_path());
  test::write_text(target, "old content that is longer than the new one");
  const std::string content = "<?xml version=\"1.0\"?>\n<xmeml>ação</xmeml>";
  dialogs.push({target.string()});
  Json args = {{"content", content}, {"name", "Decupagem.xml"}, {"ext", "xml"}, {"label", "FCP7 XML"}};
  auto r = test::call(command_table(), "dc_save", args.dump(), nullptr, &dialogs);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value(), target.string());
  EXPECT_EQ(test::read_text(target), content);
  auto req = dialogs.requests().back();
  EXPECT_EQ(req.kind, "save");
  EXPECT_EQ(req.title, "Exportar a decupagem");
  EXPECT_EQ(req.proposed_name, "Decupagem.xml");
  ASSERT_EQ(req.filters.size(), 1u);
  EXPECT_EQ(req.filters[0].name, "FCP7 XML");
  EXPECT_EQ(req.filters[0].extensions, std::vector<std::string>{"xml"});

  dialogs.push({});
  EXPECT_EQ(test::call(command_table(), "dc_save", args.dump(), nullptr, &dialogs).json, "null");
  // A folder where the file should go, or a missing folder: the error, and
  // nothing in place changed.
  fs::create_directories(target.parent_path() / "pasta.xml");
  dialogs.push({(target.parent_path() / "pasta.xml").string()});
  auto onto_folder = test::call(command_table(), "dc_save", args.dump(), nullptr, &dialogs);
  EXPECT_FALSE(onto_folder.ok);
  EXPECT_EQ(onto_folder.value().get<std::string>().rfind("não consegui gravar: ", 0), 0u) << onto_folder.json;
  EXPECT_EQ(test::read_text(target), content);
  dialogs.push({(t_.path() / "nope" / "x.xml").string()});
  auto missing = test::call(command_table(), "dc_save", args.dump(), nullptr, &dialogs);
  EXPECT_EQ(missing.value(), "não consegui gravar: No such file or directory (os error 2)");
}

// Linux save dialogs take the name as typed: the list keeps its format's
// extension, or the editors' import dialogs would not list it.
TEST_F(Decupador, a_saved_list_keeps_its_formats_extension) {
  const fs::path out = t_.path() / "saida";
  fs::create_directories(out);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"corte", "xml", "corte.xml"},
      {"corte.xml", "xml", "corte.xml"},
      {"Corte.XML", "xml", "Corte.XML"},
      {"corte", "fcpxml", "corte.fcpxml"},
      {"corte.xml", "fcpxml", "corte.xml.fcpxml"},
      {"dia 1.2", "xml", "dia 1.2.xml"},
      {".xml", "xml", ".xml.xml"},
  };
  for (const auto& [typed, ext, saved] : cases) {
    test::ScriptedDialogs dialogs;
    dialogs.push({(out / typed).string()});
    Json args = {{"content", "<x/>"}, {"name", "Decupagem." + ext}, {"ext", ext}, {"label", "L"}};
    auto r = test::call(command_table(), "dc_save", args.dump(), nullptr, &dialogs);
    ASSERT_TRUE(r.ok) << typed << " " << r.json;
    EXPECT_EQ(r.value(), (out / saved).string()) << typed;
    EXPECT_EQ(test::read_text(out / saved), "<x/>") << typed;
    fs::remove(out / saved);
  }
  EXPECT_TRUE(fs::is_empty(out));

  // The dialog asked before replacing the typed name only: a list already
  // under the completed name is left alone, and the user is told.
  test::write_text(out / "corte.xml", "a lista de ontem");
  test::ScriptedDialogs dialogs;
  dialogs.push({(out / "corte").string()});
  Json args = {{"content", "<novo/>"}, {"name", "x.xml"}, {"ext", "xml"}, {"label", "FCP7 XML"}};
  auto r = test::call(command_table(), "dc_save", args.dump(), nullptr, &dialogs);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), "já existe corte.xml nessa pasta: exporte de novo e escolha esse arquivo para substituí-lo, "
                       "ou use outro nome");
  EXPECT_EQ(test::read_text(out / "corte.xml"), "a lista de ontem");
  EXPECT_FALSE(fs::exists(out / "corte"));
  // Chosen by its full name, the dialog has asked: replaced.
  dialogs.push({(out / "corte.xml").string()});
  ASSERT_TRUE(test::call(command_table(), "dc_save", args.dump(), nullptr, &dialogs).ok);
  EXPECT_EQ(test::read_text(out / "corte.xml"), "<novo/>");
}

// The page holds clips by path as JSON text: a name that is not UTF-8 could
// never come back intact, so the import refuses it and says which.
TEST_F(Decupador, clips_whose_names_are_not_text_are_refused_at_import_by_name) {
  const std::string bad = "tomada_\xe9.mp4", shown = "tomada_\xEF\xBF\xBD.mp4";
  const std::string tail = " Renomeie e importe de novo.";
  test::ScriptedDialogs dialogs;
  auto pick_files = [&](std::vector<std::string> answer) {
    dialogs.push(std::move(answer));
    return test::call(command_table(), "dc_pick_files", "{}", nullptr, &dialogs);
  };
  auto r = pick_files({"/m/boa.mp4", "/m/" + bad});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value(), "não consigo importar " + shown + ": o nome não está em UTF-8." + tail);
  r = pick_files({"/m/" + bad, "/m/outra_\xe7.mov", "/m/boa.mp4"});
  EXPECT_EQ(r.value(), "não consigo importar 2 arquivos: os nomes " + shown + " e outra_\xEF\xBF\xBD.mov não estão em UTF-8." + tail);
  // A folder on the way, not the file, is what has to be renamed.
  r = pick_files({"/m/f\xe9rias/a.mp4", "/m/f\xe9rias/b.mp4"});
  EXPECT_EQ(r.value(), "não consigo importar 2 arquivos: o nome f\xEF\xBF\xBDrias não está em UTF-8." + tail);
  r = pick_files({"/m/a.mp4", "/m/b.mp4"});
  EXPECT_EQ(r.value(), (Json{"/m/a.mp4", "/m/b.mp4"}));

  // A folder import with such clips somewhere below: every other clip comes
  // in, and one text names those that stayed out.
  const fs::path root = t_.path() / "material";
  test::write_text(root / "a.mp4", "");
  test::write_text(root / "ok ç.mp4", "");
  test::write_text(root / "dia 2" / bad, "");
  auto pick_folder = [&] {
    dialogs.push({root.string()});
    return test::call(command_table(), "dc_pick_folder", "{}", nullptr, &dialogs);
  };
  r = pick_folder();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, OJson({{"root", root.string()}, {"files", {(root / "a.mp4").string(), (root / "ok ç.mp4").string()}},
                           {"refused", "não consigo importar " + shown + ": o nome não está em UTF-8." + tail}})
                        .dump());
  test::write_text(root / "f\xe9rias" / "b.mov", "");
  test::write_text(root / "f\xe9rias" / "c.mts", "");
  r = pick_folder();
  EXPECT_EQ(r.value()["files"].size(), 2u);
  EXPECT_EQ(r.value()["refused"], "não consigo importar 3 arquivos: os nomes " + shown + " e f\xEF\xBF\xBDrias" +
                                      " não estão em UTF-8." + tail);
  // Only such clips: nothing comes in, and the text says why.
  const fs::path only = t_.path() / "só latin1";
  test::write_text(only / bad, "");
  dialogs.push({only.string()});
  r = test::call(command_table(), "dc_pick_folder", "{}", nullptr, &dialogs);
  EXPECT_EQ(r.value()["files"], Json::array());
  EXPECT_EQ(r.value()["refused"], "não consigo importar " + shown + ": o nome não está em UTF-8." + tail);
  // Every name text: the answer as before, without `refused`.
  fs::remove(root / "dia 2" / bad);
  fs::remove_all(root / "f\xe9rias");
  r = pick_folder();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, OJson({{"root", root.string()}, {"files", {(root / "a.mp4").string(), (root / "ok ç.mp4").string()}}}).dump());
  // The chosen folder's own name.
  const fs::path latin = t_.path() / "m\xfasica";
  test::write_text(latin / "c.mp4", "");
  dialogs.push({latin.string()});
  r = test::call(command_table(), "dc_pick_folder", "{}", nullptr, &dialogs);
  EXPECT_EQ(r.value(), "não consigo importar m\xEF\xBF\xBDsica: o nome não está em UTF-8." + tail);
}

TEST_F(Decupador, clearing_the_cache_counts_entries_and_removes_links_as_links) {
  auto clear = [] { return test::call(command_table(), "dc_clear_cache", "{}").value(); };
  EXPECT_EQ(clear(), "0 arquivos de análise apagados.");  // created on the way
  EXPECT_TRUE(fs::is_directory(cache()));
  const fs::path outside = t_.path() / "keep";
  fs::create_directories(outside);
  test::write_text(outside / "precious.txt", "x");
  test::write_text(cache() / "k.json", "{}");
  test::write_text(cache() / "k.png", "");
  fs::create_directories(cache() / "k");
  test::write_text(cache() / "k" / "000000.jpg", "");
  test::write_text(cache() / "k" / "000002.jpg", "");
  fs::create_directories(cache() / "stabtest");
  fs::create_directory_symlink(outside, cache() / "link");
  EXPECT_EQ(clear(), "5 arquivos de análise apagados.");
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

}  // namespace
}  // namespace vrn
