/*
 * Runs an external analyser over a list of clips and reports through events. Worker threads draw
 * clip numbers from one shared counter; for each clip deal_with either answers from the cache or
 * starts a child process, turns its output lines into progress events and reads the file it wrote.
 * DECUPADOR_CANCEL and the DECUPADOR_CHILDREN list, guarded by its mutex, are shared with the
 * cancelling side. A new run clears the flag, and the finishing event goes out only after the
 * workers have ended.
 */
#include "decupador/analyze.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "decupador/package.h"
#include "main/helpers.h"
#include "platform/platform.h"

namespace vrn::dc {

namespace {

struct CachePaths {
  fs::path json, poster, thumbs, proxy;
};

// All outputs of one analysis share the key: "k" gives k.json, k.png, k.mp4 and a folder k for the
// thumbnails.
CachePaths cache_paths(const std::string& key) {
  const fs::path cache = dc_cache_dir();
  return {cache / (key + ".json"), cache / (key + ".png"), cache / key, cache / (key + ".mp4")};
}

// A whole file as UTF-8 text, or the reason it is not one.
bool read_text(const fs::path& p, std::string& text, std::string& error) {
  if (!read_bytes(p, text, error)) return false;
  if (!platform::is_valid_utf8(text)) {
    error = "o arquivo de análise não é texto UTF-8";
    return false;
  }
  return true;
}

// A whole JSON object, checked without building it.
bool is_json_object(const std::string& text) {
  // accept() alone would also pass other JSON values such as [] or 3, so the first character that
  // is not white space must be "{".
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string::npos && text[i] == '{' && Json::accept(text);
}

// What a failed or cancelled analysis wrote goes, so that the next run never
// takes it for a finished one.
void remove_outputs(const CachePaths& c) {
  // The error code is never looked at: an output that was not written yet is no problem, and the
  // error_code overloads do not throw for it.
  std::error_code ec;
  fs::remove(c.json, ec);
  fs::remove(c.poster, ec);
  fs::remove(c.proxy, ec);
  fs::remove_all(c.thumbs, ec);
}

// Sets every member up front, so a failed clip and a finished one carry the same keys in the same
// order.
OJson clip_result(const std::string& path) {
  OJson r;
  r["path"] = path;
  r["analysis"] = nullptr;
  r["poster"] = nullptr;
  r["thumbs"] = nullptr;
  r["proxy"] = nullptr;
  r["error"] = nullptr;
  r["cached"] = false;
  return r;
}

OJson failure(const std::string& path, const std::string& error) {
  OJson r = clip_result(path);
  r["error"] = error;
  return r;
}

// The analysis goes out as text, not as a parsed object. A poster that cannot be read or a proxy
// that does not exist leaves its member null without failing the clip; the thumbnail folder is
// named without being checked.
OJson success(const std::string& path, const CachePaths& c, std::string analysis, bool cached) {
  OJson r = clip_result(path);
  r["analysis"] = std::move(analysis);
  if (auto poster = read_file_base64(c.poster)) r["poster"] = *poster;
  r["thumbs"] = c.thumbs.string();
  std::error_code ec;
  if (fs::is_regular_file(c.proxy, ec)) r["proxy"] = c.proxy.string();
  r["cached"] = cached;
  return r;
}

void emit(EventSink& events, std::string_view name, const OJson& payload) {
  events.emit(name, to_json_text(payload));
}

// Takes one clip from path to result and returns every expected problem as a failure object, so
// one bad clip does not stop the others. Once the cache paths are known, failures go through the
// fail lambda, which also clears the outputs.
OJson deal_with(const std::string& path, uint64_t step, EventSink& events) {
  std::string error;
  auto analyser = analyzer_path(&error);
  if (!analyser) return failure(path, error);
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec)) return failure(path, "arquivo não encontrado");

  // The step and the analyser are part of the key along with the path, so a run with another step
  // does not reuse this result.
  const CachePaths c = cache_paths(cache_key(path, step, *analyser));
  std::string text;
  if (read_text(c.json, text, error)) {
    // Only a whole analysis counts: a cut-off or foreign file is analysed again.
    if (is_json_object(text)) return success(path, c, std::move(text), true);
    remove_outputs(c);
  }
  auto fail = [&](const std::string& why) {
    remove_outputs(c);
    return failure(path, why);
  };
  // Tested after the cache lookup, so a clip already in the cache is still answered, while no new
  // process starts after a cancel.
  if (DECUPADOR_CANCEL.load()) return fail("cancelado");

