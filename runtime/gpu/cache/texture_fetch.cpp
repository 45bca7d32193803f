/*
 * Unpacks the six words of a texture fetch constant by shifting and masking, with no state kept
 * between calls. DecodeTextureFetch only locates constant n in the register array and passes that
 * position on, so the caller must keep n within the array.
 */
#include "runtime/gpu/cache/texture_fetch.h"

namespace xenos {
namespace {
constexpr uint32_t Bits(uint32_t v, unsigned lo, unsigned hi) {
  // Both ends are inclusive. A full 32-bit range needs its own mask because 1u << 32 is undefined.
  return (v >> lo) & ((hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1));
}
}  // namespace

TextureFetch DecodeTextureFetchWords(const uint32_t d[6]) {
  TextureFetch f{};
  f.type = Bits(d[0], 0, 1);
  f.signX = Bits(d[0], 2, 3);
  f.signY = Bits(d[0], 4, 5);
  f.signZ = Bits(d[0], 6, 7);
  f.signW = Bits(d[0], 8, 9);
  f.clampX = Bits(d[0], 10, 12);
  f.clampY = Bits(d[0], 13, 15);
  f.clampZ = Bits(d[0], 16, 18);
  f.pitch = Bits(d[0], 22, 30);
  f.tiled = (d[0] >> 31) != 0;
  f.format = Bits(d[1], 0, 5);
  f.endian = Bits(d[1], 6, 7);
  f.baseAddress = d[1] & 0xFFFFF000u;
  // Sizes are stored minus one: a field of 0 means 1 and the largest, 8191, means 8192.
  f.width = Bits(d[2], 0, 12) + 1;
  f.height = Bits(d[2], 13, 25) + 1;
  f.swizzle = Bits(d[3], 1, 12);
  f.magFilter = Bits(d[3], 19, 20);
  f.minFilter = Bits(d[3], 21, 22);
  f.mipFilter = Bits(d[3], 23, 24);
  f.anisoFilter = Bits(d[3], 25, 27);
  f.mipMinLevel = Bits(d[4], 2, 5);
  f.mipMaxLevel = Bits(d[4], 6, 9);
  f.dimension = Bits(d[5], 9, 10);
  f.packedMips = ((d[5] >> 11) & 1) != 0;
  f.mipAddress = d[5] & 0xFFFFF000u;
  // Cube faces and layer counts share the top six bits of the size word.
  f.depth = (f.dimension == 3 || d[2] >= 0x4000000u) ? Bits(d[2], 26, 31) + 1 : 1;
  return f;
}

TextureFetch DecodeTextureFetch(const uint32_t* registers, uint32_t n) {
  return DecodeTextureFetchWords(registers + kFetchConstantBase + 6 * n);
}

}  // namespace xenos
