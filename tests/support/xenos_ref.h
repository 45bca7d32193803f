// CPU reference of the shader header's decoders and per-draw helpers, for checking what the
// translated-shader header computes on the GPU.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace XenosRef {
using Float4 = std::array<float, 4>;

float HalfToFloat(uint16_t h);
Float4 Decode_10_11_11(uint32_t v);
// A dependent vertex fetch: the stream `dwords` (host order) at a non-zero address
// (`published`), `size` dwords long.
Float4 VfetchDep(const std::vector<uint32_t>& dwords, bool published, uint32_t size,
                 float addressValue, bool rounded, uint32_t stride, int32_t offset, uint32_t format,
                 bool isSigned, bool isInteger);
Float4 VertexSeed(uint32_t grid, uint32_t vertexIndex);
// `alphaToMask`: the header was compiled with XE_ALPHA_TO_MASK.
float AlphaTestThreshold(float threshold, uint32_t mode, uint32_t px, uint32_t py,
                         bool alphaToMask);
std::array<int32_t, 4> LoopConstant(uint32_t raw);
uint32_t BoolConstant(const uint32_t words[8], uint32_t n);
}  // namespace XenosRef
