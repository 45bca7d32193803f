// The draw-primitives scene on SwiftShader with validation: every primitive form the title
// draws, through the whole draw path, into the frames it presents and the window it
// resolves to guest memory, held against the CPU renderer's pictures of the same data.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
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
// The corner bytes the scene printed for `frame`, or empty.
std::vector<uint8_t> Corner(const std::string& err, uint32_t frame) {
  const std::string tag = "[DbgPrint] draw-primitives frame " + std::to_string(frame) + " corner ";
  const size_t at = err.find(tag);
  if (at == std::string::npos) return {};
  std::istringstream in(err.substr(at + tag.size(), err.find('\n', at) - at - tag.size()));
  std::string hex;
  in >> hex;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(DrawScene, Primitives) {
  const uint32_t bits = DeviceSubPixelBits();
  ASSERT_GT(bits, 0u) << "SwiftShader did not come up in the test process";
  TempDir dir;
  const fs::path dump = dir / "dump";
  ProcessOptions o = VulkanChildOptions({{"TG_STANDIN_SCENES", "800"},
                                         {"TG_VK_FRAME_DUMP", dump.string()},
                                         {"TG_VK_FRAME_DUMP_EVERY", "1"},
                                         {"TG_VK_RES", "1280x720"},
                                         {"TG_SHADER_SPV", TG_DRAW_SPV},
                                         {"TG_VK_SYNC_PIPELINE", "1"}});
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 800 draw-primitives: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  EXPECT_EQ(CountOf(r.err, "[vk] unsupported Xenos primitive type 7"), 1u) << r.err;

  // The two drawn frames come first (the clear-only third one only lets the second one's
  // write-back land; it ends the run and need not be read back).
  const std::vector<fs::path> files = FrameDumps(dump);
  ASSERT_GE(files.size(), 2u) << r.err;
  for (uint32_t frame = 1; frame <= 2; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const Ppm p = ReadPpm(files[frame - 1]);
    ASSERT_EQ(p.width, drawscene::kWidth);
    ASSERT_EQ(p.height, drawscene::kHeight);
    const DrawRef::Image want = DrawRef::DrawScenePicture(frame, bits);
    const DrawRef::Comparison c = DrawRef::Compare(
        want, 0, 0, reinterpret_cast<const uint8_t*>(p.pixels.data()), p.width, p.height, 3);
    EXPECT_EQ(c.mismatched, 0u) << c.firstMismatches;
    // Edge pixels are few; a picture that were all edges would prove nothing.
    EXPECT_LT(c.excluded, c.compared / 200) << c.excluded << " edge pixels";
    RecordProperty("edgePixelsFrame" + std::to_string(frame), std::to_string(c.excluded));

    const std::vector<uint8_t> corner = Corner(r.err, frame);
    ASSERT_EQ(corner.size(), 4u * drawscene::kCornerSize * drawscene::kCornerSize) << r.err;
    const DrawRef::Comparison k =
        DrawRef::Compare(want, drawscene::kCornerX, drawscene::kCornerY, corner.data(),
                         drawscene::kCornerSize, drawscene::kCornerSize, 4);
    EXPECT_EQ(k.mismatched, 0u) << k.firstMismatches;
    EXPECT_EQ(k.excluded, 0u);
  }
}

// The stream counters of the reports printed after each frame: reused, new, rewritten.
struct StreamCounts {
  unsigned long long reused = 0, added = 0, rewritten = 0;
};
std::vector<StreamCounts> StreamReports(const std::string& err) {
  std::vector<StreamCounts> out;
  const std::string tag = "[vk]   stream entries: reused ";
  for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
    StreamCounts c;
    double kb = 0;
    if (std::sscanf(err.c_str() + at + tag.size(),
                    "%llu (%lf KB), new %llu (%lf KB), rewritten %llu", &c.reused, &kb, &c.added,
                    &kb, &c.rewritten) == 5)
      out.push_back(c);
  }
  return out;
}

