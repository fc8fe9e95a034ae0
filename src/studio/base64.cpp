#include "studio/base64.h"

#include <array>
#include <cstdint>

namespace vrn::studio {

namespace {
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

std::optional<std::string> base64_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return "base64 inválido: o tamanho não é múltiplo de 4";
  if (text.empty()) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t body = text.size() - pad;
  out.resize(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  size_t i = 0;
  // Whole groups of four, the last one left for the padding rules.
  const size_t full = pad ? text.size() - 4 : text.size();
  for (; i < full; i += 4) {
    int a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    if ((a | b | c | d) < 0) {
      size_t at = i;
      while (kTable[in[at]] >= 0) ++at;
      return "base64 inválido: caractere não permitido na posição " + std::to_string(at + 1);
    }
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  if (pad) {
    int v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 - pad; ++k) {
      v[k] = kTable[in[i + k]];
      if (v[k] < 0) return "base64 inválido: caractere não permitido na posição " + std::to_string(i + k + 1);
    }
    if (pad == 2) {
      if (v[1] & 0x0F) return "base64 inválido: preenchimento fora do padrão";
      *o++ = static_cast<char>((v[0] << 2) | (v[1] >> 4));
    } else {
      if (v[2] & 0x03) return "base64 inválido: preenchimento fora do padrão";
      *o++ = static_cast<char>((v[0] << 2) | (v[1] >> 4));
      *o++ = static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
    }
  }
  (void)body;
  return std::nullopt;
}

}  // namespace vrn::studio
