// The synthesised container, byte for byte where the layout fixes it.
#include <gtest/gtest.h>

#include "runtime/shader/translator.h"

namespace {
// Reads through at(), so an offset past the end throws and fails the test instead of reading stray
// memory. Bytes are widened before the shift, since 0x80 << 24 would not fit a signed int.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) |
         (uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}
}  // namespace

TEST(ShaderContainer, PixelShaderWithoutTexturesHasTheSmallestTable) {
  UcodeInfo info;
  const uint8_t ucode[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // T is 72: a 4-byte size word, a 28-byte header, 20 bytes of record, 16 of type info and the
  // name padded to 4. The table starts at byte 36, so the pixel block starts at 108.
  const std::vector<uint8_t> c = BuildContainer(false, info, {}, ucode, sizeof ucode);
  EXPECT_EQ(Be32(c, 0), 0x102A1100u);
  EXPECT_EQ(Be32(c, 16), 36u);
  EXPECT_EQ(Be32(c, 36), 72u);   // T
  EXPECT_EQ(Be32(c, 24), 108u);  // the block at 36 + T
  // Table header and the one float constant.
  const size_t t = 40;
  EXPECT_EQ(Be32(c, t + 0), 28u);
  EXPECT_EQ(Be32(c, t + 12), 1u);
  EXPECT_EQ(Be32(c, t + 16), 28u);
  EXPECT_EQ(Be32(c, t + 28), 64u);  // name offset 28 + 36
  EXPECT_EQ(Be16(c, t + 32), 2u);
  EXPECT_EQ(Be16(c, t + 34), 0u);
  EXPECT_EQ(Be16(c, t + 36), 256u);
  EXPECT_EQ(Be32(c, t + 40), 48u);  // type info at 28 + 20
  const std::vector<uint16_t> type = {Be16(c, t + 48), Be16(c, t + 50), Be16(c, t + 52),
                                      Be16(c, t + 54), Be16(c, t + 56)};
  EXPECT_EQ(type, (std::vector<uint16_t>{1, 3, 1, 4, 256}));
  // The explicit length keeps both zero bytes in the comparison, the terminator and the padding.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c[t + 64]), 4), std::string("pc\0\0", 4));
  // Pixel block: position register 31 at byte 14, output mask 1 when nothing is exported.
  EXPECT_EQ(c[108 + 14], 0x1F);
  EXPECT_EQ(Be32(c, 108 + 28), 1u);
  // The block takes 32 bytes, so the microcode starts at 140 and runs to the end of the container.
  EXPECT_EQ(Be32(c, 4), 108u + 32u);
  EXPECT_EQ(std::vector<uint8_t>(c.end() - 12, c.end()), std::vector<uint8_t>(ucode, ucode + 12));
}

TEST(ShaderContainer, SamplerNamesAndTheirOffsets) {
  UcodeInfo info;
  const std::vector<uint8_t> ctab = BuildCtab(true, {3, 12});
  const size_t t = 4;
  EXPECT_EQ(Be32(ctab, 0), ctab.size());
  // One constant record and two sampler records at 36 bytes each, then the names: 3 + 3 + 4 bytes
  // with terminators, padded from 10 to 12.
  EXPECT_EQ(ctab.size(), 4u + 28 + 36 * 3 + 12);
  EXPECT_EQ(Be32(ctab, t + 12), 3u);
  // Records are 20 bytes apart and all come before the type infos, which are 16 bytes each. Names
  // therefore start at 28 + 60 + 48 = 136. Offsets count from behind the size word, hence t.
  const uint32_t names[3] = {Be32(ctab, t + 28), Be32(ctab, t + 48), Be32(ctab, t + 68)};
  EXPECT_EQ(names[0], 136u);
  EXPECT_EQ(names[1], 139u);
  EXPECT_EQ(names[2], 142u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&ctab[t + 136]), "vc");
  EXPECT_STREQ(reinterpret_cast<const char*>(&ctab[t + 139]), "s3");
  EXPECT_STREQ(reinterpret_cast<const char*>(&ctab[t + 142]), "s12");
  // Sampler records: set 3, index = fetch constant, count 1; type 4, 21, 1, 1, 1.
  EXPECT_EQ(Be16(ctab, t + 68 + 4), 3u);
  EXPECT_EQ(Be16(ctab, t + 68 + 6), 12u);
  EXPECT_EQ(Be16(ctab, t + 68 + 8), 1u);
  EXPECT_EQ(Be32(ctab, t + 68 + 12), 28u + 60 + 32);
  EXPECT_EQ(Be16(ctab, t + 28 + 60 + 32), 4u);
  EXPECT_EQ(Be16(ctab, t + 28 + 60 + 34), 21u);
}

