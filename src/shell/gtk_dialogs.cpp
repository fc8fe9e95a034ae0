#include "shell/gtk_dialogs.h"

#include <gtk/gtk.h>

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
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (proposed && !proposed->empty()) gtk_file_chooser_set_current_name(chooser, proposed->c_str());
    }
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

// Asks, the way GTK's own save dialog does, whether `path` may be replaced.
bool may_replace(void* parent, const std::string& path) {
  bool yes = false;
  on_main([&] {
    const std::filesystem::path p(path);
    GtkWidget* ask = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                            "Já existe um arquivo chamado “%s”. Deseja substituí-lo?",
                                            p.filename().c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask),
                                             "Ele está em “%s”. Substituí-lo apaga o que ele tem.",
                                             p.parent_path().filename().c_str());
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
    const std::string path =
        filter < filters.size() ? saved_file_path(r.front(), filters[filter].extensions) : r.front();
    std::error_code ec;
    if (path == r.front() || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
    // The dialog asked before replacing the name as typed, not the one with
    // its extension: that is asked here, and a "no" goes back to the
    // dialog on that name, as the dialog's own question does.
    if (may_replace(parent_, path)) return path;
    name = std::filesystem::path(path).filename().string();
    start = std::filesystem::path(path).parent_path().string();
  }
}

}  // namespace vrn::shell
