#pragma once
// Bodies of the account commands, callable without the dispatcher.
#include <optional>
#include <string>

#include "account/http.h"

namespace vrn::account {

// AccountState: server, logged_in, email, me, error (in that order).
OJson account_state();
// The signed-in e-mail, or the error text.
Expected<std::string, std::string> account_login(const Backend& backend, const std::string& email,
                                                 const std::string& password);
// One of the two confirmation sentences, or the error text.
Expected<std::string, std::string> account_signup(const Backend& backend, const std::string& email,
                                                  const std::string& password);
// None on success, else the error text.
std::optional<std::string> account_recover(const Backend& backend, const std::string& email);
void account_logout(const Backend& backend);

}  // namespace vrn::account
