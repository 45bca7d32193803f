// The renderer's pure decisions: slot counts, sample counts, the field-of-view factor, the
// internal resolution, frames in flight, guard bytes, mirror sizes and barrier masks.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "runtime/gpu/vulkan/resolution_internal.h"
#include "runtime/gpu/vulkan/switches_internal.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "runtime/host/host.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {
// 64-bit, because products such as 8192 * kMiB do not fit in 32 bits.
constexpr uint64_t kMiB = 1ull << 20;

// perStage limits just the sampled images one stage can see; the sampler and per-set limits all
// take perSet. The pool total is five times perSet, so it never binds before the others unless a
// test lowers it.
VkPhysicalDeviceDescriptorIndexingProperties Indexing(uint32_t perStage, uint32_t perSet) {
  VkPhysicalDeviceDescriptorIndexingProperties ix{};
  ix.maxPerStageDescriptorUpdateAfterBindSampledImages = perStage;
  ix.maxDescriptorSetUpdateAfterBindSampledImages = perSet;
  ix.maxPerStageDescriptorUpdateAfterBindSamplers = perSet;
  ix.maxDescriptorSetUpdateAfterBindSamplers = perSet;
  ix.maxUpdateAfterBindDescriptorsInAllPools = 5 * perSet;
  return ix;
}

