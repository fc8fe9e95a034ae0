// A peer says a movie is done only once it opens and holds what it should.
// ffmpeg that cannot write a movie's index at its end says "Error writing
// trailer" and still exits 0, leaving a file nothing opens: here the disk
// takes the movie's pictures but not its index (the run may write no file
// longer than the movie less half its index), and the stabilizer, an effect
// renderer, the editing engine and the analyser (its proxy) each end with an
// error and leave nothing where they were writing; the analyser, whose error
// the decupador's page shows as it comes, says so in the user's words and
// what they can do.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "peer_tests.h"
#include "peerlib.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The size of a movie's index (its top-level "moov" box), 0 when none.
uint64_t index_size(const fs::path& movie) {
  const std::string b = peer::read_file(movie).value_or("");
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(b[at + size_t(i)]);
    return v;
  };
  for (size_t at = 0; at + 8 <= b.size();) {
    uint64_t size = be(at, 4);
    if (size == 1 && at + 16 <= b.size()) size = be(at + 8, 8);
    if (size < 8) return 0;
    if (b.compare(at + 4, 4, "moov") == 0) return size;
    at += size_t(size);
  }
  return 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

class WrittenMovies : public ::testing::Test, public peertest::RenderFolder {
 protected:
  // 2 s of noise at 320x180 with a tone: a movie larger than the sound the
  // editing engine mixes first.
  fs::path clip() {
    return peertest::made_by_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", "2", "-vf", "noise=alls=60:allf=t",
                                     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"},
                                    dir() / "ruído.mp4");
  }
};

TEST_F(WrittenMovies, a_movie_ffmpeg_could_not_finish_is_a_failure_that_leaves_nothing) {
  const fs::path params = dir() / "sz.json", look = dir() / "look.json", model = dir() / "modelo.bin",
                 project = dir() / "edicao.ovd";
  vrn::test::write_text(params, R"({"format":"ovl-stabilizer-params","version":1})");
  vrn::test::write_text(look, R"({"format":"ovl-tessaro-preset","version":1,"intensity":0})");
  vrn::test::write_text(model, "ggml de teste");
  const auto made = peer::run({VRN_EDRENDER, "project", project.string(), "--model", model.string(), "--profile", "podcast",
                               clip().string()});
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string unfinished = "o ffmpeg não terminou de gravar o arquivo";
  struct Case {
    const char* what;
    const char* name;
    std::function<std::vector<std::string>(const fs::path&)> argv;
    std::string says;
  } cases[] = {
      {"stabilizer", "estável.mov",
       [&](const fs::path& out) {
         return std::vector<std::string>{(fs::path(VRN_STABILIZER_PAYLOAD) / "szrender").string(),
                                         "render", clip().string(), "--from", "0", "--to", "50", "--params",
                                         params.string(), "--out", out.string()};
       },
       unfinished},
      {"effect", "efeito.mp4",
       [&](const fs::path& out) {
         return std::vector<std::string>{(fs::path(VRN_FX_PACKAGES) / "tessaro" / "tsrender").string(),
                                         "render", clip().string(), "--params", look.string(), "--out", out.string(),
                                         "--format", "mp4"};
       },
       unfinished},
      {"editor", "edicao.mp4",
       [&](const fs::path& out) {
         return std::vector<std::string>{VRN_EDRENDER, "render", project.string(), "--out", out.string()};
       },
       unfinished},
      {"analyser", "proxy.mp4",
       [&](const fs::path& out) {
         return std::vector<std::string>{VRN_DCANALYZE, "analyze", clip().string(), "--out", (dir() / "a.json").string(),
                                         "--every", "6", "--proxy", out.string(), "--proxyw", "320"};
       },
       "error não consegui gravar o proxy de ruído.mp4: a gravação não terminou e a cópia ficou incompleta. Analise o "
       "clipe de novo; se o erro voltar, exporte o clipe de novo no seu editor ou na câmera e analise essa cópia\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path whole = dir() / "inteiro", cut = dir() / "sem-indice";
    fs::create_directories(whole);
    fs::create_directories(cut);
    const auto ok = peer::run(c.argv(whole / c.name));
    ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
    const uint64_t size = fs::file_size(whole / c.name), index = index_size(whole / c.name);
    ASSERT_GT(index, 0u);
    std::vector<std::string> limited{"sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", "prlimit",
                                     "--fsize=" + std::to_string(size - index / 2)};
    const auto argv = c.argv(cut / c.name);
    limited.insert(limited.end(), argv.begin(), argv.end());
    const auto failed = peer::run(limited);
    EXPECT_NE(failed.code, 0) << failed.out;
    EXPECT_NE(failed.out.find("error "), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find(c.says), std::string::npos) << failed.out;
    EXPECT_EQ(failed.out.find("done"), std::string::npos) << failed.out;
    // Nothing where it wrote, nor beside it, once the run's own remover
    // has been.
    for (int i = 0; i < 3000 && !names_in(cut).empty(); ++i) peer::sleep_ms(20);
    EXPECT_EQ(names_in(cut), std::vector<std::string>{});
    fs::remove_all(whole);
    fs::remove_all(cut);
  }
}

}  // namespace
