// One guest draw through DoDraw on a renderer without a device: the recorded command sequence,
// the skip table, the pipeline key's rules and the frame's fingerprint.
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
// Sends guest draws through DoDraw with the Vulkan calls recorded, then checks the recorded text,
// the named counters and the frame state held in R. Rig prepares a triangle that draws
// successfully, and a test changes registers or draw fields before calling Run, so the outcome can
// be tied to that change. The pipeline key tests call BuildPipelineKey directly and record
// nothing. Counters outlive a Rig and are therefore compared with an earlier reading.
constexpr uint64_t kVs = 0x1111, kPs = 0x2222;
using drawhost::kStreamAt;
constexpr uint32_t kIndicesAt = 0xA0200000u;

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float Float(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
using drawhost::PutBe32;

// The common triangle draw (see drawhost::SetUpTriangleDraw), in window coordinates.
struct Rig {
  // A default member initialiser cannot use parentheses, and braces around 0x8000 and 0 would make
  // a vector of two elements, hence this longer form.
  std::vector<uint32_t> regs = std::vector<uint32_t>(0x8000, 0);
  Pm4Draw draw;
  Pm4ShaderBinding vs{0, 64, kVs}, ps{0, 64, kPs};
  // Resets the host and the draw switches before filling in the draw, so a test that wants other
  // switches must set them after building its Rig.
  Rig() {
    drawhost::Begin();
    DrawSw_Set(DrawSwitches{});
    drawhost::SetUpTriangleDraw(regs.data(), draw, kVs, kPs);
    drawhost::FillTriangleStream();
  }
  // Hands over pointers to the members, so changes made between two calls take effect in the
  // second, which continues the same frame.
  void Run() { DoDraw(drawhost::Memory(), draw, regs.data(), &vs, &ps); }
};

// Adds both draw commands, because quads and rectangles become indexed draws even when the guest
// draw has no index buffer.
size_t DrawCalls() {
  return CmdRecorder_Named("vkCmdDraw").size() + CmdRecorder_Named("vkCmdDrawIndexed").size();
}

TEST(DrawSpine, ABaselineDrawRecordsStateThenOneDraw) {
  Rig rig;
  rig.Run();
  const std::vector<std::string> texts = CmdRecorder_Texts();
  // Fatal on purpose: the checks below index the recorded calls up to position 6.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(CmdRecorder_Calls()[0].name, "vkCmdBindPipeline");
  EXPECT_EQ(CmdRecorder_Calls()[5].name, "vkCmdPushConstants");
  EXPECT_EQ(CmdRecorder_Calls()[6].name, "vkCmdBindVertexBuffers");
  EXPECT_EQ(texts.back(), "vkCmdDraw(3,1,0,0)");
  EXPECT_EQ(R->frameDraws, 1u);
}

// Each row breaks one working draw and names the counter that must move. A skipped draw must leave
// no draw command and must not count in frameDraws.
TEST(DrawSpine, EachFailureSkipsTheDrawWithItsCounter) {
  struct Row {
    const char* counter;
    std::function<void(Rig&)> setup;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row rows[] = {
      {"draw: no shader bound", [](Rig& r) { r.vs.hash = 0; }},
      {"draw: no shader bound", [](Rig& r) { r.ps.hash = 0; }},
      {"draw: shader not in the cache", [](Rig& r) { r.ps.hash = 0x9999; }},
      {"draw: unsupported primitive type", [](Rig& r) { r.draw.prim = 7; }},
      {"draw: unsupported primitive type", [](Rig& r) { r.draw.prim = 0; }},
      {"draw: zero indices", [](Rig& r) { r.draw.indexCount = 0; }},
      {"draw: index buffer outside the physical arena",
       [](Rig& r) {
         r.draw.indexed = true;
         r.draw.indexAddr = 0x10000000;
       }},
      {"draw: index buffer outside the physical arena",
       [](Rig& r) {
         r.draw.indexed = true;
         // The draw's three 32-bit indices would end at 0xBFFF0008, so here it is the end of the
         // range that matters, not just its start.
         r.draw.indexAddr = 0xBFFEFFFC;
         r.draw.index32 = true;
       }},
      // The rectangle's corners come out of the index buffer: its range is checked first.
      {"draw: index buffer outside the physical arena",
       [](Rig& r) {
         r.draw.prim = 8;
         r.draw.indexed = true;
         r.draw.indexAddr = 0x00001000;
       }},
      {"draw: vertex stream outside the physical arena", [](Rig& r) { r.regs[0x4801] = 2; }},
      {"draw: vertex stream outside the physical arena",
       [](Rig& r) { r.regs[0x4800] = 0x1FFF0000 | 3; }},
      {"draw: VGT_INDX_OFFSET runs past the vertex stream", [](Rig& r) { r.regs[0x2102] = 14; }},
      {"draw: vertex element offset past the stream",
       [](Rig& r) {
         ShaderMeta m = drawhost::VertexShader(0, 4, 38);
         // The shared vertex shader's record is left alone; a changed copy is registered under its
         // own hash and bound instead.
         m.attributes[0].offsetDwords = 64;
         drawhost::AddShader(0x3333, m);
         r.vs.hash = 0x3333;
       }},
      {"draw: degenerate viewport",
       [](Rig& r) {
         // Three viewport rows follow: a y scale of zero, an x scale that is not a number and an
         // infinite y scale. A test for zero alone would miss the last two.
         r.regs[0x2206] = 0x3F;
         r.regs[0x210F] = Bits(640);
         r.regs[0x2111] = 0;
       }},
      {"draw: degenerate viewport",
       [nan](Rig& r) {
         r.regs[0x2206] = 0x3F;
         r.regs[0x210F] = Bits(nan);
         r.regs[0x2111] = Bits(-360);
       }},
      {"draw: degenerate viewport",
       [](Rig& r) {
         r.regs[0x2206] = 0x3F;
         r.regs[0x210F] = Bits(640);
         r.regs[0x2111] = Bits(-std::numeric_limits<float>::infinity());
       }},
      {"draw: empty guest scissor",
       [](Rig& r) {
         // The low halves of both corners are 100, so the scissor has no extent in that direction,
         // although the high halves run from 100 to 200.
         r.regs[0x2081] = (100u << 16) | 100;
         r.regs[0x2082] = (200u << 16) | 100;
       }},
      {"arena: exhausted, draw skipped", [](Rig&) { R->arenaEnd = 4096; }},
      // A shader record naming a fetch slot past the 96 fetch constants reads no register.
      {"draw: vertex fetch slot beyond the fetch constants",
       [](Rig& r) {
         drawhost::AddShader(0x4444, drawhost::VertexShader(4000, 4, 38));
         r.vs.hash = 0x4444;
       }},
  };
  for (const Row& row : rows) {
    // A new Rig per row clears the previous row's damage, such as the lowered arenaEnd, and
    // restarts the recorded calls and frameDraws.
    Rig rig;
    row.setup(rig);
    const uint64_t before = drawhost::Counter(row.counter);
    rig.Run();
    EXPECT_GT(drawhost::Counter(row.counter), before) << row.counter;
    EXPECT_EQ(DrawCalls(), 0u) << row.counter;
    EXPECT_EQ(R->frameDraws, 0u) << row.counter;
  }
}

TEST(DrawSpine, AQuadListBecomesOneIndexedDrawOfArenaIndices) {
  Rig rig;
  rig.draw.prim = 13;
  rig.draw.indexCount = 8;
  // The base vertex is passed as the draw's vertex offset, the 2 in the expected text, and is not
  // added to the indices.
  rig.regs[0x2102] = 2;
  rig.Run();
  const std::vector<RecordedCmd> draws = CmdRecorder_Named("vkCmdDrawIndexed");
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].Text(), "vkCmdDrawIndexed(12,1,0,2,0)");
  const std::vector<RecordedCmd> binds = CmdRecorder_Named("vkCmdBindIndexBuffer");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].args[0], drawhost::kArenaBuffer);
  EXPECT_EQ(binds[0].args[2], uint64_t(VK_INDEX_TYPE_UINT32));
  uint32_t got[12];
  std::memcpy(got, drawhost::Arena() + binds[0].args[1], sizeof got);
  // Eight vertices make two quads; each becomes two triangles sharing the diagonal from its first
  // to its third corner, so 8 guest indices turn into 12.
  const uint32_t want[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  EXPECT_EQ(std::vector<uint32_t>(got, got + 12), std::vector<uint32_t>(want, want + 12));
}

