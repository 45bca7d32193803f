// The pipeline cache and the pre-warm keys end to end on SwiftShader in a window: a fresh
// install's first run seeds from the shipped keys, builds every key whose shaders the cache
// holds, parks the one whose pixel shader only a first-sight translation provides, and
// writes the cache at the window's quit; the second run starts warm from the union of both
// key files and skips nothing. A per-user key file of junk records is refused record by
// record without stopping the run.
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/cache/pipeline_key.h"
#include "tests/support/process.h"
#include "tests/support/standin_install.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tests/support/xvfb.h"

namespace fs = std::filesystem;

namespace {
struct WindowedInstall : StandinInstall {
  fs::path xdg = tmp / "xdg";
  ProcessResult Run() const {
    ProcessOptions o = VulkanChildOptions({{"TG_STANDIN_SCENES", "790"},
                                           {"TG_VK_SYNC_PREWARM", "1"},
                                           {"TG_NO_FIRST_RUN_CHECK", ""},
                                           {"TG_SHADER_SPV", ""},
                                           {"TG_VK_NO_SHADER_JIT", ""}});
    o.env["TG_ROOT"] = tmp.path().string();
    o.env["XDG_CACHE_HOME"] = xdg.string();
    // The window runs under xvfb-run, which passes only set variables on: unset the rest
    // through env(1).
    std::vector<std::string> argv = {"env"};
    for (const char* v :
         {"TG_XEX", "TG_NO_STFS_EXTRACT", "TG_LAUNCHER", "TG_NO_VS_RECIPES",
          "TG_VK_NO_PIPELINE_CACHE", "TG_VK_NO_PREWARM", "TG_VK_PIPELINE_CACHE_FILE"})
      o.unset.push_back(v);
    for (const std::string& v : o.unset) {
      argv.push_back("-u");
      argv.push_back(v);
    }
    argv.push_back(exe.string());
    return UnderXvfb(argv, o.env);
  }
  // The cache file and its keys, found where the run said it wrote them.
  fs::path CacheFile() const { return xdg / "tg-recomp" / "pipeline_shader_spv.bin"; }
  fs::path UserKeys() const { return CacheFile().string() + ".keys"; }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(PipelineCacheScenes, AFreshInstallStartsColdThenWarmAndRefusesJunkKeyRecords) {
  REQUIRE_TOOL("xvfb-run");
  WindowedInstall in;
  const std::string shipped = (in.tmp / "prewarm.keys").string();

  ProcessResult cold = in.Run();
  ASSERT_EQ(cold.exitCode, 0) << cold.err;
  EXPECT_EQ(FirstValidationError(cold), "") << cold.out << cold.err;
  for (const std::string& line :
       {"[vk] pipeline cache: 0 bytes seeded from " + in.CacheFile().string() +
            "  (COLD — this run pays the compiles)",
        "[vk] pipeline pre-warm: no per-user key file yet — seeding from the shipped " + shipped,
        std::string(" created in "), std::string("[vk]   1 key(s) skipped"),
        std::string("[standin] scene 790 shader-first-sight: passed"),
        std::string("runtime: guest entry returned (r3=0x0)"),
        " bytes written to " + in.CacheFile().string()})
    EXPECT_TRUE(Has(cold.err, line)) << line << "\n" << cold.err;
  EXPECT_FALSE(Has(cold.err, "(some FAILED")) << cold.err;
  // The final report reads the pipeline figures the pipelines keep.
  EXPECT_TRUE(Has(cold.err, "[vk]   pipeline creation: ")) << cold.err;
  EXPECT_FALSE(Has(cold.err, "[no pipeline cache]")) << cold.err;
  ASSERT_TRUE(fs::exists(in.CacheFile())) << cold.err;
  EXPECT_GT(fs::file_size(in.CacheFile()), 0u);
  const std::string keys = ReadAll(in.UserKeys());
  ASSERT_GE(keys.size(), 12u) << cold.err;
  EXPECT_EQ(keys.substr(0, 4), "VRPW");

  ProcessResult warm = in.Run();
  ASSERT_EQ(warm.exitCode, 0) << warm.err;
  EXPECT_EQ(FirstValidationError(warm), "") << warm.out << warm.err;
  EXPECT_FALSE(Has(warm.err, "[vk] pipeline cache: 0 bytes seeded")) << warm.err;
  EXPECT_FALSE(Has(warm.err, "COLD")) << warm.err;
  EXPECT_TRUE(Has(warm.err, " bytes seeded from " + in.CacheFile().string())) << warm.err;
  EXPECT_TRUE(Has(warm.err, " per-user + shipped seed -> ")) << warm.err;
  EXPECT_TRUE(Has(warm.err, " keys after union (" + in.UserKeys().string() + " + " + shipped))
      << warm.err;
  EXPECT_TRUE(Has(warm.err, " created in ")) << warm.err;
  EXPECT_FALSE(Has(warm.err, "key(s) skipped")) << "the first-sight pair is cached now\n"
                                                << warm.err;

  // The right header over records no renderer makes: a topology beyond the core ones,
  // an unknown flag bit and a float that is not a number.
  std::vector<PipelineKey> junk(3);
  junk[0].topology = 99;
  junk[1].flags = 0x80;
  junk[2].polyOffset = std::numeric_limits<float>::quiet_NaN();
  const std::string bytes = PipelineKeyFile_Bytes(junk);
  {
    std::ofstream out(in.UserKeys(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  ProcessResult refused = in.Run();
  EXPECT_EQ(refused.exitCode, 0) << refused.err;
  EXPECT_TRUE(Has(refused.err, "[vk] pipeline pre-warm: " + in.UserKeys().string() +
                                   ": 3 key record(s) REFUSED — not a key this renderer makes"))
      << refused.err;
  EXPECT_TRUE(Has(refused.err, "runtime: guest entry returned (r3=0x0)")) << refused.err;

  // Three records made from a real key of this run, each something no draw makes: its two
  // hashes swapped, a patch list with no tessellation stage, and primitive restart on a
  // triangle list. With the validation layer on none reaches the driver.
  PipelineKey real;
  std::memcpy(&real, keys.data() + 12, sizeof real);
  ASSERT_NE(real.vsHash, real.psHash);
  std::vector<PipelineKey> crafted(3, real);
  std::swap(crafted[0].vsHash, crafted[0].psHash);
  crafted[1].topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
  crafted[2].topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  crafted[2].primRestart = 1;
  const std::string craftedBytes = PipelineKeyFile_Bytes(crafted);
  {
    std::ofstream out(in.UserKeys(), std::ios::binary | std::ios::trunc);
    out.write(craftedBytes.data(), std::streamsize(craftedBytes.size()));
  }
  ProcessResult wrong = in.Run();
  EXPECT_EQ(wrong.exitCode, 0) << wrong.err;
  EXPECT_EQ(FirstValidationError(wrong), "") << wrong.out << wrong.err;
  EXPECT_TRUE(Has(wrong.err, "[vk] pipeline pre-warm: " + in.UserKeys().string() +
                                 ": 3 key record(s) REFUSED — not a key this renderer makes"))
      << wrong.err;
  EXPECT_TRUE(Has(wrong.err, "runtime: guest entry returned (r3=0x0)")) << wrong.err;
}
