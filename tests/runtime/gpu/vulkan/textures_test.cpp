// The texture path on SwiftShader with synchronisation validation, through the texture test
// child: the staging ring, the upload of every mapped format, the texture table and its
// slots, and resolve snapshots served as textures. Each mode prints a FAIL line for every
// check that does not hold.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/vulkan_env.h"

namespace {
ProcessResult TexChild(const std::string& mode, std::map<std::string, std::string> env = {}) {
  env.emplace("TG_VK_SYNC_VALIDATION", "1");
  ProcessOptions o = VulkanChildOptions(env);
  o.timeoutSeconds = 300;
  return RunProcess({TexHookExe(), mode}, o);
}

// The child ran every check of the mode, none failed, and the layers said nothing.
void ExpectClean(const std::string& mode, const ProcessResult& r) {
  ASSERT_EQ(r.exitCode, 0) << mode << "\n" << r.out << r.err;
  EXPECT_EQ(LinesWith(r.out, "FAIL"), "") << mode;
  EXPECT_NE(r.out.find(" failures=0"), std::string::npos) << mode << "\n" << r.out;
  EXPECT_EQ(r.out.find("checks=0 "), std::string::npos) << mode << ": no check ran";
  EXPECT_EQ(FirstValidationError(r), "") << mode << "\n" << r.out;
  EXPECT_EQ(r.out.find("SYNC-HAZARD"), std::string::npos) << mode << "\n" << r.out;
}

TEST(StagingRing, SlotsRotateFlushWhenFullAndWaitOnlyOnReturn) {
  const ProcessResult r = TexChild("staging");
  ExpectClean("staging", r);
  EXPECT_NE(r.err.find("[vk] texture upload ring: 3 slots x 32 MB staging, flush submits and "
                       "does NOT wait"),
            std::string::npos)
      << r.err;
}

TEST(StagingRing, NoBatchCopiesAtOnce) {
  ExpectClean("staging-nobatch", TexChild("staging-nobatch", {{"TG_VK_NO_TEX_BATCH", "1"}}));
}

TEST(StagingRing, FlushWaitKeepsOneSlot) {
  const ProcessResult r = TexChild("staging-wait", {{"TG_VK_TEX_FLUSH_WAIT", "1"}});
  ExpectClean("staging-wait", r);
  EXPECT_NE(r.err.find("flush SUBMITS AND WAITS"), std::string::npos) << r.err;
}
TEST(TexUpload, EveryFormatTiledAndLinearInEveryEndianModeComesBackByteForByte) {
  const ProcessResult r = TexChild("upload");
  ExpectClean("upload", r);
  EXPECT_NE(r.out.find("upload cases=544"), std::string::npos) << r.out;
}

TEST(TexCache, MemoKeysSlotsRecyclingAndTheGuard) { ExpectClean("cache", TexChild("cache")); }

TEST(TexCache, WithoutRecyclingAFullHeapServesTheDummy) {
  ExpectClean("cache-nolru", TexChild("cache-nolru", {{"TG_VK_NO_TEX_LRU", "1"}}));
}

TEST(SnapshotTex, ResolvesServedAsViewsSnapshotsAndCubes) {
  const ProcessResult r = TexChild("snapshot", {{"TG_VK_RES", "2560x1440"},
                                                {"TG_VK_SNAPSHOT_MAX_AGE", "2"},
                                                {"TG_VK_NO_ADDR_TILE_FOLD", "1"}});
  ExpectClean("snapshot", r);
  for (const char* line : {"[vk] cube fetch at 00C00000 (64x64 fmt=6) names a RESOLVE DESTINATION",
                           "[vk] CUBE SNAPSHOT 00C00000 64x64 stride 00004000 -> set 2 slot",
                           "[vk]   face 4 at 00C10000: filled from its resolve snapshot",
                           "[vk]   face 5 at 00C14000: NO RESOLVE SNAPSHOT"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}
}  // namespace
