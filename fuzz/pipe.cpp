// The pipe's LLEND framing as the launcher reads a reply: bytes arrive in
// pieces of any size, and the reply ends only where a piece ends with the
// terminator. The first input byte picks the piece sizes (and, with 0xFF, a
// peer that repeats its bytes without end); the rest is what the peer sends.
#include <algorithm>
#include <cstring>

#include "fuzz.h"
#include "live/pipe_client.h"
#include "live/text.h"

namespace live = vrn::live;

namespace {

class FakeStream : public live::LiveStream {
 public:
  FakeStream(std::string_view bytes, uint8_t seed) : bytes_(bytes), state_(seed + 1u), endless_(seed == 0xFF) {}
  std::optional<std::string> write_all(std::string_view b) override {
    written += b;
    return std::nullopt;
  }
  std::optional<size_t> read_some(char* buf, size_t n, std::string*) override {
    if (pos_ == bytes_.size()) {
      if (!endless_ || bytes_.empty()) return 0;
      pos_ = 0;
    }
    size_t k = 0;
    if (endless_) {
      // A flood comes in full pieces.
      if (flood_.empty())
        while (flood_.size() < live::kReadPiece + bytes_.size()) flood_.append(bytes_);
      k = std::min(n, live::kReadPiece);
      std::memcpy(buf, flood_.data() + pos_, k);
      pos_ = (pos_ + k) % bytes_.size();
    } else {
      state_ = state_ * 1103515245u + 12345u;
      k = std::min({size_t(1 + (state_ >> 8) % 64), n, bytes_.size() - pos_});
      std::memcpy(buf, bytes_.data() + pos_, k);
      pos_ += k;
    }
    // The last bytes sent, across pieces.
    tail_.append(buf + (k > live::kTerminator.size() ? k - live::kTerminator.size() : 0),
                 std::min(k, live::kTerminator.size()));
    if (tail_.size() > live::kTerminator.size()) tail_.erase(0, tail_.size() - live::kTerminator.size());
    sent += k;
    boundary_ends_with_terminator = tail_.ends_with(live::kTerminator);
    return k;
  }
  std::string written;
  size_t sent = 0;
  bool boundary_ends_with_terminator = false;

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  uint32_t state_;
  bool endless_;
  std::string flood_;  // the bytes repeated, longer than a piece
  std::string tail_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  live::LiveConnection conn;
  auto stream = std::make_unique<FakeStream>(reply, data[0]);
  FakeStream* peer = stream.get();
  conn.stream = std::move(stream);

  std::string error;
  auto got = live::live_request(conn, {{"cmd", "ping"}, {"note", "50%\r\nfeito"}}, 1000, &error);

  // The request is one key=value message and one terminator, at its end.
  std::string_view msg = peer->written;
  FUZZ_CHECK(msg.ends_with(live::kTerminator));
  msg.remove_suffix(live::kTerminator.size());
  FUZZ_CHECK(msg.find(live::kTerminator) == std::string_view::npos);
  auto fields = live::parse_kv_text(msg);
  FUZZ_CHECK(fields["cmd"] == "ping" && fields["note"] == "50%\r\nfeito" && fields["req"] == "1" && fields["v"] == "1");

  if (!got) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  // A reply ends where a piece ends with the terminator, within the size bound.
  FUZZ_CHECK(peer->boundary_ends_with_terminator);
  FUZZ_CHECK(peer->sent <= live::kMaxReply + live::kReadPiece);
  for (const auto& [k, v] : *got) FUZZ_CHECK(live::is_valid_utf8(k) && live::is_valid_utf8(v));
  return 0;
}
