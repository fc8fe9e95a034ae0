/*
 * Keeps the signed-in session on disk and converts it between the service's reply, the Session
 * struct and a sealed file. Saving runs session_json, platform::protect_data and an atomic write;
 * loading undoes these steps and gives nothing as soon as one fails. No session is cached in
 * memory, so each load sees what the last save or removal left. The only shared memory is the test
 * clock, guarded by clock_mu.
 */
#include "account/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "account/text.h"
#include "main/helpers.h"
#include "platform/platform.h"
#include "platform/protect.h"

namespace vrn::account {
namespace {

std::mutex clock_mu;
std::function<uint64_t()> test_clock;

// A missing path makes at() throw, and both that and a value of another type end as an empty
// string, so absent user details do not reject a sign-in.
template <class J>
std::string string_at(const J& reply, const char* pointer) {
  try {
    const auto& v = reply.at(typename J::json_pointer(pointer));
    if (v.is_string()) return v.template get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

// A template because replies come as ordered_json or as plain json. Both tokens are required;
// everything else has a fallback.
template <class J>
std::optional<Session> from_auth(const J& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto at = reply.find("access_token");
  auto rt = reply.find("refresh_token");
  if (at == reply.end() || !at->is_string() || rt == reply.end() || !rt->is_string()) return std::nullopt;
  Session s;
  s.access_token = at->template get<std::string>();
  s.refresh_token = rt->template get<std::string>();
  uint64_t now = unix_now();
  uint64_t lifetime = 3600;
  auto ei = reply.find("expires_in");
  // A missing, negative or textual expires_in keeps the default of 3600 seconds.
  if (ei != reply.end() && ei->is_number_unsigned()) lifetime = ei->template get<uint64_t>();
  s.email = string_at(reply, "/user/email");
  s.user_id = string_at(reply, "/user/id");
  // Stored as a point in time, so it still holds after a restart: 1000 plus 3600 gives 4600.
  s.expires_at = now + lifetime;
  return s;
}

bool text_field(const nlohmann::ordered_json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

uint64_t unix_now() {
  {
    std::lock_guard lock(clock_mu);
    // The clock runs with clock_mu held, so it must not call unix_now or set_clock_for_testing
    // itself.
    if (test_clock) return test_clock();
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

void set_clock_for_testing(std::function<uint64_t()> clock) {
  std::lock_guard lock(clock_mu);
  test_clock = std::move(clock);
}

fs::path session_path() { return data_dir() / "session.bin"; }

// These key names must match the ones load_session looks for.
std::string session_json(const Session& s) {
  nlohmann::ordered_json j;
  j["access_token"] = s.access_token;
  j["refresh_token"] = s.refresh_token;
  j["expires_at"] = s.expires_at;
  j["email"] = s.email;
  j["user_id"] = s.user_id;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Session> load_session(const fs::path& path) {
  auto sealed = read_file(path);
  if (!sealed) return std::nullopt;
  auto plain = platform::unprotect_data(*sealed);
  if (!plain) return std::nullopt;
  auto v = parse_record(*plain, {"access_token", "refresh_token", "expires_at", "email", "user_id"});
  if (!v) return std::nullopt;
  // These point into v, which must stay alive and unchanged until the fields are copied.
  const nlohmann::ordered_json *at, *rt, *ex, *em, *id;
  if (v->is_array()) {
    if (v->size() != 5) return std::nullopt;
    at = &(*v)[0], rt = &(*v)[1], ex = &(*v)[2], em = &(*v)[3], id = &(*v)[4];
  } else if (v->is_object()) {
    for (auto k : {"access_token", "refresh_token", "expires_at", "email", "user_id"})
      if (!v->contains(k)) return std::nullopt;
    at = &v->at("access_token"), rt = &v->at("refresh_token"), ex = &v->at("expires_at");
    em = &v->at("email"), id = &v->at("user_id");
  } else {
    return std::nullopt;
  }
  Session s;
  // One field of the wrong type rejects the whole session; a partly filled one is never returned.
  if (!text_field(*at, s.access_token) || !text_field(*rt, s.refresh_token) || !text_field(*em, s.email) ||
      !text_field(*id, s.user_id) || !ex->is_number_unsigned())
    return std::nullopt;
  s.expires_at = ex->get<uint64_t>();
  return s;
}

std::optional<std::string> save_session(const fs::path& path, const Session& s) {
  auto sealed = platform::protect_data(session_json(s));
  // Returning here leaves an earlier file untouched and keeps unsealed tokens off the disk.
  if (!sealed) return std::string("não foi possível proteger a sessão");
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return write_file_atomic(path, *sealed, 0600);  // only this user may read it
}

// The error code overload does not throw, and removing a file that is already gone is no error, so
// repeated sign-outs are fine.
void remove_session_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<Session> session_from_auth_response(const nlohmann::ordered_json& reply) { return from_auth(reply); }
std::optional<Session> session_from_auth_response(const nlohmann::json& reply) { return from_auth(reply); }

}  // namespace vrn::account
