#pragma once
// The light studio's guarded proxies to the hosted backend. The page never
// holds the tokens or the public key: these add them, and they reach only the
// studio's own tables and procedures (names beginning "ol_") and, for writes,
// only the user's own folder of the "orlumen" bucket.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "account/backend.h"
#include "account/http.h"

namespace vrn::studio {

using account::Backend;
using account::OJson;
namespace fs = std::filesystem;

// The value both proxies reject with. `code` is absent only for the two
// failures that happen before a proxy's body runs (no backend settings, data
// that is not base64).
struct ProxyError {
  uint16_t status = 0;
  std::optional<std::string> code;
  std::string message;
  OJson to_json() const;  // {status, code, message} in that order
};
using ProxyResult = account::Expected<OJson, ProxyError>;

// "<uid>/<videos|models>/<file>" with the rules of the bucket's paths.
bool valid_storage_path(const std::string& path);
// The REST path rule: an "ol_" resource (after an optional "rpc/"), no "#"
// in the query, no ".." anywhere, and nothing that could break the request
// line (spaces, control and non-ASCII characters).
bool valid_rest_path(const std::string& path);
// True when a header value holds a control character.
bool has_control(const std::string& value);

ProxyResult rest(const Backend& backend, const fs::path& session_path, const std::string& method,
                 const std::string& path, const std::optional<std::string>& body_json,
                 const std::optional<std::string>& prefer);

// `data` is already decoded (none when the page sent null); an upload sends
// it as it is, without a copy.
ProxyResult storage(const Backend& backend, const fs::path& session_path, const std::string& op,
                    const std::string& path, std::optional<std::string> data,
                    const std::optional<std::string>& content_type);

// One exchange that follows redirects only within the origin of the request's
// address, so the credentials it carries go nowhere else. Error: the
// transport's description (or the refused redirect).
account::Expected<account::HttpResponse, std::string> send_same_origin(account::HttpRequest req);

// scheme://host[:port] of an address, lower case, default ports dropped; ""
// when it has none.
std::string origin_of(const std::string& url);

}  // namespace vrn::studio
