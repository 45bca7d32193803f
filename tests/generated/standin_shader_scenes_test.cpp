// The shader cache end to end on SwiftShader: a fresh install tree's first run with the
// renderer unpacks the package, prebuilds the cache from the stand-in's archives and
// recipes, and translates at first sight exactly the two shaders the archives lack; the
// second run loads them all and translates nothing.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin_install.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tools/ucode_writer/standin_shaders.h"
#include "tools/ucode_writer/ucode_writer.h"

namespace fs = std::filesystem;

namespace {
// An install root of its own (tests/support/standin_install.h), run headless.
struct FreshInstall : StandinInstall {
  ProcessResult Run() const {
    ProcessOptions o = VulkanChildOptions({{"TG_STANDIN_SCENES", "790"},
                                           {"TG_NO_WINDOW", "1"},
                                           {"TG_NO_FIRST_RUN_CHECK", ""},
                                           {"TG_SHADER_SPV", ""},
                                           {"TG_VK_NO_SHADER_JIT", ""}});
    o.env["TG_ROOT"] = tmp.path().string();
    // The pipeline cache and its keys stay inside the install's directory.
    o.env["XDG_CACHE_HOME"] = (tmp / "xdg").string();
    for (const char* v : {"TG_XEX", "TG_NO_STFS_EXTRACT", "TG_LAUNCHER", "TG_NO_VS_RECIPES"})
      o.unset.push_back(v);
    o.timeoutSeconds = 180;
    return RunProcess({exe.string()}, o);
  }
};

std::string NameOf(bool vertex, const std::vector<uint8_t>& bytes) {
  return ucode::Name(vertex, bytes);
}
}  // namespace

TEST(ShaderScenes, AFreshInstallPreparesItsCacheAndTranslatesOnlyWhatTheDiscLacks) {
  FreshInstall in;
  const ucode::StandinShaderSet& set = ucode::StandinShaders();
  const std::string heldVs = NameOf(true, set.heldVs), heldPs = NameOf(false, set.heldPs);
  const std::string newVs = NameOf(true, set.newVs), newPs = NameOf(false, set.newPs);
  const size_t disc = set.pixel.size() + set.recipes.size();
  const fs::path cache = in.tmp / "assets/shader_spv";

  ProcessResult r = in.Run();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  for (const std::string& line :
       {std::string("[extract] done: "),
        "[prebuild] " + std::to_string(disc) + " translated, 0 already present, 0 failed",
        "[vk] " + std::to_string(disc) + " shader modules loaded\n",
        std::string("[standin] scene 790 shader-first-sight: passed"),
        std::string("runtime: guest entry returned (r3=0x0)")})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_EQ(CountOf(r.err, "[imload] "), 4u) << r.err;
  EXPECT_EQ(CountOf(r.err, "[vk] first-sight translation: "), 2u) << r.err;
  for (const std::string& name : {newVs, newPs}) {
    EXPECT_TRUE(Has(r.err, "[vk] first-sight translation: " + name + " (")) << name << r.err;
    EXPECT_TRUE(fs::exists(cache / (name + ".spv"))) << name;
    EXPECT_TRUE(fs::exists(cache / (name + ".meta.json"))) << name;
  }
  for (const std::string& name : {heldVs, heldPs}) {
    EXPECT_FALSE(Has(r.err, "first-sight translation: " + name)) << name;
    EXPECT_TRUE(fs::exists(cache / (name + ".spv"))) << "the prebuild made " << name;
  }

  ProcessResult again = in.Run();
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(Has(again.err, "[vk] " + std::to_string(disc + 2) + " shader modules loaded\n"))
      << again.err;
  EXPECT_FALSE(Has(again.err, "first-sight translation")) << again.err;
  EXPECT_FALSE(Has(again.err, "[prebuild] ")) << "the cache is current: " << again.err;
  EXPECT_FALSE(Has(again.err, "[extract] done")) << again.err;
  EXPECT_TRUE(Has(again.err, "[standin] scene 790 shader-first-sight: passed")) << again.err;
}