TEST(DrawSpine, ARectAtBaseVertexTenDrawsItsCornersFromASynthesisedStream) {
  Rig rig;
  rig.draw.prim = 8;
  rig.draw.indexCount = 3;
  // Unlike the quad list, the base vertex is used up when the corners are read, so the recorded
  // draw has a vertex offset of 0.
  rig.regs[0x2102] = 10;
  rig.Run();
  const std::vector<RecordedCmd> draws = CmdRecorder_Named("vkCmdDrawIndexed");
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].Text(), "vkCmdDrawIndexed(6,1,0,0,0)");
  const std::vector<RecordedCmd> vb = CmdRecorder_Named("vkCmdBindVertexBuffers");
  ASSERT_EQ(vb.size(), 1u);
  ASSERT_EQ(vb[0].list[0], drawhost::kArenaBuffer);
  // Vertices are 16 bytes apart. Source vertex n starts with n * 10, so the corners start with
  // 100, 110 and 120, and the fourth, at byte 48, with 100 + 120 - 110 = 110.
  const uint8_t* stream = drawhost::Arena() + vb[0].list[1];
  for (uint32_t corner = 0; corner < 3; ++corner)
    for (uint32_t c = 0; c < 4; ++c)
      EXPECT_EQ(Float(stream + corner * 16 + c * 4), float((10 + corner) * 10 + c));
  // The fourth corner completes the parallelogram: v0 + v2 - v1.
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(Float(stream + 48 + c * 4), float(110 + c));
  const std::vector<RecordedCmd> ib = CmdRecorder_Named("vkCmdBindIndexBuffer");
  ASSERT_EQ(ib.size(), 1u);
  uint32_t idx[6];
  std::memcpy(idx, drawhost::Arena() + ib[0].args[1], sizeof idx);
  const uint32_t want[6] = {0, 1, 2, 0, 2, 3};
  EXPECT_EQ(std::vector<uint32_t>(idx, idx + 6), std::vector<uint32_t>(want, want + 6));
}

