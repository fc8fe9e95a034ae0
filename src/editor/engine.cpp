/*
 * Runs the engine as a child process for one stage at a time and turns its output into progress
 * events and at most one error text. run_engine_stage registers its child in g_children, reads its
 * output to the end, takes the entry out and only then waits for the exit code. editor_cancel can
 * come from another thread meanwhile: it sets g_cancel and kills what is registered. The flag
 * stays set and refuses new runs until clear_editor_cancel, so work that starts after a cancel has
 * to clear it first.
 */
#include "editor/engine.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "editor/folders.h"
#include "main/helpers.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn::editor {

namespace {

std::atomic<bool> g_cancel{false};

// Every running engine child, each with its own mark: a cancel marks and
// kills them all, and each run takes out only its own entry, so runs that
// overlap (a re-timing while a preview renders) never lose or kill the other's
// child, and each answers "cancelado" only when it was really stopped.
struct Running {
  uint64_t id;
  std::shared_ptr<platform::Child> child;
  // Written and read under g_mu; run_engine_stage reads it once, while erasing the entry.
  bool cancelled = false;
};
std::mutex g_mu;
std::vector<Running> g_children;
// Handed out under g_mu and not reused, so a run finds its own entry even after other runs have
// shifted the vector.
uint64_t g_next_id = 1;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim_ascii_space(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n' || s[a] == '\f' || s[a] == '\v')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n' ||
                   s[b - 1] == '\f' || s[b - 1] == '\v'))
    --b;
  return std::string(s.substr(a, b - a));
}

// The last line of the text that is not blank, trimmed.
std::string last_non_blank_line(std::string_view text) {
  size_t end = text.size();
  // Walks back one line at a time: "a\nb\n\n" gives two empty lines, then "b". A newline at index
  // 0 sets end to 0, which stops the loop before end - 1 could wrap.
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string line = trim_ascii_space(text.substr(from, end - from));
    if (!line.empty()) return line;
    if (start == std::string_view::npos) break;
    end = start;
  }
  return {};
}

struct Stage {
  const char* key;
  const char* text;
};
constexpr Stage kTranscrevendo{"transcrevendo", "Transcrevendo a fala"};
constexpr Stage kAvaliando{"avaliando", "Dando nota a cada fala"};
constexpr Stage kPrevia{"previa", "Gerando a prévia"};
constexpr Stage kGravando{"gravando", "Gravando o vídeo"};
constexpr Stage kMixando{"mixando", "Mixando o áudio"};
constexpr Stage kEmpacotando{"empacotando", "Preparando o pacote"};

