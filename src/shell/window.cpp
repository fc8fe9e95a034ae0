// The main window: a GTK window holding one WebKitGTK view on the embedded
// front end, the page's IPC bridge, and the loopback asset server.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "main/app.h"
#include "main/dispatcher.h"
#include "platform/platform.h"
#include "shell/asset_server.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/gtk_dialogs.h"
#include "shell/test_hooks.h"
#include "account/backend.h"

namespace vrn {

namespace {

constexpr const char* kScheme = "vrn";
// The page origin. Everything the window shows comes from here.
constexpr std::string_view kOriginSlash = "vrn://app/";

bool own_origin(const char* uri) {
  return uri && std::string_view(uri).substr(0, kOriginSlash.size()) == kOriginSlash;
}

// One web view and its channel: answers and events queue here in the order
// they happen, from any thread, and the main thread hands them to the page
// in that order.
struct ViewChannel {
  WebKitWebView* view = nullptr;
  std::mutex mu;
  std::vector<std::string> queue;
  bool scheduled = false;
};

gboolean drain(gpointer data) {
  auto* ch = static_cast<ViewChannel*>(data);
  std::vector<std::string> batch;
  {
    std::lock_guard lock(ch->mu);
    batch.swap(ch->queue);
    ch->scheduled = false;
  }
  if (!batch.empty()) {
    std::string script = shell::delivery_script(batch.data(), batch.size());
    webkit_web_view_evaluate_javascript(ch->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void push(ViewChannel* ch, std::string message) {
  std::lock_guard lock(ch->mu);
  ch->queue.push_back(std::move(message));
  if (!ch->scheduled) {
    ch->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, ch, nullptr);
  }
}

class Shell final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::string m = shell::event_message(std::string(event), payload_json);
    std::lock_guard lock(mu_);
    for (auto* ch : views_) push(ch, m);
  }
  void add(ViewChannel* ch) {
    std::lock_guard lock(mu_);
    views_.push_back(ch);
  }

  Dispatcher* dispatcher = nullptr;
  shell::GtkDialogs* dialogs = nullptr;
  std::string csp;
  std::string bridge;

  // Files the user chose for a file input, each readable once by the page
  // at kPickedPath + its id.
  std::string offer(std::string path) {
    gchar* id = g_uuid_string_random();
    std::string key = id;
    g_free(id);
    std::lock_guard lock(mu_);
    picked_[key] = std::move(path);
    return key;
  }
  std::optional<std::string> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = picked_.find(key);
    if (it == picked_.end()) return std::nullopt;
    std::string path = std::move(it->second);
    picked_.erase(it);
    return path;
  }

 private:
  std::mutex mu_;
  std::vector<ViewChannel*> views_;
  std::map<std::string, std::string> picked_;
};

constexpr std::string_view kPickedPath = "/.picked/";

struct ViewContext {
  Shell* shell;
  ViewChannel* channel;
};

// ---- The embedded front end -------------------------------------------------

void finish_status(WebKitURISchemeRequest* req, int status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(resp, "text/plain");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(empty);
}

// A file chosen for a file input, read from disk as the page reads it.
void serve_picked(WebKitURISchemeRequest* req, Shell* shell, const std::string& key) {
  auto path = shell->take(key);
  if (!path) return finish_status(req, 404, "Not Found");
  GFile* file = g_file_new_for_path(path->c_str());
  GFileInputStream* in = g_file_read(file, nullptr, nullptr);
  GFileInfo* info = in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr) : nullptr;
  g_object_unref(file);
  if (!in || !info) {
    if (in) g_object_unref(in);
    return finish_status(req, 404, "Not Found");
  }
  const goffset size = g_file_info_get_size(info);
  g_object_unref(info);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(G_INPUT_STREAM(in), size);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

void serve_embedded(WebKitURISchemeRequest* req, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!own_origin(webkit_uri_scheme_request_get_uri(req))) return finish_status(req, 404, "Not Found");
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  if (raw_path && std::string_view(raw_path).substr(0, kPickedPath.size()) == kPickedPath)
    return serve_picked(req, shell, std::string(raw_path + kPickedPath.size()));
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  // A path that does not decode (a bad escape, an encoded NUL) names nothing;
  // only an empty path or "/" stands for the page itself.
  if (!decoded) return finish_status(req, 404, "Not Found");
  std::string path = decoded;
  g_free(decoded);
  if (path.empty() || path == "/") path = "/index.html";
  auto asset = shell::find_asset(path);
  if (!asset) return finish_status(req, 404, "Not Found");

