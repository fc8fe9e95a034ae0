/*
 * Runs a tool's renderer to completion on the calling thread and turns its printed text into a
 * JSON document or, for a preview, its image file into base64. fx_run_renderer starts the process
 * for probe, specs and preview alike; those build its arguments and hand its failure text on
 * unchanged. The state they share is a table of locks by slug, which makes previews of one tool
 * take turns because they use the same two file names.
 */
#include "fxkit/runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "live/text.h"
#include "main/helpers.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vrn {

using R = FxResult<std::string>;

FxResult<std::string> fx_read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return R::fail(platform::last_os_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is retried, not reported as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is taken before close, which can itself change errno.
      std::string err = platform::last_os_error_text();
      ::close(fd);
      return R::fail(err);
    }
    // Zero bytes means end of file, so an empty file succeeds with an empty string.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return R::ok(std::move(out));
}

FxResult<std::string> fx_run_renderer(const ToolDescriptor& tool, const std::vector<std::string>& args) {
  std::string error;
  auto renderer = fx_check_package(tool, &error);
  if (!renderer) return R::fail(error);
  std::vector<std::string> argv{renderer->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts;
  opts.stderr_mode = platform::SpawnOptions::Stderr::Collect;
  auto child = platform::spawn(argv, opts, &error);
  if (!child) return R::fail("não consegui rodar o renderizador: " + error);
  // Standard output is read to its end before the wait, so a renderer that
  // prints more than a pipe holds never blocks; standard error drains on the
  // runner's own thread.
  const std::string out = live::utf8_lossy(child->read_all());
  const int code = child->wait();
  size_t start = 0;
  // The bound includes out.size() so that output ending in a newline gets one last empty line and
  // leaves through the break: for "a\n" the second pass has start = 2, finds no newline and stops.
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    size_t end = nl == std::string::npos ? out.size() : nl;
    std::string_view line(out.data() + start, end - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Looked for before the exit code is judged, so the renderer's own message wins over the
    // generic text; 6 is the length of "error ".
    if (line.starts_with("error ")) return R::fail(std::string(line.substr(6)));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (code != 0) return R::fail("renderizador saiu com erro: " + live::utf8_lossy(child->stderr_text()));
  return R::ok(out);
}

FxResult<nlohmann::ordered_json> fx_parse_document(const FxResult<std::string>& run) {
  using J = FxResult<nlohmann::ordered_json>;
  if (!run) return J::fail(run.error());
  try {
    return J::ok(nlohmann::ordered_json::parse(run.value()));
  } catch (const nlohmann::json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 2, column 1: ..."
    std::string what = e.what();
    auto cut = what.find("] ");
    return J::fail(cut == std::string::npos ? what : what.substr(cut + 2));
  }
}

namespace {

// The guard covers just the lookup, so previews of different tools do not hold each other up. The
// returned reference outlives the guard because map nodes do not move and no entry is erased here.
// A mutex can be neither copied nor moved, hence try_emplace, which builds it in place.
std::mutex& preview_lock(std::string_view slug) {
  static std::mutex guard;
  static std::map<std::string, std::mutex, std::less<>> locks;
  std::lock_guard lk(guard);
  auto it = locks.find(slug);
  if (it == locks.end()) it = locks.try_emplace(std::string(slug)).first;
  return it->second;
}

}  // namespace

FxResult<nlohmann::ordered_json> fx_probe(const ToolDescriptor& tool, const std::string& clip) {
  return fx_parse_document(fx_run_renderer(tool, {"info", clip}));
}

FxResult<nlohmann::ordered_json> fx_specs(const ToolDescriptor& tool) {
  return fx_parse_document(fx_run_renderer(tool, {"specs"}));
}

FxResult<std::string> fx_preview(const ToolDescriptor& tool, const std::vector<std::string>& inputs,
                                 const std::string& params, const std::vector<std::string>& sets, int64_t frame,
                                 int64_t maxw) {
  const fs::path work = fx_work_dir(tool.slug);
  const fs::path job = work / "preview.json";
  const fs::path image = work / "preview.png";
  // The two work files are one pair per tool: a second preview waits here
  // until the first has its image, instead of overwriting its job.
  std::lock_guard turn(preview_lock(tool.slug));
  if (auto err = write_file_atomic(job, params)) return R::fail(*err);
  std::error_code ec;
  // The previous image goes first: if the renderer ends normally without writing one, the read
  // below fails instead of answering with an older frame. A file that is not there is no error.
  fs::remove(image, ec);
  std::vector<std::string> args{"preview"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  // Paths go to the renderer as their own bytes: replacing what is not
  // UTF-8 would name another file.
  args.insert(args.end(), {"--params", job.native(), "--frame", std::to_string(frame), "--out", image.native(),
                           "--maxw", std::to_string(maxw)});
  for (const auto& s : sets) args.insert(args.end(), {"--set", s});
  auto run = fx_run_renderer(tool, args);
  if (!run) return R::fail(run.error());
  auto bytes = fx_read_file(image);
  if (!bytes) return R::fail(bytes.error());
  return R::ok(base64_encode(bytes.value()));
}

std::vector<std::string> datamosh_inputs(const std::string& a, const std::optional<std::string>& b, int64_t overlap) {
  if (!b) return {a};
  return {a, "--b", *b, "--overlap", std::to_string(overlap)};
}

}  // namespace vrn
