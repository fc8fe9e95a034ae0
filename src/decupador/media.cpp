/*
 * Serves pictures of clips to the page and handles choosing footage and saving exports. frame()
 * has the analyser write a temporary picture and thumb() reads one already in the cache; both
 * answer in base64. The pick functions and save() go through the Dialogs object they are given and
 * treat a closed dialog as a normal answer, not an error. Paths that are not valid UTF-8 are kept
 * out of the answers, since those are JSON.
 */
#include "decupador/media.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "decupador/package.h"
#include "live/text.h"
#include "main/dialog_folders.h"
#include "main/helpers.h"
#include "ops/paths.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn::dc {

namespace {

// Splits on both kinds of slash and drops empty parts, but keeps "." and "..". "/a//b\c/" gives a,
// b, c with absolute set.
std::vector<std::string> components(std::string p, bool& absolute) {
  std::replace(p.begin(), p.end(), '\\', '/');
  absolute = !p.empty() && p.front() == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<DialogFilter> video_filter() {
  DialogFilter f{"Vídeo", {}};
  for (auto e : VIDEO_EXTENSIONS) f.extensions.emplace_back(e);
  return {f};
}

}  // namespace

// Starts one analyser process for one picture. The result is judged by an "error " line in its
// output and by whether the picture can be read afterwards.
Outcome frame(const std::string& path, int64_t frame, int64_t maxw) {
  std::string error;
  auto analyser = analyzer_path(&error);
  if (!analyser) return Outcome::error(error);
  // Each call its own picture: overlapping calls never answer each other's.
  static std::atomic<uint64_t> counter{0};
  const fs::path out = dc_cache_dir() / ("viewer-" + std::to_string(platform::current_pid()) + "-" +
                                         std::to_string(counter.fetch_add(1)) + ".jpg");
  std::error_code ec;
  // A file of this name can remain from an earlier process that had the same pid; without the
  // removal it could be taken for the new picture.
  fs::remove(out, ec);
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Discard;
  auto child = platform::spawn({analyser->string(), "frame", path, "--frame", std::to_string(frame), "--out",
                                out.string(), "--maxw", std::to_string(maxw)},
                               opts, &error);
  if (!child) return Outcome::error(error);
  // The output is read to its end before wait(), as a child blocked on a full pipe would never
  // exit. The lossy conversion keeps an odd byte in a message from spoiling the answer.
  const std::string text = live::utf8_lossy(child->read_all());
  child->wait();  // the exit code says nothing here
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string line = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    // Lines may end in CR LF; the CR must not end up in the error text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 6 && line.compare(0, 6, "error ") == 0) {
      fs::remove(out, ec);
      return Outcome::error(line.substr(6));
    }
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  std::string bytes;
  // Also the point where a run that wrote no picture and printed no error is noticed.
  if (!read_bytes(out, bytes, error)) return Outcome::error(error);
  fs::remove(out, ec);
  return Outcome::value(Json(base64_encode(bytes)));
}

// True only for a direct child of the cache folder, compared part by part without touching the
// disk. With the cache at /c, "/c/k" passes, while "/c/k/x", "/c/.." and "/c/../k" do not.
bool is_cache_child(const std::string& dir, const std::string& cache) {
  bool dir_abs = false, cache_abs = false;
  auto d = components(dir, dir_abs);
  auto c = components(cache, cache_abs);
  if (d.empty() || dir_abs != cache_abs) return false;
  const std::string& name = d.back();
  if (name == "." || name == "..") return false;
  d.pop_back();
  return d == c;
}

Outcome thumb(const std::string& dir, int64_t index) {
  const fs::path cache = dc_cache_dir();
  if (!is_cache_child(dir, cache.string())) return Outcome::error("pasta de miniaturas inválida");
  char name[32];
  // Pads to six digits, so 7 reads 000007.jpg, and negative numbers read picture 0. Even the
  // longest 64-bit number with its ending takes 24 bytes, so the name always fits.
  std::snprintf(name, sizeof name, "%06lld.jpg", static_cast<long long>(index < 0 ? 0 : index));
  // The same rewriting as in components(), so the path opened is split just as the check above
  // split it.
  std::string d = dir;
  std::replace(d.begin(), d.end(), '\\', '/');
  auto bytes = read_file(fs::path(d) / name);
  if (!bytes) return Outcome::error("miniatura não encontrada");
  return Outcome::value(Json(base64_encode(*bytes)));
}

