// Presenting: the swapchain's choices over fake surface capabilities, the letterbox, and the
// present-frames scene through a real swapchain under Xvfb on SwiftShader, with its dumps
// and a device lost at a present.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/ppm.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_env.h"
#include "tests/support/xvfb.h"

namespace {
// Builds a fake surface, so ChooseSwapchain can be tested without a device. One value serves as
// both current width and height: Vulkan uses 0xFFFFFFFF there for a surface that leaves the size
// to the swapchain, and 0 is the case where nothing can be made.
VkSurfaceCapabilitiesKHR Caps(uint32_t cur, uint32_t minCount, uint32_t maxCount,
                              VkImageUsageFlags usage) {
  VkSurfaceCapabilitiesKHR c{};
  c.currentExtent = {cur, cur};
  c.minImageExtent = {1, 1};
  c.maxImageExtent = {3840, 2160};
  c.minImageCount = minCount;
  // In Vulkan a maximum of 0 means no upper limit, which the {6, 0, 7} row below relies on.
  c.maxImageCount = maxCount;
  c.supportedUsageFlags = usage;
  return c;
}

// The 16-bit format stands first on purpose: picking B8G8R8A8 then proves a search through the
// list, and a list cut down to entry 0 tests the fallback.
const std::vector<VkSurfaceFormatKHR> kFormats = {
    {VK_FORMAT_R5G6B5_UNORM_PACK16, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
const std::vector<VkPresentModeKHR> kFifoOnly = {VK_PRESENT_MODE_FIFO_KHR};
const std::vector<VkPresentModeKHR> kBoth = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
constexpr VkImageUsageFlags kAll = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

// The last four arguments of ChooseSwapchain are the wanted width and height, the vsync or FIFO
// choice, and whether a dump is requested. Each block below varies one of these or one surface
// property.
TEST(SwapchainChoice, ExtentFormatModeCountAndUsage) {
  // The surface lets the swapchain choose: the wanted size clamped to the maximum.
  SwapchainChoice c =
      ChooseSwapchain(Caps(0xFFFFFFFFu, 2, 8, kAll), kFormats, kBoth, 4000, 3000, false, false);
  ASSERT_TRUE(c.ok);
  // Each axis is clamped on its own: 4000 x 3000 becomes 3840 x 2160, without keeping the wanted
  // aspect.
  EXPECT_EQ(c.width, 3840u);
  EXPECT_EQ(c.height, 2160u);
  EXPECT_EQ(c.format.format, VK_FORMAT_B8G8R8A8_UNORM) << "an 8-bit UNORM format wins";
  EXPECT_EQ(c.mode, VK_PRESENT_MODE_MAILBOX_KHR);
  // MAILBOX needs a third image, so that one can be drawn while another is shown and a third
  // waits. The check is a lower bound, not an exact count.
  EXPECT_GE(c.imageCount, 3u);
  EXPECT_NE(c.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 0u) << "the panel reads the images";
  // FIFO only: max(2, min + 1) images even with vsync off.
  struct Count {
    // The count is also capped by the surface maximum. With 4..4, max(2, 4 + 1) = 5 is cut to 4;
    // with 6..0 there is no cap and 7 stands; with 1..8 the floor of 2 and min + 1 agree.
    uint32_t min, max, want;
  } counts[] = {{1, 8, 2}, {2, 8, 3}, {4, 8, 5}, {4, 4, 4}, {6, 0, 7}};
  for (const Count& k : counts) {
    c = ChooseSwapchain(Caps(800, k.min, k.max, kAll), kFormats, kFifoOnly, 1, 1, false, false);
    EXPECT_EQ(c.mode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(c.imageCount, k.want) << k.min << ".." << k.max;
    // The wanted size was 1 x 1 here, so 800 can only have come from the surface's current extent.
    EXPECT_EQ(c.width, 800u) << "the current extent holds";
  }
  // Vsync (or the FIFO switch) takes FIFO over an offered MAILBOX.
  c = ChooseSwapchain(Caps(800, 2, 8, kAll), kFormats, kBoth, 1, 1, true, false);
  EXPECT_EQ(c.mode, VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(c.imageCount, 3u);
  // The dump needs a transfer source; a surface without one refuses it.
  c = ChooseSwapchain(Caps(800, 2, 8, kAll), kFormats, kBoth, 1, 1, false, true);
  EXPECT_NE(c.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 0u);
  EXPECT_FALSE(c.dumpRefused);
  c = ChooseSwapchain(Caps(800, 2, 8, kAll & ~VK_IMAGE_USAGE_TRANSFER_SRC_BIT), kFormats, kBoth, 1,
                      1, false, true);
  // Refusing the dump must not cost the swapchain: the choice stays usable, the missing usage bit
  // is left out, and dumpRefused tells the caller that no dump will come.
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 0u);
  EXPECT_TRUE(c.dumpRefused);
  // Nothing to make: a zero extent, or no formats.
  EXPECT_FALSE(ChooseSwapchain(Caps(0, 2, 8, kAll), kFormats, kBoth, 1, 1, false, false).ok);
  // The braces pass an empty format list; there is no entry to fall back to, so the choice fails
  // rather than index into nothing.
  EXPECT_FALSE(ChooseSwapchain(Caps(800, 2, 8, kAll), {}, kBoth, 1, 1, false, false).ok);
  // Neither 8-bit UNORM format offered: the first entry.
  c = ChooseSwapchain(Caps(800, 2, 8, kAll), {kFormats[0]}, kBoth, 1, 1, false, false);
  EXPECT_EQ(c.format.format, VK_FORMAT_R5G6B5_UNORM_PACK16);
}

TEST(SwapchainChoice, PanelCompositeBlendsOverLastFramesPixels) {
  // Three pixels of one colour at alpha 0, 128 and 255: fully transparent, mixed and fully opaque.
  const uint8_t panel[12] = {200, 100, 50, 0, 200, 100, 50, 128, 200, 100, 50, 255};
  // The alpha of 99 is a marker: it must not reach the output, whose alpha is 255 in every case.
  const uint8_t under[12] = {10, 20, 30, 99, 10, 20, 30, 99, 10, 20, 30, 99};
  uint8_t out[12];
  CompositePanel(panel, under, out, 3);
  // The division truncates. For the middle pixel, red is (25600 + 1270) / 255 = 105, green is
  // 15340 / 255 = 60 and blue is 10210 / 255 = 40.
  const uint8_t want[12] = {10,
                            20,
                            30,
                            255,
                            (200 * 128 + 10 * 127) / 255,
                            (100 * 128 + 20 * 127) / 255,
                            (50 * 128 + 30 * 127) / 255,
                            255,
                            200,
                            100,
                            50,
                            255};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], want[i]) << i;
  // Without valid under-pixels the panel composites over itself: its colour, opaque.
  CompositePanel(panel, nullptr, out, 3);
  // Blending a colour with itself gives c * a + c * (255 - a) = 255 * c, which divides back to c
  // exactly, so the result does not depend on alpha.
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(out[p * 4 + 0], 200) << p;
    EXPECT_EQ(out[p * 4 + 1], 100) << p;
    EXPECT_EQ(out[p * 4 + 2], 50) << p;
    EXPECT_EQ(out[p * 4 + 3], 255) << p;
  }
}

// The one-blend-per-channel composite the vector paths replace, kept as their reference.
void CompositeReference(const uint8_t* panel, const uint8_t* under, uint8_t* out, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* c = panel + i * 4;
    // Null under-pixels fall back to the panel's own pixel, the same rule that CompositePanel
    // follows.
    const uint8_t* u = under ? under + i * 4 : c;
    const uint32_t a = c[3];
    // The sum is at most 255 * 255 = 65025, so it fits easily in 32 bits and the quotient fits in
    // a byte. The integer division rounds down, and the vector paths must reproduce that rounding
    // exactly.
    for (int k = 0; k < 3; ++k) out[i * 4 + k] = uint8_t((c[k] * a + u[k] * (255 - a)) / 255);
    out[i * 4 + 3] = 255;
  }
}

