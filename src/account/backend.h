#pragma once
// Where the hosted backend lives: its base address and public client key,
// from backend.json in the data directory or else the build's default.
#include <string>

namespace vrn::account {

struct Backend {
  std::string url;       // no trailing "/"
  std::string anon_key;  // sent as apikey on every request
};

// Reads backend.json afresh on every call (an edited file applies to the next
// command); any problem with the file silently gives the built-in default.
Backend load_backend();
// The guard at the head of every command that talks to the backend. Never
// fails: there is always a backend.
Backend require_backend();
// Drops every trailing "/" of the url.
Backend trim_backend_url(Backend b);

}  // namespace vrn::account
