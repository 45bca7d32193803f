// Pipeline creation's tables (vertex formats, raster, depth, stencil, blend, stages) as the
// create-infos a key turns into, and the pipeline map's lookups with an injected builder.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/shader/shader_abi.h"
#include "tests/support/capture.h"

namespace {
// The offset is a nonzero 3, so a test can tell that it does not end up in the pipeline's
// attributes. An indirect value of 1 marks a fetch that gets no vertex input.
VertexAttr Attr(int32_t location, uint32_t format, uint32_t isSigned = 0, uint32_t isInteger = 0,
                int32_t stride = 4, uint32_t indirect = 0) {
  VertexAttr a;
  a.location = location;
  a.format = format;
  a.isSigned = isSigned;
  a.isInteger = isInteger;
  a.strideDwords = stride;
  a.offsetDwords = 3;
  a.indirect = indirect;
  return a;
}

// A handle made from a number, fit for comparing but not for a Vulkan call.
VkShaderModule Fake(uintptr_t v) { return reinterpret_cast<VkShaderModule>(v); }

// Describing a pipeline needs no device, so plain structs with fake modules are enough. Each
// module has its own number, which shows the stage test which one was chosen.
struct Fixture {
  ShaderMeta vs, ps;
  PipelineTargets t;
  PipelineSwitches sw;
  Fixture() {
    vs.module = Fake(0x10);
    vs.isVertex = true;
    ps.module = Fake(0x20);
    t.drawIdModule = Fake(0x30);
    t.samples = 4;
  }
  // Each call starts from a fresh description, so a test may change the shaders or switches and
  // describe again without leftovers.
  PipelineDesc Describe(const PipelineKey& k) {
    PipelineDesc d;
    DescribePipeline(k, vs, ps, sw, t, d);
    return d;
  }
};

// The vertex hash 0xAAAA also appears in the refusal line that one test looks for.
PipelineKey KeyWith(uint32_t blend, uint32_t depth = 0, uint32_t flags = 0) {
  PipelineKey k;
  k.vsHash = 0xAAAA;
  k.psHash = 0xBBBB;
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  k.blendControl = blend;
  k.colorMask = 0xF;
  k.depthControl = depth;
  k.flags = flags;
  return k;
}

// Packs the blend word with five-bit factors and three-bit ops. Plain alpha blending, Blend(6, 0,
// 7, 1, 0, 0), is 6 | 0x700 | 0x10000 = 0x10706.
uint32_t Blend(uint32_t src, uint32_t op, uint32_t dst, uint32_t asrc, uint32_t aop,
               uint32_t adst) {
  return src | op << 5 | dst << 8 | asrc << 16 | aop << 21 | adst << 24;
}
}  // namespace

TEST(PipelineBuild, VertexFormatTable) {
  struct Row {
    uint32_t code;
    VkFormat f[4];  // unsigned, signed, integer unsigned, integer signed
  } rows[] = {
      {6,
       {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_USCALED,
        VK_FORMAT_R8G8B8A8_SSCALED}},
      // The integer forms arrive as one raw word (the shader decodes it).
      {7,
       {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_SNORM_PACK32,
        VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT}},
      {16,
       {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT}},
      {25,
       {VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_USCALED,
        VK_FORMAT_R16G16_SSCALED}},
      {26,
       {VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_USCALED,
        VK_FORMAT_R16G16B16A16_SSCALED}},
      {31,
       {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_SFLOAT,
        VK_FORMAT_R16G16_SFLOAT}},
      {32,
       {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
        VK_FORMAT_R16G16B16A16_SFLOAT}},
      {33,
       {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT}},
      {36,
       {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT}},
      {37,
       {VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
        VK_FORMAT_R32G32_SFLOAT}},
      {38,
       {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT,
        VK_FORMAT_R32G32B32A32_SFLOAT}},
      {57,
       {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
        VK_FORMAT_R32G32B32_SFLOAT}},
  };
  // Bit 0 of the column is the sign and bit 1 the integer flag, in the order of the row's four
  // formats. Formats that are floats already repeat one entry, as the flags do not change them.
  for (const Row& r : rows)
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(XenosVertexFormat(r.code, col & 1, col & 2), r.f[col])
          << "code " << r.code << " column " << col;
  // Codes between and beyond the mapped ones give UNDEFINED, which is what lets the builder refuse
  // such an input.
  for (uint32_t code : {0u, 5u, 8u, 17u, 34u, 35u, 39u, 56u, 58u, 63u})
    EXPECT_EQ(XenosVertexFormat(code, false, false), VK_FORMAT_UNDEFINED) << code;
}

