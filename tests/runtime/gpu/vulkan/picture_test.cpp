// Picture instruments over synthetic frames: the PPM bytes, the frame-statistics figures
// against a plain model, and the content class.
#include <algorithm>
#include <functional>
#include <random>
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
  ColourSet bits;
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

// The figures as plainly as they are defined: per pixel, with a 2^24-bit set cleared for the
// image.
Figures Reference(const std::vector<uint8_t>& px, size_t bytes) {
  Figures fig;
  fig.hash = 0xCBF29CE484222325ull;
  const size_t pixels = bytes / 4;
  std::vector<uint64_t> bits((1u << 24) / 64, 0);
  uint64_t lit = 0, luma = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t r = px[4 * i], g = px[4 * i + 1], b = px[4 * i + 2];
    lit += (r | g | b) != 0;
    luma += (54 * r + 183 * g + 19 * b) >> 8;
    const uint32_t v = r << 16 | g << 8 | b;
    if (!(bits[v >> 6] >> (v & 63) & 1)) ++fig.distinct;
    bits[v >> 6] |= 1ull << (v & 63);
    fig.hash = (fig.hash ^ v) * 0x100000001B3ull;
  }
  if (pixels != 0) {
    fig.coveragePct = double(lit) * 100.0 / double(pixels);
    fig.meanLuma = double(luma) / double(pixels);
  }
  return fig;
}

std::vector<uint8_t> Picture(size_t pixels, const std::function<uint32_t(size_t)>& colour) {
  std::vector<uint8_t> px(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const uint32_t v = colour(i);  // R << 16 | G << 8 | B; alpha varies and must not count
    px[4 * i] = uint8_t(v >> 16);
    px[4 * i + 1] = uint8_t(v >> 8);
    px[4 * i + 2] = uint8_t(v);
    px[4 * i + 3] = uint8_t(i * 29);
  }
  return px;
}

TEST(Picture, FiguresMatchThePlainDefinitionOverManyPictures) {
  std::mt19937 rng(64);
  const size_t w = 1280, h = 720;
  // A smooth picture with noise: an even mix of new and seen colours in neighbouring words.
  auto noisy = [&](size_t i) {
    const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
    const uint32_t r = std::min<uint32_t>(255, x * 200 / 1279 + rng() % 8);
    const uint32_t g = std::min<uint32_t>(255, y * 200 / 719 + rng() % 8);
    return r << 16 | g << 8 | (((x / 3 + y / 2) & 127) + rng() % 8);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> px;
    size_t bytes;  // what Measure is given of px
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, std::vector<uint8_t> px) {
    const size_t n = px.size();
    cases.push_back({name, std::move(px), n});
  };
  add("random", Picture(w * h, [&](size_t) { return uint32_t(rng()) & 0xFFFFFF; }));
  add("one colour", Picture(w * h, [](size_t) { return 0x336699u; }));
  add("black", Picture(w * h, [](size_t) { return 0u; }));
  add("every pixel its own colour", Picture(w * h, [](size_t i) { return uint32_t(i * 17); }));
  add("smooth", Picture(w * h, [](size_t i) {
        const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
        return (x * 255 / 1279) << 16 | (y * 255 / 719) << 8 | ((x + y) & 255);
      }));
  add("smooth with noise", Picture(w * h, noisy));
  // Every word of the set made non-zero while new and seen colours alternate.
  add("every word, alternating", Picture(w * h, [](size_t i) {
        return i % 2 ? uint32_t(i / 2 % (1u << 18)) << 6 : 0x000001u;
      }));
  add("few colours", Picture(w * h, [](size_t i) { return uint32_t(i / 4096 * 37 + i % 3); }));
  // Edge sizes: no pixel, a part of one, fewer than a vector step, around the blocks.
  const std::vector<uint8_t> small = Picture(3 * 4096 + 9, noisy);
  for (size_t bytes :
       {size_t(0), size_t(3), size_t(4), size_t(5), size_t(7 * 4), size_t(8 * 4), size_t(9 * 4 + 2),
        size_t(4095 * 4), size_t(4096 * 4), size_t(4097 * 4), small.size()})
    cases.push_back({"edge size", small, bytes});

  // One set for all of them, as the statistics keep it: each image starts from a clear set.
  ColourSet colours;
  for (const Case& c : cases) {
    const Figures want = Reference(c.px, c.bytes);
    const Figures got = Measure(c.px.data(), c.bytes, colours);
    EXPECT_EQ(got.distinct, want.distinct) << c.name << ", " << c.bytes << " bytes";
    EXPECT_EQ(got.hash, want.hash) << c.name << ", " << c.bytes << " bytes";
    EXPECT_EQ(got.coveragePct, want.coveragePct) << c.name << ", " << c.bytes << " bytes";
    EXPECT_EQ(got.meanLuma, want.meanLuma) << c.name << ", " << c.bytes << " bytes";
  }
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
