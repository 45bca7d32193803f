// The resolve's pure decisions: sizes, rectangles, addresses, clears and the write-back.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/gpu/vulkan/resolve_internal.h"

// Each result here depends on the arguments alone, with no state kept between calls. An address
// from KeyBase can be matched by FoldIntoSurface against surfaces that start lower in memory.
// ConvertWriteback splits the source into boxes with Range, packs red through
// HalfFromFloatTruncate, and needs at least WritebackSpan bytes at its destination.
uint32_t PassBucket(uint64_t d) {
  if (d == 0) return 0;
  uint32_t log2 = 0;
  while ((d >> (log2 + 1)) != 0) ++log2;
  return std::min<uint32_t>(log2 + 1, 14);
}

uint32_t TimingClass(uint64_t draws) { return draws < 2 ? 0 : draws < 256 ? 1 : 2; }

SurfaceSize SnapshotSize(uint32_t pitch, uint32_t height, uint32_t limitW, uint32_t limitH,
                         bool countCap) {
  SurfaceSize s;
  s.width = std::min(pitch, limitW);
  s.height = std::min(height, limitH);
  // Both sizes are clamped either way; countCap decides only whether the clamp is reported.
  s.capped = countCap && (pitch > limitW || height > limitH);
  return s;
}

CopyRect CopyRectFor(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t gw, uint32_t gh,
                     uint32_t edramW, uint32_t edramH) {
  CopyRect c;
  c.sx = std::min(x0, gw);
  c.sy = std::min(y0, gh);
  // A corner not beyond the origin means "to the surface's edge".
  const uint32_t right = x1 > x0 ? std::min(x1, gw) : gw;
  // With y0 = 100, y1 = 0 and gh = 720, bottom becomes 720 and the height 620.
  const uint32_t bottom = y1 > y0 ? std::min(y1, gh) : gh;
  c.w = right > c.sx ? right - c.sx : 0;
  c.h = bottom > c.sy ? bottom - c.sy : 0;
  // Tested before subtracting because the unsigned difference would wrap to a huge extent when the
  // origin lies past the EDRAM edge.
  const uint32_t aw = edramW > c.sx ? edramW - c.sx : 0;
  const uint32_t ah = edramH > c.sy ? edramH - c.sy : 0;
  // Must compare before the two clamps below, which would hide the difference.
  if (c.w > aw || c.h > ah) c.clipped = true;
  c.w = std::min(c.w, aw);
  c.h = std::min(c.h, ah);
  return c;
}

uint32_t KeyBase(uint32_t destBase, uint32_t x0, uint32_t y0, uint32_t pitch) {
  const uint32_t tilesPerRow = std::max(pitch, 32u) / 32;
  // Tiles are 32 by 32 pixels and 4096 bytes. With pitch 1280, x0 = 64 and y0 = 32, this is tile
  // 40 + 2 = 42, so the base moves back by 172032 bytes.
  const uint32_t tile = (y0 / 32) * tilesPerRow + x0 / 32;
  return ((destBase & ~3u) - tile * 4096u) & 0x1FFFFFFCu;
}

Fold FoldIntoSurface(uint32_t keyBase, uint32_t x0, uint32_t y0, uint32_t pitch, uint32_t height,
                     uint32_t gw, uint32_t gh, uint32_t w, uint32_t h,
                     const std::vector<FoldCandidate>& candidates) {
  Fold best;
  // Only a rectangle narrower than its pitch and placed at the origin can fold; everything else
  // returns folded = false.
  if (!(w < pitch && x0 == 0 && y0 == 0 && pitch >= 32 && w > 0) || candidates.empty()) return best;
  const uint64_t span = uint64_t(pitch) * height * 4;
  const uint32_t tilesPerRow = pitch / 32;
  for (const FoldCandidate& c : candidates) {
    if (c.base >= keyBase || c.guestWidth != gw || c.guestHeight != gh) continue;
    const uint32_t diff = keyBase - c.base;
    // The distance must be a whole number of tiles and stay inside the surface's byte span.
    if (diff % 4096 != 0 || diff >= span) continue;
    const uint32_t t = diff / 4096;
    // With pitch 1280 a row has 40 tiles, so t = 45 gives tx = 160 and ty = 32.
    const uint32_t tx = (t % tilesPerRow) * 32, ty = (t / tilesPerRow) * 32;
    if (uint64_t(tx) + w > pitch || uint64_t(ty) + h > height) continue;
    // Among several matches the highest base wins, the one nearest below keyBase.
    if (!best.folded || c.base > best.base) best = {true, c.base, tx, ty};
  }
  return best;
}

void DepthClearValue(uint32_t reg, float& depth, uint32_t& stencil) {
  // The upper 24 bits are divided by 2^24 - 1, so 0xFFFFFF00 gives depth 1.0 and stencil 0.
  depth = float(double(reg >> 8) / 16777215.0);
  stencil = reg & 0xFF;
}

