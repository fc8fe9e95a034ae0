#include "main/app_config.h"

#include "main/build_settings.h"

namespace vrn {

// Origins are compared by the web view as scheme://host[:port]; a setting
// written with a path or trailing slash is cut back to that.
std::string policy_origin(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

AppConfig generated_context() {
  AppConfig c;
  c.updater.endpoints = {build::kUpdateEndpoint1, build::kUpdateEndpoint2};
  c.updater.pubkey = build::kUpdatePubkey;
  c.site_origin = policy_origin(build::kSiteOrigin);
  c.backend_origin = policy_origin(build::kBackendOrigin);
  return c;
}

std::string content_security_policy(const AppConfig& c, std::string_view asset_http_origin) {
  const std::string asset(asset_http_origin);
  return "default-src 'self'; "
         "connect-src 'self' ipc: http://ipc.localhost " + c.site_origin + " " + c.backend_origin + " blob:; "
         "img-src 'self' data: blob: asset: " + asset + " " + c.site_origin + "; "
         "media-src 'self' blob: asset: " + asset + " " + c.backend_origin + "; "
         "style-src 'self' 'unsafe-inline'; "
         "script-src 'self'";
}

}  // namespace vrn
