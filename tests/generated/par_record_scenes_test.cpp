// Parallel recording against the serial recorder on SwiftShader with validation: the draw
// scenes run with and without TG_VK_NO_PAR_RECORD, their frame dumps must be the same bytes
// and the CPU renderer's pictures, and the draw-order gate must pass armed and fail poisoned.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/standin_draw_scene.h"
#include "tests/support/draw_ref.h"
#include "tests/support/frame_dumps.h"
#include "tests/support/ppm.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vk_harness.h"
#include "tests/support/vulkan_env.h"

namespace fs = std::filesystem;

namespace {
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ProcessResult RunScene(const char* scene, const fs::path& dump,
                       std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {
      {"TG_STANDIN_SCENES", scene},    {"TG_VK_FRAME_DUMP", dump.string()},
      {"TG_VK_FRAME_DUMP_EVERY", "1"}, {"TG_VK_RES", "1280x720"},
      {"TG_SHADER_SPV", TG_DRAW_SPV},  {"TG_VK_SYNC_PIPELINE", "1"},
      {"TG_VK_ORDER_GATE", "1"},       {"TG_VK_GUARD_WORKERS", "2"},
      {"TG_VK_ARENA_MB", "256"}};
  for (const auto& [k, v] : extra) env[k] = v;
  ProcessOptions o = VulkanChildOptions(env);
  // Scene 802 takes about a minute on a quiet machine; on two CPUs under load, several.
  o.timeoutSeconds = 900;
  return RunProcess({RuntimeExe()}, o);
}

struct SceneCase {
  const char* scene;
  const char* name;
  uint32_t frames;
  const char* chunk;  // TG_VK_RECORD_CHUNK of the parallel run: small enough to hand off
  DrawRef::Image (*picture)(uint32_t frame, uint32_t bits);
};

TEST(ParRec, Equivalence) {
  const uint32_t bits = DeviceSubPixelBits();
  ASSERT_GT(bits, 0u) << "SwiftShader did not come up in the test process";
  const SceneCase cases[] = {
      {"800", "draw-primitives", 2, "3", DrawRef::DrawScenePicture},
      {"801", "draw-textured-streams", drawtex::kFrames, "1", DrawRef::DrawTexturedPicture},
      {"802", "draw-many", 3, "512", DrawRef::DrawManyPicture}};
  for (const SceneCase& c : cases) {
    SCOPED_TRACE(c.scene);
    TempDir dir;
    std::vector<fs::path> files[2];
    for (int serial = 0; serial < 2; ++serial) {
      SCOPED_TRACE(serial ? "serial" : "parallel");
      const fs::path dump = dir / (serial ? "serial" : "parallel");
      std::map<std::string, std::string> extra;
      if (serial)
        extra["TG_VK_NO_PAR_RECORD"] = "1";
      else
        extra["TG_VK_RECORD_CHUNK"] = c.chunk;
      const ProcessResult r = RunScene(c.scene, dump, extra);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(FirstValidationError(r), "") << r.err;
      EXPECT_TRUE(Has(r.err, std::string("[standin] scene ") + c.scene + " " + c.name + ": passed"))
          << r.err;
      EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
      EXPECT_TRUE(Has(r.err, "[order] TG_VK_ORDER_GATE=1")) << r.err;
      EXPECT_FALSE(Has(r.err, "SUBMITTED ORDER DIFFERS")) << r.err;
      EXPECT_EQ(Has(r.err, "[vk] parallel command recording ON"), serial == 0) << r.err;
      files[serial] = FrameDumps(dump);
      ASSERT_GE(files[serial].size(), c.frames) << r.err;
    }
    for (uint32_t frame = 1; frame <= c.frames; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      EXPECT_EQ(Bytes(files[0][frame - 1]), Bytes(files[1][frame - 1]));
      const Ppm p = ReadPpm(files[0][frame - 1]);
      ASSERT_EQ(p.width, drawscene::kWidth);
      ASSERT_EQ(p.height, drawscene::kHeight);
      const DrawRef::Image want = c.picture(frame, bits);
      const DrawRef::Comparison k = DrawRef::Compare(
          want, 0, 0, reinterpret_cast<const uint8_t*>(p.pixels.data()), p.width, p.height, 3);
      EXPECT_EQ(k.mismatched, 0u) << k.firstMismatches;
      EXPECT_LT(k.excluded, k.compared / 20) << k.excluded << " edge pixels";
    }
  }
}

// The poisoned gate transposes one pair of the submitted order: it must say so, with
// parallel recording as without.
TEST(ParRec, ThePoisonedOrderGateReportsTheFrame) {
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "parallel");
    TempDir dir;
    std::map<std::string, std::string> extra = {{"TG_VK_ORDER_POISON", "1"}};
    if (serial) extra["TG_VK_NO_PAR_RECORD"] = "1";
    const ProcessResult r = RunScene("802", dir / "dump", extra);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
    EXPECT_TRUE(Has(r.err, "[order] ** FRAME ")) << r.err;
  }
}
}  // namespace
