// The editor's native side against plain tools on the same work:
//   1. a model download over loopback from the hub peer against `curl -o`
//      (time, and the peak memory it adds against the file's size);
//   2. the engine runner reading a 1,000,000-line flood against `cat` on a pipe;
//   3. saving and reloading a 10,000-cut project against Python's json round trip.
// Usage: editor_bench <model-hub-peer> <edrender>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "editor/edits.h"
#include "editor/engine.h"
#include "editor/models.h"
#include "main/build_settings.h"
#include "main/helpers.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace vrn;

namespace {

// Compares the editor's native code with everyday tools on three jobs: downloading a model,
// reading a flood of engine output, and saving and reloading a large project. Each job prepares
// its data in a temporary folder named after the process id, repeats both sides and keeps the best
// time, then prints the ratio, where a value under 1 means the native side was faster. Environment
// variables direct the editor code to the local hub, the stand-alone engine peer and the temporary
// data folder, so they are set before the calls that depend on them. The folder is removed at the
// end.
struct NullSink : EventSink {
  size_t n = 0;
  void emit(std::string_view, std::string) override { ++n; }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// On Linux ru_maxrss is in KiB. It is a high-water mark that does not fall, so the difference of
// two readings shows only growth beyond the earlier peak. RUSAGE_SELF leaves out child processes
// such as curl and the hub.
long peak_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The time includes starting the shell. A failing command is reported on stderr, but its time is
// still returned.
double run_shell(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: editor_bench <model-hub-peer> <edrender>\n");
    return 2;
  }
  const fs::path tmp = fs::temp_directory_path() / ("vrn-editor-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  setenv("VRN_DATA_DIR", (tmp / "data").c_str(), 1);
  setenv("VRN_TEST_HOOKS", "1", 1);
  std::printf("cores: %ld\n\n", sysconf(_SC_NPROCESSORS_ONLN));

  // 1. Download.
  {
    const uint64_t size = 400'000'000;
    const fs::path file = tmp / "hub" / build::kModelHubWhisperOwner / "whisper.cpp" / "ggml-small-q5_1.bin";
    fs::create_directories(file.parent_path());
    {
      // The inner scope closes the stream, so the whole file is written out before the hub starts
      // serving it.
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      // The fixed seed gives the same bytes in every run.
      std::mt19937 rng(1);
      for (auto& c : block) c = static_cast<char>(rng());
      // The 1 MiB block is written over and over and the last write is cut to fit: 381 full blocks
      // make 399,507,456 bytes, and the remaining 492,544 come from a shortened one.
      for (uint64_t done = 0; done < size; done += block.size()) out.write(block.data(), std::streamsize(std::min<uint64_t>(block.size(), size - done)));
    }
    platform::SpawnOptions o;
    std::string err;
    auto hub = platform::spawn({argv[1], "--root", (tmp / "hub").string(), "--port", "0", "--log", "/dev/null"}, o, &err);
    // The hub is started with port 0 and tells the real port in its first line; substr(6) drops
    // the "ready " before the number. Reading the line also holds the download back until the hub
    // has printed it.
    const std::string port = hub->read_line().value_or("ready 0").substr(6);
    const std::string base = "http://127.0.0.1:" + port;
    setenv("VRN_TEST_MODEL_HUB", base.c_str(), 1);
    const std::string url = base + "/" + build::kModelHubWhisperOwner + "/whisper.cpp/resolve/main/ggml-small-q5_1.bin";
    std::printf("download of %.0f MB over loopback\n", size / 1e6);
    double best_ours = 1e9, best_curl = 1e9;
    // Read after the test file has been generated, so the memory used for that is already part of
    // the starting peak.
    long before = peak_kb();
    for (int i = 0; i < 3; ++i) {
      // Clears the model fetched in the previous round, so that each round has to download it
      // again; this happens before the clock starts.
      fs::remove_all(tmp / "data");
      NullSink sink;
      auto t0 = std::chrono::steady_clock::now();
      auto a = editor::download_model("small", sink);
      best_ours = std::min(best_ours, seconds_since(t0));
      if (!a.ok) std::fprintf(stderr, "download failed: %s\n", a.text.c_str());
      best_curl = std::min(best_curl, run_shell("curl -s -o " + (tmp / "curl.bin").string() + " " + url));
    }
    long after = peak_kb();
    std::printf("  launcher %.3f s (%.0f MB/s), curl %.3f s (%.0f MB/s), ratio %.2f\n", best_ours, size / 1e6 / best_ours,
                best_curl, size / 1e6 / best_curl, best_ours / best_curl);
    // The percentage turns KiB into bytes first: 4096 KiB added is 4,194,304 bytes, or 1.0486% of
    // the 400 MB file.
    std::printf("  peak memory added: %ld KiB for a %.0f MB file (%.4f%% of it)\n\n", after - before, size / 1e6,
                (after - before) * 1024.0 * 100.0 / double(size));
    hub->kill();
    hub->wait();
    fs::remove_all(tmp / "hub");
    fs::remove(tmp / "curl.bin");
  }

  // 2. The runner on a flood.
  {
    fs::create_directories(tmp / "pkg");
    fs::copy_file(argv[2], tmp / "pkg" / "edrender");
    setenv("VRN_EDITOR_PAYLOAD", (tmp / "pkg").c_str(), 1);
    // The unnamed stream is destroyed at the end of this statement, which flushes the file before
    // a renderer can read it.
    std::ofstream(tmp / "scenario.txt") << "render flood 1000000\nrender fail 0\n";
    setenv("VRN_PEER_SCENARIO", (tmp / "scenario.txt").c_str(), 1);
    unsetenv("VRN_PEER_LOG");
    const std::vector<std::string> args{"render", "x.ovd", "--out", "y.mp4", "--max-size", "960"};
    double ours = 1e9, cat = 1e9;
    size_t events = 0;
    for (int i = 0; i < 3; ++i) {
      NullSink sink;
      auto t0 = std::chrono::steady_clock::now();
      auto r = editor::run_engine_stage(args, editor::RunKind::Preview, sink);
      ours = std::min(ours, seconds_since(t0));
      events = sink.n;
      if (!r.ok) std::fprintf(stderr, "run failed: %s\n", r.error.c_str());
      // Runs the same peer with the same arguments; it inherits the scenario variable, so both
      // sides read the same flood.
      cat = std::min(cat, run_shell((tmp / "pkg" / "edrender").string() + " render x.ovd --out y.mp4 --max-size 960 | cat > /dev/null"));
    }
    std::printf("engine runner on a 1,000,000-line flood (%zu events)\n", events);
    std::printf("  launcher %.3f s, cat on a pipe %.3f s, ratio %.2f\n\n", ours, cat, ours / cat);
    unsetenv("VRN_PEER_SCENARIO");
  }

  // 3. Save and reload of a 10,000-cut project.
  {
    Json p;
    p["name"] = "Grande";
    p["sources"] = Json::array();
    Json src{{"path", "/m/a.mp4"}, {"duration", 36000.5}, {"fpsNum", 30000}, {"fpsDen", 1001}, {"restored", Json::array()}};
    Json cuts = Json::array();
    // Cuts start 3.25 s apart and last 1.5 s, so they never overlap: cut 1 spans 3.25 to 4.75 and
    // cut 2 starts at 6.5. The last ends at 32498.25, inside the 36000.5 duration. Every third
    // one, from 0 on, is a "repeticao".
    for (int i = 0; i < 10000; ++i)
      cuts.push_back({{"t0", i * 3.25}, {"t1", i * 3.25 + 1.5}, {"kind", i % 3 ? "pausa" : "repeticao"},
                      {"reason", "Pausa de " + std::to_string(i % 7) + ",5 s entre duas falas"}});
    src["cuts"] = cuts;
    p["sources"].push_back(src);
    Json timeline = Json::array();
    // A braced list of plain numbers becomes a JSON array, so entry 1 is [0, 97, 142, -1, 1, 0,
    // 1.5].
    for (int i = 0; i < 10000; ++i) timeline.push_back({0, i * 97, i * 97 + 45, -1, i, 0, 1.5});
    p["timeline"] = timeline;
    const fs::path file = tmp / "grande.ovd";
    std::ofstream(file) << p.dump(2);
    // Taken now because the first round below rewrites the file without indentation, which makes
    // it smaller.
    const auto bytes = fs::file_size(file);
    double ours = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto a = editor::load_edit_project(file);
      // The -1 asks for compact output, and the replace handler swaps invalid UTF-8 for a
      // replacement character where the default would throw. A value returned by write_file_atomic
      // is an error message.
      if (auto e = write_file_atomic(file, a.value.dump(-1, ' ', false, Json::error_handler_t::replace)))
        std::fprintf(stderr, "%s\n", e->c_str());
      auto b = editor::load_edit_project(file);
      ours = std::min(ours, seconds_since(t0));
      if (!b.ok) std::fprintf(stderr, "%s\n", b.error.c_str());
    }
    double py = 1e9;
    // The script takes its own time, which leaves the interpreter's start out of the figure. It
    // uses only single quotes inside because the shell command wraps it in double quotes.
    const std::string script = "import json,time,sys; f=sys.argv[1]; t=time.perf_counter(); v=json.load(open(f)); "
                               "open(f,'w').write(json.dumps(v,separators=(',',':'),sort_keys=True)); json.load(open(f)); "
                               "print(time.perf_counter()-t)";
    for (int i = 0; i < 5; ++i) {
      FILE* f = popen(("python3 -c \"" + script + "\" " + file.string()).c_str(), "r");
      double t = 0;
      // Only a number that was really printed counts; if python3 is absent, py stays at 1e9.
      if (f && std::fscanf(f, "%lf", &t) == 1) py = std::min(py, t);
      if (f) pclose(f);
    }
    std::printf("save and reload of a 10,000-cut project (%.1f MB as the engine writes it)\n", bytes / 1e6);
    std::printf("  launcher %.3f s, python json %.3f s, ratio %.2f\n", ours, py, ours / py);
  }
  fs::remove_all(tmp);
  return 0;
}
