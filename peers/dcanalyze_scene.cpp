/*
 * Builds, stores and applies a table of labelled scene vectors. The built-in table gives each
 * label a hand-set prototype and a vector computed from its name alone, so nothing has to be
 * loaded to obtain it. Encoding and decoding carry a table through a byte string, and both must
 * agree on field order and widths. Scoring compares a frame's features with the prototypes and
 * blends the label vectors into 512 signed bytes, while the JSON form lists the same label
 * vectors. No function here keeps state between calls.
 */
#include "dcanalyze_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dca {

namespace {

// A built-in row without its vector, which is derived from the name when the table is built.
struct Proto {
  int table;
  const char* name;
  std::array<float, kSceneFeatures> f;
};

// Features: mean R, G, B, luma, saturation; shares of green, blue, skin,
// warm and grey pixels; edge density, centre weight of the edges, contrast,
// share of vertical edges, dark and bright shares (all 0..1).
const Proto kProtos[] = {
    {0, "PESSOAS", {.60f, .45f, .40f, .50f, .35f, .02f, .05f, .35f, .30f, .20f, .35f, .65f, .35f, .30f, .10f, .05f}},
    {0, "ANIMAIS", {.50f, .42f, .30f, .42f, .40f, .20f, .05f, .15f, .35f, .15f, .60f, .60f, .30f, .25f, .10f, .03f}},
    {0, "NATUREZA", {.35f, .50f, .40f, .45f, .45f, .50f, .25f, .02f, .05f, .10f, .55f, .50f, .30f, .20f, .10f, .05f}},
    {0, "CARRO", {.45f, .45f, .47f, .45f, .20f, .05f, .10f, .05f, .10f, .55f, .45f, .60f, .40f, .25f, .15f, .10f}},
    {0, "CASA", {.55f, .50f, .45f, .52f, .20f, .08f, .08f, .10f, .20f, .45f, .40f, .50f, .30f, .45f, .08f, .08f}},
    {0, "CIDADE", {.45f, .47f, .50f, .47f, .18f, .05f, .20f, .03f, .08f, .60f, .75f, .50f, .35f, .50f, .12f, .08f}},
    {0, "COMIDA", {.65f, .45f, .30f, .50f, .55f, .10f, .02f, .20f, .50f, .10f, .45f, .75f, .30f, .20f, .05f, .08f}},
    {0, "OBJETO", {.50f, .50f, .50f, .55f, .20f, .03f, .05f, .05f, .10f, .55f, .20f, .85f, .25f, .30f, .05f, .10f}},
    {0, "LOJA", {.60f, .55f, .55f, .60f, .45f, .10f, .15f, .10f, .25f, .30f, .80f, .50f, .40f, .40f, .05f, .20f}},
    {0, "EVENTO", {.40f, .30f, .45f, .25f, .55f, .05f, .20f, .10f, .25f, .20f, .50f, .50f, .45f, .30f, .55f, .08f}},
    {0, "ARTE", {.55f, .45f, .55f, .50f, .75f, .20f, .25f, .05f, .30f, .05f, .70f, .55f, .45f, .30f, .10f, .10f}},
    {1, "CÂMERA FECHADA", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, .25f, .70f, .30f, 0, 0, 0}},
    {1, "PLANO MÉDIO", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, .45f, .55f, .35f, 0, 0, 0}},
    {1, "CÂMERA ABERTA", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, .70f, .45f, .35f, 0, 0, 0}},
};

// Framing reads only how much detail there is and where (features 10-12).
bool feature_used(int table, int k) { return table == 0 || (k >= 10 && k <= 12); }

// Moves the caller's state on by a fixed step, then scrambles a copy of it, so successive calls
// give different values from one seed. Unsigned wraparound is part of the arithmetic.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The name's bytes are folded into a seed, the seed drives normal draws, and the result is scaled
// to length 1. The same name therefore yields the same vector, and changing even one byte of a
// name, accents included, gives an unrelated direction.
std::vector<float> label_vector(const std::string& name) {
  uint64_t s = 1469598103934665603ULL;
  for (unsigned char c : name) s = (s ^ c) * 1099511628211ULL;
  std::vector<double> v(kSceneDims);
  for (int i = 0; i < kSceneDims; i += 2) {
    // Box-Muller over two uniform draws.
    double u1 = (double(splitmix(s) >> 11) + 1.0) / 9007199254740993.0;
    double u2 = double(splitmix(s) >> 11) / 9007199254740992.0;
    // u1 starts at 1/2^53 rather than 0, which keeps the logarithm finite.
    double r = std::sqrt(-2 * std::log(u1));
    v[i] = r * std::cos(2 * M_PI * u2);
    if (i + 1 < kSceneDims) v[i + 1] = r * std::sin(2 * M_PI * u2);
  }
  double len = 0;
  for (double x : v) len += x * x;
  len = std::sqrt(len);
  std::vector<float> out(kSceneDims);
  for (int i = 0; i < kSceneDims; ++i) out[i] = float(v[i] / len);
  return out;
}

// Shifting puts the low byte first whatever the host's byte order: 512 is written as 00 02 00 00.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
void put_f32(std::string& s, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put_u32(s, v);
}

}  // namespace

SceneTable builtin_scene_table() {
  SceneTable t;
  for (const auto& p : kProtos) t.labels.push_back({p.table, p.name, p.f, label_vector(p.name)});
  return t;
}

