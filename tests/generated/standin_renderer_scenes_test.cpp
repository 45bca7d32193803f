// The renderer scenes end to end: the built program brings the renderer up through its
// real start-up on SwiftShader, the title's frames reach it, and every refusal leaves the
// title running with the renderer off.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tests/support/xvfb.h"

namespace {
// Each test runs the built program in a child process with the Vulkan test environment, varies one
// condition such as the driver, a switch or a device feature, and reads the outcome from stderr.
// Most select scene 780 through SceneOptions; one runs the default set of scenes instead. Scene
// 780 passes with or without a renderer, so its pass line alone proves nothing about bring-up: the
// tests also look for the renderer's own lines, or for their absence.
constexpr char kUp[] = "[vk] renderer UP: 1280x720 target, 2 shaders";
constexpr char kPassed[] = "[standin] scene 780 renderer-bringup: passed";
constexpr char kReturned[] = "runtime: guest entry returned (r3=0x0)";

ProcessOptions SceneOptions(std::map<std::string, std::string> overrides) {
  // emplace leaves an existing entry alone, so a caller that names its own scenes keeps them.
  overrides.emplace("TG_STANDIN_SCENES", "780");
  ProcessOptions o = VulkanChildOptions(overrides);
  o.timeoutSeconds = 120;
  return o;
}

// A file that cannot be opened yields an empty list, which the caller's count check then reports.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RendererScenes, TheRendererComesUpAndTakesBothFrames) {
  TempDir dir;
  const std::string log = (dir / "handoff.log").string();
  ProcessResult r = RunProcess({RuntimeExe()}, SceneOptions({{"TG_GPU_HANDOFF_LOG", log}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  for (const char* line : {kUp, kPassed, kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_LT(r.err.find(kUp), r.err.find(kPassed)) << "the pump's first run brings it up";
  // The first and last match being the same position means one occurrence. The kUp check above has
  // already ruled out both being npos.
  EXPECT_EQ(r.err.find("[vk] renderer UP"), r.err.rfind("[vk] renderer UP")) << "brought up once";
  EXPECT_FALSE(Has(r.err, "FAILED")) << r.err;

  std::vector<std::string> lines = ReadLines(log);
  // Two frames of two lines each: a resolve, then a swap. It has to be an ASSERT because the loop
  // indexes up to lines[3].
  ASSERT_EQ(lines.size(), 4u) << r.err;
  for (int frame = 0; frame < 2; ++frame) {
    // rfind with position 0 tests only the start of the line, leaving the later fields free to
    // vary.
    EXPECT_EQ(lines[2 * frame].rfind("resolve prim=8 count=3 ", 0), 0u) << lines[2 * frame];
    EXPECT_NE(lines[2 * frame].find(" pal=-"), std::string::npos)
        << "the renderer is up, so it takes the palette: " << lines[2 * frame];
    EXPECT_EQ(lines[2 * frame + 1], "swap front=1F400000 1280x720");
  }
}

// The bring-up's numeric switches, each given a value that is no number: every one is named
// in a warning and falls back to its default, and the renderer still comes up.
TEST(RendererScenes, NumericSwitchesWarnAboutValuesThatAreNoNumber) {
  const std::map<std::string, std::string> unusable = {{"TG_VK_RECORD_CHUNK", "lots"},
                                                       {"TG_VK_MAX_TEXTURES", "1e4"}};
  // The chunk switch is read only with a worker pool, which a 2-CPU machine's own budget
  // leaves out: the pool is asked for.
  std::map<std::string, std::string> env = unusable;
  // TG_WORKERS goes into the copy, not into unusable, because the loop below expects a warning for
  // every entry of unusable and 2 is a valid number.
  env["TG_WORKERS"] = "2";
  ProcessResult r = RunProcess({RuntimeExe()}, SceneOptions(env));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {kUp, kPassed, kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // 512 is the default chunk size, so this line shows that "lots" was dropped and not read as some
  // other number.
  EXPECT_TRUE(Has(r.err, "chunks of 512 draws")) << r.err;
  for (const auto& [name, value] : unusable) {
    const std::string warning = "[env] " + name + "=" + value + " is not a whole number";
    EXPECT_TRUE(Has(r.err, warning.c_str())) << warning << "\n" << r.err;
  }
}

TEST(RendererScenes, EveryNormalSceneStillPassesWithTheRendererUp) {
  // SceneOptions is bypassed here because it would narrow the run to scene 780.
  ProcessResult r = RunProcess({RuntimeExe()}, VulkanChildOptions());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  for (const char* line :
       {kUp, " scene(s) ran, all passed", kReturned, "[standin] scene 901 gpu-frame: passed",
        "[standin] scene 903 gpu-malformed-ring: passed"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_FALSE(Has(r.err, ": FAILED at check")) << r.err;
  EXPECT_FALSE(Has(r.err, kPassed)) << "780 runs only on request";
}

TEST(RendererScenes, WithNoDriverTheScenePassesWithTheRendererOff) {
  // The Vulkan loader takes its driver manifests from VK_ICD_FILENAMES, so a path that does not
  // exist leaves it with no driver.
  ProcessResult r =
      RunProcess({RuntimeExe()}, SceneOptions({{"VK_ICD_FILENAMES", "/nonexistent.json"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"[vk] device bring-up FAILED — running without a renderer", kPassed, kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_FALSE(Has(r.err, "[vk] renderer UP")) << r.err;
}

TEST(RendererScenes, WithoutTheSwitchNoRendererIsTried) {
  ProcessResult r = RunProcess({RuntimeExe()}, SceneOptions({{"TG_VKDRAW", ""}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {kPassed, kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_FALSE(Has(r.err, "[vk] renderer UP")) << r.err;
  // The failure line starts with this same text, so its absence tells a renderer that was never
  // tried from one that was tried and failed.
  EXPECT_FALSE(Has(r.err, "[vk] device bring-up")) << r.err;
}

TEST(RendererScenes, ARefusedDeviceShowsTheDialogAndTheTitleRunsOn) {
  std::map<std::string, std::string> env =
      FaultLayerEnv({{"TG_FAULT_HIDE_FEATURES", "dynamicRendering"}});
  env["TG_NO_RENDERER_DIALOG"] = "";  // the dialog line is what this checks
  // The failure box needs a display, hence Xvfb. Only the environment is handed over; the timeout
  // set in SceneOptions does not travel with it.
  ProcessResult r = UnderXvfb({RuntimeExe()}, SceneOptions(env).env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line : {"missing REQUIRED Vulkan feature: dynamicRendering",
                           "[vk] device bring-up FAILED — running without a renderer",
                           "[host] renderer failure: opening the failure box:", kPassed, kReturned})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // The box has to follow the failure it reports. Both lines were required above, so neither
  // position is npos.
  EXPECT_LT(r.err.find("[vk] device bring-up FAILED"),
            r.err.find("[host] renderer failure: opening the failure box:"));
}
}  // namespace