// A negative count would turn into a huge one when cast to unsigned.
uint64_t clamp_u(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

// "progress 12 300" gives (12, 300). A missing or non-integer token gives none, and text after the
// second number is not looked at.
std::optional<std::pair<int64_t, int64_t>> parse_engine_progress(std::string_view line) {
  std::string_view rest;
  if (starts_with(line, "progress ")) rest = line.substr(9);
  else if (starts_with(line, "mixprogress ")) rest = line.substr(12);
  else return std::nullopt;
  TokenCursor cursor(rest);
  auto done = next_int_token(cursor);
  if (!done) return std::nullopt;
  auto total = next_int_token(cursor);
  if (!total) return std::nullopt;
  return std::make_pair(*done, *total);
}

void report_editor_progress(EventSink& events, std::string_view stage, uint64_t done, uint64_t total,
                            std::string_view text) {
  OJson p;
  p["stage"] = std::string(stage);
  p["done"] = done;
  p["total"] = total;
  p["text"] = std::string(text);
  // Called from the read loop of run_engine_stage, where an exception would leave the child
  // registered and not waited for.
  try {
    events.emit("ed-progress", to_json_text(p));
  } catch (...) {
  }
}

void clear_editor_cancel() { g_cancel.store(false); }
bool editor_cancelled() { return g_cancel.load(); }

void editor_cancel() {
  // Set before the lock is taken: a child registered earlier is killed below, and one registered
  // later sees the flag in run_engine_stage.
  g_cancel.store(true);
  std::lock_guard lock(g_mu);
  for (auto& r : g_children) {
    r.cancelled = true;
    r.child->kill();
  }
}

RunResult run_engine_stage(const std::vector<std::string>& args, RunKind kind, EventSink& events) {
  if (g_cancel.load()) return {false, "cancelado"};
  auto exe = engine_exe_path();
  if (!exe.ok) return {false, exe.error};

  std::vector<std::string> argv{exe.path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts;
  opts.pipe_stdout = true;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Collect;
  opts.below_normal_priority = true;
  std::string err;
  std::shared_ptr<platform::Child> child = platform::spawn(argv, opts, &err);
  if (!child) return {false, "não consegui rodar o Editor: " + err};

  uint64_t id;
  {
    std::lock_guard lock(g_mu);
    id = g_next_id++;
    g_children.push_back({id, child, false});
    // A cancel given after the check above and before this store finds no
    // child to kill; the flag tells.
    if (g_cancel.load()) {
      // back() is this run's own entry, as the lock has been held since the push.
      g_children.back().cancelled = true;
      child->kill();
    }
  }

  std::optional<std::string> held;
  while (auto line = child->read_line()) {
    const std::string& l = *line;
    // The shortest prefix looked for below has six bytes. Invalid UTF-8 is skipped because these
    // texts go into JSON events and answers.
    if (l.size() < 6 || !platform::is_valid_utf8(l)) continue;
    if (starts_with(l, "llm error ")) {
      // Replaces a plain error too: "error a", "llm error b", "error c" leave only b. The held
      // text counts only if the exit code is not zero.
      held = "modelo de linguagem: " + l.substr(10);  // the last one wins
      continue;
    }
    if (starts_with(l, "error ")) {
      if (!held) held = l.substr(6);  // the first one wins
      continue;
    }
    if (auto p = parse_engine_progress(l)) {
      const bool mix = starts_with(l, "mixprogress ");
      const Stage* stage = nullptr;
      switch (kind) {
        case RunKind::Transcription: stage = &kTranscrevendo; break;
        case RunKind::Preview: stage = &kPrevia; break;
        case RunKind::FinalRender: stage = mix ? &kMixando : &kGravando; break;
        case RunKind::Pack: stage = &kEmpacotando; break;
        // Scoring, assembly and re-timing have no stage here, so their progress lines are dropped.
        default: break;
      }
      if (stage) report_editor_progress(events, stage->key, clamp_u(p->first), clamp_u(p->second), stage->text);
      continue;
    }
    if (kind == RunKind::Transcription && starts_with(l, "source ")) {
      report_editor_progress(events, kTranscrevendo.key, 0, 0, l);
    } else if (kind == RunKind::Scoring && starts_with(l, "score ")) {
      report_editor_progress(events, kAvaliando.key, 1, 1, l);
    }
  }

  bool cancelled = false;
  {
    // Taken out before wait(), so a later cancel no longer kills this child or changes this run's
    // answer.
    std::lock_guard lock(g_mu);
    for (auto it = g_children.begin(); it != g_children.end(); ++it) {
      if (it->id != id) continue;
      cancelled = it->cancelled;
      g_children.erase(it);
      break;
    }
  }
  const int code = child->wait();
  std::string err_text = child->stderr_text();
  if (!platform::is_valid_utf8(err_text)) err_text.clear();

  // Checked before the exit code, since a killed child would otherwise be reported as an engine
  // failure. After that the order is the held error, the last line of stderr, then a fixed text.
  if (cancelled) return {false, "cancelado"};
  if (code != 0) {
    if (held) return {false, *held};
    std::string last = last_non_blank_line(err_text);
    if (!last.empty()) return {false, last};
    return {false, "o Editor parou com erro"};
  }
  return {true, {}};
}

}  // namespace vrn::editor
