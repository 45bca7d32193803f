// The common header on SwiftShader: hand-written shaders against its accessors and helpers,
// drawn through the shader ABI's pipeline layout, checked against the CPU reference with
// zero validation messages.
#include "runtime/shader/shader_abi.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dxc_standin.h"
#include "tests/support/vk_harness.h"
#include "tests/support/xenos_ref.h"

namespace {
using XenosRef::Float4;

// Vertices 0, 1 and 2 give p = (0,0), (2,0) and (0,2), hence corners (-1,-1), (3,-1) and (-1,3).
// This single triangle covers the whole target without a vertex buffer.
const char* kVertexShader =
    "float4 main(uint v : SV_VertexID) : SV_Position {\n"
    "  float2 p = float2((float)((v << 1) & 2u), (float)(v & 2u));\n"
    "  return float4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// A pixel shader whose pixel (i, j) computes `body` (which returns a float4).
std::string PixelShader(const std::string& body) {
  // Pixel centres lie at .5, so the casts truncate to whole pixel indices. The cube state is set
  // up front because cube() takes cd and updates it. A pixel for which the body has no branch
  // falls through to four times -1.
  return "float4 main(float4 pos : SV_Position) : SV_Target {\n"
         "  uint i = (uint)pos.x;\n  uint j = (uint)pos.y;\n"
         "  CubeMapData cd;\n  cd.cubeMapIndex = 0u;\n"
         "  cd.cubeMapDirections[0] = float3(0, 0, 0);\n"
         "  cd.cubeMapDirections[1] = float3(0, 0, 0);\n" +
         body + "\n  return float4(-1, -1, -1, -1);\n}\n";
}

// Copies the bit pattern with memcpy, since reading a float through a uint32_t pointer would break
// the aliasing rules.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Tests fill the mapped buffers first, then call Run, which hands the buffer addresses to the
// shaders and returns the pixels. The buffer pointers must stay valid when a test asks the harness
// for more buffers, as the vertex fetch test does.
struct ShaderAbiDraw : ::testing::Test {
  VkHarness h;
  VkHarness::Buffer* vsConst = nullptr;
  VkHarness::Buffer* psConst = nullptr;
  VkHarness::Buffer* shared = nullptr;

  void SetUp() override {
    ASSERT_TRUE(h.ok()) << h.error();
    vsConst = &h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
    psConst = &h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
    shared = &h.NewBuffer(ShaderAbi::kSharedBlockBytes);
    ASSERT_TRUE(h.ok()) << h.error();
  }
  // Runs after each test of the fixture, so a validation message from any of its draws fails that
  // test even if the pixels were right.
  void TearDown() override { EXPECT_EQ(h.validationMessages(), 0u) << h.firstValidationMessage(); }
  // The offset is in bytes and must be a multiple of 4, as the pointer steps in words: byte 272 is
  // word 68.
  uint32_t* Shared(uint32_t offset) { return static_cast<uint32_t*>(shared->map) + offset / 4; }
  // A register is four words, so register 17 starts at word 68.
  uint32_t* PsReg(uint32_t n) { return static_cast<uint32_t*>(psConst->map) + 4 * n; }
  // Takes raw bits, so integers and NaN patterns reach the shader without a float conversion;
  // floats go through Bits first.
  void SetReg(uint32_t n, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    uint32_t* r = PsReg(n);
    r[0] = x, r[1] = y, r[2] = z, r[3] = w;
  }

