// Texture fetch constants: six register words per constant, decoded into plain fields. Pure.
#pragma once

#include <cstdint>

namespace xenos {

// Registers of fetch constant 0; constant n starts 6 * n words later.
inline constexpr uint32_t kFetchConstantBase = 0x4800;

struct TextureFetch {
  uint32_t type;
  uint32_t signX, signY, signZ, signW;
  uint32_t endian;
  uint32_t baseAddress;
  uint32_t width, height, depth;
  uint32_t format;
  uint32_t swizzle;
  bool tiled;
  uint32_t dimension;
  uint32_t mipMinLevel, mipMaxLevel;
  uint32_t mipAddress;
  bool packedMips;
  uint32_t minFilter, magFilter, mipFilter, anisoFilter;
  uint32_t clampX, clampY, clampZ;
  uint32_t pitch;
};

// Decodes the six words themselves (dword 0 first).
TextureFetch DecodeTextureFetchWords(const uint32_t words[6]);
// Decodes constant n of a register file indexed by register number.
TextureFetch DecodeTextureFetch(const uint32_t* registers, uint32_t n);

}  // namespace xenos
