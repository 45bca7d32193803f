// The viewport, scissor and window-coordinate transform of a draw, bit-exact, and what the
// state cache leaves out of the second of two equal draws.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gpu/draw/draw_internal.h"
#include "runtime/gpu/draw_path.h"
#include "runtime/gpu/pm4/command_processor.h"
#include "runtime/gpu/vulkan/vk_renderer_internal.h"
#include "tests/support/cmd_recorder.h"
#include "tests/support/draw_host.h"

namespace {
// Gives the raw bits of a float, both to store floats in registers and to compare results exactly.
// Compared this way, 0 and -0 differ.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
// Packs x into the low half and y into the high half: Xy(32, 16) is 0x00100020. Nothing is masked,
// so x must stay below 65536.
uint32_t Xy(uint32_t x, uint32_t y) { return (y << 16) | x; }

// The render target is taller than the picture by 1024/720: 720 gives 1024 and 1080 gives 1536.
// The multiplication comes first so that the integer division loses nothing for these sizes. The
// shadow size equals the internal size until a test changes it.
ViewportInputs At(uint32_t w, uint32_t h) {
  ViewportInputs in;
  in.internalWidth = in.shadowWidth = w;
  in.internalHeight = in.shadowHeight = h;
  in.renderWidth = w;
  in.renderHeight = h * 1024 / 720;
  return in;
}

// Expected values in the order x, y, width, height for the viewport, then the scissor origin, its
// extent, and the position scale and offset per axis.
struct Want {
  float vp[4];
  int32_t sc[2];
  uint32_t ext[2];
  float scale[2], offset[2];
};

void ExpectBits(float got, float want, const char* what, int row) {
  EXPECT_EQ(Bits(got), Bits(want)) << what << " row " << row << ": " << got << " vs " << want;
}

TEST(ViewportState, TheTransformViewportAndScissorOfEachCase) {
  struct Row {
    std::function<void(std::vector<uint32_t>&)> regs;
    // The fallback window offset, packed like Xy; it is used when the draw's own offset register
    // is zero.
    uint32_t tile;
    ViewportInputs in;
    Want want;
  };
  // Sets scale and offset for x, then for y. At 1280x720 the width is 2 * 640 and x is 640 - 640 =
  // 0; the height is 2 * 360, entered as y = 720 and -720. At 1920x1080 all of it grows by 1.5.
  auto clip = [](std::vector<uint32_t>& r) {
    r[0x2206] = 0x3F;
    r[0x210F] = Bits(-640);
    r[0x2110] = Bits(640);
    r[0x2111] = Bits(-360);
    r[0x2112] = Bits(360);
  };
  // Rows without the clip setup give positions in pixels. A scale of 2/1280 with an offset of -1
  // takes pixel 0 to -1 and pixel 1280 to +1, and the viewport then covers the whole render
  // target.
  const Row rows[] = {
      // The absolute scales; negative height flips Y for Vulkan.
      {clip, 0, At(1280, 720), {{0, 720, 1280, -720}, {0, 0}, {1280, 1024}, {1, 1}, {0, 0}}},
      {clip, 0, At(1920, 1080), {{0, 1080, 1920, -1080}, {0, 0}, {1920, 1536}, {1, 1}, {0, 0}}},
      // Window coordinates on a 4x surface: both axes scaled twice.
      {[](std::vector<uint32_t>& r) { r[0x2000] = 2u << 16; },
       0,
       At(1280, 720),
       {{0, 0, 1280, 1024}, {0, 0}, {1280, 1024}, {4.0f / 1280, 4.0f / 1024}, {-1, -1}}},
      // A window offset of 0x7FFF0000 is y = -1.
      {[](std::vector<uint32_t>& r) { r[0x2080] = 0x7FFF0000; },
       0,
       At(1280, 720),
       {{0, 0, 1280, 1024},
        {0, 0},
        {1280, 1024},
        {2.0f / 1280, 2.0f / 1024},
        {-1, -2.0f * -1.0f / 1024 - 1}}},
      // No window offset: the tile's remembered one places the draw.
      {[](std::vector<uint32_t>&) {},
       Xy(32, 16),
       At(1280, 720),
       {{0, 0, 1280, 1024},
        {0, 0},
        {1280, 1024},
        {2.0f / 1280, 2.0f / 1024},
        {-2.0f * 32 / 1280 - 1, -2.0f * 16 / 1024 - 1}}},
      // A guest scissor scales with 64-bit truncating division.
      {[](std::vector<uint32_t>& r) {
         // The factor is 1.5 on both axes: the origin 4.5, 7.5 becomes 4, 7, and the size 7 x 4
         // becomes 10 x 6. Origin and size are scaled separately; subtracting scaled edges would
         // give a width of 15 - 4 = 11.
         r[0x2081] = Xy(3, 5);
         r[0x2082] = Xy(10, 9);
       },
       0,
       At(1920, 1080),
       {{0, 0, 1920, 1536}, {4, 7}, {10, 6}, {2.0f / 1280, 2.0f / 1024}, {-1, -1}}},
      // The bottom-right is clamped to the EDRAM.
      {[](std::vector<uint32_t>& r) { r[0x2082] = Xy(3000, 3000); },
       0,
       At(1280, 720),
       {{0, 0, 1280, 1024}, {0, 0}, {1280, 1024}, {2.0f / 1280, 2.0f / 1024}, {-1, -1}}},
      // A top-left beyond the EDRAM width keeps the full render area.
      {[](std::vector<uint32_t>& r) {
         // Clamping the right edge to 1280 would put it left of 1300 and leave a negative width,
         // so this case is handled apart from the clamping.
         r[0x2081] = Xy(1300, 0);
         r[0x2082] = Xy(1400, 100);
       },
       0,
       At(1920, 1080),
       {{0, 0, 1920, 1536}, {0, 0}, {1920, 1536}, {2.0f / 1280, 2.0f / 1024}, {-1, -1}}},
  };
  int n = 0;
  for (const Row& row : rows) {
    drawhost::Begin();
    // The switches are global and another test here turns some on, so the defaults are set again
    // for each row to keep the result independent of test order.
    DrawSw_Set(DrawSwitches{});
    std::vector<uint32_t> regs(0x8000, 0);
    row.regs(regs);
    const ViewportResult r = ComputeViewport(regs.data(), row.tile, row.in);
    ASSERT_FALSE(r.skip) << n;
    ExpectBits(r.viewport.x, row.want.vp[0], "x", n);
    ExpectBits(r.viewport.y, row.want.vp[1], "y", n);
    ExpectBits(r.viewport.width, row.want.vp[2], "width", n);
    ExpectBits(r.viewport.height, row.want.vp[3], "height", n);
    EXPECT_EQ(r.viewport.minDepth, 0.0f);
    EXPECT_EQ(r.viewport.maxDepth, 1.0f);
    EXPECT_EQ(r.scissor.x, row.want.sc[0]) << n;
    EXPECT_EQ(r.scissor.y, row.want.sc[1]) << n;
    EXPECT_EQ(r.scissor.width, row.want.ext[0]) << n;
    EXPECT_EQ(r.scissor.height, row.want.ext[1]) << n;
    ExpectBits(r.xform.posScale[0], row.want.scale[0], "scale x", n);
    ExpectBits(r.xform.posScale[1], row.want.scale[1], "scale y", n);
    ExpectBits(r.xform.posOffset[0], row.want.offset[0], "offset x", n);
    ExpectBits(r.xform.posOffset[1], row.want.offset[1], "offset y", n);
    ++n;
  }
}

TEST(ViewportState, DegenerateViewportsAndEmptyScissorsSkipWithTheirCounters) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    // Raw register values: x scale, y scale, y offset, then the scissor's top-left and
    // bottom-right corners. The x offset stays zero in all rows.
    uint32_t xs, ys, yo, tl, br;
    const char* counter;  // null: drawn
  };
  // Equal edges are empty (x from 100 to 100), and so are reversed ones (y from 100 to 50). Both
  // corners at zero mean that no scissor was set, so that row is drawn. In the last row the left
  // edge of 2000 lies beyond the EDRAM, which wins over the reversed edges.
  const Row rows[] = {
      {Bits(640), 0, 0, 0, 0, "draw: degenerate viewport"},
      {Bits(nan), Bits(360), 0, 0, 0, "draw: degenerate viewport"},
      {Bits(640), Bits(nan), 0, 0, 0, "draw: degenerate viewport"},
      {Bits(inf), Bits(360), 0, 0, 0, "draw: degenerate viewport"},
      {Bits(640), Bits(360), Bits(inf), 0, 0, "draw: degenerate viewport"},
      {Bits(640), Bits(360), 0, Xy(100, 100), Xy(100, 200), "draw: empty guest scissor"},
      {Bits(640), Bits(360), 0, Xy(100, 100), Xy(200, 50), "draw: empty guest scissor"},
      {Bits(640), Bits(360), 0, 0, 0, nullptr},
      {Bits(640), Bits(360), 0, Xy(2000, 0), Xy(10, 10), nullptr},
  };
  for (const Row& row : rows) {
    drawhost::Begin();
    DrawSw_Set(DrawSwitches{});
    std::vector<uint32_t> regs(0x8000, 0);
    regs[0x2206] = 0x3F;
    regs[0x210F] = row.xs;
    regs[0x2111] = row.ys;
    regs[0x2112] = row.yo;
    regs[0x2081] = row.tl;
    regs[0x2082] = row.br;
    const uint64_t before = row.counter ? drawhost::Counter(row.counter) : 0;
    const ViewportResult r = ComputeViewport(regs.data(), 0, At(1280, 720));
    // A skip and its counter must go together, so that a dropped draw can be traced to its cause.
    EXPECT_EQ(r.skip, row.counter != nullptr) << (row.counter ? row.counter : "drawn");
    if (row.counter) EXPECT_EQ(drawhost::Counter(row.counter), before + 1) << row.counter;
  }
}

