// The renderer on SwiftShader: the --diag report, bring-up's lines in order, pooled image
// memory and the dummy textures, each in a child process under the validation layer.
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vulkan_env.h"

namespace {
// Each call starts a new process, so a mode begins with the renderer not yet brought up and the
// tests can't affect one another. Entries in env change the child's environment for that run
// alone.
ProcessResult Hook(const std::string& mode, const std::map<std::string, std::string>& env = {}) {
  return RunProcess({VkHookExe(), mode}, VulkanChildOptions(env));
}

// Each needle appears after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  // The search position moves past the end of each match, so two needles can't share text, and a
  // needle listed twice has to occur twice.
  size_t at = 0;
  for (const std::string& n : needles) {
    const size_t found = text.find(n, at);
    // A failed ASSERT in a void helper returns from the helper alone. The remaining needles are
    // skipped, but the calling test carries on with its next check.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << n << "\n" << text;
    at = found + n.size();
  }
}

TEST(VulkanDiag, SwiftShaderReportAndVerdict) {
  // An empty TG_VKDRAW counts as the switch being off, as PresenceOfTheSwitchIsEnough shows, so
  // the report has to work without the renderer being enabled.
  ProcessOptions o = VulkanChildOptions({{"TG_VKDRAW", ""}, {"TG_VK_VALIDATION", ""}});
  ProcessResult r = RunProcess({RuntimeExe(), "--diag"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string lines = LinesWith(r.err, "[diag] vulkan:");
  const char* const golden =
      "[diag] vulkan: 1 physical device\n"
      "[diag] vulkan:   [0] SwiftShader Device (Subzero) (CPU (software)) Vulkan 1.3.0 vendor "
      "0x1ae0 device 0xc0de  <- the renderer would use this one\n";
  // The golden text is searched for as one string, so its lines must be adjacent. ExpectInOrder
  // would let other lines come between them.
  EXPECT_NE(lines.find(golden), std::string::npos) << lines;
  // A needle that ends in a newline fixes the rest of its line, while one that stops after the
  // dash leaves the wording free. In the sample-count line the mask 0x5 is 1 + 4: counts 1 and 4
  // are offered and 2 is not, which is why 4x replaces the 2x default.
  ExpectInOrder(lines,
                {"[diag] vulkan:   features the renderer asks for:\n",
                 "[diag] vulkan:   shaderInt64                                      ABSENT   "
                 "optional — ",
                 "[diag] vulkan:   every REQUIRED feature is present\n",
                 "[diag] vulkan:   VK_KHR_swapchain: present (needed to present into a window)\n",
                 "[diag] vulkan:   ray query (parked feature): unsupported (fine; RT is parked)\n",
                 "[diag] vulkan:   D24_UNORM_S8_UINT sampleable: no -> EDRAM depth format "
                 "D32_SFLOAT_S8_UINT\n",
                 "[diag] vulkan:   framebuffer sample counts: colour 0x5 depth 0x5 -> the 2x MSAA "
                 "default is unavailable; 4x would be used\n",
                 "[diag] vulkan:   device-local memory: 2048 MB in 1 heap; ",
                 "[diag] vulkan:   bound descriptor sets: 4 — the 1D heap folds into set 0 as "
                 "binding 1\n",
                 "[diag] vulkan: VERDICT: the renderer CAN run on this machine's pick\n"});
  // This text belongs to the per-device verdicts. The closing line puts "the renderer" before CAN
  // or CANNOT, so the last needle above has to cover that one.
  EXPECT_EQ(lines.find("VERDICT: CANNOT"), std::string::npos);
}

// The fault layer gives the device two separate reasons to be refused, an old API version and a
// hidden feature. Each must be reported, so the check for one can't stop the report before the
// other.
TEST(VulkanDiag, AnOlderDeviceWithoutDynamicRenderingCannotRun) {
  ProcessOptions o =
      VulkanChildOptions(FaultLayerEnv({{"TG_VKDRAW", ""},
                                        {"TG_VK_VALIDATION", ""},
                                        {"TG_FAULT_API_VERSION", "1.2"},
                                        {"TG_FAULT_HIDE_FEATURES", "dynamicRendering"}}));
  ProcessResult r = RunProcess({RuntimeExe(), "--diag"}, o);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string lines = LinesWith(r.err, "[diag] vulkan:");
  ExpectInOrder(lines,
                {"Vulkan 1.2.0 vendor 0x1ae0 device 0xc0de  <- the renderer would use this one\n",
                 "[diag] vulkan:   VERDICT: CANNOT run the renderer — Vulkan 1.3 is required and "
                 "this device reports 1.2\n",
                 "[diag] vulkan:   dynamicRendering                                 ABSENT   "
                 "REQUIRED — ",
                 "[diag] vulkan:   VERDICT: CANNOT run the renderer — missing REQUIRED: "
                 "dynamicRendering\n",
                 "[diag] vulkan: VERDICT: the renderer CANNOT run on this machine's pick\n"});
  // ExpectInOrder tolerates extra lines, so the verdicts are counted too: one for the version, one
  // for the missing feature and the closing one make 3.
  int verdicts = 0;
  for (size_t at = lines.find("VERDICT"); at != std::string::npos;
       at = lines.find("VERDICT", at + 1))
    ++verdicts;
  EXPECT_EQ(verdicts, 3) << lines;
}

TEST(VulkanDiag, NoDriverExitsOne) {
  // The driver manifest path names no file, which leaves the Vulkan loader without a driver to
  // offer.
  ProcessOptions o = VulkanChildOptions({{"VK_ICD_FILENAMES", "/nonexistent.json"}});
  ProcessResult r = RunProcess({RuntimeExe(), "--diag"}, o);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The needle is also the beginning of "the renderer CANNOT", so neither form of the closing
  // verdict may appear when there is no device to judge.
  EXPECT_EQ(r.err.find("VERDICT: the renderer CAN"), std::string::npos) << r.err;
  // With no driver, either instance creation fails or it succeeds and lists zero devices. Either
  // outcome passes, as long as the report says which it was.
  const bool noInstance = r.err.find("[diag] vulkan: vkCreateInstance FAILED") != std::string::npos;
  const bool noDevice = r.err.find("[diag] vulkan: 0 physical devices\n") != std::string::npos;
  EXPECT_TRUE(noInstance || noDevice) << r.err;
}

TEST(VulkanBringup, LinesInOrderAtDefaultStoreSize) {
  // Two guard workers whatever the machine's cores, so the recording line is the same on two
  // CPUs as on many.
  ProcessResult r =
      Hook("init", {{"TG_VK_PERSIST_MB", ""}, {"TG_VK_MSAA", ""}, {"TG_VK_GUARD_WORKERS", "2"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "");
  // The hook calls bring-up twice and both calls report success. The sample count is 4 because the
  // default of 2 is not in the device's 0x5 mask.
  EXPECT_EQ(r.out, "first=1 second=1 msaa=4 why=\n") << r.err;
  // The order follows bring-up's dependencies: the device is chosen before its formats and limits
  // are reported, and the 512 MB store appears after the 1024 MB attempt is given up. The last
  // needle is the hook's own marker between the two calls, so everything before it was printed by
  // the first.
  ExpectInOrder(
      r.err,
      {"[vk] validation layer requested\n",
       "[vk] device: SwiftShader Device (Subzero) (Vulkan 1.3.0)\n",
       "[vk] EDRAM depth format: D24_UNORM_S8_UINT is NOT sampleable on this device (AMD) — using "
       "D32_SFLOAT_S8_UINT so depth resolves are readable\n",
       "[vk] bindless heaps: 65536 slots per heap", "[vk] driver: SwiftShader driver",
       "[vk] device command table: 13 commands resolved via vkGetDeviceProcAddr — the driver "
       "directly\n",
       // No tg_settings.txt: the default, said as such.
       "[vk] msaa=2 (the default) is not a framebuffer sample count this device offers "
       "(colour 0x5, depth 0x5) — using 4x instead\n",
       "[vk] msaa (the default) — EDRAM is MULTISAMPLED at 4x (resolves at RB_COPY; "
       "SAMPLE_ZERO depth resolve) [the 2x default].",
       "[vk] the device binds 4 descriptor sets — the 1D heap is binding 1 of set 0",
       "[vk] frames in flight: 2\n",
       "[vk] the 1024 MB cross-frame stream store could not be allocated — retrying at 512 MB.",
       "[vk] cross-frame stream store (fallback): 512 MB in ",
       "[vk] shader cache: " TG_FIXTURE_SPV "\n", "[vk] 2 shader modules loaded\n",
       "[vk] parallel command recording ON (default since part 89): chunks of 512 draws to 2 "
       "shared guard-pool workers",
       "[vk] renderer UP: 1280x720 target, 2 shaders\n", "---second---\n"});
  // The second call prints nothing.
  EXPECT_EQ(r.err.substr(r.err.find("---second---\n") + 13), "");
  // The smaller stream store is a normal fallback, and its line says "could not be allocated", so
  // it doesn't trip this check.
  EXPECT_EQ(r.err.find("FAILED"), std::string::npos) << r.err;
}

TEST(VulkanBringup, PresenceOfTheSwitchIsEnough) {
  // An empty value means off. The whole of stderr is compared, which also proves that the second
  // call doesn't repeat the notice.
  ProcessResult off = Hook("init", {{"TG_VKDRAW", ""}});
  EXPECT_EQ(off.out, "first=0 second=0 msaa=0 why=\n");
  EXPECT_EQ(off.err, "[vk] renderer OFF (set TG_VKDRAW=1 to enable it)\n---second---\n");
  // The value "0" still turns the renderer on, because it is not empty. TG_VK_MSAA is different:
  // its value is read, and 0 there gives the single sample seen as msaa=1.
  ProcessResult zero = Hook("init", {{"TG_VKDRAW", "0"}});
  EXPECT_EQ(zero.out, "first=1 second=1 msaa=1 why=\n") << zero.err;
  EXPECT_NE(zero.err.find("[vk] TG_VK_MSAA=0 — EDRAM is SINGLE-SAMPLE by request"),
            std::string::npos);
  EXPECT_EQ(FirstValidationError(zero), "");
}

// The hook prints each image as block@offset. The two 1 MiB images share block 0 at offsets 0 and
// 1048576, and the large one goes to offset 0 of block 1.
TEST(VulkanImages, PooledBlocksPlaceReuseAndFitLargeImages) {
  ProcessResult r = Hook("pool");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "");
  // SwiftShader aligns images to 16 bytes: the second 1 MiB image follows the first at once.
  EXPECT_NE(r.out.find("alignment=16 a=0@0 b=0@1048576 big=1@0\n"), std::string::npos) << r.out;
  // 33554432 bytes is 32 MiB, and live counts the images still placed in the block.
  EXPECT_NE(r.out.find("block 0 size=33554432 live=2\n"), std::string::npos) << r.out;
  // 41943040 bytes is 40 MiB: an image that doesn't fit a 32 MiB block gets a larger block instead
  // of failing.
  EXPECT_NE(r.out.find("block 1 size=41943040 live=1\n"), std::string::npos) << r.out;
  // Both images of block 0 gone: the next one starts the block again, no new block.
  EXPECT_NE(r.out.find("reuse=0@0 blocks=2\n"), std::string::npos) << r.out;
}

TEST(VulkanImages, DummiesReadBackWhiteOrMagenta) {
  // The notices are counted per dummy, not per texel line. Poisoning them all gives 4 notices (2D,
  // 3D, cube, 1D) but 9 texel lines, since the cube reads back six layers; poisoning the cube
  // alone gives 1.
  struct Case {
    std::map<std::string, std::string> env;
    std::string texels;
    int notices;
  } cases[] = {
      {{}, "", 0},
      {{{"TG_VK_DUMMY_POISON", "1"}}, "", 4},
      {{{"TG_VK_CUBE_POISON", "1"}}, "", 1},
  };
  // Alpha is the top byte. Red and blue are both FF in the magenta, so the word reads the same in
  // RGBA and BGRA memory order.
  const std::string white = "FFFFFFFF\n", magenta = "FFFF00FF\n";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  cases[0].texels = repeat(white, 9);
  cases[1].texels = repeat(magenta, 9);
  cases[2].texels = repeat(white, 2) + repeat(magenta, 6) + white;  // 2D, 3D, six cube layers, 1D
  for (const Case& c : cases) {
    ProcessResult r = Hook("dummies", c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(FirstValidationError(r), "");
    EXPECT_EQ(r.out, c.texels);
    int notices = 0;
    for (size_t at = r.err.find("dummy is MAGENTA"); at != std::string::npos;
         at = r.err.find("dummy is MAGENTA", at + 1))
      ++notices;
    EXPECT_EQ(notices, c.notices) << r.err;
  }
  // The loop above counts notices by their common words; this run pins the cube's full line,
  // including its six layers.
  ProcessResult cube = Hook("dummies", {{"TG_VK_CUBE_POISON", "1"}});
  EXPECT_NE(cube.err.find("[vk] TG_VK_CUBE_POISON: the set-2 dummy is MAGENTA (0xFFFF00FF), 6 "
                          "layer(s)\n"),
            std::string::npos);
}
}  // namespace

namespace {
// The narrowed barrier masks pass synchronisation validation, and the poison arm, whose
// barriers order nothing, proves that the check can fail.
TEST(VulkanImages, BarriersPassSynchronisationValidationAndThePoisonFails) {
  ProcessResult clean = Hook("dummies", {{"TG_VK_SYNC_VALIDATION", "1"}});
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_NE(clean.err.find("[vk] SYNCHRONIZATION validation requested"), std::string::npos);
  EXPECT_EQ(FirstValidationError(clean), "");
  // The same mode runs again with only the barrier poison added, so an error here comes from the
  // barriers. The exit code is left unchecked, because the validation error is the result wanted.
  ProcessResult poisoned =
      Hook("dummies", {{"TG_VK_SYNC_VALIDATION", "1"}, {"TG_VK_BARRIER_POISON", "1"}});
  EXPECT_NE(FirstValidationError(poisoned), "") << poisoned.out;
}
}  // namespace
