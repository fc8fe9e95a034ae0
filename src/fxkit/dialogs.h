#pragma once
// The file dialogs every effect page shares (the editor's renders use the
// save dialog too) and showing a render's folder.
#include <optional>
#include <string>

#include "main/command.h"

namespace vrn {

// "Escolha um vídeo", one filter "Vídeo" (the effect pages' own list). None
// when cancelled.
std::optional<std::string> dm_pick_video(Dialogs& dialogs);
// "Salvar o render" with `suggested` proposed and the filter of `format`:
// "png" → "Sequência PNG" (png), "prores" → "QuickTime ProRes" (mov), anything
// else → "Vídeo MP4" (mp4); the first time in the folder of the clip last
// chosen with dm_pick_video. None when cancelled.
std::optional<std::string> dm_pick_output(Dialogs& dialogs, const std::string& suggested, const std::string& format);
// Shows the folder, or the parent of what is not a folder. Error: the
// system's text when the file manager cannot be started.
std::optional<std::string> dm_open_folder(const std::string& path);

}  // namespace vrn