  // Compiles both stages through the stand-in and draws; the pixels, row after row.
  std::vector<Float4> Run(const std::string& psBody, uint32_t width, uint32_t height = 1,
                          const std::vector<std::string>& extraArgs = {},
                          uint32_t featureBits = 0) {
    std::vector<uint32_t> vs, ps;
    std::string log;
    // Only the vertex stage gets XENOS_VERTEX_SHADER, placed ahead of the common header's use of
    // it.
    EXPECT_TRUE(StandinCompile(WithCommonHeader(kVertexShader, "#define XENOS_VERTEX_SHADER\n"),
                               StandinArgs(true), vs, log))
        << log;
    std::vector<std::string> args = StandinArgs(false);
    // Extra arguments reach the pixel stage alone.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    EXPECT_TRUE(StandinCompile(WithCommonHeader(PixelShader(psBody)), args, ps, log)) << log;
    // After a compile failure the result is empty, and EXPECT does not stop the caller. Callers
    // therefore assert the pixel count before they index.
    if (vs.empty() || ps.empty()) return {};
    // Three 64-bit addresses fill words 0 to 5 and the last two stay zero. The order vertex
    // constants, pixel constants, shared block must match the push constants in the header.
    uint32_t push[8] = {};
    const uint64_t addrs[3] = {vsConst->address, psConst->address, shared->address};
    std::memcpy(push, addrs, sizeof addrs);
    std::vector<float> rgba;
    EXPECT_TRUE(h.Draw(vs, ps, width, height, push, rgba, featureBits)) << h.error();
    std::vector<Float4> px(rgba.size() / 4);
    for (size_t k = 0; k < px.size(); ++k)
      for (int c = 0; c < 4; ++c) px[k][c] = rgba[4 * k + c];
    return px;
  }
};

// Infinite and huge values are compared exactly, because infinity minus infinity is NaN and would
// fail a tolerance check. Others get a relative tolerance with a floor: 1e-5 for values up to 1,
// about 0.01 for 1000.
void ExpectPixel(const Float4& got, const Float4& want, const std::string& what) {
  for (int c = 0; c < 4; ++c) {
    if (std::isinf(want[c]) || std::fabs(want[c]) > 1e30f)
      EXPECT_EQ(got[c], want[c]) << what << " component " << c;
    else
      EXPECT_NEAR(got[c], want[c], 1e-5f * std::max(1.0f, std::fabs(want[c])))
          << what << " component " << c;
  }
}
}  // namespace

TEST_F(ShaderAbiDraw, ConstantRegistersReadInsideAndZeroOutside) {
  // Each component follows its own formula, so a wrong register or a swapped component shows up:
  // register 17 holds 17, 17.25, -17 and 1017.
  for (uint32_t n = 0; n < 256; ++n)
    SetReg(n, Bits(float(n)), Bits(n + 0.25f), Bits(-float(n)), Bits(1000.0f + n));
  const auto px =
      Run("  int n = i == 0u ? 0 : (i == 1u ? 17 : (i == 2u ? 255 : (i == 3u ? -1 : 300)));\n"
          "  return XeConstF4(g_PushConstants.PixelShaderConstants, n);",
          5);
  ASSERT_EQ(px.size(), 5u);
  // These must list the same indices, in the same order, as the shader's selection by pixel. The
  // last two lie just below and well above the valid range 0 to 255.
  const int regs[5] = {0, 17, 255, -1, 300};
  for (int k = 0; k < 5; ++k) {
    const int n = regs[k];
    const Float4 want =
        n < 0 || n > 255 ? Float4{0, 0, 0, 0} : Float4{float(n), n + 0.25f, -float(n), 1000.0f + n};
    ExpectPixel(px[k], want, "pc(" + std::to_string(n) + ")");
  }
}