  std::vector<std::string> argv{analyser->string(),
                                "analyze",
                                path,
                                "--out",
                                c.json.string(),
                                "--every",
                                std::to_string(step),
                                "--poster",
                                c.poster.string(),
                                "--thumbs",
                                c.thumbs.string(),
                                "--thumbw",
                                "360",
                                "--thumbstep",
                                "2",
                                "--proxy",
                                c.proxy.string(),
                                "--proxyw",
                                "640"};
  const fs::path scene = analyser->parent_path() / "scene.bin";
  if (fs::is_regular_file(scene, ec)) {
    argv.push_back("--scene");
    argv.push_back(scene.string());
  }
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;
  std::string spawn_error;
  std::shared_ptr<platform::Child> child = platform::spawn(argv, opts, &spawn_error);
  if (!child) return fail("não consegui rodar o analisador: " + spawn_error);
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  {
    // Listed so that a cancel can reach this process; the lock is needed because several workers
    // add and remove entries at once.
    std::lock_guard lk(DECUPADOR_CHILDREN.mu);
    DECUPADOR_CHILDREN.entries.push_back({pid, child});
  }
  // A cancel that went through the list just before this analyser joined it
  // would miss it and leave "Parar" waiting for a whole analysis.
  if (DECUPADOR_CANCEL.load()) child->kill();

  std::optional<std::string> last_error;
  // Runs until the child's output ends. "progress 12 300" becomes [path, 12, 300]; a progress line
  // without two numbers is dropped, and of several "error " lines the last one counts.
  while (auto line = child->read_line()) {
    std::string_view l = *line;
    if (l.size() >= 9 && l.substr(0, 9) == "progress ") {
      TokenCursor cursor(l.substr(9));
      auto done = next_int_token(cursor);
      auto total = done ? next_int_token(cursor) : std::nullopt;
      if (done && total) emit(events, "dc-progress", OJson::array({path, *done, *total}));
    } else if (l.size() >= 6 && l.substr(0, 6) == "error ") {
      last_error = std::string(l.substr(6));
    }
  }
  {
    // The entry goes before wait(): once a process has been waited for, its pid may be given to
    // another one.
    std::lock_guard lk(DECUPADOR_CHILDREN.mu);
    auto& list = DECUPADOR_CHILDREN.entries;
    auto it = std::find_if(list.begin(), list.end(), [&](const RunningAnalyser& e) { return e.pid == pid; });
    if (it != list.end()) list.erase(it);
  }
  const bool failed = child->wait() != 0;

  // The cancel is tested first because a killed analyser also ends with a failure, which would
  // otherwise be reported as an error. The analyser's own message then goes before the general
  // one.
  if (DECUPADOR_CANCEL.load()) return fail("cancelado");
  if (last_error) return fail(*last_error);
  if (failed) return fail("o analisador parou com erro");
  if (!read_text(c.json, text, error)) return fail(error);
  return success(path, c, std::move(text), false);
}

}  // namespace

// Negative values end up at 1 too, so the cast below only sees 2 to 120.
uint64_t clamp_every(int64_t every) {
  if (every < 2) return 1;
  if (every > 120) return 120;
  return static_cast<uint64_t>(every);
}

unsigned clamp_jobs(uint64_t jobs) {
  if (jobs == 0) return 1;
  // The minimum is taken in 64 bits before narrowing; a count of 4294967296 cut to 32 bits first
  // would become 0 workers.
  return static_cast<unsigned>(std::min<uint64_t>(jobs, 4));
}

// Blocks the calling thread for the whole run.
void analyze(const std::vector<std::string>& paths, int64_t every, uint64_t jobs, EventSink& events) {
  const uint64_t step = clamp_every(every);
  const unsigned workers = clamp_jobs(jobs);
  // Cleared before a worker exists, so a cancel left over from an earlier run does not stop this
  // one.
  DECUPADOR_CANCEL.store(false);
  std::atomic<uint64_t> next{0};
  auto work = [&] {
    for (;;) {
      // fetch_add gives each index to one worker only, so no clip is analysed twice and no lock is
      // needed.
      const uint64_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      if (DECUPADOR_CANCEL.load()) return;
      emit(events, "dc-clip", deal_with(paths[i], step, events));
    }
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the ones there take every clip.
  }
  // If not even one thread could be started, the calling thread does all the work itself.
  if (threads.empty()) work();
  // The workers use next, paths and step by reference, so they must end before this function
  // returns. Joining also puts every dc-clip event before dc-finished.
  for (auto& t : threads) t.join();
  events.emit("dc-finished", "null");
}

}  // namespace vrn::dc