TEST(ShaderContainer, OutputMasks) {
  struct Case {
    std::set<int> exports;
    // Exports 0 to 3 map to bits 0 to 3 and export 61 to bit 4, so {0, 2, 61} gives 1 + 4 + 16 =
    // 0x15. Export 40 sets nothing, and an empty mask becomes 1.
    uint32_t mask;
  } cases[] = {{{61}, 0x10}, {{}, 1}, {{40}, 1}, {{0, 2, 61}, 0x15}, {{3}, 8}};
  for (const Case& k : cases) {
    UcodeInfo info;
    info.exports = k.exports;
    const std::vector<uint8_t> b = BuildShaderBlock(false, info, 60);
    EXPECT_EQ(Be32(b, 28), k.mask);
    EXPECT_EQ(Be32(b, 4), 60u);
    // The same position register as byte 14 of the block, seen as a whole word.
    EXPECT_EQ(Be32(b, 12), 0x1F00u);
  }
}

TEST(ShaderContainer, VertexElementsAndInterpolators) {
  UcodeInfo info;
  VfetchInfo v;
  v.slot = 5;
  info.vfetches.push_back(v);
  v.slot = 6;
  v.bufferRead = 1;
  info.vfetches.push_back(v);
  v.slot = 7;
  // The same object is pushed repeatedly, so the flag must be cleared again.
  v.bufferRead = 0;
  info.vfetches.push_back(v);
  for (int k = 3; k < 20; ++k) {  // fetch 19: usage index 18, past the four index bits
    v.slot = 7 + static_cast<uint32_t>(k);
    info.vfetches.push_back(v);
  }
  // Exports 20 and 62 are not interpolators and must not be counted.
  info.exports = {0, 1, 5, 62, 20};
  const std::vector<uint8_t> b = BuildShaderBlock(true, info, 99);
  EXPECT_EQ(Be32(b, 4), 99u);
  EXPECT_EQ(Be32(b, 20), 3u << 5);  // interpolators 0, 1, 5
  EXPECT_EQ(Be32(b, 28), 19u);      // every fetch but the buffer read
  EXPECT_EQ(Be32(b, 36), 5u);
  // The buffer read gets no element and uses up no usage index, so slot 7 follows slot 5 with
  // index 1.
  EXPECT_EQ(Be32(b, 40), 7u | 0x5000u | (1u << 16));
  EXPECT_EQ(Be32(b, 36 + 4 * 18), (7u + 19) | 0x5000u | (18u << 16));
  const size_t interps = 36 + 4 * 19;
  // Export n is stored as n in bits 8 and up, 5 in the middle digit and n again in the low digit:
  // export 5 gives 0x555.
  EXPECT_EQ(Be32(b, interps), 0x50u);
  EXPECT_EQ(Be32(b, interps + 4), 0x151u);
  EXPECT_EQ(Be32(b, interps + 8), 0x555u);
  EXPECT_EQ(b.size(), interps + 12);
}

TEST(ShaderContainer, TrailingPartialWordIsCounted) {
  UcodeInfo info;
  const std::vector<uint8_t> ucode = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD};
  const std::vector<uint8_t> c = BuildContainer(false, info, {}, ucode.data(), ucode.size());
  // Sizes stay in exact bytes: 14 is not rounded to a whole word in the header or in the block,
  // which is found through the offset at byte 24.
  EXPECT_EQ(Be32(c, 8), 14u);
  EXPECT_EQ(Be32(c, Be32(c, 24) + 4), 14u);
  EXPECT_EQ(c.size(), Be32(c, 4) + 14);
  EXPECT_EQ(c.back(), 0xCD);
}
