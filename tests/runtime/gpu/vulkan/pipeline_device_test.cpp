// Pipeline creation on SwiftShader with validation on: every vertex format row, blend,
// depth, stencil and bias rows, and the alpha-test specialisation build with no message;
// known vertex bytes read through a built pipeline and a translated vertex shader decode as
// the CPU reference does; the background workers build through the renderer's own targets
// and the drain registers.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/pipeline_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/shader/shader_abi.h"
#include "runtime/shader/translator.h"
#include "tests/support/capture.h"
#include "tests/support/vk_harness.h"
#include "tests/support/vk_validated.h"
#include "tests/support/vulkan_env.h"
#include "tests/support/xenos_ref.h"
#include "tools/ucode_writer/ucode_writer.h"

// The size is in bytes: Module hands it to codeSize as it stands, although the array is made of
// 32-bit words.
extern const uint32_t kTestPipelineInputsVertSpv[];
extern const size_t kTestPipelineInputsVertSpvSize;

namespace {
// Given to Create by each Device, so it sits at namespace scope and outlives them. The tests read
// it after their last Vulkan call that matters, and first() then names the message to look at.
VkMessageCount g_messages;

// An instance with validation, a device with dynamic rendering, a layout with the draw-ID
// module's push range and the two modules.
struct Device : VkValidatedInstance {
  // Filled by the constructor and passed as it is to the builder, or copied member by member into
  // a Renderer by the worker test.
  PipelineTargets t;
  VkShaderModule vs = VK_NULL_HANDLE;
  std::string error;
  // Failure is reported through error, not thrown, so a test has to check error before it uses a
  // handle. An early return leaves the later handles unset, which is why the destructor looks at
  // t.device first.
  Device() {
    // The Vulkan loader reads this variable when it looks for drivers, so it has to be set before
    // Create makes the instance. The last argument replaces a value already in the environment.
    setenv("VK_ICD_FILENAMES", SwiftShaderIcd().c_str(), 1);
    if (!Create(g_messages, nullptr, error)) return;
    t.physicalDevice = gpu;
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    // With this feature on, a pipeline may be created from attachment formats alone, with no
    // render pass object. The struct reaches vkCreateDevice through the pNext chain of f2.
    f13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.pNext = &f13;
    if (CreateOneQueueDevice(gpu, 0, &f2, &t.device) != VK_SUCCESS) {
      error = "vkCreateDevice";
      return;
    }
    // Offset 0 and 32 bytes, that is eight dwords, visible to both stages.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &push;
    vkCreatePipelineLayout(t.device, &li, nullptr, &t.layout);
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    vkCreatePipelineCache(t.device, &ci, nullptr, &t.cache);
    vs = Module(kTestPipelineInputsVertSpv, kTestPipelineInputsVertSpvSize);
    t.drawIdModule = Module(kDrawIdFragSpv, kDrawIdFragSpvSize);
    // No image is made in this fixture: the sample count and the two formats are all a pipeline
    // needs to know of its attachments. The depth format has a stencil part because some rows turn
    // the stencil test on.
    t.samples = 4;
    t.colorFormat = VK_FORMAT_R8G8B8A8_UNORM;
    t.depthFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
  }
  // Takes the size in bytes. The module belongs to the device, and the destructor destroys the two
  // that the constructor makes.
  VkShaderModule Module(const uint32_t* words, size_t bytes) {
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = bytes;
    mi.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(t.device, &mi, nullptr, &m);
    return m;
  }
  // Vulkan wants child objects destroyed before their device and the device before the instance,
  // so Destroy comes last. Pipelines are not tracked here: a test destroys its own before the
  // Device leaves scope.
  ~Device() {
    if (t.device) {
      vkDestroyShaderModule(t.device, vs, nullptr);
      vkDestroyShaderModule(t.device, t.drawIdModule, nullptr);
      vkDestroyPipelineCache(t.device, t.cache, nullptr);
      vkDestroyPipelineLayout(t.device, t.layout, nullptr);
      vkDestroyDevice(t.device, nullptr);
    }
    Destroy();
  }
};

// A fetch of four dwords' stride, or 16 bytes, whatever the format. Offset and the indirect flag
// keep their defaults.
VertexAttr Attr(int32_t location, uint32_t format, uint32_t isSigned, uint32_t isInteger) {
  VertexAttr a;
  a.location = location;
  a.format = format;
  a.isSigned = isSigned;
  a.isInteger = isInteger;
  a.strideDwords = 4;
  return a;
}
}  // namespace