  const gsize size = asset->bytes.size();
  GBytes* bytes = g_bytes_new(asset->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", shell->csp.c_str());
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- IPC from the page --------------------------------------------------------

// The system's chooser for a file input. It waits for the user on a thread
// of its own (the dialogs are shown on the main thread); the answer lists
// the chosen files with the address each can be read from once.
void choose_files(ViewContext* ctx, shell::PickRequest pick) {
  std::thread([shell = ctx->shell, ch = ctx->channel, pick = std::move(pick)] {
    auto filters = shell::accept_filters(pick.accept);
    std::vector<std::string> paths;
    if (pick.multiple) {
      if (auto many = shell->dialogs->open_files("Abrir", filters)) paths = std::move(*many);
    } else if (auto one = shell->dialogs->open_file("Abrir", filters)) {
      paths.push_back(std::move(*one));
    }
    if (paths.empty()) return push(ch, shell::answer_message(pick.id, true, "null"));
    OJson list = OJson::array();
    for (auto& p : paths) {
      GStatBuf st;
      if (g_stat(p.c_str(), &st) != 0 || g_access(p.c_str(), R_OK) != 0) {
        std::string err = "não deu para ler " + p + ": " + platform::last_os_error_text();
        return push(ch, shell::answer_message(pick.id, false, to_json_text(Json(err))));
      }
      OJson f = OJson::object();
      f["name"] = std::filesystem::path(p).filename().string();
      gchar* guessed = g_content_type_guess(p.c_str(), nullptr, 0, nullptr);
      gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
      f["type"] = mime && std::string_view(mime) != "application/octet-stream" ? mime : "";
      g_free(mime);
      g_free(guessed);
      f["size"] = static_cast<uint64_t>(st.st_size);
      f["modified"] = static_cast<int64_t>(st.st_mtime) * 1000;
      f["url"] = std::string(kOriginSlash.substr(0, kOriginSlash.size() - 1)) + std::string(kPickedPath) + shell->offer(p);
      list.push_back(std::move(f));
    }
    push(ch, shell::answer_message(pick.id, true, to_json_text(list)));
  }).detach();
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  // Only the app's own page talks to the core; no other origin can be loaded
  // in any frame of this view (see decide_policy), and the view itself must
  // still be on the app's origin.
  if (!own_origin(webkit_web_view_get_uri(ctx->channel->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  // The message's text goes to the command as it is: its arguments are a
  // view of it, kept alive until the command is done with them.
  std::shared_ptr<char> text(jsc_value_to_string(value), g_free);
  if (!text) return;
  auto call = shell::read_call(text.get());
  if (!call) {
    if (auto pick = shell::read_pick(text.get())) choose_files(ctx, *pick);
    return;
  }
  const long long id = call->id;
  const std::string& cmd = call->cmd;
  ViewChannel* ch = ctx->channel;
  bool known = ctx->shell->dispatcher->invoke(cmd, ArgsText(text, call->args), [ch, id](bool ok, std::string json) {
    push(ch, shell::answer_message(id, ok, json));
  });
  if (!known) push(ch, shell::answer_message(id, false, to_json_text(Json(Dispatcher::not_found_text(cmd)))));
}

// ---- Navigation -------------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view u = uri ? uri : "";
      if (own_origin(uri) || u == "about:blank" || u == "about:srcdoc") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A close request for the view (WebKit only lets scripts close windows that
// scripts opened, so in practice this is test automation) closes the window
// the way its close button does.
void view_closed(WebKitWebView*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }

// The page's alert, confirm and prompt boxes are the product's own: titled
// with its name, in Portuguese, over the window (the web view's stock box is
// titled with the page's address and speaks English). A box left without an
// answer (closed, Escape) cancels.
gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer window) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "Varnotto");
  if (alert) {
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(box), "Cancelar", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "Confirmar", GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  const bool ok = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
  if (entry && ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(box);
  return TRUE;
}

// ---- Test automation (test builds only) ---------------------------------------

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) { return WEBKIT_WEB_VIEW(data); }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Varnotto");
  webkit_application_info_set_version(info, 0, 25, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

// Without a GPU render node (virtual machines, Xvfb) WebKit's DMA-BUF
// renderer draws each frame through a slow fallback: the home screen took
// 4 to 7 s to paint instead of about 1 s with the older path, and WebGL 2
// works on both. With a GPU the default stays. A value set by the user wins.
void choose_renderer() {
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  bool render_node = false;
  if (dri) {
    while (const char* name = g_dir_read_name(dri))
      if (g_str_has_prefix(name, "renderD")) render_node = true;
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

// The window's settings (a file chooser's last folder and size) go through
// dconf, which reaches its service over the session's message bus. A display
// with no bus beside it (a virtual one, a remote one) has dconf try to start
// one through dbus-launch, fail, and warn in the terminal at every change:
// there the settings are kept for this run alone. A bus or a backend the user
// names wins.
void choose_settings_store() {
  if (g_getenv("GSETTINGS_BACKEND") || g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    gchar* bus = g_build_filename(runtime, "bus", nullptr);
    const bool there = g_file_test(bus, G_FILE_TEST_EXISTS);
    g_free(bus);
    if (there) return;
  }
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
}

std::string data_root() {
  return (platform::known_folder(platform::KnownFolder::LocalAppData) / "com.ombrevale.varnotto" / "webview")
      .string();
}

}  // namespace

bool run_window(const AppConfig& config, std::string* error) {
  choose_renderer();
  choose_settings_store();
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "não foi possível abrir a tela (DISPLAY)";
    return false;
  }
  // The page is dark; the native parts it opens (drop-down lists, the
  // product's own boxes, file choosers) follow it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // Everything below lives until the process ends: closing the window ends
  // the process without tearing down running work.
  auto* shell = new Shell();
  std::string server_error;
  auto server = shell::AssetServer::start(setup_app(), &server_error);
  if (!server) {
    if (error) *error = server_error;
    return false;
  }
  // The policy names the backend the launcher really talks to (backend.json
  // at start, else the built-in one), so a configured backend's videos and
  // shared models are not blocked.
  AppConfig effective = config;
  effective.backend_origin = policy_origin(account::load_backend().url);
  if (auto site = shell::test_site_origin()) effective.site_origin = *site;
  shell->csp = content_security_policy(effective, server->origin());
  shell->bridge = shell::bridge_script(server->base());
  server.release();

  auto* dialogs = new shell::GtkDialogs();
  auto table = command_table();
  for (auto& c : shell::test_commands()) table.push_back(std::move(c));
  shell->dispatcher = new Dispatcher(std::move(table), *shell, *dialogs);
  shell->dialogs = dialogs;

  const std::string root = data_root();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (root + "/data").c_str(), "base-cache-directory", (root + "/cache").c_str(), nullptr);
  WebKitWebContext* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  webkit_web_context_register_uri_scheme(web, kScheme, serve_embedded, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(shell->bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler(content, "vrn");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_enable_media(settings, TRUE);

  const bool automation = shell::automation_enabled();
  if (automation) webkit_web_context_set_automation_allowed(web, TRUE);
  // Under the page tests the page's console lines (uncaught errors among
  // them) go to the program's output, which the tests keep when they fail.
  if (automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                                   content, "settings", settings, "is-controlled-by-automation",
                                                   automation ? TRUE : FALSE, nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  if (automation) g_signal_connect(web, "automation-started", G_CALLBACK(automation_started), view);

  auto* channel = new ViewChannel();
  channel->view = view;
  shell->add(channel);
  auto* vctx = new ViewContext{shell, channel};
  g_signal_connect(content, "script-message-received::vrn", G_CALLBACK(on_message), vctx);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);

  const auto& w = config.window;
  GdkRGBA bg{w.background[0] / 255.0, w.background[1] / 255.0, w.background[2] / 255.0, w.background[3] / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  // Dropped files do nothing: the view neither navigates to them nor hands
  // them to the page.
  gtk_drag_dest_unset(view_widget);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_widget_set_name(window, w.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry geom{};
  geom.min_width = w.min_width;
  geom.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geom, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  dialogs->set_parent(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(view_closed), window);
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), window);

  webkit_web_view_load_uri(view, (std::string(kOriginSlash) + w.page).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(view_widget);

  gtk_main();
  return true;
}

}  // namespace vrn
