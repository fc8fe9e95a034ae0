#include "shell/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>

namespace vrn::shell {

namespace {

void on_main(const std::function<void()>& fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  std::promise<void> done;
  struct Job {
    const std::function<void()>* fn;
    std::promise<void>* done;
  } job{&fn, &done};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        j->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.get_future().wait();
}

std::vector<GtkFileFilter*> add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  std::vector<GtkFileFilter*> added;
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // GTK matches patterns by case; the extensions are listed in lower case.
      std::string pattern = "*.";
      for (char c : ext) {
        char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
        if (lo != up) {
          pattern += '[';
          pattern += lo;
          pattern += up;
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
    added.push_back(filter);
  }
  return added;
}

// One dialog of each kind and title remembers where its files were chosen.
std::string key_of(GtkFileChooserAction action, const std::string& title) {
  return std::to_string(int(action)) + "\n" + title;
}

// `start_folder` is where the dialog opens (the caller's fixed folder, else
// the one DialogFolders gives). `chosen_filter`, when given, receives the
// index of the filter shown when the user answered (0 when none is known).
std::vector<std::string> run(void* parent, GtkFileChooserAction action, const std::string& title,
                             const std::vector<DialogFilter>& filters, bool many, const std::string* proposed,
                             const std::string& start_folder, size_t* chosen_filter = nullptr) {
  std::vector<std::string> out;
  if (chosen_filter) *chosen_filter = 0;
  on_main([&] {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, many);
    // The folder first: the proposed name then stands in it, unchanged.
    if (!start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
    // A save dialog does not ask before replacing: save_file asks, once,
    // about the file the answer will name (which may not be the name typed).
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE && proposed && !proposed->empty())
      gtk_file_chooser_set_current_name(chooser, proposed->c_str());
    auto added = add_filters(chooser, filters);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      GtkFileFilter* shown = gtk_file_chooser_get_filter(chooser);
      for (size_t i = 0; chosen_filter && i < added.size(); ++i)
        if (added[i] == shown) *chosen_filter = i;
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        out.emplace_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(files);
    }
    g_object_unref(dlg);
  });
  return out;
}

bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
  return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The frames of the sequence `path` names that are in its folder, in order.
// The renderer writes them beside the name chosen as "<name without
// extension>_00000.<ext>", "_00001", ... (more digits past 99999), so those
// are what the name stands for.
std::vector<std::string> sequence_frames(const std::string& path, const std::string& ext) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string head = p.stem().string() + "_";
  std::vector<std::string> frames;
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= head.size() + ext.size() + 1 || name.compare(0, head.size(), head) != 0) continue;
    const size_t dot = name.size() - ext.size() - 1;
    if (name[dot] != '.' || !same_ignoring_ascii_case(name.substr(dot + 1), ext)) continue;
    const std::string digits = name.substr(head.size(), dot - head.size());
    if (digits.size() < 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    frames.push_back(name);
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

// Asks, the way GTK's own save dialog does, whether `path` may be replaced;
// for a sequence, its `frames` that are there.
bool may_replace(void* parent, const std::string& path, const std::vector<std::string>& frames) {
  bool yes = false;
  on_main([&] {
    const std::filesystem::path p(path);
    const std::string folder = p.parent_path().filename().string();
    GtkWidget* ask;
    if (frames.empty()) {
      ask = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                   GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                   "Já existe um arquivo chamado “%s”. Deseja substituí-lo?", p.filename().c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask),
                                               "Ele está em “%s”. Substituí-lo apaga o que ele tem.", folder.c_str());
    } else {
      ask = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                   GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                   "Já existe uma sequência chamada “%s”. Deseja substituí-la?", p.filename().c_str());
      if (frames.size() == 1)
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask),
                                                 "O quadro dela (“%s”) está em “%s”. Substituí-la apaga esse quadro.",
                                                 frames.front().c_str(), folder.c_str());
      else
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(ask), "Os %zu quadros dela (“%s” e os seguintes) estão em “%s”. Substituí-la apaga todos eles.",
            frames.size(), frames.front().c_str(), folder.c_str());
    }
    gtk_dialog_add_button(GTK_DIALOG(ask), "_Cancelar", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(ask), "_Substituir", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
    yes = gtk_dialog_run(GTK_DIALOG(ask)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(ask);
  });
  return yes;
}

}  // namespace

std::optional<std::string> GtkDialogs::open_file(const std::string& title, const std::vector<DialogFilter>& filters,
                                                 const std::string& start_folder) {
  const std::string key = key_of(GTK_FILE_CHOOSER_ACTION_OPEN, title);
  const std::string start = start_folder.empty() ? folders_.start(key, {}) : start_folder;
  auto r = run(parent_, GTK_FILE_CHOOSER_ACTION_OPEN, title, filters, false, nullptr, start);
  if (r.empty()) return std::nullopt;
  folders_.chosen(key, r.front(), false);
  return r.front();
}

std::optional<std::vector<std::string>> GtkDialogs::open_files(const std::string& title,
                                                               const std::vector<DialogFilter>& filters) {
  const std::string key = key_of(GTK_FILE_CHOOSER_ACTION_OPEN, title);
  auto r = run(parent_, GTK_FILE_CHOOSER_ACTION_OPEN, title, filters, true, nullptr, folders_.start(key, {}));
  if (r.empty()) return std::nullopt;
  folders_.chosen(key, r.front(), false);
  return r;
}

std::optional<std::string> GtkDialogs::pick_folder(const std::string& title) {
  const std::string key = key_of(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title);
  auto r = run(parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, false, nullptr, folders_.start(key, {}));
  if (r.empty()) return std::nullopt;
  folders_.chosen(key, r.front(), true);
  return r.front();
}

std::optional<std::string> GtkDialogs::save_file(const std::string& title, const std::vector<DialogFilter>& filters,
                                                 const std::string& proposed_name, const std::string& first_folder) {
  const std::string key = key_of(GTK_FILE_CHOOSER_ACTION_SAVE, title);
  std::string name = proposed_name;
  std::string start = folders_.start(key, first_folder);
  for (;;) {
    size_t filter = 0;
    auto r = run(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, title, filters, false, &name, start, &filter);
    if (r.empty()) return std::nullopt;
    folders_.chosen(key, r.front(), false);
    const DialogFilter* shown = filter < filters.size() ? &filters[filter] : nullptr;
    const std::string path = shown ? saved_file_path(r.front(), shown->extensions) : r.front();
    // The question is about what the answer names: the name with its
    // extension added, or a sequence's frames. A "no" goes back to the
    // dialog on that name, as GTK's own question does; asked again, the
    // same one question comes.
    const bool sequence = shown && shown->sequence && !shown->extensions.empty();
    const std::vector<std::string> frames = sequence ? sequence_frames(path, shown->extensions.front())
                                                     : std::vector<std::string>{};
    std::error_code ec;
    const bool taken =
        sequence ? !frames.empty() : std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (!taken || may_replace(parent_, path, frames)) return path;
    name = std::filesystem::path(path).filename().string();
    start = std::filesystem::path(path).parent_path().string();
  }
}

}  // namespace vrn::shell
