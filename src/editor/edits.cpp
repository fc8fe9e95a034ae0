#include "editor/edits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "editor/assembly_scripts.h"
#include "editor/engine.h"
#include "editor/folders.h"
#include "main/app.h"
#include "main/helpers.h"
#include "platform/platform.h"

namespace vrn::editor {

namespace {

bool keeps(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string trim_unicode_space(std::string_view s) {
  // Only spaces can stand at the ends once every other character is kept or "-".
  size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

std::string trimmed_goal(std::string_view s) {
  // White space in the Unicode sense at both ends.
  int32_t start = 0, end = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (start < end) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = i;
  }
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// The folder a new edit is made in: the stem's own, unless something is
// already there (an earlier edit and its outputs) or a running edit took it;
// then the first free "<stem> 2", "<stem> 3", … An empty folder is free: it
// is what an edit leaves when its transcription never wrote a project. The
// folder stays taken for as long as this lives.
class EditFolder {
 public:
  fs::path folder;
  std::string name;   // the folder's name, which is also the project file's stem
  std::string error;  // the system's text when no folder could be made

  EditFolder(const fs::path& projects, const std::string& stem) {
    std::lock_guard lock(guard());
    for (unsigned n = 1;; ++n) {
      const std::string candidate = n == 1 ? stem : stem + " " + std::to_string(n);
      const fs::path at = projects / candidate;
      if (taken().count(at.string())) continue;
      std::error_code ec;
      const auto st = fs::symlink_status(at, ec);
      if (ec && st.type() != fs::file_type::not_found) {
        error = platform::os_error_text(ec.value());
        return;
      }
      ec.clear();
      if (st.type() == fs::file_type::not_found) {
        fs::create_directories(at, ec);
        if (ec) {
          error = platform::os_error_text(ec.value());
          return;
        }
      } else if (st.type() != fs::file_type::directory || !fs::is_empty(at, ec) || ec) {
        continue;
      }
      folder = at;
      name = candidate;
      taken().insert(at.string());
      return;
    }
  }
  ~EditFolder() {
    if (name.empty()) return;
    std::lock_guard lock(guard());
    taken().erase(folder.string());
  }
  EditFolder(const EditFolder&) = delete;
  EditFolder& operator=(const EditFolder&) = delete;

 private:
  static std::mutex& guard() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& taken() {
    static std::set<std::string> s;
    return s;
  }
};

}  // namespace

std::string edit_file_stem(std::string_view name) {
  std::string mapped;
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t n = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < n;) {
    const int32_t from = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && keeps(c)) mapped.append(name.substr(static_cast<size_t>(from), static_cast<size_t>(i - from)));
    else mapped += '-';
  }
  std::string stem = trim_unicode_space(mapped);
  if (stem.empty()) return "Montagem";
  // The first 60 characters (not bytes).
  const auto* q = reinterpret_cast<const uint8_t*>(stem.data());
  const int32_t len = static_cast<int32_t>(stem.size());
  int32_t i = 0;
  for (int count = 0; count < 60 && i < len; ++count) U8_FWD_1(q, i, len);
  stem.resize(static_cast<size_t>(i));
  return stem;
}

std::string format_target(double target) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, target, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Answer run_edit(const EditRequest& req, EventSink& events) {
  clear_editor_cancel();
  if (req.files.empty()) return {false, "escolha pelo menos um vídeo ou áudio"};
  const auto model = editor_model_path(req.whisper == "small" ? "small" : "turbo");
  if (!model || !regular_file_exists(*model)) return {false, "baixe o modelo de transcrição primeiro"};
  const std::string stem = edit_file_stem(req.name);
  EditFolder edit(editor_projects_dir(), stem);
  if (!edit.error.empty()) return {false, edit.error};
  const std::string project = (edit.folder / (edit.name + ".ovd")).string();

  std::vector<std::string> args{"project", project, "--model", model->string(), "--profile", req.profile};
  if (req.target > 0) {
    args.push_back("--target");
    args.push_back(format_target(req.target));
  }
  if (std::string goal = trimmed_goal(req.goal); !goal.empty()) {
    args.push_back("--goal");
    args.push_back(goal);
  }
  if (req.cpu) args.push_back("--cpu");
  args.insert(args.end(), req.files.begin(), req.files.end());
  report_editor_progress(events, "transcrevendo", 0, 1, "Transcrevendo a fala");
  if (auto r = run_engine_stage(args, RunKind::Transcription, events); !r.ok) return {false, r.error};

  if (req.llm) {
    const auto llm = editor_model_path("llm");
    if (!llm || !regular_file_exists(*llm))
      return {false, "baixe o modelo de notas primeiro (ou desligue \"Escolher os melhores trechos\")"};
    report_editor_progress(events, "avaliando", 0, 0, "Dando nota a cada fala");
    std::vector<std::string> score{"score", project, "--llm", llm->string(), "--profile", req.profile};
    if (req.cpu) score.push_back("--cpu");
    if (auto r = run_engine_stage(score, RunKind::Scoring, events); !r.ok) return {false, r.error};
    report_editor_progress(events, "montando", 0, 0, "Montando com as notas");
    std::vector<std::string> analyze{"analyze", project, "--profile", req.profile};
    if (req.target > 0) {
      analyze.push_back("--target");
      analyze.push_back(format_target(req.target));
    }
    if (auto r = run_engine_stage(analyze, RunKind::Assembly, events); !r.ok) return {false, r.error};
  }
  report_editor_progress(events, "pronto", 1, 1, "Pronto para revisar");
  return {true, project};
}

Outcome pick_media(Dialogs& dialogs) {
  DialogFilter filter{"Vídeo e áudio", {}};
  for (auto ext : VIDEO_EXTENSIONS) filter.extensions.emplace_back(ext);
  for (const char* ext : {"wav", "mp3", "m4a", "aac", "flac", "ogg"}) filter.extensions.emplace_back(ext);
  auto chosen = dialogs.open_files("Escolha os vídeos e áudios", {filter});
  if (!chosen) return Outcome::value(Json::array());
  if (auto refusal = refuse_non_utf8_paths(*chosen)) return Outcome::error(*refusal);
  return Outcome::value(Json(*chosen));
}

// ---- the project file -------------------------------------------------------

namespace {

struct TooDeep {};

// One lock per project file, held from the read to the reload, so two quick
// review changes never save over each other.
std::shared_ptr<std::mutex> project_lock(const fs::path& path) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  std::string key = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
  if (key.empty()) key = path.string();
  std::lock_guard lock(guard);
  for (auto it = locks.begin(); it != locks.end();) {
    if (it->second.expired()) it = locks.erase(it);
    else ++it;
  }
  auto& slot = locks[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

ProjectAnswer save_and_retimeline(const fs::path& path, const Json& project, EventSink& events) {
  const std::string text = project.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (auto err = write_file_atomic(path, text)) return {false, {}, *err};
  if (auto r = run_engine_stage({"retimeline", path.string()}, RunKind::Retime, events); !r.ok)
    return {false, {}, r.error};
  return load_edit_project(path);
}

bool is_number(const Json& v) { return v.is_number(); }

// Where the reader stopped, as a person counts: line and character within it.
// `byte` is the reader's 1-based index of the last byte it read (one past the
// end when the text ran out).
std::string reader_position(const std::string& text, size_t byte) {
  const size_t at = std::min(byte > 0 ? byte - 1 : 0, text.size());
  size_t line = 1, start = 0;
  for (size_t i = 0; i < at; ++i)
    if (text[i] == '\n') ++line, start = i + 1;
  size_t column = 1;
  for (size_t i = start; i < at; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return "linha " + std::to_string(line) + ", coluna " + std::to_string(column);
}

// The reader's fault in the user's words, naming the file.
std::string unreadable_project(const fs::path& path, const std::string& text, const Json::parse_error& e) {
  const std::string where = path.string() + ": ";
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return where + "o arquivo de edição está vazio";
  if (e.byte > text.size())
    return where + "o arquivo de edição termina no meio (" + reader_position(text, e.byte) + ")";
  return where + "o arquivo de edição está danificado (" + reader_position(text, e.byte) + ")";
}

}  // namespace

ProjectAnswer load_edit_project(const fs::path& path) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {false, {}, path.string() + ": " + platform::last_os_error_text()};
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string e = platform::last_os_error_text();
        ::close(fd);
        return {false, {}, path.string() + ": " + e};
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  try {
    Json v = Json::parse(
        text,
        [](int depth, Json::parse_event_t ev, Json&) {
          if ((ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) && depth >= 128)
            throw TooDeep{};
          return true;
        },
        true, false);
    return {true, std::move(v), {}};
  } catch (const TooDeep&) {
    return {false, {}, path.string() + ": arquivo de edição inválido: mais de 128 níveis"};
  } catch (const Json::parse_error& e) {
    return {false, {}, unreadable_project(path, text, e)};
  } catch (const Json::exception&) {
    return {false, {}, path.string() + ": o arquivo de edição está danificado"};
  }
}

ProjectAnswer open_edit_project(const fs::path& path) {
  auto loaded = load_edit_project(path);
  // Only an edit opens its folder: the page cannot make any other folder
  // readable by handing this command some other file.
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (loaded.ok && loaded.value.is_object() && ext == ".ovd") {
    std::error_code ec;
    open_folder_to_page(fs::absolute(path, ec).parent_path());
  }
  return loaded;
}

ProjectAnswer restore_cut(const fs::path& path, uint64_t source, double t0, double t1, bool on, EventSink& events) {
  // A cancel left from an earlier run must not turn this change into "cancelado".
  clear_editor_cancel();
  auto lock = project_lock(path);
  std::lock_guard guard(*lock);
  auto loaded = load_edit_project(path);
  if (!loaded.ok) return loaded;
  Json& project = loaded.value;
  if (!project.is_object() || !project.contains("sources") || !project["sources"].is_array() ||
      source >= project["sources"].size() || !project["sources"][source].is_object())
    return {false, {}, "fonte não encontrada"};
  Json& src = project["sources"][source];
  Json pairs = Json::array();
  if (auto it = src.find("restored"); it != src.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_array() || p.size() < 2 || !is_number(p[0]) || !is_number(p[1])) continue;
      const double a = p[0].get<double>(), b = p[1].get<double>();
      if (std::abs(a - t0) <= 0.005 && std::abs(b - t1) <= 0.005) continue;
      pairs.push_back(Json::array({p[0], p[1]}));
    }
  }
  if (on) pairs.push_back(Json::array({t0, t1}));
  src["restored"] = std::move(pairs);
  return save_and_retimeline(path, project, events);
}