TEST(ViewportState, TheShadowMapUsesTheShadowTargetAndTheArmsApply) {
  drawhost::Begin();
  DrawSwitches sw;
  sw.halfPixel = true;
  sw.scissor1px = true;
  DrawSw_Set(sw);
  std::vector<uint32_t> regs(0x8000, 0);
  // With this value the draw is treated as a shadow pass and takes its size from the shadow
  // fields.
  regs[0x2000] = 0x410;
  // The internal size differs from the shadow size set next, so the results show which was used.
  // It also makes the shadow tier a reduced one, which the counter reports.
  ViewportInputs in = At(1920, 1080);
  in.shadowWidth = 1280;
  in.shadowHeight = 720;
  const uint64_t before = drawhost::Counter("draw: shadow-pass draw at a reduced shadow tier");
  const ViewportResult r = ComputeViewport(regs.data(), 0, in);
  EXPECT_EQ(drawhost::Counter("draw: shadow-pass draw at a reduced shadow tier"), before + 1);
  EXPECT_EQ(r.viewport.width, 1280.0f);
  EXPECT_EQ(r.viewport.height, 1024.0f);
  EXPECT_EQ(r.scissor.width, 1u);
  EXPECT_EQ(r.scissor.height, 1u);
  EXPECT_EQ(Bits(r.xform.halfPixel[0]), Bits(-1.0f / 1280));
  // The y shift divides by the shadow height of 720, not by the viewport height of 1024.
  EXPECT_EQ(Bits(r.xform.halfPixel[1]), Bits(-1.0f / 720));
}