// The per-stage image limit is divided by four: 100,000 gives 25,000 slots, and 120 gives 30,
// which wins over the floor of 256. A maxTextures of -1 means the variable is unset and the 65,536
// cap applies.
TEST(RendererDecisions, SlotCounts) {
  struct Case {
    uint32_t perStage, perSet;
    long long maxTextures;
    uint32_t slots;
  } cases[] = {
      {1'000'000, 4'000'000, -1, 65536},         // the 65,536 cap
      {1'000'000, 4'000'000, 100'000, 100'000},  // the variable lifts the cap
      {1'000'000, 4'000'000, 10, 256},           // raised to 16, then the 256 floor
      {1'000'000, 4'000'000, 300, 300},
      {400'000, 4'000'000, -1, 65536},  // per-stage limit shared by four heaps: 100,000
      {100'000, 4'000'000, -1, 25000},  // never above what one stage can see
      {120, 4'000'000, -1, 30},         // the floor never exceeds the device
      {2000, 4'000'000, 10, 256},
  };
  VkPhysicalDeviceLimits limits{};
  for (const Case& c : cases)
    EXPECT_EQ(SlotCount(limits, Indexing(c.perStage, c.perSet), c.maxTextures), c.slots)
        << c.perStage << " " << c.maxTextures;
  // The pool-wide total bounds five heaps of slots.
  auto ix = Indexing(1'000'000, 4'000'000);
  // 5 * 1000 descriptors shared by five heaps leave 1000 slots each.
  ix.maxUpdateAfterBindDescriptorsInAllPools = 5 * 1000;
  EXPECT_EQ(SlotCount(limits, ix, -1), 1000u);
  ix = Indexing(1'000'000, 4'000'000);
  // The sampler limit is not divided, unlike the image limit: 4000 stays 4000.
  ix.maxPerStageDescriptorUpdateAfterBindSamplers = 4000;
  EXPECT_EQ(SlotCount(limits, ix, -1), 4000u);
}

// The flags are bit masks, with 0x2 for two samples and 0x4 for four, and a count must be in both
// masks. Asking for 2 with 0x5 goes up to 4, and asking for 4 with 0x3 for colour goes down to 2.
// 0x5 with 0x3 shares just single sampling and gives 0, as does a request for 3.
TEST(RendererDecisions, MsaaChoice) {
  struct Case {
    long request;
    VkSampleCountFlags colour, depth;
    uint32_t samples;
  } cases[] = {
      {2, 0x5, 0x5, 4}, {4, 0x5, 0x5, 4}, {4, 0x3, 0x7, 2}, {2, 0x7, 0x7, 2},
      {4, 0x1, 0x1, 0}, {2, 0x5, 0x3, 0}, {3, 0x7, 0x7, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseMsaa(c.request, c.colour, c.depth), c.samples) << c.request << " " << c.colour;
}

// The factor is the ratio between the aspect and 16:9, turned so that it is at least 1. 2560x1080
// is 2.370 / 1.778 = 1.333, and 1280x960 is 1.778 / 1.333 = 1.333. The last size is a hair wider
// than 16:9 and must not drop below 1.
TEST(RendererDecisions, WideFovFactor) {
  EXPECT_FLOAT_EQ(WideFovFactorFor(2560, 1080), 1.3333334f);
  EXPECT_EQ(WideFovFactorFor(1280, 720), 1.0f);
  EXPECT_EQ(WideFovFactorFor(3840, 2160), 1.0f);
  EXPECT_FLOAT_EQ(WideFovFactorFor(1280, 960), 1.3333334f);
  EXPECT_FLOAT_EQ(WideFovFactorFor(1920, 1200), 1.1111112f);
  EXPECT_GE(WideFovFactorFor(1282, 720), 1.0f);
}

// The environment wins over the settings, and the settings are held against the display if one is
// known. A size larger than the display falls back to 1280x720, not to the display's own size, and
// does so even when the display is smaller than that.
TEST(RendererDecisions, InternalResolution) {
  struct Case {
    // Null means the variable is unset. The scale multiplies 1280x720, so 3 gives 3840x2160. The
    // wide mode keeps the height and derives the width: 720 * 21 / 9 = 1680. A numerator of 64
    // ends up at 2560, which is 720 * 32 / 9.
    const char *res, *scale, *wide, *wideNum;
    uint32_t settingsW, settingsH;
    bool display;
    uint32_t dw, dh;
    uint32_t w, h;
    // Set where TG_VK_RES or TG_VK_RES_SCALE was accepted. A refused value does not lock the size,
    // and neither does TG_VK_WIDE on its own.
    bool locked;
    const char* line;      // a line the decision must print, or ""
    bool fromFile = true;  // tg_settings.txt gave the settings' size
  } cases[] = {
      {"1920x1200", nullptr, nullptr, nullptr, 1280, 720, false, 0, 0, 1920, 1200, true,
       "[vk] internal resolution 1920x1200 from TG_VK_RES (env wins over tg_settings.txt)\n"},
      {"1440x1080", nullptr, nullptr, nullptr, 1280, 720, false, 0, 0, 1280, 720, false,
       "IGNORED, rendering at 1280x720.\n"},
      {"1281x720", nullptr, nullptr, nullptr, 1280, 720, false, 0, 0, 1280, 720, false,
       "[vk] TG_VK_RES=1281x720 is not a resolution"},
      // The refusal names what the decision went on to choose.
      {"1281x720", nullptr, nullptr, nullptr, 1920, 1080, false, 0, 0, 1920, 1080, false,
       "IGNORED, rendering at 1920x1080.\n"},
      {nullptr, "3", nullptr, nullptr, 1280, 720, false, 0, 0, 3840, 2160, true, ""},
      {nullptr, "5", nullptr, nullptr, 1280, 720, false, 0, 0, 1280, 720, false,
       "[vk] TG_VK_RES_SCALE=5 is out of range (1..4) — IGNORED.\n"},
      {nullptr, nullptr, nullptr, nullptr, 3840, 2160, true, 2560, 1440, 1280, 720, false,
       "[vk] 3840x2160 from tg_settings.txt is larger than the 2560x1440 display — clamped to "
       "1280x720\n"},
      {nullptr, nullptr, nullptr, nullptr, 3840, 2160, false, 0, 0, 3840, 2160, false,
       "[vk] internal resolution 3840x2160 from tg_settings.txt\n"},
      // Without a file the size is the default, and the line says so.
      {nullptr, nullptr, nullptr, nullptr, 1280, 720, true, 1024, 600, 1280, 720, false,
       "[vk] 1280x720 (the default) is larger than the 1024x600 display — clamped to 1280x720\n",
       false},
      {nullptr, nullptr, "1", nullptr, 1280, 720, false, 0, 0, 1680, 720, false,
       "[vk] TG_VK_WIDE=1 — internal 1680x720 (env wins)\n"},
      {nullptr, nullptr, "1", nullptr, 2560, 1440, false, 0, 0, 3360, 1440, false, ""},
      {nullptr, nullptr, "1", "64", 1280, 720, false, 0, 0, 2560, 720, false,
       "[vk] TG_VK_WIDE=1 (TG_VK_WIDE_NUM) — internal 2560x720 (env wins)\n"},
      {"1920x1200", nullptr, "0", nullptr, 1280, 720, false, 0, 0, 2132, 1200, true, ""},
  };
  for (const Case& c : cases) {
    // The decision works on these fields alone, so each row stands for a full set of environment,
    // settings and display without touching the real ones.
    ResInputs in;
    in.res = c.res;
    in.resScale = c.scale;
    in.wide = c.wide;
    in.wideNum = c.wideNum;
    in.settingsW = c.settingsW;
    in.settingsH = c.settingsH;
    in.settingsFromFile = c.fromFile;
    in.haveDisplay = c.display;
    in.displayW = c.dw;
    in.displayH = c.dh;
    const ResDecision d = DecideInternalRes(in);
    EXPECT_EQ(d.width, c.w) << (c.res ? c.res : "") << d.lines;
    EXPECT_EQ(d.height, c.h) << d.lines;
    EXPECT_EQ(d.locked, c.locked) << d.lines;
    // The printed text comes back with the decision, so it can be searched here without capturing
    // any output.
    EXPECT_NE(d.lines.find(c.line), std::string::npos) << d.lines;
  }
}

// The scale is the height over 720, rounded with halves going up: 1079 / 720 is just under 1.5 and
// gives 1, 1080 / 720 gives 2, and 1800 / 720 = 2.5 gives 3.
TEST(RendererDecisions, ScaleAndShadowSize) {
  EXPECT_EQ(ResScaleFor(720), 1u);
  EXPECT_EQ(ResScaleFor(1079), 1u);
  EXPECT_EQ(ResScaleFor(1080), 2u);
  EXPECT_EQ(ResScaleFor(1800), 3u);
  EXPECT_EQ(ResScaleFor(2880), 4u);
  struct Case {
    // Tier 0 stays at 1280x720, tier 1 takes half of each side but not less than 1280x720, and
    // tier 2 takes the full size. A tier outside that range, such as 7, behaves like 0.
    int tier;
    uint32_t w, h, sw, sh;
  } cases[] = {
      {0, 1280, 720, 1280, 720},  {1, 1280, 720, 1280, 720},   {2, 1280, 720, 1280, 720},
      {0, 2560, 1440, 1280, 720}, {1, 2560, 1440, 1280, 720},  {2, 2560, 1440, 2560, 1440},
      {0, 3840, 2160, 1280, 720}, {1, 3840, 2160, 1920, 1080}, {2, 3840, 2160, 3840, 2160},
      {7, 3840, 2160, 1280, 720},
  };
  for (const Case& c : cases) {
    uint32_t sw = 0;
    // The height is the return value; the width comes back through the last argument.
    EXPECT_EQ(ShadowResFor(c.tier, c.w, c.h, sw), c.sh) << c.tier << " " << c.w;
    EXPECT_EQ(sw, c.sw) << c.tier << " " << c.w;
  }
}

TEST(RendererDecisions, FramesGuardsMirrorAndReadback) {
  // Unset gives 2, and a given number is brought into the range 1 to 3.
  EXPECT_EQ(FramesInFlightFrom(nullptr), 2u);
  EXPECT_EQ(FramesInFlightFrom("0"), 1u);
  EXPECT_EQ(FramesInFlightFrom("3"), 3u);
  EXPECT_EQ(FramesInFlightFrom("7"), 3u);
  EXPECT_EQ(FramesInFlightFrom("-1"), 3u);  // as unsigned, far above 3
  EXPECT_EQ(TexGuardBytesFrom(0x50), 80u);
  // 70 and 16390 each lose their last 6 bytes, while 80 above passes unchanged.
  EXPECT_EQ(TexGuardBytesFrom(70), 64u);
  EXPECT_EQ(TexGuardBytesFrom(16390), 16384u);
  // A quarter of 8192 MiB is more than the 1024 asked for, so the request stands. A quarter of
  // 2048 cuts it to 512. A quarter of 128 would be 32, but the result stops at 64.
  EXPECT_EQ(MirrorSize(1024 * kMiB, 8192 * kMiB), 1024 * kMiB);
  EXPECT_EQ(MirrorSize(1024 * kMiB, 2048 * kMiB), 512 * kMiB);
  EXPECT_EQ(MirrorSize(1024 * kMiB, 128 * kMiB), 64 * kMiB);
  EXPECT_EQ(ReadbackBytes(1280, 720, 1280, 720), 16 * kMiB);
  // Twice the size on both sides is four times the pixels, and the buffer grows from 16 to 64 MiB
  // with them.
  EXPECT_EQ(ReadbackBytes(1280, 720, 2560, 1440), 64 * kMiB);
}

TEST(RendererDecisions, BarrierMasks) {
  constexpr auto kFrag =
      VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  constexpr auto kAll = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  constexpr auto kMem = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  struct Row {
    VkImageLayout layout;
    VkPipelineStageFlags stage;
    VkAccessFlags access;
  } rows[] = {
      {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0},
      {VK_IMAGE_LAYOUT_PREINITIALIZED, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0},
      {VK_IMAGE_LAYOUT_GENERAL, kAll, kMem},
      {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
       VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT},
      {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, kFrag,
       VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
      {VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
       kFrag | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT},
      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
       VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
       VK_ACCESS_SHADER_READ_BIT},
      {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
       VK_ACCESS_TRANSFER_READ_BIT},
      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
       VK_ACCESS_TRANSFER_WRITE_BIT},
      {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0},
      {VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, kAll, kMem},
  };
  for (const Row& r : rows) {
    BarrierMasks src, dst;
    // The same layout is passed as old and new, so one row checks the mapping on both sides of the
    // barrier. The last row is a layout without a mapping of its own; it falls back to all
    // commands and all memory access.
    BarrierSides(r.layout, r.layout, false, false, src, dst);
    EXPECT_EQ(src.stage, r.stage) << r.layout;
    EXPECT_EQ(src.access, r.access) << r.layout;
    EXPECT_EQ(dst.stage, r.stage) << r.layout;
    EXPECT_EQ(dst.access, r.access) << r.layout;
  }
  BarrierMasks src, dst;
  // The first flag widens both sides. Without it, the undefined layout would give the top of the
  // pipe as source and the transfer layout just a transfer write.
  BarrierSides(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true, false, src,
               dst);
  EXPECT_EQ(src.stage, kAll);
  EXPECT_EQ(dst.access, kMem);
  // The second flag wins over the first: stages that wait for nothing and no access at all.
  BarrierSides(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, true,
               true, src, dst);
  EXPECT_EQ(src.stage, VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
  EXPECT_EQ(dst.stage, VkPipelineStageFlags(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT));
  EXPECT_EQ(src.access | dst.access, 0u);
  const auto ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  // Vulkan wants a barrier on a combined depth and stencil image to name both aspects unless
  // separate layouts are enabled, so a request for one is widened. D32_SFLOAT has no stencil and
  // keeps depth alone, and a colour request passes through unchanged.
  EXPECT_EQ(BarrierAspect(VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT), ds);
  EXPECT_EQ(BarrierAspect(VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT), ds);
  EXPECT_EQ(BarrierAspect(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT), ds);
  EXPECT_EQ(BarrierAspect(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT),
            VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
  EXPECT_EQ(BarrierAspect(VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_COLOR_BIT),
            VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
}

// Reads in the host's byte order and drops a tail shorter than one word. A file that cannot be
// opened gives an empty vector.
std::vector<uint32_t> ReadWords(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Compiles a small shader, remaps it, and lets the SPIR-V tools judge the result, so
// glslangValidator, spirv-val and spirv-dis must be found when the test runs.
TEST(RendererHeaps, RemapMovesTheOneDimensionalHeapIntoSetZero) {
  TempDir dir;
  const auto src = dir.path() / "heaps.frag";
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the compiler starts. The remapped module below is written the same way.
  std::ofstream(src) << "#version 450\n"
                        "layout(set = 0, binding = 0) uniform texture2D t2d;\n"
                        "layout(set = 3, binding = 0) uniform sampler s;\n"
                        "layout(set = 4, binding = 0) uniform texture1D t1d;\n"
                        "layout(location = 0) out vec4 o;\n"
                        "void main() { o = texture(sampler2D(t2d, s), vec2(0.5)) +\n"
                        "                  texture(sampler1D(t1d, s), 0.5); }\n";
  const auto spv = dir.path() / "heaps.spv", out = dir.path() / "remapped.spv";
  ASSERT_EQ(RunProcess({"glslangValidator", "--quiet", "--target-env", "vulkan1.1", "-o",
                        spv.string(), src.string()})
                .exitCode,
            0);
  std::vector<uint32_t> words = ReadWords(spv);
  // The 1D texture goes from set 4, binding 0 to set 0, binding 1, next to the 2D texture at
  // binding 0. The sampler stays in set 3.
  ASSERT_TRUE(RemapHeapBindings(words));
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  const ProcessResult val = RunProcess({"spirv-val", "--target-env", "vulkan1.1", out.string()});
  EXPECT_EQ(val.exitCode, 0) << val.err << val.out;
  const ProcessResult dis = RunProcess({"spirv-dis", out.string()});
  ASSERT_EQ(dis.exitCode, 0);
  // The disassembler shows the names from the shader source, which is what lets these lines find
  // t1d, t2d and s.
  EXPECT_NE(dis.out.find("OpDecorate %t1d DescriptorSet 0"), std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find("OpDecorate %t1d Binding 1"), std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find("OpDecorate %t2d Binding 0"), std::string::npos) << dis.out;
  EXPECT_NE(dis.out.find("OpDecorate %s DescriptorSet 3"), std::string::npos) << dis.out;
  // A module without the 1D heap is left as it is.
  std::vector<uint32_t> again = words;
  // After the first pass nothing is left in set 4, so a second pass reports no change and must not
  // alter a word.
  EXPECT_FALSE(RemapHeapBindings(again));
  EXPECT_EQ(again, words);
}
}  // namespace

namespace {
TEST(RendererDecisions, DevicePick) {
  using T = std::vector<VkPhysicalDeviceType>;
  // A discrete device beats an integrated one wherever it stands in the list. Among equals the
  // first wins, and a lone CPU device is still picked.
  EXPECT_EQ(
      PickDevice(T{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}),
      1u);
  EXPECT_EQ(
      PickDevice(T{VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU}),
      0u);
  EXPECT_EQ(PickDevice(T{VK_PHYSICAL_DEVICE_TYPE_CPU, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                         VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}),
            1u);
  EXPECT_EQ(PickDevice(T{VK_PHYSICAL_DEVICE_TYPE_CPU}), 0u);
}
}  // namespace

namespace {
TEST(RendererDecisions, ShadowSizeHoldsForTheFrame) {
  Settings_SetShadowTier(2);
  uint32_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  // This call fixes the size. The tier set to 0 right after it must not show in the second call,
  // or the shadow size could change between two uses in one frame.
  ShadowRes(w1, h1);
  Settings_SetShadowTier(0);
  ShadowRes(w2, h2);
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(h1, h2);
  const Resolution r = InternalRes();
  uint32_t expectW = 0;
  // Recomputed for tier 2, the tier in force at the first call, to show that the held size is that
  // one and not merely the same twice.
  EXPECT_EQ(h1, ShadowResFor(2, r.width, r.height, expectW));
  EXPECT_EQ(w1, expectW);
}
}  // namespace