TEST_F(ShaderAbiDraw, EveryAccessorAtItsOffset) {
  *Shared(256) = 0x00ABCDEF;  // g_Booleans
  *Shared(260) = 9;
  *Shared(264) = Bits(0.5f), *Shared(268) = Bits(-0.5f);
  *Shared(272) = Bits(0.75f);
  *Shared(276) = 0x1234;
  *Shared(280) = 3;
  *Shared(284) = 2;
  *Shared(352) = Bits(2.0f), *Shared(356) = Bits(-3.0f);
  *Shared(360) = Bits(0.125f), *Shared(364) = Bits(4.0f);
  // Neighbouring words differ in their low bytes, so an index off by one is caught. Byte 2 is
  // 0xF0, with its top bit set, so signed and unsigned readings of it differ.
  for (uint32_t n = 0; n < 32; ++n)
    *Shared(384 + 4 * n) = (n + 1) | ((n + 2) << 8) | (0xF0u << 16) | (0xEEu << 24);
  // Constant n is bit n % 32 of word n / 32: 37 is bit 5 of word 1 (0x20), 255 is the top bit of
  // word 7, and 36 is a clear bit right beside a set one.
  const uint32_t bools[8] = {0x1, 0x20, 0, 0, 0, 0, 0, 0x80000000u};
  for (uint32_t w = 0; w < 8; ++w) *Shared(512 + 4 * w) = bools[w];
  // Planes are 16 bytes apart and component c of plane n holds 10n + c, so plane 5 reads back as
  // 50 to 53.
  for (uint32_t n = 0; n < 6; ++n)
    for (uint32_t c = 0; c < 4; ++c) *Shared(2080 + 16 * n + 4 * c) = Bits(10.0f * n + c);
  // Each pixel evaluates one group of accessors. The loop words are masked to 24 bits because a
  // float holds integers exactly only up to 2^24; a full 32-bit word would be rounded.
  const auto px = Run(
      "  if (i == 0u) return float4((float)g_Booleans, (float)g_SwappedTexcoords,"
      " (float)g_ParamGenMask, (float)g_TessGrid);\n"
      "  if (i == 1u) return float4(g_HalfPixelOffset, g_AlphaThreshold, (float)g_AlphaToMask);\n"
      "  if (i == 2u) return float4(g_PosScale, g_PosOffset);\n"
      "  if (i == 3u) return g_ClipPlane(0);\n"
      "  if (i == 4u) return g_ClipPlane(5);\n"
      "  if (i == 5u) return float4((float)(g_LoopConstantRaw(0) & 0xFFFFFFu),"
      " (float)(g_LoopConstantRaw(31) & 0xFFFFFFu), 0, 0);\n"
      "  if (i == 6u) return float4((float)g_BoolConstant(37), (float)g_BoolConstant(36),"
      " (float)g_BoolConstant(255), (float)g_BoolConstant(0));\n"
      "  if (i == 7u) return (float4)LoopConstant(7);",
      8);
  ASSERT_EQ(px.size(), 8u);
  ExpectPixel(px[0], {float(0x00ABCDEF), 9, float(0x1234), 3}, "plain words");
  ExpectPixel(px[1], {0.5f, -0.5f, 0.75f, 2}, "half pixel, threshold, mask");
  ExpectPixel(px[2], {2, -3, 0.125f, 4}, "position scale and offset");
  ExpectPixel(px[3], {0, 1, 2, 3}, "clip plane 0");
  ExpectPixel(px[4], {50, 51, 52, 53}, "clip plane 5");
  ExpectPixel(px[5],
              {float(1 | (2 << 8) | (0xF0 << 16)), float(32 | (33 << 8) | (0xF0 << 16)), 0, 0},
              "loop constant words");
  ExpectPixel(px[6],
              {float(XenosRef::BoolConstant(bools, 37)), float(XenosRef::BoolConstant(bools, 36)),
               float(XenosRef::BoolConstant(bools, 255)), float(XenosRef::BoolConstant(bools, 0))},
              "bool constants");
  // States the set bit by value, so the check does not rest on the reference alone.
  EXPECT_EQ(px[6][0], 1.0f);
  const auto loop = XenosRef::LoopConstant(*Shared(384 + 4 * 7));
  ExpectPixel(px[7], {float(loop[0]), float(loop[1]), float(loop[2]), float(loop[3])},
              "LoopConstant(7)");
}