TEST(PipelineBuild, OneBindingPerVertexInputAndSkippedFetches) {
  Fixture f;
  // Location -1 and the indirect fetch are skipped, leaving locations 0 and 3. Their strides of 8
  // and 3 dwords become 32 and 12 bytes.
  f.vs.attributes = {Attr(0, 38, 0, 0, 8), Attr(-1, 6), Attr(2, 6, 0, 0, 5, 1),
                     Attr(3, 26, 1, 0, 3)};
  PipelineDesc d = f.Describe(KeyWith(0));
  ASSERT_FALSE(d.refused);
  ASSERT_EQ(d.bindings.size(), 2u);
  EXPECT_EQ(d.bindings[0].binding, 0u);
  EXPECT_EQ(d.bindings[0].stride, 32u);
  // Bindings are numbered without gaps in the order of the inputs kept, so location 3 gets binding
  // 1.
  EXPECT_EQ(d.bindings[1].binding, 1u);
  EXPECT_EQ(d.bindings[1].stride, 12u);
  ASSERT_EQ(d.attributes.size(), 2u);
  EXPECT_EQ(d.attributes[0].location, 0u);
  EXPECT_EQ(d.attributes[1].location, 3u);
  EXPECT_EQ(d.attributes[1].binding, 1u);
  EXPECT_EQ(d.attributes[1].format, VK_FORMAT_R16G16B16A16_SNORM);
  EXPECT_EQ(d.attributes[1].offset, 0u);  // offsetDwords is the draw path's business

  // Both fetches are skipped here. A pipeline without vertex inputs is valid and not a refusal.
  f.vs.attributes = {Attr(-1, 6), Attr(1, 99, 0, 0, 4, 1)};
  d = f.Describe(KeyWith(0));
  EXPECT_FALSE(d.refused);  // an indirect fetch's format is never looked at
  EXPECT_TRUE(d.bindings.empty());
  EXPECT_TRUE(d.attributes.empty());
}

// A pipeline whose vertex inputs are past the device's limits is refused (creating it would
// be invalid usage, and one driver here crashes drawing with it), at the first input past them.
TEST(PipelineBuild, VertexInputsPastTheDevicesLimitsAreRefused) {
  struct Case {
    const char* name;
    std::vector<int32_t> locations;
    uint32_t maxAttributes, maxBindings;
    bool refused;
    // The location at which the refusal is expected; compared only where refused is set.
    int32_t at;
  };
  // Locations and bindings count from 0, so a limit of 16 allows location 15 and refuses 16, and
  // with two bindings the third input is one too many. The last two rows each change one limit, to
  // show that the two are checked apart.
  const Case cases[] = {
      {"locations up to 15 of 16", {0, 4, 5, 6, 7, 12, 13, 14, 15}, 16, 16, false, 0},
      {"location 16 of 16", {0, 4, 16}, 16, 16, true, 16},
      {"location 16 of 32", {0, 4, 16}, 32, 16, false, 0},
      {"a third binding of 2", {0, 1, 2}, 16, 2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.t.maxVertexAttributes = c.maxAttributes;
    f.t.maxVertexBindings = c.maxBindings;
    // Format 6 is mapped, so a refusal can come from the limits alone.
    for (int32_t l : c.locations) f.vs.attributes.push_back(Attr(l, 6));
    const PipelineDesc d = f.Describe(KeyWith(0));
    EXPECT_EQ(d.refused, c.refused);
    // This flag tells a refusal for a device limit from one for an unmapped format.
    EXPECT_EQ(d.refusedLimit, c.refused);
    if (c.refused) EXPECT_EQ(d.refusedLocation, c.at);
    // Without a refusal, no input may be dropped without notice.
    if (!c.refused) EXPECT_EQ(d.attributes.size(), c.locations.size());
  }
}

TEST(PipelineBuild, AnUnmappedFormatIsRefusedOnceAcrossThreads) {
  Fixture f;
  // The first input is fine and the second has the unmapped code 41. No device stands behind f.t,
  // so the refusal has to come before a pipeline is created.
  f.vs.attributes = {Attr(0, 38), Attr(4, 41)};
  const PipelineKey k = KeyWith(0);
  // One slot per thread and one for the test's own thread, so the results need no lock.
  std::vector<PipelineBuildResult> results(9);
  const std::string err = CaptureStderr([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { results[i] = BuildPipelineObjectWith(k, f.vs, f.ps, f.t); });
    // Called before the joins, so it can run alongside the eight threads.
    results[8] = BuildPipelineObjectWith(k, f.vs, f.ps, f.t);
    for (std::thread& t : threads) t.join();
  });
  for (const PipelineBuildResult& r : results) {
    EXPECT_EQ(r.refused, 1);
    EXPECT_EQ(r.pipeline, VK_NULL_HANDLE);
  }
  const std::string line =
      "[vk] REFUSED pipeline: unmapped Xenos vertex format 41 (vs=000000000000aaaa location=4)";
  // Counts how often the line occurs in the captured text. All nine calls report the refusal in
  // their results, but only one may print it.
  size_t n = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << err;
}