Outcome pick_files(Dialogs& dialogs) {
  auto chosen = dialogs.open_files("Escolha os clipes", video_filter());
  Json out = Json::array();
  // Closing the dialog gives an empty list here, whereas pick_folder answers null.
  if (!chosen) return Outcome::value(out);
  if (auto refusal = refuse_non_utf8_paths(*chosen)) return Outcome::error(*refusal);
  for (auto& p : *chosen) out.push_back(p);
  return Outcome::value(out);
}

// Walks the tree with its own stack instead of recursion and returns the sorted paths of files
// with a video extension. A folder that cannot be opened is skipped, so one locked folder does not
// lose the rest.
std::vector<std::string> footage_under(const std::string& root) {
  std::vector<std::string> files;
  std::vector<fs::path> stack{fs::path(root)};
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e;
      // symlink_status does not follow links, so a linked folder is not taken for a real one here
      // and reaches the link test below. A link to a file goes on and can be listed.
      const auto st = it->symlink_status(e);
      if (e) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      // A link to a folder is not entered: links can make the tree a cycle.
      if (fs::is_symlink(st) && fs::is_directory(fs::status(it->path(), e))) continue;
      const std::string name = it->path().filename().string();
      if (name.rfind("._", 0) == 0) continue;
      auto ext = path_extension(name);
      if (!ext) continue;
      // Lowered first, so "CLIP.MP4" matches a lower-case entry in the list.
      const std::string lower = live::lower(live::utf8_lossy(*ext));
      if (std::find(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS), lower) != std::end(VIDEO_EXTENSIONS))
        files.push_back(it->path().string());
    }
    // Tested after a whole folder, so one huge folder still comes in whole.
    if (files.size() > 5000) break;
  }
  // Directory iteration has no fixed order; sorting makes the same folder give the same list.
  std::sort(files.begin(), files.end());
  // Stabilised copies of an earlier export are not material.
  std::erase_if(files, [](const std::string& p) {
    // With a slash on both sides only a whole folder name matches, so "Stabilizeds2" stays in.
    std::string s = p;
    std::replace(s.begin(), s.end(), '\\', '/');
    return s.find("/Stabilizeds/") != std::string::npos;
  });
  return files;
}

Outcome pick_folder(Dialogs& dialogs) {
  auto root = dialogs.pick_folder("Escolha a pasta do material");
  if (!root) return Outcome::null();
  // The root has no such leeway: it goes into the answer itself, so a name that is not text
  // refuses the whole choice.
  if (auto refusal = refuse_non_utf8_paths({*root})) return Outcome::error(*refusal);
  // One clip whose name is not text keeps out only itself: the others come
  // in, and the answer names what stayed out.
  std::vector<std::string> files, refused;
  for (auto& f : footage_under(*root)) (platform::is_valid_utf8(f) ? files : refused).push_back(std::move(f));
  OJson out;
  out["root"] = *root;
  out["files"] = std::move(files);
  if (auto refusal = refuse_non_utf8_paths(refused)) out["refused"] = *refusal;
  return Outcome::value(out);
}

Outcome save(Dialogs& dialogs, const std::string& content, const std::string& name, const std::string& ext,
             const std::string& label) {
  auto target = dialogs.save_file("Exportar a decupagem", {DialogFilter{label, {ext}}}, name);
  // An empty answer names no file: the same as a cancel.
  if (!target || target->empty()) return Outcome::null();
  // The result can differ from what the dialog returned, which is why the next steps compare the
  // two and check for an existing file.
  const std::string path = saved_file_path(*target, {ext});
  std::error_code ec;
  // The dialog asked before replacing the name the user typed, not this one.
  if (path != *target && fs::exists(fs::symlink_status(fs::path(path), ec)))
    return Outcome::error("já existe " + live::utf8_lossy(fs::path(path).filename().string()) +
                          " nessa pasta: exporte de novo e escolha esse arquivo para substituí-lo, ou use outro nome");
  // Through a sibling: a failed write leaves the chosen file as it was.
  if (auto err = write_file_atomic(fs::path(path), content)) return Outcome::error("não consegui gravar: " + *err);
  // Answers with the path really written, not the one typed.
  return Outcome::value(Json(path));
}

}  // namespace vrn::dc
