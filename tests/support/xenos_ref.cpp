/*
 * Recomputes vertex fetches and per-draw values in plain scalar arithmetic. VfetchDep is the
 * centre: it turns an address value into a dword range, checks that range against the stream, and
 * unpacks the dwords with Field, HalfToFloat or Decode_10_11_11. The other functions stand alone,
 * and nothing here keeps state, so calls may come in any order.
 */
#include "tests/support/xenos_ref.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace XenosRef {
namespace {
float Bits(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
// Flipping the sign bit and subtracting it extends the sign: 8-bit 0xFF becomes 0x7F, less 0x80 is
// -1. Bits of `v` above the field must be zero.
int32_t Sext(uint32_t v, unsigned bits) {
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>((v ^ sign) - sign);
}
// One field of `bits`: signed two's complement or unsigned; normalised unless integer.
float Field(uint32_t v, unsigned bits, bool isSigned, bool isInteger) {
  if (isSigned) {
    const int32_t s = Sext(v, bits);
    // The divisor is the largest positive value, so the lowest one overshoots: 8-bit -128 / 127 is
    // about -1.008 and is clamped to -1.
    return isInteger ? float(s) : std::max(float(s) / float((1u << (bits - 1)) - 1), -1.0f);
  }
  return isInteger ? float(v) : float(v) / float((1u << bits) - 1);
}
}  // namespace

float HalfToFloat(uint16_t h) {
  const uint32_t sign = h >> 15, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  float v;
  // Exponent 0 covers zero and the subnormals, which lack the implicit leading bit. Normal values
  // add it as 0x400, and 25 is the bias of 15 plus 10 mantissa bits: 0x3C00 gives 1024 * 2^-10 =
  // 1.
  if (exp == 0)
    v = std::ldexp(float(man), -24);
  else if (exp == 31)
    v = man ? NAN : INFINITY;
  else
    v = std::ldexp(float(man | 0x400), int(exp) - 25);
  return sign ? -v : v;
}

Float4 Decode_10_11_11(uint32_t v) {
  // The top bit of each field weighs -1 and the rest are a fraction: in the first field 0x400 is
  // -1 and 0x200 is 0.5.
  return {float(v & 0x3FF) / 1024.0f - float((v >> 10) & 1),
          float((v >> 11) & 0x3FF) / 1024.0f - float((v >> 21) & 1),
          float((v >> 22) & 0x1FF) / 512.0f - float(v >> 31), 0.0f};
}

Float4 VfetchDep(const std::vector<uint32_t>& dwords, bool published, uint32_t size,
                 float addressValue, bool rounded, uint32_t stride, int32_t offset, uint32_t format,
                 bool isSigned, bool isInteger) {
  uint32_t elements = 1;
  if (format == 26 || format == 32 || format == 37) elements = 2;
  if (format == 57) elements = 3;
  if (format == 38) elements = 4;
  // Floor, not truncation: -0.25 unrounded selects index -1, which with offset 0 lies before the
  // stream and reads as zeros.
  const int32_t index = int32_t(std::floor(rounded ? addressValue + 0.5f : addressValue));
  // 64 bits keep a large index times stride from wrapping back into range.
  const int64_t start = int64_t(index) * stride + offset;
  // An element that only partly fits reads as all zeros, not as its leading dwords.
  if (!published || start < 0 || uint64_t(start) + elements > size) return {0, 0, 0, 0};
  uint32_t d[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < elements; ++i) d[i] = dwords.at(size_t(start) + i);
  auto halves = [&](uint32_t v, float* out) {
    out[0] = Field(v & 0xFFFF, 16, isSigned, isInteger);
    out[1] = Field(v >> 16, 16, isSigned, isInteger);
  };
  // Components the format does not have stay 0, the fourth included.
  Float4 r = {0, 0, 0, 0};
  switch (format) {
    case 6:
      for (int i = 0; i < 4; ++i) r[i] = Field((d[0] >> (8 * i)) & 0xFF, 8, isSigned, isInteger);
      break;
    case 25:
      halves(d[0], &r[0]);
      break;
    case 26:
      halves(d[0], &r[0]);
      halves(d[1], &r[2]);
      break;
    case 31:
      r = {HalfToFloat(d[0] & 0xFFFF), HalfToFloat(d[0] >> 16), 0, 0};
      break;
    case 32:
      r = {HalfToFloat(d[0] & 0xFFFF), HalfToFloat(d[0] >> 16), HalfToFloat(d[1] & 0xFFFF),
           HalfToFloat(d[1] >> 16)};
      break;
    case 16:
      r = Decode_10_11_11(d[0]);
      break;
    case 7: {
      for (int i = 0; i < 3; ++i) r[i] = Field((d[0] >> (10 * i)) & 0x3FF, 10, isSigned, isInteger);
      // Two signed bits hold -2 to 1, so the largest positive value is 1 and no division is
      // needed; -2 is clamped to -1.
      const uint32_t w = d[0] >> 30;
      if (isSigned)
        r[3] = isInteger ? float(Sext(w, 2)) : std::max(float(Sext(w, 2)), -1.0f);
      else
        r[3] = isInteger ? float(w) : float(w) / 3.0f;
      break;
    }
    case 33:
      // Converted by value and not normalised, whatever `isInteger` says.
      r[0] = isSigned ? float(int32_t(d[0])) : float(d[0]);
      break;
    case 36:
    case 37:
    case 57:
    case 38:
      for (uint32_t i = 0; i < elements; ++i) r[i] = Bits(d[i]);
      break;
    default:
      break;
  }
  return r;
}

Float4 VertexSeed(uint32_t g, uint32_t vi) {
  if (g == 0) return {float(vi), 0, 0, 0};
  // Each cell of the g by g grid takes six vertices, two triangles that share a diagonal, and a
  // new grid starts after `per` vertices. For g = 2 and vi = 9, cell 1 and corner 3 give {0, 1, 0,
  // 0}.
  const uint32_t per = 6 * g * g, cell = (vi % per) / 6, corner = vi % 6;
  const uint32_t cx = (corner == 1 || corner == 3 || corner == 4) ? 1 : 0;
  const uint32_t cy = (corner == 2 || corner == 4 || corner == 5) ? 1 : 0;
  return {float(vi / per), float(cell % g + cx) / float(g), float(cell / g + cy) / float(g), 0};
}

float AlphaTestThreshold(float threshold, uint32_t mode, uint32_t px, uint32_t py,
                         bool alphaToMask) {
  if (!alphaToMask || mode == 0) return threshold;
  if (mode == 1) return std::max(threshold, 0.5f);
  // A 2x2 pattern spreads the thresholds over neighbouring pixels: (1, 0) has order 2 and gets 2.5
  // / 4 = 0.625.
  static const uint32_t order[4] = {0, 2, 3, 1};
  return std::max(threshold, (float(order[(py & 1) * 2 + (px & 1)]) + 0.5f) / 4.0f);
}

std::array<int32_t, 4> LoopConstant(uint32_t raw) {
  return {int32_t(raw & 0xFF), int32_t((raw >> 8) & 0xFF), int32_t((raw >> 16) & 0xFF), 0};
}

uint32_t BoolConstant(const uint32_t words[8], uint32_t n) {
  // `n` must stay below 256; 37 is bit 5 of words[1].
  return (words[n / 32] >> (n % 32)) & 1;
}
}  // namespace XenosRef