TEST(SwapchainChoice, PanelCompositeMatchesThePerChannelBlendForEveryAlphaAndColour) {
  // Every alpha against every panel colour, under-pixels from 0 to 255, and an odd count so
  // the tail after the last whole vector runs too.
  const size_t n = 256 * 256 + 7;
  std::vector<uint8_t> panel(n * 4), under(n * 4), got(n * 4), want(n * 4);
  for (size_t i = 0; i < n; ++i) {
    // The high byte of the index is the alpha and the low byte the colour, so the first 65536
    // pixels cover each pair once: i = 32968 gives alpha 128 and colour 200. The 7 extra pixels
    // wrap round to alpha 0.
    const uint8_t a = uint8_t(i >> 8), c = uint8_t(i);
    panel[i * 4 + 0] = c;
    panel[i * 4 + 1] = uint8_t(255 - c);
    // Multiplying by an odd number modulo 256 is a permutation, so blue also takes each of its 256
    // values at every alpha, in a different order from red and green.
    panel[i * 4 + 2] = uint8_t(c * 7 + 3);
    panel[i * 4 + 3] = a;
    under[i * 4 + 0] = uint8_t(255 - c);
    under[i * 4 + 1] = uint8_t(c * 13 + a);
    // Neighbouring pixels alternate between the two extremes, which would show one pixel's value
    // leaking into the next inside a vector.
    under[i * 4 + 2] = i % 2 ? 255 : 0;
    // The under-pixels' alpha varies so that any use of it in the blend would change the result.
    under[i * 4 + 3] = uint8_t(i * 5);
  }
  // The casts give both list elements one type, since a pointer and a bare nullptr cannot form the
  // same initializer list.
  for (const uint8_t* u :
       {static_cast<const uint8_t*>(under.data()), static_cast<const uint8_t*>(nullptr)}) {
    // The counts of 1 and 9 exercise short runs, where little or nothing fills a whole vector.
    for (size_t count : {n, size_t(1), size_t(9)}) {
      // Both buffers start with the same filler and are compared at full length, so a write past
      // count pixels shows up as a mismatch as well as a wrong blend.
      std::fill(got.begin(), got.end(), 0x5A);
      std::fill(want.begin(), want.end(), 0x5A);
      CompositePanel(panel.data(), u, got.data(), count);
      CompositeReference(panel.data(), u, want.data(), count);
      ASSERT_EQ(got, want) << (u ? "over under-pixels" : "over itself") << ", " << count;
      // Refilled so that the correct pixels CompositePanel just left cannot make the SSE2 path
      // pass.
      std::fill(got.begin(), got.end(), 0x5A);
      // The null case is spelled out here by passing the panel as its own under-pixels, which must
      // match the reference's null rule.
      CompositePanelSse2(panel.data(), u ? u : panel.data(), got.data(), count);
      ASSERT_EQ(got, want) << "baseline path " << (u ? "over under-pixels" : "over itself") << ", "
                           << count;
    }
  }
}

