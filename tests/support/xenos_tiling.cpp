#include "tests/support/xenos_tiling.h"

namespace {
uint32_t Bit(uint32_t v, unsigned i) { return (v >> i) & 1; }
uint32_t Align32(uint32_t v) { return (v + 31) & ~31u; }
uint32_t Log2(uint32_t v) { return uint32_t(__builtin_ctz(v)); }
}  // namespace

uint64_t ForwardTiledOffset(uint32_t x, uint32_t y, uint32_t fpPitch, uint32_t L) {
  // Inside a tile: x0 x1 x2 y1 y2 from bit L upward, stepping over bit 4, which holds y0;
  // y3 above them, the tile index above that.
  uint64_t off = uint64_t(Bit(y, 0)) << 4;
  const uint32_t micro[5] = {Bit(x, 0), Bit(x, 1), Bit(x, 2), Bit(y, 1), Bit(y, 2)};
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t pos = L + i;
    off |= uint64_t(micro[i]) << (pos >= 4 ? pos + 1 : pos);
  }
  off |= uint64_t(Bit(y, 3)) << (L + 6);
  const uint64_t tile = uint64_t(y >> 5) * (fpPitch >> 5) + (x >> 5);
  off += tile << (L + 7);
  // The address splits the element offset in three, puts y4 at bit 11 and a two-bit bank,
  // (2 * y3 + x / 8) mod 4, at bits 6 and 7.
  const uint64_t low = off & 63, mid = (off >> 6) & 7, high = off >> 9;
  const uint64_t bank = ((Bit(y, 3) * 2) + (x >> 3)) & 3;
  const uint64_t address =
      low | (bank << 6) | (mid << 8) | (uint64_t(Bit(y, 4)) << 11) | (high << 12);
  return (address >> L) << L;
}

uint64_t GuestFaceBytes(const GuestTexture& t) {
  const uint32_t pitch = t.fpPitch ? t.fpPitch : Align32(t.wb);
  const uint32_t rows = t.tiled ? Align32(t.hb + t.oy) : t.hb;
  return uint64_t(t.tiled ? Align32(pitch) : pitch) * t.bpb * rows;
}

void WriteGuestTexture(uint8_t* face, const GuestTexture& t, const uint8_t* dense) {
  // Every endian mode is an exchange of byte positions inside a unit: writing is the same
  // exchange as reading.
  const uint64_t mask = t.endian == 0 ? 0 : t.endian == 1 ? 1 : t.endian == 2 ? 3 : 2;
  const uint32_t pitch = t.fpPitch ? t.fpPitch : Align32(t.wb);
  for (uint32_t y = 0; y < t.hb; ++y)
    for (uint32_t x = 0; x < t.wb; ++x) {
      const uint64_t at = t.tiled
                              ? ForwardTiledOffset(x + t.ox, y + t.oy, Align32(pitch), Log2(t.bpb))
                              : (uint64_t(y) * pitch + x) * t.bpb;
      const uint8_t* texel = dense + (uint64_t(y) * t.wb + x) * t.bpb;
      for (uint32_t i = 0; i < t.bpb; ++i) face[(at + i) ^ mask] = texel[i];
    }
}

std::array<uint32_t, 6> FetchWords(const FetchSpec& s) {
  std::array<uint32_t, 6> d{};
  d[0] = (s.type & 3) | ((s.pitch & 0x1FF) << 22) | (s.tiled ? 1u << 31 : 0);
  d[1] = (s.format & 63) | ((s.endian & 3) << 6) | (s.base & 0xFFFFF000u);
  d[2] = ((s.width - 1) & 0x1FFF) | (((s.height - 1) & 0x1FFF) << 13) |
         (s.depth > 1 ? ((s.depth - 1) & 63) << 26 : 0);
  d[3] = (s.swizzle & 0xFFF) << 1;
  d[4] = ((s.mipMin & 15) << 2) | ((s.mipMax & 15) << 6);
  d[5] = ((s.dimension & 3) << 9) | (s.packedMips ? 1u << 11 : 0) | (s.mipAddress & 0xFFFFF000u);
  return d;
}

void WriteFetch(uint32_t* registers, uint32_t n, const FetchSpec& s) {
  const std::array<uint32_t, 6> d = FetchWords(s);
  for (uint32_t k = 0; k < 6; ++k) registers[0x4800 + 6 * n + k] = d[k];
}
