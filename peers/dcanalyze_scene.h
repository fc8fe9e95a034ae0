#pragma once
// The analyser stand-in's scene table (its scene.bin): for each content and
// framing label a prototype of the frame features that suggest it and a
// 512-wide unit vector that stands for the label's text embedding. A frame's
// scene vector is the mix of the label vectors weighted by how near its
// features lie to each prototype, so the page's dot products with the same
// label vectors name what the frame resembles.
//
// File layout (little endian): "DCSCENE1", u32 dims (512), u32 features (16),
// u32 label count, then per label: u8 table (0 content, 1 framing), u8 name
// length, the UTF-8 name, float32[features] prototype, float32[dims] vector.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dca {

inline constexpr int kSceneDims = 512;
inline constexpr int kSceneFeatures = 16;

struct SceneLabel {
  int table = 0;  // 0 content, 1 framing
  std::string name;
  std::array<float, kSceneFeatures> proto{};
  std::vector<float> vec;  // kSceneDims, unit length
};

struct SceneTable {
  std::vector<SceneLabel> labels;
};

// The table this analyser ships.
SceneTable builtin_scene_table();
std::string encode_scene_table(const SceneTable& t);
std::optional<SceneTable> decode_scene_table(const std::string& bytes);

// 512 signed bytes for a frame's features (largest component at ±127).
std::vector<int8_t> scene_vector(const SceneTable& t, const std::array<float, kSceneFeatures>& features);

// {"content":{label:[...]},"framing":{...}}, numbers with at most 5 decimals.
std::string scene_table_json(const SceneTable& t);

}  // namespace dca