TEST(DrawSpine, KeysIgnoreStencilFieldsWhileStencilIsOff) {
  Rig rig;
  std::vector<uint32_t> a = rig.regs, b = rig.regs;
  // Both values share the low byte 0x76, whose bit 0 is clear, and differ only above it. Setting
  // bit 0 in both then makes the same difference count.
  a[0x2200] = 0x00000076;
  b[0x2200] = 0x7F3E1076;
  EXPECT_TRUE(BuildPipelineKey(rig.draw, a.data(), kVs, kPs, 1) ==
              BuildPipelineKey(rig.draw, b.data(), kVs, kPs, 1));
  a[0x2200] |= 1;
  b[0x2200] |= 1;
  EXPECT_FALSE(BuildPipelineKey(rig.draw, a.data(), kVs, kPs, 1) ==
               BuildPipelineKey(rig.draw, b.data(), kVs, kPs, 1));
}

TEST(DrawSpine, AlphaTestAndAlphaToCoverageFollowTheirRules) {
  struct Row {
    uint32_t colorControl;
    float alphaRef;
    uint32_t hostSamples, surfaceMsaa;
    bool noA2C, noAlphaTest;
    uint32_t alphaTest, a2c;
    const char* counter;
  };
  // Coverage needs more than one host sample and a nonzero guest msaa field. When it is declined
  // or switched off, the alpha test stays on for the dither. LESS, and EQUAL below 1.0, are
  // counted but leave the test off.
  const Row rows[] = {
      {0x8 | 4, 0.5f, 1, 0, false, false, 1, 0, "draw: alpha test (GREATER/GEQUAL) enabled"},
      {0x8 | 6, 0.5f, 1, 0, false, false, 1, 0, "draw: alpha test (GREATER/GEQUAL) enabled"},
      {0x8 | 7, 0.5f, 1, 0, false, false, 0, 0, nullptr},
      {0x8 | 2, 1.0f, 1, 0, false, false, 1, 0,
       "draw: alpha test EQUAL@1.0 (emulated as >= 1-eps)"},
      {0x8 | 2, 0.5f, 1, 0, false, false, 0, 0, "draw: alpha test func EQUAL UNEMULATED"},
      {0x8 | 1, 0.5f, 1, 0, false, false, 0, 0, "draw: alpha test func LESS UNEMULATED"},
      {0x4, 0.5f, 1, 0, false, false, 0, 0, nullptr},  // enable bit clear
      {0x8 | 4, 0.5f, 1, 0, false, true, 0, 0, nullptr},
      {0x10, 0.5f, 4, 2, false, false, 1, 4,
       "draw: ALPHA-TO-MASK as Vulkan alpha-to-coverage on the MSAA EDRAM"},
      {0x10 | 0x8 | 4, 0.5f, 4, 2, false, false, 1, 4,
       "draw: ALPHA-TO-MASK as Vulkan alpha-to-coverage on the MSAA EDRAM"},
      {0x10 | 0x8 | 4, 0.5f, 1, 2, false, false, 1, 0,
       "draw: ALPHA-TO-MASK declined (single-sample host or guest surface)"},
      {0x10 | 0x8 | 4, 0.5f, 4, 0, false, false, 1, 0,
       "draw: ALPHA-TO-MASK declined (single-sample host or guest surface)"},
      {0x10, 0.5f, 1, 0, false, false, 1, 0,
       "draw: ALPHA-TO-MASK without alpha test \xe2\x80\x94 clip enabled for the dither"},
      {0x10, 0.5f, 4, 2, true, false, 1, 0,
       "draw: ALPHA-TO-MASK without alpha test \xe2\x80\x94 clip enabled for the dither"},
      {0x10, 0.5f, 4, 2, false, true, 0, 0, nullptr},
  };
  for (const Row& row : rows) {
    Rig rig;
    DrawSwitches sw;
    sw.noA2C = row.noA2C;
    sw.noAlphaTest = row.noAlphaTest;
    // Has to come after the Rig, whose constructor puts the default switches back.
    DrawSw_Set(sw);
    rig.regs[0x2202] = row.colorControl;
    rig.regs[0x210E] = Bits(row.alphaRef);
    rig.regs[0x2000] = row.surfaceMsaa << 16;
    // Rows without a counter name check only the key, so nothing is looked up for them.
    const uint64_t before = row.counter ? drawhost::Counter(row.counter) : 0;
    const PipelineKey key = BuildPipelineKey(rig.draw, rig.regs.data(), kVs, kPs, row.hostSamples);
    EXPECT_EQ(key.alphaTest, row.alphaTest) << std::hex << row.colorControl;
    // Masks out one flag bit, so the table holds 4 or 0 here rather than 1 or 0.
    EXPECT_EQ(key.flags & 4, row.a2c) << std::hex << row.colorControl;
    if (row.counter) EXPECT_EQ(drawhost::Counter(row.counter), before + 1) << row.counter;
  }
}