TEST(PipelineBuild, BlendFactorsOpsAndWhenBlendingIsOff) {
  // Code 1 is ONE, and the codes without a factor of their own fall back to it.
  for (uint32_t code : {1u, 2u, 3u, 17u, 20u, 31u})
    EXPECT_EQ(XenosBlendFactor(code), VK_BLEND_FACTOR_ONE) << code;
  EXPECT_EQ(XenosBlendFactor(0), VK_BLEND_FACTOR_ZERO);
  EXPECT_EQ(XenosBlendFactor(7), VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(XenosBlendFactor(16), VK_BLEND_FACTOR_SRC_ALPHA_SATURATE);
  // Ops 5 to 7 have no meaning of their own and act as ADD.
  const VkBlendOp ops[8] = {VK_BLEND_OP_ADD,
                            VK_BLEND_OP_SUBTRACT,
                            VK_BLEND_OP_MIN,
                            VK_BLEND_OP_MAX,
                            VK_BLEND_OP_REVERSE_SUBTRACT,
                            VK_BLEND_OP_ADD,
                            VK_BLEND_OP_ADD,
                            VK_BLEND_OP_ADD};
  for (uint32_t op = 0; op < 8; ++op) EXPECT_EQ(XenosBlendOp(op), ops[op]) << op;

  // Blending is off when the result is the source itself, as 1 * src + 0 * dst and 1 * src - 0 *
  // dst are, in colour and alpha alike. The test is made on the translated values: codes 2 and 20
  // count as ONE and ops 6 and 7 as ADD. Min and max take no notice of the factors, so ONE/ZERO
  // does not turn those off.
  struct Case {
    const char* what;
    uint32_t blend, flags;
    bool enabled;
  } cases[] = {
      {"ONE/ZERO add", Blend(1, 0, 0, 1, 0, 0), 0, false},
      {"ONE/ZERO subtract", Blend(1, 1, 0, 1, 1, 0), 0, false},
      {"code 2 and 20 as ONE, op 6 as add", Blend(2, 6, 0, 20, 7, 0), 0, false},
      // The source is not passed through: -src, min(src, dst), max(src, dst).
      {"ONE/ZERO reverse subtract", Blend(1, 4, 0, 1, 4, 0), 0, true},
      {"ONE/ZERO min on colour", Blend(1, 2, 0, 1, 0, 0), 0, true},
      {"ONE/ZERO max on alpha", Blend(1, 0, 0, 1, 3, 0), 0, true},
      {"alpha blend", Blend(6, 0, 7, 1, 0, 0), 0, true},
      {"ONE/ONE", Blend(1, 0, 1, 1, 0, 0), 0, true},
      {"draw-ID module", Blend(6, 0, 7, 6, 0, 7), 1, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    PipelineKey k = KeyWith(c.blend, 0, c.flags);
    // Red and blue only, to show that the write mask passes through whether blending is on or off.
    k.colorMask = 0x5;
    const PipelineDesc d = f.Describe(k);
    EXPECT_EQ(bool(d.blend.blendEnable), c.enabled) << c.what;
    EXPECT_EQ(d.blend.colorWriteMask, 0x5u) << c.what;
  }
  Fixture f;
  // The six fields all hold different codes, so a swap between colour and alpha, or between source
  // and destination, would show.
  const PipelineDesc d = f.Describe(KeyWith(Blend(6, 4, 7, 10, 1, 11)));
  EXPECT_EQ(d.blend.srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
  EXPECT_EQ(d.blend.colorBlendOp, VK_BLEND_OP_REVERSE_SUBTRACT);
  EXPECT_EQ(d.blend.dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(d.blend.srcAlphaBlendFactor, VK_BLEND_FACTOR_DST_ALPHA);
  EXPECT_EQ(d.blend.alphaBlendOp, VK_BLEND_OP_SUBTRACT);
  EXPECT_EQ(d.blend.dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA);
}

TEST(PipelineBuild, DepthCompareOpsAndTheirSwitches) {
  for (uint32_t func = 0; func < 8; ++func) {
    Fixture f;
    const PipelineDesc d = f.Describe(KeyWith(0, 2 | 4 | func << 4));
    EXPECT_TRUE(d.depthStencil.depthTestEnable);
    EXPECT_TRUE(d.depthStencil.depthWriteEnable);
    // The key's compare codes have the same numbers as VkCompareOp, from 0 for NEVER to 7 for
    // ALWAYS.
    EXPECT_EQ(d.depthStencil.depthCompareOp, VkCompareOp(func)) << func;
    EXPECT_FALSE(d.depthStencil.stencilTestEnable);
    // Without stencil there are three dynamic states; the stencil test below expects three more.
    EXPECT_EQ(d.dynamicStates.size(), 3u);
  }
  Fixture f;
  // The two switches act on separate fields: the first clears the enable although bit 1 is set,
  // and the second replaces compare function 3 with ALWAYS.
  f.sw.noDepthTest = true;
  f.sw.depthAlways = true;
  PipelineDesc d = f.Describe(KeyWith(0, 2 | 3 << 4));
  EXPECT_FALSE(d.depthStencil.depthTestEnable);
  EXPECT_EQ(d.depthStencil.depthCompareOp, VK_COMPARE_OP_ALWAYS);

  // Blending on with the switch: depth write forced off; blending off keeps it.
  Fixture g;
  g.sw.noBlendDepthWrite = true;
  // The key asks for depth writes through bit 2, but this blend word turns blending on, so the
  // switch wins and the description says so.
  d = g.Describe(KeyWith(Blend(6, 0, 7, 1, 0, 0), 2 | 4));
  EXPECT_FALSE(d.depthStencil.depthWriteEnable);
  EXPECT_TRUE(d.blendDepthWriteForced);
  // ONE/ZERO add counts as blending off, so the switch leaves the write alone.
  d = g.Describe(KeyWith(Blend(1, 0, 0, 1, 0, 0), 2 | 4));
  EXPECT_TRUE(d.depthStencil.depthWriteEnable);
}

TEST(PipelineBuild, StencilFrontBackAndFacing) {
  // Front: compare 3, fail 1, pass 2, depth-fail 6; back: compare 5, fail 7, pass 4, zfail 3.
  const uint32_t front = 3u << 8 | 1u << 11 | 2u << 14 | 6u << 17;
  const uint32_t back = 5u << 20 | 7u << 23 | 4u << 26 | 3u << 29;
  Fixture f;
  // Bit 0 turns stencil on. The back fields are filled too, but without 0x80 they have to be
  // ignored.
  PipelineDesc d = f.Describe(KeyWith(0, 1 | front | back));
  ASSERT_TRUE(d.depthStencil.stencilTestEnable);
  EXPECT_EQ(d.depthStencil.front.compareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
  EXPECT_EQ(d.depthStencil.front.failOp, VK_STENCIL_OP_ZERO);
  EXPECT_EQ(d.depthStencil.front.passOp, VK_STENCIL_OP_REPLACE);
  EXPECT_EQ(d.depthStencil.front.depthFailOp, VK_STENCIL_OP_INCREMENT_AND_WRAP);
  // Without bit 7 the back copies the front.
  EXPECT_EQ(d.depthStencil.back.compareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
  EXPECT_EQ(d.depthStencil.back.depthFailOp, VK_STENCIL_OP_INCREMENT_AND_WRAP);
  EXPECT_FALSE(d.twoSidedStencil);
  // The masks and the reference are given at draw time through the three extra dynamic states, and
  // Vulkan then ignores the values in the pipeline.
  EXPECT_EQ(d.depthStencil.front.compareMask, 0u);
  EXPECT_EQ(d.depthStencil.front.reference, 0u);
  ASSERT_EQ(d.dynamicStates.size(), 6u);
  EXPECT_EQ(d.dynamicStates[3], VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK);
  EXPECT_EQ(d.dynamicStates[4], VK_DYNAMIC_STATE_STENCIL_WRITE_MASK);
  EXPECT_EQ(d.dynamicStates[5], VK_DYNAMIC_STATE_STENCIL_REFERENCE);
  EXPECT_EQ(d.raster.frontFace, VK_FRONT_FACE_CLOCKWISE);

  // The switch changes which winding is the front face; the front and back stencil states are not
  // exchanged.
  f.sw.ccwFront = true;
  d = f.Describe(KeyWith(0, 1 | 0x80 | front | back));
  EXPECT_TRUE(d.twoSidedStencil);
  EXPECT_EQ(d.raster.frontFace, VK_FRONT_FACE_COUNTER_CLOCKWISE);
  // With 0x80 set the back uses its own fields: compare 5, fail 7, pass 4 and depth-fail 3.
  EXPECT_EQ(d.depthStencil.back.compareOp, VK_COMPARE_OP_NOT_EQUAL);
  EXPECT_EQ(d.depthStencil.back.failOp, VK_STENCIL_OP_DECREMENT_AND_WRAP);
  EXPECT_EQ(d.depthStencil.back.passOp, VK_STENCIL_OP_DECREMENT_AND_CLAMP);
  EXPECT_EQ(d.depthStencil.back.depthFailOp, VK_STENCIL_OP_INCREMENT_AND_CLAMP);

  // The stencil bits without bit 0 or under the switch: no stencil state at all.
  Fixture g;
  d = g.Describe(KeyWith(0, front | back | 0x80));
  EXPECT_FALSE(d.depthStencil.stencilTestEnable);
  // The field bits must not leak into a disabled state: pass op 2 is in the key, yet KEEP is
  // expected.
  EXPECT_EQ(d.depthStencil.front.passOp, VK_STENCIL_OP_KEEP);
  EXPECT_FALSE(d.twoSidedStencil);
  g.sw.noStencil = true;
  // The switch overrides the key's enable bit, and the three stencil dynamic states go as well.
  d = g.Describe(KeyWith(0, 1 | front));
  EXPECT_FALSE(d.depthStencil.stencilTestEnable);
  EXPECT_EQ(d.dynamicStates.size(), 3u);
}

TEST(PipelineBuild, DepthBiasFactors) {
  struct Case {
    const char* what;
    // s is the polyScale switch, which multiplies both factors from the key.
    float keyScale, keyOffset, s;
    bool noPoly;
    float slope, constant;
    bool enabled;
  } cases[] = {
      {"plain", 2.0f, 0.5f, 1.0f, false, 2.0f, 8388608.0f, true},
      {"scaled", 2.0f, 0.5f, 0.5f, false, 1.0f, 4194304.0f, true},
      {"scale 0 disables", 2.0f, 0.5f, 0.0f, false, 0.0f, 0.0f, false},
      {"switch off", 2.0f, 0.5f, 1.0f, true, 0.0f, 0.0f, false},
      {"zero key", 0.0f, 0.0f, 1.0f, false, 0.0f, 0.0f, false},
      {"only the slope", -1.0f, 0.0f, 1.0f, false, -1.0f, 0.0f, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.sw.polyScale = c.s;
    f.sw.noPolyOffset = c.noPoly;
    PipelineKey k = KeyWith(0);
    k.polyOffsetScale = c.keyScale;
    k.polyOffset = c.keyOffset;
    const PipelineDesc d = f.Describe(k);
    EXPECT_FLOAT_EQ(d.raster.depthBiasSlopeFactor, c.slope) << c.what;
    EXPECT_FLOAT_EQ(d.raster.depthBiasConstantFactor, c.constant) << c.what;
    EXPECT_EQ(bool(d.raster.depthBiasEnable), c.enabled) << c.what;
    // The clamp stays 0 in each row; Vulkan allows another value only with the depthBiasClamp
    // feature.
    EXPECT_EQ(d.raster.depthBiasClamp, 0.0f);
    EXPECT_EQ(d.raster.cullMode, VkCullModeFlags(VK_CULL_MODE_NONE));
  }
}

TEST(PipelineBuild, StagesSpecialisationAndSampling) {
  struct Case {
    const char* what;
    uint32_t flags, alphaTest;
    bool rt, nullPs;
    // The fragment module expected: 0x20 is the pixel shader, 0x30 the draw-ID module, 0x40 the
    // ray-traced variant and 0x50 the null module.
    uintptr_t fragment;
    uint32_t bits;
    bool coverage;
  } cases[] = {
      {"plain", 0, 0, false, false, 0x20, 0, false},
      {"alpha test", 0, 1, false, false, 0x20, ShaderAbi::kSpecAlphaTest, false},
      {"draw-ID ignores the alpha test", 1, 1, false, false, 0x30, 0, false},
      {"ray-traced variant", 2, 0, true, false, 0x40, 0, false},
      {"ray-traced asked, none there", 2, 0, false, false, 0x20, 0, false},
      {"alpha to coverage", 4, 0, false, false, 0x20, 0, true},
      {"alpha to coverage under draw-ID", 5, 0, false, false, 0x30, 0, false},
      {"null fragment module replaces all", 1, 1, true, true, 0x50, 0, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The optional modules are set only where the row wants them, so the row that asks for a
    // missing variant falls back to the pixel shader.
    if (c.rt) f.ps.rtModule = Fake(0x40);
    if (c.nullPs) f.t.nullPsModule = Fake(0x50);
    PipelineKey k = KeyWith(0, 0, c.flags);
    k.alphaTest = c.alphaTest;
    const PipelineDesc d = f.Describe(k);
    EXPECT_EQ(d.vertexModule, Fake(0x10)) << c.what;
    EXPECT_EQ(d.fragmentModule, Fake(c.fragment)) << c.what;
    EXPECT_EQ(d.fragmentFeatureBits, c.bits) << c.what;
    EXPECT_EQ(bool(d.multisample.alphaToCoverageEnable), c.coverage) << c.what;
    // The fixture's count of 4 is turned into the matching Vulkan bit.
    EXPECT_EQ(d.multisample.rasterizationSamples, VK_SAMPLE_COUNT_4_BIT) << c.what;
  }
  Fixture f;
  PipelineKey k = KeyWith(0);
  // Topology and restart are taken from the key as they are.
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  k.primRestart = 1;
  const PipelineDesc d = f.Describe(k);
  EXPECT_EQ(d.inputAssembly.topology, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  EXPECT_TRUE(d.inputAssembly.primitiveRestartEnable);
}

namespace {
// The pipeline map with a builder that hands out numbered fake pipelines.
struct MapFixture {
  // The keys in the order they were built; its size is the number of builds. In the tests that
  // read it, GetPipeline returns the new pipeline at once, so the list needs no lock.
  std::vector<PipelineKey> built;
  ShaderMeta vs, ps;
  // Both resets come before the builder is set, so that a test starts with an empty map and no old
  // jobs.
  MapFixture() {
    pipelinejit::ResetForTesting();
    PipelineCache_ResetForTesting("");
    pipelinejit::SetBuilderForTesting(
        [this](const PipelineKey& k, const ShaderMeta&, const ShaderMeta&) {
          built.push_back(k);
          PipelineBuildResult r;
          // The key is added first, so the first handle is 0x1001, and two builds do not share a
          // handle.
          r.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1000 + built.size()));
          r.createNs = 1000;
          return r;
        });
  }
  // The builder holds a pointer to this object, so it is taken out before the object dies.
  ~MapFixture() {
    pipelinejit::SetBuilderForTesting(nullptr);
    pipelinejit::ResetForTesting();
  }
};
}  // namespace

TEST(PipelineKey, TheLastKeyCacheAnswersARepeatedKey) {
  MapFixture m;
  const PipelineKey a = KeyWith(1), b = KeyWith(2);
  // These counters run on from earlier tests, so the checks use the difference.
  const uint64_t hits = g_pipeCache1Hits, misses = g_pipeCache1Misses;
  const VkPipeline pa = GetPipeline(a, m.vs, m.ps);
  ASSERT_NE(pa, VK_NULL_HANDLE);
  EXPECT_EQ(GetPipeline(a, m.vs, m.ps), pa);
  EXPECT_EQ(g_pipeCache1Hits, hits + 1);
  const VkPipeline pb = GetPipeline(b, m.vs, m.ps);
  EXPECT_NE(pb, pa);
  // Back to a: a miss of the one-entry cache, found in the map, not built again.
  EXPECT_EQ(GetPipeline(a, m.vs, m.ps), pa);
  // The three misses are the first a, then b, then a again after b took the single entry. Only the
  // first two led to a build.
  EXPECT_EQ(g_pipeCache1Misses, misses + 3);
  EXPECT_EQ(m.built.size(), 2u);
}

TEST(PipelineKey, StencilBitsSplitKeysOnlyWithStencilOn) {
  MapFixture m;
  // The draw path keeps only the low 8 bits with bit 0 clear, so those keys are equal.
  const uint32_t stencilBits = 3u << 8 | 2u << 14;
  // The mask here plays the draw path's part: 0x8376 & 0xFF is 0x76, the same key as off2.
  const PipelineKey off1 = KeyWith(0, (0x76 | stencilBits) & 0xFF);
  const PipelineKey off2 = KeyWith(0, 0x76 & 0xFF);
  EXPECT_EQ(GetPipeline(off1, m.vs, m.ps), GetPipeline(off2, m.vs, m.ps));
  // With bit 0 set nothing is masked away, so 0x8377 and 0x77 are different keys.
  const PipelineKey on1 = KeyWith(0, 0x77 | stencilBits), on2 = KeyWith(0, 0x77);
  EXPECT_NE(GetPipeline(on1, m.vs, m.ps), GetPipeline(on2, m.vs, m.ps));
  // One build for the shared key without stencil and one for each of the two with it.
  EXPECT_EQ(m.built.size(), 3u);
  // The two floats split keys too, whatever the bias switches do with them.
  PipelineKey biased = KeyWith(0, 0x77);
  biased.polyOffset = 1.0f;
  EXPECT_NE(GetPipeline(biased, m.vs, m.ps), GetPipeline(on2, m.vs, m.ps));
}

TEST(PipelineKey, AfterBootAMissSkipsTheDrawAndEnqueuesOnce) {
  MapFixture m;
  // The build waits for the test, so both draws below come while it is pending.
  std::promise<void> release;
  // A shared future can be waited on more than once, so a second build by mistake would show in
  // the count and not throw.
  std::shared_future<void> gate = release.get_future().share();
  // Atomic because the worker's thread raises it and the test's thread reads it.
  std::atomic<int> builds{0};
  // Replaces the fixture's builder, which would finish at once and leave no time in which the key
  // is pending.
  pipelinejit::SetBuilderForTesting([&](const PipelineKey&, const ShaderMeta&, const ShaderMeta&) {
    gate.wait();
    builds.fetch_add(1);
    PipelineBuildResult r;
    r.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x7777));
    return r;
  });
  // From here a miss is queued for a worker and the draw gets null; before boot ends the same call
  // would build in place.
  pipelinejit::bootDone = true;
  const PipelineKey k = KeyWith(9);
  EXPECT_EQ(GetPipeline(k, m.vs, m.ps), VK_NULL_HANDLE);
  EXPECT_TRUE(pipelinejit::pending.count(k));
  // A draw asked for this key, so it is marked as promoted from the start and a later draw has
  // nothing left to raise.
  EXPECT_TRUE(pipelinejit::promoted.count(k));
  // The key is still pending, so this miss must not queue it again; the build count at the end
  // confirms that.
  EXPECT_EQ(GetPipeline(k, m.vs, m.ps), VK_NULL_HANDLE);
  // Has to come before the wait below, since the builder cannot finish until the promise is set.
  release.set_value();
  // The worker builds it once; a later miss of the same key adopts it.
  for (int i = 0; i < 6000 && pipelinejit::FinishedCountForTesting() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(pipelinejit::FinishedCountForTesting(), 1u);
  // The test does not call Drain: the lookup itself takes over the finished build.
  EXPECT_EQ(GetPipeline(k, m.vs, m.ps), reinterpret_cast<VkPipeline>(uintptr_t(0x7777)));
  EXPECT_EQ(builds.load(), 1);
  // Once adopted, the key must no longer count as in flight.
  EXPECT_FALSE(pipelinejit::pending.count(k));
}