void ClearExtent(uint32_t gw, uint32_t gh, uint32_t sw, uint32_t sh, uint32_t factor,
                 uint32_t imageW, uint32_t imageH, bool fullRect, uint32_t& w, uint32_t& h) {
  w = imageW;
  h = imageH;
  if (gw == 0 || gh == 0 || fullRect) return;
  // The product is taken in 64 bits and divided last, so it neither wraps early nor loses
  // fractions of the scale.
  w = uint32_t(std::min<uint64_t>(imageW, uint64_t(factor) * gw * sw / 1280));
  h = uint32_t(std::min<uint64_t>(imageH, uint64_t(factor) * gh * sh / 720));
}

uint16_t HalfFromFloatTruncate(float value) {
  uint32_t f;
  std::memcpy(&f, &value, 4);
  const uint16_t sign = uint16_t((f >> 16) & 0x8000);
  const uint32_t rawExp = (f >> 23) & 0xFF;
  const uint32_t mant = f & 0x7FFFFF;
  // A NaN keeps its sign but loses its payload; one fixed mantissa bit stops it from turning into
  // infinity.
  if (rawExp == 0xFF) return uint16_t(sign | 0x7C00 | (mant ? 0x200 : 0));
  // Rebiases the exponent from 127 to 15: 1.0 has rawExp 127, gives exp 15 and ends as 0x3C00.
  const int exp = int(rawExp) - 127 + 15;
  if (exp >= 31) return uint16_t(sign | 0x7C00);
  if (exp <= 0) {
    // Below this every mantissa bit would be shifted out, and a much smaller exponent would shift
    // by more than 31, which is undefined.
    if (exp < -10) return sign;
    const uint32_t full = mant | 0x800000;
    // The restored leading one moves into the mantissa: 2^-15 has exp 0, shifts by 14 and gives
    // 0x0200.
    return uint16_t(sign | (full >> (14 - exp)));
  }
  return uint16_t(sign | (uint32_t(exp) << 10) | (mant >> 13));
}

namespace {
void Range(uint32_t d, uint32_t dn, uint32_t sn, uint32_t& lo, uint32_t& hi) {
  const uint64_t div = dn == 0 ? 1 : dn;
  // Shrinking 5 source pixels to 2 gives the ranges 0 to 2 and 2 to 5, hi excluded. Enlarging 2 to
  // 4 gives an empty first range, 0 to 0, which the caller must handle.
  lo = uint32_t(std::min<uint64_t>(uint64_t(d) * sn / div, sn ? sn - 1 : 0));
  hi = uint32_t(std::min<uint64_t>(uint64_t(d + 1) * sn / div, sn));
}
}  // namespace

size_t WritebackSpan(const WritebackShape& s) {
  if (s.width == 0 || s.height == 0) return 0;
  // The last row counts only up to its width: width 100, height 2 and pitch 128 cover 228 pixels,
  // not 256.
  const size_t last = size_t(s.pitch) * (s.height - 1) + (s.width - 1);
  return (last + 1) * (s.format == 30 ? 2 : 4);
}

void ConvertWriteback(const WritebackShape& s, const uint8_t* src, uint8_t* dest,
                      bool pointSample) {
  if (s.srcWidth == 0 || s.srcHeight == 0) return;
  for (uint32_t y = 0; y < s.height; ++y) {
    uint32_t r0, r1;
    Range(y, s.height, s.srcHeight, r0, r1);
    for (uint32_t x = 0; x < s.width; ++x) {
      uint32_t c0, c1;
      Range(x, s.width, s.srcWidth, c0, c1);
      float sum[4] = {0, 0, 0, 0};
      float n = 0;
      // An empty box, as enlarging produces, falls back to one pixel and so avoids a division by n
      // = 0.
      if (pointSample || r1 <= r0 || c1 <= c0) {
        const uint8_t* p = src + (size_t(r0) * s.srcWidth + c0) * 4;
        for (int k = 0; k < 4; ++k) sum[k] = p[k];
        n = 1;
      } else {
        for (uint32_t r = r0; r < r1; ++r)
          for (uint32_t c = c0; c < c1; ++c) {
            const uint8_t* p = src + (size_t(r) * s.srcWidth + c) * 4;
            for (int k = 0; k < 4; ++k) sum[k] += p[k];
            n += 1;
          }
      }
      const size_t index = size_t(s.pitch) * y + x;
      if (s.format == 30) {
        const float red = sum[0] / n;
        // The added half survives the truncation to a half float: 128 becomes 128.5 / 255, and
        // flooring the stored value times 255 gives 128 again. 255 is pinned to 1.0, as 255.5 /
        // 255 would exceed it.
        const float v = red >= 255.0f ? 1.0f : (red + 0.5f) / 255.0f;
        const uint16_t hv = HalfFromFloatTruncate(v);
        uint8_t* o = dest + index * 2;
        const bool swap = s.endian == 1;
        o[0] = uint8_t(swap ? hv >> 8 : hv & 0xFF);
        o[1] = uint8_t(swap ? hv & 0xFF : hv >> 8);
      } else {
        uint8_t px[4];
        for (int k = 0; k < 4; ++k) px[k] = uint8_t(std::lround(sum[k] / n));
        uint8_t* o = dest + index * 4;
        if (s.endian == 2) {
          o[0] = px[3];
          o[1] = px[2];
          o[2] = px[1];
          o[3] = px[0];
        } else {
          std::memcpy(o, px, 4);
        }
      }
    }
  }
}