TEST(ViewportState, EqualDrawsRecordOnlyPushConstantsAndBinds) {
  drawhost::Begin();
  DrawSw_Set(DrawSwitches{});
  drawhost::AddShader(0x1111, drawhost::VertexShader(0, 4, 38));
  drawhost::AddShader(0x2222, drawhost::PixelShader());
  std::vector<uint32_t> regs(0x8000, 0);
  regs[0x2104] = 0xF;
  regs[0x2200] = 1;  // stencil on: its triple is recorded once too
  // The write mask is the third byte, 0xFF. The neighbouring bytes differ from it, so reading the
  // wrong one would fail the check below.
  regs[0x210D] = 0x00FF7F01;
  regs[0x4800] = 0x00100000 | 3;
  regs[0x4801] = 256 | 2;
  Pm4Draw draw;
  draw.prim = 4;
  draw.indexCount = 3;
  const Pm4ShaderBinding vs{0, 64, 0x1111}, ps{0, 64, 0x2222};
  DoDraw(drawhost::Memory(), draw, regs.data(), &vs, &ps);
  EXPECT_EQ(CmdRecorder_Named("vkCmdSetStencilReference").size(), 1u);
  EXPECT_EQ(CmdRecorder_Named("vkCmdSetStencilWriteMask")[0].args[1], 0xFFu);
  // Empties only the recording. The renderer still remembers what it has bound, and that is what
  // lets the next draw leave state out.
  CmdRecorder_Clear();
  DoDraw(drawhost::Memory(), draw, regs.data(), &vs, &ps);
  for (const RecordedCmd& c : CmdRecorder_Calls())
    EXPECT_TRUE(c.name == "vkCmdPushConstants" || c.name == "vkCmdBindVertexBuffers" ||
                c.name == "vkCmdBindIndexBuffer" || c.name == "vkCmdDraw")
        << c.Text();
  ASSERT_EQ(CmdRecorder_Named("vkCmdPushConstants").size(), 1u);
  EXPECT_EQ(CmdRecorder_Named("vkCmdDraw").size(), 1u);
  const RecordedCmd push = CmdRecorder_Named("vkCmdPushConstants")[0];
  ASSERT_EQ(push.bytes.size(), 32u);
  uint32_t index;
  // The draw's index within the frame sits at byte 24 of the 32 pushed bytes. It changes with each
  // draw, so push constants are recorded even when everything else is equal.
  std::memcpy(&index, push.bytes.data() + 24, 4);
  EXPECT_EQ(index, 1u) << "the second draw of the frame";

  // A new frame clears the renderer's bound state: everything is recorded again.
  R->bound = BoundState{};
  // The pipeline, descriptor sets and stencil reference must each come back exactly once after the
  // reset.
  CmdRecorder_Clear();
  DoDraw(drawhost::Memory(), draw, regs.data(), &vs, &ps);
  EXPECT_EQ(CmdRecorder_Named("vkCmdBindPipeline").size(), 1u);
  EXPECT_EQ(CmdRecorder_Named("vkCmdBindDescriptorSets").size(), 1u);
  EXPECT_EQ(CmdRecorder_Named("vkCmdSetStencilReference").size(), 1u);
}
}  // namespace
