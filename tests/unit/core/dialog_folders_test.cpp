// Where the native file dialogs start: the user's last folder in each
// dialog, else the caller's first-use folder, else the XDG videos folder,
// else home; never the working folder.
#include <gtest/gtest.h>

#include "main/dialog_folders.h"
#include "test_support.h"

namespace vrn {
namespace {

namespace fs = std::filesystem;

TEST(dialog_folders, the_last_folder_then_the_first_use_then_videos_then_home) {
  test::TempDir t;
  fs::create_directories(t / "home/Vídeos");
  fs::create_directories(t / "config");
  fs::create_directories(t / "clips");
  fs::create_directories(t / "renders");
  test::EnvGuard home("HOME", (t / "home").string());
  test::EnvGuard cfg("XDG_CONFIG_HOME", (t / "config").string());
  test::write_text(t / "config/user-dirs.dirs", "# comment\nXDG_MUSIC_DIR=\"$HOME/Música\"\nXDG_VIDEOS_DIR=\"$HOME/Vídeos\"\n");
  const std::string videos = (t / "home/Vídeos").string();

  DialogFolders f;
  EXPECT_EQ(f.start("save", ""), videos);
  EXPECT_EQ(f.start("save", (t / "clips").string()), (t / "clips").string());
  EXPECT_EQ(f.start("save", (t / "não existe").string()), videos);
  EXPECT_EQ(f.start("save", "relativa"), videos);  // never read against the working folder

  // Each dialog remembers its own folder; a folder dialog keeps the folder.
  f.chosen("save", (t / "renders/a.mp4").string(), false);
  f.chosen("folder", (t / "clips").string(), true);
  EXPECT_EQ(f.start("save", (t / "clips").string()), (t / "renders").string());
  EXPECT_EQ(f.start("folder", ""), (t / "clips").string());
  EXPECT_EQ(f.start("open", ""), videos);

  // A remembered folder that is gone, a videos folder that is gone or not
  // named, an absolute videos folder.
  fs::remove_all(t / "renders");
  EXPECT_EQ(f.start("save", (t / "clips").string()), (t / "clips").string());
  fs::remove_all(t / "home/Vídeos");
  EXPECT_EQ(f.start("open", ""), (t / "home").string());
  test::write_text(t / "config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"" + (t / "clips").string() + "\"\n");
  EXPECT_EQ(f.start("open", ""), (t / "clips").string());
  fs::remove(t / "config/user-dirs.dirs");
  EXPECT_EQ(f.start("open", ""), (t / "home").string());
}

}  // namespace
TEST(dialog_folders, a_saved_name_gets_the_chosen_filters_extension_when_it_has_none_of_them) {
  struct Case {
    std::string chosen;
    std::vector<std::string> exts;
    std::string want;
  } cases[] = {
      {"/v/saida", {"mp4"}, "/v/saida.mp4"},
      {"/v/saida.mp4", {"mp4"}, "/v/saida.mp4"},
      {"/v/saida.MP4", {"mp4"}, "/v/saida.MP4"},             // letter case aside
      {"/v/saida.mov", {"mp4", "mov"}, "/v/saida.mov"},      // any of the filter's
      {"/v/saida.mov", {"mp4"}, "/v/saida.mov.mp4"},         // another format's name stays part of the name
      {"/v/minha.versão", {"json"}, "/v/minha.versão.json"},  // a dot inside a name is no extension
      {"/v/.json", {"json"}, "/v/.json.json"},               // a leading dot is no extension
      {"/v.d/nome", {"json"}, "/v.d/nome.json"},             // a dot in the folder is not the name's
      {"/v/saida", {"*"}, "/v/saida"},
      {"/v/saida", {}, "/v/saida"},
      {"/v/saida", {""}, "/v/saida"},
      {"", {"mp4"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_file_path(c.chosen, c.exts), c.want) << c.chosen;
}

}  // namespace vrn