ProjectAnswer set_view(const fs::path& path, uint64_t source, int64_t frame_in, const std::string& plan,
                       EventSink& events) {
  clear_editor_cancel();
  auto lock = project_lock(path);
  std::lock_guard guard(*lock);
  auto loaded = load_edit_project(path);
  if (!loaded.ok) return loaded;
  Json& project = loaded.value;
  if (!project.is_object()) return {false, {}, "arquivo de edição inválido"};
  const std::string key = std::to_string(source) + ":" + std::to_string(frame_in);
  Json& views = project["viewOverrides"];
  if (!views.is_object()) views = Json::object();
  if (plan == "auto") views.erase(key);
  else views[key] = plan;
  return save_and_retimeline(path, project, events);
}

std::optional<std::string> pick_project(Dialogs& dialogs) {
  return dialogs.open_file("Abrir edição", {{"Edição do Editor", {"ovd"}}}, editor_projects_dir().string());
}

// ---- outputs ------------------------------------------------------------------

namespace {

std::vector<std::string> with_options(std::vector<std::string> args, const ExportOptions& o) {
  if (o.captions != "nenhuma") {
    args.push_back("--captions");
    args.push_back(o.captions);
  }
  if (o.sfx != "nenhum") {
    args.push_back("--sfx");
    args.push_back(o.sfx);
  }
  if (!o.color) args.push_back("--no-color");
  return args;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  ec.clear();
  fs::path x = fs::absolute(a, ec).lexically_normal();
  fs::path y = fs::absolute(b, ec).lexically_normal();
  return x == y;
}

}  // namespace

