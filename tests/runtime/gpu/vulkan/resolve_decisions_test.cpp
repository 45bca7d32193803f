// The resolve's decisions over register values: sizes, rectangles, the key base, tile
// folding, clear values and extents, pass buckets, the draw-order hash and the guest
// write-back conversion.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/resolve_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"

namespace {
TEST(ResolveDecisions, KeyBaseNamesTheTileOfTheOrigin) {
  struct Case {
    uint32_t dest, x0, y0, pitch, want;
  } cases[] = {
      {0x00100000, 64, 32, 1280, 0x00100000 - 172032},  // 4,096 x (1 x 40 + 2) below
      {0x00100003, 0, 0, 1280, 0x00100000},             // low bits cleared
      {0xA0100000, 0, 0, 1280, 0x00100000},             // 29 bits
      {0x00100000, 31, 31, 16, 0x00100000},             // a narrow surface has one tile per row
      {0x00100000, 0, 64, 16, 0x00100000 - 2 * 4096},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyBase(c.dest, c.x0, c.y0, c.pitch), c.want)
        << c.dest << " (" << c.x0 << "," << c.y0 << ") pitch " << c.pitch;
}

TEST(ResolveDecisions, TileFoldingLandsInsideAnExistingSurface) {
  const uint32_t surface = 0x00200000;
  const std::vector<FoldCandidate> one = {{surface, 1024, 256}};
  // Eight tiles above a 1,024 x 256 surface: x = 256 in its first tile row.
  Fold f = FoldIntoSurface(surface + 32768, 0, 0, 1024, 256, 1024, 256, 256, 256, one);
  ASSERT_TRUE(f.folded);
  EXPECT_EQ(f.base, surface);
  EXPECT_EQ(f.dx, 256u);
  EXPECT_EQ(f.dy, 0u);
  // Another guest size never folds.
  EXPECT_FALSE(
      FoldIntoSurface(surface + 32768, 0, 0, 1024, 256, 1024, 256, 256, 256, {{surface, 512, 256}})
          .folded);
  // A copy as wide as the pitch, an origin off (0, 0) or an empty map never fold.
  EXPECT_FALSE(FoldIntoSurface(surface + 32768, 0, 0, 1024, 256, 1024, 256, 1024, 256, one).folded);
  EXPECT_FALSE(FoldIntoSurface(surface + 32768, 32, 0, 1024, 256, 1024, 256, 256, 256, one).folded);
  EXPECT_FALSE(FoldIntoSurface(surface + 32768, 0, 0, 1024, 256, 1024, 256, 256, 256, {}).folded);
  // Beyond the surface's bytes, or not on a tile boundary.
  EXPECT_FALSE(
      FoldIntoSurface(surface + 1024 * 256 * 4, 0, 0, 1024, 256, 1024, 256, 256, 256, one).folded);
  EXPECT_FALSE(
      FoldIntoSurface(surface + 32768 + 16, 0, 0, 1024, 256, 1024, 256, 256, 256, one).folded);
  // A rectangle that would run past the surface's right edge stays out.
  EXPECT_FALSE(
      FoldIntoSurface(surface + 7 * 4096 * 4, 0, 0, 1024, 256, 1024, 256, 256, 32, one).folded);
  // Among several, the highest base below the key wins.
  const std::vector<FoldCandidate> two = {{surface, 1024, 256}, {surface + 4096, 1024, 256}};
  f = FoldIntoSurface(surface + 32768, 0, 0, 1024, 256, 1024, 256, 256, 256, two);
  ASSERT_TRUE(f.folded);
  EXPECT_EQ(f.base, surface + 4096);
  EXPECT_EQ(f.dx, 7u * 32);
}

TEST(ResolveDecisions, SurfaceCapAndCopyRectangle) {
  SurfaceSize s = SnapshotSize(5000, 720, kSnapshotCap, kSnapshotCap, true);
  EXPECT_EQ(s.width, 4096u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_TRUE(s.capped);
  s = SnapshotSize(1280, 5000, kSnapshotCap, kSnapshotCap, true);
  EXPECT_EQ(s.height, 4096u);
  EXPECT_TRUE(s.capped);
  EXPECT_FALSE(SnapshotSize(4096, 4096, kSnapshotCap, kSnapshotCap, true).capped);
  s = SnapshotSize(5000, 2000, 1280, 1024, false);  // the small-EDRAM arm counts nothing
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 1024u);
  EXPECT_FALSE(s.capped);

  struct Case {
    uint32_t x0, y0, x1, y1, gw, gh, ew, eh;
    uint32_t sx, sy, w, h;
    bool clipped;
  } cases[] = {
      {0, 0, 8, 8, 8, 8, 1280, 1024, 0, 0, 8, 8, false},
      {0, 0, 0, 0, 1280, 720, 1280, 1024, 0, 0, 1280, 720, false},  // empty: to the edge
      {100, 50, 100, 40, 640, 360, 1280, 1024, 100, 50, 540, 310, false},
      {0, 0, 8, 8, 4, 4, 1280, 1024, 0, 0, 4, 4, false},  // clipped to the surface
      {0, 0, 2000, 2000, 4096, 4096, 1280, 1024, 0, 0, 1280, 1024, true},
      {5000, 0, 0, 0, 4096, 16, 1280, 1024, 4096, 0, 0, 16, false},  // no width left
  };
  for (const Case& c : cases) {
    const CopyRect r = CopyRectFor(c.x0, c.y0, c.x1, c.y1, c.gw, c.gh, c.ew, c.eh);
    EXPECT_EQ(r.sx, c.sx);
    EXPECT_EQ(r.sy, c.sy);
    EXPECT_EQ(r.w, c.w) << c.x0 << "," << c.y0 << ".." << c.x1 << "," << c.y1;
    EXPECT_EQ(r.h, c.h) << c.x0 << "," << c.y0 << ".." << c.x1 << "," << c.y1;
    EXPECT_EQ(r.clipped, c.clipped);
  }
}

TEST(ResolveDecisions, ClearValuesAndScopedExtents) {
  float depth;
  uint32_t stencil;
  DepthClearValue(0xFFFFFF00, depth, stencil);
  EXPECT_EQ(depth, 1.0f);
  EXPECT_EQ(stencil, 0u);
  DepthClearValue(0x00000080, depth, stencil);
  EXPECT_EQ(depth, 0.0f);
  EXPECT_EQ(stencil, 128u);

  uint32_t w, h;
  // 640 x 360 on a 4x surface at 1280 x 720: factor 2 covers 1280 x 720, clipped to the image.
  ClearExtent(640, 360, 1280, 720, 2, 1280, 1024, false, w, h);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);
  ClearExtent(1280, 720, 1280, 720, 2, 1280, 1024, false, w, h);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 1024u);
  ClearExtent(3, 8, 2560, 1440, 1, 2560, 2048, false, w, h);
  EXPECT_EQ(w, 6u);
  EXPECT_EQ(h, 16u);
  ClearExtent(3, 8, 2560, 1440, 1, 2560, 2048, true, w, h);  // the full-rect arm
  EXPECT_EQ(w, 2560u);
  EXPECT_EQ(h, 2048u);
  ClearExtent(0, 0, 1280, 720, 1, 1280, 1024, false, w, h);  // no surface: the whole image
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 1024u);
}

