#pragma once
// A machine for the editor's tests: a data folder, APPDATA and the models
// folder in a temporary folder, the engine peer as the editor's package, its
// call log and scenario file, and media made once per test program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "editor/commands.h"
#include "main/command.h"
#include "test_support.h"

namespace vrn::test {

namespace fs = std::filesystem;

// fala.mp4 (+ .txt), narracao.wav (+ .txt), camera2.mp4: see tests/fixtures/editor/make-media.
inline const fs::path& editor_media() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vrn-editor-media-" + std::to_string(::getpid()));
    std::string cmd = std::string(EDITOR_MAKE_MEDIA) + " '" + d.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make-media failed";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("vrn-editor-media-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

// One clip of tests/fixtures/editor/make-phone-media (retrato.mp4, vfr.mp4,
// impar.mp4, tardio.mp4, som-tardio.mp4, pal.mp4), made the first time a test
// of this program asks for it.
inline fs::path phone_clip(const std::string& name) {
  static const fs::path dir = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("vrn-editor-phone-" + std::to_string(::getpid())), ec);
    });
    return fs::temp_directory_path() / ("vrn-editor-phone-" + std::to_string(::getpid()));
  }();
  const fs::path clip = dir / name;
  if (!fs::exists(clip)) {
    std::string cmd = std::string(EDITOR_MAKE_PHONE_MEDIA) + " '" + dir.string() + "' '" + name + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make-phone-media " << name << " failed";
  }
  return clip;
}

// Polls a state for up to a minute; false when it never came.
inline bool wait_for(const std::function<bool()>& state) {
  for (int i = 0; i < 6000; ++i) {
    if (state()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class EditorMachine : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard data{"VRN_DATA_DIR", (dir / "data").string()};
  EnvGuard appdata{"APPDATA", (dir / "appdata").string()};
  EnvGuard pf{"ProgramW6432", (dir / "pf").string()};
  EnvGuard hive{"VRN_REGISTRY_HIVE", (dir / "no-hive.json").string()};
  EnvGuard payload{"VRN_EDITOR_PAYLOAD", EDITOR_PACKAGE_DIR};
  EnvGuard models_env{"VRN_EDITOR_MODELS", std::nullopt};
  EnvGuard log_env{"VRN_PEER_LOG", (dir / "peer.log").string()};
  EnvGuard scenario_env{"VRN_PEER_SCENARIO", (dir / "scenario.txt").string()};
  std::vector<CommandDef> table = editor_commands();
  RecordingSink sink;
  ScriptedDialogs dialogs;

  fs::path models() { return dir / "data" / "editor" / "modelos"; }
  // The three models with the magic the engine checks.
  void add_models(bool llm = true) {
    write_text(models() / "ggml-large-v3-turbo-q5_0.bin", "lmgg turbo");
    write_text(models() / "ggml-small-q5_1.bin", "lmgg small");
    if (llm) write_text(models() / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "GGUF llm");
  }
  void scenario(const std::string& text) { write_text(dir / "scenario.txt", text); }
  // The engine's calls so far: each one's argument vector.
  std::vector<std::vector<std::string>> engine_calls() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir / "peer.log");
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("tool", "") == "edrender" && j.contains("argv")) out.push_back(j["argv"].get<std::vector<std::string>>());
    }
    return out;
  }
  Answer call(const std::string& name, const Json& args = Json::object()) {
    return test::call(table, name, args.dump(), &sink, &dialogs);
  }
  // ed-progress payloads as [stage, done, total, text].
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& p : sink.payloads("ed-progress")) out.push_back(Json::parse(p));
    return out;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& p : progress())
      if (out.empty() || out.back() != p["stage"]) out.push_back(p["stage"]);
    return out;
  }
  // A new edit of the fixture media; answers the project path.
  std::string make_edit(const std::string& name, bool llm = false, std::vector<std::string> files = {},
                        const std::string& profile = "reels") {
    add_models();
    if (files.empty()) files = {(editor_media() / "fala.mp4").string(), (editor_media() / "narracao.wav").string()};
    auto a = call("ed_edit", {{"name", name}, {"files", files}, {"profile", profile}, {"target", 0}, {"goal", ""},
                              {"whisper", "turbo"}, {"llm", llm}, {"cpu", false}});
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? a.value().get<std::string>() : std::string();
  }
};

}  // namespace vrn::test