Answer make_preview(const fs::path& project, const ExportOptions& o, EventSink& events) {
  clear_editor_cancel();
  const std::string out = (project.parent_path() / "previa.mp4").string();
  // What the preview is made from lies beside it, so that an edit changed
  // since (its new preview never made, or killed with the program) is seen
  // to be newer than its preview at any later opening. The edit is taken as
  // this run begins: a change saved meanwhile makes the record older than
  // the preview, never newer. A record of another content goes first, as
  // the preview it speaks of is replaced or left stale whatever this run does.
  const fs::path record = project.parent_path() / "previa.json";
  const auto made_from = read_file(project);
  if (!made_from || read_file(record) != made_from) {
    std::error_code ec;
    fs::remove(record, ec);
  }
  auto r = run_engine_stage(with_options({"render", project.string(), "--out", out, "--max-size", "960"}, o),
                            RunKind::Preview, events);
  if (!r.ok) return {false, r.error};
  // Without its record the preview is only made again at the next opening.
  if (made_from) (void)write_file_atomic(record, *made_from);
  return {true, out};
}

Answer render_video(const fs::path& project, const std::string& out, const ExportOptions& o, EventSink& events) {
  clear_editor_cancel();
  // Rendering over one of the edit's own sources would destroy it while it is read.
  if (auto loaded = load_edit_project(project); loaded.ok && loaded.value.is_object()) {
    auto it = loaded.value.find("sources");
    if (it != loaded.value.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (!s.is_object() || !s.contains("path") || !s["path"].is_string()) continue;
        if (same_file(out, s["path"].get<std::string>()))
          return {false, "escolha outro arquivo: esse é um dos vídeos ou áudios da edição"};
      }
    }
  }
  auto r = run_engine_stage(with_options({"render", project.string(), "--out", out}, o), RunKind::FinalRender,
                            events);
  return r.ok ? Answer{true, out} : Answer{false, r.error};
}

Answer make_pack(const fs::path& project, const ExportOptions& o, EventSink& events) {
  clear_editor_cancel();
  const std::string out = (project.parent_path() / "pacote").string();
  auto r = run_engine_stage(with_options({"pack", project.string(), "--out", out}, o), RunKind::Pack, events);
  if (!r.ok) return {false, r.error};
  (void)install_assembly_scripts();
  return {true, out};
}

std::optional<std::string> open_folder(const fs::path& path) {
  std::error_code ec;
  fs::path folder = path;
  if (!fs::is_directory(path, ec)) {
    folder = path.parent_path();
    if (folder.empty()) folder = path;
  }
  return open_in_explorer(folder);
}

}  // namespace vrn::editor
