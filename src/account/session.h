#pragma once
// The signed-in user, kept sealed in session.bin in the data directory. The
// file is the only copy: every operation reads it afresh.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vrn::account {

namespace fs = std::filesystem;

struct Session {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_at = 0;  // whole seconds since 1970-01-01 UTC
  std::string email;
  std::string user_id;
};

// data directory / "session.bin"
fs::path session_path();
// None means signed out: missing, unreadable, not sealed for this user, or
// not a valid record. Never reports; the file stays as it is.
std::optional<Session> load_session(const fs::path& path);
// Seals and writes the session through a sibling file and a rename, so a
// reader never sees half a file. Error: "não foi possível proteger a sessão"
// or the system's text.
std::optional<std::string> save_session(const fs::path& path, const Session& s);
// Deletes the file; every failure ignored.
void remove_session_file(const fs::path& path);
// From a token reply of the authentication service; none without string
// access and refresh tokens.
std::optional<Session> session_from_auth_response(const nlohmann::ordered_json& reply);
std::optional<Session> session_from_auth_response(const nlohmann::json& reply);
// The compact JSON that is sealed into the file, members in record order.
std::string session_json(const Session& s);

// Whole seconds since 1970-01-01 UTC; 0 before that.
uint64_t unix_now();
// Replaces the clock (tests); an empty function restores the system clock.
void set_clock_for_testing(std::function<uint64_t()> clock);

}  // namespace vrn::account
