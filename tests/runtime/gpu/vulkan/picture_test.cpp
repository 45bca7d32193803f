// Picture instruments over synthetic frames: the PPM bytes, the frame-statistics figures
// against a plain model, and the content class.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/picture_internal.h"

namespace {
using namespace picture;

std::vector<uint8_t> Rgba(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));  // little-endian RGBA
  return out;
}

TEST(Picture, PpmBytes) {
  // 2 x 1: red then (1, 2, 3); alpha is dropped.
  const std::vector<uint8_t> px = Rgba({0x800000FFu, 0x00030201u});
  const std::vector<uint8_t> got = EncodePpm(px.data(), 2, 1);
  std::vector<uint8_t> want = {'P', '6', '\n', '2', ' ', '1', '\n', '2', '5', '5', '\n'};
  for (uint8_t b : {0xFF, 0x00, 0x00, 0x01, 0x02, 0x03}) want.push_back(b);
  EXPECT_EQ(got, want);
}

TEST(Picture, FiguresAgreeWithAPlainModel) {
  std::vector<uint8_t> px;
  for (uint32_t i = 0; i < 64 * 48; ++i) {
    const uint32_t r = (i * 7) & 0xFF, g = (i / 64) * 5 & 0xFF, b = i % 3 == 0 ? 0 : 200;
    const bool black = i % 11 == 0;
    px.push_back(black ? 0 : uint8_t(r));
    px.push_back(black ? 0 : uint8_t(g));
    px.push_back(black ? 0 : uint8_t(b));
    px.push_back(0xFF);
  }
  // The model: per pixel, by the formulas.
  std::set<uint32_t> colours;
  uint64_t hash = 0xCBF29CE484222325ull, lit = 0;
  double luma = 0;
  for (size_t i = 0; i < px.size(); i += 4) {
    const uint32_t v = uint32_t(px[i]) << 16 | uint32_t(px[i + 1]) << 8 | px[i + 2];
    colours.insert(v);
    hash ^= v;
    hash *= 0x100000001B3ull;
    lit += v != 0;
    luma += (54 * px[i] + 183 * px[i + 1] + 19 * px[i + 2]) >> 8;
  }
  std::vector<uint64_t> bits;
  const Figures f = Measure(px.data(), px.size(), bits);
  EXPECT_EQ(f.distinct, colours.size());
  EXPECT_EQ(f.hash, hash);
  EXPECT_DOUBLE_EQ(f.coveragePct, double(lit) * 100.0 / (64 * 48));
  EXPECT_DOUBLE_EQ(f.meanLuma, luma / (64 * 48));
  // The bit set is cleared for every image: a second, one-colour image counts one.
  const std::vector<uint8_t> one = Rgba({0xFF112233u, 0xFF112233u});
  EXPECT_EQ(Measure(one.data(), one.size(), bits).distinct, 1u);
  // Fewer than 4 bytes: coverage and luma 0.
  const Figures none = Measure(one.data(), 3, bits);
  EXPECT_EQ(none.coveragePct, 0.0);
  EXPECT_EQ(none.meanLuma, 0.0);
}

TEST(Picture, ContentClass) {
  struct Case {
    std::vector<uint8_t> px;
    Content want;
  } cases[] = {
      {Rgba({0xFF000000u, 0xFF000000u, 0xFF000000u}), Content::Black},
      {Rgba({0, 0}), Content::Black},
      {Rgba({0xFF204060u, 0xFF204060u}), Content::OneColour},
      {Rgba({0xFF204060u}), Content::OneColour},  // 1 x 1 is always uniform
      {Rgba({0xFF000000u, 0xFF000001u}), Content::Content},
      {Rgba({0xFF000000u, 0x00000000u}), Content::Content},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.px.data(), c.px.size() / 4), c.want);
}
}  // namespace
