// A fetch constant's component swizzle reaching a translated pixel shader's texture fetch:
// the view mapping the texture upload builds from the 12-bit swizzle (selectors R, G, B, A,
// zero, one, and the two identity codes), drawn on SwiftShader with validation on.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/texture_decode.h"
#include "runtime/shader/shader_abi.h"
#include "runtime/shader/translator.h"
#include "tests/support/vk_harness.h"
#include "tools/ucode_writer/ucode_writer.h"

using namespace ucode;

namespace {
// Draws a triangle whose pixel shader samples a texture through a view with a remapped component
// order, and compares each channel of each pixel with the expected texel. Export and Module build
// and translate the microcode, DrawSampled sets up buffers and draws, and the test works out the
// expected values from the same selectors. The shaders read constants and positions through buffer
// addresses passed as push constants, so the buffers must be filled before the draw.
Slot Export(uint32_t reg, uint32_t target) {
  Alu a;
  a.vop = 2;
  a.a = R(reg);
  a.b = R(reg);
  a.exportDst = true;
  a.vdst = target;
  a.vmask = 0xF;
  return Encode(a);
}

// On failure it records the translator's message and returns an empty module, because a gtest
// ASSERT cannot be used in a function that returns a value.
std::vector<uint32_t> Module(bool vertex, const Program& p) {
  const std::vector<uint8_t> bytes = p.Bytes();
  ShaderTranslator::Result r;
  std::string err;
  if (!ShaderTranslator::Translate(Name(vertex, bytes), bytes.data(), bytes.size(), r, err)) {
    ADD_FAILURE() << err;
    return {};
  }
  std::vector<uint32_t> words(r.spirv.size() / 4);
  // Copied rather than cast, so the words are properly aligned whatever the alignment of the
  // translator's bytes.
  std::memcpy(words.data(), r.spirv.data(), words.size() * 4);
  return words;
}

// Pixel (x, y) of a 4 x 2 target sampling the harness's 2D texel (x, y) = (x, y, x + 10 y, 1)
// through a view mapped by `swizzle`.
std::vector<float> DrawSampled(uint32_t swizzle, uint32_t& messages, std::string& first) {
  VkHarness h(XenosSwizzle(swizzle));
  EXPECT_TRUE(h.ok()) << h.error();
  // An empty result is caught by the caller's size check; messages and first keep the values the
  // caller gave them.
  if (!h.ok()) return {};
  VkHarness::Buffer& vsConst =
      h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
  VkHarness::Buffer& psConst =
      h.NewBuffer(ShaderAbi::kFloatRegisters * ShaderAbi::kFloatRegisterBytes);
  VkHarness::Buffer& shared = h.NewBuffer(ShaderAbi::kSharedBlockBytes);
  VkHarness::Buffer& positions = h.NewBuffer(12 * 4);
  // Three positions of four floats. The corners (-1,-1), (3,-1) and (-1,3) make one triangle that
  // covers the whole target.
  const float pos[12] = {-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
  std::memcpy(positions.map, pos, sizeof pos);
  const float one[2] = {1.0f, 1.0f};
  std::memcpy(static_cast<uint8_t*>(shared.map) + ShaderAbi::kSharedPosScale, one, 8);
  auto* e =
      reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(shared.map) + ShaderAbi::kSharedDepFetch);
  // The 64-bit buffer address is split into low and high words; 12 is the number of 32-bit words
  // in pos.
  e[0] = uint32_t(positions.address);
  e[1] = uint32_t(positions.address >> 32);
  e[2] = 12;
  // Scale and offset that turn a pixel into the centre of its texel: x * 0.25 + 0.125 and y * 0.5
  // + 0.25. Pixel (3, 1) gives (0.875, 0.75).
  const float c0[4] = {0.25f, 0.5f, 0, 0}, c1[4] = {0.125f, 0.25f, 0, 0};
  std::memcpy(static_cast<float*>(psConst.map), c0, 16);
  std::memcpy(static_cast<float*>(psConst.map) + 4, c1, 16);

  // The index goes through r5, so the position fetch uses a register the shader wrote itself. That
  // makes it a buffer read and not a vertex attribute, and is why the address was placed in the
  // shared block.
  Alu index;
  index.vop = 0;
  index.vdst = 5;
  index.vmask = 0xF;
  index.a = R(0);
  index.b = K(0);
  VFetch vpos;
  vpos.src = 5;
  vpos.dst = 1;
  vpos.dstSwz = DstSwz("xyzw");
  vpos.format = 38;
  // Four words per vertex, matching the layout of pos.
  vpos.stride = 4;
  Program vp;
  vp.Exec({Encode(index), Encode(vpos)});
  vp.End({Export(1, 62)});
  Alu uv;
  uv.vop = 11;
  uv.vdst = 1;
  uv.vmask = 0xF;
  uv.a = R(31, "xyzw", false, true);
  uv.b = K(0);
  uv.c = K(1);
  TFetch t;
  t.op = 1;
  t.dim = 1;
  t.src = 1;
  t.dst = 2;
  t.coordSwz = CoordSwz("xy");
  t.dstSwz = DstSwz("xyzw");
  Program pp;
  pp.Exec({Encode(uv), Encode(t)});
  pp.End({Export(2, 0)});
  // Three 8-byte addresses fill the first six words in the order vertex constants, pixel
  // constants, shared block; the last two words stay zero.
  uint32_t push[8] = {};
  const uint64_t addrs[3] = {vsConst.address, psConst.address, shared.address};
  std::memcpy(push, addrs, sizeof addrs);
  std::vector<float> rgba;
  EXPECT_TRUE(h.Draw(Module(true, vp), Module(false, pp), 4, 2, push, rgba)) << h.error();
  messages = h.validationMessages();
  first = h.firstValidationMessage();
  return rgba;
}

TEST(TextureSwizzle, EverySelectorReachesTheSampledValue) {
  setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1);
  struct Case {
    uint32_t sel[4];
  } cases[] = {
      {{3, 4, 5, 0}},  // A, zero, one, R
      {{1, 2, 6, 7}},  // G, B, and the two identity codes
  };
  for (const Case& c : cases) {
    // Three bits per channel, lowest channel first. Selectors 3, 4, 5, 0 pack to 0x163 and 1, 2,
    // 6, 7 to 0xF91.
    const uint32_t swizzle = c.sel[0] | (c.sel[1] << 3) | (c.sel[2] << 6) | (c.sel[3] << 9);
    uint32_t messages = 0;
    std::string first;
    const std::vector<float> px = DrawSampled(swizzle, messages, first);
    EXPECT_EQ(messages, 0u) << first;
    // 4 x 2 pixels of four channels. It also stops the loop below from indexing an empty result.
    ASSERT_EQ(px.size(), 32u);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        const float texel[4] = {float(x), float(y), float(x + 10 * y), 1};
        for (int k = 0; k < 4; ++k) {
          const uint32_t s = c.sel[k];
          // Codes 6 and 7 give the channel its own component. For pixel (2, 1) the texel is (2, 1,
          // 12, 1), so the first case expects (1, 0, 1, 2) and the second (1, 12, 12, 1).
          const float want = s < 4 ? texel[s] : s == 4 ? 0.0f : s == 5 ? 1.0f : texel[k];
          EXPECT_FLOAT_EQ(px[4 * (4 * y + x) + k], want)
              << "swizzle " << std::hex << swizzle << " pixel " << x << "," << y << " channel "
              << k;
        }
      }
  }
}
}  // namespace