TEST_F(ShaderAbiDraw, DependentVertexFetchEveryFormat) {
  // The stream: slot 1 published, slot 2 not.
  std::vector<uint32_t> stream = {0x7F80FF01u, 0x3C00C000u,  0x80017FFFu, 0x8000FFFFu,
                                  Bits(1.5f),  Bits(-2.25f), Bits(3.0f),  Bits(4.5f),
                                  0xFFFFFFFBu, 0x800003FFu,  0x4001FE07u, 0x12345678u,
                                  0xC0000201u, 0x00FF00FFu,  0x00020001u, 0x00040003u};
  VkHarness::Buffer& data = h.NewBuffer(stream.size() * 4);
  std::memcpy(data.map, stream.data(), stream.size() * 4);
  // The published size counts 32-bit words, here 16, not bytes.
  const uint32_t size = uint32_t(stream.size());
  *Shared(544 + 16 * 1) = uint32_t(data.address);
  *Shared(544 + 16 * 1 + 4) = uint32_t(data.address >> 32);
  *Shared(544 + 16 * 1 + 8) = size;
  *Shared(544 + 16 * 2 + 8) = size;  // size but no address
  // One fetch per entry. The order matters, because the checks by value at the end of the test
  // refer to entries by index.
  struct Case {
    uint32_t slot;
    float address;
    bool rounded;
    uint32_t stride;
    int32_t offset;
    uint32_t format;
    bool isSigned, isInteger;
  } cases[] = {
      {1, 0, false, 1, 0, 6, true, false},   // 0x80 -> -1
      {1, 0, false, 1, 0, 6, false, false},  // 0xFF -> 1
      {1, 0, false, 1, 0, 6, true, true},       {1, 13, false, 1, 0, 6, false, true},
      {1, 2, false, 1, 0, 25, true, false},     {1, 2, false, 1, 0, 25, false, false},
      {1, 3, false, 1, 0, 25, true, true},      {1, 14, false, 1, 0, 26, false, true},  // size - 2
      {1, 15, false, 1, 0, 26, false, true},  // size - 1: zero
      {1, 1, false, 1, 0, 31, false, false},    {1, 3.6f, true, 1, 0, 32, false, false},
      {1, 10, false, 1, 0, 16, false, false},   {1, 9, false, 1, 0, 7, true, false},
      {1, 9, false, 1, 0, 7, true, true},       {1, 12, false, 1, 0, 7, false, false},
      {1, 12, false, 1, 0, 7, false, true},     {1, 8, false, 1, 0, 33, true, false},
      {1, 8, false, 1, 0, 33, false, false},    {1, 1, false, 2, 2, 36, false, false},
      {1, 2, false, 2, 0, 37, false, false},    {1, 1.4f, true, 4, 0, 57, false, false},
      {1, 1.9f, false, 4, 0, 38, false, false}, {1, 0, false, 1, 0, 99, false, false},
      {2, 0, false, 1, 0, 36, false, false},   // not published
      {1, 0, false, 1, -1, 36, false, false},  // before the stream
      {1, 13, false, 1, 0, 57, false, false},  // past the end
  };
  const uint32_t n = sizeof cases / sizeof cases[0];
  for (uint32_t k = 0; k < n; ++k) {
    const Case& c = cases[k];
    // Packs one case into register k: the slot, the address bits, the stride with the rounding
    // flag at bit 16, then the format in the low byte with flags at bits 8 and 9. The offset is
    // stored plus 1000 so that a negative one survives the unsigned shift: -1 is stored as 999.
    SetReg(k, c.slot, Bits(c.address), c.stride | (c.rounded ? 1u << 16 : 0),
           c.format | (c.isSigned ? 1u << 8 : 0) | (c.isInteger ? 1u << 9 : 0) |
               uint32_t(c.offset + 1000) << 12);
  }
  // Pixel i unpacks register i, the exact inverse of the packing above; change both together. One
  // register per case also limits the table to 256 entries.
  const auto px = Run(
      "  uint4 p = asuint(XeConstF4(g_PushConstants.PixelShaderConstants, (int)i));\n"
      "  return XeVfetchDep(p.x, asfloat(p.y), p.z >> 16, p.z & 0xFFFFu, (int)(p.w >> 12) - 1000,"
      " p.w & 0xFFu, (p.w >> 8) & 1u, (p.w >> 9) & 1u);",
      n);
  ASSERT_EQ(px.size(), n);
  for (uint32_t k = 0; k < n; ++k) {
    const Case& c = cases[k];
    // The reference is told whether the slot is published, which holds for slot 1 only.
    ExpectPixel(px[k],
                XenosRef::VfetchDep(stream, c.slot == 1, size, c.address, c.rounded, c.stride,
                                    c.offset, c.format, c.isSigned, c.isInteger),
                "case " + std::to_string(k) + " format " + std::to_string(c.format));
  }
  // The edge cases named by value, so a reference fault cannot hide one.
  EXPECT_EQ(px[0][2], -1.0f);
  EXPECT_EQ(px[1][1], 1.0f);
  EXPECT_EQ(px[7][0], 1.0f);
  // Word 15 itself is inside the stream and its low half is 3. The expected 0 shows that a fetch
  // running past the end gives nothing, not even the part that fits.
  EXPECT_EQ(px[8][0], 0.0f);
  // The top two bits of word 9, 0x800003FF, are binary 10, which is -2 as a signed two-bit number.
  // Normalised it clamps to -1, and as an integer it stays -2.
  EXPECT_EQ(px[12][3], -1.0f);
  EXPECT_EQ(px[13][3], -2.0f);
  // In table order: a format with no decoding, the slot without an address, an offset before the
  // stream, and a fetch past its end.
  for (uint32_t k : {22u, 23u, 24u, 25u}) ExpectPixel(px[k], {0, 0, 0, 0}, "zero case");
}

