#pragma once
// The application's compiled-in configuration: identity, the one window,
// the page's content-security policy and the self-updater's settings.
#include <string>
#include <string_view>
#include <vector>

namespace vrn {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Varnotto";
  int width = 1120;
  int height = 720;
  int min_width = 640;
  int min_height = 600;
  // Opaque #0B0C10, shown until the page paints.
  unsigned char background[4] = {11, 12, 16, 255};
  bool resizable = true;
  bool centered = true;
  bool zoom_hotkeys = false;
  bool file_drop_to_page = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order
  std::string pubkey;                  // base64 of the minisign public key file
  std::string install_mode = "passive";
};

struct AppConfig {
  std::string product_name = "Varnotto";
  std::string version = "0.25.1";
  std::string identifier = "com.ombrevale.varnotto";
  std::string maker = "Ombrevale";
  std::string description = "Varnotto — launcher dos produtos Ombrevale";
  WindowConfig window;
  UpdaterSettings updater;
  std::string site_origin;
  std::string backend_origin;
};

// scheme://host[:port] of an address, as the policy names origins.
std::string policy_origin(std::string_view url);

// Built once at start-up; nothing changes it afterwards.
AppConfig generated_context();

// The page's policy. The asset protocol's HTTP form is where the web view
// reaches local files; it is only known once that server listens.
std::string content_security_policy(const AppConfig& config,
                                    std::string_view asset_http_origin = "http://asset.localhost");

}  // namespace vrn
