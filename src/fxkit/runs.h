#pragma once
// Short renderer runs that the launcher waits for: describe a clip ("info"),
// list the effect's controls ("specs") and render one frame into a PNG
// ("preview"). Each runs on the calling thread and never enters the render
// slot, so a render in progress neither blocks nor is stopped by them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/http.h"
#include "fxkit/tools.h"

namespace vrn {

template <class T>
using FxResult = account::Expected<T, std::string>;

// Runs the tool's renderer with `args` and collects its output. Error: the
// package check's text, "não consegui rodar o renderizador: <system text>",
// the rest of the first output line that begins with "error " (even after
// exit code 0), or "renderizador saiu com erro: <standard error>". Output and
// standard error are decoded as UTF-8 with U+FFFD for invalid bytes.
FxResult<std::string> fx_run_renderer(const ToolDescriptor& tool, const std::vector<std::string>& args);

// A renderer's output read as one JSON document; text that is not exactly
// one fails with the reader's message (which names line and column).
FxResult<nlohmann::ordered_json> fx_parse_document(const FxResult<std::string>& output);

// "info <clip>" and "specs": the renderer's one JSON document, passed on
// unchecked. Text that is not exactly one document fails with the reader's
// message (which names line and column).
FxResult<nlohmann::ordered_json> fx_probe(const ToolDescriptor& tool, const std::string& clip);
FxResult<nlohmann::ordered_json> fx_specs(const ToolDescriptor& tool);

// One frame into <work>/preview.png, answered as base64. Previews of one tool
// take turns from writing the job file to reading the image, so each request
// gets its own frame back.
FxResult<std::string> fx_preview(const ToolDescriptor& tool, const std::vector<std::string>& inputs,
                                 const std::string& params, const std::vector<std::string>& sets, int64_t frame,
                                 int64_t maxw);

// The datamosh renderer's clip arguments: [a], or [a, "--b", b, "--overlap", n].
std::vector<std::string> datamosh_inputs(const std::string& a, const std::optional<std::string>& b, int64_t overlap);

// The whole file, or the system's error text.
FxResult<std::string> fx_read_file(const fs::path& path);

}  // namespace vrn
