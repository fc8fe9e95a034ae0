/*
 * Decodes strict base64 in one pass over text that may arrive cut anywhere. base64_decode_to
 * refuses a wrong length, passes each piece to a Decoder's feed and then calls finish once. feed
 * decodes all groups before the last and sets the last aside, because only there may "=" stand;
 * finish applies the padding rules to it. Decoded bytes gather in one buffer that flush hands to
 * the sink, and without a sink the same checks run with nothing written. An error text travels
 * back up unchanged and ends the work.
 */
#include "studio/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vrn::studio {

namespace {
// Maps a byte to its 6-bit value, or -1 outside the alphabet. "=" is -1 too, which is how padding
// before the last group gets refused as a bad character.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();
constexpr size_t kOutChunk = size_t(1) << 20;

std::string bad_char(size_t position) {
  return "base64 inválido: caractere não permitido na posição " + std::to_string(position);
}

// Decodes a text of known length that arrives in pieces. Every group of four
// but the last is plain; the last one carries the padding rules.
class Decoder {
 public:
  // total must be a nonzero multiple of 4, or last_ would wrap or fall inside a group. The 3 spare
  // bytes let a group be written whole while len_ is still just under kOutChunk.
  Decoder(size_t total, const ByteSink* out) : last_(total - 4), out_(out) {
    if (out_) buf_.reset(new char[kOutChunk + 3]);
  }

  std::optional<std::string> feed(std::string_view piece) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    size_t i = 0;
    while (i < piece.size()) {
      // Whole groups are read in place only when no partial group is held. For 12 characters in
      // two pieces of 6, last_ is 8: the first piece decodes one group and holds 2 bytes, the
      // second completes the group at 4, and its last 4 bytes go to final_.
      if (held_ == 0 && consumed_ < last_) {
        const size_t groups = std::min((piece.size() - i) / 4, (last_ - consumed_) / 4);
        if (groups) {
          if (auto e = out_ ? groups_at<true>(p + i, groups, consumed_) : groups_at<false>(p + i, groups, consumed_))
            return e;
          i += groups * 4;
          consumed_ += groups * 4;
          continue;
        }
      }
      held_bytes_[held_++] = p[i++];
      ++consumed_;
      if (held_ < 4) continue;
      held_ = 0;
      const size_t at = consumed_ - 4;
      if (at == last_) {
        std::memcpy(final_, held_bytes_, 4);
      } else if (auto e = out_ ? groups_at<true>(held_bytes_, 1, at) : groups_at<false>(held_bytes_, 1, at)) {
        return e;
      }
    }
    return std::nullopt;
  }

  // Valid only after feed has taken the whole text, since final_ is filled by its last four
  // characters. An "=" in any other place, as in "AB=C" or "A=B=", is not counted as padding and
  // fails the table lookup.
  std::optional<std::string> finish() {
    const unsigned char* g = final_;
    const size_t pad = g[3] == '=' ? (g[2] == '=' ? 2 : 1) : 0;
    if (pad == 0) {
      if (auto e = out_ ? groups_at<true>(g, 1, last_) : groups_at<false>(g, 1, last_)) return e;
      return flush();
    }
    int v[3] = {0, 0, 0};
    for (size_t k = 0; k < 4 - pad; ++k) {
      v[k] = kTable[g[k]];
      if (v[k] < 0) return bad_char(last_ + k + 1);
    }
    if (pad == 2) {
      // Two characters carry 12 bits for one byte, so the low 4 must be clear: "TQ==" gives 19 and
      // 16, hence byte 77, while "TR==" ends in 17 and is refused.
      if (v[1] & 0x0F) return "base64 inválido: preenchimento fora do padrão";
      if (out_) buf_[len_++] = static_cast<char>((v[0] << 2) | (v[1] >> 4));
    } else {
      if (v[2] & 0x03) return "base64 inválido: preenchimento fora do padrão";
      if (out_) {
        buf_[len_++] = static_cast<char>((v[0] << 2) | (v[1] >> 4));
        buf_[len_++] = static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
      }
    }
    return flush();
  }

 private:
  template <bool Write>
  std::optional<std::string> groups_at(const unsigned char* in, size_t groups, size_t at) {
    for (size_t k = 0; k < groups; ++k, in += 4) {
      const int a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
      // A single -1 makes the OR negative, so one test covers four characters; the slow search for
      // which one runs only on failure.
      if ((a | b | c | d) < 0) {
        size_t bad = 0;
        while (kTable[in[bad]] >= 0) ++bad;
        return bad_char(at + k * 4 + bad + 1);
      }
      if constexpr (Write) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        char* o = buf_.get() + len_;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        len_ += 3;
        if (len_ >= kOutChunk)
          if (auto e = flush()) return e;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> flush() {
    if (!out_ || len_ == 0) return std::nullopt;
    auto e = (*out_)(std::string_view(buf_.get(), len_));
    // Reset even when the sink failed, so the same bytes are never handed out twice.
    len_ = 0;
    return e;
  }

  const size_t last_;  // where the last group starts
  const ByteSink* out_;
  size_t consumed_ = 0;
  unsigned char held_bytes_[4] = {0, 0, 0, 0};
  size_t held_ = 0;
  unsigned char final_[4] = {0, 0, 0, 0};
  std::unique_ptr<char[]> buf_;  // decoded bytes not yet handed out
  size_t len_ = 0;
};

}  // namespace

std::optional<std::string> base64_decode_to(const TextArg& text, const ByteSink* out) {
  const size_t total = text.size();
  if (total % 4 != 0) return "base64 inválido: o tamanho não é múltiplo de 4";
  if (total == 0) return std::nullopt;
  Decoder d(total, out);
  std::optional<std::string> err;
  text.pieces([&](std::string_view piece) {
    // Once err is set, later pieces are ignored and the first error is the one reported.
    if (!err) err = d.feed(piece);
  });
  if (err) return err;
  return d.finish();
}

std::optional<std::string> base64_decode(const TextArg& text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  ByteSink append = [&](std::string_view bytes) -> std::optional<std::string> {
    out.append(bytes);
    return std::nullopt;
  };
  auto err = base64_decode_to(text, &append);
  // Bytes decoded before the fault are dropped, so a caller never sees a partial result.
  if (err) out.clear();
  return err;
}

std::optional<std::string> base64_decode(std::string_view text, std::string& out) {
  return base64_decode(TextArg::plain(text), out);
}

}  // namespace vrn::studio