// Scene 801: two textured quads from a 2 KiB and a 40 KiB vertex stream over five frames,
// every frame presented and the stream store's counters printed after each. The quads are
// texel for pixel: red and green of the tiled texture, blue and alpha of the checker. A third
// quad takes its blue and alpha from colours its vertex shader reads by a dependent fetch.
TEST(DrawScene, Textured) {
  const uint32_t bits = DeviceSubPixelBits();
  ASSERT_GT(bits, 0u) << "SwiftShader did not come up in the test process";
  TempDir dir;
  const fs::path dump = dir / "dump";
  ProcessOptions o = VulkanChildOptions({{"TG_STANDIN_SCENES", "801"},
                                         {"TG_VK_FRAME_DUMP", dump.string()},
                                         {"TG_VK_FRAME_DUMP_EVERY", "1"},
                                         {"TG_VK_RES", "1280x720"},
                                         {"TG_VK_STATS", "1"},
                                         {"TG_SHADER_SPV", TG_DRAW_SPV},
                                         {"TG_VK_SYNC_PIPELINE", "1"}});
  o.timeoutSeconds = 180;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 801 draw-textured-streams: passed")) << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[vk] sampler #1: mag=0 min=0 mip=0 anisoField=0 -> maxAniso 0  clamp "
                  "x=wrap y=wrap"))
      << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[vk] sampler #2: mag=1 min=1 mip=0 anisoField=0 -> maxAniso 0  clamp "
                  "x=clamp y=clamp"))
      << r.err;

  // From frame 4 on, the quads draw the texels the title's rewrite of their streams moved.
  auto quad = [](uint32_t x, uint32_t y, uint32_t frame) {
    const bool large = x >= drawtex::kSize;
    uint8_t p[4];
    drawtex::ShiftedQuadPixel(x % drawtex::kSize, y, drawtex::QuadShiftX(frame, large),
                              drawtex::QuadShiftY(frame, large), p);
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  // Frame 4's corner, resolved into guest memory: exactly the texels.
  const std::string tag = "[DbgPrint] draw-textured-streams frame 4 corner ";
  const size_t at = r.err.find(tag);
  ASSERT_NE(at, std::string::npos) << r.err;
  for (uint32_t i = 0; i < drawtex::kCornerSize * drawtex::kCornerSize; ++i) {
    const uint32_t x = i % drawtex::kCornerSize, y = i / drawtex::kCornerSize;
    const uint32_t got =
        uint32_t(std::stoul(r.err.substr(at + tag.size() + 8 * i, 8), nullptr, 16));
    EXPECT_EQ(__builtin_bswap32(got), quad(x, y, drawtex::kCornerFrame)) << x << "," << y;
  }

  // The five drawn frames: both quads, the clear colour around them.
  const std::vector<fs::path> files = FrameDumps(dump);
  ASSERT_GE(files.size(), drawtex::kFrames) << r.err;
  const uint32_t clear = DrawRef::RgbaFromArgb(drawscene::kClearColour);
  for (uint32_t frame = 1; frame <= drawtex::kFrames; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const Ppm p = ReadPpm(files[frame - 1]);
    ASSERT_EQ(p.width, drawscene::kWidth);
    uint32_t bad = 0;
    std::string first;
    for (uint32_t y = 0; y < drawtex::kSize + 8; ++y)
      for (uint32_t x = 0; x < 2 * drawtex::kSize + 8; ++x) {
        const uint32_t want =
            x < 2 * drawtex::kSize && y < drawtex::kSize ? quad(x, y, frame) : clear;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X", want & 0xFF, (want >> 8) & 0xFF,
                      (want >> 16) & 0xFF);
        if (p.At(x, y) != hex && bad++ < 4)
          first += "(" + std::to_string(x) + "," + std::to_string(y) + ") want " + hex + " got " +
                   p.At(x, y) + " ";
      }
    EXPECT_EQ(bad, 0u) << first;

    // The whole frame against the CPU renderer's, its textures sampled nearest-texel.
    ASSERT_EQ(p.height, drawscene::kHeight);
    const DrawRef::Image ref = DrawRef::DrawTexturedPicture(frame, bits);
    const DrawRef::Comparison c = DrawRef::Compare(
        ref, 0, 0, reinterpret_cast<const uint8_t*>(p.pixels.data()), p.width, p.height, 3);
    EXPECT_EQ(c.mismatched, 0u) << c.firstMismatches;
    EXPECT_LT(c.excluded, c.compared / 200) << c.excluded << " edge pixels";
    // The three quads were drawn: not one of their pixels is the clear colour's in the
    // picture.
    EXPECT_NE(ref.At(1, 1), clear);
    EXPECT_NE(ref.At(drawtex::kSize + 1, 1), clear);
    EXPECT_NE(ref.At(uint32_t(drawtex::kDepQuadX) + 1, 1), clear);
  }

  // The store, frame by frame (running totals). 1: all four streams new. 2: the first checks
  // are the probe's exact hashes: the small stream and the third quad's two are unchanged;
  // the large one's stored hash was sampled, so it counts as changed, is rewritten and (its
  // sample equal to itself) becomes proven. 3: nothing changed. 4: both edits of frame 3 are
  // seen. 5: the edit between the large stream's sampled windows is seen too, the large
  // stream being hashed exactly. The third quad's streams are never edited.
  const std::vector<StreamCounts> reports = StreamReports(r.err);
  ASSERT_GE(reports.size(), drawtex::kFrames) << r.err;
  const StreamCounts want[5] = {{0, 4, 0}, {3, 4, 1}, {7, 4, 1}, {9, 4, 3}, {12, 4, 4}};
  for (uint32_t f = 0; f < drawtex::kFrames; ++f) {
    EXPECT_EQ(reports[f].reused, want[f].reused) << "after frame " << f + 1;
    EXPECT_EQ(reports[f].added, want[f].added) << "after frame " << f + 1;
    EXPECT_EQ(reports[f].rewritten, want[f].rewritten) << "after frame " << f + 1;
  }
}

