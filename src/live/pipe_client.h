#pragma once
// The launcher's side of the Zeze Rera pipe: finding the After Effects
// instance the user works in, connecting to its pipe, and one
// request-and-reply exchange in the LLEND framing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "live/kv.h"

namespace vrn::live {

inline constexpr std::string_view kTerminator{"\x1FLLEND\x1F", 7};
inline constexpr size_t kMaxReply = 4194304;
inline constexpr size_t kReadPiece = 65536;

inline constexpr const char* kNoInstanceText =
    "abra o After Effects (com o Zeze Rera instalado) para usar esta função";

struct MainInstance {
  uint32_t pid = 0;
  std::string project;
};

// The last running main instance of the "instances" folder. Error: the text
// asking the user to open After Effects.
std::optional<MainInstance> find_main_ae_instance(std::string* error);

// The byte stream a connection talks over.
class LiveStream {
 public:
  virtual ~LiveStream() = default;
  virtual std::optional<std::string> write_all(std::string_view bytes) = 0;
  virtual std::optional<size_t> read_some(char* buf, size_t n, std::string* error) = 0;
};

struct LiveConnection {
  std::unique_ptr<LiveStream> stream;
  uint64_t counter = 0;
};

std::string live_pipe_name(uint32_t pid);
// Retries a busy pipe every 50 ms for 3 s. The serving process must be `pid`.
std::optional<LiveConnection> live_pipe_connect(uint32_t pid, std::string* error);
// All bytes received, terminator included.
std::optional<std::string> live_read_reply(LiveConnection& conn, std::string* error);
// Adds v, req, client, client_pid and timeout_ms over the caller's fields.
std::optional<KvMap> live_request(LiveConnection& conn, KvMap fields, uint64_t timeout_ms, std::string* error);

}  // namespace vrn::live