TEST(ResolveDecisions, PassBucketsTimingClassesAndPassKinds) {
  struct Case {
    uint64_t draws;
    uint32_t bucket, timing;
    uint16_t kind;
  } cases[] = {{0, 0, 0, 0},     {1, 1, 0, 1},     {2, 2, 1, 2},        {3, 2, 1, 2},
               {255, 8, 1, 2},   {256, 9, 2, 3},   {4095, 12, 2, 3},    {4096, 13, 2, 3},
               {8191, 13, 2, 3}, {8192, 14, 2, 3}, {1u << 30, 14, 2, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(PassBucket(c.draws), c.bucket) << c.draws;
    EXPECT_EQ(TimingClass(c.draws), c.timing) << c.draws;
    EXPECT_EQ(PassKind(c.draws, false), c.kind) << c.draws;
    EXPECT_EQ(PassKind(c.draws, true), 4) << "a shadow pass whatever its draws";
  }
  EXPECT_TRUE(IsCopyMode(6));
  EXPECT_TRUE(IsCopyMode(0xE));
  EXPECT_FALSE(IsCopyMode(4));
}

TEST(ResolveDecisions, DrawOrderHashSeesOneTransposition) {
  const std::vector<uint64_t> order = {11, 22, 33, 44};
  std::vector<uint64_t> swapped = order;
  std::swap(swapped[1], swapped[2]);
  EXPECT_EQ(OrderHash(nullptr, 0), 0xCBF29CE484222325ull);
  const uint64_t one = (0xCBF29CE484222325ull ^ 11) * 0x100000001B3ull;
  EXPECT_EQ(OrderHash(order.data(), 1), one);
  EXPECT_NE(OrderHash(order.data(), 4), OrderHash(swapped.data(), 4));
  EXPECT_EQ(FirstDivergence(order, swapped), 1u);
  EXPECT_EQ(FirstDivergence(order, order), 4u);
  EXPECT_EQ(FirstDivergence(order, {11, 22}), 2u);
}

TEST(ResolveDecisions, HalfFloatsTruncate) {
  struct Case {
    float in;
    uint16_t want;
  } cases[] = {{1.0f, 0x3C00},     {204.5f / 255, 0x3A6A}, {51.5f / 255, 0x3276},
               {0.0f, 0x0000},     {-0.0f, 0x8000},        {65504.0f, 0x7BFF},
               {65536.0f, 0x7C00}, {-1e9f, 0xFC00},        {6.1035156e-05f, 0x0400},
               {3.0e-5f, 0x01F7},  {1e-9f, 0x0000},        {0.99999f, 0x3BFF}};
  for (const Case& c : cases) EXPECT_EQ(HalfFromFloatTruncate(c.in), c.want) << c.in;
}

std::vector<uint8_t> Pixels(uint32_t w, uint32_t h, uint8_t (*at)(uint32_t, uint32_t, int)) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k) p[(size_t(y) * w + x) * 4 + k] = at(x, y, k);
  return p;
}