// The run the draw path is accepted by: the stand-in's own shader cache (translating what
// it lacks at first sight), pipelines built in the background, statistics every two frames.
// The scene draws its second frame again until the statistics report both expansions, however
// long the background pipelines take.
TEST(DrawScene, TheAcceptanceRunReportsItsExpansions) {
  TempDir dir;
  const fs::path cache = dir / "shader_spv";
  fs::create_directories(cache);
  for (const fs::directory_entry& e : fs::directory_iterator(TG_DRAW_SPV))
    if (e.path().filename().string()[0] != '.')
      fs::copy_file(e.path(), cache / e.path().filename());
  const fs::path seen = dir / "expansions_seen";
  ProcessOptions o = VulkanChildOptions({{"TG_STANDIN_SCENES", "800"},
                                         {"TG_VK_STATS", "2"},
                                         {"TG_SHADER_SPV", cache.string()},
                                         {"TG_VK_NO_SHADER_JIT", ""},
                                         {"TG_STANDIN_PRESENT_UNTIL", seen.string()}});
  o.touchWhenErrContains = {"draw: quad list expanded", "draw: rect fourth corner synthesised"};
  o.touchPath = seen.string();
  o.timeoutSeconds = 280;
  const ProcessResult r = RunProcess({RuntimeExe()}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
  EXPECT_EQ(CountOf(r.err, "[vk] unsupported Xenos primitive type 7 — draws skipped\n"), 1u)
      << r.err;
  for (const char* line : {"draw: quad list expanded", "draw: rect fourth corner synthesised"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

// The constant-race check at the end of recording reads the windows the draw path recorded:
// clean on an honest run, and the poison arm's altered constant is reported. Pipelines are
// built on the draw thread so every draw is recorded whatever the machine's load.
TEST(DrawScene, TheConstantRaceCheckWatchesTheRecordedWindows) {
  TempDir dir;
  const fs::path cache = dir / "shader_spv";
  fs::create_directories(cache);
  for (const fs::directory_entry& e : fs::directory_iterator(TG_DRAW_SPV))
    if (e.path().filename().string()[0] != '.')
      fs::copy_file(e.path(), cache / e.path().filename());
  for (const bool poison : {false, true}) {
    SCOPED_TRACE(poison ? "poisoned" : "honest");
    std::map<std::string, std::string> env = {
        {"TG_STANDIN_SCENES", "800"},      {"TG_VK_STATS", "2"},
        {"TG_SHADER_SPV", cache.string()}, {"TG_VK_NO_SHADER_JIT", ""},
        {"TG_VK_SYNC_PIPELINE", "1"},      {"TG_VK_CONST_RACE", "1"}};
    if (poison) env["TG_VK_CONST_RACE_POISON"] = "1";
    ProcessOptions o = VulkanChildOptions(env);
    o.timeoutSeconds = 180;
    const ProcessResult r = RunProcess({RuntimeExe()}, o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "runtime: guest entry returned (r3=0x0)")) << r.err;
    EXPECT_TRUE(Has(r.err, " draws checked over ")) << r.err;
    EXPECT_EQ(Has(r.err, "[vk] ** CONST RACE: frame "), poison) << r.err;
    EXPECT_EQ(Has(r.err, "**0 had their VERTEX window change"), !poison) << r.err;
  }
}
}  // namespace