// All rows are gathered first and then built one after another inside a single stderr capture, so
// one search of the text covers the whole table. The builder is called directly, without the
// pipeline map, so two rows with equal keys would still both be built.
TEST(PipelineBuild, EveryRowBuildsOnSwiftShaderWithoutAValidationMessage) {
  Device dev;
  ASSERT_EQ(dev.error, "");
  ShaderMeta vs, ps;
  vs.module = dev.vs;
  vs.isVertex = true;
  // The draw-ID module stands for the pixel shader too: the rows are about fixed function.
  ps.module = dev.t.drawIdModule;
  struct Row {
    std::string what;
    PipelineKey key;
    std::vector<VertexAttr> attrs;
  };
  std::vector<Row> rows;
  // The hashes are the same for each row, as the two modules are. Rows differ in fixed-function
  // state and vertex inputs.
  auto key = [](uint32_t blend, uint32_t depth) {
    PipelineKey k;
    k.vsHash = 1;
    k.psHash = 2;
    k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    k.blendControl = blend;
    k.colorMask = 0xF;
    k.depthControl = depth;
    return k;
  };
  // Bit 0 of the column is the sign flag and bit 1 the integer flag, so column 2 is unsigned
  // integer. Twelve codes with four columns give 48 rows. Location 3 is filled as well, as in the
  // other rows, since the vertex module is the same for them all.
  for (uint32_t code : {6u, 7u, 16u, 25u, 26u, 31u, 32u, 33u, 36u, 37u, 38u, 57u})
    for (uint32_t col = 0; col < 4; ++col)
      rows.push_back({"format " + std::to_string(code) + "/" + std::to_string(col),
                      key(0, 0),
                      {Attr(0, code, col & 1, col >> 1), Attr(3, 38, 0, 0)}});
  // Colour source, op and destination start at bits 0, 5 and 8, the alpha ones at bits 16, 21 and
  // 24. Op 1 gives 6 | 0x20 | 0x700 | 0x10000 | 0x200000 = 0x210726.
  for (uint32_t op = 0; op < 8; ++op)
    rows.push_back({"blend op " + std::to_string(op),
                    key(6 | op << 5 | 7 << 8 | 1 << 16 | op << 21 | 0 << 24, 0),
                    {}});
  // Steps of three take eleven codes from 0 to 30, among them codes without a factor of their own.
  // The colour destination factor of ONE keeps blending on, even where the source factor comes out
  // as ONE.
  for (uint32_t f = 0; f < 32; f += 3)
    rows.push_back({"blend factor " + std::to_string(f), key(f | 1 << 8 | f << 16, 0), {}});
  // Bit 1 turns the test on, bit 2 the write, and the compare function starts at bit 4: function 3
  // gives 0x36.
  for (uint32_t func = 0; func < 8; ++func)
    rows.push_back({"depth " + std::to_string(func), key(0, 2 | 4 | func << 4), {}});
  for (uint32_t op = 0; op < 8; ++op) {
    // Compare, fail, pass and depth-fail are three-bit fields from bit 8 for the front and from
    // bit 20 for the back. The back takes 7 - op for compare and depth-fail so that the faces
    // differ: op 2 pairs a front compare of 2 with a back compare of 5. Bit 0 in the key turns
    // stencil on and 0x80 makes the back fields count.
    const uint32_t front = (op & 7) << 8 | op << 11 | op << 14 | op << 17;
    const uint32_t back = (7 - op) << 20 | op << 23 | op << 26 | (7 - op) << 29;
    rows.push_back({"stencil " + std::to_string(op), key(0, 1 | 2 | 0x80 | front | back), {}});
  }
  PipelineKey bias = key(0, 2 | 4);
  bias.polyOffsetScale = 2.0f;
  bias.polyOffset = 0.001f;
  rows.push_back({"depth bias", bias, {}});
  PipelineKey alpha = key(0, 0);
  alpha.alphaTest = 1;
  // Flag 4 asks for alpha to coverage. Bit 0 stays clear, because the draw-ID path would ignore
  // both this flag and the alpha test.
  alpha.flags = 4;
  rows.push_back({"alpha test and coverage", alpha, {}});
  PipelineKey strip = key(0, 0);
  // Restart is paired with a strip because core Vulkan does not allow it for list topologies
  // unless an extra feature is enabled.
  strip.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  strip.primRestart = 1;
  rows.push_back({"strip with restart", strip, {Attr(0, 38, 0, 0), Attr(3, 6, 0, 0)}});

  const std::string err = CaptureStderr([&] {
    for (const Row& r : rows) {
      vs.attributes = r.attrs;
      // Rows that are not about vertex inputs still need both locations, so they get two plain
      // four-float attributes.
      if (vs.attributes.empty()) vs.attributes = {Attr(0, 38, 0, 0), Attr(3, 38, 0, 0)};
      const PipelineBuildResult b = BuildPipelineObjectWith(r.key, vs, ps, dev.t);
      EXPECT_NE(b.pipeline, VK_NULL_HANDLE) << r.what;
      EXPECT_EQ(b.failed, 0) << r.what;
      EXPECT_EQ(b.refused, 0) << r.what;
      // Destroyed at once, so none is still alive when the Device destroys its VkDevice.
      if (b.pipeline) vkDestroyPipeline(dev.t.device, b.pipeline, nullptr);
    }
  });
  EXPECT_EQ(g_messages.count(), 0u) << g_messages.first();
  // A build can return a pipeline and still write a complaint, so the captured text is searched as
  // well as the results.
  EXPECT_EQ(err.find("DEVICE CANNOT USE"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

// Every row of the vertex format table, with each sign and integer flag, read from a vertex
// buffer of known bytes by a translated vertex shader through a pipeline the renderer's
// builder made: the pixels hold what the CPU reference decodes from the same bytes (only the
// components the format has; the rest are the swizzle's business).
TEST(PipelineBuild, KnownVertexBytesThroughABuiltPipelineDecodeLikeTheReference) {
  using namespace ucode;
  setenv("TG_DXC_LIB", TG_STANDIN_DXC_LIB, 1);
  VkHarness h;
  ASSERT_TRUE(h.ok()) << h.error();
  // One float register is four floats, hence 16 bytes each. The vertex and pixel stages get
  // separate blocks.
  VkHarness::Buffer& vsConst = h.NewBuffer(ShaderAbi::kFloatRegisters * 16);
  VkHarness::Buffer& psConst = h.NewBuffer(ShaderAbi::kFloatRegisters * 16);
  VkHarness::Buffer& shared = h.NewBuffer(ShaderAbi::kSharedBlockBytes);
  ASSERT_TRUE(h.ok()) << h.error();
  // A scale of 1 in x and y leaves the corner positions as the vertex data gives them, so the
  // triangle still covers the whole target.
  const float one[2] = {1.0f, 1.0f};
  std::memcpy(static_cast<uint8_t*>(shared.map) + ShaderAbi::kSharedPosScale, one, 8);
  // Three 64-bit addresses fill 24 of the 32 bytes. The last two words stay zero.
  uint32_t push[8] = {};
  const uint64_t addrs[3] = {vsConst.address, psConst.address, shared.address};
  std::memcpy(push, addrs, sizeof addrs);

  // Translates a program and returns its SPIR-V as words, copied with memcpy because the result
  // holds bytes. The metadata stays in r for the caller. The check is an EXPECT because a gtest
  // ASSERT cannot be used in a function that returns a value.
  auto translate = [](bool vertex, const Program& p, ShaderTranslator::Result& r) {
    const std::vector<uint8_t> bytes = p.Bytes();
    std::string err;
    const bool ok =
        ShaderTranslator::Translate(Name(vertex, bytes), bytes.data(), bytes.size(), r, err);
    EXPECT_TRUE(ok) << err;
    std::vector<uint32_t> words(r.spirv.size() / 4);
    std::memcpy(words.data(), r.spirv.data(), words.size() * 4);
    return words;
  };
  Alu pass;
  pass.vop = 2;
  pass.exportDst = true;
  pass.vmask = 0xF;
  // Both operands name the same register so that the op hands its value on unchanged, with all
  // four components written.
  auto exportReg = [&](uint32_t reg, uint32_t target) {
    Alu a = pass;
    a.a = ucode::R(reg);
    a.b = ucode::R(reg);
    a.vdst = target;
    return Encode(a);
  };
  Program psProgram;
  // Copies register 0 to export 0, so each pixel shows what the vertex shader put in its first
  // output. It does not depend on the format and is translated once for all draws.
  psProgram.End({exportReg(0, 0)});
  ShaderTranslator::Result psResult;
  const std::vector<uint32_t> psWords = translate(false, psProgram, psResult);

  struct Format {
    // dwords is the space the format takes in the vertex; components is how many of the four
    // read-back values are compared.
    uint32_t code, dwords, components;
    bool floats;  // the words are 32-bit floats (or a raw word carried as one)
  };
  const Format formats[] = {{6, 1, 4, false},  {7, 1, 4, false},  {16, 1, 3, true},
                            {25, 1, 2, false}, {26, 2, 4, false}, {31, 1, 2, false},
                            {32, 2, 4, false}, {33, 1, 1, true},  {36, 1, 1, true},
                            {37, 2, 2, true},  {38, 4, 4, true},  {57, 3, 3, true}};
  // A fixed, nonzero start gives the same test words on each run. Zero would not do: this xorshift
  // would then return zero for ever.
  uint32_t x = 0x2545F491u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (const Format& f : formats)
    for (uint32_t col = 0; col < 4; ++col) {
      const bool isSigned = col & 1, isInteger = col >> 1;
      SCOPED_TRACE("format " + std::to_string(f.code) + " signed " + std::to_string(isSigned) +
                   " integer " + std::to_string(isInteger));
      // Known bytes: raw words kept normal floats so carrying them as floats keeps every bit;
      // half-float words hold finite halves; plain floats are small numbers.
      std::vector<uint32_t> tested(f.dwords);
      for (uint32_t i = 0; i < f.dwords; ++i) {
        uint32_t w = next();
        if (f.code == 31 || f.code == 32) {
          // Clears bit 14 of each half, the top bit of its exponent. An exponent of 31 (infinity
          // or NaN) becomes 15, so no half can exceed the finite range.
          w &= 0xBFFFBFFFu;  // half exponents below 31
        } else if (f.code == 36 || f.code == 37 || f.code == 38 || f.code == 57) {
          // The remainder is 0 to 2000, so v runs from -15.625 to 15.625 in steps of 1/64, which a
          // float holds exactly.
          const float v = float(int32_t(w % 2001) - 1000) / 64.0f;
          std::memcpy(&w, &v, 4);
        } else if (f.floats || (f.code == 7 && isInteger)) {
          // Exponent 0 means zero or a denormal and 0xFF infinity or NaN, whose bits may change on
          // the way through float hardware. Flipping bit 30 turns 0 into 128 and 255 into 127,
          // both normal.
          const uint32_t e = (w >> 23) & 0xFF;
          if (e == 0 || e == 0xFF) w ^= 0x40000000u;
        }
        tested[i] = w;
      }
      // In dwords: a four-float position and then the tested words. Code 26 takes two, so its
      // vertex is 6 dwords or 24 bytes.
      const uint32_t stride = 4 + f.dwords;
      VFetch pos;
      pos.dst = 1;
      pos.dstSwz = DstSwz("xyzw");
      pos.format = 38;
      pos.stride = stride;
      // Starts as a copy of the position fetch to keep its stride and swizzle; the offset of 4
      // dwords steps over the position.
      VFetch t = pos;
      t.dst = 2;
      t.format = f.code;
      t.isSigned = isSigned;
      t.integer = isInteger;
      t.offset = 4;
      Program vsProgram;
      vsProgram.Exec({Encode(pos), Encode(t)});
      // Register 1, the fetched position, goes to target 62, and register 2, the tested value, to
      // output 0.
      vsProgram.End({exportReg(1, 62), exportReg(2, 0)});
      ShaderTranslator::Result vsResult;
      const std::vector<uint32_t> vsWords = translate(true, vsProgram, vsResult);
      ShaderMeta vsMeta, psMeta;
      ParseShaderMeta(vsResult.meta, "vertex shader", vsMeta);
      ParseShaderMeta(psResult.meta, "pixel shader", psMeta);
      vsMeta.isVertex = true;
      ASSERT_EQ(vsMeta.attributes.size(), 2u) << vsResult.meta;

      // One oversized triangle covers all of clip space, so all four pixels are drawn. The three
      // vertices carry the same tested words, so interpolation gives the same value everywhere.
      const float corners[3][4] = {{-1, -1, 0, 1}, {3, -1, 0, 1}, {-1, 3, 0, 1}};
      std::vector<uint32_t> words;
      for (const auto& c : corners) {
        for (float v : c) {
          uint32_t b;
          std::memcpy(&b, &v, 4);
          words.push_back(b);
        }
        words.insert(words.end(), tested.begin(), tested.end());
      }
      VkHarness::Buffer& vertices = h.NewBuffer(words.size() * 4);
      ASSERT_TRUE(h.ok()) << h.error();
      std::memcpy(vertices.map, words.data(), words.size() * 4);
      // One binding per declared input, as the builder lays them out: the buffer and the
      // input's first dword.
      std::vector<VkHarness::VertexStream> streams;
      // The byte offset travels with the stream because the builder leaves the attribute offset at
      // 0. The tested input starts at dword 4, so at byte 16.
      for (const VertexAttr& a : vsMeta.attributes)
        streams.push_back({uint32_t(a.location), VK_FORMAT_UNDEFINED, 0, &vertices,
                           uint32_t(a.offsetDwords) * 4});

      PipelineBuildResult built;
      // Called back by Draw, since the layout and the shader modules exist only then. The result
      // is kept in built so that the test can look at the refusal flag afterwards.
      auto make = [&](VkDevice device, VkPhysicalDevice gpu, VkPipelineLayout layout,
                      VkShaderModule vsModule, VkShaderModule psModule) {
        PipelineTargets targets;
        targets.device = device;
        targets.physicalDevice = gpu;
        targets.layout = layout;
        targets.samples = 1;
        // A float target keeps values outside 0 to 1, such as the 255 a scaled byte can give. With
        // no depth attachment, the depth format stays undefined.
        targets.colorFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
        targets.depthFormat = VK_FORMAT_UNDEFINED;
        targets.heapSize = VkHarness::kHeapSize;
        PipelineKey key;
        key.vsHash = 0x51;
        key.psHash = 0x52;
        key.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        key.colorMask = 0xF;
        key.blendControl = 1 | 1 << 16;  // ONE, ZERO both: blending off
        vsMeta.module = vsModule;
        psMeta.module = psModule;
        built = BuildPipelineObjectWith(key, vsMeta, psMeta, targets);
        return built.pipeline;
      };
      std::vector<float> px;
      ASSERT_TRUE(h.Draw(vsWords, psWords, 2, 2, push, px, 0, 3, streams, make)) << h.error();
      EXPECT_EQ(built.refused, 0);
      ASSERT_EQ(px.size(), 16u);
      // The reference reads the same words with the same stride and offset. Which vertex it reads
      // makes no difference, as all three hold the same tested words.
      const XenosRef::Float4 want = XenosRef::VfetchDep(
          words, true, uint32_t(words.size()), 0.0f, false, stride, 4, f.code, isSigned, isInteger);
      for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t c = 0; c < f.components; ++c)
          EXPECT_NEAR(px[4 * p + c], want[c], 1e-5f * std::max(1.0f, std::fabs(want[c])))
              << "pixel " << p << " component " << c;
    }
  EXPECT_EQ(h.validationMessages(), 0u) << h.firstValidationMessage();
}

// The "tg-pipeline" workers with their default builder (BuildPipelineObject on the renderer's
// targets) on SwiftShader: urgent and spare jobs from several workers at once, all drained
// into the map, with no validation message. Run under TSan too.
TEST(PipelineJit, RealWorkersBuildOnSwiftShaderAndTheDrainRegistersEveryPipeline) {
  // Set before the first Enqueue, which starts the workers. The log text and WorkerCount below
  // confirm that the value was taken.
  setenv("TG_VK_PIPELINE_WORKERS", "4", 1);
  Device dev;
  ASSERT_EQ(dev.error, "");
  // A Renderer with just the members set from the Device, enough for the default builder to find
  // its targets. It is reached through the global R, so R has to point to it before a job is
  // queued and is put back at the end.
  auto rec = std::make_unique<Renderer>();
  rec->device = dev.t.device;
  rec->physicalDevice = dev.t.physicalDevice;
  rec->pipelineLayout = dev.t.layout;
  rec->msaaSamples = dev.t.samples;
  rec->edramColor.format = dev.t.colorFormat;
  rec->drawIdModule = dev.t.drawIdModule;
  Renderer* const before = R;
  const uint32_t depthBefore = g_edramDepthFormat;
  // The depth format is a global of its own and not taken from rec, so it is saved and restored
  // separately.
  g_edramDepthFormat = dev.t.depthFormat;
  R = rec.get();
  // Work and pipelines left by an earlier test would upset the exact counts below, so the queues,
  // the cache and the map are emptied first.
  pipelinejit::ResetForTesting();
  PipelineCache_ResetForTesting("");
  g_pipelines.clear();
  pipelinejit::bootDone = true;

  ShaderMeta vs, ps;
  vs.module = dev.vs;
  vs.isVertex = true;
  vs.attributes = {Attr(0, 38, 0, 0), Attr(3, 6, 0, 0)};
  ps.module = dev.t.drawIdModule;
  std::vector<PipelineKey> keys;
  // Eight depth functions with three blend ops give 24 keys, each with its own pair of hashes.
  for (uint32_t func = 0; func < 8; ++func)
    for (uint32_t op = 0; op < 3; ++op) {
      PipelineKey k;
      k.vsHash = 0x7100 + func;
      k.psHash = 0x7200 + op;
      k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
      k.colorMask = 0xF;
      k.blendControl = 6 | op << 5 | 7 << 8 | 1 << 16 | op << 21;
      k.depthControl = 2 | 4 | func << 4;
      keys.push_back(k);
    }
  std::string err = CaptureStderr([&] {
    // Even indices are urgent and odd ones spare, twelve of each, so the workers take from both
    // queues.
    for (size_t i = 0; i < keys.size(); ++i) pipelinejit::Enqueue(keys[i], vs, ps, i % 2 == 0);
  });
  EXPECT_NE(err.find("4 worker thread(s) (env"), std::string::npos) << err;
  EXPECT_EQ(pipelinejit::WorkerCount(), 4u);
  // Waits for the builds themselves, not for a time: the bound only stops a hung worker.
  bool all = false;
  // The bound is 24000 waits of 5 ms, about two minutes.
  for (int i = 0; i < 24000 && !all; ++i) {
    all = pipelinejit::FinishedCountForTesting() >= keys.size();
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(all) << pipelinejit::FinishedCountForTesting() << " of " << keys.size();
  // Finished builds reach g_pipelines through Drain, which returns true when it had some to take.
  err = CaptureStderr([&] { EXPECT_TRUE(pipelinejit::Drain()); });
  EXPECT_NE(
      err.find("[vk] async pipeline: " + std::to_string(keys.size()) + " built in background"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
  EXPECT_TRUE(pipelinejit::pending.empty());
  EXPECT_EQ(g_pipelines.size(), keys.size());
  for (const PipelineKey& k : keys) {
    auto it = g_pipelines.find(k);
    ASSERT_NE(it, g_pipelines.end());
    EXPECT_NE(it->second, VK_NULL_HANDLE);
    // A lookup has to give back the very handle the drain registered, not start another build.
    EXPECT_EQ(GetPipeline(k, vs, ps), it->second);
  }
  // Nothing is left after the first drain, so the second one returns false.
  EXPECT_FALSE(pipelinejit::Drain());
  // The pipelines belong to dev's device and go before it does. The map is then cleared, so that
  // no later lookup finds a dead handle.
  for (auto& [k, p] : g_pipelines)
    if (p) vkDestroyPipeline(dev.t.device, p, nullptr);
  g_pipelines.clear();
  pipelinejit::ResetForTesting();
  R = before;
  g_edramDepthFormat = depthBefore;
  // Read after the pipelines are destroyed, so that messages from their destruction count too.
  EXPECT_EQ(g_messages.count(), 0u) << g_messages.first();
}
