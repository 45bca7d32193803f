// Fetch-constant decoding: the size word's layer rule, the address word's packed fields,
// the register placement of constant 31 and every field read from a known bit pattern.
#include "runtime/gpu/cache/texture_fetch.h"

#include <vector>

#include <gtest/gtest.h>

namespace {
std::vector<uint32_t> Regs() { return std::vector<uint32_t>(0x4900, 0); }

void Put(std::vector<uint32_t>& regs, uint32_t n, const uint32_t (&d)[6]) {
  for (uint32_t k = 0; k < 6; ++k) regs[0x4800 + 6 * n + k] = d[k];
}

TEST(TextureFetch, SizeWordGivesExtentAndLayers) {
  struct Case {
    uint32_t dword2, dword5;
    uint32_t width, height, depth;
  } cases[] = {
      {0, 0, 1, 1, 1},
      {0xFFFFFFFFu, 0, 8192, 8192, 64},
      {5u << 26, 3u << 9, 1, 1, 6},                         // cube with 5 in the top bits
      {(2u << 26) | 63 | (31u << 13), 1u << 9, 64, 32, 3},  // 2D with layer bits
      {63 | (31u << 13), 1u << 9, 64, 32, 1},
      {0, 3u << 9, 1, 1, 1},  // cube, top bits 0: one
  };
  for (const Case& c : cases) {
    const uint32_t d[6] = {2, 0, c.dword2, 0, 0, c.dword5};
    const xenos::TextureFetch f = xenos::DecodeTextureFetchWords(d);
    EXPECT_EQ(f.width, c.width) << std::hex << c.dword2;
    EXPECT_EQ(f.height, c.height) << std::hex << c.dword2;
    EXPECT_EQ(f.depth, c.depth) << std::hex << c.dword2;
  }
}

TEST(TextureFetch, AddressWordIgnoresItsMiddleBits) {
  for (uint32_t middle : {0u, 0x5u, 0xFu}) {
    const uint32_t p = 0x12345;
    const uint32_t d[6] = {2, 6 | (2u << 6) | (middle << 8) | (p << 12), 0, 0, 0, 0};
    const xenos::TextureFetch f = xenos::DecodeTextureFetchWords(d);
    EXPECT_EQ(f.format, 6u);
    EXPECT_EQ(f.endian, 2u);
    EXPECT_EQ(f.baseAddress, p * 4096u);
  }
}

TEST(TextureFetch, ConstantThirtyOneReadsTheLastSixRegisters) {
  std::vector<uint32_t> regs = Regs();
  Put(regs, 30, {2, 0x1000 | 7, 1, 0, 0, 0});
  Put(regs, 31, {2, 0x2000 | 18, (9u << 13) | 15, 0, 0, 2u << 9});
  regs[0x48C0] = 0xFFFFFFFFu;  // past the block: not read
  EXPECT_EQ(regs[0x48BA], 2u);
  const xenos::TextureFetch f = xenos::DecodeTextureFetch(regs.data(), 31);
  EXPECT_EQ(f.format, 18u);
  EXPECT_EQ(f.baseAddress, 0x2000u);
  EXPECT_EQ(f.width, 16u);
  EXPECT_EQ(f.height, 10u);
  EXPECT_EQ(f.dimension, 2u);
  EXPECT_EQ(xenos::DecodeTextureFetch(regs.data(), 30).format, 7u);
}

TEST(TextureFetch, EveryFieldComesFromItsBits) {
  // Each field gets a distinct value; the ignored bits are all set and must change nothing.
  const uint32_t d0 = 1 | (1u << 2) | (2u << 4) | (3u << 6) | (1u << 8) | (5u << 10) | (6u << 13) |
                      (7u << 16) | (7u << 19) | (300u << 22) | (1u << 31);
  const uint32_t d1 = 37 | (3u << 6) | (0xFu << 8) | 0xABCDE000u;
  const uint32_t d3 = 1 | (0xA5Cu << 1) | (0x3Fu << 13) | (2u << 19) | (1u << 21) | (3u << 23) |
                      (5u << 25) | (0xFu << 28);
  const uint32_t d4 = 3 | (9u << 2) | (12u << 6) | (0xFFFFFCu << 10);
  const uint32_t d5 = 0x1FF | (1u << 9) | (1u << 11) | 0x00ABC000u;
  const uint32_t d[6] = {d0, d1, 0, d3, d4, d5};
  const xenos::TextureFetch f = xenos::DecodeTextureFetchWords(d);
  EXPECT_EQ(f.type, 1u);  // not a texture, yet every field decodes
  EXPECT_EQ(f.signX, 1u);
  EXPECT_EQ(f.signY, 2u);
  EXPECT_EQ(f.signZ, 3u);
  EXPECT_EQ(f.signW, 1u);
  EXPECT_EQ(f.clampX, 5u);
  EXPECT_EQ(f.clampY, 6u);
  EXPECT_EQ(f.clampZ, 7u);
  EXPECT_EQ(f.pitch, 300u);
  EXPECT_TRUE(f.tiled);
  EXPECT_EQ(f.format, 37u);
  EXPECT_EQ(f.endian, 3u);
  EXPECT_EQ(f.baseAddress, 0xABCDE000u);
  EXPECT_EQ(f.swizzle, 0xA5Cu);
  EXPECT_EQ(f.magFilter, 2u);
  EXPECT_EQ(f.minFilter, 1u);
  EXPECT_EQ(f.mipFilter, 3u);
  EXPECT_EQ(f.anisoFilter, 5u);
  EXPECT_EQ(f.mipMinLevel, 9u);
  EXPECT_EQ(f.mipMaxLevel, 12u);
  EXPECT_EQ(f.dimension, 1u);
  EXPECT_TRUE(f.packedMips);
  EXPECT_EQ(f.mipAddress, 0x00ABC000u);
}
}  // namespace