TEST(SwapchainChoice, LetterboxKeepsTheAspectUnlessStretched) {
  // The first pair is the picture, the second the surface. 1280x720 in 1920x1200 fills the width,
  // is 1080 high and leaves (1200 - 1080) / 2 = 60 above. In 1000x400 the height limits: 400 *
  // 1280 / 720 = 711, and (1000 - 711) / 2 = 144. The clear flag is set just where bars remain. A
  // picture with a zero side fills the surface instead of dividing by zero.
  struct Case {
    uint32_t pw, ph, sw, sh;
    bool stretch;
    Placement want;
  } cases[] = {
      {1280, 720, 1920, 1080, false, {0, 0, 1920, 1080, false}},
      {1280, 720, 1920, 1200, false, {0, 60, 1920, 1080, true}},
      {1280, 720, 1920, 1200, true, {0, 0, 1920, 1200, false}},
      {1280, 720, 960, 600, false, {0, 30, 960, 540, true}},
      {1280, 720, 1000, 400, false, {144, 0, 711, 400, true}},
      {0, 720, 960, 600, false, {0, 0, 960, 600, false}},
  };
  for (const Case& c : cases) {
    const Placement p = PlacePresent(c.pw, c.ph, c.sw, c.sh, c.stretch);
    EXPECT_EQ(p.x, c.want.x) << c.pw << "x" << c.ph << " in " << c.sw << "x" << c.sh;
    EXPECT_EQ(p.y, c.want.y) << c.pw << "x" << c.ph << " in " << c.sw << "x" << c.sh;
    EXPECT_EQ(p.width, c.want.width) << c.pw << "x" << c.ph << " in " << c.sw << "x" << c.sh;
    EXPECT_EQ(p.height, c.want.height) << c.pw << "x" << c.ph << " in " << c.sw << "x" << c.sh;
    EXPECT_EQ(p.clear, c.want.clear) << c.pw << "x" << c.ph << " in " << c.sw << "x" << c.sh;
  }
}