TEST(ResolveDecisions, WritebackAveragesReplicatesAndEncodes) {
  // 16 x 16 into 8 x 8: each destination pixel averages a 2 x 2 box.
  auto ramp = [](uint32_t x, uint32_t y, int k) { return uint8_t(k == 3 ? 255 : x * 10 + y); };
  std::vector<uint8_t> src = Pixels(16, 16, ramp);
  std::vector<uint8_t> out(8 * 8 * 4, 0);
  ConvertWriteback({8, 8, 8, 16, 16, 6, 0}, src.data(), out.data(), false);
  // (1, 2) covers x 2-3, y 4-5: red (20+4 + 30+4 + 20+5 + 30+5) / 4 = 29.5, rounded to 30.
  EXPECT_EQ(out[(2 * 8 + 1) * 4 + 0], 30);
  EXPECT_EQ(out[(2 * 8 + 1) * 4 + 3], 255);
  // Point sampling takes the box's first pixel: (2, 4) -> 24.
  ConvertWriteback({8, 8, 8, 16, 16, 6, 0}, src.data(), out.data(), true);
  EXPECT_EQ(out[(2 * 8 + 1) * 4 + 0], 24);

  // 4 x 4 into 8 x 8: each source pixel serves 2 x 2 destination pixels.
  src = Pixels(4, 4, [](uint32_t x, uint32_t y, int k) { return uint8_t(k == 0 ? x * 4 + y : 0); });
  ConvertWriteback({8, 8, 8, 4, 4, 6, 0}, src.data(), out.data(), false);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(out[(y * 8 + x) * 4], (x / 2) * 4 + y / 2);

  // Format 6 with endian 2 lands as A, B, G, R; the pitch spaces the rows.
  const uint8_t px[4] = {0xCC, 0x11, 0x22, 0x80};
  std::vector<uint8_t> rows(2 * 5 * 4, 0xEE);
  std::vector<uint8_t> one2x2;
  for (int i = 0; i < 4; ++i) one2x2.insert(one2x2.end(), px, px + 4);
  ConvertWriteback({2, 2, 5, 2, 2, 6, 2}, one2x2.data(), rows.data(), false);
  const uint8_t abgr[4] = {0x80, 0x22, 0x11, 0xCC};
  EXPECT_EQ(std::memcmp(rows.data(), abgr, 4), 0);
  EXPECT_EQ(std::memcmp(rows.data() + 5 * 4 + 4, abgr, 4), 0);
  EXPECT_EQ(rows[2 * 4], 0xEE) << "beyond the width the pitch's bytes stay";
  EXPECT_EQ(WritebackSpan({2, 2, 5, 2, 2, 6, 2}), size_t(7 * 4));

  // Format 30: the red channel as a half float; endian 1 swaps its bytes.
  std::vector<uint8_t> halves(4, 0);
  ConvertWriteback({2, 1, 2, 2, 2, 30, 1}, one2x2.data(), halves.data(), false);
  EXPECT_EQ(halves[0], 0x3A);
  EXPECT_EQ(halves[1], 0x6A);
  ConvertWriteback({2, 1, 2, 2, 2, 30, 0}, one2x2.data(), halves.data(), false);
  EXPECT_EQ(halves[0], 0x6A);
  EXPECT_EQ(halves[1], 0x3A);
  const uint8_t white[4] = {255, 255, 255, 255};
  ConvertWriteback({1, 1, 1, 1, 1, 30, 1}, white, halves.data(), false);
  EXPECT_EQ(halves[0], 0x3C) << "a full red is exactly 1.0";
  EXPECT_EQ(halves[1], 0x00);
}
}  // namespace
