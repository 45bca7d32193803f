// The renderer's instruments end to end on SwiftShader: the statistics report's cadence and the
// frame trace over the present-frames scene.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tests/support/xvfb.h"

namespace {
TEST(RendererInstruments, TheReportEveryFourFramesAndOneTraceRowPerFrame) {
  TempDir dir;
  const std::string trace = (dir / "trace.txt").string();
  std::map<std::string, std::string> env{{"TG_STANDIN_SCENES", "782"},
                                         {"TG_VK_STATS", "4"},
                                         {"TG_VK_FRAME_TRACE", trace},
                                         {"TG_VK_SYNC_VALIDATION", "1"}};
  ProcessOptions o = VulkanChildOptions(env);
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line :
       {"[vk] --- renderer stats (frame 4) ---\n", "[vk] --- renderer stats (frame 8) ---\n",
        "[vk]   resolve: snapshot created", "[vk]   worst frames (open item 0w",
        "[standin] scene 782 present-frames: passed", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  EXPECT_FALSE(Has(r.err, "renderer stats (frame 3)")) << r.err;
  const std::string rows = ReadWholeFile(trace);
  ASSERT_EQ(rows.rfind("frame draws wallUs", 0), 0u) << rows;
  // Frames 1..8, one row each after the header.
  size_t lines = 0;
  for (char c : rows) lines += c == '\n';
  EXPECT_GE(lines, 9u) << rows;
  EXPECT_TRUE(Has(rows, "\n8 ")) << rows;
}
}  // namespace

namespace {
// Four seconds of presented frames in a window: one-second frame-rate windows print.
TEST(RendererInstruments, ThePresentLoopPrintsFrameRateWindows) {
  REQUIRE_TOOL("xvfb-run");
  ProcessResult r = UnderXvfb({RuntimeExe()}, VulkanChildOptions({{"TG_STANDIN_SCENES", "784"},
                                                                  {"TG_WINDOW_SIZE", "960x600"},
                                                                  {"TG_VK_RES", "1280x720"},
                                                                  {"TG_FPS_LOG", "1"}})
                                                  .env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line : {"[fps] ", " frames in ",
                           "[fencewait] per frame: ", "[standin] scene 784 present-loop: passed",
                           "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // The first window knows no previous CPU figures.
  EXPECT_TRUE(Has(r.err, "pump cpu 0.00 ms/frame (0% of a core) | walk cpu -1.00")) << r.err;
}
}  // namespace