std::string encode_scene_table(const SceneTable& t) {
  std::string s = "DCSCENE1";
  put_u32(s, kSceneDims);
  put_u32(s, kSceneFeatures);
  put_u32(s, uint32_t(t.labels.size()));
  for (const auto& l : t.labels) {
    s += char(l.table);
    s += char(l.name.size());
    s += l.name;
    for (float f : l.proto) put_f32(s, f);
    for (float f : l.vec) put_f32(s, f);
  }
  return s;
}

std::optional<SceneTable> decode_scene_table(const std::string& b) {
  size_t pos = 0;
  auto need = [&](size_t n) { return pos + n <= b.size(); };
  // Neither reader checks bounds, so need() must have covered the bytes before each call.
  auto u32 = [&]() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[pos + i])) << (8 * i);
    pos += 4;
    return v;
  };
  auto f32 = [&]() {
    uint32_t v = u32();
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  };
  // 20 bytes are the 8-byte mark plus three 4-byte numbers.
  if (!need(20) || b.compare(0, 8, "DCSCENE1") != 0) return std::nullopt;
  pos = 8;
  if (u32() != kSceneDims || u32() != kSceneFeatures) return std::nullopt;
  uint32_t count = u32();
  SceneTable t;
  // Nothing is reserved from count, so an overstated one simply runs out of bytes and fails at
  // need().
  for (uint32_t i = 0; i < count; ++i) {
    if (!need(2)) return std::nullopt;
    SceneLabel l;
    l.table = uint8_t(b[pos++]);
    size_t len = uint8_t(b[pos++]);
    // One check covers the whole rest of the label: the name plus 4 * (16 + 512) = 2112 bytes of
    // floats. Tables above 1 are refused because the loops below visit only 0 and 1.
    if (l.table > 1 || !need(len + 4 * (kSceneFeatures + kSceneDims))) return std::nullopt;
    l.name = b.substr(pos, len);
    pos += len;
    for (auto& f : l.proto) f = f32();
    l.vec.resize(kSceneDims);
    for (auto& f : l.vec) f = f32();
    t.labels.push_back(std::move(l));
  }
  // Leftover bytes mean that the count and the contents disagree, so the table is refused.
  if (pos != b.size()) return std::nullopt;
  return t;
}

// Runs a softmax over each table separately, so content and framing each add weights that sum to
// 1, however many labels they hold.
std::vector<int8_t> scene_vector(const SceneTable& t, const std::array<float, kSceneFeatures>& feat) {
  std::vector<double> mix(kSceneDims, 0.0);
  for (int table = 0; table < 2; ++table) {
    std::vector<double> w;
    std::vector<const SceneLabel*> ls;
    for (const auto& l : t.labels) {
      if (l.table != table) continue;
      double d2 = 0;
      int used = 0;
      for (int k = 0; k < kSceneFeatures; ++k)
        if (feature_used(table, k)) {
          d2 += (feat[k] - l.proto[k]) * (feat[k] - l.proto[k]);
          ++used;
        }
      // Averaging over the features used puts 16-feature and 3-feature distances on one scale.
      // Each extra 0.004 of mean squared distance divides a label's weight by e: means of 0.002
      // and 0.006 give shares of about 0.73 and 0.27.
      w.push_back(-d2 / std::max(1, used) / 0.004);
      ls.push_back(&l);
    }
    if (w.empty()) continue;
    double top = *std::max_element(w.begin(), w.end()), sum = 0;
    // Subtracting the top score makes the nearest label's weight exactly 1, so the sum cannot
    // underflow to 0 when every prototype is far away.
    for (auto& x : w) sum += (x = std::exp(x - top));
    for (size_t i = 0; i < ls.size(); ++i)
      for (int d = 0; d < kSceneDims; ++d) mix[d] += w[i] / sum * ls[i]->vec[d];
  }
  double peak = 0;
  for (double x : mix) peak = std::max(peak, std::fabs(x));
  std::vector<int8_t> out(kSceneDims, 0);
  // An empty table leaves the mix at zero, and returning here avoids dividing by that peak.
  if (peak <= 0) return out;
  // With a peak of 0.2, a component of -0.05 becomes -31.75 and is stored as -32.
  for (int d = 0; d < kSceneDims; ++d) out[d] = int8_t(std::lround(mix[d] / peak * 127));
  return out;
}

std::string scene_table_json(const SceneTable& t) {
  std::string out = "{";
  for (int table = 0; table < 2; ++table) {
    // Both keys are written even when a table has no labels, which leaves an empty object.
    out += table == 0 ? "\"content\":{" : ",\"framing\":{";
    bool first = true;
    for (const auto& l : t.labels) {
      if (l.table != table) continue;
      out += first ? "" : ",";
      first = false;
      out += "\"" + l.name + "\":[";
      for (int d = 0; d < kSceneDims; ++d) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.5f", double(l.vec[d]));
        // Trailing zeros add nothing; "-0" reads as 0.
        std::string s = buf;
        while (s.size() > 1 && s.back() == '0') s.pop_back();
        // The point stops the zero stripping, so whole digits survive: 0.12000 becomes 0.12, and
        // 1.00000 becomes 1.
        if (s.back() == '.') s.pop_back();
        if (s == "-0") s = "0";
        out += (d ? "," : "") + s;
      }
      out += "]";
    }
    out += "}";
  }
  return out + "}";
}

}  // namespace dca