TEST_F(ShaderAbiDraw, HelpersAgainstTheReference) {
  *Shared(280) = 2;  // g_TessGrid
  // The operands are read from a register at run time, so the shader compiler cannot fold the
  // reciprocal of zero or the NaN away. The third word, 0x7FC00000, is a quiet NaN.
  SetReg(0, 0x8C0A5A3Fu, Bits(0.0f), 0x7FC00000u, Bits(0.3f));
  const std::string body =
      "  uint4 r = asuint(XeConstF4(g_PushConstants.PixelShaderConstants, 0));\n"
      "  float zero = asfloat(r.y);\n"
      "  if (i == 0u) return XeUnpack_10_11_11(asfloat(r.x));\n"
      "  if (i == 1u) return tfetchR11G11B10(uint4(r.x, asuint(2.0), asuint(3.0), asuint(4.0)));\n"
      "  if (i == 2u) return XeVertexSeed(31u);\n"
      "  if (i == 3u) return XeVertexSeed(53u + j);\n"
      "  if (i == 4u) return tfetchTexcoord(8u, float4(1, 2, 3, 4), 3u);\n"
      "  if (i == 5u) return tfetchTexcoord(8u, float4(1, 2, 3, 4), 2u);\n"
      "  if (i == 6u) return float4(getWeights2D(0u, 0u, float2(asfloat(r.z), asfloat(r.w)),"
      " float2(0, 0)), getWeights2D(0u, 0u, float2(asfloat(r.w), asfloat(r.z)), float2(0, 0)));\n"
      // SwiftShader's log2(0) is -127, not -infinity: the clamp is shown on -1 / 0.
      "  if (i == 7u) return float4(clamp(rcp(zero), FLT_MIN, FLT_MAX),"
      " clamp(-rcp(zero), FLT_MIN, FLT_MAX), FLT_MAX, FLT_MIN);\n"
      "  if (i == 8u) return tfetch2D(0u, 0u, float2(0.125, 0.25), float2(1, 0));\n"
      "  if (i == 9u) return tfetch2D(1u, 2u, float2(0.125, 0.25), float2(2, 1));\n"
      "  if (i == 10u) {\n"
      "    cube(float4(1, 0, 0, 0), cd);\n"
      "    cube(float4(0, 1, 0, 0), cd);\n"
      "    float4 third = cube(float4(0, 0, -1, 0), cd);\n"
      "    return float4(tfetchCube(0u, 0u, float3(0, 0, 0), cd).x,"
      " tfetchCube(0u, 0u, float3(0, 0, 1), cd).x, third.w, (float)cd.cubeMapIndex);\n"
      "  }\n"
      "  if (i == 11u) return dst(float4(1, 2, 3, 4), float4(5, 6, 7, 8)) + max4(float4(zero, 9,"
      " 3, 4)) * float4(0, 0, 0, 1);\n"
      "  if (i == 12u) return tfetch1D(3u, 0u, 0.5) + tfetch3D(2u, 1u, float3(0.5, 0.5, 0.5));";
  // The same body is drawn with the feature bit off and on. Only pixel 1 may change: it passes its
  // input through without the bit and decodes it with the bit.
  for (uint32_t featureBits : {0u, ShaderAbi::kSpecR11G11B10Normal}) {
    SCOPED_TRACE(featureBits);
    const auto px = Run(body, 13, 1, {}, featureBits);
    ASSERT_EQ(px.size(), 13u);
    ExpectPixel(px[0], XenosRef::Decode_10_11_11(0x8C0A5A3Fu), "10_11_11");
    float asF;
    const uint32_t raw = 0x8C0A5A3Fu;
    std::memcpy(&asF, &raw, 4);
    ExpectPixel(px[1], featureBits ? XenosRef::Decode_10_11_11(raw) : Float4{asF, 2, 3, 4},
                "tfetchR11G11B10");
    ExpectPixel(px[2], {1, 1, 0, 0}, "XeVertexSeed(31), grid 2");
    ExpectPixel(px[3], XenosRef::VertexSeed(2, 53), "XeVertexSeed(53), grid 2");
    // The mask 8 has only bit 3 set, so index 3 has its components swapped in pairs while index 2
    // keeps its order.
    ExpectPixel(px[4], {2, 1, 4, 3}, "TEXCOORD3 swapped");
    ExpectPixel(px[5], {1, 2, 3, 4}, "TEXCOORD2 kept");
    // The weight is the fraction of coordinate times size minus 0.5. The y weight comes from the
    // first call and the x weight from the second; the NaN coordinate must give 0 in both.
    const float w = 0.3f * VkHarness::kTex2DHeight - 0.5f;
    const float wx = 0.3f * VkHarness::kTex2DWidth - 0.5f;
    ExpectPixel(px[6], {0, w - std::floor(w), wx - std::floor(wx), 0}, "getWeights2D of NaN");
    // This is the largest finite float. In the shader FLT_MIN is its negative, unlike the small
    // positive constant of that name in C. Values this large are compared exactly.
    const float fmax = 3.4028234663852886e38f;
    ExpectPixel(px[7], {fmax, -fmax, fmax, -fmax}, "clamped rcp(0) and -rcp(0)");
    ExpectPixel(px[8], {1, 0, 1, 1}, "tfetch2D offset (1, 0)");
    ExpectPixel(px[9], {2, 1, 12, 1}, "tfetch2D offset (2, 1)");
    // The counter reaches 3, past the two directions set up in the prologue, while the w returned
    // by the third call stays at 1.
    ExpectPixel(px[10], {0, 5, 1, 3}, "three cube calls");
    // dst gives (1, 2 * 6, 3, 8). The largest of 0, 9, 3 and 4 is 9, and it is added to w only,
    // which makes 17.
    ExpectPixel(px[11], {1, 12, 3, 17}, "dst and max4");
    ExpectPixel(px[12], {14, 16, 18, 2}, "tfetch1D and tfetch3D");
  }
}

// Compares every mode with and without the compile-time define. The draw is 2 by 2 because the
// reference takes the pixel position as well as the mode.
TEST_F(ShaderAbiDraw, AlphaTestThreshold) {
  *Shared(272) = Bits(0.3f);
  const std::string body = "  return float4(XeAlphaTestThreshold(pos.xy), 0, 0, 0);";
  for (bool define : {false, true})
    for (uint32_t mode : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::to_string(mode) + (define ? " with XE_ALPHA_TO_MASK" : ""));
      *Shared(284) = mode;
      // The define changes the shader text, so Run compiles again for each combination, whereas
      // the mode is just a word in the shared block.
      std::vector<std::string> args;
      if (define) args = {"-DXE_ALPHA_TO_MASK=1"};
      const auto px = Run(body, 2, 2, args);
      ASSERT_EQ(px.size(), 4u);
      // Pixels come back row after row, hence y * 2 + x.
      for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 2; ++x)
          EXPECT_NEAR(px[y * 2 + x][0], XenosRef::AlphaTestThreshold(0.3f, mode, x, y, define),
                      1e-6f)
              << x << "," << y;
    }
}