TEST(DrawSpine, TheFrameFingerprintFoldsEachDrawWithTheFnvPrime) {
  Rig rig;
  rig.Run();
  EXPECT_EQ(R->drawHash, 0x606ca31f58c3a1d0ull);
  rig.draw.prim = 13;
  rig.draw.indexCount = 8;
  // Runs on the same Rig, so the second draw is folded into the hash left by the first, and the
  // expected value depends on both draws and their order.
  rig.Run();
  EXPECT_EQ(R->drawHash, 0x03ec84714c7a3f11ull);
  // Guest counts are added, 3 + 8 = 11, and the largest is 8; the 12 indices generated for the
  // quads do not enter.
  EXPECT_EQ(R->frameVerts, 11u);
  EXPECT_EQ(R->frameDrawMax, 8u);
  ASSERT_EQ(R->passFirstDraws.size(), 2u);
  EXPECT_EQ(R->passFirstDraws[0],
            "prim4/3idx/vs=0000000000001111/ps=0000000000002222/tex=00000000(DUMMY)");
}

TEST(DrawSpine, AnUnsupportedTypeIsNamedOnceAndCountedEveryTime) {
  Rig rig;
  // No other test here uses type 11, so its one message has not been used up by the skip table,
  // which tries types 7 and 0.
  rig.draw.prim = 11;
  const uint64_t before = drawhost::Counter("draw: unsupported primitive type");
  testing::internal::CaptureStderr();
  rig.Run();
  rig.Run();
  rig.Run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(drawhost::Counter("draw: unsupported primitive type"), before + 3);
  const std::string line = "[vk] unsupported Xenos primitive type 11";
  ASSERT_NE(err.find(line), std::string::npos);
  // Searching again from one character past the first hit must find nothing, although the counter
  // has moved three times.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos);
}
}  // namespace