// Adds the defaults shared by the window tests. emplace leaves an existing key alone, so whatever
// a test passes in wins, such as scene 783 over 782. The defaults give a 16:9 picture in a 16:10
// window, which forces a letterbox.
std::map<std::string, std::string> WindowEnv(std::map<std::string, std::string> env) {
  env.emplace("TG_STANDIN_SCENES", "782");
  env.emplace("TG_WINDOW_SIZE", "960x600");
  env.emplace("TG_VK_RES", "1280x720");
  return VulkanChildOptions(env).env;
}

TEST(RendererPresent, PresentFramesThroughTheSwapchainWithTheirDumps) {
  REQUIRE_TOOL("xvfb-run");
  TempDir dir;
  ProcessResult r =
      UnderXvfb({RuntimeExe()}, WindowEnv({{"TG_VK_SYNC_VALIDATION", "1"},
                                           {"TG_VK_SWAPCHAIN_DUMP", dir.path().string()},
                                           {"TG_VK_SWAPCHAIN_DUMP_EVERY", "1"}}));
  // Fatal, because the log and dumps checked below mean little if the run itself failed.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line :
       {"[vk] swapchain 960x600, 3 images, format 44, present mode MAILBOX",
        "[vk] TG_VK_SWAPCHAIN_DUMP: every 1-th SWAPCHAIN IMAGE -> ",
        "[standin] scene 782 present-frames: passed", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // The picture is 960 x 540 at y = 30, so a window point maps back by x * 4 / 3 and (y - 30) * 4
  // / 3: (120, 150) reads picture point (160, 160).
  const Ppm p = ReadPpm((dir / "swap_000003.ppm").string());
  ASSERT_EQ(p.width, 960u) << r.err;
  ASSERT_EQ(p.height, 600u);
  // Rows 29 and 570 are the bar rows touching the picture, so an offset wrong by one row is caught
  // as well as a missing clear.
  for (uint32_t y : {0u, 29u, 570u, 599u})
    for (uint32_t x : {0u, 480u, 959u}) EXPECT_EQ(p.At(x, y), "000000") << x << "," << y;
  EXPECT_EQ(p.At(120, 150), "30C030");
  EXPECT_EQ(p.At(360, 150), "C03030");
  EXPECT_EQ(p.At(700, 400), "204060");
  // Maps back to about (5, 5), inside the small surface at the picture's corner.
  EXPECT_EQ(p.At(4, 34), "3030FF") << "frame 3's 16 x 16 surface";
  // The colour differs between frames 3 and 8, which shows that each dump holds its own frame and
  // not a stale image.
  EXPECT_EQ(ReadPpm((dir / "swap_000008.ppm").string()).At(4, 34), "8080FF");
}

TEST(RendererPresent, VsyncOrTheFifoSwitchPresentsInFifo) {
  REQUIRE_TOOL("xvfb-run");
  // Only the switch is added, so the change from MAILBOX with 3 images to FIFO with 2 comes from
  // it. Two images fit max(2, min + 1) for a minimum of 1.
  ProcessResult r = UnderXvfb({RuntimeExe()}, WindowEnv({{"TG_VK_SWAPCHAIN_FIFO", "1"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err,
                  "[vk] swapchain 960x600, 2 images, format 44, present mode FIFO — THE "
                  "DISPLAY IS PACING US"))
      << r.err;
  EXPECT_TRUE(Has(r.err, " (TG_VK_SWAPCHAIN_FIFO=1)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[standin] scene 782 present-frames: passed")) << r.err;
}

// The CPU model of the gamma pass: each channel's level indexes the table, the channel's
// field out of 1023 is the output, stored as 8-bit UNORM.
std::string GammaModel(uint32_t rgb) {
  // A table entry packs three 10-bit fields: red constantly at full, green rising with the level,
  // blue falling. Level 128 gives 1023, 513 and 509, the same numbers the log line in the test
  // below must show.
  auto entry = [](uint32_t j) {
    return (1023u << 20) | ((j * 1023 / 255) << 10) | ((255 - j) * 1023 / 255);
  };
  const uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  // Each channel looks up its own entry and keeps only its own field, so three different entries
  // can feed one pixel.
  const uint32_t fields[3] = {(entry(r) >> 20) & 1023, (entry(g) >> 10) & 1023, entry(b) & 1023};
  char hex[8];
  // Adding 0.5 before the cast rounds to nearest. For 0x204060 the fields are 1023, 256 and 637,
  // which become 255, 64 and 159, or FF409F.
  std::snprintf(hex, sizeof hex, "%02X%02X%02X", unsigned(fields[0] * 255.0 / 1023 + 0.5),
                unsigned(fields[1] * 255.0 / 1023 + 0.5), unsigned(fields[2] * 255.0 / 1023 + 0.5));
  return hex;
}

TEST(RendererPresent, TheGammaRampDrawsThePictureThroughTheTitlesTable) {
  REQUIRE_TOOL("xvfb-run");
  TempDir dir;
  // The window matches the picture size, so there is no letterbox and the probe coordinates below
  // are picture coordinates.
  std::map<std::string, std::string> env = WindowEnv({{"TG_STANDIN_SCENES", "783"},
                                                      {"TG_WINDOW_SIZE", "1280x720"},
                                                      {"TG_VK_GAMMA_RAMP", "1"},
                                                      {"TG_VK_SYNC_VALIDATION", "1"},
                                                      {"TG_VK_SWAPCHAIN_DUMP", dir.path().string()},
                                                      {"TG_VK_SWAPCHAIN_DUMP_EVERY", "1"}});
  ProcessResult r = UnderXvfb({RuntimeExe()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  for (const char* line :
       {"[vk] gamma ramp: NON-identity table loaded (version ",
        "[128]=1023/513/509 [255]=1023/1023/0 of 1023 (identity would be 0 128 257 513 1023)\n",
        "[standin] scene 783 gamma-ramp: passed", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  const Ppm p = ReadPpm((dir / "swap_000002.ppm").string());
  ASSERT_EQ(p.width, 1280u) << r.err;
  EXPECT_EQ(p.At(900, 600), "FF409F") << "the background";
  // Ties the model to a literal before the probes use it, so that the renderer and the model
  // cannot agree on a wrong colour unnoticed.
  EXPECT_EQ(GammaModel(0x204060), "FF409F");
  struct Probe {
    // The last probe shows the inverted blue clearly: 2020FF comes out as FF2000.
    uint32_t x, y, rgb;
  } probes[] = {{900, 600, 0x204060}, {500, 100, 0xC03030}, {100, 100, 0x30C030}, {4, 4, 0x2020FF}};
  for (const Probe& q : probes) EXPECT_EQ(p.At(q.x, q.y), GammaModel(q.rgb)) << q.x << "," << q.y;
}

TEST(RendererPresent, WithoutATableTheGammaArmPresentsAsResolved) {
  REQUIRE_TOOL("xvfb-run");
  TempDir dir;
  ProcessResult r =
      UnderXvfb({RuntimeExe()}, WindowEnv({{"TG_WINDOW_SIZE", "1280x720"},
                                           {"TG_VK_GAMMA_RAMP", "1"},
                                           {"TG_VK_SWAPCHAIN_DUMP", dir.path().string()},
                                           {"TG_VK_SWAPCHAIN_DUMP_EVERY", "1"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // No table line; the final report's counters say why the pass never ran.
  EXPECT_FALSE(Has(r.err, "[vk] gamma ramp: ")) << r.err;
  // Checked beside the counter line so that a report claiming both outcomes fails.
  EXPECT_FALSE(Has(r.err, "gamma ramp: applied at present")) << r.err;
  EXPECT_TRUE(Has(r.err, "[vk]   gamma ramp: no DC_LUT table loaded yet, presented as resolved"))
      << r.err;
  const Ppm p = ReadPpm((dir / "swap_000002.ppm").string());
  ASSERT_EQ(p.width, 1280u) << r.err;
  // The same point reads FF409F when the table is applied; the unchanged 204060 proves the ramp
  // left the picture alone.
  EXPECT_EQ(p.At(900, 600), "204060");
  EXPECT_EQ(p.At(100, 100), "30C030");
}

// A 64 x 32 panel of (200, 100, 50) at alpha 128 over a 204060 picture: the first frame of
// each slot has no under-pixels yet and shows the panel opaque; from the third frame (two
// slots) the composite uses the pixels the slot read back two frames earlier.
TEST(RendererPresent, TheDebugPanelCompositesOverPixelsItsSlotReadBack) {
  REQUIRE_TOOL("xvfb-run");
  TempDir dir;
  // Built without WindowEnv, because the program run here is the hook executable in its panel mode
  // and needs no scene number.
  std::map<std::string, std::string> env =
      VulkanChildOptions({{"TG_WINDOW_SIZE", "1280x720"},
                          {"TG_VK_RES", "1280x720"},
                          {"TG_VK_SYNC_VALIDATION", "1"},
                          {"TG_VK_SWAPCHAIN_DUMP", dir.path().string()},
                          {"TG_VK_SWAPCHAIN_DUMP_EVERY", "1"}})
          .env;
  ProcessResult r = UnderXvfb({VkHookExe(), "panel"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  // The hook program's own lines go to standard output, unlike the runtime's log, which the other
  // tests read from standard error.
  EXPECT_TRUE(Has(r.out, "panel 64x32 swapchain=1\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "rebuilds 1 -> 2 presented=7 dropped=0\n"))
      << "a rebuild request rebuilds once\n"
      << r.out;
  // C86432 is the panel colour itself. The blend over 204060 gives (200 * 128 + 32 * 127) / 255 =
  // 116, then 82 and 72, which is 745248. That value also shows the read-back holds the picture
  // without the panel: blending over an earlier composite would leave C86432.
  const struct {
    const char* file;
    const char* inside;
  } frames[] = {{"swap_000001.ppm", "C86432"},
                {"swap_000002.ppm", "C86432"},
                {"swap_000003.ppm", "745248"},
                {"swap_000004.ppm", "745248"}};
  for (const auto& f : frames) {
    const Ppm p = ReadPpm((dir / f.file).string());
    ASSERT_EQ(p.width, 1280u) << f.file << r.err;
    EXPECT_EQ(p.At(10, 10), f.inside) << f.file;
    // (63, 31) is the panel's last pixel and (64, 32) the first one diagonally past it, so the
    // pair pins the panel's size.
    EXPECT_EQ(p.At(63, 31), f.inside) << f.file;
    EXPECT_EQ(p.At(64, 32), "204060") << f.file << ": outside the panel";
  }
}

TEST(RendererPresent, ADeviceLostAtAPresentShowsTheFailureAndTheTitleRunsOn) {
  REQUIRE_TOOL("xvfb-run");
  std::map<std::string, std::string> env = FaultLayerEnv({{"TG_FAULT_LOST_AT_PRESENT", "2"}});
  // Assigned with an index rather than emplace, so it replaces any value FaultLayerEnv may have
  // set.
  env["TG_NO_RENDERER_DIALOG"] = "";  // the dialog line is what this checks
  ProcessResult r = UnderXvfb({RuntimeExe()}, WindowEnv(env));
  // A lost device must not end the process: the title still has to finish its scene and return
  // normally.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"[vk] DEVICE LOST in vkQueuePresentKHR at frame 2 — the renderer is OFF",
        "[host] renderer failure: opening the failure box: the GPU device was lost in "
        "vkQueuePresentKHR at frame 2",
        "[standin] scene 782 present-frames: passed", "runtime: guest entry returned (r3=0x0)"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
  // The first and last match being at the same place means a single report, though the title goes
  // on presenting after the loss. The loop above has already shown that the line exists.
  EXPECT_EQ(r.err.find("[vk] DEVICE LOST"), r.err.rfind("[vk] DEVICE LOST")) << "one line";
}

// A window resized while the title presents: the swapchain is rebuilt at the new drawable
// and the frames after it are presented at that size, letterboxed again. The script resizes
// the window once the first swapchain presents, and the scene goes on presenting until a
// picture after the rebuild is dumped.
TEST(RendererPresent, AResizedWindowRebuildsTheSwapchainAndPresentsOn) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  // Two directories, because the script counts the entries of the dump directory: the done file
  // placed there would be counted as a picture.
  TempDir dir, hold;
  // The SH delimiter is needed because the script contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The waits must stay in this order: resizing before
  // the first swapchain is logged would leave no rebuild to observe, and counting dumps before the
  // second one could accept a picture of the old size.
  const std::string script = std::string(kShFocusWindow) + R"SH(
exe="$1"; dumps="$2"; done="$3"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
count() { ls "$dumps" | wc -l; }
more() { [ "$(count)" -gt "$1" ]; }
wait_until "the first swapchain" in_log "^\[vk\] swapchain 960x600, "
wait_until "a visible window titled Pale Harbor" window_found
xdotool windowsize "$wid" 800 500 || script_fail "the resize failed"
wait_until "the rebuilt swapchain" in_log "^\[vk\] swapchain 800x500, "
# Dumps are written on the frame they show: the next one is a picture after the rebuild.
n=$(count)
wait_until "a picture after the rebuild" more "$n"
touch "$done"
end_script
)SH";
  // The sh after the script text becomes $0, so the executable, the dump directory and the done
  // file arrive as $1 to $3. The scene runs until that file appears, so only every 40th image is
  // dumped.
  ProcessResult r = UnderXvfb(
      {"sh", "-c", script, "sh", RuntimeExe(), dir.path().string(), (hold / "done").string()},
      WindowEnv({{"TG_STANDIN_SCENES", "785"},
                 {"TG_STANDIN_PRESENT_UNTIL", (hold / "done").string()},
                 {"TG_VK_SYNC_VALIDATION", "1"},
                 {"TG_VK_SWAPCHAIN_DUMP", dir.path().string()},
                 {"TG_VK_SWAPCHAIN_DUMP_EVERY", "40"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  const size_t first = r.err.find("[vk] swapchain 960x600, ");
  const size_t rebuilt =
      r.err.find("[vk] window drawable is now 800x500, swapchain was 960x600 — rebuilding");
  const size_t second = r.err.find("[vk] swapchain 800x500, ");
  ASSERT_NE(first, std::string::npos) << r.err;
  ASSERT_NE(rebuilt, std::string::npos) << r.err;
  ASSERT_NE(second, std::string::npos) << r.err;
  // The offsets in the log stand for time: first swapchain, then the notice of the new size, then
  // the second swapchain.
  EXPECT_LT(first, rebuilt);
  EXPECT_LT(rebuilt, second);
  EXPECT_TRUE(Has(r.err, "[standin] scene 785 present-paced: passed")) << r.err;
  // The last dump comes after the rebuild: 800x500, the picture 800x450 at y = 25.
  std::string last;
  // Directory order is unspecified, so the greatest name is kept. The frame numbers are
  // zero-padded, which makes string order match frame order.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().extension() == ".ppm" && e.path().filename().string() > last)
      last = e.path().filename().string();
  ASSERT_FALSE(last.empty()) << r.err;
  const Ppm p = ReadPpm((dir / last).string());
  ASSERT_EQ(p.width, 800u) << last << "\n" << r.err;
  ASSERT_EQ(p.height, 500u) << last;
  // Rows 24 and 475 are the bar rows next to the picture, which covers rows 25 to 474.
  for (uint32_t y : {0u, 24u, 475u, 499u}) EXPECT_EQ(p.At(400, y), "000000") << last << " y " << y;
  // Window points map back by x * 1.6 and (y - 25) * 1.6, so (583, 358) is about (933, 533) in the
  // picture, well inside the background.
  EXPECT_EQ(p.At(583, 358), "204060") << last;
  EXPECT_EQ(p.At(100, 88), "30C030") << last;
  EXPECT_EQ(p.At(300, 88), "C03030") << last;
}

// F9 pressed in the window while the title presents, then the window closed well before
// the report's 15 s of log: the read-back F9 arms delivers the presented frame into the
// report's screenshot, and the report is written on the way out rather than lost.
TEST(RendererPresent, F9PutsThePresentedFrameIntoTheBugReport) {
  REQUIRE_TOOL("xvfb-run");
  REQUIRE_TOOL("xdotool");
  TempDir dir;
  // The script waits on log lines instead of sleeping. A close sent before the capture line could
  // end the run with no frame to put in the report. A failed close is only echoed here; the window
  // closed line checked below is what catches it.
  const std::string script = std::string(kShFocusWindow) + R"(
exe="$1"; drv="$2"
log=$(mktemp)
"$exe" 2>"$log" &
pid=$!
# F9 only once frames are presented, held until the capture is armed, and the close only once
# the frame is in it: a slow build (a sanitizer) takes seconds to bring the renderer up.
wait_until "a presented frame" in_log "^\[vk\] swapchain [0-9]"
focus_window
hold_key_until F9 "the capture armed" "F9 pressed: capturing 1 frame"
wait_until "the frame in the capture" in_log "\[bugreport\] F9: all 1 frame captured"
"$drv" close "Pale Harbor" || echo "[script] close failed" >&2
end_script
)";
  // The scene presents until the window closes: the file it would stop at never comes.
  TempDir hold;
  // The runtime arrives as $1 and the window driver as $2. No swapchain dump is requested, so the
  // picture can come only from the report.
  ProcessResult r = UnderXvfb({"sh", "-c", script, "sh", RuntimeExe(), TG_WINDOW_DRIVER},
                              WindowEnv({{"TG_STANDIN_SCENES", "785"},
                                         {"TG_STANDIN_PRESENT_UNTIL", (hold / "never").string()},
                                         {"TG_BUG_REPORT_DIR", dir.path().string()},
                                         {"TG_VK_SYNC_VALIDATION", "1"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FirstValidationError(r), "") << r.out;
  EXPECT_TRUE(Has(r.err, "[bugreport] F9 pressed: capturing 1 frame")) << r.err;
  EXPECT_TRUE(Has(r.err, "[host] window closed — closing the window and exiting.\n")) << r.err;
  ASSERT_TRUE(Has(r.err, "[bugreport] F9: wrote " + dir.path().string() + "/")) << r.err;
  std::filesystem::path shot;
  // The report's own directory name is not known in advance, so each entry is searched for a
  // screenshot.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (std::filesystem::exists(e.path() / "screenshot.png")) shot = e.path() / "screenshot.png";
  ASSERT_FALSE(shot.empty()) << r.err;
  int w = 0, h = 0, n = 0;
  // The final 3 asks for RGB output whatever the file stores, while n receives the file's own
  // channel count. The buffer size below therefore uses 3 and not n.
  stbi_uc* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << shot;
  // The pixels are copied before stb's buffer is freed. Casting the width first makes the product
  // a size_t, so it cannot overflow an int.
  std::vector<uint8_t> rgb(px, px + size_t(w) * h * 3);
  stbi_image_free(px);
  ASSERT_GT(w, 0);
  // Reads from the copied buffer without a bounds check, so callers must pass coordinates below w
  // and h.
  auto at = [&](int x, int y) {
    const uint8_t* q = &rgb[(size_t(y) * w + x) * 3];
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", q[0], q[1], q[2]);
    return std::string(hex);
  };
  // The frame as the title drew it at 1280x720, in the report's own size.
  EXPECT_EQ(at(900 * w / 1280, 600 * h / 720), "204060") << w << "x" << h;
  // Multiplying before dividing keeps the integer scaling meaningful: at a width of 640, 500 * 640
  // / 1280 is 250, while 500 / 1280 first would give 0.
  EXPECT_EQ(at(500 * w / 1280, 100 * h / 720), "C03030") << w << "x" << h;
  EXPECT_EQ(at(100 * w / 1280, 100 * h / 720), "30C030") << w << "x" << h;
}
}  // namespace
